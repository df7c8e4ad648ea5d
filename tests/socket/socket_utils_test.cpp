// The application schedulers on a real socket handler, engine and event
// thread, the device at the far end of a socketpair.

#include "socket/socket-utils.h"

#include <gtest/gtest.h>

#include <thread>

#include "handler-rig.h"

namespace kv_test {
namespace {

using namespace kv::socket;
using kv::socket::utils::PeriodicApplication;
using kv::socket::utils::RunUntilSuccessApplication;
using kv::socket::utils::RunUntilSuccessApplicationSet;
using std::chrono::milliseconds;

class RetryApp : public RunUntilSuccessApplication {
 public:
  RetryApp(unsigned periodMs, ConversationIf& conversation)
      : RunUntilSuccessApplication(periodMs, SocketIOPriorityNormal, conversation) {}
  const std::string& Name() const override { return name; }
  bool Bound() const { return handler != nullptr; }

 private:
  std::string name = "Retry";
};

class PollApp : public PeriodicApplication {
 public:
  PollApp(unsigned periodMs, ConversationIf& conversation)
      : PeriodicApplication(periodMs, SocketIOPriorityNormal, conversation) {}
  const std::string& Name() const override { return name; }

 private:
  std::string name = "Poll";
};

// A periodic application that also takes the handler's unconsumed packets.
class ListeningPollApp : public PollApp, public NotificationIf {
 public:
  ListeningPollApp(unsigned periodMs, ConversationIf& conversation, EventLog& log)
      : PollApp(periodMs, conversation), log(log) {}
  bool NotificationNotify(const std::string& packet) override {
    log.Add("Poll heard " + packet);
    return true;
  }
  const std::string& Name() const override { return PollApp::Name(); }

 private:
  EventLog& log;
};

TEST(RunUntilSuccessApplication, SuccessEndsTheRetriesUntilTheNextConnection) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  h->extended = true;
  ScriptConversation& probe = rig.Conversation("C").Ask("c", 1000);
  RetryApp& app = rig.Own<RetryApp>(60, probe);
  probe.onReply = [&app](const std::string& packet, std::string&, unsigned&) {
    if (packet == "yes") app.ConversationHasSucceeded();
    return CReplySend;
  };
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "c");
  ASSERT_TRUE(rig.Opener().Send("no"));
  ASSERT_EQ(rig.Opener().Receive(), "c") << "failed: offered again after the period";
  ASSERT_TRUE(rig.Opener().Send("yes"));
  ASSERT_TRUE(rig.log.WaitFor("C stop 0", 2));
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(probe.starts, 2) << "no retries after success";
  EXPECT_EQ(rig.out.Count("Retry: Conversation has succeeded\n"), 1u);

  // A restart queues it again at once.
  rig.Run([&] { app.RestartTheConversation(); });
  ASSERT_EQ(rig.Opener().Receive(), "c");
  EXPECT_EQ(rig.out.Count("Retry: Restart the conversation\n"), 1u);
  ASSERT_TRUE(rig.Opener().Send("yes"));
  ASSERT_TRUE(rig.log.WaitFor("C stop 0", 3));

