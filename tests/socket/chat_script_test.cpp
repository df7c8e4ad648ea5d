// Chat scripts: the stepping rules called directly, and whole scripts run
// by a real I/O engine against a fake modem at the far end of a stream
// socketpair, with the engine cutting lines.

#include "socket/chat-script.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine-fakes.h"
#include "socket/socket-io.h"
#include "socket/socket-utils.h"

namespace kv_test {
namespace {

using namespace kv::socket;
using kv::socket::utils::ChatScript;
using kv::socket::utils::NewLinePacketiser;
using std::chrono::milliseconds;

// Runs chat scripts, paired lists of replies to wait for and requests to send, in two ways. The
// first tests call the script's start, reply and timeout entry points by hand and compare the
// code, text and timeout handed back. The others queue the script on a real SocketIO, which calls
// those entry points on the loop's thread while the test or a modem thread plays the device. There
// a second conversation is queued behind the script, and its start in the log marks the script's
// end. Captured stdout tells the script's own assertions, which begin with this prefix, from
// others.
const char kChatAssert[] = "ASSERT FAILED: \tsocket/chat-script:";

// ---- the stepping rules, without an engine

struct Step {
  CReply code;
  std::string tx;
  unsigned timeoutMs;
};

Step Reply(ChatScript& chat, const std::string& packet) {
  // The outputs are filled with junk first, so a call that forgets to set one of them fails the
  // comparison.
  Step s{CReplyNotConsumed, "junk", 77};
  s.code = chat.ConversationProcessReply(packet, s.tx, s.timeoutMs);
  return s;
}

Step Timeout(ChatScript& chat) {
  Step s{CReplyNotConsumed, "junk", 77};
  s.code = chat.ConversationTimeout(s.tx, s.timeoutMs);
  return s;
}

Step Start(ChatScript& chat) {
  Step s{CReplyNotConsumed, "junk", 77};
  chat.ConversationStart(s.tx, s.timeoutMs);
  // ConversationStart returns no code. This one is filled in so that a start can go through
  // ExpectStep like the other calls.
  s.code = CReplySend;
  return s;
}

void ExpectStep(const Step& s, CReply code, const std::string& tx, unsigned timeoutMs) {
  EXPECT_EQ(s.code, code);
  EXPECT_EQ(s.tx, tx);
  EXPECT_EQ(s.timeoutMs, timeoutMs);
}

TEST(ChatScriptSteps, SingleExchangeSendsAtStartAndEndsOnTheReply) {
  // In order: delete on stop, name, exact match, request, reply, step timeout in milliseconds, and
  // whether an error result ends the script.
  ChatScript chat(false, "chat", false, "AT\r", "OK", 500, true);
  EXPECT_TRUE(chat.ValidateObject());
  ExpectStep(Start(chat), CReplySend, "AT\r", 500);
  EXPECT_FALSE(chat.ConversationFinished());
  ExpectStep(Reply(chat, "OK extra"), CReplySend, "", 0);
  EXPECT_TRUE(chat.ConversationFinished());
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptSteps, ExactMatchWantsTheWholeLine) {
  ChatScript chat(false, "chat", true, "AT\r", "OK", 500, true);
  Start(chat);
  // A line that is not consumed leaves the script where it was, so the right reply still counts
  // afterwards.
  ExpectStep(Reply(chat, "OK extra"), CReplyNotConsumed, "", 0);
  ExpectStep(Reply(chat, "O"), CReplyNotConsumed, "", 0);
  ExpectStep(Reply(chat, "OK"), CReplySend, "", 0);
}

TEST(ChatScriptSteps, PrefixMatchOfAnEmptyTextTakesAnyLine) {
  // Step i waits for the i-th reply and then sends the i-th request. An empty first reply means
  // sending at the start, and an empty last request means ending on the last reply. After the
  // timeout come the poke, its reply and the number of pokes.
  ChatScript chat(false, "chat", false, {"", "", "OK"}, {"ATZ\r", "ATE0\r", ""}, 300, "", "", 0, true);
  ExpectStep(Start(chat), CReplySend, "ATZ\r", 300);
  ExpectStep(Reply(chat, "whatever"), CReplySend, "ATE0\r", 300);
  ExpectStep(Reply(chat, "OK"), CReplySend, "", 0);
}

TEST(ChatScriptSteps, FirstStepWithAnExpectedReplyWaitsBeforeSending) {
  ChatScript chat(false, "chat", true, {"RING", "OK"}, {"ATA\r", ""}, 250, "", "", 0, true);
  // Nothing is sent yet, but the timeout of 250 already runs for the awaited RING.
  ExpectStep(Start(chat), CReplySend, "", 250);
  ExpectStep(Reply(chat, "RINGING"), CReplyNotConsumed, "", 0);
  ExpectStep(Reply(chat, "RING"), CReplySend, "ATA\r", 250);
  ExpectStep(Reply(chat, "OK"), CReplySend, "", 0);
}

TEST(ChatScriptSteps, AnEmptyRequestInTheMiddleWaitsForTheNextReply) {
  ChatScript chat(false, "chat", false, {"", "OK", "+CREG: 0,1"}, {"AT+CREG?\r", "", ""}, 400, "", "", 0, true);
  ExpectStep(Start(chat), CReplySend, "AT+CREG?\r", 400);
  // The empty request sends nothing but starts a new wait of 400. Only the last step answers with
  // timeout 0.
  ExpectStep(Reply(chat, "OK"), CReplySend, "", 400);
  ExpectStep(Reply(chat, "+CREG: 0,1"), CReplySend, "", 0);
  EXPECT_TRUE(chat.ConversationFinished());
}

TEST(ChatScriptSteps, CStringArraysBuildTheSameScript) {
  // The arrays end at a null pointer. Null arrays, as in the second script, are empty lists, and a
  // null poke is no poke.
  const char* const expected[] = {"", "OK", nullptr};
  const char* const requests[] = {"AT\r", "", nullptr};
  ChatScript chat(false, "chat", false, expected, requests, 200, "AT\r", "OK", 1, true);
  EXPECT_TRUE(chat.ValidateObject());
  ExpectStep(Start(chat), CReplySend, "AT\r", 200);
  ExpectStep(Timeout(chat), CReplySend, "AT\r", 200);
  // The poke is outstanding here, so this OK is taken as the poke's reply, and that completes the
  // last step.
  ExpectStep(Reply(chat, "OK"), CReplySend, "", 0);
  EXPECT_TRUE(chat.Success());

  ChatScript none(false, "none", false, nullptr, nullptr, 200, nullptr, nullptr, 0, true);
  EXPECT_TRUE(none.ValidateObject());
  ExpectStep(Start(none), CReplySend, "", 0);
  EXPECT_TRUE(none.ConversationFinished());
}

TEST(ChatScriptSteps, TimeoutAfterTheLastRequestWithAPokeIsNoFailure) {
  ChatScript chat(false, "chat", false, {"", "OK"}, {"AT\r", "ATZ\r"}, 100, "AT\r", "OK", 3, true);
  Start(chat);
  // The last request is not empty, so it goes out with a timeout although no reply is awaited any
  // more.
  ExpectStep(Reply(chat, "OK"), CReplySend, "ATZ\r", 100);
  EXPECT_TRUE(chat.ConversationFinished());
  // Three pokes are allowed, yet none is sent: with no reply outstanding the expiry simply ends
  // the script, and success stands.
  ExpectStep(Timeout(chat), CReplyNotConsumed, "", 0);
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptSteps, AnErrorWhileAPokeIsOutstanding) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    CaptureStdout out;
    // CONNECT is awaited when the poke goes out. From then on only the poke's reply or an error
    // result moves the script, even if CONNECT itself arrives.
    ChatScript chat(false, "chat", false, {"", "CONNECT", "OK"}, {"ATD1\r", "ATO\r", ""}, 100, "AT\r", "OK", 2,
                    abort);
    Start(chat);
    ExpectStep(Timeout(chat), CReplySend, "AT\r", 100);
    // Neither the poke reply nor an error: the poke stays outstanding.
    ExpectStep(Reply(chat, "CONNECT"), CReplyNotConsumed, "", 0);
    if (abort) {
      // This looks like a normal end to the engine, so Success is what tells the two apart.
      ExpectStep(Reply(chat, "NO CARRIER"), CReplySend, "", 0);
      EXPECT_FALSE(chat.Success());
      EXPECT_EQ(out.Text(), "chat: received error NO CARRIER NO CARRIER\n");
    } else {
      // Without abort the error stands in for the poke's reply, the script moves on to its next
      // request, and nothing is printed.
      ExpectStep(Reply(chat, "NO CARRIER"), CReplySend, "ATO\r", 100);
      // The pokes of the next wait start from none.
      ExpectStep(Timeout(chat), CReplySend, "AT\r", 100);
      ExpectStep(Timeout(chat), CReplySend, "AT\r", 100);
      // Two pokes were sent in this wait although the first wait had used one, so the count is
      // kept per step. The third expiry gives up.
      ExpectStep(Timeout(chat), CReplyNotConsumed, "", 0);
      EXPECT_FALSE(chat.Success());
      EXPECT_EQ(out.Text(), "");
    }
  }
}

