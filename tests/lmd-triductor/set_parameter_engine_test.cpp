// The set-parameter conversations on a real I/O engine, the way the
// control channel runs them: an event thread, a socketpair whose far end
// plays the chip, and the packetiser the driver uses.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lmd-triductor/lmd-triductor-applications.h"
#include "socket/engine-fakes.h"
#include "socket/socket-io.h"
#include "socket/socket-utils.h"

namespace kv_test {
namespace {

using namespace kv::lmd::module::triductor;
using kv::socket::SocketIO;
using kv::socket::SocketIOPriorityNormal;
using std::chrono::milliseconds;

// Added to the six reply bytes it gives 46, the smallest Ethernet payload, so the engine passes on
// frames of the size a short one has on the wire.
const std::string kPadding(40, '\0');

// The brace list keeps the zero bytes that a string literal would end at. The sequence is split
// high byte first, and an acknowledgement of 0 means accepted.
std::string SetReply(unsigned short sequence, unsigned char ack) {
  return std::string{8, 0, 1, static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF),
                     static_cast<char>(ack)} +
         kPadding;
}

std::string SetRequest(unsigned short sequence, unsigned parameter, const std::string& value) {
  std::string out;
  BuildSetValPacket(sequence, parameter, value.data(), static_cast<unsigned>(value.size()), out);
  return out;
}

// Logs "success <name>" when called back (on the event thread).
class Owner : public SetParameterConversationCb {
 public:
  explicit Owner(EventLog& log) : log(log) {}
  // The name is read through the pointer, so the callback has to come while the conversation is
  // still whole. The engine tests check that this entry precedes the one for the deletion.
  void SetParameterSuccessCb(const ConversationIf* conversation) override {
    log.Add("success " + conversation->Name());
  }

 private:
  EventLog& log;
};

// Logs "<name> deleted" when it goes.
template <class Base>
class Watched : public Base {
 public:
  // Both references are used again in the destructor, so the log and the flag must outlive the
  // conversation. ControlRig sees to that by owning both.
  template <class... Args>
  Watched(EventLog& log, std::atomic<bool>& deleted, Args&&... args)
      : Base(std::forward<Args>(args)...), events(log), deleted(deleted) {}
  ~Watched() override {
    // Set before the log entry, so a test that has waited for "deleted" finds the flag already
    // true. Name() may still be called here, because the base part is destroyed only after this
    // body.
    deleted = true;
    events.Add(this->Name() + " deleted");
  }

 private:
  EventLog& events;
  std::atomic<bool>& deleted;
};

// The engine "TriControl" (a mandatory link, as the driver makes it) on a
// running event thread. Conversations the test makes are deleted at the
// end unless they have deleted themselves.
class ControlRig {
 public:
  ControlRig() {
    // Only constructed here; nothing is opened until Start runs. The engine works through the
    // loop, so the rig makes its later calls to it inside loop.Run.
    io.reset(new SocketIO("TriControl", debug, *loop, manager, true, false, false, packetiser, opener, nullptr));
    loop.Run([this] { io->Start(); });
    // Waits until the link is reported up, so that a test can append a conversation and read its
    // request at once.
    EXPECT_TRUE(log.WaitFor("up"));
  }
  ~ControlRig() {
    loop.Run([this] {
      // The engine goes first, as it may still hold pointers to queued or running conversations.
      // Only then are the ones that remain deleted, on the same thread that ran them.
      io->Stop();
      io.reset();
      for (auto& held : made)
        if (!*held.first) delete held.second;
    });
  }

  // The caller gets a plain pointer, valid until the conversation succeeds. A test that wants to
  // queue it again may do so only after a run without success.
  ConversationIf* Single(const std::string& name, unsigned timeoutMs, unsigned parameter, const std::string& value) {
    return Hold([&](std::atomic<bool>& deleted) {
      return new Watched<SetParameterConversation>(log, deleted, name, sequence, owner, timeoutMs, parameter,
                                                   value.data(), static_cast<unsigned>(value.size()), lines);
    });
  }
  ConversationIf* List(const std::string& name, const SetParameterListConversation::List& list) {
    return Hold([&](std::atomic<bool>& deleted) {
      // The wait of 10000 ms is fixed here, far longer than a test needs, so a list does not time
      // out in the middle of an exchange.
      return new Watched<SetParameterListConversation>(log, deleted, name, sequence, owner, 10000, list, lines);
    });
  }
  ScriptConversation* Script(const std::string& name) {
    scripts.emplace_back(new ScriptConversation(name, log));
    return scripts.back().get();
  }
  void Append(ConversationIf* c) {
    // Appending hands over no ownership: a conversation that fails stays with the rig and can be
    // appended again.
    loop.Run([&] { EXPECT_TRUE(io->ConversationAppend(c, SocketIOPriorityNormal)); });
  }
  // The monitor-log lines written so far, read on the event thread.
  std::string Lines() {
    std::string text;
    // The stream has no lock and the conversations write to it on the event thread, so it is
    // copied there. Run returns after the lambda has finished, which makes the local string ready
    // to return.
    loop.Run([&] { text = lines.str(); });
    return text;
  }
  bool Idle() {
    bool idle = false;
    // Asked on the event thread, where the engine's state changes, so the answer cannot fall in
    // the middle of a step.
    loop.Run([&] { idle = io->CanStopNow(); });
    return idle;
  }

