// Socket handlers and their manager against a real event thread, each
// handler's link a socketpair whose far end plays the device.

#include "socket/socket-handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "handler-rig.h"

namespace kv_test {
namespace {

using namespace kv::socket;
using std::chrono::milliseconds;

// The prefix stops at the colon, so a count matches whatever the failure prints after it. Tests
// that provoke such a failure on purpose compare this count with an exact number.
const char kHandlerAssert[] = "ASSERT FAILED: \tsocket/socket-handler:";

TEST(SocketManager, StopReturnsZeroAtOnceWhenNoLinkIsOpen) {
  HandlerRig rig;
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), 0u) << "stopped";

  TestHandler* h = rig.Handler("H");
  FakeApplication& app = rig.App("A");
  rig.Opener().FailOpens(FakeOpener::kAlways);
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.Run([&] { rig.manager->Start(); });
  // The open is tried on the event thread after Start has returned. Stopping before the failed
  // attempt would test a handler whose link was never tried.
  ASSERT_TRUE(WaitUntil([&] { return rig.Opener().Opens() == 1; }));
  // The handler's state follows Start, not the link: it is started although the only open so far
  // failed.
  EXPECT_EQ(rig.Ask<int>([&] { return h->State(); }), SocketHandler::kStarted);
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), 0u) << "closed links stop in the first step";
  EXPECT_EQ(rig.manager->State(), 0);
  EXPECT_EQ(h->State(), SocketHandler::kStopped);
  // Only keeps the listed entries in the order they were logged. "A prepare" and "A disconnected"
  // are asked for but not expected, which proves that a stop with a closed link skips both calls.
  EXPECT_EQ(rig.log.Only({"A start", "A prepare", "A disconnected", "A stop"}),
            (std::vector<std::string>{"A start", "A stop"}));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketManager, StopWaitsForQueuedConversationsThenClosesTheLink) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  FakeApplication& app = rig.App("A");
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  // With 30000 ms to wait, R and Q end only when the device answers, so the test decides at which
  // Stop call each of them is still running.
  ScriptConversation& running = rig.Conversation("R").Ask("r", 30000);
  ScriptConversation& queued = rig.Conversation("Q").Ask("q", 30000);
  ScriptConversation& late = rig.Conversation("L");
  rig.Run([&] {
    h->GetSocketIO()->ConversationAppend(&running, SocketIOPriorityNormal);
    h->GetSocketIO()->ConversationAppend(&queued, SocketIOPriorityNormal);
  });
  // Once "r" has arrived, R is running and Q is still queued, which is the situation the first
  // Stop has to find.
  ASSERT_EQ(rig.Opener().Receive(), "r");

  // A non-zero result means that the stop is not finished and Stop has to be called again. Here it
  // takes three calls: R runs at the first, Q at the second, and the third finds nothing left and
  // returns 0.
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), SocketManager::kStopStepMs);
  EXPECT_EQ(rig.manager->State(), 2);
  EXPECT_EQ(h->State(), SocketHandler::kStopping);
  EXPECT_TRUE(rig.log.Has("A prepare"));
  EXPECT_FALSE(rig.Ask<bool>([&] { return h->GetSocketIO()->ConversationAppend(&late, SocketIOPriorityHigh); }))
      << "a stopping handler takes no new conversations";

  ASSERT_TRUE(rig.Opener().Send("done"));
  ASSERT_EQ(rig.Opener().Receive(), "q") << "what was queued still runs";
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), SocketManager::kStopStepMs);
  ASSERT_TRUE(rig.Opener().Send("done"));
  // Q must have stopped before the last Stop call. Without this wait the call could still find Q
  // running and return another step.
  ASSERT_TRUE(rig.log.WaitFor("Q stop 0"));
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), 0u);
  EXPECT_EQ(rig.manager->State(), 0);
  // The monitor hears that the link is down before the application does, and the application is
  // disconnected before it is stopped.
  EXPECT_EQ(rig.log.Only({"A prepare", "monitor down H", "A disconnected", "A stop"}),
            (std::vector<std::string>{"A prepare", "monitor down H", "A disconnected", "A stop"}));
  EXPECT_FALSE(rig.log.Has("L start"));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketManager, StopGivesUpWaitingAfterThreeHundredSeconds) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  rig.StartAndWaitUp();
  // S has a request but a time of 0, and the device never answers it, so in this test only closing
  // the link can end it.
  ScriptConversation& stuck = rig.Conversation("S").Ask("s", 0);
  rig.Run([&] { h->GetSocketIO()->ConversationAppend(&stuck, SocketIOPriorityNormal); });
  ASSERT_EQ(rig.Opener().Receive(), "s");
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), SocketManager::kStopStepMs);
  // The handler takes its time from this field, so no real waiting is needed. At 299 seconds after
  // the first Stop it still waits; one more makes 300, and the next call gives up.
  h->uptime += 299;
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), SocketManager::kStopStepMs);
  h->uptime += 1;
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), 0u);
  EXPECT_TRUE(rig.log.Has("S stop 1")) << "stopped with error as the link closes under it";
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketManager, SelfTestAsksEveryLinkAndCombines) {
  HandlerRig rig;
  HandlerOptions mandatory;
  // Only a mandatory link is opened by the self-test. Without this flag the engine would pass
  // without an open, and neither the failures nor the two opens would show.
  mandatory.mandatory = true;
  rig.Handler("H1", mandatory);
  rig.Handler("H2", mandatory);
  rig.Opener(0).FailOpens(FakeOpener::kAlways);
  rig.Opener(1).FailOpens(FakeOpener::kAlways);
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.manager->POST(); }));
  EXPECT_EQ(rig.Opener(0).Opens() + rig.Opener(1).Opens(), 2) << "every link is tested, also after a failure";
  EXPECT_EQ(rig.out.Count("SocketIO H1: POST failed, Connection refused\n"), 1u);
  EXPECT_EQ(rig.out.Count("SocketIO H2: POST failed, Connection refused\n"), 1u);
  rig.Opener(0).FailOpens(0);
  rig.Opener(1).FailOpens(0);
  EXPECT_TRUE(rig.Ask<bool>([&] { return rig.manager->POST(); }));

  rig.StartAndWaitUp("H1");
  EXPECT_FALSE(rig.Ask<bool>([&] { return rig.manager->POST(); })) << "only a stopped manager tests";
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 1u);
}

