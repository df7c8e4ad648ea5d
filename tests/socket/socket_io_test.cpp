// The I/O engine against a real event thread, with a socketpair for the
// device link (datagram-like SEQPACKET records, and a byte stream where
// the difference matters) and scripted conversations.

#include "socket/socket-io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine-fakes.h"
#include "socket/socket-utils.h"

namespace kv_test {
namespace {

using namespace kv::socket;
using kv::socket::utils::AllDataPacketiser;
using kv::socket::utils::NewLinePacketiser;
using std::chrono::milliseconds;

// This matches only assertions raised in the engine's own source, while Asserts() of the rig
// counts those from everywhere.
const char kEngineAssert[] = "ASSERT FAILED: \tsocket/socket-io:";

// The constructor arguments that tests vary. By default the link is optional and binary, keeps
// echoes, and treats each read as one packet. The initial conversation is not owned, and it has to
// exist before Make is called.
struct Options {
  bool mandatory = false;
  bool text = false;
  bool echo = false;
  bool newLines = false;
  ConversationIf* initial = nullptr;
};

// An engine named "link" on a running event thread. The engine is built
// on the test thread and destroyed on its own thread, before the
// conversations it may still refer to.
class EngineRig {
 public:
  // Records are the default because each Send of the device then arrives as one packet, and two
  // sends cannot melt into one read.
  explicit EngineRig(int type = SOCK_SEQPACKET) : opener(type) {}
  // The hooks may refer to the test's locals, which are gone by now.
  ~EngineRig() {
    // All of this runs on the event thread, so no callback can come in between. The hooks go first
    // because Stop ends a running conversation and would otherwise still call its onStop.
    loop.Run([this] {
      manager.onStateChange = nullptr;
      for (auto& c : conversations) {
        c->onStart = nullptr;
        c->onReply = nullptr;
        c->onTimeout = nullptr;
        c->onStop = nullptr;
      }
      // A rig on which Make was never called has no engine to stop.
      if (!io) return;
      io->Stop();
      io.reset();
    });
  }

  void Make(const Options& options = Options()) {
    // The cast gives both branches their common base type. The two packetisers are siblings, and
    // the conditional would not compile without it.
    const PacketiserIf& packetiser = options.newLines ? static_cast<const PacketiserIf&>(lines) : allData;
    io.reset(new SocketIO("link", debug, *loop, manager, options.mandatory, options.text, options.echo, packetiser,
                          opener, options.initial));
  }
  // The wait is satisfied by the first "up" in the log, so it suits only the first start of a rig;
  // later ones need a count. A fatal failure here leaves this helper only, and the test body goes
  // on.
  void StartAndWaitUp() {
    loop.Run([this] { io->Start(); });
    ASSERT_TRUE(log.WaitFor("up"));
  }
  ScriptConversation& Conversation(const std::string& name) {
    // Each conversation lives on the heap, so the references handed out, and the pointers the
    // engine holds, stay valid as more are added.
    conversations.emplace_back(new ScriptConversation(name, log));
    return *conversations.back();
  }
  // Engine calls belong on the event thread. Run returns after the lambda has finished, so the
  // local result can be captured by reference.
  bool Append(ConversationIf& c, SocketIOPriority prio = SocketIOPriorityNormal) {
    bool appended = false;
    loop.Run([&] { appended = io->ConversationAppend(&c, prio); });
    return appended;
  }
  // Reads engine state on its own thread. The result type has to be named, as in Ask<bool>,
  // because it cannot be deduced from a lambda passed as a std::function.
  template <class T>
  T Ask(std::function<T()> question) {
    T answer{};
    loop.Run([&] { answer = question(); });
    return answer;
  }
  size_t Asserts() { return out.Count("ASSERT FAILED"); }

  // The order of the members matters: the log comes before the manager that is built from it, and
  // the engine comes last because it is given references to the loop, opener, manager and
  // packetisers above it.
  CaptureStdout out;
  EventLog log;
  Loop loop;
  FakeOpener opener;
  FakeManager manager{log};
  AllDataPacketiser allData;
  NewLinePacketiser lines;
  bool debug = false;
  std::deque<std::unique_ptr<ScriptConversation>> conversations;
  std::unique_ptr<SocketIO> io;
};

// A conversation that deletes itself when it stops, then runs `after`.
class Disposable : public ConversationIf {
 public:
  Disposable(const std::string& name, EventLog& log) : name(name), log(log) {}
  ~Disposable() override { log.Add(name + " deleted"); }

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override {
    log.Add(name + " start");
    tx = request;
    // Without a request there is nothing to send and nothing to wait for, so the conversation ends
    // as soon as it has started.
    timeoutMs = request.empty() ? 0 : 3000;
  }
  // Any reply ends it: the answer is consumed, and neither a new request nor a new time is set.
  CReply ConversationProcessReply(const std::string&, std::string&, unsigned&) override { return CReplySend; }
  CReply ConversationTimeout(std::string&, unsigned&) override { return CReplyNotConsumed; }
  void ConversationStop(bool error) override {
    log.Add(name + " stop " + (error ? "1" : "0"));
    // The callback is moved to the stack first because the member is gone after the delete.
    // Nothing below may touch the object.
    std::function<void()> then = std::move(after);
    delete this;
    if (then) then();
  }
  const std::string& Name() const override { return name; }

  std::string request;
  std::function<void()> after;

