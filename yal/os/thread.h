#pragma once
// Named, registered POSIX threads. A thread_os_iface carries a name, a
// priority on a 1 to 255 scale, a stack size and a state; insert() starts
// it and erase() ends it. thread<T> runs a member function of an owner on
// such a thread. Every started thread is listed in the registry `threads`,
// and thread_handle objects observe one registered thread and are told
// when it ends. KV_THREAD_TRACE set to a non-zero number traces every start
// and end on standard output.

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "yal/os/mutex.h"

namespace yal {
namespace os {

enum thread_states : int {
  dormant = 0,   // built, never started
  ready = 1,     // pthread_create called, body not yet running
  active = 2,    // body running
  detached = 3,  // ended normally
  uhexcept = 4,  // ended by an exception
};

// Trace labels of the states, 8 characters, right-aligned.
extern const char* const state_labels[5];
// The label of a state value, "bad state" outside 0 to 4.
const char* state_label(int state);

class thread_handle;
class thread_os_iface;
struct thread_exit_mark;

// The registry, in order of insert(); guarded by thread_list, which also
// guards every thread's observer list.
extern std::list<thread_os_iface*> threads;
extern mutex thread_list;
extern std::atomic<bool> use_rt_threads;
// Sum of the stack sizes given to started threads; never decreased.
extern std::atomic<unsigned> stack_total;
// Threads started so far.
extern std::atomic<unsigned> thread_created;

// The id field of a thread object while no thread runs.
constexpr unsigned long no_thread = static_cast<unsigned long>(-1);

// A forced unwind (cancellation, exit) is caught by reference to pass it
// on; it carries no C++ object, which the undefined-behaviour sanitizer
// would take for a null reference.
#define YAL_OS_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// The start routine given to pthread_create.
YAL_OS_PASSES_FORCED_UNWIND void* thread_entry(void* arg);

class thread_os_iface {
 public:
  thread_os_iface();
  thread_os_iface(const std::string& name, int priority, int stack, unsigned option = 0);
  // Ends a running thread and waits until it has left this object.
  virtual ~thread_os_iface();
  thread_os_iface(const thread_os_iface&) = delete;
  thread_os_iface& operator=(const thread_os_iface&) = delete;

  // Starts the thread with the stored parameters; also restarts one that
  // has ended. Throws yal::os::error on refusal or failure.
  void insert();
  // Stores new parameters (not the option) and starts the thread; refused
  // while the body runs.
  void insert(const std::string& name, int priority, int stack, unsigned option = 0);
  // Ends the thread as detached or uhexcept when it is ready or active.
  // On the thread itself it does not return. From another thread it
  // cancels the thread and returns once the thread has left this object,
  // so that the object may then be freed: the thread runs on to its next
  // cancellation point and unwinds, so a caller holding a lock that the
  // thread needs on that way never returns. The destructor waits alike.
  // A body may delete its own thread object; the destructor then ends the
  // run, and the thread no longer touches the object.
  void erase(thread_states how = detached);
  // Applies a priority (1 to 255) under SCHED_FIFO; returns the previous
  // one. Without a running thread only the stored priority changes.
  int set_priority(int priority);

  void signal_erasing();
  void signal_restarting();
  // Observer list; the caller holds thread_list.
  void insert(thread_handle& h);
  void remove(thread_handle& h);

  thread_states get_state() const { return static_cast<thread_states>(state.load()); }
  const std::string& get_name() const { return name; }
  int get_priority() const { return priority; }
  int get_requested_priority() const { return requested_priority; }
  int get_stack_size() const { return stack_size; }
  unsigned get_option() const { return option; }
  // The POSIX id, no_thread while no thread runs.
  unsigned long get_id() const { return id.load(); }

 protected:
  // The thread's body.
  virtual void dispatch() = 0;
  // Called by dispatch() first: ready becomes active. False when the
  // thread was erased before its body began; dispatch() then returns.
  bool enter_body();
  // Records the end of a thread that is leaving by a forced unwind
  // (cancellation or exit), which the caller then passes on.
  void end_unwinding(thread_states how);
  // True while the calling thread runs t and t has not been destroyed by
  // it; only the pointer is compared, so t may already be freed.
  static bool runs_on_caller(const thread_os_iface* t);

