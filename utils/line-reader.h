#pragma once
// Taking text lines off a buffer or a stream. A line ends at CR or LF; a
// CR LF or LF CR pair is one line end. Leading NUL characters are dropped.

#include <istream>
#include <string>

namespace kv {
namespace orn {

// Takes the first line off the front of buffer. Without a line end in
// buffer, returns false and leaves the text there.
bool read_line(std::string& buffer, std::string& line);
// read_line on text that arrives in pieces: while more is to come, a line
// end that is the buffer's last character stays there, since the other
// half of a CR LF or LF CR pair may start the next piece.
bool read_line(std::string& buffer, std::string& line, bool moreToCome);
// Reads one line. When the stream ends before a line end, the partial text
// is given back to the stream, line is emptied and the result is false.
bool read_line(std::istream& in, std::string& line);
// read_line on the stream; false at the end of the stream.
bool read_line_until_eof(std::istream& in, std::string& line);

}  // namespace orn
}  // namespace kv