 private:
  std::string name;
  EventLog& log;
};

// Takes the link through data mode and back: it sends "dial", switches on "CONNECT", sends
// "hangup" when data mode ends, and finishes with the reply to that.
class DataConversation : public DataConversationIf {
 public:
  explicit DataConversation(EventLog& log) : log(log) {}

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override {
    log.Add("D start");
    tx = "dial";
    timeoutMs = 3000;
  }
  CReply ConversationProcessReply(const std::string& packet, std::string& tx, unsigned& timeoutMs) override {
    log.Add("D reply " + packet);
    if (packet == "CONNECT") return CReplyDataMode;
    // "OK" is left over from data mode; the answer to "hangup" ends it.
    tx.clear();
    // For "OK" there is nothing to send but 3000 ms to wait, so the conversation goes on. For
    // "BYE" the time is 0 as well, and it ends.
    timeoutMs = packet == "OK" ? 3000 : 0;
    return CReplySend;
  }
  CReply ConversationTimeout(std::string&, unsigned&) override { return CReplyNotConsumed; }
  void ConversationStop(bool error) override { log.Add(std::string("D stop ") + (error ? "1" : "0")); }
  const std::string& Name() const override { return name; }
  void DataReceived(const char* data, unsigned length) override { log.Add("D data " + std::string(data, length)); }
  void DataModeEnd(int fd, std::string& tx, unsigned& timeoutMs) override {
    // The log text tells whether a usable descriptor was passed, so the test that expects "D data
    // end" checks this too.
    log.Add(fd >= 0 ? "D data end" : "D data end without fd");
    tx = "hangup";
    timeoutMs = 3000;
  }

 private:
  std::string name = "D";
  EventLog& log;
};

// Tests built on this run twice, once on a link that keeps record boundaries and once on a plain
// byte stream.
class SocketTypes : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Links, SocketTypes, ::testing::Values(SOCK_SEQPACKET, SOCK_STREAM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SOCK_STREAM ? "Stream" : "SeqPacket";
                         });

TEST(SocketIO, StartOpensTheLinkOneMillisecondLaterAndAppendsStartFromTheTimer) {
  EngineRig rig;
  rig.Make();
  // The start value of -1 differs from the expected 0, so the check also fails if the lambda never
  // ran.
  int opensInsideStart = -1;
  rig.loop.Run([&] {
    rig.io->Start();
    // This is read in the same callback as Start, before the event thread can serve a timer. A
    // count of 0 therefore proves that the open is put off.
    opensInsideStart = rig.opener.Opens();
  });
  EXPECT_EQ(opensInsideStart, 0);
  ASSERT_TRUE(rig.log.WaitFor("up"));
  EXPECT_EQ(rig.opener.Opens(), 1);
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.io->Connected(); }));

  ScriptConversation& a = rig.Conversation("A");
  int startsInsideAppend = -1;
  rig.loop.Run([&] {
    rig.io->ConversationAppend(&a, SocketIOPriorityNormal);
    startsInsideAppend = a.starts;
  });
  EXPECT_EQ(startsInsideAppend, 0);
  EXPECT_TRUE(rig.log.WaitFor("A stop 0"));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, QueuesServeTheHighestPriorityFirstAndEachInArrivalOrder) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& running = rig.Conversation("R").Ask("r", 5000);
  ASSERT_TRUE(rig.Append(running));
  ASSERT_EQ(rig.opener.Receive(), "r");
  ScriptConversation& first = rig.Conversation("F");
  ScriptConversation& second = rig.Conversation("S");
  ScriptConversation& third = rig.Conversation("T");
  ScriptConversation& low = rig.Conversation("L");
  // All four are queued in one go while R waits for its answer, so none can start before the
  // others are there. They arrive as L, F, S, T and must run as S (high), F and T (normal, in
  // arrival order), then L.
  rig.loop.Run([&] {
    rig.io->ConversationAppend(&low, SocketIOPriorityLow);
    rig.io->ConversationAppend(&first, SocketIOPriorityNormal);
    rig.io->ConversationAppend(&second, SocketIOPriorityHigh);
    rig.io->ConversationAppend(&third, SocketIOPriorityNormal);
  });
  ASSERT_TRUE(rig.opener.Send("done"));
  // L has the lowest priority and runs last, so its end means that all the others are in the log.
  ASSERT_TRUE(rig.log.WaitFor("L stop 0"));
  EXPECT_EQ(rig.log.Only({"R start", "R stop 0", "F start", "S start", "T start", "L start"}),
            (std::vector<std::string>{"R start", "R stop 0", "S start", "F start", "T start", "L start"}));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST_P(SocketTypes, RepliesGoToTheRunningConversationAndTheRestToTheManager) {
  EngineRig rig(GetParam());
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& a = rig.Conversation("A").Ask("ping", 3000);
  ASSERT_TRUE(rig.Append(a));
  ASSERT_EQ(rig.opener.Receive(), "ping");
  ASSERT_TRUE(rig.opener.Send("pong"));
  ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
  EXPECT_TRUE(rig.log.Has("A reply pong"));

  // Nothing runs: the packet is unsolicited.
  ASSERT_TRUE(rig.opener.Send("hello"));
  EXPECT_TRUE(rig.log.WaitFor("notify hello"));

  // A packet that the running conversation does not take goes on too.
  ScriptConversation& b = rig.Conversation("B").Ask("question", 3000);
  // "noise" is declined and goes on to the manager while B keeps running; "answer" is taken, ends
  // B, and must not reach the manager.
  b.onReply = [](const std::string& packet, std::string&, unsigned&) {
    return packet == "answer" ? CReplySend : CReplyNotConsumed;
  };
  ASSERT_TRUE(rig.Append(b));
  ASSERT_EQ(rig.opener.Receive(), "question");
  ASSERT_TRUE(rig.opener.Send("noise"));
  ASSERT_TRUE(rig.log.WaitFor("notify noise"));
  ASSERT_TRUE(rig.opener.Send("answer"));
  EXPECT_TRUE(rig.log.WaitFor("B stop 0"));
  EXPECT_EQ(rig.log.Count("notify answer"), 0u);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST_P(SocketTypes, EndOfFileReopensAndRunsTheInitialConversationBeforeTheQueue) {
  EngineRig rig(GetParam());
  ScriptConversation& initial = rig.Conversation("I").Ask("init", 3000);
  Options options;
  options.initial = &initial;
  rig.Make(options);
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.opener.Receive(), "init");
  ASSERT_TRUE(rig.opener.Send("ready"));
  ASSERT_TRUE(rig.log.WaitFor("I stop 0"));

  ScriptConversation& a = rig.Conversation("A").Ask("a", 5000);
  ScriptConversation& b = rig.Conversation("B");
  ASSERT_TRUE(rig.Append(a));
  ASSERT_EQ(rig.opener.Receive(), "a");
  // B is queued behind the running A when the link drops. A is stopped with error and not run
  // again, while B stays in the queue for the next link.
  ASSERT_TRUE(rig.Append(b));
  rig.opener.HangUp();
  ASSERT_TRUE(rig.log.WaitFor("I start", 2));
  ASSERT_EQ(rig.opener.Receive(), "init");
  // The initial conversation is still waiting for "ready", so B cannot start in the meantime and
  // the check does not depend on timing.
  EXPECT_FALSE(rig.log.Has("B start")) << "the initial conversation runs first";
  ASSERT_TRUE(rig.opener.Send("ready"));
  ASSERT_TRUE(rig.log.WaitFor("B stop 0"));
  EXPECT_EQ(rig.log.Only({"A start", "A stop 1", "down", "up", "I start", "I stop 0", "B start"}),
            (std::vector<std::string>{"up", "I start", "I stop 0", "A start", "A stop 1", "down", "up", "I start",
                                      "I stop 0", "B start"}));
  // The link was opened twice but closed once, because the second one is still open here.
  EXPECT_EQ(rig.opener.Opens(), 2);
  EXPECT_EQ(rig.opener.Closes(), 1);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, ReopenReplyClosesAndReopensAfterItsDelayKeepingTheQueue) {
  struct Case {
    unsigned delayMs;
    long atLeastMs;
  };
  // Without a delay only the order of events is checked. For a delay of 300 ms the gap must be at
  // least 250, which leaves 50 ms of tolerance.
  for (const Case& c : {Case{0, 0}, Case{300, 250}}) {
    SCOPED_TRACE(c.delayMs);
    // The hook writes the list on the event thread, so it needs the lock. Both are declared before
    // the rig and so outlive it.
    std::mutex m;
    std::vector<Clock::time_point> changes;
    EngineRig rig;
    rig.Make();
    rig.manager.onStateChange = [&](bool) {
      std::lock_guard<std::mutex> guard(m);
      changes.push_back(Clock::now());
    };
    rig.StartAndWaitUp();
    ScriptConversation& a = rig.Conversation("A").Ask("a", 5000);
    a.onReply = [&c](const std::string&, std::string&, unsigned& timeoutMs) {
      // Together with the reopen answer, the time is not a wait for a reply but the delay before
      // the link is opened again.
      timeoutMs = c.delayMs;
      return CReplyReopen;
    };
    int opensAtStop = -1;
    a.onStop = [&](bool) { opensAtStop = rig.opener.Opens(); };
    ScriptConversation& b = rig.Conversation("B");
    ASSERT_TRUE(rig.Append(a));
    ASSERT_EQ(rig.opener.Receive(), "a");
    ASSERT_TRUE(rig.Append(b));
    ASSERT_TRUE(rig.opener.Send("go away"));
    ASSERT_TRUE(rig.log.WaitFor("B stop 0"));
    EXPECT_EQ(opensAtStop, 1) << "the reopen waits for the timer";
    EXPECT_EQ(rig.log.Only({"A stop 1", "down", "up", "B start"}),
              (std::vector<std::string>{"up", "A stop 1", "down", "up", "B start"}));
    std::vector<Clock::time_point> seen;
    {
      std::lock_guard<std::mutex> guard(m);
      seen = changes;
    }
    ASSERT_EQ(seen.size(), 3u);
    // The three recorded changes are up, down and up, so the gap between the last two is how long
    // the link was closed.
    long gap = std::chrono::duration_cast<milliseconds>(seen[2] - seen[1]).count();
    EXPECT_GE(gap, c.atLeastMs);
    EXPECT_LT(gap, 2000);
    EXPECT_EQ(rig.Asserts(), 0u);
  }
}

