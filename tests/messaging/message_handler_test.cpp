// The message handler against the simulated bus (tests/fakes/bus.py) on a
// private ipc:// base: loopback, reply matching, "Register" flushes, hub
// and broadcast framing, correlators, application services, binding.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handler-helpers.h"
#include "messaging/message-handler.h"

namespace kv_test {
namespace {

using kv::utils::message::ExpectedReplyContext;
using kv::utils::message::ZMQEndpointMapper;

// The JSON commands and the expected event strings below spell this name out as svc, so a change
// here has to be made there too.
constexpr const char* kName = "svc";

// Creates, binds, calls and deletes the handler inside loop.Run, so that this work happens on the
// handler's own thread. The test body runs on another thread and sees results through the log, the
// bus records and values copied out of the lambdas.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Run([&] {
      handler = new TestHandler(log, *loop, context, bus.Base());
      bound = handler->Bind(kName);
    });
    // The result is checked here and not in the lambda, because a fatal assertion there would
    // return from the lambda alone and SetUp would carry on.
    ASSERT_TRUE(bound);
    WaitUntilConnected();
  }

  // The handler has to go before the fixture's members do, since it was built on the loop, the
  // context and the log. GoogleTest calls this even after a fatal failure in SetUp.
  void TearDown() override {
    loop.Run([&] { delete handler; });
  }

  void WaitUntilConnected() { kv_test::WaitUntilConnected(bus, loop, *handler, log); }

  // Sends a request from the handler's thread; returns its correlator as
  // the bus saw it.
  uint32_t Request(const std::string& destination, LoggingCallback& callback, unsigned timeoutMs,
                   ExpectedReplyContext** context = nullptr) {
    // The bus keeps records of earlier requests, so the wait below is for one more than it already
    // holds. With two requests to Interface on record, it waits for a third.
    size_t before = bus.RecordList(destination).size();
    loop.Run([&] {
      Message request;
      request.Header().SetDestination(destination);
      request.AppendElement("Ask");
      ExpectedReplyContext* made = handler->SendMessageExpectingReply(request, callback, timeoutMs);
      EXPECT_NE(made, nullptr);
      if (context) *context = made;
    });
    std::vector<kvtest::BusRecord> records = bus.WaitForRecords(destination, before + 1);
    EXPECT_GT(records.size(), before);
    // The newest record belongs to the request just sent. With no record at all the result is 0,
    // which no waiting request uses as its correlator.
    return records.empty() ? 0 : records.back().correlator;
  }

  // The elements argument is JSON text for an array, such as [true], and is pasted in unescaped,
  // as is the source. A reply is made by passing the request's correlator as replyOf; 0 in both
  // numbers makes a plain one-way message.
  void Inject(const std::string& source, uint32_t correlator, uint32_t replyOf, const std::string& elements) {
    bus.Call(R"({"cmd": "send", "source": ")" + source + R"(", "destination": "svc", "correlator": )" +
             std::to_string(correlator) + R"(, "replyof": )" + std::to_string(replyOf) +
             R"(, "elements": )" + elements + "}");
  }

  // The count is read on the handler's thread, so it cannot race with a reply or timeout being
  // handled there.
  size_t Waiting() {
    size_t n = 0;
    loop.Run([&] { n = handler->WaitingReplyCount(); });
    return n;
  }

  // Declaration order matters: members are destroyed in reverse, so the loop goes first, then the
  // log, the ZeroMQ context and finally the bus.
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestHandler* handler = nullptr;
  bool bound = false;
};

// Endpoints are built by plain concatenation: the base, the name, then .ipc. No separator is
// added, so a base ending in "base" and the name "Name" give "baseName.ipc". An empty name gives
// an empty endpoint instead of the bare base.
TEST(ZMQEndpointMapper, NamesEndpointsFromTheBase) {
  ZMQEndpointMapper mapper("ipc:///tmp/x/base");
  EXPECT_EQ(mapper.GetEndPoint("Name"), "ipc:///tmp/x/baseName.ipc");
  EXPECT_EQ(mapper.GetEndPoint(""), "");
  EXPECT_EQ(mapper.HubEndPoint(), "ipc:///tmp/x/base-SERVICEHUB.ipc");
  EXPECT_EQ(mapper.BroadcastEndPoint(), "ipc:///tmp/x/base-BROADCAST.ipc");
  EXPECT_STREQ(kv::utils::message::DEFAULT_ENDPOINT_BASE, "ipc:///var/run/ornEndpoint");
}

