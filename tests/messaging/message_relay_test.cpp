// The relay of MessageHandlerWithRelay: other threads send, wait for
// replies and run functions on the handler's thread; malformed relay
// requests are refused and the relay goes on serving.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "handler-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/zmq-inproc-id.h"

namespace kv_test {
namespace {

using kv::utils::message::AnyThreadSendMessage;
using kv::utils::message::AnyThreadSendMessageExpectingReply;
using kv::utils::message::RelayFunctionCallIf;

// SetUp binds the handler under this name before each test, so it is the sender until a test
// rebinds.
constexpr const char* kName = "svc";

// Leaves the source empty. The rebinding test finds the bound name as the source on the hub, so
// the handler fills it in when it sends.
Message To(const std::string& destination, const std::string& text) {
  Message m;
  m.Header().SetDestination(destination);
  m.AppendElement(text);
  return m;
}

class RelayTest : public ::testing::Test {
 protected:
  // The handler is created on the loop's thread but bound from the test's thread. After a fatal
  // failure here gtest skips the test body and still calls TearDown, which deletes the handler.
  void SetUp() override {
    loop.Run([&] { handler = new TestRelayHandler(log, *loop, context, bus.Base()); });
    // From this thread, as the programs' main does: the relay binds on
    // the handler's thread.
    ASSERT_TRUE(handler->Bind(kName));
    WaitUntilConnected(bus, loop, *handler, log);
  }

  void TearDown() override {
    // The handler is deleted on the thread that created it, and before the fixture's members go.
    // The destructor of a ZeroMQ context waits for its sockets to be closed, so a handler left
    // alive would hang the test there.
    loop.Run([&] { delete handler; });
  }

  // True once a message to "Nobody" carrying text has crossed the hub.
  bool Arrived(const std::string& text) {
    // Builds the element's msgpack form as hex: 0xa0 plus the length, then the characters. "after"
    // has 5 characters and becomes "a5" followed by "6166746572". The single length digit covers
    // texts of up to 15 characters, so callers must not pass longer ones.
    const std::string hex = "a" + std::string(1, "0123456789abcdef"[text.size()]) + LowerHex(text.data(), text.size());
    // Polls every 10 ms for about five seconds, because a send can return before the hub has
    // recorded the message.
    for (int waited = 0; waited < 5000; waited += 10) {
      for (const kvtest::BusRecord& r : bus.RecordList("Nobody"))
        if (r.elementsHex.size() == 1 && r.elementsHex[0] == hex) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the loop goes first, while the log, context and bus
  // that the handler was built with still exist.
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestRelayHandler* handler = nullptr;
};

TEST_F(RelayTest, EndpointNamesTheHandlersAddress) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(handler));
  EXPECT_EQ(handler->RelayEndpoint(), std::string("inproc://pointer//") + address);
  const std::string first = kv::utils::zmq::ZMQInprocUniqueId("u");
  const std::string second = kv::utils::zmq::ZMQInprocUniqueId("u");
  // The prefix is 17 characters long and one separator follows it, so the number starts at index
  // 18. The increment of exactly one holds only if nothing else draws an id between the two calls.
  ASSERT_EQ(first.compare(0, 17, "inproc://unique/u"), 0) << first;
  EXPECT_EQ(std::stoul(second.substr(18)), std::stoul(first.substr(18)) + 1);
}

TEST_F(RelayTest, TwoThreadsEachGetTheirOwnReplyOneAfterTheOther) {
  // The service answers with its default element followed by the echoed request. The 300 ms delay
  // keeps the first request waiting while the second thread calls, so overlapping requests would
  // show in the records.
  bus.Call(R"({"cmd": "script", "service": "Interface", "default": [true], "echo": true, "delay_ms": 300})");
  std::string replies[2];
  bool results[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop variable changes while the thread runs. Each
    // thread writes only its own slot of the two arrays, which are read after the joins.
    threads.emplace_back([&, i] {
      Message reply;
      results[i] = handler->SendMessageExpectingReplyViaRelayBlocking(To("Interface", "caller" + std::to_string(i)),
                                                                      reply);
      replies[i] = ElementsText(reply);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(results[i]);
    EXPECT_EQ(replies[i], "true,\"caller" + std::to_string(i) + "\"");
  }
  // The relay holds its socket while a request waits: the second request
  // leaves only after the first reply came.
  std::vector<kvtest::BusRecord> records = bus.RecordList();
  // Serial requests are recorded as request, reply, request, reply; overlapping ones would put two
  // requests first. Which caller wins is left open.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].destination, "Interface");
  EXPECT_EQ(records[1].source, "Interface");
  EXPECT_EQ(records[2].destination, "Interface");
  EXPECT_EQ(records[3].source, "Interface");
}

TEST_F(RelayTest, RequestWithoutAReplyFailsAfterFifteenSeconds) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  const auto start = Clock::now();
  Message reply;
  // A leftover element shows that the failed call empties the reply, and does not just leave it
  // untouched.
  reply.AppendElement("stale");
  EXPECT_FALSE(handler->SendMessageExpectingReplyViaRelayBlocking(To("Interface", "Silence"), reply));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The bounds leave half a second below the 15 second limit for timer differences and five above
  // it for a slow machine.
  EXPECT_GE(seconds, 14.5);
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(reply.ElementCount(), 0u);
  EXPECT_TRUE(handler->SendMessageViaRelay(To("Nobody", "after")));
  EXPECT_TRUE(Arrived("after"));
}

TEST_F(RelayTest, AnyThreadRequestGetsNullWhenTheServiceRegistersAnew) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  std::thread announcer([&] {
    // The broadcast must come after the request has reached the hub, or there would be no
    // outstanding request for it to end.
    bus.WaitForRecords("Interface", 1);
    bus.Call(R"({"cmd": "broadcast", "source": "ServiceManager", "elements": ["Register", "Interface", true]})");
  });
  LoggingCallback callback(log, "cb");
  Message request = To("Interface", "Ask");
  const auto start = Clock::now();
  EXPECT_TRUE(AnyThreadSendMessageExpectingReply(*handler, request, callback));
  // The events are copied directly after the call returns, before the join, so a callback that ran
  // later would be missed.
  const std::vector<std::string> events = log.Events();
  announcer.join();
  // Staying under ten seconds shows that the new registration ended the wait, not the 15 second
  // timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(std::find(events.begin(), events.end(), "cb:null"), events.end()) << "the callback ran before the return";
}

TEST_F(RelayTest, AnyThreadRequestFromAnotherThreadDeliversTheReplyBeforeReturning) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [[true, "here"]]})");
  LoggingCallback callback(log, "cb");
  Message request = To("Interface", "Ask");
  EXPECT_TRUE(AnyThreadSendMessageExpectingReply(*handler, request, callback));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"cb:reply:true,\"here\""});
}

