#include "yal/os/mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace yal {
namespace os {

mutex::mutex(bool t) : locked(false), trace(t) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
  trace_line("mutex::mutex", "create");
}

mutex::~mutex() {
  int rc = pthread_mutex_destroy(&m);
  if (rc == 0)
    trace_line("mutex::mutex", "destroy");
  else if (rc == EBUSY)
    trace_line("mutex::mutex", "destroy while still locked");
  else
    trace_line("mutex::mutex:destroy", strerror(rc));
}

bool mutex::lock() {
  trace_line("lock", "locking");
  int rc = pthread_mutex_lock(&m);
  if (rc != 0) {
    trace_line("lock (error)", strerror(rc));
    return false;
  }
  locked = true;
  trace_line("lock", "locked");
  return true;
}

bool mutex::trylock() {
  int rc = pthread_mutex_trylock(&m);
  if (rc != 0) {
    trace_line("trylock (error)", strerror(rc));
    return false;
  }
  trace_line("trylock", "locked");
  return true;
}

void mutex::unlock() {
  // The flag is cleared while the mutex is still held, so that it never
  // overwrites what the next holder's lock() sets. A recursive mutex can
  // be locked once more only by its holder, or by anyone while it is free
  // (and then the flag is rightly false).
  if (pthread_mutex_trylock(&m) == 0) {
    locked = false;
    pthread_mutex_unlock(&m);
  }
  // Once unlocked, the mutex may be freed by the next holder: the trace
  // then uses nothing of it but its address.
  const bool tracing = trace;
  int rc = pthread_mutex_unlock(&m);
  if (rc != 0) {
    trace_line("unlock (error)", strerror(rc));
    return;
  }
  if (tracing) print_trace(this, "unlock", "unlocked");
}

void mutex::trace_line(const char* op, const char* detail) const {
  if (trace) print_trace(this, op, detail);
}

void mutex::print_trace(const void* self, const char* op, const char* detail) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "mutex[%8p] %8p: ", self, reinterpret_cast<void*>(pthread_self()));
  std::cout << prefix << op << ": " << detail << std::endl;
}

}  // namespace os
}  // namespace yal
