// Timers against a real event thread.

#include <gtest/gtest.h>

#include "event-loop-helpers.h"

namespace kv_test {
namespace {

using std::chrono::milliseconds;

// Signed distance between two readings of the 32-bit clock, right across its wrap as long as they
// are less than 2^31 ms apart. For later = 5 and earlier = 2^32 - 5 it gives 10; it is negative
// when `later` in fact comes first.
int32_t Since(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

TEST(EventTimer, OneShotRepeatingAndCancel) {
  Loop loop;
  Recorder r("probe");
  uint32_t armed = 0;
  loop.Run([&] {
    r.timer = loop->TimerNew(r.callback);
    EXPECT_EQ(r.timer->Period(), 0u);
    // Read before the timer is set, so the real deadline is never earlier than armed + 10 and the
    // lower bound holds however slow the machine is.
    armed = NowMilliSeconds();
    r.timer->SetTimeout(10, false);
  });
  ASSERT_TRUE(r.WaitFor(1));
  // Eight times the timeout, long enough for a timer that wrongly repeats to show itself.
  std::this_thread::sleep_for(milliseconds(80));
  ASSERT_EQ(r.Count(), 1u) << "a one-shot timer fires once";
  EXPECT_GE(Since(r.Times()[0], armed), 10);

  loop.Run([&] {
    armed = NowMilliSeconds();
    // The same timer goes from one-shot to repeating simply by being set again.
    r.timer->SetTimeout(10, true);
  });
  ASSERT_TRUE(r.WaitFor(7));
  auto times = r.Times();
  // Entry 0 is the one-shot firing, so entry k is the k-th repeat and is due 10 * k ms after
  // arming: the third no earlier than 30 ms.
  for (size_t k = 1; k < 7; ++k)
    EXPECT_GE(Since(times[k], armed), static_cast<int32_t>(10 * k)) << "firing " << k << " came early";

  size_t count = 0;
  loop.Run([&] {
    // A time of 0 cancels even with repeat set, and the period goes back to 0 as on a new timer.
    r.timer->SetTimeout(0, true);
    EXPECT_EQ(r.timer->Period(), 0u);
    // Read in the same callback as the cancel, so no firing can slip in between and spoil the
    // comparison.
    count = r.Count();
  });
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_EQ(r.Count(), count) << "SetTimeout(0) cancels";
  loop.Run([&] {
    // TimerDelete also clears the caller's pointer, which the next line checks.
    loop->TimerDelete(r.timer);
    EXPECT_EQ(r.timer, nullptr);
  });
}

TEST(EventTimer, EqualDeadlinesFireInArmingOrder) {
  Loop loop;
  constexpr int kTimers = 16;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < kTimers; ++i) {
    // Each recorder is held by pointer because its callback keeps its address; growing the vector
    // moves only the pointers.
    recorders.emplace_back(new Recorder("t" + std::to_string(i)));
    recorders.back()->action = [&m, &order, i] {
      std::lock_guard<std::mutex> guard(m);
      order.push_back(i);
    };
  }
  bool same_millisecond = false;
  loop.Run([&] {
    for (auto& r : recorders) r->timer = loop->TimerNew(r->callback);
    // Arm them all within one millisecond, so that the deadlines are equal.
    for (int attempt = 0; attempt < 50 && !same_millisecond; ++attempt) {
      // Equal readings before and after mean that all 16 timers were set in one millisecond and
      // share a deadline. If the clock ticked in between, all are set again, in the same order,
      // with new deadlines. None can fire meanwhile, because this code occupies the loop thread.
      uint32_t before = NowMilliSeconds();
      for (auto& r : recorders) r->timer->SetTimeout(30, false);
      same_millisecond = NowMilliSeconds() == before;
    }
  });
  EXPECT_TRUE(same_millisecond);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(m);
    return order.size() == static_cast<size_t>(kTimers);
  }));
  // Every timer is one-shot and has fired, so nothing changes the list any more and it is read
  // without the lock.
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(order[i], i);
  loop.Run([&] {
    for (auto& r : recorders) loop->TimerDelete(r->timer);
  });
}

