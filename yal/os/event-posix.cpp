/*
 * Waits on pthread conditions, turning a relative timeout into an absolute deadline. A wait holds
 * call_guard until it returns, so waiters on one condition take turns. logged_condition adds a
 * latch: signal() sets it before waking, and a wait() that finds it set skips blocking.
 */
#include "yal/os/event.h"

#include <cerrno>
#include <ctime>

#include "yal/os/error.h"

namespace yal {
namespace os {
namespace event {

condition::condition() : call_guard(false), default_mutex(false) { pthread_cond_init(&cond, nullptr); }

condition::~condition() {
  pthread_cond_broadcast(&cond);
  pthread_cond_destroy(&cond);
}

bool condition::wait(unsigned long usec, mutex* m) {
  mutex_guard guard(call_guard);
  mutex& wm = m ? *m : default_mutex;

  if (usec == 0) {
    if (!m) wm.lock();
    pthread_cond_wait(&cond, wm.native());
    if (!m) wm.unlock();
    return true;
  }

  // The condition has default attributes, so pthread measures its deadline against CLOCK_REALTIME.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(usec / 1000000UL);
  long nsec = now.tv_nsec + static_cast<long>(usec % 1000000UL) * 1000L;
  // tv_nsec must stay below one second: 700000000 plus 500000000 carries 1 second and leaves
  // 200000000.
  if (nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    nsec -= 1000000000L;
  }
  deadline.tv_nsec = nsec;

  // The deadline is absolute, so a retry does not lengthen the timeout.
  for (;;) {
    if (!m) wm.lock();
    int rc = pthread_cond_timedwait(&cond, wm.native(), &deadline);
    if (!m) wm.unlock();
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    if (rc == EINTR) continue;
    throw error("event::condition::wait", "unhandled error");
  }
}

void condition::signal() { pthread_cond_signal(&cond); }

bool logged_condition::wait(unsigned long usec, mutex* m) {
  mutex_guard guard(own);
  bool result;
  if (latch)
    result = true;
  else
    result = condition::wait(usec, m);
  latch = false;
  return result;
}

void logged_condition::signal() {
  latch = true;
  condition::signal();
}

}  // namespace event
}  // namespace os
}  // namespace yal
