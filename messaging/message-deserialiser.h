#pragma once
// The decoder for one received body. The receiver writes the frame straight
// into Buffer() (BufferCapacity() bytes: 65,532 in a fresh decoder) and
// calls DecodeBuffer with the frame's length; a frame longer than the space
// is refused. A decoder serves one receive.

#include <string>

#include <msgpack.hpp>

#include "messaging/message.h"

namespace kv {
namespace utils {
namespace message {

class MessageDeserialiser {
 public:
  static constexpr std::size_t kInitialBufferSize = 65536;

  // Throws std::bad_alloc when the buffer cannot be had.
  explicit MessageDeserialiser(Message& target);

  char* Buffer() { return unpacker.buffer(); }
  std::size_t BufferCapacity() const { return unpacker.buffer_capacity(); }

  // Decodes the `length` bytes just written at Buffer() into the target,
  // which is cleared first and stays cleared on false. False for a negative
  // length, a frame larger than the space (a soft assertion: it was cut), a
  // header that is not two raw strings and two unsigned 32-bit integers, and
  // malformed bytes anywhere. An incomplete object at the end is ignored.
  bool DecodeBuffer(int length);

  // "MessageDeserialiser", and ":<display name>" after a decode; built
  // when first asked for, since most receivers never ask.
  const std::string& Description() const;

 private:
  // Room made for the elements at once: most bus messages have fewer.
  static constexpr std::size_t kTypicalElements = 8;

  bool Decode();

  Message& target;
  bool decoded = false;
  mutable std::string description;
  ::msgpack::unpacker unpacker;
};

}  // namespace message
}  // namespace utils
}  // namespace kv