// A repeating 100 ms timer due at D while another callback holds the thread
// from D - 10 to D + 340: it fires for D, D+100, D+200 and D+300 back to
// back once the thread is free, then at D+400 as scheduled.
TEST(EventTimer, RepeatingTimerCatchesUpBackToBackThenKeepsSchedule) {
  Loop loop;
  Recorder periodic("periodic");
  Recorder blocker("blocker");
  uint32_t due = 0;
  uint32_t block_start = 0;
  uint32_t block_end = 0;
  blocker.action = [&] {
    block_start = NowMilliSeconds();
    // Sleeping in a callback blocks the loop thread, so no timer can be served until it returns.
    EventSleep(350);
    block_end = NowMilliSeconds();
  };
  loop.Run([&] {
    periodic.timer = loop->TimerNew(periodic.callback);
    blocker.timer = loop->TimerNew(blocker.callback);
    // Taken before SetTimeout, so D is never later than the timer's real first deadline and "came
    // early" cannot be a false alarm.
    due = NowMilliSeconds() + 100;
    periodic.timer->SetTimeout(100, true);
    blocker.timer->SetTimeout(90, false);
  });
  // Seven firings cover the four held-up ones and three more, at about D+400, D+500 and D+600,
  // which show whether the schedule was kept.
  ASSERT_TRUE(periodic.WaitFor(7, milliseconds(5000)));
  std::vector<uint32_t> fired;
  loop.Run([&] {
    loop->TimerDelete(periodic.timer);
    loop->TimerDelete(blocker.timer);
    // Copied in the callback that deletes the timers, so the list is final.
    fired = periodic.Times();
  });
  ASSERT_GT(Since(block_end, block_start), 340);

  size_t burst = 0;
  for (size_t k = 0; k < fired.size(); ++k) {
    // The due time if no delay ever shifts the schedule: firing 3 belongs to D+300 however late it
    // really came.
    uint32_t nominal = due + static_cast<uint32_t>(100 * k);
    EXPECT_GE(Since(fired[k], nominal), 0) << "firing " << k << " came early";
    // Sorted by due time, not by when it fired. With the thread held from D-10 to D+340, firings 0
    // to 3 fall in this branch and firing 4, due at D+400, in the other.
    if (Since(nominal, block_start) >= 0 && Since(nominal, block_end) < 0) {
      // Due while the thread was held: fired right after it was freed.
      EXPECT_GE(Since(fired[k], block_end), 0) << "firing " << k;
      EXPECT_LT(Since(fired[k], block_end), 30) << "firing " << k << " not back to back";
      ++burst;
    } else if (Since(nominal, block_end) > 0) {
      // A timer that counted its next period from the late firing would be off by tens of
      // milliseconds here.
      EXPECT_LT(Since(fired[k], nominal), 30) << "firing " << k << " lost the schedule";
    }
  }
  // Four are expected, but three are enough: if the blocker starts late, the firing for D may
  // already have happened before the thread was held.
  EXPECT_GE(burst, 3u) << "the periodic timer was not held up as planned";
}

TEST(EventTimer, DeadlinesAcrossTheWrapOf32BitMilliseconds) {
  Loop loop;
  Recorder early("early");
  Recorder late("late");
  Recorder periodic("periodic");
  std::mutex m;
  std::vector<std::string> order;
  early.action = [&] {
    std::lock_guard<std::mutex> guard(m);
    order.push_back("early");
  };
  late.action = [&] {
    std::lock_guard<std::mutex> guard(m);
    order.push_back("late");
  };
  // Kept on the steady clock, which the offset does not touch, so the real waiting times can be
  // measured although the event clock is moved.
  Clock::time_point armed;
  uint32_t late_deadline = 0;
  loop.Run([&] {
    early.timer = loop->TimerNew(early.callback);
    late.timer = loop->TimerNew(late.callback);
    periodic.timer = loop->TimerNew(periodic.callback);
    // Put the clock 60 ms short of 2^32.
    SetClockOffsetMilliSeconds(0);
    // Unsigned arithmetic: the offset added to the current reading gives 2^32 - 60. The offset is
    // set to 0 first because NowMilliSeconds() includes it. The destructor of Loop puts it back to
    // 0 after the test.
    SetClockOffsetMilliSeconds(0u - 60u - NowMilliSeconds());
    armed = Clock::now();
    late_deadline = NowMilliSeconds() + 100;
    // Set before `early`, so the expected order can come only from the deadlines. As plain numbers
    // they mislead: late is due at about 40, past the wrap, and early at about 2^32 - 40, so an
    // unsigned comparison would run late first.
    late.timer->SetTimeout(100, false);
    early.timer->SetTimeout(20, false);
    // Its deadlines cross the wrap too: the ticks at 25 and 50 ms come before it, the third at 75
    // ms after it.
    periodic.timer->SetTimeout(25, true);
  });
  EXPECT_LT(late_deadline, 1000u) << "the late deadline should have wrapped past 0";
  ASSERT_TRUE(late.WaitFor(1));
  ASSERT_TRUE(periodic.WaitFor(6));
  loop.Run([&] {
    loop->TimerDelete(early.timer);
    loop->TimerDelete(late.timer);
    loop->TimerDelete(periodic.timer);
  });
  ASSERT_EQ(order, (std::vector<std::string>{"early", "late"}));
  auto after = [&](Clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t - armed).count();
  };
  // The lower bounds are one millisecond short of the timeouts because the event clock counts
  // whole milliseconds, while `armed` may lie anywhere within one.
  EXPECT_GE(after(early.Steady()[0]), 19);
  EXPECT_LT(after(early.Steady()[0]), 80);
  EXPECT_GE(after(late.Steady()[0]), 99);
  EXPECT_LT(after(late.Steady()[0]), 160);
  auto ticks = periodic.Steady();
  for (size_t k = 0; k < 6; ++k) {
    // Tick k is due 25 * (k + 1) ms after arming, so tick 5 must come from 149 ms up to, but not
    // including, 210 ms.
    EXPECT_GE(after(ticks[k]), static_cast<long>(25 * (k + 1)) - 1) << "tick " << k;
    EXPECT_LT(after(ticks[k]), static_cast<long>(25 * (k + 1)) + 60) << "tick " << k;
  }
}

