/*
 * Checks the life of registered threads: insert starts one, erase ends it, handles are told of the
 * end, and the global list shows which threads are known. Most tests wrap a lambda in a worker,
 * hold it at a gate or in an endless sleep, act on it from the test thread, and wait for its end
 * before reading what the body wrote. The lambdas use locals of the test by reference, so these
 * are declared before the worker, whose destructor ends the thread. Priority scales and the text
 * form of thread ids are checked at the end.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "yal/os/delay.h"
#include "yal/os/error.h"
#include "yal/os/thread.h"

namespace {

using yal::os::thread_states;

// Runs a function on a registered thread.
class worker {
 public:
  explicit worker(std::function<void()> fn, const std::string& name = "worker", int stack = 4096)
      : fn_(std::move(fn)), t_(name, 50, stack) {
    // The thread keeps calling back into this object, so a worker has to stay where it was built
    // while its thread can run.
    t_.bind(this, &worker::body);
  }
  // Ends the thread while fn_ still exists, since the body may be running it.
  ~worker() { t_.erase(); }
  yal::os::thread<worker>& t() { return t_; }

 private:
  void body() { fn_(); }
  std::function<void()> fn_;
  yal::os::thread<worker> t_;
};

// A gate the thread bodies wait at.
struct gate {
  std::atomic<bool> open{false};
  void wait() const {
    while (!open) yal::os::delay(1000);
  }
};

// Compares addresses only and never looks into the object, so it can also be asked about a thread
// object that has been deleted.
bool registered(const yal::os::thread_os_iface* t) {
  yal::os::mutex_guard guard(yal::os::thread_list);
  return std::find(yal::os::threads.begin(), yal::os::threads.end(), t) != yal::os::threads.end();
}

bool wait_erased(yal::os::thread_os_iface& t) { return yal::os::thread_erased(t, 1000, 5000); }

// A thread object whose body stays ready: it never calls enter_body().
class raw_thread : public yal::os::thread_os_iface {
 public:
  raw_thread() : thread_os_iface("raw", 50, 4096) {}
  // Has to happen in this class: by the time a base destructor runs, release, extra and this
  // dispatch() are gone, while the thread could still be using them.
  ~raw_thread() override { erase(); }
  gate release;
  std::function<void()> extra;

 protected:
  void dispatch() override {
    release.wait();
    if (extra) extra();
  }
};

TEST(ThreadInsert, RefusesMissingParameters) {
  struct row {
    const char* name;
    int priority;
    int stack;
  };
  // Each row leaves out one of the three: the name, the priority or the stack size.
  const row rows[] = {{"", 50, 4096}, {"t", 0, 4096}, {"t", 50, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("name '") + r.name + "' priority " + std::to_string(r.priority) + " stack " +
                 std::to_string(r.stack));
    worker w([] {}, r.name);
    try {
      w.t().insert(r.name, r.priority, r.stack, 0);
      FAIL() << "started";
    } catch (const yal::os::error& e) {
      EXPECT_EQ(e.operation, "thread::insert:");
      EXPECT_EQ(e.reason, "No thread parameters have been specified");
    }
    // A refused insert changes nothing: the thread stays dormant and does not enter the list.
    EXPECT_EQ(w.t().get_state(), yal::os::dormant);
    EXPECT_FALSE(registered(&w.t()));
  }
}

TEST(ThreadInsert, RefusesARunningThread) {
  gate g;
  worker w([&] { g.wait(); }, "busy");
  w.t().insert();
  ASSERT_TRUE(yal::os::thread_started(w.t(), 1000, 5000));
  try {
    w.t().insert("other", 60, 8192, 0);
    FAIL() << "restarted";
  } catch (const yal::os::error& e) {
    EXPECT_EQ(e.operation, "thread::insert:");
    EXPECT_EQ(e.reason, "Cannot restart an inserted thread with new parameters");
  }
  // For an active thread the refusal comes before the new parameters are stored. The ready thread
  // below differs: its error already carries the new name.
  EXPECT_EQ(w.t().get_name(), "busy");

  raw_thread r;
  r.insert();
  try {
    r.insert();
    FAIL() << "restarted";
  } catch (const yal::os::error& e) {
    EXPECT_EQ(e.operation, "thread::insert: restart: raw");
    EXPECT_EQ(e.reason, "already running");
  }
  // insert with parameters on a ready thread passes the parameters on and
  // is refused by the start itself.
  try {
    r.insert("raw2", 50, 4096, 0);
    FAIL() << "restarted";
  } catch (const yal::os::error& e) {
    EXPECT_EQ(e.operation, "thread::insert: restart: raw2");
  }
  r.release.open = true;
  g.open = true;
  EXPECT_TRUE(wait_erased(r));
  EXPECT_TRUE(wait_erased(w.t()));
}

TEST(ThreadStack, GrantedSizeSeenInsideTheThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer gives every thread a stack of its own size";
#endif
  struct row {
    int request;
    size_t granted;
  };
  // The rows fit the request plus 2048, but at least 32768: 34816 + 2048 = 36864, while 4096 +
  // 2048 = 6144 is raised to 32768.
  const row rows[] = {{4096, 32768}, {30720, 32768}, {34816, 36864}, {65536, 67584}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    size_t seen = 0;
    worker w(
        [&] {
          pthread_attr_t attr;
          // Reads the attributes of the running thread, so the size checked is the one really in
          // use and not the one asked for.
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &seen);
          pthread_attr_destroy(&attr);
        },
        "stack", r.request);
    unsigned before = yal::os::stack_total;
    w.t().insert();
    ASSERT_TRUE(wait_erased(w.t()));
    // Taken as a difference, because the total may already contain the stacks of other threads.
    EXPECT_EQ(yal::os::stack_total - before, r.granted);
    w.t().erase();
    EXPECT_EQ(seen, r.granted);
  }
}

TEST(ThreadEnd, BodyThatReturnsOrThrows) {
  struct row {
    const char* what;
    std::function<void()> body;
    thread_states end;
  };
  // Only a body that returns ends as detached. pthread_exit leaves it without returning and is
  // treated like an exception nobody caught.
  const row rows[] = {
      {"returns", [] {}, yal::os::detached},
      {"throws an int", [] { throw 7; }, yal::os::uhexcept},
      {"throws std::exception", [] { throw std::runtime_error("x"); }, yal::os::uhexcept},
      {"exits", [] { pthread_exit(nullptr); }, yal::os::uhexcept},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bool ran_on = false;
    worker w([&] {
      r.body();
      ran_on = true;
    });
    w.t().insert();
    ASSERT_TRUE(wait_erased(w.t()));
    // Erasing a thread that has already ended must not replace its end state: uhexcept stays
    // uhexcept.
    w.t().erase();
    EXPECT_EQ(w.t().get_state(), r.end);
    EXPECT_FALSE(registered(&w.t()));
    EXPECT_EQ(w.t().get_id(), yal::os::no_thread);
    // Set by the line after the body, so it shows that a throw or pthread_exit really skipped the
    // rest.
    EXPECT_EQ(ran_on, r.end == yal::os::detached);
  }
}

TEST(ThreadEnd, RestartAfterTheEnd) {
  std::atomic<int> runs{0};
  worker w([&] { ++runs; });
  for (int i = 1; i <= 3; ++i) {
    w.t().insert();
    ASSERT_TRUE(wait_erased(w.t()));
    // Done before the next round, because insert refuses a thread that has not ended.
    w.t().erase();
    EXPECT_EQ(runs, i);
    EXPECT_EQ(w.t().get_state(), yal::os::detached);
  }
}

// Observer that counts the calls it gets.
struct counting_handle : yal::os::thread_handle {
  explicit counting_handle(yal::os::thread_os_iface& t) : thread_handle(t) {}
  void erasing() override { ++erased; }
  // Atomic because the notice may come on a thread other than the one that reads the count.
  std::atomic<int> erased{0};
};

// The body's locals are destroyed when the thread is cancelled; erase()
// returns only after that, so the object may be freed right away.
TEST(ThreadErase, OutsideEraseOfASleepingThread) {
  struct unwind_mark {
    std::atomic<bool>* flag;
    ~unwind_mark() { *flag = true; }
  };
  std::atomic<bool> unwound{false};
  std::atomic<bool> sleeping{false};
  auto w = std::make_unique<worker>([&] {
    // Built before sleeping is set, so the erase below cannot come before there is a local to
    // destroy.
    unwind_mark mark{&unwound};
    sleeping = true;
    // The body never returns by itself; only the cancellation can end it.
    for (;;) yal::os::delay(100000);
  });
  w->t().insert();
  while (!sleeping) yal::os::delay(1000);
  ASSERT_TRUE(registered(&w->t()));
  counting_handle h(w->t());
  ASSERT_EQ(h.get_thread(), &w->t());

  w->t().erase();
  EXPECT_TRUE(unwound);
  EXPECT_EQ(w->t().get_state(), yal::os::detached);
  EXPECT_FALSE(registered(&w->t()));
  EXPECT_EQ(h.erased, 1);
  // The notice also disconnects the handle, so it keeps no pointer to a thread object that may be
  // freed next.
  EXPECT_EQ(h.get_thread(), nullptr);
  w.reset();
  // The worker's destructor calls erase() a second time, and the handle must not be told again.
  EXPECT_EQ(h.erased, 1);
}

TEST(ThreadErase, UncaughtOnlyWhenReadyOrActive) {
  gate g;
  worker w([&] { g.wait(); });
  w.t().erase();
  EXPECT_EQ(w.t().get_state(), yal::os::dormant);
  w.t().insert();
  ASSERT_TRUE(yal::os::thread_started(w.t(), 1000, 5000));
  // Neither value is a way for a thread to end, so both calls are ignored and the body goes on
  // waiting at the gate.
  w.t().erase(yal::os::dormant);
  w.t().erase(yal::os::active);
  EXPECT_EQ(w.t().get_state(), yal::os::active);
  g.open = true;
  ASSERT_TRUE(wait_erased(w.t()));
  // Too late to have an effect: the thread has already ended as detached.
  w.t().erase(yal::os::uhexcept);
  EXPECT_EQ(w.t().get_state(), yal::os::detached);
}

TEST(ThreadErase, ObjectDestroyedWhileTheThreadSleeps) {
  std::atomic<bool> sleeping{false};
  counting_handle* h = nullptr;
  {
    worker w([&] {
      sleeping = true;
      for (;;) yal::os::delay(100000);
    });
    w.t().insert();
    while (!sleeping) yal::os::delay(1000);
    // On the heap because it needs the live thread to connect to, yet has to outlive the block
    // whose end destroys the worker.
    h = new counting_handle(w.t());
  }
  EXPECT_EQ(h->get_thread(), nullptr);
  EXPECT_EQ(h->erased, 1);
  delete h;
}

// An owner whose body deletes the thread object it runs on, then returns
// or throws.
class self_deleting {
 public:
  explicit self_deleting(bool throws) : throws_(throws), t_(new yal::os::thread<self_deleting>("selfdel", 50, 4096)) {
    t_->bind(this, &self_deleting::body);
  }
  void start() { t_->insert(); }
  std::atomic<bool> deleted{false};
  yal::os::thread<self_deleting>* t_ptr() const { return t_; }

 private:
  // Touches nothing of the owner once `deleted` is set: the test then
  // frees the owner.
  void body() {
    // Copied first, since the owner may be gone by the time the value is needed.
    const bool throws = throws_;
    // The delete runs on the very thread the object stands for, so it has to return here and let
    // the body go on instead of waiting for that thread to end.
    delete t_;
    deleted = true;
    if (throws) throw 1;
  }
  bool throws_;
  yal::os::thread<self_deleting>* t_;
};

TEST(ThreadErase, BodyThatDeletesItsOwnThreadObject) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "then throws" : "then returns");
    self_deleting owner(throws);
    // Fetched before the start, while the object surely exists; afterwards it serves only as an
    // address to look for.
    const yal::os::thread_os_iface* t = owner.t_ptr();
    owner.start();
    for (int i = 0; i < 5000 && !owner.deleted; ++i) yal::os::delay(1000);
    ASSERT_TRUE(owner.deleted);
    // The thread leaves without touching the freed object, and the
    // registry no longer lists it.
    yal::os::delay(20000);
    EXPECT_FALSE(registered(t));
  }
}

TEST(ThreadHandle, ConnectsByIdAndRefusesUnconnectedUse) {
  gate g;
  std::atomic<unsigned long> own_id{0};
  std::atomic<bool> self_connected{false};
  worker w([&] {
    // A handle built without arguments connects to the calling thread, provided that thread is
    // registered.
    yal::os::thread_handle self;
    self_connected = self.get_thread() != nullptr;
    own_id = yal::os::thread_self();
    g.wait();
  });
  w.t().insert();
  ASSERT_TRUE(yal::os::thread_started(w.t(), 1000, 5000));
  while (own_id == 0) yal::os::delay(1000);
  EXPECT_TRUE(self_connected);
  EXPECT_EQ(w.t().get_id(), own_id.load());

  yal::os::thread_handle by_id(own_id.load());
  EXPECT_EQ(by_id.get_thread(), &w.t());
  yal::os::thread_handle copy(by_id);
  EXPECT_EQ(copy.get_thread(), &w.t());
  copy.disconnect();
  EXPECT_EQ(copy.get_thread(), nullptr);

  yal::os::thread_handle main_thread;  // not a registered thread
  EXPECT_EQ(main_thread.get_thread(), nullptr);
  try {
    // Copying needs a connected source. With no thread to name, the error carries the id of the
    // caller.
    yal::os::thread_handle bad(main_thread);
    FAIL() << "connected";
  } catch (const yal::os::thread_handle_error& e) {
    EXPECT_EQ(e.operation, "thread_handle::connected");
    EXPECT_EQ(e.reason, "NOT CONNECTED");
    EXPECT_EQ(e.thread, yal::os::thread_self());
  }
  g.open = true;
  ASSERT_TRUE(wait_erased(w.t()));
  w.t().erase();
  // The end of the thread cuts the handle off, and from then on connected() throws instead of
  // giving access.
  EXPECT_EQ(by_id.get_thread(), nullptr);
  EXPECT_THROW(by_id.connected(), yal::os::thread_handle_error);
}

TEST(ThreadPolling, ZeroDelayChecksOnce) {
  gate g;
  worker w([&] { g.wait(); });
  w.t().insert();
  auto start = std::chrono::steady_clock::now();
  // A delay of 0 means a single look whatever the second number is, and the closed gate makes the
  // answer false.
  EXPECT_FALSE(yal::os::thread_erased(w.t(), 0, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(yal::os::thread_started(w.t(), 1000, 5000));
  g.open = true;
  EXPECT_TRUE(wait_erased(w.t()));
}

TEST(ThreadPriority, MapBetweenScales) {
  int lo = sched_get_priority_min(SCHED_FIFO);
  int hi = sched_get_priority_max(SCHED_FIFO);
  // The rows below are worked out for this range, so another one would make them meaningless.
  ASSERT_EQ(lo, 1);
  ASSERT_EQ(hi, 99);
  struct row {
    int standard;
    int posix;
  };
  // The rows fit n / 2 + 1 held within 1 to 99: 90 gives 46, 196 gives 99, and 255 would give 128
  // and is cut to 99.
  const row to_posix[] = {{100, 51}, {90, 46}, {1, 1}, {0, 1}, {-5, 1}, {196, 99}, {255, 99}, {400, 99}};
  for (const row& r : to_posix) EXPECT_EQ(yal::os::standard_to_posix(r.standard), r.posix) << r.standard;
  // The way back fits (n - 1) * 2, so 51 gives 100. Halving loses the odd values: 1 goes to 1 and
  // comes back as 0. Out of range, 200 gives 255 and 0 gives 1.
  const row to_standard[] = {{100, 51}, {0, 1}, {196, 99}, {255, 200}, {1, 0}};
  for (const row& r : to_standard) EXPECT_EQ(yal::os::posix_to_standard(r.posix), r.standard) << r.posix;
}

TEST(ThreadPriority, SetOnARunningAndADormantThread) {
  gate g;
  std::atomic<int> policy{-1}, prio{-1};
  worker w([&] {
    g.wait();
    sched_param sp;
    int pol;
    pthread_getschedparam(pthread_self(), &pol, &sp);
    policy = pol;
    prio = sp.sched_priority;
  });
  // Returns the priority before the change. On a dormant thread the new value becomes the
  // requested one, which the next insert uses.
  EXPECT_EQ(w.t().set_priority(70), 50);
  EXPECT_EQ(w.t().get_requested_priority(), 70);
  w.t().insert();
  ASSERT_TRUE(yal::os::thread_started(w.t(), 1000, 5000));
  EXPECT_EQ(w.t().get_priority(), 70);
  EXPECT_EQ(w.t().set_priority(100), 70);
  EXPECT_EQ(w.t().get_priority(), 100);
  // On a running thread only the current priority changes; the requested one stays for a later
  // start.
  EXPECT_EQ(w.t().get_requested_priority(), 70);
  g.open = true;
  ASSERT_TRUE(wait_erased(w.t()));
  EXPECT_EQ(policy, SCHED_FIFO);
  // The body reads its settings after the gate opens, so it sees the change made while it ran: 100
  // / 2 + 1 = 51.
  EXPECT_EQ(prio, 51);
}

TEST(ThreadPriority, RealtimeThreadsStartUnderFifo) {
  std::atomic<int> policy{-1}, prio{-1};
  worker w([&] {
    sched_param sp;
    int pol;
    pthread_getschedparam(pthread_self(), &pol, &sp);
    policy = pol;
    prio = sp.sched_priority;
  });
  yal::os::enable_realtime_threading();
  w.t().insert();
  // The switch is not tied to one thread, so it is turned off right after the insert and later
  // threads start as usual.
  yal::os::disable_realtime_threading();
  ASSERT_TRUE(wait_erased(w.t()));
  w.t().erase();
  EXPECT_EQ(policy, SCHED_FIFO);
  // Priority 50 becomes 50 / 2 + 1 = 26.
  EXPECT_EQ(prio, yal::os::standard_to_posix(50));
}

// At least eight digits; an id as wide as unsigned long prints whole, on a
// 32-bit target as on a 64-bit one.
TEST(ThreadIdText, EightHexDigits) {
  EXPECT_EQ(yal::os::thread_id_text(0x1a2bUL), "00001a2b");
  EXPECT_EQ(yal::os::thread_id_text(0xb6f1e460UL), "b6f1e460");
  // Two digits for each byte: 16 where unsigned long has 8 bytes, 8 where it has 4.
  EXPECT_EQ(yal::os::thread_id_text(ULONG_MAX), std::string(2 * sizeof(unsigned long), 'f'));
#if ULONG_MAX > 0xffffffffUL
  // Twelve digits are neither cut to eight nor padded to sixteen. The value needs more than 32
  // bits, hence the condition.
  EXPECT_EQ(yal::os::thread_id_text(0x7f12345678abUL), "7f12345678ab");
#endif
}

}  // namespace
