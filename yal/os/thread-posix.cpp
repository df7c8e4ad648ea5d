/*
 * Starts, ends and observes detached pthreads that each run the dispatch() of a thread object.
 * insert() registers the object and creates the thread, thread_entry() runs the body, and end()
 * closes the run from the thread itself or from another one. Two facts are tracked apart: state
 * says how far a run has come and lets a single caller claim its end, while left, set under
 * run_lock, says that the thread no longer uses the object. A restart or an erase from another
 * thread waits for left. The thread list and the observing handles share the thread_list mutex.
 */
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "yal/os/delay.h"
#include "yal/os/error.h"
#include "yal/os/thread.h"

namespace yal {
namespace os {

const char* const state_labels[5] = {" dormant", "   ready", "  active", "detached", "uhexcept"};

std::list<thread_os_iface*> threads;
mutex thread_list(false);
std::atomic<bool> use_rt_threads(false);
std::atomic<unsigned> stack_total(0);
std::atomic<unsigned> thread_created(0);

namespace {

// The registered thread object the calling thread runs, if any.
thread_local thread_os_iface* current = nullptr;

constexpr int min_stack = 32768;
constexpr int stack_reserve = 2048;

// KV_THREAD_TRACE is read at every start and end, so that it can be
// switched on while the program runs.
bool tracing() {
  // Base 0 also takes hex and octal; text without a leading number, such as "yes", parses to 0 and
  // leaves tracing off.
  const char* v = getenv("KV_THREAD_TRACE");
  return v && strtoul(v, nullptr, 0) != 0;
}

void* as_pointer(unsigned long v) { return reinterpret_cast<void*>(v); }

}  // namespace

// Marks the thread object as left when the thread leaves thread_entry,
// by return or by unwinding.
struct thread_exit_mark {
  thread_os_iface* t;
  ~thread_exit_mark();
};

const char* state_label(int state) { return state >= 0 && state <= 4 ? state_labels[state] : "bad state"; }

thread_os_iface::thread_os_iface() : thread_os_iface(std::string(), 0, 0, 0) {}

thread_os_iface::thread_os_iface(const std::string& n, int prio, int stack, unsigned opt)
    : state(dormant),
      name(n),
      priority(prio),
      requested_priority(prio),
      stack_size(stack),
      option(opt),
      id(no_thread) {}

thread_os_iface::~thread_os_iface() {
  {
    mutex_guard guard(thread_list);
    for (thread_handle* h : observers) {
      h->erasing();
      h->flush();
    }
    observers.clear();
  }
  if (current == this) {
    // Destroyed by its own thread: record the end, but the thread must
    // carry on out of the destructor, and never touch the object again.
    if (claim_end(detached)) {
      signal_erasing();
      thread_remove(*this);
      id = no_thread;
    }
    // With current cleared, thread_entry() and thread_exit_mark skip their work on the object,
    // which is gone by then.
    current = nullptr;
    return;
  }
  erase(detached);
}

void thread_os_iface::insert(const std::string& n, int prio, int stack, unsigned) {
  int s = state.load();
  if (s == active || s < dormant || s > uhexcept)
    throw error("thread::insert:", "Cannot restart an inserted thread with new parameters");
  name = n;
  requested_priority = prio;
  stack_size = stack;
  insert();
}

void thread_os_iface::insert() {
  if (name.empty() || requested_priority == 0 || stack_size == 0)
    throw error("thread::insert:", "No thread parameters have been specified");
  priority = requested_priority;
  int s = state.load();
  if (s != dormant && s != detached && s != uhexcept) throw error("thread::insert: restart: " + name, "already running");
  // A restart waits until the previous run has left the object.
  wait_left();

  // Registered before the thread exists, so that the thread's own end finds it in the list; each
  // failure below takes it out again.
  thread_insert(*this);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Without explicit scheduling the new thread would inherit its creator's policy and priority,
  // and those set here would be ignored.
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  if (use_rt_threads) {
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param sp{};
    sp.sched_priority = standard_to_posix(requested_priority);
    pthread_attr_setschedparam(&attr, &sp);
  } else {
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  }

  // A stack_size of 4096 gives 6144 with the reserve and is raised to 32768; 40000 gives 42048.
  long long granted = std::max<long long>(static_cast<long long>(stack_size) + stack_reserve, min_stack);
  stack_total += static_cast<unsigned>(granted);
  int rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(granted));
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    thread_remove(*this);
    throw error("thread::insert: set stack size: " + name, strerror(rc));
  }

  unsigned created = thread_created++;
  bool trace = tracing();
  pthread_t tid;
  {
    // The lock is held across the creation: the new thread stops at it in thread_entry() until id
    // is stored, so its body does not start before that.
    std::lock_guard<std::mutex> hold(run_lock);
    left = false;
    state = ready;
    rc = pthread_create(&tid, &attr, thread_entry, this);
    if (rc == 0) {
      id = static_cast<unsigned long>(tid);
    } else {
      left = true;
      state = dormant;
    }
  }
  pthread_attr_destroy(&attr);
  if (trace) {
    std::ostringstream line;
    line << "INSERTING: [" << static_cast<void*>(this) << "] " << name << ":" << created << " priority:" << priority
         << ", stack:" << stack_size << ", stack-total:" << stack_total.load() << ", r:" << rc << ", id"
         << as_pointer(rc == 0 ? static_cast<unsigned long>(tid) : no_thread) << " by "
         << as_pointer(thread_self());
    std::cout << line.str() << std::endl;
  }
  if (rc != 0) {
    thread_remove(*this);
    throw error("thread::insert: create: " + name, strerror(rc));
  }
}

