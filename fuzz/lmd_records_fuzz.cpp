// Module records from bytes a peer sends: a circuit-switched-data control
// message, and a packet configuration read from the first msgpack object.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include <msgpack.hpp>

#include "lmd/lmd-api.h"
#include "lmd/packet-parameters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal prints a failed-assertion line; keep the run quiet.
  std::cout.setstate(std::ios::badbit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  kv::lmd::CSDControlTxCommand command = kv::lmd::CSDControlTxAnswer;
  std::string text;
  kv::lmd::DecodeCSDControl(bytes, static_cast<unsigned int>(size), command, text);

  const msgpack::unpack_limit limit(size, size, size, size, size, 16);
  try {
    std::size_t offset = 0;
    msgpack::object_handle oh = msgpack::unpack(bytes, size, offset, nullptr, nullptr, limit);
    kv::lmd::PacketParameters p;
    oh.get().convert(p);
  } catch (const msgpack::unpack_error&) {
  } catch (const msgpack::type_error&) {
  }
  return 0;
}
