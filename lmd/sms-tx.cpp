/*
 * Turns an outgoing message into the hexadecimal text a modem takes for each destination, and
 * decodes such a message from msgpack. The msgpack converter fills a TxMessage; constructing a
 * TxMessagePDU for one of its destinations adds the optional sequence prefix, has BuildSMSPdu
 * encode header, address and packed text, and appends the terminator. BuildSMSPdu writes strictly
 * in wire order, so its appends can't be rearranged. The helpers keep no state between calls.
 */
#include "lmd/sms-tx.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>

#include "lmd/gsm7.h"
#include "utils/kv-assert.h"

namespace {

constexpr unsigned int kMaxSeptets = 160;
const char kHexDigits[] = "0123456789ABCDEF";

void AppendHexOctet(std::string& out, unsigned int octet) {
  out.push_back(kHexDigits[(octet >> 4) & 0x0F]);
  out.push_back(kHexDigits[octet & 0x0F]);
}

// Hexadecimal digits pass through in upper case and anything else becomes the filler F, so each
// call yields exactly one valid semi-octet: 'a' gives 'A', '*' gives 'F'.
char AddressDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                                       : 'F';
}

// Septets packed least significant bit first: eight septets in every
// seven octets, the last octet partly filled when bits remain.
void AppendPackedSeptets(std::string& out, const std::vector<unsigned char>& septets, unsigned int count) {
  // `bits` holds the `pending` bits not yet written, fewer than 8 at the top of each pass. Septets
  // 0x68 and 0x65 combine to 0x32E8: E8 is written and 0x32 stays with 6 bits pending.
  unsigned int bits = 0;
  unsigned int pending = 0;
  for (unsigned int i = 0; i < count; ++i) {
    bits |= static_cast<unsigned int>(septets[i] & 0x7F) << pending;
    pending += 7;
    while (pending >= 8) {
      AppendHexOctet(out, bits & 0xFF);
      bits >>= 8;
      pending -= 8;
    }
  }
  if (pending > 0) AppendHexOctet(out, bits & 0xFF);
}

const msgpack::object& Element(const msgpack::object& array, uint32_t index) { return array.via.array.ptr[index]; }

std::string ReadString(const msgpack::object& object) {
  if (object.type != msgpack::type::STR) throw msgpack::type_error();
  // The size is passed because msgpack strings are not null-terminated.
  return std::string(object.via.str.ptr, object.via.str.size);
}

int ReadInt(const msgpack::object& object) {
  // msgpack keeps non-negative numbers in u64 and negative ones in i64, so each branch needs to
  // test only one end of the int range.
  if (object.type == msgpack::type::POSITIVE_INTEGER &&
      object.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return static_cast<int>(object.via.u64);
  }
  if (object.type == msgpack::type::NEGATIVE_INTEGER && object.via.i64 >= std::numeric_limits<int>::min()) {
    return static_cast<int>(object.via.i64);
  }
  throw msgpack::type_error();
}

bool ReadBool(const msgpack::object& object) {
  if (object.type != msgpack::type::BOOLEAN) throw msgpack::type_error();
  return object.via.boolean;
}

}  // namespace

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

const msgpack::object& convert<kv::sms::TxMessage>::operator()(const msgpack::object& object,
                                                               kv::sms::TxMessage& message) const {
  if (object.type != msgpack::type::ARRAY) throw msgpack::type_error();
  const uint32_t size = object.via.array.size;
  // Decoding goes into a fresh message, moved to the target only at the end. A throw midway
  // therefore changes nothing, and absent fields get the class defaults, not the target's earlier
  // values.
  kv::sms::TxMessage read;
  if (size > 0) {
    const msgpack::object& list = Element(object, 0);
    if (list.type != msgpack::type::ARRAY) throw msgpack::type_error();
    for (uint32_t i = 0; i < list.via.array.size; ++i) read.destinations.push_back(ReadString(Element(list, i)));
  }
  if (size > 1) read.text = ReadString(Element(object, 1));
  if (size > 2) read.note = ReadString(Element(object, 2));
  if (size > 3) read.statusReport = ReadBool(Element(object, 3));
  if (size > 4) read.validity = ReadInt(Element(object, 4));
  if (size > 5) read.parameterA = ReadInt(Element(object, 5));
  if (size > 6) read.parameterB = ReadInt(Element(object, 6));
  message = std::move(read);
  return object;
}

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack

