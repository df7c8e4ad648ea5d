#pragma once
// A bus message: a header and an ordered list of elements, each element one
// complete msgpack object kept packed in its own buffer (0.5 wire forms,
// see messaging/msgpack-wire.h). Messages are plain values, built on one
// thread and handed over by const reference or copied.

#include <string>
#include <vector>

#include "messaging/message-header.h"
#include "messaging/msgpack-get-next.h"

namespace kv {
namespace utils {
namespace message {

class Message {
 public:
  Message() = default;
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  MessageHeader& Header() { return header; }
  const MessageHeader& Header() const { return header; }
  unsigned ElementCount() const { return static_cast<unsigned>(elements.size()); }

  // Packs the value as the next element: bool, int and unsigned int
  // (smallest form) and std::string (raw string) are provided.
  template <typename T>
  void AppendElement(const T& value);
  // A NUL-terminated string as a raw string.
  void AppendElement(const char* text);
  // Re-packs a decoded object as the next element. False, with a soft
  // assertion and nothing appended, for an object holding an ext node.
  bool AppendRawElement(const ::msgpack::object& object);

  // Reads element `index` with kv::utils::msgpack::Convert<T>. False when
  // there is no such element or it does not convert; never throws.
  template <typename T>
  bool GetElement(unsigned index, T& value) const {
    ::msgpack::object_handle handle;
    return ReadElement(index, handle) && msgpack::Convert<T>(handle.get(), value);
  }
  // The packed bytes of element `index`, or null when out of range.
  const ::msgpack::sbuffer* GetPackedElement(unsigned index) const;
  bool DeleteElement(unsigned index);
  // Makes room for `count` elements without changing the message.
  void ReserveElements(std::size_t count) { elements.reserve(count); }

  // Clears the header and frees every element.
  void Clear();
  // Clears this message, then copies the other's header and elements.
  void CopyIn(const Message& other);
  // "<prefix> Message: <source>:<destination>:<correlator>:<reply-of>::<count>:"
  // and, when asked, a line of the elements, each followed by ":".
  void Print(const std::string& prefix, bool withElements) const;

 private:
  // The object of element `index`; its strings point into the element.
  bool ReadElement(unsigned index, ::msgpack::object_handle& result) const;

  MessageHeader header;
  std::vector< ::msgpack::sbuffer> elements;
};

template <>
void Message::AppendElement<bool>(const bool& value);
template <>
void Message::AppendElement<int>(const int& value);
template <>
void Message::AppendElement<unsigned int>(const unsigned int& value);
template <>
void Message::AppendElement<std::string>(const std::string& value);

}  // namespace message
}  // namespace utils
}  // namespace kv
