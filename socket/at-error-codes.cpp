/*
 * Turns a modem's final error line into a type, a number and a readable text. The ErrorCode
 * constructor first compares the line with the plain results, then looks for the CME or CMS prefix
 * and parses the number behind it. That number is looked up in one of two sorted tables, and
 * ErrorReport joins type and text for printing. ParseStandardErrorStrings wraps these steps for
 * callers that only need to know whether a line is an error.
 */
#include "socket/at-error-codes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kv {
namespace atDriver {

namespace {

// One row of a table. The text is a string literal, so rows own nothing. Lookup searches by
// halves, so new rows must go in at their numeric place, each number once.
struct NumberedText {
  int number;
  const char* text;
};

// Sorted by number. Each description starts with its number, so that a
// report shows the number the modem sent.
const NumberedText kCMETexts[] = {
    {0, "(0) Phone failure"},
    {1, "(1) No connection to phone"},
    {2, "(2) Phone adapter link reserved"},
    {3, "(3) Operation not allowed"},
    {4, "(4) Operation not supported"},
    {5, "(5) PH_SIM PIN required"},
    {6, "(6) PH_FSIM PIN required"},
    {7, "(7) PH_FSIM PUK required"},
    {10, "(10) SIM not inserted"},
    {11, "(11) SIM PIN required"},
    {12, "(12) SIM PUK required"},
    {13, "(13) SIM failure"},
    {14, "(14) SIM busy"},
    {15, "(15) SIM wrong"},
    {16, "(16) Incorrect password"},
    {17, "(17) SIM PIN2 required"},
    {18, "(18) SIM PUK2 required"},
    {20, "(20) Memory full"},
    {21, "(21) Invalid index"},
    {22, "(22) Not found"},
    {23, "(23) Memory failure"},
    {24, "(24) Text string too long"},
    {25, "(25) Invalid characters in text string"},
    {26, "(26) Dial string too long"},
    {27, "(27) Invalid characters in dial string"},
    {30, "(30) No network service"},
    {31, "(31) Network timeout"},
    {32, "(32) Network not allowed, emergency calls only"},
    {40, "(40) Network personalization PIN required"},
    {41, "(41) Network personalization PUK required"},
    {42, "(42) Network subset personalization PIN required"},
    {43, "(43) Network subset personalization PUK required"},
    {44, "(44) Service provider personalization PIN required"},
    {45, "(45) Service provider personalization PUK required"},
    {46, "(46) Corporate personalization PIN required"},
    {47, "(47) Corporate personalization PUK required"},
    {48, "(48) PH-SIM PUK required"},
    {100, "(100) Unknown error"},
    {103, "(103) Illegal MS"},
    {106, "(106) Illegal ME"},
    {107, "(107) GPRS services not allowed"},
    {111, "(111) PLMN not allowed"},
    {112, "(112) Location area not allowed"},
    {113, "(113) Roaming not allowed in this location area"},
    {126, "(126) Operation temporary not allowed"},
    {132, "(132) Service operation not supported"},
    {133, "(133) Requested service option not subscribed"},
    {134, "(134) Service option temporary out of order"},
    {148, "(148) Unspecified GPRS error"},
    {149, "(149) PDP authentication failure"},
    {150, "(150) Invalid mobile class"},
    {256, "(256) Operation temporarily not allowed"},
    {257, "(257) Call barred"},
    {258, "(258) Phone is busy"},
    {259, "(259) User abort"},
    {260, "(260) Invalid dial string"},
    {261, "(261) SS not executed"},
    {262, "(262) SIM Blocked"},
    {263, "(263) Invalid block"},
    {772, "(772) SIM powered down "},
};

// Sorted by number.
const NumberedText kCMSTexts[] = {
    {1, "(1) Unassigned number"},
    {8, "(8) Operator determined barring"},
    {10, "(10) Call bared"},
    {21, "(21) Short message transfer rejected"},
    {27, "(27) Destination out of service"},
    {28, "(28) Unindentified subscriber"},
    {29, "(29) Facility rejected"},
    {30, "(30) Unknown subscriber"},
    {38, "(38) Network out of order"},
    {41, "(41) Temporary failure"},
    {42, "(42) Congestion"},
    {47, "(47) Recources unavailable"},
    {50, "(50) Requested facility not subscribed"},
    {69, "(69) Requested facility not implemented"},
    {81, "(81) Invalid short message transfer reference value"},
    {95, "(95) Invalid message unspecified"},
    {96, "(96) Invalid mandatory information"},
    {97, "(97) Message type non existent or not implemented"},
    {98, "(98) Message not compatible with short message protocol"},
    {99, "(99) Information element non-existent or not implemente"},
    {111, "(111) Protocol error, unspecified"},
    {127, "(127) Internetworking , unspecified"},
    {128, "(128) Telematic internetworking not supported"},
    {129, "(129) Short message type 0 not supported"},
    {130, "(130) Cannot replace short message"},
    {143, "(143) Unspecified TP-PID error"},
    {144, "(144) Data code scheme not supported"},
    {145, "(145) Message class not supported"},
    {159, "(159) Unspecified TP-DCS error"},
    {160, "(160) Command cannot be actioned"},
    {161, "(161) Command unsupported"},
    {175, "(175) Unspecified TP-Command error"},
    {176, "(176) TPDU not supported"},
    {192, "(192) SC busy"},
    {193, "(193) No SC subscription"},
    {194, "(194) SC System failure"},
    {195, "(195) Invalid SME address"},
    {196, "(196) Destination SME barred"},
    {197, "(197) SM Rejected-Duplicate SM"},
    {198, "(198) TP-VPF not supported"},
    {199, "(199) TP-VP not supported"},
    {208, "(208) D0 SIM SMS Storage full"},
    {209, "(209) No SMS Storage capability in SIM"},
    {210, "(210) Error in MS"},
    {211, "(211) Memory capacity exceeded"},
    {212, "(212) Sim application toolkit busy"},
    {213, "(213) SIM data download error"},
    {255, "(255) Unspecified error cause"},
    {300, "(300) ME Failure"},
    {301, "(301) SMS service of ME reserved"},
    {302, "(302) Operation not allowed"},
    {303, "(303) Operation not supported"},
    {304, "(304) Invalid PDU mode parameter"},
    {305, "(305) Invalid Text mode parameter"},
    {310, "(310) SIM not inserted"},
    {311, "(311) SIM PIN required"},
    {312, "(312) PH-SIM PIN required"},
    {313, "(313) SIM failure"},
    {314, "(314) SIM busy"},
    {315, "(315) SIM wrong"},
    {316, "(316) SIM PUK required"},
    {317, "(317) SIM PIN2 required"},
    {318, "(318) SIM PUK2 required"},
    {320, "(320) Memory failure"},
    {321, "(321) Invalid memory index"},
    {322, "(322) Memory full"},
    {330, "(330) SMSC address unknown"},
    {331, "(331) No network service"},
    {332, "(332) Network timeout"},
    {340, "(340) No +CNMA expected"},
    {500, "(500) Unknown error"},
    {512, "(512) User abort"},
    {513, "(513) Unable to store"},
    {514, "(514) Invalid Status"},
    {515, "(515) Device busy or Invalid Character in string"},
    {516, "(516) Invalid length"},
    {517, "(517) Invalid character in PDU"},
    {518, "(518) Invalid parameter"},
    {519, "(519) Invalid length or character"},
    {520, "(520) Invalid character in text"},
    {521, "(521) Timer expired"},
    {522, "(522) Operation temporary not allowed"},
    {532, "(532) SIM not ready"},
    {534, "(534) Cell Broadcast error unknown"},
    {535, "(535) Protocol stack busy"},
    {538, "(538) Invalid parameter"},
};

// Finds the row by binary search, or formats the number into the fallback text. The array
// reference lets the compiler supply the row count, so adding a row needs no other change.
template <size_t N>
std::string Lookup(const NumberedText (&table)[N], int number, const char* unknown) {
  const NumberedText* end = table + N;
  const NumberedText* found =
      std::lower_bound(table, end, number, [](const NumberedText& entry, int n) { return entry.number < n; });
  // The search yields the first row not below the number, which need not be a match: 8 in the CME
  // table lands on row 10. A number above the last row yields end, which must not be read, so that
  // test comes first.
  if (found != end && found->number == number) return found->text;
  char buffer[40];
  // The fallback is used as a format string and must hold exactly one %d. The longest result, for
  // the lowest 32-bit int, takes 25 characters and fits the buffer.
  snprintf(buffer, sizeof buffer, unknown, number);
  return buffer;
}

const char kCMEPrefix[] = "+CME ERROR: ";
const char kCMSPrefix[] = "+CMS ERROR: ";
// One length serves both prefixes, because each has 12 characters; the subtraction drops the
// terminating null. A prefix of another length would need its own constant.
constexpr size_t kPrefixLength = sizeof kCMEPrefix - 1;

// The comparison runs against the whole of prefix, so length must be its full length; a smaller
// value would never match.
bool StartsWith(const std::string& line, const char* prefix, size_t length) {
  return line.size() >= length && line.compare(0, length, prefix) == 0;
}

// The number after the prefix, or -1 when the rest of the line does not
// start with a decimal number that fits an int.
int LeadingNumber(const std::string& line, size_t at) {
  // strtoul itself would skip blanks and accept a sign, so the first character must be a digit.
  // That refuses "-1" and an empty rest. The bound is tested before the character is read.
  if (at >= line.size() || line[at] < '0' || line[at] > '9') return -1;
  // strtoul sets errno only on overflow and never clears it, so an old ERANGE would otherwise
  // spoil a good number.
  errno = 0;
  const unsigned long value = strtoul(line.c_str() + at, nullptr, 10);
  // Both tests are needed: where unsigned long has 32 bits, a huge number shows up as ERANGE,
  // while with 64 bits 2147483648 parses well but does not fit an int. Text behind the digits is
  // ignored, so "30 x" gives 30.
  if (errno == ERANGE || value > static_cast<unsigned long>(INT_MAX)) return -1;
  return static_cast<int>(value);
}

}  // namespace

// Tests only the two ends, so it holds as long as ErrorTypeOK is the lowest enumerator,
// ErrorTypeCMSError the highest, and no number between them is unused.
bool ValidateErrorTypeEnum(int value) { return value >= ErrorTypeOK && value <= ErrorTypeCMSError; }

bool ConvertErrorTypeEnum(int value, ErrorTypeEnum& type) {
  // On failure type keeps the value it had.
  if (!ValidateErrorTypeEnum(value)) return false;
  type = static_cast<ErrorTypeEnum>(value);
  return true;
}

const char* ErrorTypeEnumStr(ErrorTypeEnum type) {
  switch (type) {
    case ErrorTypeError:
      return "ERROR";
    case ErrorTypeNoCarrier:
      return "NO CARRIER";
    case ErrorTypeNoAnswer:
      return "NO ANSWER";
    case ErrorTypeAborted:
      return "ABORTED";
    case ErrorTypeBusy:
      return "BUSY";
    case ErrorTypeCMEError:
      return "CME ERROR";
    case ErrorTypeCMSError:
      return "CMS ERROR";
    // Covers ErrorTypeOK and also any number cast to the enum that has no case above.
    default:
      return "OK";
  }
}

// For example, 30 gives "(30) No network service", while 9 has no row and gives "(9) CME UNKNOWN".
std::string CMEErrorText(int number) { return Lookup(kCMETexts, number, "(%d) CME UNKNOWN"); }

// Needs its own table because the two families reuse numbers: 30 here is "(30) Unknown
// subscriber".
std::string CMSErrorText(int number) { return Lookup(kCMSTexts, number, "(%d) CMS UNKNOWN"); }

// A line that matches nothing leaves type, text and number at their initial values, and IsError
// then tells callers that it was no error.
ErrorCode::ErrorCode(const std::string& line) {
  static const struct {
    const char* line;
    ErrorTypeEnum type;
  } kResults[] = {
      {"ERROR", ErrorTypeError},   {"NO CARRIER", ErrorTypeNoCarrier}, {"NO ANSWER", ErrorTypeNoAnswer},
      {"BUSY", ErrorTypeBusy},     {"ABORTED", ErrorTypeAborted},
  };
  for (const auto& result : kResults) {
    // The whole line must be equal. "BUSY" matches, but the same word with a trailing blank or
    // carriage return does not, so line ends must be removed beforehand.
    if (line == result.line) {
      type = result.type;
      text = line;
      return;
    }
  }
  const bool cme = StartsWith(line, kCMEPrefix, kPrefixLength);
  // Past this line one of the two prefixes has matched, so the cme flag alone is enough to choose
  // the type and the table.
  if (!cme && !StartsWith(line, kCMSPrefix, kPrefixLength)) return;
  type = cme ? ErrorTypeCMEError : ErrorTypeCMSError;
  number = LeadingNumber(line, kPrefixLength);
  // The rest of the line may be words instead of a number. "+CME ERROR: SIM busy" keeps "SIM busy"
  // as its text and -1 as its number, while "+CME ERROR: 14" gets "(14) SIM busy" from the table.
  if (number < 0)
    text = line.substr(kPrefixLength);
  else
    text = cme ? CMEErrorText(number) : CMSErrorText(number);
}

std::string ErrorCode::ErrorReport() const {
  // No error gives an empty string. For "+CME ERROR: 14" the report is "CME ERROR (14) SIM busy".
  if (!IsError()) return std::string();
  return std::string(ErrorTypeEnumStr(type)) + " " + text;
}

// Copies the three members that the constructor fills; a member added to them must be added here
// too.
void ErrorCode::CopyFrom(const ErrorCode& other) {
  type = other.type;
  text = other.text;
  number = other.number;
}

bool ParseStandardErrorStrings(const std::string& name, bool print, const std::string& line) {
  const ErrorCode code(line);
  if (!code.IsError()) return false;
  // The print flag affects only the output. The result is the same either way, so a caller can
  // test a line silently.
  if (print) std::cout << name << ": received error " << code.ErrorReport() << std::endl;
  return true;
}

}  // namespace atDriver
}  // namespace kv
