// Module command requests from a peer, handed to the command server as the
// command socket hands them over. Whatever the bytes, the server must send
// exactly one reply, a sequence of complete msgpack objects that starts
// with a boolean.

#include <zmq.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <zmq.hpp>

#include "lmd/lmd-command-ipc.h"
#include "messaging/msgpack-wire.h"
#include "tests/support/recording-driver.h"

namespace {

struct Harness {
  Harness()
      : context(1),
        server(context, zmq::socket_type::pair),
        peer(context, zmq::socket_type::pair),
        fullServer(full),
        bareServer(bare) {
    server.bind("inproc://command-fuzz");
    peer.connect("inproc://command-fuzz");
  }

  zmq::context_t context;
  zmq::socket_t server;
  zmq::socket_t peer;
  kvtest::RecordingDriver full;
  kvtest::BareDriver bare;
  kv::lmd::ModuleCommandIPC fullServer;
  kv::lmd::ModuleCommandIPC bareServer;
};

Harness* harness = nullptr;

void CheckReply(const char* data, std::size_t size) {
  if (size == 0) abort();
  const unsigned char first = static_cast<unsigned char>(data[0]);
  if (first != 0xc2 && first != 0xc3) abort();
  std::size_t offset = 0;
  while (offset < size) {
    std::size_t length = 0;
    if (kv::utils::msgpack::ScanObject(data + offset, size - offset, length) != kv::utils::msgpack::Scan::Complete) {
      abort();
    }
    offset += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal prints a line; keep the run quiet.
  std::cout.setstate(std::ios::badbit);
  harness = new Harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The low bits of the last byte pick the driver and what it knows.
  const unsigned char pick = size != 0 ? data[size - 1] : 0;
  harness->full.serviceCentreKnown = (pick & 2) != 0;
  harness->full.positionKnown = (pick & 4) != 0;
  harness->full.valuesKnown = (pick & 8) != 0;
  kv::lmd::ModuleCommandIPC& server = (pick & 1) != 0 ? harness->bareServer : harness->fullServer;

  server.ExecuteCommand(&harness->server, data, static_cast<unsigned int>(size));
  harness->full.calls.Take();
  harness->bare.calls.Take();

  zmq::message_t reply;
  if (!harness->peer.recv(reply, zmq::recv_flags::dontwait)) abort();
  CheckReply(static_cast<const char*>(reply.data()), reply.size());
  zmq::message_t second;
  if (harness->peer.recv(second, zmq::recv_flags::dontwait)) abort();
  return 0;
}
