#pragma once
// An Aztech driver on its event thread for sandbox tests, its channel on a
// socketpair whose far end the test plays as the module, and the packets
// the module sends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "lmd-aztech/lmd-aztech.h"
#include "socket/engine-fakes.h"
#include "tests/lmd-aztech/aztech-link-fixture.h"

namespace kv_test {

// A module packet: opcode, 16-bit big-endian length, payload.
inline std::string AztechPacket(char opcode, const std::string& payload) {
  std::string p(1, opcode);
  p += static_cast<char>(payload.size() >> 8);
  p += static_cast<char>(payload.size() & 0xff);
  return p + payload;
}

inline std::string ReadWholeFile(const char* path) { return aztech_test::ReadFile(path); }

class AztechDriverOnChannel : public ::testing::Test {
 protected:
  using Aztech = kv::lmd::module::aztech::Aztech;

  void SetUp() override {
    busLoop.Run([&] { handler = new aztech_test::BusHandler(*busLoop, context, ipc.Endpoint("ornEndpoint")); });
    driverLoop.Run([&] { driver = new Aztech("DSL", "DSL", *driverLoop, *handler, &opener); });
    ASSERT_NE(driver, nullptr);
  }

  void TearDown() override {
    if (driver) {
      for (int i = 0; i < 50; ++i) {
        unsigned next = 0;
        driverLoop.Run([&] { next = driver->GetSocketManager().Stop(); });
        if (next == 0) break;
        // A running request ends with its final packet.
        opener.Send(AztechPacket('f', ""));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      driverLoop.Run([&] { delete driver; });
    }
    busLoop.Run([&] { delete handler; });
  }

  // Opens the channel and ends its initial conversation with the hello.
  void OpenChannelWithHello() {
    driverLoop.Run([&] { driver->GetSocketManager().Start(); });
    ASSERT_TRUE(WaitUntil([&] { return opener.Peer() >= 0; }));
    ASSERT_TRUE(opener.Send(AztechPacket('h', "")));
  }

  // The next request of the driver, with answer sent to it; false when
  // none came within the limit.
  bool Answer(const std::string& answer, std::string* request = nullptr, int limitMs = 3000) {
    const std::string got = opener.Receive(limitMs);
    if (request) *request = got;
    return !got.empty() && opener.Send(answer);
  }

  zmq::context_t context;
  Loop busLoop;
  Loop driverLoop;
  IpcDir ipc;
  FakeOpener opener{SOCK_STREAM, "module"};
  aztech_test::BusHandler* handler = nullptr;
  Aztech* driver = nullptr;
};

}  // namespace kv_test
