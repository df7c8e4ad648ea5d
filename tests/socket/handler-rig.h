#pragma once
// Socket handlers under a manager on a running event thread, with the
// stand-ins of engine-fakes.h for their links, conversations,
// applications and targets.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine-fakes.h"
#include "socket/socket-handler.h"
#include "socket/socket-manager.h"
#include "socket/socket-utils.h"

namespace kv_test {

using kv::socket::SocketHandler;
using kv::socket::SocketManager;

// A handler whose clock and extra diagnostics the test sets.
class TestHandler : public SocketHandler {
 public:
  using SocketHandler::SocketHandler;
  bool ExtendedDebug() const override { return extended.load(); }

  std::atomic<unsigned long> uptime{5000};
  std::atomic<bool> extended{false};

 protected:
  unsigned long UptimeSeconds() const override { return uptime.load(); }
};

// The manager's destructor is not virtual; a final class deletes cleanly.
class TestManager final : public SocketManager {
 public:
  using SocketManager::SocketManager;
};

struct HandlerOptions {
  bool mandatory = false;
  bool text = false;
  ConversationIf* initial = nullptr;
};

// A manager "M" on a running event thread and the handlers, openers,
// conversations, applications and targets of a test. Everything is torn
// down on the event thread, the manager (with its handlers) first.
class HandlerRig {
 public:
  HandlerRig() : manager(new TestManager("M", debug, *loop)) {}
  ~HandlerRig() {
    loop.Run([this] {
      // The hooks may refer to the test's locals, which are gone by now.
      for (auto& c : conversations) {
        c->onStart = nullptr;
        c->onReply = nullptr;
        c->onTimeout = nullptr;
        c->onStop = nullptr;
      }
      for (auto& a : apps) {
        a->onStart = nullptr;
        a->onConnected = nullptr;
        a->onPrepare = nullptr;
        a->onDisconnected = nullptr;
        a->onStop = nullptr;
      }
      for (int step = 0; step < 3 && manager->Stop() != 0; ++step)
        for (TestHandler* h : made) h->uptime += SocketHandler::kStopLimitSeconds;
      manager.reset();
      for (TestHandler* h : unowned) {
        for (int step = 0; step < 3 && !h->Stop(); ++step) h->uptime += SocketHandler::kStopLimitSeconds;
        delete h;
      }
    });
  }

  // A handler on a new opener, registered with the manager.
  TestHandler* Handler(const std::string& name, const HandlerOptions& options = HandlerOptions()) {
    openers.emplace_back(new FakeOpener(SOCK_SEQPACKET, name + "-fd"));
    TestHandler* h = new TestHandler(name, debug, *loop, monitor, options.mandatory, options.text, false, packetiser,
                                     *openers.back(), options.initial, context);
    made.push_back(h);
    loop.Run([&] { manager->RegisterSocketHandler(h); });
    return h;
  }
  FakeOpener& Opener(size_t i = 0) { return *openers[i]; }
  ScriptConversation& Conversation(const std::string& name) {
    conversations.emplace_back(new ScriptConversation(name, log));
    return *conversations.back();
  }
  FakeApplication& App(const std::string& name) {
    apps.emplace_back(new FakeApplication(name, log));
    return *apps.back();
  }
  // An object of the test that must outlive the handlers.
  template <class T, class... Args>
  T& Own(Args&&... args) {
    T* made = new T(std::forward<Args>(args)...);
    owned.emplace_back(made, [](void* p) { delete static_cast<T*>(p); });
    return *made;
  }
  FakeTarget& Target(const std::string& name, const std::string& prefix) {
    targets.emplace_back(new FakeTarget(name, prefix, log));
    return *targets.back();
  }
  void Run(std::function<void()> fn) { loop.Run(std::move(fn)); }
  template <class T>
  T Ask(std::function<T()> question) {
    T answer{};
    loop.Run([&] { answer = question(); });
    return answer;
  }
  void StartAndWaitUp(const std::string& handler = "H") {
    Run([&] { manager->Start(); });
    ASSERT_TRUE(log.WaitFor("monitor up " + handler));
  }
  size_t Asserts() { return out.Count("ASSERT FAILED"); }

  CaptureStdout out;
  EventLog log;
  Loop loop;
  zmq::context_t context;
  kv::socket::utils::AllDataPacketiser packetiser;
  FakeMonitor monitor{log};
  bool debug = false;
  std::deque<std::unique_ptr<FakeOpener>> openers;
  std::deque<std::unique_ptr<ScriptConversation>> conversations;
  std::deque<std::unique_ptr<FakeApplication>> apps;
  std::deque<std::unique_ptr<FakeTarget>> targets;
  std::deque<std::unique_ptr<void, void (*)(void*)>> owned;
  std::vector<TestHandler*> made;
  std::vector<TestHandler*> unowned;  // handed back by the manager
  std::unique_ptr<TestManager> manager;
};

}  // namespace kv_test