TEST_F(HandlerTest, LoopbackArrivesInOrderAfterTheSendingCallReturned) {
  // Starts at a value the log cannot produce here, so the check for 0 also proves that the lambda
  // ran to its end.
  size_t seenDuringSend = 99;
  loop.Run([&] {
    for (int i = 1; i <= 3; ++i) {
      Message m;
      m.Header().SetDestination(kName);
      m.AppendElement(i);
      EXPECT_TRUE(handler->SendMessage(m));
    }
    // Taken in the same call that sent the messages. If SendMessage delivered directly instead of
    // queueing, the count would already be 3 here.
    seenDuringSend = log.Count();
  });
  EXPECT_EQ(seenDuringSend, 0u);
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"message:svc:svc:1", "message:svc:svc:2", "message:svc:svc:3"}));
  EXPECT_TRUE(bus.RecordList(kName).empty()) << "loopback messages never reach the hub";
}

TEST_F(HandlerTest, LoopbackRequestIsAnsweredThroughTheLoopbackToo) {
  // The callback must outlive the request waiting on it, so it lives in the test body and not in
  // the lambda.
  LoggingCallback callback(log, "cb");
  loop.Run([&] {
    Message request;
    request.Header().SetDestination(kName);
    request.AppendElement("Self");
    ExpectedReplyContext* waiting = handler->SendMessageExpectingReply(request, callback, 5000);
    ASSERT_NE(waiting, nullptr);
    Message reply;
    // The test sets no destination itself; the reply gets its addressing from the waiting request
    // handed to SetReplyOf.
    reply.Header().SetReplyOf(waiting->Request());
    reply.AppendElement(true);
    // The reply is sent before the request has been delivered. That works because the request is
    // registered as waiting as soon as it is sent, and the loopback queue then hands over the
    // request first and the reply second.
    handler->SendMessage(reply);
  });
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"message:svc:svc:\"Self\"", "cb:reply:true"}));
}

// One injected reply: the pause before it in milliseconds, the sender it claims, whether it
// answers the real request or the number after it, and its elements as JSON text.
struct ReplyStep {
  int waitMs;
  const char* source;
  bool matchingCorrelator;
  const char* elements;
};

// The events are the exact log expected at the end of the case, and unexpected is how many replies
// the handler must report on stdout as matching no request.
struct ReplyCase {
  const char* name;
  unsigned timeoutMs;
  std::vector<ReplyStep> steps;
  std::vector<std::string> events;
  size_t unexpected;
};