bool thread_os_iface::running() const {
  int s = state.load();
  return s == ready || s == active;
}

// Of several callers racing to end a run, one gets true and does the clean-up. A failed exchange
// reloads s, so a thread that goes from ready to active meanwhile is tried again as active.
bool thread_os_iface::claim_end(thread_states how) {
  int s = state.load();
  while (s == ready || s == active) {
    if (state.compare_exchange_weak(s, how)) return true;
  }
  return false;
}

bool thread_os_iface::enter_body() {
  int s = ready;
  return state.compare_exchange_strong(s, active);
}

void thread_os_iface::trace_erase(thread_states how) const {
  if (!tracing()) return;
  int s = state.load();
  std::ostringstream line;
  line << "ERASING: [" << static_cast<const void*>(this) << "] "
       << " s:" << state_label(how) << "[" << static_cast<int>(how) << "]"
       << " (" << state_label(s) << "[" << s << "]) "
       << " '" << name << "' (" << as_pointer(id.load()) << ") "
       << " by " << as_pointer(thread_self());
  std::cout << line.str() << std::endl;
}

bool thread_os_iface::runs_on_caller(const thread_os_iface* t) { return current == t; }

void thread_os_iface::erase(thread_states how) { end(how, true); }

void thread_os_iface::end_unwinding(thread_states how) { end(how, false); }

// leave matters on the thread's own path: erase() exits the thread there by pthread_exit(), while
// end_unwinding() must return to thread_entry(), which is already on its way out.
void thread_os_iface::end(thread_states how, bool leave) {
  trace_erase(how);
  if (how != detached && how != uhexcept) return;

  if (current == this) {
    // Nothing here may be cut short by a pending cancellation.
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    if (claim_end(how)) {
      // The observers have to be told first, as thread_remove() empties their list.
      signal_erasing();
      thread_remove(*this);
      id = no_thread;
      if (leave) pthread_exit(nullptr);
    }
    pthread_setcancelstate(old_state, nullptr);
    return;
  }

  if (claim_end(how)) {
    signal_erasing();
    {
      // The thread cannot have gone while `left` is false: it needs
      // run_lock to set it.
      std::lock_guard<std::mutex> hold(run_lock);
      if (!left) pthread_cancel(static_cast<pthread_t>(id.load()));
    }
    thread_remove(*this);
    id = no_thread;
  }
  // Also reached when another caller claimed the end, so the object is free of its thread on
  // return. Cancellation is deferred, so this may last until the thread gets to a cancellation
  // point or its body returns.
  wait_left();
}

void thread_os_iface::mark_left() {
  std::lock_guard<std::mutex> hold(run_lock);
  left = true;
  // Notified under the lock, so that a waiter, which may go on to destroy the object, cannot
  // return before the notification is done.
  left_cond.notify_all();
}

void thread_os_iface::wait_left() {
  std::unique_lock<std::mutex> hold(run_lock);
  left_cond.wait(hold, [this] { return left.load(); });
}

int thread_os_iface::set_priority(int prio) {
  int previous = priority;
  {
    // While `left` is false the thread is still there to be changed.
    std::lock_guard<std::mutex> hold(run_lock);
    unsigned long tid = id.load();
    if (!left && tid != no_thread) {
      sched_param sp{};
      sp.sched_priority = standard_to_posix(prio);
      int rc = pthread_setschedparam(static_cast<pthread_t>(tid), SCHED_FIFO, &sp);
      if (rc != 0) throw error("thread::set_priority", strerror(rc));
    }
  }
  priority = prio;
  int s = state.load();
  // Only a change made before the body is active carries over to a restart. A thread requested at
  // 100 and set to 50 while active starts again at 100.
  if (s == dormant || s == ready) requested_priority = prio;
  return previous;
}

void thread_os_iface::signal_erasing() {
  mutex_guard guard(thread_list);
  for (thread_handle* h : observers) h->erasing();
}

void thread_os_iface::signal_restarting() {
  mutex_guard guard(thread_list);
  for (thread_handle* h : observers) h->restarting();
}

void thread_os_iface::insert(thread_handle& h) { observers.push_back(&h); }

void thread_os_iface::remove(thread_handle& h) {
  observers.remove(&h);
  h.flush();
}

thread_exit_mark::~thread_exit_mark() {
  if (current == t) t->mark_left();
  current = nullptr;
}