  // The next connection runs it again until it succeeds again.
  rig.Opener().HangUp();
  ASSERT_EQ(rig.Opener().Receive(), "c");
  ASSERT_TRUE(rig.Opener().Send("yes"));
  ASSERT_TRUE(rig.log.WaitFor("C stop 0", 4));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(probe.starts, 4);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplication, AnAttemptStillRunningIsNotQueuedAgain) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  ScriptConversation& probe = rig.Conversation("C").Ask("c", 0);
  RetryApp& app = rig.Own<RetryApp>(30, probe);
  std::atomic<int> queuedAtStop{0};
  probe.onStop = [&](bool) { queuedAtStop += h->GetSocketIO()->ConversationQueued(&probe); };
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "c");
  // Several periods pass while the attempt waits for its reply.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(probe.starts, 1);
  ASSERT_TRUE(rig.Opener().Send("no"));
  ASSERT_EQ(rig.Opener().Receive(), "c") << "queued again at the next period";
  EXPECT_EQ(queuedAtStop.load(), 0) << "not waiting in a queue a second time";
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplication, UnboundApplicationDoesNothing) {
  HandlerRig rig;
  ScriptConversation& probe = rig.Conversation("C");
  RetryApp& app = rig.Own<RetryApp>(30, probe);
  rig.Run([&] {
    app.RestartTheConversation();
    app.ConversationHasSucceeded();
    app.DeviceConnected();
    app.ApplicationStop();
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(probe.starts, 0);
  EXPECT_FALSE(app.Bound());
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(PeriodicApplication, PollsWhileTheLinkIsUpAndStopsAtDisconnect) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  ScriptConversation& poll = rig.Conversation("P");
  PollApp& app = rig.Own<PollApp>(40, poll);
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ASSERT_TRUE(rig.log.WaitFor("P stop 0", 4)) << "at connection and on every tick";

  rig.Opener().FailOpens(FakeOpener::kAlways);
  rig.Opener().HangUp();
  ASSERT_TRUE(rig.log.WaitFor("monitor down H"));
  const int polled = rig.Ask<int>([&] { return poll.starts.load(); });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(poll.starts, polled) << "nothing while the link is down";

  rig.Opener().FailOpens(0);
  rig.Run([&] { h->GetSocketIO()->ReconnectFd(); });
  EXPECT_TRUE(WaitUntil([&] { return poll.starts > polled + 1; }));
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(PeriodicApplication, RestartNowQueuesUnlessQueuedOrRunning) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  ScriptConversation& poll = rig.Conversation("P").Ask("p", 0);
  PollApp& app = rig.Own<PollApp>(60000, poll);
  rig.Run([&] { app.RestartTheConversationNowIfNotQueued(); });
  rig.Run([&] { h->ApplicationBind(&app); });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "p");
  rig.Run([&] { app.RestartTheConversationNowIfNotQueued(); });
  ASSERT_TRUE(rig.Opener().Send("done"));
  ASSERT_TRUE(rig.log.WaitFor("P stop 0"));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(poll.starts, 1) << "it was running";
  rig.Run([&] { app.RestartTheConversationNowIfNotQueued(); });
  EXPECT_EQ(rig.Opener().Receive(), "p");
}

TEST(PeriodicApplication, ListensToTheHandlerOnlyWhileStarted) {
  HandlerRig rig;
  TestHandler* h = rig.Handler("H");
  ScriptConversation& poll = rig.Conversation("P");
  ListeningPollApp& app = rig.Own<ListeningPollApp>(60000, poll, rig.log);
  rig.StartAndWaitUp();
  ASSERT_TRUE(rig.Opener().Send("n1"));
  std::this_thread::sleep_for(milliseconds(30));
  rig.Run([&] { h->ApplicationBind(&app); });
  EXPECT_TRUE(h->IsNotificationRegistered(&app));
  ASSERT_TRUE(rig.Opener().Send("n2"));
  ASSERT_TRUE(rig.log.WaitFor("Poll heard n2"));
  rig.Run([&] { h->ApplicationUnbind(&app); });
  EXPECT_FALSE(h->IsNotificationRegistered(&app));
  ASSERT_TRUE(rig.Opener().Send("n3"));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.log.Only({"Poll heard n1", "Poll heard n2", "Poll heard n3"}),
            (std::vector<std::string>{"Poll heard n2"}));
}

// Conversations of a set: heap objects the test owns, freed when the set
// hands them back.
class SetRig : public HandlerRig {
 public:
  SetRig() : handler(Handler("H")), set(Own<RunUntilSuccessApplicationSet>("Set", 50, SocketIOPriorityNormal)) {}

  // Sends its name and ends on any reply, without success.
  ScriptConversation* Make(const std::string& name) {
    auto* c = new ScriptConversation(name, log);
    c->Ask(name, 0);
    return c;
  }

  // Empties the set, answers whatever still runs, then frees them all.
  void Free(const std::vector<ScriptConversation*>& mine) {
    Run([&] {
      for (char& key : keys) set.RemoveIdentifier(&key);
    });
    auto busy = [&] {
      return Ask<bool>([&] {
        for (ScriptConversation* c : mine)
          if (handler->GetSocketIO()->ConversationQueued(c)) return true;
        return false;
      });
    };
    for (int i = 0; i < 100 && busy(); ++i) {
      Opener().Receive(20);
      Opener().Send("x");
    }
    EXPECT_FALSE(busy());
    for (ScriptConversation* c : mine) delete c;
  }