TEST_F(HandlerTest, RepliesMatchOnReplyOfSourceAndDestination) {
  // With no scripted replies and a null default the bus stays silent, so the replies in this test
  // are just those injected below.
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  // A mismatched reply is reported but leaves the request waiting, so those cases end in a null
  // callback at their 400 ms timeout. In the last case the request expires after 100 ms and the
  // reply comes after 500 ms, when nothing waits for it any more. A second reply fails the same
  // way because the first one used up the request.
  const std::vector<ReplyCase> cases = {
      {"the reply", 3000, {{0, "Interface", true, "[true]"}}, {"cb:reply:true"}, 0},
      {"from another source", 400, {{0, "BSP", true, "[true]"}}, {"cb:null"}, 1},
      {"to another request", 400, {{0, "Interface", false, "[true]"}}, {"cb:null"}, 1},
      {"a second reply", 3000, {{0, "Interface", true, "[1]"}, {0, "Interface", true, "[2]"}}, {"cb:reply:1"}, 1},
      {"after the timeout", 100, {{500, "Interface", true, "[true]"}}, {"cb:null"}, 1},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    CaptureStdout out;
    LoggingCallback callback(log, "cb");
    const uint32_t correlator = Request("Interface", callback, c.timeoutMs);
    for (const ReplyStep& step : c.steps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.waitMs));
      Inject(step.source, 0, step.matchingCorrelator ? correlator : correlator + 1, step.elements);
    }
    ASSERT_TRUE(log.WaitFor(c.events.size()));
    // The wait accepts the expected count or more; the exact comparison comes after the pause,
    // which gives a surplus event or report time to show up.
    ASSERT_TRUE(WaitUntil([&] { return out.Count("MessageHandler: Received unexpected reply") >= c.unexpected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(log.Events(), c.events);
    EXPECT_EQ(out.Count("MessageHandler: Received unexpected reply"), c.unexpected) << out.Text();
    // Whether a reply or the timeout ended the request, its context must have been removed.
    EXPECT_EQ(Waiting(), 0u);
  }
}

TEST_F(HandlerTest, ContextNamesItsTimerAfterCallbackAndRequest) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  LoggingCallback callback(log, "cb");
  ExpectedReplyContext* waiting = nullptr;
  // The counter holds the last number used, so presetting 16 gives the next request correlator 17,
  // which shows up in the name checked below.
  loop.Run([&] { handler->PresetCorrelatorCounter(16); });
  Request("Interface", callback, 5000, &waiting);
  loop.Run([&] {
    EXPECT_EQ(waiting->Name(), "cb#svc:Interface:17:0");
    // Shortens the 5000 ms given with the request to 50 ms, so the null callback arrives quickly
    // and proves that the new timeout replaced the old one.
    EXPECT_TRUE(handler->ExpectedReplySetTimeout(waiting, 50));
  });
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"cb:null"});
  // The timeout has already ended this request, so its old pointer must be refused and not start a
  // timer again.
  loop.Run([&] { EXPECT_FALSE(handler->ExpectedReplySetTimeout(waiting, 50)); });
}

TEST_F(HandlerTest, CancelledRequestNeverCallsBack) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  LoggingCallback callback(log, "cb");
  ExpectedReplyContext* waiting = nullptr;
  const uint32_t correlator = Request("Interface", callback, 100, &waiting);
  CaptureStdout out;
  loop.Run([&] { handler->CancelExpectedReply(waiting); });
  Inject("Interface", 0, correlator, "[true]");
  // The matching reply is reported as unexpected, which shows that the cancel removed the request
  // from the waiting ones.
  ASSERT_TRUE(WaitUntil([&] { return out.Count("MessageHandler: Received unexpected reply") == 1; }));
  // Longer than the request's 100 ms timeout, so a timer left running after the cancel would have
  // logged a null by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(log.Events().empty());
}

TEST_F(HandlerTest, RegisterBroadcastFlushesWaitingRequestsFirst) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  bus.Call(R"({"cmd": "script", "service": "BSP", "replies": [], "default": null})");
  LoggingCallback a(log, "a");
  LoggingCallback b(log, "b");
  LoggingCallback c(log, "c");
  // The 10-second timeouts are far longer than the test should take, so a null callback can only
  // come from the flush.
  Request("Interface", a, 10000);
  Request("Interface", b, 10000);
  Request("BSP", c, 10000);
  bus.Call(R"({"cmd": "broadcast", "source": "ServiceManager", "elements": ["Register", "Interface", true]})");
  ASSERT_TRUE(log.WaitFor(3));
  std::vector<std::string> events = log.Events();
  ASSERT_EQ(events.size(), 3u);
  // The first two events are compared as a set because the order among flushed requests is left
  // open. What is fixed is that both come before the broadcast itself, in third place.
  EXPECT_EQ(std::set<std::string>(events.begin(), events.begin() + 2), (std::set<std::string>{"a:null", "b:null"}));
  EXPECT_EQ(events[2], "message:ServiceManager:-BROADCAST:\"Register\",\"Interface\",true");
  EXPECT_EQ(Waiting(), 1u) << "the request to BSP still waits";
}