  CaptureStdout out;
  // Declared before the loop, the manager and the owner. Members are destroyed in reverse, so the
  // log is still there when the event thread ends.
  EventLog log;
  Loop loop;
  FakeOpener opener;
  FakeManager manager{log};
  kv::socket::utils::AllDataPacketiser packetiser;
  bool debug = false;
  ControlSequence sequence;
  Owner owner{log};
  std::ostringstream lines;
  std::unique_ptr<SocketIO> io;

 private:
  template <class Make>
  ConversationIf* Hold(Make make) {
    // An atomic can be neither copied nor moved, so it sits behind a pointer and the vector can
    // grow around it. It also keeps its address, to which the conversation holds a reference.
    made.emplace_back(std::unique_ptr<std::atomic<bool>>(new std::atomic<bool>(false)), nullptr);
    made.back().second = make(*made.back().first);
    return made.back().second;
  }
  // Pairs each conversation with its flag. The raw pointer dangles once the flag is true, so the
  // flag has to be looked at first.
  std::vector<std::pair<std::unique_ptr<std::atomic<bool>>, ConversationIf*>> made;
  std::vector<std::unique_ptr<ScriptConversation>> scripts;
};

TEST(SetParameterOnTheEngine, AnAcknowledgedLineEnableCallsBackThenDeletesItself) {
  ControlRig rig;
  rig.Append(rig.Single("EnableLine", 10000, ParameterLineEnable, std::string(1, '\1')));
  EXPECT_EQ(rig.opener.Receive(), SetRequest(0, ParameterLineEnable, std::string(1, '\1')));
  ASSERT_TRUE(rig.opener.Send(SetReply(0, 0)));
  // The deletion is the last event of a successful run. Once it is logged, the order of callback
  // and deletion can be compared without a race.
  ASSERT_TRUE(rig.log.WaitFor("EnableLine deleted"));
  EXPECT_EQ(rig.log.Only({"success EnableLine", "EnableLine deleted"}),
            (std::vector<std::string>{"success EnableLine", "EnableLine deleted"}));
  EXPECT_TRUE(rig.Idle());
  // Still the one entry from the rig's start: finishing a conversation did not make the engine
  // open the link again.
  EXPECT_EQ(rig.log.Count("up"), 1u);
  EXPECT_EQ(rig.Lines(), "");
  EXPECT_EQ(rig.out.Count("ASSERT FAILED"), 0u);
}

TEST(SetParameterOnTheEngine, AListWaitsPastAStrayReplyAndSendsTheSecondEntryOnlyAfterTheFirstIsAcknowledged) {
  ControlRig rig;
  SetParameterListConversation::List list;
  const std::string disabled(kConnectionConfigSize, '\0');
  const std::string enabled(kConnectionConfigSize, '\x22');
  SetParameterListConversation::CopyInData(ParameterConnectionConfig, disabled.data(), kConnectionConfigSize, list);
  // Both entries set the same parameter here, so the requests differ in value and sequence only. A
  // list may name a parameter more than once.
  SetParameterListConversation::CopyInData(ParameterConnectionConfig, enabled.data(), kConnectionConfigSize, list);
  rig.Append(rig.List("EnableConnection", list));

  EXPECT_EQ(rig.opener.Receive(), SetRequest(0, ParameterConnectionConfig, disabled));
  ASSERT_TRUE(rig.opener.Send(SetReply(4, 0)));
  // A wait of 200 with nothing received shows that the wrong sequence 4 neither repeats the first
  // request nor releases the second.
  EXPECT_EQ(rig.opener.Receive(200), "") << "a stray reply sends nothing";
  ASSERT_TRUE(rig.opener.Send(SetReply(0, 0)));
  EXPECT_EQ(rig.opener.Receive(), SetRequest(1, ParameterConnectionConfig, enabled));
  ASSERT_TRUE(rig.opener.Send(SetReply(1, 0)));
  ASSERT_TRUE(rig.log.WaitFor("EnableConnection deleted"));
  EXPECT_EQ(rig.log.Count("success EnableConnection"), 1u);
  EXPECT_EQ(rig.Lines(), "EnableConnection: err: Reply with wrong sequence number, sent 0, received 4\n");
  // Compares the first seven characters, the length of "notify " with its space, so no entry of
  // that kind may have been logged in the run.
  for (const std::string& e : rig.log.Entries()) EXPECT_NE(e.compare(0, 7, "notify "), 0) << e;
}

TEST(SetParameterOnTheEngine, ARefusalEndsTheRunAndTheNextConversationStarts) {
  ControlRig rig;
  ConversationIf* enable = rig.Single("EnableLine", 10000, ParameterLineEnable, std::string(1, '\1'));
  rig.Append(enable);
  // Queued behind the first so that its turn comes only when the refused run is over.
  rig.Append(rig.Script("next"));
  EXPECT_EQ(rig.opener.Receive(), SetRequest(0, ParameterLineEnable, std::string(1, '\1')));
  ASSERT_TRUE(rig.opener.Send(SetReply(0, 1)));
  // Waiting for the end of the second conversation gives the checks below their force: by then the
  // refused one has been stopped, and a callback or deletion would already be in the log.
  ASSERT_TRUE(rig.log.WaitFor("next stop 0"));
  EXPECT_FALSE(rig.log.Has("success EnableLine"));
  EXPECT_FALSE(rig.log.Has("EnableLine deleted"));
  EXPECT_EQ(rig.Lines(), "EnableLine: err: Set of parameter 29 refused, acknowledgement 1\n");
  EXPECT_FALSE(rig.log.Has("unexpected timeout"));
}

TEST(SetParameterOnTheEngine, NoReplyIsReportedAsAnUnexpectedTimeoutAndARetryUsesTheNextSequence) {
  ControlRig rig;
  // A wait of 100 ms lets the missing reply show up quickly. The retry uses the same value, so its
  // answers have to come within it as well.
  ConversationIf* enable = rig.Single("EnableLine", 100, ParameterLineEnable, std::string(1, '\1'));
  rig.Append(enable);
  EXPECT_EQ(rig.opener.Receive(), SetRequest(0, ParameterLineEnable, std::string(1, '\1')));
  ASSERT_TRUE(rig.log.WaitFor("unexpected timeout"));
  const char line[] = "SocketIO TriControl: unexpected timeout running EnableLine\n";
  // The log entry and the printed line are separate events, so seeing the first does not mean the
  // second is out yet. Hence the polling.
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count(line) == 1; }));
  EXPECT_TRUE(rig.Idle());
  EXPECT_FALSE(rig.log.Has("EnableLine deleted"));

  // Its owner queues it again; the late answer to the first request is
  // waited past.
  rig.Append(enable);
  EXPECT_EQ(rig.opener.Receive(), SetRequest(1, ParameterLineEnable, std::string(1, '\1')));
  ASSERT_TRUE(rig.opener.Send(SetReply(0, 0)));
  ASSERT_TRUE(rig.opener.Send(SetReply(1, 0)));
  ASSERT_TRUE(rig.log.WaitFor("EnableLine deleted"));
  EXPECT_EQ(rig.log.Count("success EnableLine"), 1u);
  // Still 1 after the retry: the stray answer renewed the wait instead of letting it run out.
  EXPECT_EQ(rig.log.Count("unexpected timeout"), 1u);
  EXPECT_EQ(rig.Lines(), "EnableLine: err: Reply with wrong sequence number, sent 1, received 0\n");
}

