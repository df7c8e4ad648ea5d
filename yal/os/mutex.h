#pragma once
// A recursive POSIX mutex that can trace every operation to standard
// output, and its scope guard.

#include <pthread.h>

#include <atomic>

namespace yal {
namespace os {

class mutex {
 public:
  explicit mutex(bool trace = false);
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  bool lock();
  bool trylock();
  void unlock();
  // Set by lock(), cleared by unlock(): a single flag, not a count. It is
  // cleared while the mutex is still held, so that a thread that locks
  // next always finds it set.
  bool is_locked() const { return locked.load(); }

  pthread_mutex_t* native() { return &m; }

 private:
  void trace_line(const char* op, const char* detail) const;
  static void print_trace(const void* self, const char* op, const char* detail);

  pthread_mutex_t m;
  std::atomic<bool> locked;
  bool trace;
};

class mutex_guard {
 public:
  explicit mutex_guard(mutex& m) : m_(m) { m_.lock(); }
  ~mutex_guard() { m_.unlock(); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

 private:
  mutex& m_;
};

}  // namespace os
}  // namespace yal