// Logs like LoggingCallback, then throws.
class ThrowingCallback : public LoggingCallback {
 public:
  using LoggingCallback::LoggingCallback;
  void ReplyMessage(const Message* reply) override {
    // Logging comes before the throw, so the event is on record even though the call fails.
    LoggingCallback::ReplyMessage(reply);
    throw std::runtime_error("callback failed");
  }
};

TEST_F(HandlerTest, RegisterFlushCallsEveryWaitingRequestWhenCallbacksThrow) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  ThrowingCallback a(log, "a");
  ThrowingCallback b(log, "b");
  ThrowingCallback c(log, "c");
  Request("Interface", a, 10000);
  Request("Interface", b, 10000);
  Request("Interface", c, 10000);
  bus.Call(R"({"cmd": "broadcast", "source": "ServiceManager", "elements": ["Register", "Interface", true]})");
  ASSERT_TRUE(log.WaitFor(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> events = log.Events();
  // Each callback must be reached although the ones before it threw. The set has no entry for the
  // Register message, so here, unlike in the test without exceptions, the broadcast itself must
  // not be logged.
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()), (std::set<std::string>{"a:null", "b:null", "c:null"}));
  EXPECT_EQ(Waiting(), 0u);
}

// Answers every one-way "Ping" to itself with another, up to a bound; the
// timer of the same event thread must still fire in between.
class PingPongHandler : public TestHandler {
 public:
  // Ends the exchange even if the timer is starved, so that a failure shows up as a count and not
  // as an endless run.
  static constexpr int kBound = 200000;
  using TestHandler::TestHandler;
  void ProcessMessage(ReplyCallbackIf* callback, const Message* message) override {
    std::string word;
    // Replies, null messages and messages whose first element is not the string "Ping" go to the
    // base class, which logs them as usual.
    if (callback || !message || !message->GetElement(0, word) || word != "Ping") {
      TestHandler::ProcessMessage(callback, message);
      return;
    }
    // Returning without sending breaks the chain, since each message is the sole source of the
    // next. The counter is raised first, so the ping that arrives after the stop is still counted.
    if (++pings >= kBound || stop) return;
    Message again;
    again.Header().SetDestination(kName);
    again.AppendElement("Ping");
    SendMessage(again);
  }
  // Runs on the event thread, between two pings. The count is saved before the stop is set, so it
  // tells how far the exchange had got when the timer came through.
  void TimerFired() {
    pingsAtTimer = pings.load();
    stop = true;
  }
  std::atomic<int> pings{0};
  // Stays at -1 until the timer fires, which the test thread polls for; hence the atomics.
  std::atomic<int> pingsAtTimer{-1};
  std::atomic<bool> stop{false};
};

TEST(MessageHandlerLoopback, SelfBouncingMessagesLeaveRoomForTimers) {
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  PingPongHandler* handler = nullptr;
  kv::utils::eThread::EventTimer* timer = nullptr;
  std::unique_ptr<kv::utils::eThread::EventCallbackTimer<PingPongHandler>> fired;
  loop.Run([&] {
    handler = new PingPongHandler(log, *loop, context, bus.Base());
    ASSERT_TRUE(handler->Bind(kName));
    fired.reset(new kv::utils::eThread::EventCallbackTimer<PingPongHandler>("PingPongTimer", handler,
                                                                             &PingPongHandler::TimerFired));
    timer = loop->TimerNew(*fired);
    Message ping;
    ping.Header().SetDestination(kName);
    ping.AppendElement("Ping");
    handler->SendMessage(ping);
    // Set after the first ping is queued, so the timer has to compete with an exchange that is
    // already under way.
    timer->SetTimeout(20, false);
  });
  ASSERT_TRUE(WaitUntil([&] { return handler->pingsAtTimer >= 0; }, std::chrono::milliseconds(20000)));
  // A count at the bound would mean that the timer got its turn only after the exchange had run
  // out by itself.
  EXPECT_LT(handler->pingsAtTimer, PingPongHandler::kBound) << "the timer waited for the whole ping-pong";
  EXPECT_GT(handler->pingsAtTimer, 0);
  loop.Run([&] {
    // The timer goes before the handler, because its callback holds a pointer to the handler. The
    // callback object itself is freed later, at the end of the test.
    loop->TimerDelete(timer);
    delete handler;
  });
}

