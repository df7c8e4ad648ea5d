/*
 * Cuts lines from a string buffer or an input stream, consuming a paired line end as one. Text
 * without a line end is left in its source for a later call.
 */
#include "utils/line-reader.h"

namespace kv {
namespace orn {

namespace {

using traits = std::istream::traits_type;

void DropLeadingNuls(std::string& text) {
  std::string::size_type first = text.find_first_not_of('\0');
  text.erase(0, first == std::string::npos ? text.size() : first);
}

bool IsPairedEnd(char end, char next) { return (end == '\r' && next == '\n') || (end == '\n' && next == '\r'); }

}  // namespace

bool read_line(std::string& buffer, std::string& line) {
  DropLeadingNuls(buffer);
  std::string::size_type end = buffer.find_first_of("\r\n");
  if (end == std::string::npos) return false;
  std::string::size_type after = end + 1;
  if (after < buffer.size() && IsPairedEnd(buffer[end], buffer[after])) ++after;
  line = buffer.substr(0, end);
  buffer.erase(0, after);
  DropLeadingNuls(line);
  return true;
}

bool read_line(std::string& buffer, std::string& line, bool moreToCome) {
  if (moreToCome) {
    DropLeadingNuls(buffer);
    // With no line end, npos + 1 wraps to 0 and the call below returns false. "ab\r" gives 2 + 1
    // == 3, its size, and waits; "ab\rc" has size 4 and yields "ab".
    if (buffer.find_first_of("\r\n") + 1 == buffer.size()) return false;
  }
  return read_line(buffer, line);
}

bool read_line(std::istream& in, std::string& line) {
  line.clear();
  std::string partial;
  traits::int_type c = in.get();
  while (c == 0) c = in.get();
  while (!traits::eq_int_type(c, traits::eof())) {
    char ch = traits::to_char_type(c);
    if (ch == '\r' || ch == '\n') {
      // Peeking leaves an unpaired character unread, so "a\n\nb" yields "a" and then an empty
      // line.
      traits::int_type following = in.peek();
      if (!traits::eq_int_type(following, traits::eof()) && IsPairedEnd(ch, traits::to_char_type(following))) {
        in.get();
      }
      line.swap(partial);
      return true;
    }
    partial += ch;
    c = in.get();
  }
  // Reading at the end set the fail bit, with which seekg would do nothing.
  in.clear();
  in.seekg(-static_cast<std::streamoff>(partial.size()), std::ios_base::cur);
  return false;
}

bool read_line_until_eof(std::istream& in, std::string& line) { return read_line(in, line); }

}  // namespace orn
}  // namespace kv