TEST(SocketIO, UnhandledTimeoutIsReportedAndTheNextConversationStarts) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& a = rig.Conversation("A").Ask("a", 50);
  ScriptConversation& b = rig.Conversation("B");
  rig.loop.Run([&] {
    rig.io->ConversationAppend(&a, SocketIOPriorityNormal);
    rig.io->ConversationAppend(&b, SocketIOPriorityNormal);
  });
  ASSERT_TRUE(rig.log.WaitFor("B stop 0"));
  EXPECT_EQ(rig.out.Count("SocketIO link: unexpected timeout running A\n"), 1u);
  // The conversation is asked first. As it does not handle the timeout, the manager is told, and
  // only then does A stop, without the error flag. B starts after that, and the link stays open.
  EXPECT_EQ(rig.log.Only({"A timeout", "unexpected timeout", "A stop 0", "B start"}),
            (std::vector<std::string>{"A timeout", "unexpected timeout", "A stop 0", "B start"}));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, HandledTimeoutsSendTheNextRequestOrWaitLonger) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  // A retries once on its timeout, then gives up quietly.
  ScriptConversation& a = rig.Conversation("A").Ask("first", 50);
  int timeouts = 0;
  a.onTimeout = [&timeouts](std::string& tx, unsigned& timeoutMs) {
    if (++timeouts == 1) {
      tx = "again";
      timeoutMs = 50;
    }
    // The first timeout sets a new request and time, so A goes on. The second leaves both alone,
    // and with nothing to send or wait for A ends. Since the timeout counts as handled, no
    // unexpected timeout is reported.
    return CReplySend;
  };
  ASSERT_TRUE(rig.Append(a));
  EXPECT_EQ(rig.opener.Receive(), "first");
  EXPECT_EQ(rig.opener.Receive(), "again");
  ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
  EXPECT_EQ(rig.log.Count("A timeout"), 2u);

  // Nothing to send after a reply, but a time: it waits that long more.
  ScriptConversation& b = rig.Conversation("B").Ask("b", 3000);
  // The waited time is written on the event thread and read by the test, so it is atomic. The
  // moment of the reply is used only inside the two hooks, which share one thread.
  std::atomic<long> waited{-1};
  Clock::time_point replied;
  b.onReply = [&](const std::string&, std::string&, unsigned& timeoutMs) {
    replied = Clock::now();
    timeoutMs = 200;
    return CReplySend;
  };
  b.onTimeout = [&](std::string&, unsigned&) {
    waited = std::chrono::duration_cast<milliseconds>(Clock::now() - replied).count();
    return CReplySend;
  };
  ASSERT_TRUE(rig.Append(b));
  ASSERT_EQ(rig.opener.Receive(), "b");
  ASSERT_TRUE(rig.opener.Send("partial"));
  ASSERT_TRUE(rig.log.WaitFor("B stop 0"));
  EXPECT_GE(waited.load(), 150);
  // Less than 2000 ms shows that the 200 from the reply replaced the 3000 given with the request.
  EXPECT_LT(waited.load(), 2000);
  EXPECT_EQ(rig.log.Count("unexpected timeout"), 0u);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, ConversationsThatEndAtOnceAreWorkedThroughInOneGo) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& running = rig.Conversation("R").Ask("r", 5000);
  ASSERT_TRUE(rig.Append(running));
  ASSERT_EQ(rig.opener.Receive(), "r");
  // Many conversations with nothing to send: no recursion per conversation.
  std::vector<ScriptConversation*> quick;
  // Each of these ends within its own start. If every end started the next one by a nested call,
  // the stack would grow with the length of the queue.
  for (int i = 0; i < 2000; ++i) quick.push_back(&rig.Conversation("Q" + std::to_string(i)));
  ScriptConversation& last = rig.Conversation("Z").Ask("z", 3000);
  rig.loop.Run([&] {
    for (ScriptConversation* q : quick) rig.io->ConversationAppend(q, SocketIOPriorityNormal);
    rig.io->ConversationAppend(&last, SocketIOPriorityNormal);
  });
  ASSERT_TRUE(rig.opener.Send("done"));
  EXPECT_EQ(rig.opener.Receive(), "z");
  // A sample stands for the 4000 start and stop entries of the quick ones: the first two
  // conversations, the last, and Z behind them.
  EXPECT_EQ(rig.log.Only({"R stop 0", "Q0 start", "Q0 stop 0", "Q1 start", "Q1999 stop 0", "Z start"}),
            (std::vector<std::string>{"R stop 0", "Q0 start", "Q0 stop 0", "Q1 start", "Q1999 stop 0", "Z start"}));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, WriteFailures) {
  struct Case {
    const char* what;
    int result;
    int err;
    const char* line;  // printed, or null
    bool reopens;
  };
  // Only an interrupted write keeps the link, and the bytes wait for the next writable event.
  // "Would block" is treated like a broken link: A is stopped with error and the link is reopened.
  // A write of 0 bytes is printed as end of file.
  const Case cases[] = {
      {"interrupted", -1, EINTR, nullptr, false},
      {"would block", -1, EAGAIN, "SocketIO link: write error: Resource temporarily unavailable\n", true},
      {"broken", -1, EPIPE, "SocketIO link: write error: Broken pipe\n", true},
      {"nothing written", 0, 0, "SocketIO link: write error, EOF \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRig rig;
    rig.Make();
    rig.StartAndWaitUp();
    // The fault is set once the link is up and before the append, so it hits the write of the
    // request. It applies once; the interrupted case relies on the next write succeeding.
    rig.opener.FailWrite(c.result, c.err);
    ScriptConversation& a = rig.Conversation("A").Ask("request", 5000);
    ASSERT_TRUE(rig.Append(a));
    if (c.reopens) {
      ASSERT_TRUE(rig.log.WaitFor("up", 2));
      EXPECT_EQ(rig.log.Only({"A stop 1", "down", "up"}), (std::vector<std::string>{"up", "A stop 1", "down", "up"}));
      // The request must not turn up on the new link: A was stopped with error, and its bytes are
      // not sent again.
      EXPECT_EQ(rig.opener.Receive(200), "") << "the unsent bytes went with the link";
    } else {
      EXPECT_EQ(rig.opener.Receive(), "request") << "the unsent bytes are written on the next writable event";
      EXPECT_EQ(rig.opener.Opens(), 1);
      EXPECT_FALSE(rig.log.Has("A stop 1"));
    }
    if (c.line) {
      EXPECT_EQ(rig.out.Count(c.line), 1u);
    }
    EXPECT_EQ(rig.Asserts(), 0u);
  }
}

TEST(SocketIO, MandatoryLinkRetriesAFailedOpenEveryTenSeconds) {
  EngineRig rig;
  rig.opener.FailOpens(FakeOpener::kAlways);
  Options options;
  options.mandatory = true;
  rig.Make(options);
  const std::string failure = "Socket IO link: failed to open fake: Connection refused\n";
  rig.loop.Run([&] { rig.io->Start(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.out.Count(failure) == 1; }));
  // A retry without the ten-second pause would print a second failure within this time.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rig.out.Count(failure), 1u);

  // Shifting the clock makes the retry due without a real wait, and the empty Run after it gets
  // the event thread going so that it looks at its timers again.
  SetClockOffsetMilliSeconds(10000);
  rig.loop.Run([] {});
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count(failure) == 2; }));

  rig.opener.FailOpens(0);
  // The second failure happened with the clock ten seconds ahead, so the next attempt is due at
  // twenty.
  SetClockOffsetMilliSeconds(20000);
  rig.loop.Run([] {});
  EXPECT_TRUE(rig.log.WaitFor("up"));
  EXPECT_EQ(rig.out.Count(failure), 2u);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, LinkThatIsNotMandatoryFailsToOpenQuietly) {
  EngineRig rig;
  // Only the first open fails. The link still stays down until ReconnectFd asks for it, so an
  // optional link is not retried within the wait below.
  rig.opener.FailOpens(1);
  rig.Make();
  rig.loop.Run([&] { rig.io->Start(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.opener.Opens() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.out.Count("failed to open"), 0u);
  EXPECT_FALSE(rig.log.Has("up"));
  // The owner asks for the link again.
  rig.loop.Run([&] { rig.io->ReconnectFd(); });
  EXPECT_TRUE(rig.log.WaitFor("up"));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, PowerOnSelfTest) {
  struct Case {
    bool mandatory;
    bool fails;
    bool passes;
    int opens;
  };
  // A mandatory link that fails gives one open and a failed test; one that works is opened and
  // closed again. A link that is not mandatory passes with 0 opens, even though its opener would
  // fail.
  for (const Case& c : {Case{true, true, false, 1}, Case{true, false, true, 1}, Case{false, true, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.mandatory) + std::to_string(c.fails));
    EngineRig rig;
    if (c.fails) rig.opener.FailOpens(FakeOpener::kAlways);
    Options options;
    options.mandatory = c.mandatory;
    rig.Make(options);
    EXPECT_EQ(rig.Ask<bool>([&] { return rig.io->POST(); }), c.passes);
    EXPECT_EQ(rig.opener.Opens(), c.opens);
    // A failed open leaves nothing to close. A passed test closes what it opened, so it leaves no
    // link behind.
    EXPECT_EQ(rig.opener.Closes(), c.passes ? c.opens : 0);
    EXPECT_EQ(rig.out.Count("SocketIO link: POST failed, Connection refused\n"), c.passes ? 0u : 1u);
    EXPECT_FALSE(rig.log.Has("up")) << "the test reports no link state";
  }
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  // A started engine refuses the self-test with an assertion and does not touch its open link.
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->POST(); }));
  EXPECT_EQ(rig.out.Count(kEngineAssert), 1u);
}

