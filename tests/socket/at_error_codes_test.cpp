// Classification of AT response lines and the CME and CMS description
// tables.

#include "socket/at-error-codes.h"

#include <gtest/gtest.h>

#include <string>

#include "messaging/event-loop-helpers.h"

namespace kv_test {
namespace {

using namespace kv::atDriver;

// Pins down how a modem's response line turns into a type, a number and a text. A line is
// classified when an ErrorCode is constructed; a CME or CMS number gets its text in the form that
// the description tables return, and the report puts the name of the type in front of it.
// ParseStandardErrorStrings takes a line through the same classification and, when asked, prints
// the report. The tables and the enum conversions are also checked on their own, at and beyond
// their limits.
struct LineCase {
  std::string line;
  ErrorTypeEnum type;
  int number;
  std::string text;
};

TEST(ErrorCode, ClassifiesResponseLines) {
  // ErrorTypeOK means "no error recognised", not that the device said OK: the empty line and near
  // misses get it too. The prefix includes the space after the colon, so "+CME ERROR:10" is no
  // error line, while a second space makes " 5" a text with number -1. 4294967306 is 2^32 + 10,
  // which would pass for error 10 if it were cut to 32 bits. The line with a zero byte is given
  // its length, 12 for the prefix plus 3, because a C string would end at that byte.
  const LineCase cases[] = {
      {"OK", ErrorTypeOK, 0, ""},
      {"", ErrorTypeOK, 0, ""},
      {"ERROR", ErrorTypeError, 0, "ERROR"},
      {"NO CARRIER", ErrorTypeNoCarrier, 0, "NO CARRIER"},
      {"NO ANSWER", ErrorTypeNoAnswer, 0, "NO ANSWER"},
      {"ABORTED", ErrorTypeAborted, 0, "ABORTED"},
      {"BUSY", ErrorTypeBusy, 0, "BUSY"},
      // Result codes must be the whole line, in capitals.
      {"ERROR ", ErrorTypeOK, 0, ""},
      {" ERROR", ErrorTypeOK, 0, ""},
      {"error", ErrorTypeOK, 0, ""},
      {"BUSY\r", ErrorTypeOK, 0, ""},
      {"+CME ERROR: 10", ErrorTypeCMEError, 10, "(10) SIM not inserted"},
      {"+CME ERROR: 0", ErrorTypeCMEError, 0, "(0) Phone failure"},
      {"+CME ERROR: 772", ErrorTypeCMEError, 772, "(772) SIM powered down "},
      {"+CME ERROR: 999", ErrorTypeCMEError, 999, "(999) CME UNKNOWN"},
      {"+CME ERROR: 8", ErrorTypeCMEError, 8, "(8) CME UNKNOWN"},
      // The number ends at the first character that is not a digit.
      {"+CME ERROR: 11 extra", ErrorTypeCMEError, 11, "(11) SIM PIN required"},
      {"+CME ERROR: 007", ErrorTypeCMEError, 7, "(7) PH_FSIM PUK required"},
      {"+CME ERROR: 2147483647", ErrorTypeCMEError, 2147483647, "(2147483647) CME UNKNOWN"},
      // A number too big for an int is no number: the text is kept.
      {"+CME ERROR: 2147483648", ErrorTypeCMEError, -1, "2147483648"},
      {"+CME ERROR: 4294967306", ErrorTypeCMEError, -1, "4294967306"},
      {"+CME ERROR: 99999999999999999999999", ErrorTypeCMEError, -1, "99999999999999999999999"},
      {"+CME ERROR: SIM failure", ErrorTypeCMEError, -1, "SIM failure"},
      {"+CME ERROR: -3", ErrorTypeCMEError, -1, "-3"},
      {"+CME ERROR:  5", ErrorTypeCMEError, -1, " 5"},
      {"+CME ERROR: ", ErrorTypeCMEError, -1, ""},
      {"+CME ERROR:", ErrorTypeOK, 0, ""},
      {"+CME ERROR:10", ErrorTypeOK, 0, ""},
      {"+cme error: 10", ErrorTypeOK, 0, ""},
      {"+CMS ERROR: 322", ErrorTypeCMSError, 322, "(322) Memory full"},
      {"+CMS ERROR: 1", ErrorTypeCMSError, 1, "(1) Unassigned number"},
      {"+CMS ERROR: 538", ErrorTypeCMSError, 538, "(538) Invalid parameter"},
      {"+CMS ERROR: 0", ErrorTypeCMSError, 0, "(0) CMS UNKNOWN"},
      {"+CMS ERROR: 539", ErrorTypeCMSError, 539, "(539) CMS UNKNOWN"},
      {"+CMS ERROR: SIM busy", ErrorTypeCMSError, -1, "SIM busy"},
      {std::string("+CMS ERROR: \0\x01\xff", 15), ErrorTypeCMSError, -1, std::string("\0\x01\xff", 3)},
      {"+CMS ERROR: 10", ErrorTypeCMSError, 10, "(10) Call bared"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const ErrorCode code(c.line);
    EXPECT_EQ(code.ErrorType(), c.type);
    EXPECT_EQ(code.IsError(), c.type != ErrorTypeOK);
    EXPECT_EQ(code.ErrorNumber(), c.number);
    EXPECT_EQ(code.ErrorText(), c.text);
  }
}

TEST(ErrorCode, AnOverlongLineKeepsItsText) {
  // Long enough to show that neither the text nor the comparison with the result codes depends on
  // a fixed buffer size.
  const std::string rest(100000, 'x');
  const ErrorCode code("+CME ERROR: " + rest);
  EXPECT_EQ(code.ErrorType(), ErrorTypeCMEError);
  EXPECT_EQ(code.ErrorNumber(), -1);
  EXPECT_EQ(code.ErrorText(), rest);
  // 5000 nines are all digits but do not fit an int, so they count as text and the number is -1.
  const ErrorCode digits("+CMS ERROR: " + std::string(5000, '9'));
  EXPECT_EQ(digits.ErrorNumber(), -1);
  EXPECT_FALSE(ErrorCode(std::string(100000, 'E')).IsError());
}

TEST(ErrorCode, ReportsTypeAndText) {
  // For a plain result code the text is the line itself, so the word appears twice: once as the
  // type and once as the text.
  EXPECT_EQ(ErrorCode("BUSY").ErrorReport(), "BUSY BUSY");
  EXPECT_EQ(ErrorCode("OK").ErrorReport(), "");
  EXPECT_EQ(ErrorCode("+CME ERROR: 16").ErrorReport(), "CME ERROR (16) Incorrect password");
  EXPECT_EQ(ErrorCode("+CMS ERROR: 322").ErrorReport(), "CMS ERROR (322) Memory full");
  EXPECT_EQ(ErrorCode("+CMS ERROR: oops").ErrorReport(), "CMS ERROR oops");
  // A default-constructed code reports like "OK", with nothing.
  EXPECT_EQ(ErrorCode().ErrorReport(), "");
}

TEST(ErrorCode, CopyFromTakesEveryField) {
  ErrorCode copy("ERROR");
  copy.CopyFrom(ErrorCode("+CME ERROR: 3"));
  EXPECT_EQ(copy.ErrorType(), ErrorTypeCMEError);
  EXPECT_EQ(copy.ErrorNumber(), 3);
  EXPECT_EQ(copy.ErrorText(), "(3) Operation not allowed");
  // Copying an OK over an error shows that number and text are reset too, not only replaced when
  // the source has some.
  copy.CopyFrom(ErrorCode("OK"));
  EXPECT_FALSE(copy.IsError());
  EXPECT_EQ(copy.ErrorNumber(), 0);
  EXPECT_EQ(copy.ErrorText(), "");
}

TEST(ErrorTypeEnum, RangeConversionAndNames) {
  struct {
    int value;
    bool valid;
    const char* name;
  } const cases[] = {
      {-1, false, "OK"},       {0, true, "OK"},         {1, true, "ERROR"},     {2, true, "NO CARRIER"},
      {3, true, "NO ANSWER"},  {4, true, "ABORTED"},    {5, true, "BUSY"},      {6, true, "CME ERROR"},
      {7, true, "CMS ERROR"},  {8, false, "OK"},        {1000, false, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidateErrorTypeEnum(c.value), c.valid);
    // A marker that a refused value must leave in place.
    ErrorTypeEnum type = ErrorTypeBusy;
    EXPECT_EQ(ConvertErrorTypeEnum(c.value, type), c.valid);
    EXPECT_EQ(type, c.valid ? static_cast<ErrorTypeEnum>(c.value) : ErrorTypeBusy);
    // Values outside 0 to 7 get the name "OK" as well, so the name alone does not tell a valid
    // type from an invalid one.
    EXPECT_STREQ(ErrorTypeEnumStr(static_cast<ErrorTypeEnum>(c.value)), c.name);
  }
}

// Every listed number, and only those, has a description, which starts
// with the number.
size_t CountListed(std::string (*text)(int), const char* unknown) {
  size_t listed = 0;
  // The scan starts below zero and runs past the highest listed number, so an entry added outside
  // the usual range is still counted.
  for (int n = -5; n <= 2000; ++n) {
    const std::string t = text(n);
    const std::string head = "(" + std::to_string(n) + ") ";
    // Checked for unlisted numbers too: 8 gives "(8) CME UNKNOWN", number first.
    EXPECT_EQ(t.compare(0, head.size(), head), 0) << t;
    // A number counts as listed when its text differs from the fallback, so an entry worded
    // exactly like the fallback would be missed.
    if (t != head + unknown) ++listed;
  }
  return listed;
}

TEST(ErrorTables, ListTheirNumbers) {
  // Exact totals: adding or removing a table entry means changing the count here as well.
  EXPECT_EQ(CountListed(CMEErrorText, "CME UNKNOWN"), 60u);
  EXPECT_EQ(CountListed(CMSErrorText, "CMS UNKNOWN"), 86u);
  // The ends of each table, and words that differ from the standards.
  EXPECT_EQ(CMEErrorText(0), "(0) Phone failure");
  EXPECT_EQ(CMEErrorText(263), "(263) Invalid block");
  EXPECT_EQ(CMEErrorText(126), "(126) Operation temporary not allowed");
  EXPECT_EQ(CMEErrorText(48), "(48) PH-SIM PUK required");
  EXPECT_EQ(CMEErrorText(-1), "(-1) CME UNKNOWN");
  // The smallest int, written as a subtraction because the literal 2147483648 does not fit an int.
  EXPECT_EQ(CMEErrorText(-2147483647 - 1), "(-2147483648) CME UNKNOWN");
  EXPECT_EQ(CMSErrorText(1), "(1) Unassigned number");
  EXPECT_EQ(CMSErrorText(28), "(28) Unindentified subscriber");
  EXPECT_EQ(CMSErrorText(47), "(47) Recources unavailable");
  EXPECT_EQ(CMSErrorText(99), "(99) Information element non-existent or not implemente");
  EXPECT_EQ(CMSErrorText(127), "(127) Internetworking , unspecified");
  EXPECT_EQ(CMSErrorText(208), "(208) D0 SIM SMS Storage full");
  EXPECT_EQ(CMSErrorText(535), "(535) Protocol stack busy");
  EXPECT_EQ(CMSErrorText(2147483647), "(2147483647) CMS UNKNOWN");
}

TEST(ParseStandardErrorStrings, PrintsErrorsWhenAsked) {
  CaptureStdout out;
  EXPECT_TRUE(ParseStandardErrorStrings("modem", true, "+CMS ERROR: 322"));
  EXPECT_FALSE(ParseStandardErrorStrings("modem", true, "OK"));
  // The flag governs the printing only. The line is still reported as an error through the result,
  // and nothing for it appears in the output checked below.
  EXPECT_TRUE(ParseStandardErrorStrings("modem", false, "ERROR"));
  EXPECT_FALSE(ParseStandardErrorStrings("modem", false, "+CSQ: 20,99"));
  EXPECT_TRUE(ParseStandardErrorStrings("modem", true, "NO CARRIER"));
  EXPECT_EQ(out.Text(),
            "modem: received error CMS ERROR (322) Memory full\n"
            "modem: received error NO CARRIER NO CARRIER\n");
}

}  // namespace
}  // namespace kv_test