// The flush depends on the sender being ServiceManager. The same elements from another source are
// delivered as an ordinary broadcast and the request keeps waiting.
TEST_F(HandlerTest, RegisterBroadcastFromAnotherSenderFlushesNothing) {
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": null})");
  LoggingCallback a(log, "a");
  Request("Interface", a, 10000);
  bus.Call(R"({"cmd": "broadcast", "source": "Spoofer", "elements": ["Register", "Interface", true]})");
  ASSERT_TRUE(log.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"message:Spoofer:-BROADCAST:\"Register\",\"Interface\",true"});
  EXPECT_EQ(Waiting(), 1u);
}

TEST_F(HandlerTest, HubMessageIsDecodedFromItsLastFrame) {
  Message m;
  m.Header().SetHeader("Peer", kName, 0, 0);
  m.AppendElement("Frames");
  m.AppendElement(3);
  const std::string body = BodyHex(m);
  // The same body is sent alone, after an empty frame, and after an empty frame plus one more. The
  // result must be identical, since only the last frame is decoded.
  const std::vector<std::string> framings = {
      R"([")" + body + R"("])",
      R"(["", ")" + body + R"("])",
      R"(["", "6a756e6b", ")" + body + R"("])",
  };
  for (const std::string& frames : framings) {
    SCOPED_TRACE(frames);
    log.Clear();
    bus.Call(R"({"cmd": "raw", "destination": "svc", "frames": )" + frames + "}");
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Events(), std::vector<std::string>{"message:Peer:svc:\"Frames\",3"});
  }
}

// Each bad message is followed by a good one. When the good one is the sole event, the bad one was
// dropped and the handler still receives.
TEST_F(HandlerTest, MalformedHubMessagesAreReportedAndDropped) {
  Message good;
  good.Header().SetHeader("Peer", kName, 0, 0);
  good.AppendElement("Good");
  // The bodies are hex text, two digits a byte, so the last one is 70000 bytes long.
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"a byte no object starts with", "c1"},
      {"a header cut short", "a450656572a3737663"},
      {"a negative correlator", "a450656572a3737663ff00"},
      {"a string 8 source", "d90450656572a373766300 00"},
      {"an empty frame", ""},
      {"a frame too large for the decoder", std::string(2 * 70000, 'a')},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.first);
    log.Clear();
    CaptureStdout out;
    bus.Call(R"({"cmd": "raw", "destination": "svc", "frames": ["", ")" + body.second + R"("]})");
    bus.Call(R"({"cmd": "raw", "destination": "svc", "frames": ["", ")" + BodyHex(good) + R"("]})");
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Events(), std::vector<std::string>{"message:Peer:svc:\"Good\""});
    EXPECT_EQ(out.Count("MessageHandler: Received invalid message"), 1u) << out.Text();
  }
}

// Broadcasts are stricter than hub messages: a publication must be a single frame. Two frames are
// refused even though each holds a valid message, where the hub path would take the last one.
TEST_F(HandlerTest, MalformedBroadcastsAreReportedAndDropped) {
  Message good;
  good.Header().SetHeader("Peer", "-BROADCAST", 0, 0);
  good.AppendElement("Good");
  const std::string body = BodyHex(good);
  const std::vector<std::pair<const char*, std::string>> publications = {
      {"a byte no object starts with", R"(["c1"])"},
      {"a header cut short", R"(["a450656572"])"},
      {"two frames", R"([")" + body + R"(", ")" + body + R"("])"},
  };
  for (const auto& p : publications) {
    SCOPED_TRACE(p.first);
    log.Clear();
    CaptureStdout out;
    bus.Call(R"({"cmd": "publish", "frames": )" + p.second + "}");
    bus.Call(R"({"cmd": "publish", "frames": [")" + body + R"("]})");
    ASSERT_TRUE(log.WaitFor(1));
    // Leaves time for a second event or report to appear before the exact counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Events(), std::vector<std::string>{"message:Peer:-BROADCAST:\"Good\""});
    EXPECT_EQ(out.Count("MessageHandler: Broadcast received invalid message"), 1u) << out.Text();
  }
}

