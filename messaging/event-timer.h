#pragma once
// A millisecond timer of an event thread. Created unarmed by
// EventThread::TimerNew and freed only by EventThread::TimerDelete; armed,
// paused and resumed on the event thread itself.

#include <cstdint>
#include <string>

#include "messaging/event-callbacks.h"

namespace kv {
namespace utils {
namespace eThread {

class EventThread;

class EventTimer {
 public:
  // ms 0 cancels. A repeating timer counts each period from its previous
  // deadline, so one that fell behind fires once per missed period.
  void SetTimeout(unsigned ms, bool repeat);
  void PauseTimeout();
  void ResumeTimeout();

  // The ms of the last SetTimeout; 0 when never armed or cancelled.
  uint32_t Period() const { return period; }
  bool Repeat() const { return repeat; }
  bool Paused() const { return paused; }
  // Armed, and due at or before the millisecond time t (modular compare).
  bool TimeoutIsBeforeOrEqual(uint32_t t) const;
  const std::string& Name() const { return callback.Name(); }

  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

 private:
  friend class EventThread;
  friend struct CompareEventTimerPointers;

  EventTimer(EventThread& thread, EventCallbackTimerIf& callback) : thread(thread), callback(callback) {}
  ~EventTimer() = default;

  void IncrementTimeout();
  void ActionTimeout();

  EventThread& thread;
  EventCallbackTimerIf& callback;
  uint32_t period = 0;
  bool repeat = false;
  bool paused = false;
  uint32_t deadline = 0;  // 0: not armed
  uint32_t time_left = 0;  // while paused; 0: nothing pending
};

// Orders timers by deadline, modulo 2^32.
struct CompareEventTimerPointers {
  bool operator()(const EventTimer* a, const EventTimer* b) const {
    return static_cast<int32_t>(a->deadline - b->deadline) < 0;
  }
};

// Arm a timer that may be null; a null timer is a soft assertion, reported
// by SafeSetTimeout at the caller's place.
void SetTimeout(EventTimer* timer, unsigned ms, bool repeat);
void SafeSetTimeout(EventTimer* timer, unsigned ms, bool repeat, const char* file, int line, const char* function);

}  // namespace eThread
}  // namespace utils
}  // namespace kv
