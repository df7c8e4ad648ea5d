#pragma once
// The Triductor driver on its own event thread, with the process's bus
// handler on another, against the simulated bus and board (and, where
// eth1 exists, the simulated chip that the board powers). Sandbox tests
// only: the driver binds its endpoints under /var/run.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "lmd-triductor/lmd-triductor.h"
#include "messaging/event-loop-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "support/fake-bus.h"
#include "support/fake-chip.h"
#include "support/hex-bytes.h"
#include "support/json.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"

namespace kvtest {

// The process's bus handler, as main has one: replies go to their callbacks.
class PowerBusHandler : public kv::utils::message::MessageHandlerWithRelay {
 public:
  PowerBusHandler(kv::utils::eThread::EventThread& thread, zmq::context_t& context, const std::string& base)
      : MessageHandlerWithRelay(false, thread, context, base) {}

  void ProcessMessage(kv::utils::message::ReplyCallbackIf* callback,
                      const kv::utils::message::Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

// One board-support request as the board logged it.
struct BoardRequest {
  double t = 0;
  std::string request;   // element 1
  std::string argument;  // element 2 as text, empty when none
};

class PowerFixture {
 public:
  // Shortened waits: the counts of polls are the program's own.
  static kv::lmd::module::triductor::PowerTiming FastTiming() {
    kv::lmd::module::triductor::PowerTiming t;
    t.railPollMs = 20;
    t.settleMs = 20;
    t.stepMs = 40;
    t.resetHoldMs = 60;
    return t;
  }

  // The line applications' waits, shortened as well: the simulated chip
  // answers at once.
  static kv::lmd::module::triductor::LineApplicationTiming FastLineTiming() {
    kv::lmd::module::triductor::LineApplicationTiming t;
    t.replyMs = 500;
    t.settleMs = 300;
    t.shortPeriodMs = 1000;
    t.longPeriodMs = 1500;
    return t;
  }

  explicit PowerFixture(bool withChip = true,
                        const kv::lmd::module::triductor::PowerTiming& timing = FastTiming()) {
    if (withChip) {
      chip.reset(new FakeChip(chipDir.path()));
      bus.Call(R"({"cmd": "board_chip", "endpoint": ")" + chip->Endpoint() + R"("})");
      // Its firmware runs at once, so that the applications on the control
      // channel get their replies and a power-down is not held up by them.
      // There is no image: the upload gives up before it sends anything.
      chip->Call(R"({"cmd": "script", "boot": "firmware"})");
    }
    notifications.set(zmq::sockopt::linger, 0);
    notifications.set(zmq::sockopt::rcvtimeo, 100);
    notifications.set(zmq::sockopt::subscribe, "");
    notifications.connect("ipc:///var/run/triductor.notify.ipc");
    busLoop.Run([&] {
      handler = new PowerBusHandler(*busLoop, context, bus.Base());
      handler->Bind("lmd-triductor");
    });
    driverLoop.Run([&] {
      driver = new kv::lmd::module::triductor::Triductor("DSL", "DSL", "ppp0", *driverLoop, *handler);
      driver->SetPowerTiming(timing);
      driver->SetLineTiming(FastLineTiming());
    });
  }

  // Powers the module down first, as the program would be asked to.
  ~PowerFixture() {
    if (State() != 0) {
      Stop();
      WaitForState(0);
    }
    driverLoop.Run([&] {
      for (int step = 0; step < 3 && driver->GetSocketManager().Stop() != 0; ++step) {
      }
      delete driver;
    });
    busLoop.Run([&] { delete handler; });
  }

  void Start() {
    driverLoop.Run([&] { driver->Start(); });
  }
  void Stop() {
    driverLoop.Run([&] { driver->Stop(); });
  }
  unsigned State() {
    unsigned state = 0;
    driverLoop.Run([&] { state = driver->ModuleState(); });
    return state;
  }
  bool WaitForState(unsigned state, int limitMs = 40000) {
    return kv_test::WaitUntil([&] { return State() == state; }, std::chrono::milliseconds(limitMs));
  }
  std::vector<BoardRequest> BoardLog() {
    std::vector<BoardRequest> out;
    const Json log = Json::Parse(bus.Call(R"({"cmd": "board_log"})"));
    for (const Json& entry : log["log"].items) {
      BoardRequest r;
      r.t = entry["t"].number;
      const Json& e = entry["elements"];
      r.request = e.items.size() > 1 ? e[1].text : std::string();
      if (e.items.size() > 2) {
        const Json& a = e[2];
        r.argument = a.type == Json::Bool ? (a.boolean ? "true" : "false") : std::to_string(a.Int());
      }
      out.push_back(r);
    }
    return out;
  }

  // The requests that switch something, in order: "<request> <argument>".
  std::vector<std::string> Switches() {
    std::vector<std::string> out;
    for (const BoardRequest& r : BoardLog())
      if (r.request.find("GetState") == std::string::npos) out.push_back(r.request + " " + r.argument);
    return out;
  }

  // Every notification received so far, as hex.
  std::vector<std::string> Notifications() {
    zmq::message_t message;
    while (notifications.recv(message, zmq::recv_flags::dontwait)) received.push_back(ToHex(message.to_string()));
    return received;
  }
  std::vector<std::string> PostNotifications() {
    std::vector<std::string> out;
    for (const std::string& n : Notifications())
      if (n.compare(0, 2, "06") == 0) out.push_back(n);
    return out;
  }

  FakeBus bus;
  TempDir chipDir{"kv-chip"};
  std::unique_ptr<FakeChip> chip;
  zmq::context_t context{1};
  zmq::socket_t notifications{context, zmq::socket_type::sub};
  std::vector<std::string> received;
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  PowerBusHandler* handler = nullptr;
  kv::lmd::module::triductor::Triductor* driver = nullptr;
};

}  // namespace kvtest