// Manager and handler differ here: the manager refuses to start while it is stopping, but a
// handler started directly goes back to started.
TEST(SocketManager, RestartWhileStopping) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  FakeApplication& app = rig.App("A");
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ScriptConversation& running = rig.Conversation("R").Ask("r", 30000);
  rig.Run([&] { h->GetSocketIO()->ConversationAppend(&running, SocketIOPriorityNormal); });
  ASSERT_EQ(rig.Opener().Receive(), "r");
  // R is unanswered, so this call cannot finish and leaves the manager in state 2 for the Start
  // that follows.
  ASSERT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), SocketManager::kStopStepMs);

  // The manager leaves stopping only through Stop.
  rig.Run([&] { rig.manager->Start(); });
  EXPECT_EQ(rig.manager->State(), 2);
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 1u);

  // The handler starts over: its applications reconnect and new
  // conversations are taken again.
  rig.log.Clear();
  rig.Run([&] { h->Start(); });
  EXPECT_EQ(h->State(), SocketHandler::kStarted);
  // The link never dropped, yet the application gets both calls, which undo the earlier prepare.
  // They are made inside Start, so the log can be read without waiting, and there is no second "A
  // start".
  EXPECT_EQ(rig.log.Entries(), (std::vector<std::string>{"A disconnected", "A connected"}));
  // N has nothing to send and would end at once, but it has to wait behind R, which the device has
  // not answered yet.
  ScriptConversation& next = rig.Conversation("N");
  EXPECT_TRUE(rig.Ask<bool>([&] { return h->GetSocketIO()->ConversationAppend(&next, SocketIOPriorityNormal); }));

  // Stopping again, and the link drops and stays down: a restart now only
  // tells the engine.
  ASSERT_TRUE(rig.Opener().Send("done"));
  ASSERT_TRUE(rig.log.WaitFor("N stop 0"));
  ScriptConversation& again = rig.Conversation("G").Ask("g", 30000);
  rig.Run([&] { h->GetSocketIO()->ConversationAppend(&again, SocketIOPriorityNormal); });
  ASSERT_EQ(rig.Opener().Receive(), "g");
  ASSERT_FALSE(rig.Ask<bool>([&] { return h->Stop(); }));
  // The opens must fail before the far end hangs up. In the other order the engine could reopen
  // the link first, and it would not stay down.
  rig.Opener().FailOpens(FakeOpener::kAlways);
  rig.Opener().HangUp();
  // The log was cleared before the restart, so the first "A disconnected" comes from that restart
  // and the second from the dropped link.
  ASSERT_TRUE(rig.log.WaitFor("A disconnected", 2));
  EXPECT_EQ(h->State(), SocketHandler::kStopping);
  rig.log.Clear();
  rig.Run([&] { h->Start(); });
  EXPECT_EQ(h->State(), SocketHandler::kStarted);
  // With the link down the applications have already been told, so this restart calls none of
  // them; it only makes the engine take conversations again.
  EXPECT_TRUE(rig.log.Entries().empty());
  ScriptConversation& accepted = rig.Conversation("C");
  EXPECT_TRUE(rig.Ask<bool>([&] { return h->GetSocketIO()->ConversationAppend(&accepted, SocketIOPriorityNormal); }));
  EXPECT_EQ(rig.Asserts(), 1u);
}

