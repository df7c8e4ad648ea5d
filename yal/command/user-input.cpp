/*
 * Each prompt is a loop that flushes the output, takes one key from the shell and either edits the
 * caller's variable in place or ends. The screen is kept in step by erasing and reprinting, so the
 * output must be the terminal the user types at. After false the variable keeps whatever had been
 * entered so far.
 */
#include "yal/command/user-input.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "yal/command/shell.h"

namespace yal {
namespace command {

namespace {

const int backspace = 8;
const char bell = 7;

bool accept(int c) { return c == '\r' || c == '\n'; }

bool give_up(std::ostream& out) {
  out << std::endl;
  return false;
}

// Erases printed text, one backspace, space and backspace per character,
// so that a shorter text leaves nothing behind.
void erase(std::ostream& out, const std::string& shown) {
  for (std::size_t i = 0; i < shown.size(); ++i) out << "\b \b";
}

}  // namespace

bool user_string(std::ostream& out, shell& sh, unsigned long timeout, std::string& text, bool echo, int max) {
  for (;;) {
    out.flush();
    int c = sh.get_char(timeout);
    if (c < 0) return give_up(out);
    if (accept(c)) {
      out << std::endl;
      return true;
    }
    if (c == backspace) {
      if (echo && !text.empty()) {
        text.pop_back();
        out << "\b \b";
      }
      continue;
    }
    if (c < 0x20 || c > 0x7e) continue;
    text += static_cast<char>(c);
    if (echo) out << static_cast<char>(c);
    // Tested after the append: with max 3 the fourth character ends the prompt, and text then
    // holds four.
    if (static_cast<long>(text.size()) > max) return give_up(out);
  }
}

bool user_number(std::ostream& out, shell& sh, unsigned long timeout, int& value, int min, int max) {
  std::string shown = std::to_string(value);
  out << shown;
  for (;;) {
    out.flush();
    int c = sh.get_char(timeout);
    if (c < 0) return give_up(out);
    if (accept(c)) {
      out << std::endl;
      return true;
    }
    if (c == backspace) {
      erase(out, shown);
      value /= 10;
      shown = std::to_string(value);
      out << shown;
    } else if (c >= '0' && c <= '9') {
      // Computed in long long because ten times an int can overflow before the range test. With
      // value 12 and max 100, the key 5 gives 125, so the bell rings and 12 stays.
      long long next = 10LL * value + (c - '0');
      if (next < min || next > max) {
        out << bell;
        continue;
      }
      erase(out, shown);
      value = static_cast<int>(next);
      shown = std::to_string(value);
      out << shown;
    } else {
      char code[16];
      // Other keys are shown by their code in hexadecimal, so ESC (27) prints as [1b].
      std::snprintf(code, sizeof code, "[%x]", static_cast<unsigned>(c));
      out << bell << code;
    }
  }
}

bool user_yes_no(std::ostream& out, shell& sh, unsigned long timeout, bool& value) {
  out << (value ? 'y' : 'n');
  for (;;) {
    out.flush();
    int c = sh.get_char(timeout);
    if (c < 0) return give_up(out);
    if (accept(c)) {
      out << std::endl;
      return true;
    }
    if (c == 'Y' || c == 'y' || c == 'N' || c == 'n') {
      value = c == 'Y' || c == 'y';
      out << '\b' << static_cast<char>(c);
    } else {
      out << bell;
    }
  }
}

}  // namespace command
}  // namespace yal
