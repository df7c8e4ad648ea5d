/*
 * Builds, copies, reads and prints bus messages, and turns them into wire frames and back. An
 * element is packed when it is appended and stays packed, so writing a frame only copies its bytes
 * after the four header fields, while a typed read unpacks it again. Decoding follows the same
 * order: the header fields, then objects until the buffer yields no more. The frame carries no
 * element count. A failed decode leaves the target message empty.
 */
#include "messaging/message.h"

#include <charconv>
#include <cstring>
#include <iostream>
#include <sstream>

#include "messaging/message-deserialiser.h"
#include "messaging/message-interpreter.h"
#include "messaging/message-serialiser.h"
#include "messaging/msgpack-wire.h"
#include "utils/kv-assert.h"

namespace kv {
namespace utils {
namespace message {

namespace {

// Element buffers start small: most elements are a few bytes.
constexpr std::size_t kElementInitialSize = 16;

void AppendHeaderText(std::ostream& out, const MessageHeader& header) {
  out << header.Source() << ":" << header.Destination() << ":" << header.Correlator() << ":" << header.ReplyOf();
}

// Answering true lets the unpacker point strings at its own buffer instead of copying them; Decode
// packs each object again before it reads the next, so no element keeps such a pointer.
bool ReferenceStrings(::msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

const char* const kBroadcastDestination = "-BROADCAST";

// MessageHeader

void MessageHeader::SetHeader(const std::string& newSource, const std::string& newDestination,
                              uint32_t newCorrelator, uint32_t newReplyOf) {
  source = newSource;
  destination = newDestination;
  correlator = newCorrelator;
  replyOf = newReplyOf;
  BuildName();
}

void MessageHeader::SetSource(const std::string& newSource, uint32_t newCorrelator) {
  source = newSource;
  correlator = newCorrelator;
  BuildName();
}

void MessageHeader::SetDestination(const std::string& newDestination) {
  destination = newDestination;
  BuildName();
}

void MessageHeader::CopyIn(const MessageHeader& other) {
  SetHeader(other.source, other.destination, other.correlator, other.replyOf);
}

// A request a:b:7:0 becomes b:a:0:7. Only the strings need copies: SetHeader takes them by
// reference and would overwrite source before reading it, while the numbers go by value.
void MessageHeader::SetReplyOf(const MessageHeader& request) {
  // Copies first: the request may be this header.
  const std::string newSource = request.destination;
  const std::string newDestination = request.source;
  SetHeader(newSource, newDestination, request.replyOf, request.correlator);
}

// The name is emptied, not rebuilt: BuildName would give "::0:0" for an empty header.
void MessageHeader::Clear() {
  name.clear();
  source.clear();
  destination.clear();
  correlator = 0;
  replyOf = 0;
}

void MessageHeader::BuildName() {
  // Built in place: no temporaries for the two numbers.
  constexpr std::size_t kDigits = 10;  // of a 32-bit number
  // Two numbers of at most 10 digits and the colon between them make 21 characters; no NUL is
  // needed, because the text is appended as a range up to end.
  char numbers[2 * kDigits + 1];
  char* end = std::to_chars(numbers, numbers + kDigits, correlator).ptr;
  *end = ':';
  end = std::to_chars(end + 1, end + 1 + kDigits, replyOf).ptr;
  name.clear();
  // The 2 is for the colons after source and destination; the third is already in numbers. For a,
  // b, 7 and 0 this gives 1 + 1 + 2 + 3 = 7, the length of a:b:7:0.
  name.reserve(source.size() + destination.size() + 2 + static_cast<std::size_t>(end - numbers));
  name.append(source).append(1, ':').append(destination).append(1, ':').append(numbers, end);
}

// Correlator 0 asks for no reply; without the test against 0, a plain message going the other way
// with reply-of 0 would match such a request.
bool IsReply(const MessageHeader& request, const MessageHeader& reply) {
  return reply.ReplyOf() != 0 && reply.ReplyOf() == request.Correlator() && reply.Source() == request.Destination() &&
         reply.Destination() == request.Source();
}

bool IsBroadcast(const MessageHeader& header) { return header.Destination() == kBroadcastDestination; }

void PrintMessageHeader(const std::string& prefix, const MessageHeader& header) {
  std::ostringstream line;
  line << prefix << " MessageHeader: ";
  AppendHeaderText(line, header);
  line << "::\n";
  std::cout << line.str() << std::flush;
}

// Message

Message::Message(const Message& other) { CopyIn(other); }

Message& Message::operator=(const Message& other) {
  CopyIn(other);
  return *this;
}

template <>
void Message::AppendElement<bool>(const bool& value) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  if (value) {
    packer.pack_true();
  } else {
    packer.pack_false();
  }
  elements.push_back(std::move(buffer));
}

// A non-negative int is packed like an unsigned one, so 7 appended here can also be read as
// unsigned int; -7 cannot.
template <>
void Message::AppendElement<int>(const int& value) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  packer.pack_int(value);
  elements.push_back(std::move(buffer));
}

template <>
void Message::AppendElement<unsigned int>(const unsigned int& value) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  packer.pack_uint32(value);
  elements.push_back(std::move(buffer));
}

template <>
void Message::AppendElement<std::string>(const std::string& value) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  msgpack::PackString(packer, value);
  elements.push_back(std::move(buffer));
}

void Message::AppendElement(const char* text) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  // A null text still appends an element, the empty string, so the elements after it keep their
  // index.
  if (KV_ASSERT(text != nullptr)) {
    msgpack::PackString(packer, text, std::strlen(text));
  } else {
    msgpack::PackString(packer, "", 0);
  }
  elements.push_back(std::move(buffer));
}