TEST(EventTimer, ReArmedInsideItsOwnCallback) {
  Loop loop;
  Recorder r("rearm");
  r.action = [&] {
    // The firing is recorded before the action runs, so the count includes the current one:
    // firings 1 and 2 set the timer again, the third does not, and the total stays at 3.
    if (r.Count() < 3) r.timer->SetTimeout(5, false);
  };
  loop.Run([&] {
    r.timer = loop->TimerNew(r.callback);
    r.timer->SetTimeout(5, false);
  });
  ASSERT_TRUE(r.WaitFor(3));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.Count(), 3u);

  // A repeating timer moved to a longer period from its own callback.
  Recorder slow("slow");
  // Setting the timer from its own callback must replace the 5 ms schedule, not run beside it. The
  // next firing is then due 200 ms later, so the count is still 1 after the 100 ms sleep; the old
  // period would have given many more.
  slow.action = [&] { slow.timer->SetTimeout(200, true); };
  loop.Run([&] {
    slow.timer = loop->TimerNew(slow.callback);
    slow.timer->SetTimeout(5, true);
  });
  ASSERT_TRUE(slow.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(slow.Count(), 1u);
  loop.Run([&] {
    loop->TimerDelete(r.timer);
    loop->TimerDelete(slow.timer);
  });
}

TEST(EventTimer, DeletedInsideItsOwnCallback) {
  // The repeating case matters most: the loop must not schedule the next firing of a timer that
  // its callback has just deleted.
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "repeating" : "one-shot");
    Loop loop;
    Recorder r("self-delete");
    // Deletes the timer while its own callback is still running on it.
    r.action = [&] { loop->TimerDelete(r.timer); };
    loop.Run([&] {
      r.timer = loop->TimerNew(r.callback);
      r.timer->SetTimeout(5, repeat);
    });
    ASSERT_TRUE(r.WaitFor(1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(r.Count(), 1u);
    // The loop's thread cleared the pointer: it is read there.
    bool cleared = false;
    loop.Run([&] { cleared = r.timer == nullptr; });
    EXPECT_TRUE(cleared);
  }
}