TEST(SocketManager, RegisteringAndUnregisteringHandlers) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  // The rig has already registered H with the manager, so this is the second registration of the
  // same pointer. It must neither fail nor start the handler twice.
  rig.Run([&] { rig.manager->RegisterSocketHandler(h); });
  rig.StartAndWaitUp();
  EXPECT_EQ(rig.Opener(0).Opens(), 1) << "registered twice, started once";

  TestHandler* late = rig.Handler("Late");
  EXPECT_TRUE(rig.log.WaitFor("monitor up Late")) << "a started manager starts a new handler at once";

  // Handed back after one stop step, running what it holds.
  ScriptConversation& running = rig.Conversation("R").Ask("r", 30000);
  rig.Run([&] { late->GetSocketIO()->ConversationAppend(&running, SocketIOPriorityNormal); });
  ASSERT_EQ(rig.Opener(1).Receive(), "r");
  // Unregistering makes one stop step on the handler. R is still running, so the handler comes
  // back in the stopping state, not stopped.
  rig.Run([&] { rig.manager->UnegisterSocketHandler(late); });
  // An unregistered handler no longer belongs to the manager, so the rig has to be told about it.
  rig.unowned.push_back(late);
  EXPECT_EQ(late->State(), SocketHandler::kStopping);
  EXPECT_EQ(rig.Ask<unsigned>([&] { return rig.manager->Stop(); }), 0u) << "the manager waits only for its own";

  // A null pointer is refused with one assertion in each of the two calls, which makes the count
  // of 2 below.
  rig.Run([&] {
    rig.manager->RegisterSocketHandler(nullptr);
    rig.manager->UnegisterSocketHandler(nullptr);
  });
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 2u);
}

TEST(SocketHandler, ApplicationsFollowTheHandlerAndTheLink) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  FakeApplication& early = rig.App("E");
  rig.Run([&] { h->ApplicationBind(&early); });
  EXPECT_TRUE(rig.log.Entries().empty()) << "a stopped handler starts nobody";
  rig.StartAndWaitUp();
  EXPECT_TRUE(rig.log.WaitFor("E connected"));

  FakeApplication& bound = rig.App("B");
  rig.Run([&] { h->ApplicationBind(&bound); });
  // Binding to a started handler with an open link makes both calls before ApplicationBind
  // returns, so the log is read without waiting.
  EXPECT_EQ(rig.log.Only({"B start", "B connected"}), (std::vector<std::string>{"B start", "B connected"}));
  rig.Run([&] { h->ApplicationBind(&bound); });
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 1u) << "bound twice";
  EXPECT_EQ(rig.log.Count("B start"), 1u);

  rig.Opener().HangUp();
  // The first "B connected" came from the bind, so the second one shows that the link was closed
  // and opened again.
  ASSERT_TRUE(rig.log.WaitFor("B connected", 2));
  // On the way up and on the way down the monitor is told before the applications.
  EXPECT_EQ(rig.log.Only({"monitor down H", "monitor up H", "E disconnected", "E connected"}),
            (std::vector<std::string>{"monitor up H", "E connected", "monitor down H", "E disconnected",
                                      "monitor up H", "E connected"}));

  rig.log.Clear();
  rig.Run([&] { h->ApplicationUnbind(&bound); });
  EXPECT_EQ(rig.log.Only({"B disconnected", "B stop"}), (std::vector<std::string>{"B disconnected", "B stop"}));
  EXPECT_FALSE(h->ApplicationBound(&bound));
  rig.Run([&] { h->ApplicationUnbind(&bound); });
  EXPECT_EQ(rig.log.Count("B stop"), 1u) << "an application that is not bound changes nothing";
  EXPECT_EQ(rig.Asserts(), 1u);
}

