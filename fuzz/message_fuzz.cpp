// Received bus bodies: DecodeBuffer must refuse or accept any bytes without
// a crash, a leak or an allocation the frame cannot justify, and what it
// accepts must serialise back to a body that decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <streambuf>
#include <string>

#include "messaging/message-deserialiser.h"
#include "messaging/message-interpreter.h"
#include "messaging/message-serialiser.h"
#include "messaging/message.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageDeserialiser;
using kv::utils::message::MessageInterpreter;
using kv::utils::message::MessageSerialiser;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

bool Decode(const char* data, std::size_t size, Message& message) {
  MessageDeserialiser decoder(message);
  if (size > decoder.BufferCapacity()) return false;
  if (size != 0) std::memcpy(decoder.Buffer(), data, size);
  return decoder.DecodeBuffer(static_cast<int>(size));
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Prints go to the log; here they would only slow the run.
  static NullBuffer sink;
  std::cout.rdbuf(&sink);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Message message;
  if (Decode(bytes, size, message)) {
    MessageSerialiser first(message);
    Message again;
    Check(Decode(first.Data(), first.Size(), again));
    MessageSerialiser second(again);
    Check(first.Size() == second.Size() && std::memcmp(first.Data(), second.Data(), first.Size()) == 0);
    Check(again.Header().Name() == message.Header().Name());

    for (unsigned i = 0; i < message.ElementCount(); ++i) {
      std::string text;
      int number = 0;
      bool flag = false;
      std::set<int> values;
      message.GetElement(i, text);
      message.GetElement(i, number);
      message.GetElement(i, flag);
      message.GetElement(i, values);
    }
    MessageInterpreter reader(message);
    std::string text;
    while (!reader.IsEndOfData()) reader.Read(text);
    reader.Print("fuzz", true);
  }

  // The same bytes as a module command stream: the scan and msgpack-c agree
  // on where each object ends, and the typed readers take every object.
  std::size_t length = 0;
  if (kv::utils::msgpack::ScanObject(bytes, size, length) == kv::utils::msgpack::Scan::Complete) {
    std::size_t offset = 0;
    msgpack::object_handle reference = msgpack::unpack(bytes, length, offset);
    Check(offset == length);
  }
  msgpack::unpacker unpacker;
  unpacker.reserve_buffer(size);
  if (size != 0) std::memcpy(unpacker.buffer(), data, size);
  unpacker.buffer_consumed(size);
  try {
    msgpack::object_handle handle;
    while (kv::utils::msgpack::NextObject(unpacker, handle)) {
      std::set<int> values;
      unsigned int number = 0;
      std::string text;
      kv::utils::msgpack::Convert(handle.get(), values);
      kv::utils::msgpack::Convert(handle.get(), number);
      kv::utils::msgpack::Convert(handle.get(), text);
    }
  } catch (const msgpack::unpack_error&) {
  }
  return 0;
}