TEST(EventTimer, TimerDeletedByAnotherCallbackOfTheSamePassIsNotCalled) {
  Loop loop;
  Recorder first("first");
  Recorder second("second");
  // Runs at each firing of `first`; after the first time it passes a pointer that TimerDelete has
  // already cleared.
  first.action = [&] { loop->TimerDelete(second.timer); };
  loop.Run([&] {
    first.timer = loop->TimerNew(first.callback);
    second.timer = loop->TimerNew(second.callback);
    // Set first, so its deadline is no later than that of `second` and it is served first.
    first.timer->SetTimeout(5, true);
    second.timer->SetTimeout(5, true);
    EventSleep(20);  // both are overdue when the timers run
  });
  ASSERT_TRUE(first.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(second.Count(), 0u);
  // Only `first` is left to delete, since its callback has already deleted the other timer.
  loop.Run([&] { loop->TimerDelete(first.timer); });
}

TEST(EventTimer, PauseAndResume) {
  CaptureStdout out;
  Loop loop;
  Recorder r("pausing");
  Clock::time_point resumed;
  loop.Run([&] {
    r.timer = loop->TimerNew(r.callback);
    r.timer->SetTimeout(40, false);
    // Paused right after being set, so almost all of the 40 ms is still to run when it is resumed.
    r.timer->PauseTimeout();
    EXPECT_TRUE(r.timer->Paused());
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(r.Count(), 0u) << "a paused timer does not fire";
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u);
  loop.Run([&] {
    resumed = Clock::now();
    r.timer->ResumeTimeout();
  });
  ASSERT_TRUE(r.WaitFor(1));
  auto waited = std::chrono::duration_cast<milliseconds>(r.Steady()[0] - resumed).count();
  // The remaining time starts again at the resume: close to 40 ms, with 10 ms allowed for what
  // passed before the pause. The 100 ms spent paused does not count.
  EXPECT_GE(waited, 30);
  EXPECT_LT(waited, 200);

  // Armed while paused: the time is kept until the resume.
  loop.Run([&] {
    r.timer->PauseTimeout();
    r.timer->SetTimeout(10, false);
    // The new period can be read at once, although the timer does not run until it is resumed.
    EXPECT_EQ(r.timer->Period(), 10u);
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.Count(), 1u);
  loop.Run([&] { r.timer->ResumeTimeout(); });
  ASSERT_TRUE(r.WaitFor(2));

  // Paused when overdue: it comes back overdue and fires at once.
  loop.Run([&] {
    r.timer->SetTimeout(5, false);
    // Lets the 5 ms deadline pass by about 15 ms while the loop thread is busy, so the timer is
    // paused overdue but not yet fired.
    EventSleep(20);
    r.timer->PauseTimeout();
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(r.Count(), 2u);
  loop.Run([&] {
    resumed = Clock::now();
    r.timer->ResumeTimeout();
  });
  ASSERT_TRUE(r.WaitFor(3));
  // The time left was negative, about -15 ms. Taken as an unsigned number it would be close to
  // 2^32 ms, and the timer would not fire within the test.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(r.Steady()[2] - resumed).count(), 500);

  // Pausing twice, or resuming a running timer, is reported and ignored.
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u);
  // The first resume finds a running timer and the second pause a paused one, which makes two
  // reports. The calls between and after them are valid and add none.
  loop.Run([&] {
    r.timer->ResumeTimeout();
    r.timer->PauseTimeout();
    r.timer->PauseTimeout();
    r.timer->ResumeTimeout();
    loop->TimerDelete(r.timer);
  });
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), 2u);
}

TEST(EventTimer, ArmedFromAnotherThreadIsReportedAndStillSet) {
  CaptureStdout out;
  Loop loop;
  Recorder r("foreign");
  // Timers may be set by any thread before the event thread starts.
  EventThread* idle = new EventThread(nullptr);
  EventTimer* before_start = idle->TimerNew(r.callback);
  // Set from the test thread with no report, because this event thread is never started. The 1000
  // ms never run out; the timer is deleted right away.
  before_start->SetTimeout(1000, false);
  idle->TimerDelete(before_start);
  idle->AsyncDelete();
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u);

  loop.Run([&] { r.timer = loop->TimerNew(r.callback); });
  // Hold the loop inside a callback while this thread arms the timer, so
  // that nothing else touches the schedule meanwhile.
  std::promise<void> release;
  // The two promises work as a handshake: `holding` tells the test that the loop is inside the
  // callback, and `release` lets the loop go on once the timer is set.
  std::promise<void> holding;
  loop.Post([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  r.timer->SetTimeout(5, false);
  release.set_value();
  ASSERT_TRUE(r.WaitFor(1));
  // The call from the wrong thread is reported once, together with the timer's name, but it still
  // takes effect: the timer fired above.
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), 1u);
  EXPECT_EQ(out.Count("EventTimer: timer name is foreign\n"), 1u);
  loop.Run([&] { loop->TimerDelete(r.timer); });
}

TEST(EventTimer, NullTimersAreReportedWhereTheCallerIs) {
  CaptureStdout out;
  SetTimeout(nullptr, 10, false);
  // The caller passes its own place in the code, and the report names that instead of the event
  // thread's file, so a null timer can be traced to where it was used. No running loop is needed
  // for either call.
  SafeSetTimeout(nullptr, 10, false, "lmd-triductor", 42, "StartPolling");
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), 1u);
  EXPECT_EQ(out.Count("ASSERT FAILED: \tlmd-triductor:42 StartPolling(...)\n"), 1u);
}

TEST(EventTimer, HugePeriodsNeitherFireAtOnceNorSpin) {
  Loop loop;
  Recorder r("huge");
  Recorder tick("tick");
  loop.Run([&] {
    r.timer = loop->TimerNew(r.callback);
    tick.timer = loop->TimerNew(tick.callback);
    // Added to a 32-bit clock reading, this period wraps to one millisecond before now, so a
    // deadline computed that way would look overdue at once and again after every firing.
    r.timer->SetTimeout(0xFFFFFFFFu, true);
    tick.timer->SetTimeout(10, true);
  });
  // Five ticks show that the loop still serves its other timers while the huge one is set.
  ASSERT_TRUE(tick.WaitFor(5));
  EXPECT_EQ(r.Count(), 0u);
  loop.Run([&] {
    loop->TimerDelete(r.timer);
    loop->TimerDelete(tick.timer);
  });
}

}  // namespace
}  // namespace kv_test