// Zero is skipped on wrapping, because a correlator of 0 marks a message that wants no reply.
// After 4294967295 the next sum would be 0, so the handler gives out 1.
TEST_F(HandlerTest, CorrelatorWrapsFromTheLargestValueToOne) {
  loop.Run([&] {
    handler->PresetCorrelatorCounter(4294967294u);
    EXPECT_EQ(handler->GenerateUniqueMessageCorrelator(), 4294967295u);
    EXPECT_EQ(handler->GenerateUniqueMessageCorrelator(), 1u);
    EXPECT_EQ(handler->GenerateUniqueMessageCorrelator(), 2u);
    // Set back once more, so that the request below gets the largest value.
    handler->PresetCorrelatorCounter(4294967294u);
  });
  // A request numbered 4,294,967,295 still gets its reply.
  LoggingCallback callback(log, "cb");
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": [true, "top"]})");
  EXPECT_EQ(Request("Interface", callback, 3000), 4294967295u);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Events(), std::vector<std::string>{"cb:reply:true,\"top\""});
}

TEST_F(HandlerTest, ApplicationServicesTakeRequestsAndBroadcasts) {
  LoggingService first(log, "first");
  LoggingService second(log, "second");
  std::string a;
  std::string b;
  loop.Run([&] {
    // Both names are generated from one counter, so the second carries the next number after the
    // first, as checked below.
    a = handler->RegisterApplicationService(first);
    b = handler->RegisterApplicationService(second);
    EXPECT_FALSE(handler->RegisterApplicationService(a, second)) << "the name is taken";
    EXPECT_FALSE(handler->RegisterApplicationService("", second));
  });
  const std::string prefix = "-AppService-";
  ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
  ASSERT_EQ(b.compare(0, prefix.size(), prefix), 0) << b;
  EXPECT_EQ(std::stoul(b.substr(prefix.size())), std::stoul(a.substr(prefix.size())) + 1);

  // The first element selects the service, and it stays in the message the service sees. A name
  // that no service holds is no error: the message goes to the handler's own processing instead.
  Inject("Peer", 0, 0, R"([")" + b + R"(", 5])");
  Inject("Peer", 0, 0, R"(["NoSuchService", 6])");
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"second:service:Peer:\"" + b + "\",5",
                                                    "message:Peer:svc:\"NoSuchService\",6"}));
  log.Clear();
  bus.Call(R"({"cmd": "broadcast", "source": "Peer", "elements": ["News"]})");
  // One broadcast makes three events: each registered service gets it, and then the handler does.
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"first:service:Peer:\"News\"", "second:service:Peer:\"News\"",
                                                    "message:Peer:-BROADCAST:\"News\""}));
  loop.Run([&] {
    EXPECT_TRUE(handler->UnregisterApplicationService(a));
    // A second removal of the same name reports false, as does an empty name, which could not be
    // registered either.
    EXPECT_FALSE(handler->UnregisterApplicationService(a));
    EXPECT_FALSE(handler->UnregisterApplicationService(""));
  });
}

TEST_F(HandlerTest, GeneratedServiceNameSkipsATakenOne) {
  LoggingService service(log, "s");
  loop.Run([&] {
    // From 41 the next candidate is 42, which is taken by hand on the next line, so the generated
    // name moves on to 43.
    handler->PresetApplicationServiceCounter(41);
    EXPECT_TRUE(handler->RegisterApplicationService("-AppService-42", service));
    EXPECT_EQ(handler->RegisterApplicationService(service), "-AppService-43");
    // This counter wraps to 0 and uses it, unlike the correlator, where 0 has a meaning of its
    // own.
    handler->PresetApplicationServiceCounter(4294967295u);
    EXPECT_EQ(handler->RegisterApplicationService(service), "-AppService-0");
  });
}

