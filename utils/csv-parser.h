#pragma once
// A tokenizer for one line of separator-delimited text with optional
// double quotes, and typed readers on top of it.
//
// A field may be quoted; a doubled quote inside stands for one quote
// character. White space around a field is dropped. With strict parsing a
// quoted field must be followed by the separator or the end of the text;
// otherwise the text after the closing quote joins the field.

#include <string>

namespace kv {
namespace utils {
namespace csvParser {

class Parser {
 public:
  static constexpr unsigned int npos = ~0u;

  // Results of Get.
  enum GetResult { NoField = 0, StrictStop = 1, FieldRead = 2 };

  // Copies length bytes of text.
  Parser(const char* text, unsigned int length, char separator, bool strict);
  Parser(const char* text, unsigned int length, char separator);
  // With copy set the parser keeps its own copy of text; otherwise text
  // must outlive the parser. A start beyond the text's length leaves no
  // fields.
  Parser(const std::string& text, unsigned int start, bool copy, char separator, bool strict);
  Parser(const std::string& text, unsigned int start, bool copy, char separator);

  Parser(const Parser& other);
  Parser& operator=(const Parser& other);

  // Reads the field at the start into field without moving on; returns a
  // GetResult.
  int Get(std::string& field);
  // Moves past the field (reading it first when Get has not run since the
  // last Increment).
  void Increment();
  // Offset of the next field, or the text's length when none is left.
  unsigned int CharactersConsumed() const;

 private:
  unsigned int Length() const { return static_cast<unsigned int>(text->size()); }
  void SkipSpace();
  void ReadQuoted(std::string& field);
  void SetStart(unsigned int offset);

  std::string own;
  char separator;
  bool strict;
  const std::string* text;
  unsigned int start;
  unsigned int cursor;
};

// Each reads one field and then moves on, whatever the result.
bool GetNext(Parser& parser, std::string& value);
bool GetNextIfAvailable(Parser& parser, std::string& value);
bool GetNext(Parser& parser, int& value, int base);
bool GetNext(Parser& parser, unsigned int& value, int base);
bool GetNext(Parser& parser, unsigned char& value, int base);
bool GetNextIfAvailable(Parser& parser, int& value, int base);
bool GetNextIfAvailable(Parser& parser, unsigned int& value, int base);
bool GetNextIfAvailable(Parser& parser, unsigned char& value, int base);
bool GetNext(Parser& parser, bool& value);
bool GetNextIfAvailable(Parser& parser, bool& value);
bool GetNext(Parser& parser, float& value);
bool GetNextIfAvailable(Parser& parser, float& value);
// True unless no field was left.
bool SkipNext(Parser& parser);

// Doubles every double quote: the inverse of the quoting rule of Get.
std::string EscapeDoubleQuotes(const std::string& text);

}  // namespace csvParser
}  // namespace utils
}  // namespace kv