bool Message::AppendRawElement(const ::msgpack::object& object) {
  ::msgpack::sbuffer buffer(kElementInitialSize);
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  // The object is packed into a local buffer first, so a failure halfway leaves the list of
  // elements as it was.
  if (!msgpack::PackObject(packer, object)) return KV_ASSERT_FAILED();
  elements.push_back(std::move(buffer));
  return true;
}

bool Message::ReadElement(unsigned index, ::msgpack::object_handle& result) const {
  if (index >= elements.size()) return false;
  const ::msgpack::sbuffer& element = elements[index];
  std::size_t offset = 0;
  try {
    return msgpack::ReadObject(element.data(), element.size(), offset, result);
  } catch (const ::msgpack::unpack_error&) {
    return false;
  }
}

const ::msgpack::sbuffer* Message::GetPackedElement(unsigned index) const {
  return index < elements.size() ? &elements[index] : nullptr;
}

bool Message::DeleteElement(unsigned index) {
  if (index >= elements.size()) return false;
  // Later elements move down by one: after deleting 1 of 0 to 2, the old element 2 is read as 1.
  elements.erase(elements.begin() + index);
  return true;
}

void Message::Clear() {
  header.Clear();
  elements.clear();
}

void Message::CopyIn(const Message& other) {
  // Clear below would empty the source as well if both were the same message.
  if (&other == this) return;
  Clear();
  header.CopyIn(other.header);
  elements.reserve(other.elements.size());
  // An sbuffer cannot be copied, so the bytes are written to a new one, made large enough that the
  // write need not grow it.
  for (const ::msgpack::sbuffer& element : other.elements) {
    ::msgpack::sbuffer copy(std::max(kElementInitialSize, element.size()));
    copy.write(element.data(), element.size());
    elements.push_back(std::move(copy));
  }
}

void Message::Print(const std::string& prefix, bool withElements) const {
  std::ostringstream text;
  text << prefix << " Message: ";
  AppendHeaderText(text, header);
  text << "::" << elements.size() << ":\n";
  if (withElements) {
    for (unsigned i = 0; i < elements.size(); ++i) {
      ::msgpack::object_handle handle;
      if (ReadElement(i, handle)) {
        text << handle.get() << ":";
      } else {
        text << "NEXT_ERROR:";
      }
    }
    text << "\n";
  }
  std::cout << text.str() << std::flush;
}