TEST(SocketHandler, ApplicationsMayUnbindEachOtherWhileTheyAreCalled) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  FakeApplication& a = rig.App("A");
  FakeApplication& b = rig.App("B");
  // Whichever hears first of the link unbinds the other.
  a.onConnected = [&] { h->ApplicationUnbind(&b); };
  b.onConnected = [&] { h->ApplicationUnbind(&a); };
  rig.Run([&] {
    h->ApplicationBind(&a);
    h->ApplicationBind(&b);
  });
  rig.StartAndWaitUp();
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Has("A stop") || rig.log.Has("B stop"); }));
  // If A hears first, its hook unbinds B, and B must then be skipped although the round of calls
  // is still under way: 1 + 0 = 1. Calling everybody who was bound when the round began would give
  // 2.
  EXPECT_EQ(rig.log.Count("A connected") + rig.log.Count("B connected"), 1u);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketHandler, LinkOpeningWhileStoppingIsReported) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  FakeApplication& app = rig.App("A");
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ScriptConversation& running = rig.Conversation("R").Ask("r", 30000);
  rig.Run([&] { h->GetSocketIO()->ConversationAppend(&running, SocketIOPriorityNormal); });
  ASSERT_EQ(rig.Opener().Receive(), "r");
  // R keeps the handler in stopping. Unlike in the restart test, opens do not fail here, so the
  // engine reopens the link while the handler is still stopping.
  ASSERT_FALSE(rig.Ask<bool>([&] { return h->Stop(); }));
  rig.Opener().HangUp();
  ASSERT_TRUE(rig.log.WaitFor("monitor up H", 2));
  EXPECT_EQ(rig.out.Count("SocketHandler H: Starting socket which was not connected\n"), 1u);
  EXPECT_TRUE(rig.log.WaitFor("A connected", 2)) << "the applications still hear of it";

  // A report that contradicts the stored state.
  rig.Run([&] { h->SetSocketIOStateChange(true, true); });
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 1u);
}

