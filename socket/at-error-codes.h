#pragma once
// Classification of AT modem response lines: the final result codes, and
// the numbered "+CME ERROR: " (equipment) and "+CMS ERROR: " (short
// message service) results with the description of each known number.

#include <string>

namespace kv {
namespace atDriver {

enum ErrorTypeEnum {
  ErrorTypeOK = 0,  // any line that is none of the others
  ErrorTypeError = 1,
  ErrorTypeNoCarrier = 2,
  ErrorTypeNoAnswer = 3,
  ErrorTypeAborted = 4,
  ErrorTypeBusy = 5,
  ErrorTypeCMEError = 6,
  ErrorTypeCMSError = 7,
};

// 0 to 7.
bool ValidateErrorTypeEnum(int value);
// Stores a valid value in type; false (type untouched) for the rest.
bool ConvertErrorTypeEnum(int value, ErrorTypeEnum& type);
// "OK", "ERROR", "NO CARRIER", "NO ANSWER", "ABORTED", "BUSY", "CME ERROR",
// "CMS ERROR"; "OK" for a value outside the enumeration.
const char* ErrorTypeEnumStr(ErrorTypeEnum type);

// "(<n>) <description>" for a listed number, else "(<n>) CME UNKNOWN" or
// "(<n>) CMS UNKNOWN".
std::string CMEErrorText(int number);
std::string CMSErrorText(int number);

// The class of one response line.
class ErrorCode {
 public:
  // Result codes ("ERROR", "NO CARRIER", "NO ANSWER", "BUSY", "ABORTED")
  // must be the whole line; their text is the line and their number 0.
  // After "+CME ERROR: " or "+CMS ERROR: " a decimal number gives the
  // number and its description; anything else (no digit, or a number too
  // big for an int) gives number -1 and the rest of the line as the text.
  // Every other line is type OK with number 0 and no text.
  explicit ErrorCode(const std::string& line = std::string());

  bool IsError() const { return type != ErrorTypeOK; }
  ErrorTypeEnum ErrorType() const { return type; }
  const std::string& ErrorText() const { return text; }
  int ErrorNumber() const { return number; }
  // "<type name> <text>" for an error, empty otherwise.
  std::string ErrorReport() const;
  void CopyFrom(const ErrorCode& other);

 private:
  ErrorTypeEnum type = ErrorTypeOK;
  std::string text;
  int number = 0;
};

// Classifies line; an error, with print set, prints "<name>: received
// error <ErrorReport()>". True when the line is an error.
bool ParseStandardErrorStrings(const std::string& name, bool print, const std::string& line);

}  // namespace atDriver
}  // namespace kv
