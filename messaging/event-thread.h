#pragma once
// The event thread: one thread running one zmq_poll loop over a wake pipe,
// the ZeroMQ sockets and plain file descriptors bound to it, and a schedule
// of millisecond timers. Every callback runs on that thread.

#include <pthread.h>
#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "messaging/event-callbacks.h"
#include "messaging/event-timer.h"
#include "messaging/utils-thread-inl.h"
#include "yal/os/mutex.h"

namespace kv {
namespace utils {
namespace eThread {

// Monotonic milliseconds, truncated to 32 bits: wraps every 2^32 ms.
uint32_t NowMilliSeconds();
// Shifts the clock of every event thread by offset milliseconds, so that
// the wrap at 2^32 can be reached without waiting 49.7 days.
void SetClockOffsetMilliSeconds(uint32_t offset);

// Blocks the calling thread for ms milliseconds; a signal ends it early.
void EventSleep(unsigned ms);

struct ZMQSocketCallbackPair {
  zmq::socket_t* socket;
  EventZMQCallbackIf* callback;

  void DoCallback() const { callback->EventZMQCallbackMessage(socket); }
  const std::string& Name() const { return callback->Name(); }
};

class EventThread {
 public:
  explicit EventThread(EventThreadContextIf* context);
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Starts the loop once. The thread id goes to *id, or the thread is
  // detached when id is null.
  bool Start(unsigned long* id);
  bool Started() const;
  bool IsRunningOnObjectsThread() const;
  bool AssertRunningOnObjectsThread() const;

  // Any thread may bind and unbind. Binding a socket wakes the loop; fd
  // clients are picked up when the loop next begins a pass.
  void ZMQBind(zmq::socket_t* socket, EventZMQCallbackIf* callback);
  void ZMQUnbind(const zmq::socket_t* socket);
  void ClassicFdBind(EventClassicFDCallbackIf* client);
  void ClassicFdUnbind(const EventClassicFDCallbackIf* client);

  // Timers belong to the loop thread (any thread before the start).
  EventTimer* TimerNew(EventCallbackTimerIf& callback);
  void TimerDelete(EventTimer*& timer);

  void WakeThread();
  void Stop();
  // Ends the loop; the thread then deletes the event thread. The caller
  // must not touch the event thread afterwards.
  void AsyncDelete();
  void Detach();

  void ThreadMain(kv::orn::utils::Thread<EventThread>& thread);

 private:
  friend class EventTimer;

  struct SocketSlot {
    uint64_t serial;
    ZMQSocketCallbackPair pair;
  };
  struct ClassicSlot {
    uint64_t serial;
    EventClassicFDCallbackIf* client;
  };

  // True on the loop thread, without reporting anything.
  bool OnOwnerThread() const;
  // Timers may be handled here: on the loop thread, or before the start.
  bool TimerAccessAllowed() const;
  void RemoveTimerSetElement(EventTimer* timer);
  void AddTimerSetElement(EventTimer* timer);

  void RebuildPollSet();
  int PollTimeout() const;
  bool SocketStillBound(uint64_t serial);
  bool ClassicStillBound(const ClassicSlot& slot);
  void DispatchSockets();
  void DispatchClassics();
  void RunTimers();

  bool timer_trace = false;
  std::atomic<pthread_t> owner{0};
  EventThreadContextIf* context;
  int wake_read = -1;
  int wake_write = -1;

  // Guards the registrations, the rebuild flag and the serials.
  yal::os::mutex lock;
  bool rebuild = true;
  uint64_t next_serial = 1;
  std::map<uint64_t, ZMQSocketCallbackPair> sockets;  // by bind serial
  std::map<EventClassicFDCallbackIf*, uint64_t> classics;  // client -> bind serial
  // Counts every change of the registrations, so that a pass can tell
  // cheaply whether a callback unbound something it is about to serve.
  std::atomic<uint64_t> changes{0};

  std::multiset<EventTimer*, CompareEventTimerPointers> timers;
  kv::orn::utils::Thread<EventThread>* thread;

  // Poll set of the loop, rebuilt only when a registration changed.
  std::vector<zmq_pollitem_t> items;
  std::vector<SocketSlot> socket_slots;
  std::vector<ClassicSlot> classic_slots;
  uint64_t built_changes = 0;
};

}  // namespace eThread
}  // namespace utils
}  // namespace kv