TEST_F(HandlerTest, BindingTwiceIsRefusedAndUnbindAllowsANewBind) {
  CaptureStdout out;
  loop.Run([&] {
    EXPECT_FALSE(handler->Bind("other"));
    // The refused bind must leave the first name in place.
    EXPECT_EQ(handler->Name(), kName);
    handler->Unbind();
    EXPECT_EQ(handler->Name(), "");
    Message m;
    m.Header().SetDestination("Nobody");
    EXPECT_FALSE(handler->SendMessage(m)) << "an unbound handler sends nothing";
    EXPECT_TRUE(handler->Bind("again"));
  });
  // Just the second bind trips the assertion; unbinding and sending while unbound do not add to
  // the count.
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u) << out.Text();
  loop.Run([&] {
    Message m;
    m.Header().SetDestination("Nobody");
    m.AppendElement("Rebound");
    EXPECT_TRUE(handler->SendMessage(m));
  });
  std::vector<kvtest::BusRecord> records = bus.WaitForRecords("Nobody", 1);
  ASSERT_EQ(records.size(), 1u);
  // The sender's name comes from the current binding, so the new one must appear.
  EXPECT_EQ(records[0].source, "again");
}

// A reply is due only where the correlator is not 0. The request has 7, while the notification has
// 0 and the reply has 0 with a replyOf of 9; answering a reply could set two peers answering each
// other without end.
TEST_F(HandlerTest, ReplyBadMessageAnswersOnlyRequestsThatWantAReply) {
  kv::utils::message::MessageHeader request;
  request.SetHeader("Peer", kName, 7, 0);
  kv::utils::message::MessageHeader notification;
  notification.SetHeader("Peer", kName, 0, 0);
  kv::utils::message::MessageHeader reply;
  reply.SetHeader("Peer", kName, 0, 9);
  loop.Run([&] {
    kv::utils::message::ReplyBadMessage(*handler, notification);
    kv::utils::message::ReplyBadMessage(*handler, reply);
    // The request goes last, so once its answer is on record, answers to the other two would
    // normally be there as well.
    kv::utils::message::ReplyBadMessage(*handler, request);
  });
  std::vector<kvtest::BusRecord> records = bus.WaitForRecords("Peer", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read again after the pause, so a surplus answer would make the size check fail.
  records = bus.RecordList("Peer");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, kName);
  EXPECT_EQ(records[0].correlator, 0u);
  EXPECT_EQ(records[0].replyOf, 7u);
  // The answer holds a single element, the MessagePack byte for false.
  EXPECT_EQ(records[0].elementsHex, std::vector<std::string>{"c2"});
}

TEST_F(HandlerTest, CountersStartAgainEveryTenMinutes) {
  bus.Call(R"({"cmd": "broadcast", "source": "Peer", "elements": ["Count"]})");
  ASSERT_TRUE(log.WaitFor(1));
  uint32_t sent = 0;
  uint32_t broadcasts = 0;
  loop.Run([&] {
    sent = handler->SentCount().count;
    broadcasts = handler->BroadcastCount().count;
  });
  EXPECT_GT(sent, 0u);
  EXPECT_GT(broadcasts, 0u);
  // Moves the clock one millisecond past the period instead of waiting ten minutes.
  SetClockOffsetMilliSeconds(MessageHandler::kStatisticsPeriodMs + 1);
  ASSERT_TRUE(WaitUntil([&] {
    // Starts above 0, so the poll cannot succeed unless the lambda has filled in a real total.
    uint32_t total = 1;
    loop.Run([&] {
      total = handler->SentCount().count + handler->BroadcastCount().count + handler->ReceivedCount().count;
    });
    return total == 0;
  }));
}

// Does its own setup because the fixture would already have bound the handler on its thread. A
// bind from the test thread must fail with one assertion and leave the name empty.
TEST(MessageHandlerThreads, BindFromAnotherThreadNeedsTheRelay) {
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestHandler* handler = nullptr;
  loop.Run([&] { handler = new TestHandler(log, *loop, context, bus.Base()); });
  CaptureStdout out;
  EXPECT_FALSE(handler->Bind(kName)) << "the base handler cannot reach its thread from here";
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
  loop.Run([&] {
    EXPECT_EQ(handler->Name(), "");
    delete handler;
  });
}

}  // namespace
}  // namespace kv_test