TEST_F(RelayTest, AnyThreadRequestOnTheHandlersThreadReturnsAtOnce) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [[true]]})");
  LoggingCallback callback(log, "cb");
  // 99 cannot be a real count here, so the 0 checked below must have been written inside the
  // lambda. The reply can be handled only once the lambda gives the thread back to the loop.
  size_t seenAtReturn = 99;
  bool result = false;
  loop.Run([&] {
    Message request = To("Interface", "Ask");
    result = AnyThreadSendMessageExpectingReply(*handler, request, callback);
    seenAtReturn = log.Count();
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(seenAtReturn, 0u);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"cb:reply:true"});
}

TEST_F(RelayTest, AnyThreadSendFromAnotherThreadIsTrueEvenWhenUnbound) {
  Message first = To("Nobody", "bound");
  EXPECT_TRUE(AnyThreadSendMessage(*handler, first));
  EXPECT_TRUE(Arrived("bound"));
  handler->Unbind();
  bus.Clear();
  Message second = To("Nobody", "unbound");
  // From another thread the result does not tell whether the message was sent: it is true although
  // the handler is unbound and nothing reaches the hub.
  EXPECT_TRUE(AnyThreadSendMessage(*handler, second));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(bus.RecordList().empty());
  CaptureStdout out;
  bool onThread = true;
  loop.Run([&] {
    Message third = To("Nobody", "direct");
    onThread = AnyThreadSendMessage(*handler, third);
  });
  EXPECT_FALSE(onThread) << "on the handler's thread the send result counts";
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
}

TEST_F(RelayTest, UnbindAndBindFromAnotherThreadRunOnTheHandlersThread) {
  handler->Unbind();
  std::string name = "?";
  bool sent = true;
  loop.Run([&] {
    name = handler->Name();
    Message m = To("Nobody", "x");
    sent = handler->SendMessage(m);
  });
  EXPECT_EQ(name, "");
  EXPECT_FALSE(sent);
  ASSERT_TRUE(handler->Bind("svc2"));
  EXPECT_TRUE(handler->SendMessageViaRelay(To("Nobody", "renamed")));
  ASSERT_TRUE(Arrived("renamed"));
  EXPECT_EQ(bus.RecordList("Nobody").back().source, "svc2");
}

// Notes the thread that ran it and how often. The fields need no lock because the tests read them
// only after the relay call has returned.
class RecordingCall : public RelayFunctionCallIf {
 public:
  explicit RecordingCall(bool result) : result(result) {}
  bool Call() override {
    thread = pthread_self();
    ++calls;
    return result;
  }
  bool result;
  pthread_t thread{};
  int calls = 0;
};

TEST_F(RelayTest, FunctionCallRunsOnTheHandlersThreadAndPassesItsResult) {
  for (bool result : {true, false}) {
    RecordingCall call(result);
    EXPECT_EQ(handler->SendRelayFunctionCall(call), result);
    // With a false result the return value alone would look like a refusal; the count shows that
    // the function did run.
    EXPECT_EQ(call.calls, 1);
    EXPECT_TRUE(pthread_equal(call.thread, static_cast<pthread_t>(loop.id)));
  }
}