namespace kv {
namespace sms {

bool TxMessage::add_destination(const std::string& number) {
  size_t start = 0;
  while (start < number.size() && std::isspace(static_cast<unsigned char>(number[start]))) ++start;
  size_t digits = start;
  if (digits < number.size() && number[digits] == '+') ++digits;
  // Refuses an empty string, white space alone and a lone '+'.
  if (digits == number.size()) return false;
  for (size_t i = digits; i < number.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) return false;
  }
  // The '+' is stored too, since BuildSMSPdu derives the number type from it.
  destinations.push_back(number.substr(start));
  return true;
}

void TxMessage::SetMetaData(bool statusReport_, int validity_, int parameterA_, int parameterB_) {
  statusReport = statusReport_;
  validity = validity_;
  parameterA = parameterA_;
  parameterB = parameterB_;
}

TxMessagePDU::TxMessagePDU(TxMessage::DestinationList::const_iterator destination, const TxMessage& message,
                           int sequence) {
  // The iterator must come from this message's own destination list, as iterators of different
  // containers can't be compared.
  if (!KV_ASSERT(destination != message.Destinations().end())) return;
  std::string text;
  if (sequence >= 0) {
    char prefix[16];
    // Sequence 7 gives "0007 ". The prefix counts towards the 160 septets, leaving 155 for the
    // text.
    std::snprintf(prefix, sizeof prefix, "%04d ", sequence);
    text = prefix;
  }
  text += message.Text();
  if (!BuildSMSPdu(*destination, text, message.StatusReport(), message.Validity(), pdu, tpduLength)) return;
  pdu.push_back('\x1A');
}

bool BuildSMSPdu(const std::string& destination, const std::string& text, bool statusReport, int validity,
                 std::string& pdu, unsigned int& tpduLength) {
  pdu.clear();
  tpduLength = 0;
  // The '+' selects type octet 91 (international) over 81 and is not counted as a digit.
  const bool international = !destination.empty() && destination[0] == '+';
  const std::string digits = international ? destination.substr(1) : destination;
  if (digits.size() > kMaxAddressDigits) {
    std::cout << "SMS: destination of " << digits.size() << " digits is too long" << std::endl;
    return false;
  }
  const bool hasValidity = validity >= 0;

  std::vector<unsigned char> septets;
  orn::GSM7::MapUTF8ToGSM7("SMS", text, septets);
  // The limit applies after conversion, to septets and not UTF-8 bytes; longer text is cut, not
  // refused.
  const unsigned int septetCount = std::min<size_t>(septets.size(), kMaxSeptets);

  pdu.reserve(34 + 2 * septetCount);
  pdu += "00";
  // 0x01 marks SMS-SUBMIT, 0x20 requests a status report and 0x10 announces a relative validity
  // octet; both options together give 31. The 0x10 bit must match whether that octet is written
  // below.
  AppendHexOctet(pdu, 0x01 | (statusReport ? 0x20 : 0) | (hasValidity ? 0x10 : 0));
  pdu += "00";
  if (!destination.empty()) {
    AppendHexOctet(pdu, digits.size());
    pdu += international ? "91" : "81";
    // Digits go out in swapped pairs, an odd last one padded with F: "12345" becomes 2143F5 after
    // the length 05.
    for (size_t i = 0; i < digits.size(); i += 2) {
      pdu.push_back(i + 1 < digits.size() ? AddressDigit(digits[i + 1]) : 'F');
      pdu.push_back(AddressDigit(digits[i]));
    }
  }
  pdu += "0000";
  if (hasValidity) {
    if (validity > 255) {
      KV_ASSERT_FAILED();
      pdu += "FF";
    } else {
      AppendHexOctet(pdu, validity);
    }
  }
  // This length counts septets, not octets: 8 septets are announced as 08 but fill 7 octets.
  AppendHexOctet(pdu, septetCount);
  AppendPackedSeptets(pdu, septets, septetCount);
  // The leading "00", the empty service-centre field, is not part of the TPDU, so its two
  // characters are left out.
  tpduLength = (pdu.size() - 2) / 2;
  return true;
}

}  // namespace sms
}  // namespace kv