TEST(SocketIO, StoppedEngineOnlyQueuesAndRunsTheQueueAfterTheNextStart) {
  EngineRig rig;
  ScriptConversation& initial = rig.Conversation("I");
  Options options;
  options.initial = &initial;
  rig.Make(options);

  // Queued before the first start: the link stays closed.
  ScriptConversation& early = rig.Conversation("E");
  // Being stopped is no reason to refuse a conversation: the append succeeds, and E waits in the
  // queue until the link is up.
  EXPECT_TRUE(rig.Append(early));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.opener.Opens(), 0);
  EXPECT_FALSE(rig.log.Has("E start"));
  rig.StartAndWaitUp();
  ASSERT_TRUE(rig.log.WaitFor("E stop 0"));

  // Stopped while a conversation runs: it stops with error, the link stays
  // closed, and what is queued meanwhile waits.
  ScriptConversation& a = rig.Conversation("A").Ask("a", 5000);
  ASSERT_TRUE(rig.Append(a));
  ASSERT_EQ(rig.opener.Receive(), "a");
  rig.loop.Run([&] { rig.io->Stop(); });
  // The log is read without waiting, because Stop ends the conversation and reports the link down
  // before it returns.
  EXPECT_TRUE(rig.log.Has("A stop 1"));
  EXPECT_TRUE(rig.log.Has("down"));
  ScriptConversation& b = rig.Conversation("B");
  EXPECT_TRUE(rig.Append(b));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.opener.Opens(), 1);
  EXPECT_FALSE(rig.log.Has("B start"));
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->Connected(); }));

  rig.loop.Run([&] { rig.io->Start(); });
  ASSERT_TRUE(rig.log.WaitFor("B stop 0"));
  EXPECT_EQ(rig.log.Only({"up", "down", "I start", "E start", "B start"}),
            (std::vector<std::string>{"up", "I start", "E start", "down", "up", "I start", "B start"}));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, QueueBookkeeping) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& running = rig.Conversation("R").Ask("r", 5000);
  ScriptConversation& waiting = rig.Conversation("W");
  ASSERT_TRUE(rig.Append(running));
  ASSERT_EQ(rig.opener.Receive(), "r");
  // All steps share one callback. The event thread cannot start or finish a conversation between
  // them, so each result depends only on the calls before it.
  rig.loop.Run([&] {
    SocketIO& io = *rig.io;
    bool queued = false;
    EXPECT_TRUE(io.ConversationAppend(&waiting, SocketIOPriorityLow));
    EXPECT_TRUE(io.ConversationQueued(&running));
    EXPECT_TRUE(io.ConversationQueued(&waiting));
    EXPECT_FALSE(io.CanStopNow());

    // The return value says whether the conversation is out of the engine afterwards, the flag
    // whether it was there before. R gives false and true, W true and true, and W again, like
    // null, true and false.
    EXPECT_FALSE(io.ConversationRemove(&running, queued)) << "the running one keeps running";
    EXPECT_TRUE(queued);
    EXPECT_TRUE(io.ConversationRemove(&waiting, queued));
    EXPECT_TRUE(queued);
    EXPECT_TRUE(io.ConversationRemove(&waiting, queued));
    EXPECT_FALSE(queued);
    EXPECT_TRUE(io.ConversationRemove(nullptr, queued));
    EXPECT_FALSE(queued);

    // The running conversation counts as queued, and so does one waiting at a different priority,
    // as the third call shows.
    EXPECT_FALSE(io.ConversationAppendIfNotQueued(&running, SocketIOPriorityNormal));
    EXPECT_TRUE(io.ConversationAppendIfNotQueued(&waiting, SocketIOPriorityNormal));
    EXPECT_FALSE(io.ConversationAppendIfNotQueued(&waiting, SocketIOPriorityHigh));
    EXPECT_TRUE(io.ConversationAppend(&waiting, SocketIOPriorityHigh)) << "a plain append queues it twice";
    // W sits in the normal and in the high queue at this point, and one call takes out both
    // entries.
    EXPECT_EQ(io.ConversationRemoveQueued(&waiting), 2u);
    EXPECT_FALSE(io.ConversationQueued(&waiting));

    // Refusing here is normal operation and raises no assertion. The zero count after it makes
    // sure that the 2 at the end come from the null pointer and the priority out of range.
    io.RejectNewConversations();
    EXPECT_FALSE(io.ConversationAppend(&waiting, SocketIOPriorityNormal));
    io.AcceptNewConversations();
    EXPECT_EQ(rig.out.Count("ASSERT FAILED"), 0u);
    EXPECT_FALSE(io.ConversationAppend(nullptr, SocketIOPriorityNormal));
    EXPECT_FALSE(io.ConversationAppend(&waiting, static_cast<SocketIOPriority>(3)));
    EXPECT_FALSE(io.ConversationQueued(&waiting));
  });
  EXPECT_EQ(rig.out.Count(kEngineAssert), 2u);
}

