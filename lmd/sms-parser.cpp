/*
 * Turns the hexadecimal PDU texts of SMS messages into fields, and converts the SMS enumerations
 * from and to numbers and texts. Both PDU readers work alike: HexToOctets makes octets, a position
 * moves through them, and ParseAddress takes it past the address. The octets left are computed as
 * limit - position, which is unsigned, so position must not be above limit at that point. Parsed
 * fields gather in local variables and are handed over after the last check, so a refused PDU
 * yields no partly filled result. RxSMS objects also manage their own lifetime by reference count.
 */
#include "lmd/sms-parser.h"

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "lmd/gsm7.h"
#include "utils/kv-assert.h"

namespace kv {
namespace sms {

namespace {

// In these three tables the position of a text is its enumerator's value; ConvertFromText casts
// the position straight to the enumeration, so the order must follow the header.
const char* const kCharacterSetTexts[] = {"UTF-8", "IRA"};
const char* const kMemoryTexts[] = {"SM", "ME"};
const char* const kStatusTexts[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};

// The comparison is exact, including case and spaces: "REC READ" gives 1, "rec read" gives false
// and leaves out unchanged.
template <typename E, size_t N>
bool ConvertFromText(const std::string& text, const char* const (&texts)[N], E& out) {
  for (size_t i = 0; i < N; ++i) {
    if (text == texts[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hexadecimal digits per octet; an odd length or any other character
// refuses the whole text.
bool HexToOctets(const std::string& hex, std::vector<unsigned char>& octets) {
  if (hex.size() % 2 != 0) return false;
  octets.resize(hex.size() / 2);
  for (size_t i = 0; i < octets.size(); ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    octets[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// A 7-octet time stamp of semi-octets, low nibble first:
// YY/MM/DD,hh:mm:ss+zz. Bit 3 of the time-zone octet is its sign.
std::string FormatTimeStamp(const unsigned char* stamp, bool hexadecimal) {
  // The separator at i - 1 goes in front of octet i, for octets 1 to 5; the sign branch below
  // handles octet 6.
  static const char kSeparators[] = "//,::+";
  // The six characters after 9 follow it in ASCII, so a nibble above 9 still prints one character
  // and the text keeps its 20-character length.
  static const char kDecimal[] = "0123456789:;<=>?";
  static const char kHex[] = "0123456789abcdef";
  const char* digits = hexadecimal ? kHex : kDecimal;
  std::string out;
  out.reserve(20);
  for (int i = 0; i < 7; ++i) {
    unsigned char octet = stamp[i];
    if (i == 6) {
      // The sign bit is cleared before the digits are taken: 0x8A gives '-', becomes 0x82 and
      // prints as "-28".
      if (octet & 0x08) {
        out.push_back('-');
        octet &= ~0x08;
      } else {
        out.push_back('+');
      }
    } else if (i > 0) {
      out.push_back(kSeparators[i - 1]);
    }
    out.push_back(digits[octet & 0x0F]);
    out.push_back(digits[octet >> 4]);
  }
  return out;
}

// Needs index below packed.size() * 8 / 7, which keeps both octets it may read inside the vector.
unsigned char Septet(const std::vector<unsigned char>& packed, size_t index) {
  const size_t bit = index * 7;
  const size_t octet = bit / 8;
  const unsigned shift = bit % 8;
  unsigned value = packed[octet] >> shift;
  // With a shift of 0 or 1 the septet lies within one octet. Septet 7 starts at bit 49, so octet 6
  // with shift 1 is enough; reading octet 7 would run past the end of a 7-octet block holding 8
  // septets.
  if (shift > 1) value |= static_cast<unsigned>(packed[octet + 1]) << (8 - shift);
  return static_cast<unsigned char>(value & 0x7F);
}

// Indexed by nibbles 0 to 14; ParseAddress skips 15, the filler, before it looks here.
const char kSemiOctetDigits[] = "0123456789*#abc";

}  // namespace

bool ValidateSmsCharacterSet(int value) { return value >= 0 && value <= 1; }

bool ConvertSmsCharacterSet(int value, SmsCharacterSet& out) {
  if (!ValidateSmsCharacterSet(value)) return false;
  out = static_cast<SmsCharacterSet>(value);
  return true;
}

bool ConvertSmsCharacterSet(const std::string& text, SmsCharacterSet& out) {
  return ConvertFromText(text, kCharacterSetTexts, out);
}

const char* SmsCharacterSetString(SmsCharacterSet value) {
  return ValidateSmsCharacterSet(value) ? kCharacterSetTexts[value] : "UNKNOWN";
}

bool ValidateSmsMemory(int value) { return value >= 0 && value <= 1; }

bool ConvertSmsMemory(int value, SmsMemory& out) {
  if (!ValidateSmsMemory(value)) return false;
  out = static_cast<SmsMemory>(value);
  return true;
}

bool ConvertSmsMemory(const std::string& text, SmsMemory& out) { return ConvertFromText(text, kMemoryTexts, out); }

const char* SmsMemoryStr(SmsMemory value) { return kMemoryTexts[value == SmsMemoryModule ? 1 : 0]; }

bool ValidateStatusOfMessageInMemory(int value) { return value >= 0 && value <= 4; }

bool ConvertStatusOfMessageInMemory(int value, StatusOfMessageInMemory& out) {
  if (!ValidateStatusOfMessageInMemory(value)) return false;
  out = static_cast<StatusOfMessageInMemory>(value);
  return true;
}

bool ConvertStatusOfMessageInMemory(const std::string& text, StatusOfMessageInMemory& out) {
  return ConvertFromText(text, kStatusTexts, out);
}

const char* StatusOfMessageInMemoryStr(StatusOfMessageInMemory value) {
  return ValidateStatusOfMessageInMemory(value) ? kStatusTexts[value] : "UNKNOWN";
}

void SMSStatusReport::Set(int firstOctet_, int messageReference_, int recipientAddressType_,
                          const std::string& recipientAddress_, const std::string& serviceCentreTimeStamp_,
                          const std::string& dischargeTime_, int status_) {
  firstOctet = firstOctet_;
  messageReference = messageReference_;
  recipientAddressType = recipientAddressType_;
  recipientAddress = recipientAddress_;
  serviceCentreTimeStamp = serviceCentreTimeStamp_;
  dischargeTime = dischargeTime_;
  status = status_;
}

RxSMS::RxSMS(bool read_) : memory(SmsMemoryModule), index(kNoIndex), read(read_) {}

RxSMS::RxSMS(SmsMemory memory_, unsigned int index_, bool read_) : memory(memory_), index(index_), read(read_) {}

// Relaxed order is enough because the caller already holds a reference, or the lock of a store
// that does, so the object cannot vanish meanwhile.
void RxSMS::IncrementReferenceCount() { referenceCount.fetch_add(1, std::memory_order_relaxed); }

// The release that drops the count to zero deletes, after every other
// holder's last use (acquire-release).
void RxSMS::DecrementReferenceCount() {
  // A failed exchange reloads held, so the zero check runs again on the fresh count. After success
  // held is the count before this release, hence 1 means this was the last reference.
  unsigned int held = referenceCount.load(std::memory_order_relaxed);
  do {
    if (!KV_ASSERT(held > 0)) return;
  } while (!referenceCount.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (held == 1) delete this;
}

bool RxSMS::SetLocationIndex(SmsMemory memory_, unsigned int index_) {
  if (!KV_ASSERT(!HasLocation())) return false;
  memory = memory_;
  index = index_;
  return true;
}

bool RxSMS::MarkAsRead() {
  if (read) return false;
  read = true;
  return true;
}

bool RxSMS::Refuse(const char* reason) {
  std::cout << "RxSMS: unable to parse PDU: " << reason << std::endl;
  return false;
}

bool RxSMS::ParsePdu(const std::string& hex) {
  // The old content goes first, so hex must not be this message's own Pdu().
  parsed = false;
  pdu.clear();
  text.clear();
  timeStamp.clear();
  address.clear();

  std::vector<unsigned char> octets;
  if (!HexToOctets(hex, octets)) return Refuse("bad hexadecimal text");
  // Kept as soon as the digits are known to be good: a PDU refused further down still has its text
  // in Pdu(), while IsParsed() stays false.
  pdu = hex;

  const unsigned int limit = octets.size();
  if (limit == 0) return Refuse("empty");
  // The first octet counts the service-centre octets after it: 0x07 puts the message at position
  // 8, 0x00 at position 1.
  unsigned int position = 1 + octets[0];
  if (position >= limit) return Refuse("nothing after the service-centre address");

  const unsigned char firstOctet = octets[position++];
  const unsigned messageType = firstOctet & 0x03;
  if (messageType > 1) return Refuse("not an SMS-DELIVER or SMS-SUBMIT");
  const bool submit = messageType == 1;
  // An SMS-SUBMIT has a message reference here, which is stepped over; for an SMS-DELIVER the
  // increment is not evaluated.
  if (submit && position++ >= limit) return Refuse("cut short at the message reference");

  int addressType = 0;
  std::string parsedAddress;
  if (!ParseAddress(limit, octets, position, addressType, parsedAddress)) return Refuse("bad address");

  if (limit - position < 2) return Refuse("cut short at the coding scheme");
  // The first of the two octets is the protocol identifier, the second the coding scheme. Bits 2
  // and 3 of the latter select the alphabet: 0x04 gives 1 (8-bit data), 0x08 gives 2 (UCS2).
  const unsigned alphabet = (octets[position + 1] >> 2) & 0x03;
  position += 2;

  std::string parsedTimeStamp;
  if (submit) {
    // Bits 3 and 4 of the first octet tell the form of the validity period: none, enhanced,
    // relative or absolute. For 0x11 the index is 2, so one octet is skipped.
    static const unsigned kValidityLength[4] = {0, 7, 1, 7};
    const unsigned validityLength = kValidityLength[(firstOctet >> 3) & 0x03];
    if (limit - position < validityLength) return Refuse("cut short at the validity period");
    position += validityLength;
  } else {
    if (limit - position < 7) return Refuse("cut short at the time stamp");
    parsedTimeStamp = FormatTimeStamp(&octets[position], false);
    position += 7;
  }

  if (position >= limit) return Refuse("cut short at the user-data length");
  const unsigned int userDataLength = octets[position++];
  std::string body;
  // For these alphabets the length counts octets, and the octets are copied into the text without
  // conversion.
  if (alphabet == 1 || alphabet == 2) {
    if (limit - position < userDataLength) return Refuse("cut short in the user data");
    body.assign(octets.begin() + position, octets.begin() + position + userDataLength);
  } else {
    // Here the length counts septets, so the octets are rounded up: 10 septets take (70 + 7) / 8 =
    // 9 octets. That many octets hold every septet asked for, which is why the result of the
    // conversion needs no check.
    const unsigned int packedLength = (userDataLength * 7 + 7) / 8;
    if (limit - position < packedLength) return Refuse("cut short in the user data");
    const std::vector<unsigned char> packed(octets.begin() + position, octets.begin() + position + packedLength);
    ConvertPackedGSM7ToUTF8(packed, userDataLength, body);
  }

  text.swap(body);
  timeStamp.swap(parsedTimeStamp);
  address.swap(parsedAddress);
  parsed = true;
  return true;
}

bool ParseSMSStatusReport(int length, const std::string& hex, SMSStatusReport& report) {
  auto refuse = [](const char* reason) {
    std::cout << "SMSStatusReport: unable to parse PDU: " << reason << std::endl;
    return false;
  };
  std::vector<unsigned char> octets;
  if (!HexToOctets(hex, octets)) return refuse("bad hexadecimal text");
  // Computed in 64 bits so that the largest int does not overflow on the addition; a negative
  // length ends as a limit of 0 and is refused as empty.
  const int64_t halfLength = (static_cast<int64_t>(length) + 1) / 2;
  const unsigned int limit = std::min<int64_t>(std::max<int64_t>(halfLength, 0), octets.size());
  if (limit == 0) return refuse("empty");

  unsigned int position = 1 + octets[0];
  if (position >= limit || limit - position < 2) return refuse("cut short at the message reference");
  const int firstOctet = octets[position];
  const int messageReference = octets[position + 1];
  position += 2;

  int addressType = 0;
  std::string recipient;
  if (!ParseAddress(limit, octets, position, addressType, recipient)) return refuse("bad recipient address");

  // Two time stamps of 7 octets and one status octet must follow the address.
  if (limit - position < 15) return refuse("cut short at the time stamps or the status");
  const std::string serviceCentreTimeStamp = FormatTimeStamp(&octets[position], true);
  const std::string dischargeTime = FormatTimeStamp(&octets[position + 7], true);
  const int status = octets[position + 14];

  report.Set(firstOctet, messageReference, addressType, recipient, serviceCentreTimeStamp, dischargeTime, status);
  return true;
}

bool ParseAddress(unsigned int limit, const std::vector<unsigned char>& octets, unsigned int& position, int& type,
                  std::string& out) {
  // Clamped to the data, so a caller's larger limit cannot lead past the end. The outputs change
  // on success alone.
  limit = std::min<size_t>(limit, octets.size());
  if (position >= limit || limit - position < 2) return false;
  const unsigned int digits = octets[position];
  const unsigned char typeOfAddress = octets[position + 1];
  const unsigned int start = position + 2;
  // Two digits share an octet: 11 digits take 6 octets.
  const unsigned int length = (digits + 1) / 2;
  if (limit - start < length) return false;

  // Bits 4 to 6 are the type of number: 0x91 gives 1, international, shown with a leading "+";
  // 0xD0 gives 5, a name in packed 7-bit characters.
  const unsigned typeOfNumber = (typeOfAddress >> 4) & 0x07;
  std::string value;
  if (typeOfNumber == 5) {
    const std::vector<unsigned char> packed(octets.begin() + start, octets.begin() + start + length);
    ConvertPackedGSM7ToUTF8(packed, -1, value);
  } else {
    if (typeOfNumber == 1) value = "+";
    for (unsigned int i = 0; i < digits; ++i) {
      const unsigned char octet = octets[start + i / 2];
      // The low nibble comes first: three digits in 0x21 0xF3 read as "123".
      const unsigned nibble = (i % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
      if (nibble != 0x0F) value.push_back(kSemiOctetDigits[nibble]);
    }
  }
  out.swap(value);
  type = typeOfAddress;
  position = start + length;
  return true;
}

bool ConvertPackedGSM7ToUTF8(const std::vector<unsigned char>& packed, int count, std::string& out) {
  // Whole septets in the data: 9 octets are 72 bits, hence 10 septets.
  const size_t available = packed.size() * 8 / 7;
  const size_t wanted = count < 0 ? available : std::min<size_t>(count, available);
  orn::GSM7::GSM7ToUTF8Builder builder;
  for (size_t i = 0; i < wanted; ++i) {
    const unsigned char septet = Septet(packed, i);
    // A zero septet ends the text when no count is given; with a count it is decoded like the
    // others.
    if (count < 0 && septet == 0) break;
    builder.MapCharacter(septet);
  }
  builder.GetUTF8(out);
  // When the data is too short, out still receives the septets that were there.
  return count < 0 || static_cast<size_t>(count) <= available;
}

}  // namespace sms
}  // namespace kv
