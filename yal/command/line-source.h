#pragma once
// What the shell's reader thread needs of the line editor that feeds it
// from a terminal input.

#include <iosfwd>

namespace yal {
namespace command {

class line_source {
 public:
  virtual ~line_source() = default;

  // Edits one line, echoing to out; line then points at its text, valid
  // until the next call. False at the end of input.
  virtual bool read(std::ostream& out, char*& line) = 0;
  // True once the terminal input has been terminated.
  virtual bool terminated() = 0;
  // Ends the terminal input for good; any thread may call it.
  virtual void terminate() = 0;
  // The next typed byte (0 to 255), waiting at most timeout_us (0: no
  // limit), or -1.
  virtual int get_char(unsigned long timeout_us) = 0;
  // The next typed byte without waiting, or -1.
  virtual int check_char() = 0;
  // Drops the bytes typed ahead.
  virtual void flush() = 0;
  virtual void show_history(std::ostream& out) = 0;
};

}  // namespace command
}  // namespace yal
