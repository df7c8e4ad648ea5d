#pragma once
// Received SMS: the PDU texts that a cellular modem hands over in PDU mode
// (SMS-DELIVER and SMS-SUBMIT messages, SMS-STATUS-REPORTs) and the
// enumerations shared by every SMS operation.

#include <atomic>
#include <string>
#include <vector>

namespace kv {
namespace sms {

enum SmsCharacterSet : int { SmsCharacterSetUTF8 = 0, SmsCharacterSetIRA = 1 };

enum SmsMemory : int { SmsMemorySIM = 0, SmsMemoryModule = 1 };

enum StatusOfMessageInMemory : int {
  StatusReceivedUnread = 0,
  StatusReceivedRead = 1,
  StatusStoredUnsent = 2,
  StatusStoredSent = 3,
  StatusAll = 4,
};

bool ValidateSmsCharacterSet(int value);
bool ConvertSmsCharacterSet(int value, SmsCharacterSet& out);
bool ConvertSmsCharacterSet(const std::string& text, SmsCharacterSet& out);
// "UTF-8" or "IRA"; "UNKNOWN" for any other value.
const char* SmsCharacterSetString(SmsCharacterSet value);

bool ValidateSmsMemory(int value);
bool ConvertSmsMemory(int value, SmsMemory& out);
bool ConvertSmsMemory(const std::string& text, SmsMemory& out);
// "ME" for the module memory, "SM" (the SIM) for any other value.
const char* SmsMemoryStr(SmsMemory value);

bool ValidateStatusOfMessageInMemory(int value);
bool ConvertStatusOfMessageInMemory(int value, StatusOfMessageInMemory& out);
bool ConvertStatusOfMessageInMemory(const std::string& text, StatusOfMessageInMemory& out);
// "REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"; else "UNKNOWN".
const char* StatusOfMessageInMemoryStr(StatusOfMessageInMemory value);

// An SMS-STATUS-REPORT as notification 8 carries it.
class SMSStatusReport {
 public:
  void Set(int firstOctet, int messageReference, int recipientAddressType, const std::string& recipientAddress,
           const std::string& serviceCentreTimeStamp, const std::string& dischargeTime, int status);

  int FirstOctet() const { return firstOctet; }
  int MessageReference() const { return messageReference; }
  int RecipientAddressType() const { return recipientAddressType; }
  const std::string& RecipientAddress() const { return recipientAddress; }
  const std::string& ServiceCentreTimeStamp() const { return serviceCentreTimeStamp; }
  const std::string& DischargeTime() const { return dischargeTime; }
  int Status() const { return status; }

 private:
  int firstOctet = 0;
  int messageReference = 0;
  int recipientAddressType = 0;
  std::string recipientAddress;
  std::string serviceCentreTimeStamp;
  std::string dischargeTime;
  int status = 0;
};

// One received message, shared by reference count: it starts with one
// reference and deletes itself when the last one is released. The store
// and its callers take and release references from different threads,
// so the count is atomic.
class RxSMS {
 public:
  static constexpr unsigned int kNoIndex = static_cast<unsigned int>(-1);

  // A message not yet placed, in module memory.
  explicit RxSMS(bool read);
  // A message at its place in a memory.
  RxSMS(SmsMemory memory, unsigned int index, bool read);
  RxSMS(const RxSMS&) = delete;
  RxSMS& operator=(const RxSMS&) = delete;

  void IncrementReferenceCount();
  void DecrementReferenceCount();

  SmsMemory Memory() const { return memory; }
  unsigned int Index() const { return index; }
  bool HasLocation() const { return index != kNoIndex; }
  // Places a message that has no place yet; a placed message keeps its
  // place and the call reports a failed assertion.
  bool SetLocationIndex(SmsMemory memory, unsigned int index);

  bool HasBeenRead() const { return read; }
  // False when it had been read before; otherwise marks it read.
  bool MarkAsRead();

  bool Flag() const { return flag; }
  void SetFlag(bool value) { flag = value; }
  bool IsParsed() const { return parsed; }
  bool Keep() const { return keep; }
  void SetKeep(bool value) { keep = value; }

  const std::string& Pdu() const { return pdu; }
  const std::string& Text() const { return text; }
  // The service-centre time stamp, YY/MM/DD,hh:mm:ss+zz (zz in quarter
  // hours; "-" in place of "+" west of Greenwich).
  const std::string& TimeStamp() const { return timeStamp; }
  // The originating address, or the destination of an SMS-SUBMIT.
  const std::string& Address() const { return address; }

  // Reads an SMS-DELIVER or SMS-SUBMIT PDU (hexadecimal, with the
  // service-centre address in front). On failure it prints why, returns
  // false and leaves the message unparsed.
  bool ParsePdu(const std::string& hex);

 private:
  ~RxSMS() = default;
  bool Refuse(const char* reason);

  std::atomic<unsigned int> referenceCount{1};
  SmsMemory memory;
  unsigned int index;
  bool read;
  bool flag = false;
  bool parsed = false;
  bool keep = false;
  std::string pdu;
  std::string text;
  std::string timeStamp;
  std::string address;
};

// Reads an SMS-STATUS-REPORT PDU (hexadecimal, with the service-centre
// address in front) within its first (length + 1) / 2 octets, and never
// past its end: a caller passes the length of the hexadecimal text. The
// time stamps show nibbles above 9 as hexadecimal letters. Fills `report`
// only when the whole report was read; otherwise it prints why and
// returns false.
bool ParseSMSStatusReport(int length, const std::string& hex, SMSStatusReport& report);

// Reads an address (length in digits, type of address, the digits) at
// `position`, within the first `limit` octets. On success `type` holds the
// type-of-address octet and `position` is past the address.
bool ParseAddress(unsigned int limit, const std::vector<unsigned char>& octets, unsigned int& position, int& type,
                  std::string& out);

// Unpacks GSM 7-bit septets (least significant bit first) and decodes
// `count` of them; with a count of -1, up to the first zero septet or the
// end of the data. False when the data holds fewer than `count` septets.
bool ConvertPackedGSM7ToUTF8(const std::vector<unsigned char>& packed, int count, std::string& out);

}  // namespace sms
}  // namespace kv
