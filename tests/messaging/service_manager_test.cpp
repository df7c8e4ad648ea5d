// The service-manager client: request builders (element bytes), the
// printed verdicts on the replies of the simulated "ServiceManager", and
// the registration broadcast decoder.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "handler-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/service-manager.h"

namespace kv_test {
namespace {

namespace sm = kv::serviceManager;

// Checks the client side of the service-manager protocol at three levels: requests built in
// memory, hand-made broadcasts fed to the decoder, and requests sent by a handler over a fake bus
// whose replies can be scripted. The handler is created and deleted on the event loop's thread,
// while most tests send from their own thread and find the printed verdict on stdout when the call
// returns. Packed elements are compared as lowercase hex, so a change of encoding shows up even
// where the decoded value would be equal.
std::vector<std::string> ElementsHex(const Message& m) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < m.ElementCount(); ++i) {
    const auto* e = m.GetPackedElement(i);
    out.push_back(LowerHex(e->data(), e->size()));
  }
  return out;
}

TEST(ServiceManagerBuilders, ElementsOfEveryRequest) {
  struct Case {
    const char* name;
    void (*build)(Message&);
    std::vector<std::string> elements;
  };
  // The first element is the command number, 0 to 5, and the arguments follow in MessagePack form:
  // a178 is a string of length 1 holding "x", 3c is 60 in a single byte, c3 is true and c2 is
  // false.
  const std::vector<Case> cases = {
      {"register", [](Message& m) { sm::BuildRegister("x", 60, m); }, {"00", "a178", "3c"}},
      {"unregister", [](Message& m) { sm::BuildUnregister("x", true, m); }, {"01", "a178", "c3"}},
      {"start", [](Message& m) { sm::BuildServiceStart("x", "yz", false, m); }, {"02", "a178", "a2797a", "c2"}},
      {"stop", [](Message& m) { sm::BuildServiceStop("x", m); }, {"03", "a178"}},
      {"is registered", [](Message& m) { sm::BuildIsRegistered("x", m); }, {"04", "a178"}},
      {"terminate all", [](Message& m) { sm::BuildTerminateAll(m); }, {"05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    // The message starts out with a foreign header and two elements. A builder that only appended,
    // or that left the source or correlator alone, would fail the checks below.
    m.Header().SetHeader("old", "elsewhere", 5, 6);
    m.AppendElement("old element");
    m.AppendElement(99);
    c.build(m);
    EXPECT_EQ(ElementsHex(m), c.elements);
    EXPECT_EQ(m.Header().Destination(), "ServiceManager");
    EXPECT_EQ(m.Header().Source(), "");
    EXPECT_EQ(m.Header().Correlator(), 0u);
  }
}

TEST(ServiceManagerBuilders, RequestCommandRange) {
  const std::vector<std::pair<int, bool>> cases = {{-1, false}, {0, true}, {5, true}, {6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(sm::ValidateRequestCommand(c.first), c.second);
    // A marker value: a refused number (-1 or 6, just outside the range) must leave the output as
    // it was.
    sm::RequestCommand command = sm::REQUEST_IS_REGISTERED;
    EXPECT_EQ(sm::ConvertRequestCommand(c.first, command), c.second);
    EXPECT_EQ(command, c.second ? static_cast<sm::RequestCommand>(c.first) : sm::REQUEST_IS_REGISTERED);
  }
}

TEST(ServiceManagerBroadcast, DecodesOnlyRegistrationsFromTheServiceManager) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> strings;
    bool withFlag;
    bool decoded;
  };
  // Decoding needs all of these together: the right source, the word "Register", a name and a
  // flag. Each later row breaks one of the conditions.
  const std::vector<Case> cases = {
      {"a registration", "ServiceManager", {"Register", "svc"}, true, true},
      {"from another source", "Spoofer", {"Register", "svc"}, true, false},
      {"without the flag", "ServiceManager", {"Register", "svc"}, false, false},
      {"another event", "ServiceManager", {"Unregister", "svc"}, true, false},
      {"without a name", "ServiceManager", {"Register"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.Header().SetHeader(c.source, "-BROADCAST", 0, 0);
    for (const std::string& s : c.strings) m.AppendElement(s);
    if (c.withFlag) m.AppendElement(true);
    // Both outputs start with values that a successful decode would change, so a refusal that
    // wrote to either of them is noticed. The flag sent is true, which is why it can be compared
    // with the decode result.
    std::string name = "unchanged";
    bool flag = false;
    EXPECT_EQ(sm::DecodeServiceManagerBroadcast(m, name, flag), c.decoded);
    EXPECT_EQ(name, c.decoded ? "svc" : "unchanged");
    EXPECT_EQ(flag, c.decoded);
  }
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.Run([&] { handler = new TestRelayHandler(log, *loop, context, bus.Base()); });
    // A fatal failure here keeps the test body from running, but TearDown still runs and deletes
    // the handler.
    ASSERT_TRUE(handler->Bind("lmd-test"));
    WaitUntilConnected(bus, loop, *handler, log);
  }
  void TearDown() override {
    loop.Run([&] { delete handler; });
  }

  // Members are destroyed in reverse order, so the loop goes before the log, the context and the
  // bus that its handler was given.
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestRelayHandler* handler = nullptr;
};

TEST_F(ServiceManagerTest, RegisterCrossesTheHubAsGoldenBytes) {
  // The counter steps before use: 16 makes the next correlator 17, the byte 11 after the two names
  // in the hex below.
  loop.Run([&] { handler->PresetCorrelatorCounter(16); });
  CaptureStdout out;
  EXPECT_TRUE(sm::SendRegisterPrintFailure(*handler, "x", 60));
  std::vector<kvtest::BusRecord> records = bus.RecordList("ServiceManager");
  ASSERT_EQ(records.size(), 1u);
  // "lmd-test", "ServiceManager", correlator 17, reply-of 0, then 0, "x", 60.
  EXPECT_EQ(records[0].hex, "a86c6d642d74657374ae536572766963654d616e61676572110000a1783c");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(ServiceManagerTest, VerdictOnEachKindOfReply) {
  struct Case {
    const char* name;
    const char* reply;  // the scripted reply, or null for none
    const char* printed;
  };
  // Only a first element that is the boolean true passes. Further elements are ignored, and the
  // integer 1 is refused like false or an empty reply.
  const std::vector<Case> cases = {
      {"[true]", "[true]", ""},
      {"[true, extra]", R"([true, "extra"])", ""},
      {"[false]", "[false]", "lmd-test:Register: invalid reply\n"},
      {"[1]", "[1]", "lmd-test:Register: invalid reply\n"},
      {"[]", "[]", "lmd-test:Register: invalid reply\n"},
      {"no reply", nullptr, "lmd-test:Register: timed out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The announcer waits for one record, so records left from an earlier case would let it
    // broadcast before this case's request is out.
    bus.Clear();
    bus.Call(std::string(R"({"cmd": "script", "service": "ServiceManager", "replies": [)") +
             (c.reply ? c.reply : "null") + "]}");
    // With no reply the wait ends as the service manager announces itself
    // anew, not after the whole 15 s.
    std::thread announcer;
    if (!c.reply) {
      // The send below blocks this thread until its verdict, so the broadcast has to come from
      // another one.
      announcer = std::thread([&] {
        bus.WaitForRecords("ServiceManager", 1);
        bus.Call(R"({"cmd": "broadcast", "source": "ServiceManager", "elements": ["Register", "ServiceManager", true]})");
      });
    }
    CaptureStdout out;
    // The result says only that the request was sent. It is true even when the verdict is a
    // timeout or an invalid reply.
    EXPECT_TRUE(sm::SendRegisterPrintFailure(*handler, "lmd-test", 60));
    if (announcer.joinable()) announcer.join();
    EXPECT_EQ(out.Text(), c.printed);
  }
}

TEST_F(ServiceManagerTest, StartAndStopVerdictsNameTheirActions) {
  // The replies are used up in order: false answers the start and 0 answers the stop.
  bus.Call(R"({"cmd": "script", "service": "ServiceManager", "replies": [[false], [0]]})");
  CaptureStdout out;
  EXPECT_TRUE(sm::SendServiceStartPrintFailure(*handler, "other", "args", true));
  EXPECT_TRUE(sm::SendServiceStopPrintFailure(*handler, "other"));
  EXPECT_EQ(out.Text(), "other:StartService: invalid reply\nother:StopService: invalid reply\n");
}

TEST_F(ServiceManagerTest, RequestsWithoutAReplyAndWithACallback) {
  EXPECT_TRUE(sm::SendUnregister(*handler, "x", false));
  EXPECT_TRUE(sm::SendTerminateAll(*handler));
  LoggingCallback callback(log, "cb");
  EXPECT_TRUE(sm::SendIsRegistered(*handler, "x", callback));
  // Checked without waiting: called from this thread, the send returns after the callback has seen
  // the reply.
  EXPECT_EQ(log.Events(), std::vector<std::string>{"cb:reply:true"});
  std::vector<kvtest::BusRecord> records = bus.RecordList("ServiceManager");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].elementsHex, (std::vector<std::string>{"01", "a178", "c2"}));
  // Correlator 0 marks a request that expects no reply. The query with a callback needs another
  // value so that its reply can be matched.
  EXPECT_EQ(records[0].correlator, 0u);
  EXPECT_EQ(records[1].elementsHex, std::vector<std::string>{"05"});
  EXPECT_EQ(records[1].correlator, 0u);
  EXPECT_EQ(records[2].elementsHex, (std::vector<std::string>{"04", "a178"}));
  EXPECT_NE(records[2].correlator, 0u);
}

TEST_F(ServiceManagerTest, RegisterOnTheHandlersThreadPrintsItsVerdictLater) {
  bus.Call(R"({"cmd": "script", "service": "ServiceManager", "replies": [[1]]})");
  CaptureStdout out;
  bool sent = false;
  // Waiting here would block the very thread that has to handle the reply, so the call returns
  // first and the verdict is printed afterwards. Hence the polling below.
  loop.Run([&] { sent = sm::SendRegisterPrintFailure(*handler, "later", 60); });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(WaitUntil([&] { return out.Text() == "later:Register: invalid reply\n"; })) << out.Text();
}

TEST(ServiceManagerSend, RequestThatCannotBeSentIsFalse) {
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestHandler* handler = nullptr;
  loop.Run([&] {
    handler = new TestHandler(log, *loop, context, bus.Base());
    EXPECT_TRUE(handler->Bind("plain"));
  });
  CaptureStdout out;
  // A handler without a relay cannot be reached from this thread.
  EXPECT_FALSE(sm::SendRegisterPrintFailure(*handler, "plain", 60));
  // The refusal prints one assertion and the program goes on.
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
  loop.Run([&] { delete handler; });
}

}  // namespace
}  // namespace kv_test