TEST_F(RelayTest, RelayCallsOnTheHandlersOwnThreadAreRefused) {
  CaptureStdout out;
  loop.Run([&] {
    RecordingCall call(true);
    Message reply;
    // A relay call blocks until the handler's thread answers, so on that very thread it would wait
    // for itself. Each of the three calls is refused with one assertion line.
    EXPECT_FALSE(handler->SendMessageViaRelay(To("Nobody", "x")));
    EXPECT_FALSE(handler->SendMessageExpectingReplyViaRelayBlocking(To("Nobody", "x"), reply));
    EXPECT_FALSE(handler->SendRelayFunctionCall(call));
    EXPECT_EQ(call.calls, 0);
  });
  EXPECT_EQ(out.Count("ASSERT FAILED"), 3u);
}

TEST_F(RelayTest, DestroyingTheHandlerAnswersAWaitingCaller) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  bool result = true;
  const auto start = Clock::now();
  std::thread caller([&] {
    Message reply;
    result = handler->SendMessageExpectingReplyViaRelayBlocking(To("Interface", "Ask"), reply);
  });
  // Once the request is on the hub, the caller has already read the handler pointer, so the swap
  // below cannot send it to the replacement.
  bus.WaitForRecords("Interface", 1);
  loop.Run([&] {
    // The replacement is made first: at the old one's address its relay
    // endpoint would still be taken while ZeroMQ closes the old socket.
    TestRelayHandler* old = handler;
    handler = new TestRelayHandler(log, *loop, context, bus.Base());
    delete old;
  });
  caller.join();
  EXPECT_FALSE(result);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// One multipart request to the relay and the single byte expected back: 0 for refused, 1 for
// accepted.
struct BadRequest {
  const char* name;
  std::vector<std::string> frames;
  unsigned char answer;
};

std::string Body(const Message& m) {
  kv::utils::message::MessageSerialiser body(m);
  return std::string(body.Data(), body.Size());
}

TEST_F(RelayTest, MalformedRequestsAreRefusedAndTheRelayKeepsServing) {
  const std::string body = Body(To("Nobody", "inside"));
  // The text takes 3 + 2100 bytes, and the header 10: one for the empty source, seven for
  // "Nobody", two for the zero numbers. That makes 2113 bytes, over the limit of 2000.
  const std::string large = Body(To("Nobody", std::string(2100, 'x')));
  // A valid address that no caller is waiting on: the relay has to refuse it without calling
  // through it.
  int stranger = 0;
  const void* strangerAddress = &stranger;
  // Frames with zero bytes are built from a count and a character, since a string made from the
  // literal "\0" would be empty.
  const std::vector<BadRequest> requests = {
      {"an empty command frame", {std::string(), body}, 0},
      {"a command frame of two bytes", {std::string(2, '\0'), body}, 0},
      {"a command alone", {std::string(1, '\0')}, 0},
      {"a body over 2000 bytes", {std::string(1, '\0'), large}, 0},
      {"an unknown command", {std::string(1, '\7'), body}, 0},
      {"an undecodable body", {std::string(1, '\0'), std::string(1, '\xc1')}, 0},
      {"a function frame of four bytes", {std::string(1, '\2'), std::string(4, '\1')}, 0},
      {"a null function", {std::string(1, '\2'), std::string(sizeof(void*), '\0')}, 0},
      {"a function nobody waits for",
       {std::string(1, '\2'), std::string(reinterpret_cast<const char*>(&strangerAddress), sizeof strangerAddress)},
       0},
      {"a third frame, dropped", {std::string(1, '\0'), body, "extra"}, 1},
  };
  int n = 0;
  for (const BadRequest& r : requests) {
    SCOPED_TRACE(r.name);
    CaptureStdout out;
    // Inproc endpoints are reachable only within one context, so the socket shares the handler's.
    // The receive timeout turns a silent relay into a failure instead of a hang, and zero linger
    // keeps unsent frames from blocking the context's end.
    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 5000);
    req.connect(handler->RelayEndpoint());
    for (size_t i = 0; i < r.frames.size(); ++i)
      req.send(zmq::buffer(r.frames[i]), i + 1 < r.frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    zmq::message_t answer;
    ASSERT_TRUE(req.recv(answer)) << "the relay did not answer";
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(*static_cast<const unsigned char*>(answer.data()), r.answer);
    EXPECT_FALSE(answer.more());
    EXPECT_GE(out.Count("ASSERT FAILED") + out.Count("Relay Callback: Received invalid message"), 1u) << out.Text();
    // A new marker for each request, "next0", "next1" and so on, keeps Arrived from matching the
    // record of an earlier round.
    const std::string marker = "next" + std::to_string(n++);
    EXPECT_TRUE(handler->SendMessageViaRelay(To("Nobody", marker)));
    EXPECT_TRUE(Arrived(marker));
  }
  // The text of the large body alone would need 4200 hex digits, so the bound tells it clearly
  // from the short messages.
  for (const kvtest::BusRecord& record : bus.RecordList("Nobody"))
    EXPECT_LT(record.hex.size(), 2000u) << "the large body was sent";
}

}  // namespace
}  // namespace kv_test
