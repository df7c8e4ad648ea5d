/*
 * Splits delimited text into fields and converts them to strings, numbers and flags. Get reads the
 * field at start and leaves cursor where the next one begins; Increment then makes that the new
 * start. A start of npos means no field is left, while a cursor of npos means Get has not run for
 * this field. The typed readers all go through ReadField, which does both steps, so a failed
 * conversion still uses up its field.
 */
#include "utils/csv-parser.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "utils/strtoul32.h"

namespace kv {
namespace utils {
namespace csvParser {

namespace {

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// A null text becomes an empty string, which still yields one empty field before NoField.
Parser::Parser(const char* t, unsigned int length, char sep, bool s)
    : own(t != nullptr ? std::string(t, length) : std::string()),
      separator(sep),
      strict(s),
      text(&own),
      start(0),
      cursor(npos) {}

Parser::Parser(const char* t, unsigned int length, char sep) : Parser(t, length, sep, true) {}

// Without copy, text points at the caller's string. The start is set in the body because its check
// needs text to be in place.
Parser::Parser(const std::string& t, unsigned int st, bool copy, char sep, bool s)
    : own(copy ? t : std::string()), separator(sep), strict(s), text(copy ? &own : &t), start(0), cursor(npos) {
  SetStart(st);
}

Parser::Parser(const std::string& t, unsigned int st, bool copy, char sep) : Parser(t, st, copy, sep, true) {}

// A parser that owns its text must point at its own copy, not into the other object, which may be
// destroyed first; a borrowed text stays shared.
Parser::Parser(const Parser& other)
    : own(other.own),
      separator(other.separator),
      strict(other.strict),
      text(other.text == &other.own ? &own : other.text),
      start(other.start),
      cursor(other.cursor) {}

Parser& Parser::operator=(const Parser& other) {
  if (this != &other) {
    own = other.own;
    separator = other.separator;
    strict = other.strict;
    text = other.text == &other.own ? &own : other.text;
    start = other.start;
    cursor = other.cursor;
  }
  return *this;
}

// An offset equal to the length is kept, since it stands for an empty last field: "a," has two
// fields. The end marker length + 1 is beyond it and becomes npos.
void Parser::SetStart(unsigned int offset) { start = (offset == npos || offset > Length()) ? npos : offset; }

void Parser::SkipSpace() {
  const unsigned int length = Length();
  while (cursor < length && IsSpace((*text)[cursor])) ++cursor;
}

// The cursor stands on an opening quote; it ends past the closing quote,
// or at the end of the text when the quote is not closed.
void Parser::ReadQuoted(std::string& field) {
  const std::string& s = *text;
  const unsigned int length = Length();
  ++cursor;
  while (cursor < length) {
    char c = s[cursor];
    if (c == '"') {
      // A doubled quote adds one quote character and reading goes on; a single one closes the
      // quoted part.
      if (cursor + 1 < length && s[cursor + 1] == '"') {
        field += '"';
        cursor += 2;
        continue;
      }
      ++cursor;
      return;
    }
    field += c;
    ++cursor;
  }
}

int Parser::Get(std::string& field) {
  field.clear();
  if (start == npos) return NoField;
  const std::string& s = *text;
  const unsigned int length = Length();
  cursor = start;
  SkipSpace();
  if (cursor >= length) {
    // One past the length, so that Increment leaves no field; the length itself would yield
    // another empty one.
    cursor = length + 1;
    return FieldRead;
  }
  // Loops only in non-strict mode, where quoted parts separated by nothing but white space are
  // joined: "a" "b" reads as ab.
  while (s[cursor] == '"') {
    ReadQuoted(field);
    SkipSpace();
    if (cursor >= length) {
      cursor = length + 1;
      return FieldRead;
    }
    if (s[cursor] == separator) {
      ++cursor;
      return FieldRead;
    }
    if (strict) {
      // After a strict violation the rest of the text is given up: the next Increment leaves no
      // field.
      cursor = length + 1;
      return StrictStop;
    }
  }
  // The unquoted rest up to the separator, appended to whatever quoted parts came before. After a
  // quoted part it starts with a non-blank, so the trimming below cannot reach white space that
  // was inside quotes.
  std::string::size_type end = s.find(separator, cursor);
  bool separated = end != std::string::npos && end < length;
  if (!separated) end = length;
  field.append(s, cursor, end - cursor);
  std::string::size_type last = field.size();
  while (last > 0 && IsSpace(field[last - 1])) --last;
  field.erase(last);
  cursor = separated ? static_cast<unsigned int>(end) + 1 : length + 1;
  return FieldRead;
}

void Parser::Increment() {
  // Get has not run for this field, so it is read here just to find its end. With no field left,
  // both positions simply stay npos.
  if (cursor == npos) {
    std::string scratch;
    Get(scratch);
  }
  SetStart(cursor);
  cursor = npos;
}

unsigned int Parser::CharactersConsumed() const {
  const unsigned int length = Length();
  return (start == npos || start >= length) ? length : start;
}

namespace {

enum NumberResult { NoValue, NotNumber, Number };

int ReadField(Parser& parser, std::string& field) {
  int result = parser.Get(field);
  parser.Increment();
  return result;
}

// A number in 32-bit terms. An empty field, like a missing one, has no
// value; a zero counts only when the field is written as one.
NumberResult ReadNumber(Parser& parser, uint32_t& value, int base) {
  std::string field;
  int result = ReadField(parser, field);
  if (result == Parser::NoField) return NoValue;
  if (result == Parser::StrictStop) return NotNumber;
  uint32_t v = kv::orn::strtoul32(field.c_str(), base);
  if (v != 0) {
    value = v;
    return Number;
  }
  // A zero result is settled by the text: blank is no value, "0" or "-0" is the number 0, and
  // "abc" is not a number.
  std::string::size_type i = 0;
  while (i < field.size() && IsSpace(field[i])) ++i;
  if (i == field.size()) return NoValue;
  if (field[i] == '0' || ((field[i] == '+' || field[i] == '-') && i + 1 < field.size() && field[i + 1] == '0')) {
    value = 0;
    return Number;
  }
  return NotNumber;
}

// Writes value only when a number was read. With ifAvailable, a missing or empty field also
// succeeds and the caller's value stays as it was. The cast keeps the low bits that T can hold, so
// 300 becomes 44 in an unsigned char.
template <typename T>
bool NextNumber(Parser& parser, T& value, int base, bool ifAvailable) {
  uint32_t v = 0;
  NumberResult result = ReadNumber(parser, v, base);
  if (result == Number) {
    value = static_cast<T>(v);
    return true;
  }
  return ifAvailable && result == NoValue;
}

// Unlike the integer readers, this fails on an empty field even with ifAvailable; only a missing
// field passes. Text after the number is ignored, so "1.5x" reads as 1.5.
bool NextFloat(Parser& parser, float& value, bool ifAvailable) {
  std::string field;
  int result = ReadField(parser, field);
  if (result == Parser::NoField) return ifAvailable;
  if (result != Parser::FieldRead) return false;
  char* end = nullptr;
  float v = strtof(field.c_str(), &end);
  if (end == field.c_str()) return false;
  value = v;
  return true;
}

}  // namespace

bool GetNext(Parser& parser, std::string& value) { return ReadField(parser, value) == Parser::FieldRead; }

// Get clears the string first, so a missing field succeeds with value empty rather than unchanged.
bool GetNextIfAvailable(Parser& parser, std::string& value) {
  int result = ReadField(parser, value);
  return result == Parser::FieldRead || result == Parser::NoField;
}

bool GetNext(Parser& parser, int& value, int base) { return NextNumber(parser, value, base, false); }
bool GetNext(Parser& parser, unsigned int& value, int base) { return NextNumber(parser, value, base, false); }
bool GetNext(Parser& parser, unsigned char& value, int base) { return NextNumber(parser, value, base, false); }
bool GetNextIfAvailable(Parser& parser, int& value, int base) { return NextNumber(parser, value, base, true); }
bool GetNextIfAvailable(Parser& parser, unsigned int& value, int base) { return NextNumber(parser, value, base, true); }
bool GetNextIfAvailable(Parser& parser, unsigned char& value, int base) { return NextNumber(parser, value, base, true); }

bool GetNext(Parser& parser, bool& value) {
  unsigned int v = 0;
  if (!NextNumber(parser, v, 10, false)) return false;
  value = v != 0;
  return true;
}

bool GetNextIfAvailable(Parser& parser, bool& value) {
  uint32_t v = 0;
  // Uses ReadNumber directly because NextNumber would report success for a missing field too, and
  // value would then be overwritten with false.
  NumberResult result = ReadNumber(parser, v, 10);
  if (result == Number) value = v != 0;
  return result != NotNumber;
}

bool GetNext(Parser& parser, float& value) { return NextFloat(parser, value, false); }
bool GetNextIfAvailable(Parser& parser, float& value) { return NextFloat(parser, value, true); }

bool SkipNext(Parser& parser) {
  std::string scratch;
  return ReadField(parser, scratch) != Parser::NoField;
}

// Adds no surrounding quotes; the caller must supply them for Get to undo the doubling.
std::string EscapeDoubleQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

}  // namespace csvParser
}  // namespace utils
}  // namespace kv
