/*
 * Plain functions over caller-owned strings and buffers, with no state but one constant set. The
 * two field parsers work as a cursor: a call moves start onto the field and sets next, which the
 * caller passes as start for the following field until -1 or false comes back. The integer parser
 * leaves all the splitting to the string parser.
 */
#include "utils/text-utils.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "utils/strtoul32.h"

namespace kv {
namespace orn {

namespace {

constexpr unsigned int kNpos = ~0u;

// The cast matters: isspace and isdigit are undefined for a negative char other than EOF, as bytes
// above 127 are where char is signed.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// The characters a shell treats specially, and the newline that would end
// the command.
const std::set<char>& TerminalEscapeSet() {
  static const std::set<char> set{'`', '$', '&', '*', '(', ')', '|', '\\', ';', '"', '\'', '<', '>', '\n'};
  return set;
}

}  // namespace

std::string EscapeStringCustomList(const std::string& text, const std::set<char>& characters, char escape) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (characters.count(c) != 0) out += escape;
    out += c;
  }
  return out;
}

std::string EscapeTerminalString(const std::string& text) {
  return EscapeStringCustomList(text, TerminalEscapeSet(), '\\');
}

bool ValidatePhoneNumber(const std::string& text, unsigned int* start) {
  std::string::size_type i = 0;
  const std::string::size_type n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  if (i == n) return false;
  // Written before the digits are checked, so start may have changed even when the result is
  // false.
  if (start != nullptr) *start = static_cast<unsigned int>(i);
  if (text[i] == '+') ++i;
  const std::string::size_type digits = i;
  while (i < n && IsDigit(text[i])) ++i;
  if (i == digits) return false;
  while (i < n && IsSpace(text[i])) ++i;
  return i == n;
}

std::string ToLowerCase(const std::string& text) {
  std::string out(text);
  ReplaceLowerCase(out);
  return out;
}

void ReplaceLowerCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

unsigned short CalculateCheck(const unsigned char* data, unsigned int length) {
  uint64_t sum = 0;
  if (data != nullptr) {
    unsigned int i = 0;
    for (; i + 1 < length; i += 2) {
      uint16_t word;
      memcpy(&word, data + i, sizeof word);
      sum += word;
    }
    // Folding the carries back in keeps the sum to 16 bits: the words 0xffff and 0x0001 add to
    // 0x10000, which folds to 0x0001 and is returned as 0xfffe. Null data or length 0 gives
    // 0xffff.
    if (i < length) sum += data[i];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<unsigned short>(~sum & 0xffff);
}

int parse_comma_delim_string(const std::string& text, unsigned int& start, unsigned int& next) {
  const std::string::size_type length = text.size();
  if (start == kNpos || start >= length) return -1;
  std::string::size_type i = start;
  while (i < length && IsSpace(text[i])) ++i;
  if (i == length) return -1;
  if (text[i] == '"') {
    ++i;
    start = static_cast<unsigned int>(i);
    std::string::size_type close = text.find('"', i);
    if (close == std::string::npos) {
      next = static_cast<unsigned int>(length);
      return static_cast<int>(length - i);
    }
    // The search starts at the closing quote, so commas inside the quotes do not split the field
    // and text between quote and comma is skipped. For "a,b" ,c with its quotes, start becomes 1,
    // the length is 3 and next is 7.
    std::string::size_type comma = text.find(',', close);
    next = comma == std::string::npos ? static_cast<unsigned int>(length) : static_cast<unsigned int>(comma + 1);
    return static_cast<int>(close - i);
  }
  start = static_cast<unsigned int>(i);
  std::string::size_type comma = text.find(',', i);
  if (comma == std::string::npos) {
    // As the next start, this value makes the following call return -1 and ends a loop over the
    // fields.
    next = kNpos;
    return static_cast<int>(length - i);
  }
  next = static_cast<unsigned int>(comma + 1);
  return static_cast<int>(comma - i);
}

bool parse_comma_delim_integer(const std::string& text, unsigned int& start, unsigned int& next, int& value) {
  int length = parse_comma_delim_string(text, start, next);
  if (length < 0) return false;
  // The call above has already moved start past white space and an opening quote, so substr takes
  // just the field.
  value = static_cast<int>(strtoul32(text.substr(start, static_cast<std::string::size_type>(length)).c_str(), 10));
  return true;
}

}  // namespace orn
}  // namespace kv
