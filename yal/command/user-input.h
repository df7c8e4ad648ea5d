#pragma once
// Prompts with which a command asks the shell's user for a value. Each one
// reads keys with the shell's get_char(timeout) (0: no limit); a key that
// does not come, or the end of the input, ends it with an end of line and
// false. CR or LF accepts the value.

#include <iosfwd>
#include <string>

namespace yal {
namespace command {

class shell;

// Printable characters are appended (and printed with echo); backspace
// removes the last one from text and screen, with echo only. False as soon as the text is
// longer than max.
bool user_string(std::ostream& out, shell& sh, unsigned long timeout, std::string& text, bool echo, int max);
// Shows value and edits it digit by digit within [min, max]; a digit that
// would leave the range rings the bell.
bool user_number(std::ostream& out, shell& sh, unsigned long timeout, int& value, int min, int max);
// Shows 'y' or 'n'; Y, y, N and n change the answer.
bool user_yes_no(std::ostream& out, shell& sh, unsigned long timeout, bool& value);

}  // namespace command
}  // namespace yal