TEST(SocketIO, OnlyTheInitialConversationLetsTheEngineStopEarly) {
  EngineRig rig;
  ScriptConversation& initial = rig.Conversation("I").Ask("init", 5000);
  Options options;
  options.initial = &initial;
  rig.Make(options);
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.io->CanStopNow(); })) << "closed";
  ScriptConversation& queued = rig.Conversation("Q").Ask("q", 5000);
  // Queued before the start, so Q is already waiting behind the initial conversation when the link
  // comes up.
  rig.Append(queued);
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.opener.Receive(), "init");
  // Q is queued at this moment, and the engine may stop all the same: what waits behind an
  // unfinished initial conversation does not hold up the stop. Once Q itself runs, it does.
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.io->CanStopNow(); })) << "the initial conversation runs";
  ASSERT_TRUE(rig.opener.Send("ok"));
  ASSERT_EQ(rig.opener.Receive(), "q");
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->CanStopNow(); }));
  ASSERT_TRUE(rig.opener.Send("ok"));
  ASSERT_TRUE(rig.log.WaitFor("Q stop 0"));
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.io->CanStopNow(); })) << "idle and nothing queued";
}

TEST(SocketIO, ConversationsMayDeleteThemselvesQueueOthersAndStopTheEngine) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  // The rig does not own these. Each frees itself in its stop call, so the engine must not use the
  // pointer after that call.
  Disposable* first = new Disposable("D1", rig.log);
  Disposable* second = new Disposable("D2", rig.log);
  first->request = "d1";
  // This runs inside the stop call of D1, when D1 is already freed, and puts D2 in the queue while
  // the engine is still finishing with D1.
  first->after = [&] { rig.io->ConversationAppend(second, SocketIOPriorityNormal); };
  ASSERT_TRUE(rig.Append(*first));
  ASSERT_EQ(rig.opener.Receive(), "d1");
  ASSERT_TRUE(rig.opener.Send("ok"));
  ASSERT_TRUE(rig.log.WaitFor("D2 deleted"));
  EXPECT_EQ(rig.log.Only({"D1 stop 0", "D1 deleted", "D2 start", "D2 stop 0", "D2 deleted"}),
            (std::vector<std::string>{"D1 stop 0", "D1 deleted", "D2 start", "D2 stop 0", "D2 deleted"}));

  // Deleted when the link closes under it.
  Disposable* third = new Disposable("D3", rig.log);
  third->request = "d3";
  ASSERT_TRUE(rig.Append(*third));
  ASSERT_EQ(rig.opener.Receive(), "d3");
  rig.opener.HangUp();
  ASSERT_TRUE(rig.log.WaitFor("D3 deleted"));
  ASSERT_TRUE(rig.log.WaitFor("up", 2));

  // Asks for a new link while the close stops it: the close is reported
  // first, then one new link.
  ScriptConversation& reconnecting = rig.Conversation("C").Ask("c", 5000);
  reconnecting.onStop = [&](bool error) {
    if (error) rig.io->ReconnectFd();
  };
  ASSERT_TRUE(rig.Append(reconnecting));
  ASSERT_EQ(rig.opener.Receive(), "c");
  rig.opener.HangUp();
  ASSERT_TRUE(rig.log.WaitFor("up", 3));
  std::this_thread::sleep_for(milliseconds(50));
  // There is one open at the start, one after D3 lost its link and one after C lost its own. The
  // reconnect asked for during the close does not add a fourth.
  EXPECT_EQ(rig.opener.Opens(), 3);
  EXPECT_EQ(rig.log.Only({"down", "up"}), (std::vector<std::string>{"up", "down", "up", "down", "up"}));

  // Stops the engine from inside its reply: what it answers is dropped and
  // the link is not opened again.
  ScriptConversation& stopper = rig.Conversation("S").Ask("s", 5000);
  stopper.onReply = [&](const std::string&, std::string& tx, unsigned& timeoutMs) {
    // The engine is stopped while its own call into the conversation is still on the stack, so it
    // has to check its state again before it uses the answer.
    rig.io->Stop();
    tx = "late";
    timeoutMs = 10;
    return CReplySend;
  };
  ASSERT_TRUE(rig.Append(stopper));
  ASSERT_EQ(rig.opener.Receive(), "s");
  ASSERT_TRUE(rig.opener.Send("bye"));
  ASSERT_TRUE(rig.log.WaitFor("S stop 1"));
  // This is longer than the 10 ms set in the reply, so a timer armed by mistake, or a reopen,
  // would have shown itself.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rig.opener.Opens(), 3);
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->Started(); }));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, EchoOfTheRequestIsDroppedOnce) {
  for (bool echoCancel : {true, false}) {
    SCOPED_TRACE(echoCancel);
    EngineRig rig;
    Options options;
    options.echo = echoCancel;
    rig.Make(options);
    rig.StartAndWaitUp();
    // The device echoes "AT" without the line end, so the echo must be recognised although the
    // request was "AT\r\n".
    ScriptConversation& a = rig.Conversation("A").Ask("AT\r\n", 3000);
    a.onReply = [](const std::string& packet, std::string&, unsigned& timeoutMs) {
      if (packet != "OK") timeoutMs = 3000;
      return CReplySend;
    };
    ASSERT_TRUE(rig.Append(a));
    ASSERT_EQ(rig.opener.Receive(), "AT\r\n");
    for (const char* packet : {"AT", "AT", "OK"}) ASSERT_TRUE(rig.opener.Send(packet));
    ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
    // Of the packets AT, AT and OK, cancelling drops the first as the echo and delivers the second
    // as a reply, which gives 1. Without it both are delivered, which gives 2.
    EXPECT_EQ(rig.log.Count("A reply AT"), echoCancel ? 1u : 2u);
  }
}

