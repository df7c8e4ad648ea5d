#pragma once
// The wire body of a message, one ZeroMQ frame: the source and destination
// as raw strings, the correlator and reply-of as unsigned integers (smallest
// form), then each element's packed bytes as they are. The body is not
// wrapped in a msgpack array.

#include <msgpack.hpp>

#include "messaging/message.h"

namespace kv {
namespace utils {
namespace message {

class MessageSerialiser {
 public:
  static constexpr std::size_t kInitialCapacity = 8192;

  // Serialises `message` into Buffer().
  explicit MessageSerialiser(const Message& message);

  // Appends the wire body of `message` to `buffer`.
  static void Serialise(const Message& message, ::msgpack::sbuffer& buffer);

  // The body; its user may take the data with release() and free() it.
  ::msgpack::sbuffer& Buffer() { return buffer; }
  const char* Data() const { return buffer.data(); }
  std::size_t Size() const { return buffer.size(); }

 private:
  ::msgpack::sbuffer buffer;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
