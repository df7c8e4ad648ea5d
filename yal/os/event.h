#pragma once
// Condition variables of the OS layer: a plain condition with a
// microsecond timeout, and one that remembers a signal given while nobody
// waits.

#include <pthread.h>

#include <atomic>

#include "yal/os/mutex.h"

namespace yal {
namespace os {
namespace event {

class condition {
 public:
  condition();
  virtual ~condition();
  condition(const condition&) = delete;
  condition& operator=(const condition&) = delete;

  // Blocks until signal() or until usec microseconds have passed (0: no
  // limit). With m the caller holds m; it is released while blocked.
  // True when woken, false on timeout. Callers re-check their own state.
  virtual bool wait(unsigned long usec = 0, mutex* m = nullptr);
  // Wakes at most one waiter; a signal while nobody waits is lost.
  virtual void signal();

 private:
  mutex call_guard;
  mutex default_mutex;
  pthread_cond_t cond;
};

class logged_condition : public condition {
 public:
  bool wait(unsigned long usec = 0, mutex* m = nullptr) override;
  void signal() override;
  bool signal_logged() const { return latch.load(); }

 private:
  mutex own;
  // Written by signal() without a lock, read and cleared under `own`.
  std::atomic<bool> latch{false};
};

}  // namespace event
}  // namespace os
}  // namespace yal
