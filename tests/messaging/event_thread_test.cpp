// The event thread's life: start, thread checks, deletion; the thread
// wrapper it runs on; and EventSleep.

#include <gtest/gtest.h>

#include "event-loop-helpers.h"
#include "messaging/utils-thread-inl.h"

namespace kv_test {
namespace {

using std::chrono::milliseconds;
using kv::orn::utils::Thread;

TEST(EventThread, StartsOnceAndKnowsItsOwnThread) {
  // Declared before the loop, so it is destroyed after it and output from the loop's last moments
  // is still captured.
  CaptureStdout out;
  Loop loop;
  EXPECT_TRUE(loop->Started());
  // The refusal is silent, as is asking from the wrong thread: the count of assertion lines is
  // still 0 two lines on. Only the Assert form prints one.
  EXPECT_FALSE(loop->Start(nullptr)) << "a second start is refused";
  EXPECT_FALSE(loop->IsRunningOnObjectsThread());
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u);
  EXPECT_FALSE(loop->AssertRunningOnObjectsThread());
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), 1u);
  // The answers are carried out of the lambda and checked here; Run returns only after the
  // function has finished, so both are set by then.
  bool on_thread = false;
  bool asserted = false;
  loop.Run([&] {
    on_thread = loop->IsRunningOnObjectsThread();
    asserted = loop->AssertRunningOnObjectsThread();
  });
  EXPECT_TRUE(on_thread);
  EXPECT_TRUE(asserted);
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
}

TEST(EventThread, AskingForTheThreadBeforeTheStartIsReported) {
  CaptureStdout out;
  std::atomic<bool> deleted{false};
  EventThread* thread = new EventThread(new WatchedContext(&deleted));
  EXPECT_FALSE(thread->Started());
  // Before the start there is no thread to compare with, so even the plain question is reported,
  // whereas on a started thread it quietly answers false.
  EXPECT_FALSE(thread->IsRunningOnObjectsThread());
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/event-thread:"), 1u);
  // Never started: deleted at once.
  thread->AsyncDelete();
  // Checked without waiting, because with no thread to stop the deletion happens inside the
  // AsyncDelete call.
  EXPECT_TRUE(deleted.load());
}

TEST(EventThread, AsyncDeleteEndsAnIdleLoopAndDeletesTheEventThread) {
  std::atomic<bool> deleted{false};
  EventThread* thread = new EventThread(new WatchedContext(&deleted));
  // No id is asked for, so the thread cannot be joined; the end is seen through the flag that the
  // context's destructor sets.
  ASSERT_TRUE(thread->Start(nullptr));
  // No timers and nothing bound: the loop waits in an infinite poll.
  std::this_thread::sleep_for(milliseconds(30));
  thread->AsyncDelete();
  EXPECT_TRUE(WaitUntil([&] { return deleted.load(); }, milliseconds(3000)));
}

TEST(EventThread, EventSleepSleepsTheGivenMilliseconds) {
  auto start = Clock::now();
  EventSleep(0);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 5);
  start = Clock::now();
  EventSleep(30);
  auto slept = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  // The lower bound is strict, since a sleep must not end early. The upper one is wide to allow
  // for a busy machine.
  EXPECT_GE(slept, 30);
  EXPECT_LT(slept, 500);
}

TEST(EventThread, ClockCountsMillisecondsAndHonoursTheOffset) {
  uint32_t a = NowMilliSeconds();
  std::this_thread::sleep_for(milliseconds(20));
  // The subtraction is done in unsigned 32 bits, so the step comes out right even if the counter
  // wraps between the two readings.
  int32_t step = static_cast<int32_t>(NowMilliSeconds() - a);
  EXPECT_GE(step, 20);
  EXPECT_LT(step, 500);
  SetClockOffsetMilliSeconds(1000);
  int32_t shifted = static_cast<int32_t>(NowMilliSeconds() - a);
  // The offset is shared by the whole process, so it is put back before the checks. The shifted
  // step is the 20 ms slept plus the 1000 ms offset.
  SetClockOffsetMilliSeconds(0);
  EXPECT_GE(shifted, 1020);
  EXPECT_LT(shifted, 1500);
}

