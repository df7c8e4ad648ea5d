// Feeds the SMS PDU parsers with what a modem could hand over.
//
// Input: a mode byte, a 16-bit signed length (big-endian), then the PDU.
// Mode bit 0 takes the PDU bytes as the hexadecimal text itself (checking
// the text); otherwise they are written out in hexadecimal (bit 1: lower
// case) so that the parsers reach every field. Bit 2 hands the length to
// ParseSMSStatusReport in place of the text's own length, bit 3 decodes
// the bytes as packed septets up to the first zero septet.
//
// The bytes are also sent as the text of an SMS-SUBMIT: the built PDU must
// parse again and give back the text as its septets decode.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "lmd/gsm7.h"
#include "lmd/sms-parser.h"
#include "lmd/sms-tx.h"

namespace {

void CheckSubmitRoundTrip(const char* text, size_t size) {
  std::vector<unsigned char> septets;
  kv::orn::GSM7::MapUTF8ToGSM7("fuzz", text, size, septets);
  kv::orn::GSM7::GSM7ToUTF8Builder builder;
  for (size_t i = 0; i < septets.size() && i < 160; ++i) builder.MapCharacter(septets[i]);
  std::string expected;
  builder.GetUTF8(expected);

  std::string pdu;
  unsigned int tpduLength = 0;
  if (!kv::sms::BuildSMSPdu("+4712345678", std::string(text, size), true, 167, pdu, tpduLength)) __builtin_trap();
  if (tpduLength * 2 + 2 != pdu.size()) __builtin_trap();
  kv::sms::RxSMS* message = new kv::sms::RxSMS(false);
  if (!message->ParsePdu(pdu) || message->Text() != expected || message->Address() != "+4712345678") __builtin_trap();
  message->DecrementReferenceCount();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refused PDU prints a line; the fuzzer has no use for them.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned mode = data[0];
  const int length = static_cast<int16_t>(static_cast<uint16_t>(data[1] << 8 | data[2]));
  data += 3;
  size -= 3;

  std::string hex;
  if (mode & 1) {
    hex.assign(reinterpret_cast<const char*>(data), size);
  } else {
    const char* digits = (mode & 2) ? "0123456789abcdef" : "0123456789ABCDEF";
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
      hex.push_back(digits[data[i] >> 4]);
      hex.push_back(digits[data[i] & 0x0F]);
    }
  }

  kv::sms::RxSMS* message = new kv::sms::RxSMS(false);
  if (message->ParsePdu(hex) && message->Pdu() != hex) __builtin_trap();
  message->DecrementReferenceCount();

  kv::sms::SMSStatusReport report;
  kv::sms::ParseSMSStatusReport((mode & 4) ? length : static_cast<int>(hex.size()), hex, report);

  std::string text;
  kv::sms::ConvertPackedGSM7ToUTF8(std::vector<unsigned char>(data, data + size), (mode & 8) ? -1 : length, text);

  CheckSubmitRoundTrip(reinterpret_cast<const char*>(data), size);
  return 0;
}