  TestHandler* handler;
  RunUntilSuccessApplicationSet& set;
  char keys[3] = {};
};

TEST(RunUntilSuccessApplicationSet, QueuesEveryConversationInIdentifierOrderWhileConnected) {
  SetRig rig;
  ScriptConversation* a = rig.Make("a");
  ScriptConversation* b = rig.Make("b");
  rig.Run([&] {
    rig.set.AddConversation(&rig.keys[1], a);
    rig.set.AddConversation(&rig.keys[0], b);
    rig.handler->ApplicationBind(&rig.set);
  });
  rig.StartAndWaitUp();
  EXPECT_EQ(rig.Opener().Receive(), "b");
  ASSERT_TRUE(rig.Opener().Send("x"));
  EXPECT_EQ(rig.Opener().Receive(), "a");
  ASSERT_TRUE(rig.Opener().Send("x"));
  // Not removed: both are offered again every period.
  EXPECT_EQ(rig.Opener().Receive(), "b");
  ASSERT_TRUE(rig.Opener().Send("x"));
  EXPECT_EQ(rig.Opener().Receive(), "a");

  // The last one out stops the ticks.
  ScriptConversation* gotB = nullptr;
  rig.Run([&] { gotB = static_cast<ScriptConversation*>(rig.set.RemoveIdentifier(&rig.keys[0])); });
  EXPECT_EQ(gotB, b) << "not running: handed back";
  ScriptConversation* gotA = a;
  rig.Run([&] { gotA = static_cast<ScriptConversation*>(rig.set.RemoveIdentifier(&rig.keys[1])); });
  EXPECT_EQ(gotA, nullptr) << "a is running and stays the engine's until it stops";
  ASSERT_TRUE(rig.Opener().Send("x"));
  ASSERT_TRUE(rig.log.WaitFor("a stop 0", 2));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(a->starts, 2);
  EXPECT_EQ(b->starts, 2);
  EXPECT_EQ(rig.Ask<size_t>([&] { return rig.set.Size(); }), 0u);
  delete a;
  delete b;
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplicationSet, ReplacingTakesTheOldOneOutAndHandsItBack) {
  SetRig rig;
  ScriptConversation* blocker = rig.Make("blocker");
  ScriptConversation* old = rig.Make("old");
  ScriptConversation* fresh = rig.Make("fresh");
  rig.Run([&] {
    rig.handler->ApplicationBind(&rig.set);
    rig.set.AddConversation(&rig.keys[0], blocker);
  });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "blocker");
  ConversationIf* released = fresh;
  rig.Run([&] {
    SocketIO& io = *rig.handler->GetSocketIO();
    rig.set.AddConversation(&rig.keys[1], old);
    EXPECT_TRUE(io.ConversationQueued(old)) << "queued at once while connected";
    // Queued twice: both go when it is replaced, so it may be freed.
    io.ConversationAppend(old, SocketIOPriorityNormal);
    EXPECT_TRUE(rig.set.AddConversation(&rig.keys[1], fresh, released));
    EXPECT_FALSE(io.ConversationQueued(old));
    EXPECT_TRUE(io.ConversationQueued(fresh));
    EXPECT_EQ(rig.set.Conversation(&rig.keys[1]), fresh);
    EXPECT_FALSE(rig.set.AddConversation(&rig.keys[2], nullptr));
  });
  EXPECT_EQ(released, old);
  delete old;

  // Replacing the running one hands nothing back.
  ScriptConversation* next = rig.Make("next");
  rig.Run([&] { rig.set.AddConversation(&rig.keys[0], next, released); });
  EXPECT_EQ(released, nullptr);
  ASSERT_TRUE(rig.Opener().Send("x"));
  EXPECT_EQ(rig.Opener().Receive(), "fresh");
  ASSERT_TRUE(rig.Opener().Send("x"));
  EXPECT_EQ(rig.Opener().Receive(), "next");
  EXPECT_EQ(blocker->starts, 1) << "replaced while running: not offered again";
  rig.Free({blocker, fresh, next});
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplicationSet, RemovingAConversation) {
  SetRig rig;
  ScriptConversation* running = rig.Make("running");
  ScriptConversation* queued = rig.Make("queued");
  rig.Run([&] {
    rig.handler->ApplicationBind(&rig.set);
    rig.set.AddConversation(&rig.keys[0], running);
    rig.set.AddConversation(&rig.keys[1], queued);
  });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "running");
  rig.Run([&] {
    EXPECT_FALSE(rig.set.RemoveConversation(running)) << "running: not handed back";
    EXPECT_EQ(rig.set.Conversation(&rig.keys[0]), nullptr) << "but its entry is gone";
    EXPECT_TRUE(rig.set.RemoveConversation(queued));
    EXPECT_FALSE(rig.handler->GetSocketIO()->ConversationQueued(queued));
    EXPECT_FALSE(rig.set.RemoveConversation(queued)) << "not in the set any more";
  });
  delete queued;
  ASSERT_TRUE(rig.Opener().Send("x"));
  ASSERT_TRUE(rig.log.WaitFor("running stop 0"));
  // Freed on the loop's thread, once the stop has returned there.
  rig.Run([&] { delete running; });
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplicationSet, DisconnectedOrUnboundSetsHandEntriesBack) {
  SetRig rig;
  ScriptConversation* kept = rig.Make("kept");
  ScriptConversation* loose = rig.Make("loose");
  rig.Run([&] {
    rig.set.AddConversation(&rig.keys[0], loose);
    EXPECT_EQ(rig.set.RemoveIdentifier(&rig.keys[0]), loose) << "unbound";
    EXPECT_EQ(rig.set.RemoveIdentifier(&rig.keys[0]), nullptr) << "unknown identifier";
    rig.set.AddConversation(&rig.keys[0], loose);
    EXPECT_TRUE(rig.set.RemoveConversation(loose));
  });
  rig.Run([&] {
    rig.handler->ApplicationBind(&rig.set);
    rig.set.AddConversation(&rig.keys[1], kept);
  });
  rig.StartAndWaitUp();
  ASSERT_EQ(rig.Opener().Receive(), "kept");
  rig.Opener().FailOpens(FakeOpener::kAlways);
  rig.Opener().HangUp();
  ASSERT_TRUE(rig.log.WaitFor("kept stop 1"));
  // Bound but disconnected: the entry waits in no queue, and comes back.
  rig.Run([&] {
    rig.set.AddConversation(&rig.keys[0], loose);
    EXPECT_FALSE(rig.handler->GetSocketIO()->ConversationQueued(loose));
    EXPECT_EQ(rig.set.RemoveIdentifier(&rig.keys[0]), loose);
  });
  delete loose;
  // The entries stay for the next connection.
  rig.Opener().FailOpens(0);
  rig.Run([&] { rig.handler->GetSocketIO()->ReconnectFd(); });
  EXPECT_EQ(rig.Opener().Receive(), "kept");
  ASSERT_TRUE(rig.Opener().Send("x"));
  ASSERT_TRUE(rig.log.WaitFor("kept stop 0"));
  rig.Run([&] { delete rig.set.RemoveIdentifier(&rig.keys[1]); });
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(RunUntilSuccessApplicationSet, ConversationsMayLeaveTheSetWhenTheyStop) {
  SetRig rig;
  // Each one takes itself out and deletes itself once it has run.
  std::vector<ScriptConversation*> all;
  for (int i = 0; i < 3; ++i) {
    ScriptConversation* c = rig.Make("c" + std::to_string(i));
    c->onStop = [&rig, c](bool) {
      rig.set.RemoveConversation(c);
      rig.loop.Post([c] { delete c; });
    };
    all.push_back(c);
  }
  rig.Run([&] {
    rig.handler->ApplicationBind(&rig.set);
    for (int i = 0; i < 3; ++i) rig.set.AddConversation(&rig.keys[i], all[static_cast<size_t>(i)]);
  });
  rig.StartAndWaitUp();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig.Opener().Receive(), "c" + std::to_string(i));
    ASSERT_TRUE(rig.Opener().Send("x"));
  }
  ASSERT_TRUE(rig.log.WaitFor("c2 stop 0"));
  EXPECT_EQ(rig.Ask<size_t>([&] { return rig.set.Size(); }), 0u);
  EXPECT_EQ(rig.Opener().Receive(150), "") << "nothing is offered again";
  EXPECT_EQ(rig.Asserts(), 0u);
}

}  // namespace
}  // namespace kv_test