TEST(SocketIO, LinesAreCutByTheNewLinePacketiser) {
  EngineRig rig(SOCK_STREAM);
  Options options;
  options.newLines = true;
  rig.Make(options);
  rig.StartAndWaitUp();
  ScriptConversation& a = rig.Conversation("A").Ask("AT\r", 3000);
  a.onReply = [](const std::string& packet, std::string&, unsigned& timeoutMs) {
    // Any line but "ERROR" asks for more time, so A is still running when the second line of the
    // same read is handed over.
    if (packet != "ERROR") timeoutMs = 3000;
    return CReplySend;
  };
  ASSERT_TRUE(rig.Append(a));
  ASSERT_EQ(rig.opener.Receive(), "AT\r");
  // Both lines arrive in one write. Cutting the first must leave the second in the buffer as a
  // packet of its own.
  ASSERT_TRUE(rig.opener.Send("OK\r\nERROR\r\n"));
  ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
  EXPECT_EQ(rig.log.Only({"A reply OK", "A reply ERROR"}), (std::vector<std::string>{"A reply OK", "A reply ERROR"}));

  // An empty line makes no packet; the lines behind it in the same read
  // are cut at once, without waiting for the device to send again.
  ASSERT_TRUE(rig.opener.Send("ONE\r\n\r\nTWO\r\n"));
  ASSERT_TRUE(rig.log.WaitFor("notify TWO"));
  // The line ends in front come in both orders and make no packet of their own, so "THREE" is
  // still cut as a clean line.
  ASSERT_TRUE(rig.opener.Send("\r\n\r\n\n\rTHREE\r\n"));
  ASSERT_TRUE(rig.log.WaitFor("notify THREE"));
  EXPECT_EQ(rig.log.Only({"notify ONE", "notify TWO", "notify THREE"}),
            (std::vector<std::string>{"notify ONE", "notify TWO", "notify THREE"}));
}