// A plain object run by the thread wrapper.
struct Worker {
  // The flag lives in the test and outlasts the worker, so it can be read after the worker is
  // gone.
  explicit Worker(std::atomic<bool>* deleted) : deleted(deleted) {}
  ~Worker() { *deleted = true; }
  // Stays inside the member until the test fulfils `release`, which lets a test act while the
  // thread is certainly running. With `throws` set it leaves by exception before it waits.
  void Main(Thread<Worker>& thread) {
    ran = true;
    running_seen = thread.Running();
    if (throws) throw std::runtime_error("worker");
    release.get_future().wait();
  }
  std::atomic<bool>* deleted;
  std::atomic<bool> ran{false};
  std::atomic<int> running_seen{0};
  bool throws = false;
  std::promise<void> release;
};

TEST(UtilsThread, DetachedThreadDeletesItselfAndItsObjectWhenDone) {
  std::atomic<bool> deleted{false};
  Worker* worker = new Worker(&deleted);
  auto* thread = new Thread<Worker>(true, worker, &Worker::Main);
  ASSERT_TRUE(thread->StartNewThread(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return worker->ran.load(); }));
  EXPECT_EQ(worker->running_seen.load(), 1);
  // Detached while Main is still blocked, so the deletion is put off until Main returns. The check
  // that follows shows that the object is still there.
  thread->DetachCommon();
  EXPECT_FALSE(deleted.load()) << "still running";
  worker->release.set_value();
  // Only the local flag is read from here on, as the worker and the wrapper delete themselves.
  EXPECT_TRUE(WaitUntil([&] { return deleted.load(); }));
}

TEST(UtilsThread, ExceptionEscapingTheMemberIsReported) {
  CaptureStdout out;
  std::atomic<bool> deleted{false};
  Worker* worker = new Worker(&deleted);
  worker->throws = true;
  auto* thread = new Thread<Worker>(true, worker, &Worker::Main);
  unsigned long id = 0;
  ASSERT_TRUE(thread->StartNewThread(&id));
  // The join makes sure that the report has been printed and the running state cleared before
  // either is checked.
  pthread_join(static_cast<pthread_t>(id), nullptr);
  EXPECT_EQ(thread->Running(), 0);
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/utils-thread-inl:"), 1u);
  // The thread has ended, so this call deletes wrapper and worker at once and the flag needs no
  // waiting.
  thread->DetachCommon();
  EXPECT_TRUE(deleted.load());
}

TEST(UtilsThread, RefusesANullObjectAndASecondDetach) {
  CaptureStdout out;
  auto* thread = new Thread<Worker>(false, nullptr, &Worker::Main);
  // The null object is refused when the thread is started, not when the wrapper is built.
  EXPECT_FALSE(thread->StartNewThread(nullptr));
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/utils-thread-inl:"), 1u);

  std::atomic<bool> deleted{false};
  Worker* worker = new Worker(&deleted);
  auto* running = new Thread<Worker>(true, worker, &Worker::Main);
  ASSERT_TRUE(running->StartNewThread(nullptr));
  ASSERT_TRUE(WaitUntil([&] { return worker->ran.load(); }));
  running->DetachCommon();
  // The worker is still held by `release`, so the wrapper exists for this second call. It adds one
  // report to the one from the null object, which makes 2.
  running->DetachCommon();
  EXPECT_EQ(out.Count("ASSERT FAILED: \tmessaging/utils-thread-inl:"), 2u);
  worker->release.set_value();
  EXPECT_TRUE(WaitUntil([&] { return deleted.load(); }));

  thread->DetachCommon();  // not running: deleted at once
}

}  // namespace
}  // namespace kv_test