TEST(ChatScriptSteps, ANegativeRetryCountGivesUpAtTheFirstExpiry) {
  ChatScript poked(false, "poked", false, {"", "OK"}, {"AT\r", ""}, 100, "AT\r", "OK", -4, true);
  Start(poked);
  // A count of -4 behaves like no pokes at all, even though a poke and its reply are set.
  ExpectStep(Timeout(poked), CReplyNotConsumed, "", 0);
  EXPECT_FALSE(poked.Success());
}

TEST(ChatScriptSteps, AStartResetsTheRun) {
  ChatScript chat(false, "chat", false, "AT\r", "OK", 100, true);
  Start(chat);
  // With no poke to send, the expiry marks the run as failed. The next start must clear that mark
  // along with the position.
  Timeout(chat);
  EXPECT_FALSE(chat.Success());
  ExpectStep(Start(chat), CReplySend, "AT\r", 100);
  EXPECT_TRUE(chat.Success());
  EXPECT_FALSE(chat.ConversationFinished());
  Reply(chat, "OK");
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptSteps, InvalidScriptsAssertAndEndAtOnce) {
  struct {
    const char* what;
    std::vector<std::string> expected;
    std::vector<std::string> requests;
    unsigned timeout;
    std::string poke, pokeReply;
  } const cases[] = {
      {"lists of different length", {"", "OK"}, {"AT\r"}, 100, "", ""},
      {"poke without a reply", {"", "OK"}, {"AT\r", ""}, 100, "AT\r", ""},
      {"no step timeout", {"", "OK"}, {"AT\r", ""}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStdout out;
    ChatScript chat(false, "chat", false, c.expected, c.requests, c.timeout, c.poke, c.pokeReply, 1, true);
    // The constructor already complains about the invalid script, before it is used.
    EXPECT_EQ(out.Count(kChatAssert), 1u);
    EXPECT_FALSE(chat.ValidateObject());
    ExpectStep(Start(chat), CReplySend, "", 0);
    // One assertion each from the constructor, from ValidateObject and from the start.
    EXPECT_EQ(out.Count(kChatAssert), 3u);
    // Whatever the engine still hands it stays inside the lists.
    Reply(chat, "OK");
    Timeout(chat);
  }
  // No steps and no timeout is a script that does nothing, which is fine.
  CaptureStdout out;
  // The vectors are spelled out because a bare {} could also stand for a null array of the other
  // constructor.
  ChatScript empty(false, "empty", false, std::vector<std::string>(), std::vector<std::string>(), 0, "", "", 0, true);
  ExpectStep(Start(empty), CReplySend, "", 0);
  EXPECT_EQ(out.Count(kChatAssert), 0u);
}

// ---- whole scripts on a link

// The device end of the link: answers each request (a text ending in CR)
// with the lines of its rule, each sent with CR LF, and records what it
// was sent.
class FakeModem {
 public:
  explicit FakeModem(FakeOpener& opener) : opener(opener) {}
  ~FakeModem() { Stop(); }

  // When a request is given more than one rule, the last one added wins, because Serve looks
  // through the whole list. A request without a rule is recorded and gets no answer.
  void On(const std::string& request, std::vector<std::string> replies) {
    std::lock_guard<std::mutex> guard(m);
    rules.emplace_back(request, std::move(replies));
  }
  void Start() {
    thread = std::thread([this] { Serve(); });
  }
  void Stop() {
    // Serve sees the flag after its current short receive. Calling this again does no harm, since
    // the thread is joined only once; the rig stops the modem and the modem's destructor then does
    // the same.
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> Requests() {
    // A copy is returned, so the caller can look at it without the lock while the modem goes on
    // recording.
    std::lock_guard<std::mutex> guard(m);
    return requests;
  }
  bool WaitForRequests(size_t n) {
    return WaitUntil([&] { return Requests().size() >= n; });
  }

 private:
  void Serve() {
    // Holds the start of a request whose CR has not arrived yet.
    std::string pending;
    while (!stop) {
      // The wait is kept short so that a stop is noticed even when the engine sends nothing.
      pending += opener.Receive(20);
      // One receive may bring several requests, or the end of one and the start of another. The CR
      // stays part of the request, so rules must be written with it.
      for (std::string::size_type end = pending.find('\r'); end != std::string::npos; end = pending.find('\r')) {
        const std::string request = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        std::vector<std::string> replies;
        {
          std::lock_guard<std::mutex> guard(m);
          // Recorded before the answer goes out. A test that has seen the script end therefore
          // finds the requests that were answered on the way.
          requests.push_back(request);
          for (const auto& rule : rules)
            if (rule.first == request) replies = rule.second;
        }
        // Sent after the lock is released, so a slow write does not hold up a thread that calls
        // Requests.
        for (const std::string& line : replies) opener.Send(line + "\r\n");
      }
    }
  }

  FakeOpener& opener;
  // Guards rules and requests, which the test's thread and the modem's thread share.
  std::mutex m;
  std::vector<std::pair<std::string, std::vector<std::string>>> rules;
  std::vector<std::string> requests;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Logs "<name> deleted" when it goes.
class WatchedChat : public ChatScript {
 public:
  // Takes the arguments of a ChatScript constructor after the log. Braced lists cannot be deduced
  // through a forwarding template, so the uses here stick to the single-exchange form.
  template <class... Args>
  explicit WatchedChat(EventLog& log, Args&&... args) : ChatScript(std::forward<Args>(args)...), log(log) {}
  // Runs also when the script is deleted through a pointer to its base. Name() still works here
  // because the base part is destroyed after this body.
  ~WatchedChat() override { log.Add(Name() + " deleted"); }

 private:
  EventLog& log;
};

// An engine named "link" that cuts lines, on a running event thread, with
// a stream socketpair to the modem. Each test queues its script and then
// the conversation "after", whose start shows that the script has ended.
class ChatRig {
 public:
  ChatRig() : opener(SOCK_STREAM, "modem") {
    // Made in the constructor body, when the members it is given have all been built.
    io.reset(new SocketIO("link", debug, *loop, manager, false, true, false, lines, opener, nullptr));
  }
  ~ChatRig() {
    // The modem's thread reads and writes through the opener, so it has to end before the link is
    // taken down.
    modem.Stop();
    // The engine belongs to the loop's thread and is stopped and destroyed there. The callback is
    // cleared first, so that stopping no longer reaches it.
    loop.Run([this] {
      manager.onStateChange = nullptr;
      io->Stop();
      io.reset();
    });
  }

  void StartAndWaitUp() {
    loop.Run([this] { io->Start(); });
    ASSERT_TRUE(log.WaitFor("up"));
  }
  // Queues chat and then "after".
  void Run(ConversationIf& chat) {
    // Both are queued in one task on the loop's thread with equal priority, so "after" is in place
    // before the script can end and has its turn behind it.
    loop.Run([&] {
      EXPECT_TRUE(io->ConversationAppend(&chat, SocketIOPriorityNormal));
      EXPECT_TRUE(io->ConversationAppend(&after, SocketIOPriorityNormal));
    });
  }
  bool Ended(size_t times = 1) { return log.WaitFor("after start", times); }
  void Lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) ASSERT_TRUE(opener.Send(line + "\r\n"));
  }
  // The lines that no conversation consumed, in order of arrival, taken from log entries with the
  // 7 characters "notify " cut off.
  std::vector<std::string> Notified() {
    std::vector<std::string> notified;
    for (const std::string& e : log.Entries())
      if (e.compare(0, 7, "notify ") == 0) notified.push_back(e.substr(7));
    return notified;
  }
  template <class T>
  T Ask(std::function<T()> question) {
    // The question runs on the loop's thread, where the engine may be asked. Run has to finish
    // before this returns, since the lambda writes to a local. T cannot be deduced from a lambda,
    // so callers name it, as in Ask<bool>.
    T answer{};
    loop.Run([&] { answer = question(); });
    return answer;
  }
  size_t Asserts() { return out.Count("ASSERT FAILED"); }

  // Declared first, so it is built before the other members and destroyed after them, and their
  // output is captured too.
  CaptureStdout out;
  EventLog log;
  Loop loop;
  FakeOpener opener;
  FakeModem modem{opener};
  FakeManager manager{log};
  NewLinePacketiser lines;
  bool debug = false;
  ScriptConversation after{"after", log};
  std::unique_ptr<SocketIO> io;
};

TEST(ChatScriptOnLink, SingleExchangeWithPrefixOrExactMatch) {
  struct {
    bool exact;
    std::vector<std::string> lines;
    std::vector<std::string> notified;
  } const cases[] = {
      {false, {"OK extra"}, {}},
      {false, {"OK"}, {}},
      {true, {"OK extra", "OK"}, {"OK extra"}},
      {true, {"OKAY", "ok", "OK"}, {"OKAY", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    ChatRig rig;
    ChatScript chat(false, "chat", c.exact, "AT\r", "OK", 3000, true);
    rig.StartAndWaitUp();
    rig.Run(chat);
    // Waiting for the request first makes sure that the lines meet a script that is already
    // waiting for its reply.
    EXPECT_EQ(rig.opener.Receive(), "AT\r");
    rig.Lines(c.lines);
    ASSERT_TRUE(rig.Ended());
    EXPECT_EQ(rig.Notified(), c.notified);
    EXPECT_TRUE(chat.Success());
    EXPECT_TRUE(chat.ConversationFinished());
    EXPECT_EQ(rig.Asserts(), 0u);
  }
}

TEST(ChatScriptOnLink, MultiStepScriptAgainstTheModem) {
  ChatRig rig;
  // The script goes ATZ, OK, ATE0, OK, AT+CSQ, and ends on "+CSQ: 20,99", which matches "+CSQ:" by
  // prefix. The blank line ahead of that reply is not passed on to the targets.
  rig.modem.On("ATZ\r", {"OK"});
  rig.modem.On("ATE0\r", {"RING", "OK"});
  rig.modem.On("AT+CSQ\r", {"", "+CSQ: 20,99", "OK"});
  ChatScript chat(false, "chat", false, {"", "OK", "OK", "+CSQ:"}, {"ATZ\r", "ATE0\r", "AT+CSQ\r", ""}, 3000, "",
                  "", 0, true);
  // The rules are in place before the modem's thread starts answering.
  rig.modem.Start();
  rig.StartAndWaitUp();
  rig.Run(chat);
  ASSERT_TRUE(rig.Ended());
  EXPECT_EQ(rig.modem.Requests(), (std::vector<std::string>{"ATZ\r", "ATE0\r", "AT+CSQ\r"}));
  // The unsolicited RING goes to the targets; the OK after the last reply
  // comes when the script has ended.
  ASSERT_TRUE(rig.log.WaitFor("notify OK"));
  EXPECT_EQ(rig.Notified(), (std::vector<std::string>{"RING", "OK"}));
  EXPECT_TRUE(chat.Success());
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(ChatScriptOnLink, LinesArriveInPieces) {
  ChatRig rig;
  ChatScript chat(false, "chat", true, {"", "+CGMI: maker", "OK"}, {"AT+CGMI\r", "AT\r", ""}, 3000, "", "", 0, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "AT+CGMI\r");
  for (const char* piece : {"+CG", "MI: ma", "ker", "\r", "\n"}) {
    ASSERT_TRUE(rig.opener.Send(piece));
    // The pauses give the engine a chance to read each piece separately, with CR and LF apart as
    // well.
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(rig.opener.Receive(), "AT\r");
  ASSERT_TRUE(rig.opener.Send("O"));
  std::this_thread::sleep_for(milliseconds(20));
  // An "O" without a line end is not a line yet, so the script must still be waiting.
  EXPECT_FALSE(rig.log.Has("after start"));
  ASSERT_TRUE(rig.opener.Send("K\r\n"));
  ASSERT_TRUE(rig.Ended());
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptOnLink, FirstStepWaitsForTheDevice) {
  ChatRig rig;
  ChatScript chat(false, "chat", true, {"RING", "CONNECT"}, {"ATA\r", ""}, 3000, "", "", 0, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  // Silence on the link shows that ATA is held back until RING has come.
  EXPECT_EQ(rig.opener.Receive(100), "");
  rig.Lines({"RING"});
  EXPECT_EQ(rig.opener.Receive(), "ATA\r");
  rig.Lines({"CONNECT"});
  ASSERT_TRUE(rig.Ended());
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptOnLink, ErrorResultsEndTheScriptOrStandInForTheReply) {
  struct {
    std::string line;
    std::string report;
  } const cases[] = {
      {"ERROR", "ERROR ERROR"},
      {"NO CARRIER", "NO CARRIER NO CARRIER"},
      {"NO ANSWER", "NO ANSWER NO ANSWER"},
      {"BUSY", "BUSY BUSY"},
      {"ABORTED", "ABORTED ABORTED"},
      {"+CME ERROR: 10", "CME ERROR (10) SIM not inserted"},
      {"+CME ERROR: 999", "CME ERROR (999) CME UNKNOWN"},
      {"+CME ERROR: 4294967306", "CME ERROR 4294967306"},
      {"+CMS ERROR: 322", "CMS ERROR (322) Memory full"},
      {"+CMS ERROR: SIM busy", "CMS ERROR SIM busy"},
  };
  for (const auto& c : cases) {
    for (bool abort : {true, false}) {
      SCOPED_TRACE(c.line + (abort ? " abort" : " go on"));
      ChatRig rig;
      rig.modem.On("AT+CPIN=1234\r", {c.line});
      rig.modem.On("AT+CREG?\r", {"+CREG: 0,1", "OK"});
      // With abort the error ends the script after the first request. Without it the error counts
      // as the first OK, AT+CREG? is sent, and the OK after "+CREG: 0,1" ends the script.
      ChatScript chat(false, "pin", false, {"", "OK", "OK"}, {"AT+CPIN=1234\r", "AT+CREG?\r", ""}, 3000, "", "", 0,
                      abort);
      rig.modem.Start();
      rig.StartAndWaitUp();
      rig.Run(chat);
      ASSERT_TRUE(rig.Ended());
      const std::string printed = "pin: received error " + c.report + "\n";
      if (abort) {
        EXPECT_EQ(rig.modem.Requests(), std::vector<std::string>{"AT+CPIN=1234\r"});
        EXPECT_FALSE(chat.Success());
        // An aborted script has steps left, so it is neither successful nor finished.
        EXPECT_FALSE(chat.ConversationFinished());
        EXPECT_EQ(rig.out.Count(printed), 1u);
      } else {
        EXPECT_EQ(rig.modem.Requests(), (std::vector<std::string>{"AT+CPIN=1234\r", "AT+CREG?\r"}));
        EXPECT_TRUE(chat.Success());
        EXPECT_EQ(rig.out.Count("received error"), 0u);
      }
      // The error line itself is consumed in both modes. The one line passed on without abort is
      // "+CREG: 0,1", which is not the awaited OK.
      EXPECT_EQ(rig.Notified().size(), abort ? 0u : 1u);
      EXPECT_EQ(rig.Asserts(), 0u);
    }
  }
}

TEST(ChatScriptOnLink, UnexpectedLinesAndGarbageGoToTheTargets) {
  ChatRig rig;
  ChatScript chat(false, "chat", true, "AT+COPS?\r", "OK", 3000, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "AT+COPS?\r");
  const std::string longLine(5000, 'L');
  const std::string garbage("\x01\x02\xff\x7f+CME", 8);
  // Near misses on purpose: "+CME ERROR" lacks the colon and the number, and "OK " has a trailing
  // space, so neither may end the script under exact match.
  rig.Lines({"+CREG: 1", longLine, garbage, "+CME ERROR", "OK "});
  // Bytes without an end of line beyond what a packet may hold are dropped;
  // what follows the cut ends as a line of its own.
  const size_t kFlood = SocketIO::kRxHoldLimit + 5000;
  ASSERT_TRUE(rig.opener.Send(std::string(kFlood, 'G')));
  // The line end is sent only after the engine has reported the discard, so that the flood is cut
  // before it can become one complete line.
  ASSERT_TRUE(WaitUntil([&] { return rig.out.Count("SocketIO link: discarding ") == 1; }));
  // The blank line that modems send before a result, in the same write.
  ASSERT_TRUE(rig.opener.Send("\r\n\r\nOK\r\n"));
  ASSERT_TRUE(rig.Ended());
  std::vector<std::string> notified = rig.Notified();
  // The five lines above plus what remained of the flood after the cut.
  ASSERT_EQ(notified.size(), 6u);
  EXPECT_EQ(notified.back().find_first_not_of('G'), std::string::npos);
  // The remainder must be shorter than the 5000 bytes by which the flood exceeds the limit, which
  // shows that more than the excess up to the limit was dropped.
  EXPECT_LT(notified.back().size(), kFlood - SocketIO::kRxHoldLimit);
  notified.pop_back();
  EXPECT_EQ(notified, (std::vector<std::string>{"+CREG: 1", longLine, garbage, "+CME ERROR", "OK "}));
  EXPECT_TRUE(chat.Success());
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(ChatScriptOnLink, AFloodOfLinesDoesNotStopTheScript) {
  ChatRig rig;
  ChatScript chat(false, "chat", true, "AT+CIND?\r", "OK", 10000, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "AT+CIND?\r");
  std::string flood;
  const size_t kLines = 20000;
  for (size_t i = 0; i < kLines; ++i) flood += "+CIEV: " + std::to_string(i % 10) + "\r\n";
  // Blocking writes of this much data need their own thread, while this one waits for the script's
  // end.
  std::thread writer([&] {
    // Blocking writes: the engine reads while the modem writes.
    for (size_t at = 0; at < flood.size(); at += 4096)
      if (!rig.opener.Send(flood.substr(at, 4096))) break;
    rig.opener.Send("OK\r\n");
  });
  // The result is kept and checked after the join. A failing ASSERT returns from the test at once,
  // and destroying a thread that is still joinable terminates the program.
  const bool ended = rig.Ended(1);
  writer.join();
  ASSERT_TRUE(ended);
  // None of the 20000 lines may be lost or joined with another, however the writes of 4096 bytes
  // cut them.
  EXPECT_EQ(rig.Notified().size(), kLines);
  EXPECT_TRUE(chat.Success());
}

TEST(ChatScriptOnLink, ALateReplyWithoutAPokeFails) {
  ChatRig rig;
  ChatScript chat(false, "chat", false, "AT\r", "OK", 50, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  ASSERT_TRUE(rig.Ended());
  // Without a poke the script refuses the expiry, and the engine reports that as an unexpected
  // timeout and moves on to the next conversation.
  EXPECT_EQ(rig.out.Count("SocketIO link: unexpected timeout running chat\n"), 1u);
  EXPECT_TRUE(rig.log.Has("unexpected timeout"));
  EXPECT_FALSE(chat.Success());
  EXPECT_FALSE(chat.ConversationFinished());
  // The reply that comes too late belongs to nobody.
  rig.Lines({"OK"});
  EXPECT_TRUE(rig.log.WaitFor("notify OK"));
}

TEST(ChatScriptOnLink, PokesOneStepTimeoutApartThenGivesUp) {
  ChatRig rig;
  const unsigned kStepMs = 150;
  ChatScript chat(false, "dial", false, {"", "CONNECT", "OK"}, {"ATD123\r", "ATO\r", ""}, kStepMs, "AT\r", "OK", 2,
                  true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "ATD123\r");
  const auto sent = Clock::now();
  EXPECT_EQ(rig.opener.Receive(), "AT\r");
  const auto poke1 = Clock::now();
  EXPECT_EQ(rig.opener.Receive(), "AT\r");
  const auto poke2 = Clock::now();
  ASSERT_TRUE(rig.Ended());
  const auto end = Clock::now();
  EXPECT_EQ(rig.opener.Receive(50), "");
  // Only lower bounds are checked, so a slow machine does not fail the test. The 20 ms allow for a
  // late reading of the earlier time, which makes an interval look shorter. The sequence is
  // request, 150 ms, poke, 150 ms, poke, 150 ms, end.
  EXPECT_GE(poke1 - sent, milliseconds(kStepMs - 20));
  EXPECT_GE(poke2 - poke1, milliseconds(kStepMs - 20));
  EXPECT_GE(end - poke2, milliseconds(kStepMs - 20));
  EXPECT_FALSE(chat.Success());
  EXPECT_EQ(rig.out.Count("SocketIO link: unexpected timeout running dial\n"), 1u);
}

TEST(ChatScriptOnLink, APokeReplyStandsInForTheAwaitedReply) {
  ChatRig rig;
  // READY never arrives in this test. The OK to the poke takes its place and lets AT+GO go out.
  ChatScript chat(false, "chat", true, {"", "READY", "OK"}, {"AT+RESET\r", "AT+GO\r", ""}, 100, "AT\r", "OK", 3,
                  true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "AT+RESET\r");
  EXPECT_EQ(rig.opener.Receive(), "AT\r");
  // Neither the poke reply nor an error: the wait for it goes on.
  rig.Lines({"+STATUS: booting"});
  ASSERT_TRUE(rig.log.WaitFor("notify +STATUS: booting"));
  rig.Lines({"OK"});
  EXPECT_EQ(rig.opener.Receive(), "AT+GO\r");
  rig.Lines({"OK"});
  ASSERT_TRUE(rig.Ended());
  EXPECT_TRUE(chat.Success());
  EXPECT_TRUE(chat.ConversationFinished());
}

TEST(ChatScriptOnLink, AReplyAfterTheLastRequestIsAFaultOfTheScript) {
  ChatRig rig;
  // The lists end with a request, so nothing is awaited after it. The OK that follows meets a
  // finished script, which asserts once and ends.
  ChatScript chat(false, "chat", true, {"", "OK"}, {"AT\r", "AT+CFUN=1,1\r"}, 3000, "", "", 0, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  EXPECT_EQ(rig.opener.Receive(), "AT\r");
  rig.Lines({"OK"});
  EXPECT_EQ(rig.opener.Receive(), "AT+CFUN=1,1\r");
  rig.Lines({"OK"});
  ASSERT_TRUE(rig.Ended());
  EXPECT_EQ(rig.out.Count(kChatAssert), 1u);
  EXPECT_TRUE(chat.ConversationFinished());
}

TEST(ChatScriptOnLink, InvalidScriptEndsAtOnceWithoutSending) {
  ChatRig rig;
  ChatScript chat(false, "chat", false, {"", "OK"}, {"AT\r"}, 3000, "", "", 0, true);
  rig.StartAndWaitUp();
  rig.Run(chat);
  ASSERT_TRUE(rig.Ended());
  EXPECT_EQ(rig.opener.Receive(50), "");
  // One assertion from the constructor and one from the start. The conversation behind it still
  // gets its turn.
  EXPECT_EQ(rig.out.Count(kChatAssert), 2u);
}

TEST(ChatScriptOnLink, PeerClosingMidScript) {
  ChatRig rig;
  // Allocated with new because its first argument makes it delete itself when it is stopped. The
  // other script lives on the stack and passes false.
  ChatScript* once = new WatchedChat(rig.log, true, "once", false, "AT+ONCE\r", "OK", 3000, true);
  ChatScript kept(false, "kept", false, {"", "OK", "OK"}, {"AT+ONE\r", "AT+TWO\r", ""}, 3000, "", "", 0, true);
  rig.StartAndWaitUp();
  // Queued directly rather than through Run, so that "after" joins the queue only for the last
  // part of the test.
  rig.loop.Run([&] {
    EXPECT_TRUE(rig.io->ConversationAppend(once, SocketIOPriorityNormal));
    EXPECT_TRUE(rig.io->ConversationAppend(&kept, SocketIOPriorityNormal));
  });
  EXPECT_EQ(rig.opener.Receive(), "AT+ONCE\r");
  // The modem hangs up before it answers: the script is stopped with the
  // link and deletes itself; the link opens again and the next one runs.
  rig.opener.HangUp();
  ASSERT_TRUE(rig.log.WaitFor("once deleted"));
  ASSERT_TRUE(rig.log.WaitFor("up", 2));
  EXPECT_EQ(rig.opener.Receive(), "AT+ONE\r");
  rig.Lines({"OK"});
  EXPECT_EQ(rig.opener.Receive(), "AT+TWO\r");
  rig.opener.HangUp();
  ASSERT_TRUE(rig.log.WaitFor("up", 3));
  // Losing the link takes the script off the queue instead of resuming it half way, so the
  // reopened link does not send AT+TWO on its own.
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.io->ConversationQueued(&kept); }));
  EXPECT_FALSE(kept.Success());
  EXPECT_FALSE(kept.ConversationFinished());

  // Queued again, the script starts over.
  rig.Run(kept);
  EXPECT_EQ(rig.opener.Receive(), "AT+ONE\r");
  rig.Lines({"OK"});
  EXPECT_EQ(rig.opener.Receive(), "AT+TWO\r");
  rig.Lines({"OK"});
  ASSERT_TRUE(rig.Ended());
  EXPECT_TRUE(kept.Success());
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(ChatScriptOnLink, ADeleteOnStopScriptIsGoneAfterItsRun) {
  ChatRig rig;
  rig.modem.On("AT\r", {"OK"});
  rig.modem.Start();
  rig.StartAndWaitUp();
  // No pointer is kept, because the script deletes itself at the end of its run and must not be
  // touched after that.
  rig.Run(*new WatchedChat(rig.log, true, "once", false, "AT\r", "OK", 3000, true));
  ASSERT_TRUE(rig.Ended());
  // Checked without waiting, so the deletion must be logged before the next conversation starts.
  EXPECT_TRUE(rig.log.Has("once deleted"));
  EXPECT_EQ(rig.Asserts(), 0u);
}

}  // namespace
}  // namespace kv_test
