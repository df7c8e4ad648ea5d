#pragma once
// SMS to send: the message as module command 26 carries it, and the
// SMS-SUBMIT PDU built for each of its destinations.

#include <msgpack.hpp>

#include <string>
#include <vector>

namespace kv {
namespace sms {
class TxMessage;
}
}  // namespace kv

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

// Reads a TxMessage from its msgpack array: the destinations (an array of
// strings), the text, the note, the status-report flag, the validity and
// the two parameters. A shorter array leaves the later fields at their
// defaults, later elements are ignored, and an element of another type
// throws msgpack::type_error (the target is then left as it was).
template <>
struct convert<kv::sms::TxMessage> {
  const msgpack::object& operator()(const msgpack::object& object, kv::sms::TxMessage& message) const;
};

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack

namespace kv {
namespace sms {

class TxMessage {
 public:
  typedef std::vector<std::string> DestinationList;

  TxMessage() = default;
  explicit TxMessage(const std::string& body) : text(body) {}

  // Appends a phone number: optional leading white space (not stored),
  // an optional '+', then one or more digits and nothing else.
  bool add_destination(const std::string& number);
  void SetText(const std::string& value) { text = value; }
  void SetNote(const std::string& value) { note = value; }
  void SetMetaData(bool statusReport, int validity, int parameterA, int parameterB);

  const DestinationList& Destinations() const { return destinations; }
  const std::string& Text() const { return text; }
  // A text carried with the message; nothing here reads it.
  const std::string& Note() const { return note; }
  bool StatusReport() const { return statusReport; }
  // The relative validity period octet of TS 23.040, -1 for none.
  int Validity() const { return validity; }
  // Two values carried with the message; nothing here reads them.
  int ParameterA() const { return parameterA; }
  int ParameterB() const { return parameterB; }

 private:
  friend struct msgpack::adaptor::convert<TxMessage>;

  DestinationList destinations;
  std::string text;
  std::string note;
  bool statusReport = false;
  int validity = -1;
  int parameterA = -1;
  int parameterB = -1;
};

// The SMS-SUBMIT PDU for one destination of a message, as AT+CMGS takes it
// in PDU mode: the hexadecimal text ending with the character 0x1A, and the
// TPDU length in octets. When no PDU can be built both are empty.
class TxMessagePDU {
 public:
  // With a sequence of 0 or more the text is sent as "%04d <text>".
  TxMessagePDU(TxMessage::DestinationList::const_iterator destination, const TxMessage& message, int sequence);

  const std::string& MessageInPDUFormat() const { return pdu; }
  unsigned int SMSContentBodySize() const { return tpduLength; }

 private:
  std::string pdu;
  unsigned int tpduLength = 0;
};

// The longest destination an SMS address field holds, in digits.
constexpr unsigned int kMaxAddressDigits = 20;

// Builds the hexadecimal SMS-SUBMIT PDU (no service-centre address, so the
// modem's own is used; GSM 7-bit text of at most 160 septets). A validity
// below 0 means none. Returns false, with `pdu` empty, when the destination
// has more than kMaxAddressDigits digits.
bool BuildSMSPdu(const std::string& destination, const std::string& text, bool statusReport, int validity,
                 std::string& pdu, unsigned int& tpduLength);

}  // namespace sms
}  // namespace kv