// MessageInterpreter

MessageInterpreter::MessageInterpreter(const Message& message) : message(&message) {}

const std::string& MessageInterpreter::Name() const {
  // The name is built once and kept, so a later change of the message's header does not show in
  // it.
  if (name.empty()) name = "MessageInterpreter:" + message->Header().Name();
  return name;
}

// An invalid interpreter counts as being at its end, so a loop that reads until the end also stops
// after a failed read, where nextIndex no longer moves.
bool MessageInterpreter::IsEndOfData() const { return !valid || nextIndex >= message->ElementCount(); }

void MessageInterpreter::Print(const std::string& prefix, bool withElements) const {
  message->Print(prefix, withElements);
  std::ostringstream line;
  line << "MessageInterpreter:" << (valid ? "valid" : "INVALID") << ":" << nextIndex << ":" << message->ElementCount()
       << ":\n";
  std::cout << line.str() << std::flush;
}

// MessageSerialiser

MessageSerialiser::MessageSerialiser(const Message& message) : buffer(kInitialCapacity) { Serialise(message, buffer); }

void MessageSerialiser::Serialise(const Message& message, ::msgpack::sbuffer& buffer) {
  ::msgpack::packer< ::msgpack::sbuffer> packer(buffer);
  const MessageHeader& header = message.Header();
  msgpack::PackString(packer, header.Source());
  msgpack::PackString(packer, header.Destination());
  packer.pack_uint32(header.Correlator());
  packer.pack_uint32(header.ReplyOf());
  // Elements are already in wire form and go out unchanged; i stays below the count, so
  // GetPackedElement does not return null here.
  for (unsigned i = 0; i < message.ElementCount(); ++i) {
    const ::msgpack::sbuffer* element = message.GetPackedElement(i);
    buffer.write(element->data(), element->size());
  }
}

// MessageDeserialiser

MessageDeserialiser::MessageDeserialiser(Message& target)
    : target(target), unpacker(ReferenceStrings, nullptr, kInitialBufferSize) {}

const std::string& MessageDeserialiser::Description() const {
  if (description.empty()) {
    description = "MessageDeserialiser";
    if (decoded) description += ":" + target.Header().Name();
  }
  return description;
}

// The length counts the bytes already placed in the unpacker's buffer; a negative one gives false,
// with the target already cleared.
bool MessageDeserialiser::DecodeBuffer(int length) {
  description.clear();
  decoded = false;
  target.Clear();
  if (length < 0) return false;
  if (static_cast<std::size_t>(length) > unpacker.buffer_capacity()) {
    // The receiver had no more room: the frame was cut.
    return KV_ASSERT_FAILED();
  }
  unpacker.buffer_consumed(static_cast<std::size_t>(length));
  const bool ok = Decode();
  // Nothing of this frame may run into the next one.
  unpacker.skip_nonparsed_buffer(unpacker.nonparsed_size());
  // Decode may have set the header and appended some elements before it failed.
  if (!ok) {
    target.Clear();
    return false;
  }
  decoded = true;
  return true;
}

bool MessageDeserialiser::Decode() {
  try {
    std::string source;
    std::string destination;
    unsigned int correlator = 0;
    unsigned int replyOf = 0;
    // The order is that of Serialise; the first field that is missing, of another type or too
    // large for 32 bits ends the decoding.
    if (!msgpack::GetNext(unpacker, source) || !msgpack::GetNext(unpacker, destination) ||
        !msgpack::GetNext(unpacker, correlator) || !msgpack::GetNext(unpacker, replyOf)) {
      return false;
    }
    target.Header().SetHeader(source, destination, correlator, replyOf);
    target.ReserveElements(kTypicalElements);
    ::msgpack::object_handle handle;
    while (msgpack::NextObject(unpacker, handle)) {
      if (!target.AppendRawElement(handle.get())) return false;
    }
    return true;
  } catch (const ::msgpack::unpack_error&) {
    return false;
  }
}

}  // namespace message
}  // namespace utils
}  // namespace kv
