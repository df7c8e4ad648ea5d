/*
 * Checks how csvParser splits text into fields and converts them. Get reports the current field
 * without moving and Increment steps past it, and the table test drives that pair until no field
 * is left. The typed helpers GetNext, GetNextIfAvailable and SkipNext use up one field per call,
 * whether or not it converts, so the calls in a test must follow the order of the fields in its
 * text. Failed conversions are expected to leave the caller's value alone, which is why variables
 * start at marker values such as 77.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/comma-parser.h"
#include "utils/csv-parser.h"

namespace {

using kv::utils::csvParser::Parser;

// Every field Get returns, with its result, until no field is left.
struct Read {
  // In the table 2 is a normal read and 1 a field at which strict parsing stopped. NoField is
  // never stored, because ReadAll leaves its loop first.
  int result;
  std::string field;
  bool operator==(const Read& o) const { return result == o.result && field == o.field; }
};

// Lets gtest print fields in a failure message. It has to live in the same namespace as Read to be
// found.
std::ostream& operator<<(std::ostream& out, const Read& r) { return out << r.result << ":[" << r.field << "]"; }

// The cap of 100 rounds ends the test with a mismatch, not a hang, if the parser stops advancing.
// Texts with more fields than that would be cut short.
std::vector<Read> ReadAll(Parser& parser) {
  std::vector<Read> out;
  for (int i = 0; i < 100; ++i) {
    std::string field;
    int result = parser.Get(field);
    if (result == Parser::NoField) break;
    out.push_back({result, field});
    parser.Increment();
  }
  return out;
}

struct FieldCase {
  const char* text;
  // With strict set, text after a closing quote ends the whole line: "x"y,z gives only x with
  // result 1. Without it the text is joined on, giving xy and then z.
  char separator;
  bool strict;
  std::vector<Read> fields;
};

class CsvFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CsvFields, Tokenises) {
  const FieldCase& c = GetParam();
  std::string text(c.text);
  Parser parser(text.c_str(), static_cast<unsigned int>(text.size()), c.separator, c.strict);
  EXPECT_EQ(ReadAll(parser), c.fields) << "text: " << c.text;
  // Starts non-empty to show that Get clears the field even when it returns NoField.
  std::string field = "stale";
  EXPECT_EQ(parser.Get(field), Parser::NoField);
  EXPECT_EQ(field, "");
  // Holds after a strict stop too: the unread rest of the line counts as consumed.
  EXPECT_EQ(parser.CharactersConsumed(), text.size());
}

// In the first case the doubled quote becomes one, the blanks around b"c and d go, and the two
// closing commas each leave an empty field, five in all. Empty or blank text still holds one empty
// field.
INSTANTIATE_TEST_SUITE_P(
    Table, CsvFields,
    ::testing::Values(
        FieldCase{"a,\"b\"\"c\" , d,,", ',', true, {{2, "a"}, {2, "b\"c"}, {2, "d"}, {2, ""}, {2, ""}}},
        FieldCase{"a,b", ',', true, {{2, "a"}, {2, "b"}}},
        FieldCase{"a,b,", ',', true, {{2, "a"}, {2, "b"}, {2, ""}}},
        FieldCase{"", ',', true, {{2, ""}}},
        FieldCase{"   ", ',', true, {{2, ""}}},
        FieldCase{"\"x\"y,z", ',', true, {{1, "x"}}},
        FieldCase{"\"x\"y,z", ',', false, {{2, "xy"}, {2, "z"}}},
        FieldCase{"\"x\" \"y\" z ,w", ',', false, {{2, "xyz"}, {2, "w"}}},
        FieldCase{"\"open, to the end", ',', true, {{2, "open, to the end"}}},
        FieldCase{"\"\"\"\"", ',', true, {{2, "\""}}},
        FieldCase{"\"\",\"a\"", ',', true, {{2, ""}, {2, "a"}}},
        FieldCase{"  lead , trail  ;x", ';', true, {{2, "lead , trail"}, {2, "x"}}},
        FieldCase{"a\tb", '\t', true, {{2, "a"}, {2, "b"}}},
        FieldCase{"\"quoted\"  ", ',', true, {{2, "quoted"}}}));

// For the 3 characters of abc, offset 3 is still valid and yields one empty field, while offset 4
// yields none and the consumed count is held at 3.
TEST(CsvParser, StartBeyondTheTextLeavesNoField) {
  const std::string text = "abc";
  Parser beyond(text, 4, false, ',');
  std::string field;
  EXPECT_EQ(beyond.Get(field), Parser::NoField);
  EXPECT_EQ(beyond.CharactersConsumed(), 3u);

  Parser atEnd(text, 3, false, ',');
  EXPECT_EQ(atEnd.Get(field), Parser::FieldRead);
  EXPECT_EQ(field, "");

  Parser fromOne(text, 1, true, ',');
  EXPECT_EQ(fromOne.Get(field), Parser::FieldRead);
  EXPECT_EQ(field, "bc");
}

TEST(CsvParser, GetDoesNotMoveAndIncrementReadsWhenNeeded) {
  const std::string text = "one,two,three";
  Parser parser(text, 0, false, ',');
  std::string field;
  EXPECT_EQ(parser.Get(field), Parser::FieldRead);
  EXPECT_EQ(parser.Get(field), Parser::FieldRead);
  EXPECT_EQ(field, "one");
  EXPECT_EQ(parser.CharactersConsumed(), 0u);
  parser.Increment();
  // Three letters of "one" plus the separator.
  EXPECT_EQ(parser.CharactersConsumed(), 4u);
  parser.Increment();  // without Get: reads "two" itself
  EXPECT_EQ(parser.Get(field), Parser::FieldRead);
  EXPECT_EQ(field, "three");
}

TEST(CsvParser, OwnCopySurvivesTheCallersStringAndCopies) {
  std::string text = "a,b";
  Parser parser(text, 0, true, ',');
  // Overwrites the string the parser was built from. The third constructor argument is true here,
  // and the fields must still read a and b.
  text.assign(1000, 'x');
  Parser copy(parser);
  Parser assigned("zzz", 3, ',');
  assigned = parser;
  std::string field;
  // Each parser must deliver both fields from the start, so reading one may not advance the
  // others, and the assigned one must have dropped its zzz.
  for (Parser* p : {&parser, &copy, &assigned}) {
    ASSERT_TRUE(kv::utils::csvParser::GetNext(*p, field));
    EXPECT_EQ(field, "a");
    ASSERT_TRUE(kv::utils::csvParser::GetNext(*p, field));
    EXPECT_EQ(field, "b");
  }
}

// The length of 10 must be ignored for a null pointer, which then behaves like empty text with its
// single empty field.
TEST(CsvParser, NullTextIsEmpty) {
  Parser parser(nullptr, 10, ',');
  std::string field = "x";
  EXPECT_EQ(parser.Get(field), Parser::FieldRead);
  EXPECT_EQ(field, "");
}

// The two flags differ only for empty or blank fields: GetNext refuses them, GetNextIfAvailable
// accepts them and leaves the value as it was.
struct IntCase {
  const char* field;
  int base;
  bool next;       // GetNext
  bool available;  // GetNextIfAvailable
  int value;       // value after a successful read (else it stays 77)
};

class CsvIntegers : public ::testing::TestWithParam<IntCase> {};

TEST_P(CsvIntegers, Reads) {
  const IntCase& c = GetParam();
  const std::string text = std::string(c.field) + ",tail";
  {
    Parser parser(text, 0, false, ',');
    int value = 77;
    EXPECT_EQ(kv::utils::csvParser::GetNext(parser, value, c.base), c.next) << c.field;
    EXPECT_EQ(value, c.next ? c.value : 77) << c.field;
    // Reading the tail shows that the first field was used up even when its conversion failed.
    std::string tail;
    EXPECT_TRUE(kv::utils::csvParser::GetNext(parser, tail));
    EXPECT_EQ(tail, "tail");
  }
  {
    Parser parser(text, 0, false, ',');
    int value = 77;
    EXPECT_EQ(kv::utils::csvParser::GetNextIfAvailable(parser, value, c.base), c.available) << c.field;
    // Tests next, not available: an empty field succeeds here yet still leaves 77.
    EXPECT_EQ(value, c.next ? c.value : 77) << c.field;
  }
}

// Leading digits are enough, so 12abc gives 12. Base 0 goes by the prefix: 0x1f is 31 and 017 is 8
// + 7 = 15. 4294967295 has all 32 bits set and so reads as -1 in an int.
INSTANTIATE_TEST_SUITE_P(Table, CsvIntegers,
                         ::testing::Values(IntCase{"12", 10, true, true, 12}, IntCase{"-0", 10, true, true, 0},
                                           IntCase{"+0", 10, true, true, 0}, IntCase{"0", 10, true, true, 0},
                                           IntCase{"000", 10, true, true, 0}, IntCase{"12abc", 10, true, true, 12},
                                           IntCase{"0abc", 10, true, true, 0}, IntCase{"abc", 10, false, false, 0},
                                           IntCase{"", 10, false, true, 0}, IntCase{"\"  \"", 10, false, true, 0},
                                           IntCase{"-5", 10, true, true, -5}, IntCase{"ff", 16, true, true, 255},
                                           IntCase{"0x1f", 0, true, true, 31}, IntCase{"017", 0, true, true, 15},
                                           IntCase{"4294967295", 10, true, true, -1},
                                           IntCase{"- 5", 10, false, false, 0}, IntCase{"--5", 10, false, false, 0}));

// A 64-bit strtoul would cut these differently from the 32-bit target.
TEST(CsvParser, NumbersConvertInThirtyTwoBitTerms) {
  // The first number is 2 to the power 32, whose low 32 bits are all zero. Plain truncation would
  // give 0, so the expected 0xffffffff proves that values out of range are held at the maximum.
  const std::string text = "4294967296,-4294967296,99999999999999999999,-1,300";
  Parser parser(text, 0, false, ',');
  unsigned int u = 0;
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, u, 10));
  EXPECT_EQ(u, 0xffffffffu);
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, u, 10));
  EXPECT_EQ(u, 0xffffffffu);
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, u, 10));
  EXPECT_EQ(u, 0xffffffffu);
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, u, 10));
  EXPECT_EQ(u, 0xffffffffu);
  unsigned char byte = 0;
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, byte, 10));
  EXPECT_EQ(byte, 44);  // low 8 bits of 300
}

TEST(CsvParser, StrictStopFailsEveryReaderButSkip) {
  // The x after the closing quote stops the strict parser at the first field. The int reader
  // leaves its value alone, the string reader fails but still hands over the 1, and SkipNext
  // succeeds once before nothing is left.
  const std::string text = "\"1\"x,2";
  int value = 9;
  Parser a(text, 0, false, ',', true);
  EXPECT_FALSE(kv::utils::csvParser::GetNextIfAvailable(a, value, 10));
  EXPECT_EQ(value, 9);
  std::string field;
  EXPECT_EQ(a.Get(field), Parser::NoField);  // parsing of the line stopped
  Parser b(text, 0, false, ',', true);
  EXPECT_FALSE(kv::utils::csvParser::GetNext(b, field));
  EXPECT_EQ(field, "1");
  Parser c(text, 0, false, ',', true);
  EXPECT_TRUE(kv::utils::csvParser::SkipNext(c));
  EXPECT_FALSE(kv::utils::csvParser::SkipNext(c));
}

TEST(CsvParser, BoolsFloatsAndStrings) {
  using namespace kv::utils::csvParser;
  // Each read below takes the next of these eight fields, failed reads included, so adding or
  // removing a call shifts all later ones.
  const std::string text = "1,0,x,,2.5,abc,,7";
  Parser p(text, 0, false, ',');
  bool flag = false;
  EXPECT_TRUE(GetNext(p, flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(GetNext(p, flag));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(GetNextIfAvailable(p, flag));  // x
  EXPECT_TRUE(GetNextIfAvailable(p, flag));   // empty: unchanged
  EXPECT_TRUE(flag);
  float f = 0;
  EXPECT_TRUE(GetNext(p, f));
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_FALSE(GetNext(p, f));  // abc
  EXPECT_FALSE(GetNext(p, f));  // empty
  std::string s;
  EXPECT_TRUE(GetNext(p, s));
  EXPECT_EQ(s, "7");
  EXPECT_FALSE(GetNext(p, s));             // no field left
  EXPECT_TRUE(GetNextIfAvailable(p, s));   // no field left is fine
  EXPECT_TRUE(GetNextIfAvailable(p, f));   // no field left is fine
  EXPECT_TRUE(GetNextIfAvailable(p, flag));
  EXPECT_FALSE(SkipNext(p));

  Parser empty(",", 1, ',');
  EXPECT_FALSE(GetNextIfAvailable(empty, f));  // an empty field is not a float
}

TEST(CsvParser, EscapeDoubleQuotesRoundTrips) {
  const std::string original = "say \"hi\", \"\"";
  const std::string escaped = kv::utils::csvParser::EscapeDoubleQuotes(original);
  EXPECT_EQ(escaped, "say \"\"hi\"\", \"\"\"\"");
  // EscapeDoubleQuotes only doubles the quotes inside. The caller adds the enclosing pair, without
  // which the comma in the text would split the field.
  const std::string line = "\"" + escaped + "\",next";
  Parser parser(line, 0, false, ',');
  std::string field;
  ASSERT_TRUE(kv::utils::csvParser::GetNext(parser, field));
  EXPECT_EQ(field, original);
}

TEST(CommaParser, IsCommaSeparatedAndLoose) {
  // The parser gets no separator or strict argument below, yet splits at the comma and joins "a"b
  // into ab. A semicolon stays part of the field.
  const std::string text = "9,\"a\"b";
  kv::orn::CommaParser::Parser parser(text, 0, false);
  int type = 0;
  EXPECT_TRUE(kv::utils::csvParser::GetNext(parser, type, 10));
  EXPECT_EQ(type, 9);
  std::string field;
  EXPECT_TRUE(kv::utils::csvParser::GetNext(parser, field));
  EXPECT_EQ(field, "ab");
  kv::orn::CommaParser::Parser fromBytes("x;y,z", 5);
  EXPECT_TRUE(kv::utils::csvParser::GetNext(fromBytes, field));
  EXPECT_EQ(field, "x;y");
}

}  // namespace