TEST(SocketHandler, NotificationsReachEveryTarget) {
  HandlerRig rig;
  HandlerOptions text;
  text.text = true;
  TestHandler* h = rig.Handler("H", text);
  FakeTarget& first = rig.Target("T1", "X");
  FakeTarget& second = rig.Target("T2", "X");
  rig.Run([&] {
    // The first target is registered twice but held once; a second entry would show up below as
    // two offers of X1.
    h->RegisterNotificationTarget(&first);
    h->RegisterNotificationTarget(&first);
    h->RegisterNotificationTarget(&second);
  });
  EXPECT_TRUE(h->IsNotificationRegistered(&first));
  rig.StartAndWaitUp();

  // Either target may come first: the order is their addresses'.
  auto offeredToBoth = [&](const std::string& packet, size_t times) {
    return rig.log.WaitFor("T1 got " + packet, times) && rig.log.WaitFor("T2 got " + packet, times);
  };
  ASSERT_TRUE(rig.Opener().Send("X1"));
  ASSERT_TRUE(offeredToBoth("X1", 1));
  // A wrong second offer would come after the first, so it gets time to reach the log before the
  // count.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(rig.log.Count("T1 got X1"), 1u) << "consumed by both, each offered it once";
  ASSERT_TRUE(rig.Opener().Send("zz"));
  ASSERT_TRUE(offeredToBoth("zz", 1));
  EXPECT_EQ(rig.out.Count("consumed"), 0u) << "silent without extended diagnostics";

  h->extended = true;
  ASSERT_TRUE(rig.Opener().Send("X2"));
  ASSERT_TRUE(offeredToBoth("X2", 1));
  ASSERT_TRUE(rig.Opener().Send("zz"));
  // The log has not been cleared since the first "zz", so this one is number 2 for each target.
  ASSERT_TRUE(offeredToBoth("zz", 2));
  EXPECT_EQ(rig.out.Count("Sockethandler H: T1 consumed notification: X2\n"), 1u);
  EXPECT_EQ(rig.out.Count("Sockethandler H: T2 consumed notification: X2\n"), 1u);
  EXPECT_EQ(rig.out.Count("SocketHandler H: NOT consumed: zz\n"), 1u);

  // A target may take itself and others off the list while it is called.
  auto unregisterBoth = [&] {
    h->UnregisterNotificationTarget(&first);
    h->UnregisterNotificationTarget(&second);
  };
  rig.Run([&] {
    first.onNotify = unregisterBoth;
    second.onNotify = unregisterBoth;
  });
  ASSERT_TRUE(rig.Opener().Send("X3"));
  ASSERT_TRUE(WaitUntil([&] { return rig.log.Has("T1 got X3") || rig.log.Has("T2 got X3"); }));
  std::this_thread::sleep_for(milliseconds(20));
  // The target called first removes both, and the other must not be called any more although it
  // was registered when X3 arrived: 1 + 0 = 1.
  EXPECT_EQ(rig.log.Count("T1 got X3") + rig.log.Count("T2 got X3"), 1u);
  // It starts as true, so a false result can only come from the query. The query runs on the event
  // thread, where the hook changed the list.
  bool registered = true;
  rig.Run([&] { registered = h->IsNotificationRegistered(&first); });
  EXPECT_FALSE(registered);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketHandler, UnconsumedBinaryPacketIsDumpedUnderExtendedDiagnostics) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  h->extended = true;
  rig.StartAndWaitUp();
  ASSERT_TRUE(rig.Opener().Send(std::string("\x01\x02", 2)));
  // The handler was made without the text option, so the packet is printed as an offset and hex
  // bytes instead of characters.
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count("SocketHandler H: NOT consumed:\n00000000 01 02") == 1; }))
      << rig.out.Text();
}

TEST(SocketHandler, UnexpectedTimeoutReachesTheMonitor) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  rig.StartAndWaitUp();
  // The device never answers, and S does not handle its timeout. After 30 ms the engine therefore
  // reports it to the handler, which passes it on to the monitor.
  ScriptConversation& slow = rig.Conversation("S").Ask("s", 30);
  rig.Run([&] { h->GetSocketIO()->ConversationAppend(&slow, SocketIOPriorityNormal); });
  EXPECT_TRUE(rig.log.WaitFor("monitor timeout H"));
  EXPECT_EQ(rig.out.Count("SocketIO H: unexpected timeout running S\n"), 1u);
}

TEST(SocketHandler, DestroyedWhileStartedLeavesNothingBehind) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  rig.Run([&] {
    // Once unregistered, the handler belongs to the test, which may start it directly and delete
    // it without the manager keeping a pointer to it.
    rig.manager->UnegisterSocketHandler(h);
    h->Start();
  });
  ASSERT_TRUE(rig.log.WaitFor("monitor up H"));
  // It is deleted on the event thread, so no engine callback can run at the same time. Handler and
  // engine are both still started, and each raises one assertion for that.
  rig.Run([&] { delete h; });
  // The event thread goes on without the freed engine.
  std::this_thread::sleep_for(milliseconds(30));
  // An empty round trip returns only if the event thread is still serving its work.
  rig.Run([] {});
  EXPECT_EQ(rig.out.Count(kHandlerAssert), 1u);
  EXPECT_EQ(rig.out.Count("ASSERT FAILED: \tsocket/socket-io:"), 1u);
}

}  // namespace
}  // namespace kv_test