TEST(SetParameterOnTheEngine, ALinkThatClosesUnderTheRequestLeavesTheConversationToItsOwner) {
  ControlRig rig;
  ConversationIf* enable = rig.Single("DisableLine", 10000, ParameterLineEnable, std::string(1, '\0'));
  rig.Append(enable);
  EXPECT_EQ(rig.opener.Receive(), SetRequest(0, ParameterLineEnable, std::string(1, '\0')));
  rig.opener.HangUp();
  // The second "up" means that the engine has opened the link again after the hang-up. Finding it
  // idle then shows that the interrupted request was not queued again by itself.
  ASSERT_TRUE(rig.log.WaitFor("up", 2));
  EXPECT_TRUE(rig.Idle());
  EXPECT_FALSE(rig.log.Has("DisableLine deleted"));

  rig.Append(enable);
  // Sequence 1, because the request lost with the old link had already used 0.
  EXPECT_EQ(rig.opener.Receive(), SetRequest(1, ParameterLineEnable, std::string(1, '\0')));
  ASSERT_TRUE(rig.opener.Send(SetReply(1, 0)));
  ASSERT_TRUE(rig.log.WaitFor("DisableLine deleted"));
  EXPECT_EQ(rig.log.Count("success DisableLine"), 1u);
}

}  // namespace
}  // namespace kv_test
