#pragma once
// Helpers for tests of the message handler against the simulated bus: a
// shared event log, a handler that logs what reaches ProcessMessage and
// passes replies on to their callbacks, reply callbacks that log, and
// message texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/message-handler-with-relay.h"
#include "messaging/message-serialiser.h"
#include "event-loop-helpers.h"
#include "support/fake-bus.h"

namespace kv_test {

using kv::utils::message::ApplicationServiceCb;
using kv::utils::message::Message;
using kv::utils::message::MessageHandler;
using kv::utils::message::MessageHandlerWithRelay;
using kv::utils::message::ReplyCallbackIf;

// The elements as text: strings quoted, then booleans, integers; "?" for
// anything else.
inline std::string ElementsText(const Message& message) {
  std::string out;
  for (unsigned i = 0; i < message.ElementCount(); ++i) {
    if (i) out += ",";
    std::string s;
    bool b;
    int n;
    if (message.GetElement(i, s)) {
      out += "\"" + s + "\"";
    } else if (message.GetElement(i, b)) {
      out += b ? "true" : "false";
    } else if (message.GetElement(i, n)) {
      out += std::to_string(n);
    } else {
      out += "?";
    }
  }
  return out;
}

// Lower-case hex without separators, as the simulated bus records bytes.
inline std::string LowerHex(const char* data, std::size_t size) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

inline std::string BodyHex(const Message& message) {
  kv::utils::message::MessageSerialiser body(message);
  return LowerHex(body.Data(), body.Size());
}

// Events of one test, in the order they happened on any thread.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(m);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(m);
    return events;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m);
    return events.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return WaitUntil([&] { return Count() >= n; }, limit);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m);
    events.clear();
  }

 private:
  std::mutex m;
  std::vector<std::string> events;
};

// Logs "<name>:reply:<elements>" or "<name>:null".
class LoggingCallback : public ReplyCallbackIf {
 public:
  LoggingCallback(EventLog& log, const std::string& name) : log(log), name(name) {}
  std::string Name() const override { return name; }
  void ReplyMessage(const Message* reply) override {
    log.Add(reply ? name + ":reply:" + ElementsText(*reply) : name + ":null");
  }

 private:
  EventLog& log;
  std::string name;
};

// Logs "<name>:service:<source>:<elements>".
class LoggingService : public ApplicationServiceCb {
 public:
  LoggingService(EventLog& log, const std::string& name) : log(log), name(name) {}
  void ServiceMessage(const Message& message) override {
    log.Add(name + ":service:" + message.Header().Source() + ":" + ElementsText(message));
  }

 private:
  EventLog& log;
  std::string name;
};

// What every program's handler does: replies go to their callbacks, and
// everything else is logged as "message:<source>:<destination>:<elements>".
template <class Base>
class LoggingHandler : public Base {
 public:
  LoggingHandler(EventLog& log, kv::utils::eThread::EventThread& thread, zmq::context_t& context,
                 const std::string& base)
      : Base(false, thread, context, base), log(log) {}

  void ProcessMessage(ReplyCallbackIf* callback, const Message* message) override {
    if (callback) {
      callback->ReplyMessage(message);
      return;
    }
    if (message) {
      log.Add("message:" + message->Header().Source() + ":" + message->Header().Destination() + ":" +
              ElementsText(*message));
    }
  }

  using Base::PresetApplicationServiceCounter;
  using Base::PresetCorrelatorCounter;

 private:
  EventLog& log;
};

using TestHandler = LoggingHandler<MessageHandler>;
using TestRelayHandler = LoggingHandler<MessageHandlerWithRelay>;

// The hub routes to a handler once it has seen it send, and the broadcast
// subscription takes effect a little after the connect: waits for both,
// then empties the log and the bus's records.
inline void WaitUntilConnected(kvtest::FakeBus& bus, Loop& loop, MessageHandler& handler, EventLog& log) {
  loop.Run([&] {
    Message hello;
    hello.Header().SetDestination("Nobody");
    hello.AppendElement("Hello");
    handler.SendMessage(hello);
  });
  ASSERT_EQ(bus.WaitForRecords("Nobody", 1).size(), 1u);
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i) {
    bus.Call(R"({"cmd": "broadcast", "source": "Probe", "elements": ["Probe"]})");
    heard = WaitUntil(
        [&] {
          for (const std::string& e : log.Events())
            if (e.find("message:Probe:") == 0) return true;
          return false;
        },
        std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(heard) << "the broadcast subscription never took effect";
  // Late copies of the probe may still be on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.Clear();
  bus.Clear();
}

}  // namespace kv_test