YAL_OS_PASSES_FORCED_UNWIND void* thread_entry(void* arg) {
  auto* t = static_cast<thread_os_iface*>(arg);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  current = t;
  {
    // insert() has published the id once it lets go of run_lock.
    std::lock_guard<std::mutex> hold(t->run_lock);
  }
  // Its destructor also runs when cancellation or pthread_exit() unwinds the stack; without it
  // wait_left() would block forever.
  thread_exit_mark mark{t};
  thread_states how = detached;
  try {
    t->dispatch();
  } catch (abi::__forced_unwind&) {
    // Still running here means that the thread was cancelled or exited without a claimed end,
    // which is recorded as uhexcept. The forced unwind must then be passed on: glibc aborts the
    // process when a handler swallows it.
    if (current == t && t->running()) t->end_unwinding(uhexcept);
    throw;
  } catch (...) {
    std::cout << "ERROR: Unexpected exception caught at " << KV_SOURCE_UNIT << ":" << __LINE__ << " "
              << "thread_entry" << std::endl;
    how = uhexcept;
  }
  // A body that came back without ending itself still ends its run.
  if (current == t && t->running()) t->end_unwinding(how);
  pthread_exit(nullptr);
}

thread_handle::thread_handle() { connect(thread_self()); }

thread_handle::thread_handle(unsigned long tid) { connect(tid); }

thread_handle::thread_handle(thread_os_iface& t) { connect(t.get_id()); }

thread_handle::thread_handle(thread_handle& other) {
  mutex_guard guard(thread_list);
  other.connected();
  observed = other.observed;
  observed->insert(*this);
}

thread_handle::~thread_handle() { disconnect(); }

void thread_handle::connect(unsigned long tid) {
  disconnect();
  // A registered object has this id until its thread is created, so a search for it could find an
  // unrelated object.
  if (tid == no_thread) return;
  mutex_guard guard(thread_list);
  for (thread_os_iface* t : threads) {
    if (t->get_id() == tid) {
      observed = t;
      t->insert(*this);
      return;
    }
  }
}

void thread_handle::disconnect() {
  mutex_guard guard(thread_list);
  if (observed) observed->remove(*this);
}

void thread_handle::connected() const {
  if (!observed) throw thread_handle_error("thread_handle::connected", "NOT CONNECTED", thread_self());
}

unsigned long thread_self() { return static_cast<unsigned long>(pthread_self()); }

std::string thread_id_text(unsigned long tid) {
  char text[24];
  snprintf(text, sizeof text, "%08lx", tid);
  return text;
}

void thread_insert(thread_os_iface& t) {
  mutex_guard guard(thread_list);
  threads.push_back(&t);
}

void thread_remove(thread_os_iface& t) {
  mutex_guard guard(thread_list);
  threads.remove(&t);
  for (thread_handle* h : t.observers) h->flush();
  t.observers.clear();
}

namespace {

template <class Check>
bool poll_state(unsigned long usec, unsigned count, Check done) {
  // A count of 3 makes up to four checks with three delays between them; a usec of 0 makes a
  // single check.
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if (usec == 0 || i >= count) return false;
    delay(usec);
  }
}

}  // namespace

bool thread_erased(thread_os_iface& t, unsigned long usec, unsigned count) {
  return poll_state(usec, count, [&t] {
    // dormant passes as well, so a thread that was never started is reported as erased.
    thread_states s = t.get_state();
    return s != ready && s != active;
  });
}

bool thread_started(thread_os_iface& t, unsigned long usec, unsigned count) {
  // The ended states lie above active, so a run that is already over still counts as started.
  return poll_state(usec, count, [&t] { return t.get_state() >= active; });
}

// Takes effect in the next insert(); running threads keep their policy.
void enable_realtime_threading() { use_rt_threads = true; }

void disable_realtime_threading() { use_rt_threads = false; }

int thread_adjust_self_priority(int prio) {
  sched_param sp{};
  sp.sched_priority = standard_to_posix(prio);
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc != 0) throw error("thread::set_priority", strerror(rc));
  return 0;
}

namespace {

// The quotient is 0 for a range wider than 255 and is raised to 1, as standard_to_posix() divides
// by it. For a range of 1 to 99 it is 255 / 98 = 2.
int fifo_step(int lo, int hi) { return hi > lo ? std::max(255 / (hi - lo), 1) : 1; }

}  // namespace

// Priorities above what the FIFO range can hold are clamped to its
// maximum, so that the system never refuses a mapped priority.
int standard_to_posix(int p) {
  int lo = sched_get_priority_min(SCHED_FIFO);
  int hi = sched_get_priority_max(SCHED_FIFO);
  if (p > 255) p = 255;
  if (p < 0) p = 1;
  // With a range of 1 to 99, 100 becomes 100 / 2 + 1 = 51, and values from 196 up become 99.
  return std::min(p / fifo_step(lo, hi) + lo, hi);
}

int posix_to_standard(int q) {
  int lo = sched_get_priority_min(SCHED_FIFO);
  int hi = sched_get_priority_max(SCHED_FIFO);
  // In the same range 51 gives back 100, but detail is lost: 101 also became 51, and 255 returns
  // from 99 as 196.
  int p = (q - lo) * fifo_step(lo, hi);
  if (p > 255) p = 255;
  if (p < 0) p = 1;
  return p;
}

void print_backtrace() {}

}  // namespace os
}  // namespace yal