 private:
  friend void* thread_entry(void*);
  friend void thread_remove(thread_os_iface&);
  friend struct thread_exit_mark;

  bool running() const;
  // Moves ready or active to how; true for the one caller that made the move.
  bool claim_end(thread_states how);
  void end(thread_states how, bool leave);
  void trace_erase(thread_states how) const;
  void mark_left();
  void wait_left();

  std::atomic<int> state;
  std::string name;
  int priority;
  int requested_priority;
  int stack_size;
  unsigned option;
  std::atomic<unsigned long> id;
  std::list<thread_handle*> observers;

  // Start and exit handshake with the thread: insert() holds run_lock
  // while it creates the thread and publishes its id; the thread sets
  // `left` as the last thing it does with this object.
  std::mutex run_lock;
  std::condition_variable left_cond;
  // Atomic as well: a cancelled thread sets it while it unwinds.
  std::atomic<bool> left{true};
};

// Runs owner->*member on a registered thread. The owner binds itself and
// starts the thread from its constructor or an open operation.
template <class T>
class thread : public thread_os_iface {
 public:
  using body = void (T::*)();

  thread() = default;
  thread(const std::string& name, int priority, int stack, unsigned option = 0)
      : thread_os_iface(name, priority, stack, option) {}

  void bind(T* owner, body member) {
    owner_ = owner;
    member_ = member;
  }

 protected:
  void dispatch() override;

 private:
  T* owner_ = nullptr;
  body member_ = nullptr;
};

template <class T>
YAL_OS_PASSES_FORCED_UNWIND void thread<T>::dispatch() {
  if (!enter_body()) return;
  if (!owner_ || !member_) {
    erase(detached);
    return;
  }
  bool threw = false;
  try {
    (owner_->*member_)();
  } catch (abi::__forced_unwind&) {
    // Cancellation or exit must unwind the whole thread.
    if (runs_on_caller(this)) end_unwinding(uhexcept);
    throw;
  } catch (...) {
    threw = true;
  }
  // The body may have deleted this object, whose destructor ended the run.
  if (!runs_on_caller(this)) return;
  erase(threw ? uhexcept : detached);
}

// Observes one registered thread; erasing() and restarting() are hooks for
// subclasses, called with thread_list held.
class thread_handle {
 public:
  // Connects to the calling thread.
  thread_handle();
  // Connects to the registered thread with this POSIX id.
  explicit thread_handle(unsigned long id);
  // Connects to this thread's current id.
  explicit thread_handle(thread_os_iface& t);
  // Connects to the thread that `other` observes; throws when `other` is
  // not connected.
  thread_handle(thread_handle& other);
  thread_handle& operator=(const thread_handle&) = delete;
  virtual ~thread_handle();

  virtual void restarting() {}
  virtual void erasing() {}

  void connect(unsigned long id);
  void disconnect();
  // Throws thread_handle_error when not connected.
  void connected() const;
  // Forgets the thread without touching any list.
  void flush() { observed = nullptr; }
  thread_os_iface* get_thread() const { return observed; }

 private:
  thread_os_iface* observed = nullptr;
};

struct thread_handle_error {
  std::string operation;
  std::string reason;
  unsigned long thread;

  thread_handle_error(std::string op, std::string why, unsigned long id)
      : operation(std::move(op)), reason(std::move(why)), thread(id) {}
};

unsigned long thread_self();
// The id as 8 zero-padded lowercase hexadecimal digits.
std::string thread_id_text(unsigned long id);
void thread_insert(thread_os_iface& t);
void thread_remove(thread_os_iface& t);
// True when the thread is neither ready nor active; with usec above 0 it
// re-checks after each delay of usec, at most count delays.
bool thread_erased(thread_os_iface& t, unsigned long usec, unsigned count);
// The same polling, true once the body runs or has ended.
bool thread_started(thread_os_iface& t, unsigned long usec, unsigned count);
void enable_realtime_threading();
void disable_realtime_threading();
// Applies a priority (1 to 255) to the calling thread under SCHED_FIFO;
// 0 on success, throws yal::os::error otherwise.
int thread_adjust_self_priority(int priority);
// The map between the 1 to 255 scale and the system's SCHED_FIFO range.
int standard_to_posix(int priority);
int posix_to_standard(int priority);
void print_backtrace();

}  // namespace os
}  // namespace yal