TEST(SocketIO, EachReadIsOnePacketForTheAllDataPacketiser) {
  EngineRig rig(SOCK_STREAM);
  rig.Make();
  rig.StartAndWaitUp();
  // The device sends twice while the engine is busy: one read takes both.
  rig.loop.Post([&] {
    // The event thread is busy with this callback, so the engine cannot read between the two
    // sends.
    rig.opener.Send("one");
    rig.opener.Send("two");
    std::this_thread::sleep_for(milliseconds(20));
  });
  // A byte stream keeps no boundary between the sends, and this packetiser hands on whatever one
  // read returns, so both words form one packet.
  EXPECT_TRUE(rig.log.WaitFor("notify onetwo"));
}

TEST_P(SocketTypes, FloodingDeviceDoesNotStarveTheEventThread) {
  EngineRig rig(GetParam());
  rig.Make();
  rig.StartAndWaitUp();
  std::atomic<bool> flooding{true};
  // The descriptor is fetched up front, so the flooding thread works on a plain number and never
  // calls the opener.
  const int device = rig.opener.Peer();
  std::thread flood([&] {
    // The sends do not block, so the loop sees the flag change even when the socket buffer is
    // full. A blocking send could keep the join below waiting.
    const std::string chunk(1400, 'x');
    while (flooding) send(device, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 5; ++i) {
    auto before = Clock::now();
    // An empty round trip takes as long as the event thread needs to get round to other work. An
    // engine that read until the socket was empty might never return while the flood goes on.
    rig.loop.Run([] {});
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - before).count(), 2000);
  }
  flooding = false;
  flood.join();
  ScriptConversation& a = rig.Conversation("A").Ask("still here", 3000);
  ASSERT_TRUE(rig.Append(a));
  // The device side may still hold flood bytes written before the request.
  EXPECT_TRUE(WaitUntil([&] { return rig.opener.ReceiveAll(50).find("still here") != std::string::npos; }));
}

TEST(SocketIO, GarbageWithoutLineEndsIsDroppedBeyondTheLimit) {
  EngineRig rig(SOCK_STREAM);
  Options options;
  options.newLines = true;
  rig.Make(options);
  rig.StartAndWaitUp();
  // Twenty of these make 80000 bytes without a line end, which is more than the engine keeps.
  const std::string garbage(4000, 'g');
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.opener.Send(garbage));
    // The short pause lets the engine read between the sends, so the socket buffer does not fill
    // up.
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(WaitUntil([&] { return rig.out.Count("SocketIO link: discarding ") >= 1; }));
  // The line end in front closes whatever garbage is still buffered, so "OK" begins a line of its
  // own.
  ASSERT_TRUE(rig.opener.Send("\r\nOK\r\n"));
  EXPECT_TRUE(rig.log.WaitFor("notify OK"));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, DataModeHandsTheLinkToOneConversation) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  // It is declared after the rig and destroyed before it, so the engine must be done with it by
  // then. The wait for "D stop 0" takes care of that.
  DataConversation data(rig.log);
  ASSERT_TRUE(rig.Append(data));
  ASSERT_EQ(rig.opener.Receive(), "dial");
  ASSERT_TRUE(rig.opener.Send("CONNECT"));
  // The switch happens on the event thread some time after the send. Raw bytes sent earlier could
  // still be handled as a reply.
  ASSERT_TRUE(WaitUntil([&] { return rig.Ask<bool>([&] { return rig.io->IsInDataMode(); }); }));
  ASSERT_TRUE(rig.opener.Send("raw bytes"));
  ASSERT_TRUE(rig.log.WaitFor("D data raw bytes"));
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.io->AppendTxData("out", 3); }));
  EXPECT_EQ(rig.opener.Receive(), "out");
  // Leave data mode; "OK" already belongs to conversation mode.
  rig.loop.Run([&] { rig.io->SetConversationMode("OK", 2, 3000); });
  EXPECT_EQ(rig.opener.Receive(), "hangup");
  ASSERT_TRUE(rig.opener.Send("BYE"));
  ASSERT_TRUE(rig.log.WaitFor("D stop 0"));
  EXPECT_EQ(rig.log.Only({"D data end", "D reply OK", "D reply BYE", "D stop 0"}),
            (std::vector<std::string>{"D data end", "D reply OK", "D reply BYE", "D stop 0"}));
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->IsInDataMode(); }));
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->AppendTxData("x", 1); })) << "not in data mode";
  EXPECT_EQ(rig.Asserts(), 0u) << rig.out.Text();
}

TEST(SocketIO, PausedTxWritesNothingUntilResumed) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  ScriptConversation& a = rig.Conversation("A").Ask("held", 3000);
  rig.loop.Run([&] {
    // Pausing and queueing share one callback, so no byte can leave before the pause takes effect.
    rig.io->PauseTx(true);
    rig.io->ConversationAppend(&a, SocketIOPriorityNormal);
  });
  // The 1 ms start hop stands still too.
  EXPECT_EQ(rig.opener.Receive(100), "");
  // Resuming is enough to start the waiting conversation; nothing has to be queued again.
  rig.loop.Run([&] { rig.io->PauseTx(false); });
  EXPECT_EQ(rig.opener.Receive(), "held");
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketIO, ControlLinesNeedASerialChannelWithControlLines) {
  EngineRig rig;
  rig.Make();
  rig.StartAndWaitUp();
  // The link is open, but a socketpair is no serial line, so both calls report failure.
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->AssertControlLines(1); }));
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->ClearControlLines(1); }));
}

TEST(SocketIO, DiagnosticLines) {
  {
    EngineRig rig;
    rig.manager.extended = true;
    Options options;
    options.text = true;
    rig.Make(options);
    rig.StartAndWaitUp();
    // The request has no carriage return at its end, which brings out the warning among the
    // expected lines.
    ScriptConversation& a = rig.Conversation("A").Ask("AT", 3000);
    ASSERT_TRUE(rig.Append(a));
    ASSERT_EQ(rig.opener.Receive(), "AT");
    ASSERT_TRUE(rig.opener.Send("OK"));
    ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
    for (const char* line :
         {"SocketIO link: starting conversation A\n", "SocketIO link: Appending AT\n",
          "SocketIO link: Warning last character is NOT '\\r'\n", "SocketIO link: wrote: AT\n",
          "SocketIO link: read: OK\n", "SocketIO link: stopping conversation A\n"})
      EXPECT_EQ(rig.out.Count(line), 1u) << line;
  }
  {
    EngineRig rig;
    rig.manager.extended = true;
    rig.Make();
    rig.StartAndWaitUp();
    ScriptConversation& a = rig.Conversation("A").Ask("AB", 3000);
    ASSERT_TRUE(rig.Append(a));
    ASSERT_EQ(rig.opener.Receive(), "AB");
    ASSERT_TRUE(rig.opener.Send("CD"));
    ASSERT_TRUE(rig.log.WaitFor("A stop 0"));
    // Without the text option the same events are printed as byte counts, with a hex dump beside
    // them: "AB" shows as 41 42.
    for (const char* line : {"SocketIO link: Appending: 2\n", "SocketIO link: wrote 2 bytes\n",
                             "SocketIO link: read: 2\n", "00000000 41 42"})
      EXPECT_EQ(rig.out.Count(line), 1u) << line;
  }
  {
    EngineRig rig;
    rig.debug = true;
    rig.Make();
    rig.StartAndWaitUp();
    ScriptConversation& a = rig.Conversation("A").Ask("a", 5000);
    ASSERT_TRUE(rig.Append(a));
    ASSERT_EQ(rig.opener.Receive(), "a");
    // Losing the link is printed as a communication error during A, while the Stop further down is
    // printed as stopping during B.
    rig.opener.HangUp();
    ASSERT_TRUE(rig.log.WaitFor("up", 2));
    ScriptConversation& b = rig.Conversation("B").Ask("b", 5000);
    ASSERT_TRUE(rig.Append(b));
    ASSERT_EQ(rig.opener.Receive(), "b");
    rig.loop.Run([&] { rig.io->Stop(); });
    EXPECT_EQ(rig.out.Count("SocketIO link: communication error to module during conversation A\n"), 1u);
    EXPECT_EQ(rig.out.Count("SocketIO link: communication to module stopping during conversation B\n"), 1u);
    // The debug flag alone prints only the two lines above; the start and stop of conversations
    // need the manager's extended setting.
    EXPECT_EQ(rig.out.Count("starting conversation"), 0u) << "extended lines only under ExtendedDebug";
  }
}

}  // namespace
}  // namespace kv_test
