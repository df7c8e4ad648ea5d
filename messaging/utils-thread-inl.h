#pragma once
// A thread that runs one member function of an object. When the thread
// object is detached it deletes itself once the thread has finished, and
// with it the object it owns.

#include <pthread.h>

#include "utils/kv-assert.h"
#include "yal/os/mutex.h"

// Reports from this header name their own unit, not the includer's.
#define KV_THREAD_ASSERT_FAILED() ::kv::__kv_assert_failed("messaging/utils-thread-inl", __LINE__, __func__)

namespace kv {
namespace orn {
namespace utils {

template <class T>
class Thread {
 public:
  typedef void (T::*Member)(Thread<T>&);

  Thread(bool owns_object, T* object, Member member)
      : owns_object(owns_object), object(object), member(member), lock(false) {}

  ~Thread() {
    if (!detached) KV_THREAD_ASSERT_FAILED();
    if (owns_object) delete object;
  }

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread. Its id is stored through id, or the thread is
  // detached when id is null.
  bool StartNewThread(unsigned long* id) {
    if (!member || !object) return KV_THREAD_ASSERT_FAILED();
    yal::os::mutex_guard guard(lock);
    pthread_t handle;
    if (pthread_create(&handle, nullptr, &Thread::Body, this) != 0) return KV_THREAD_ASSERT_FAILED();
    ++running;
    if (id)
      *id = static_cast<unsigned long>(handle);
    else
      pthread_detach(handle);
    return true;
  }

  // Marks the thread object detached; it is deleted now when nothing runs,
  // or by the thread when it finishes. The caller must not touch it after.
  void DetachCommon() {
    bool remove;
    {
      yal::os::mutex_guard guard(lock);
      if (detached) {
        KV_THREAD_ASSERT_FAILED();
        return;
      }
      detached = true;
      remove = running == 0;
    }
    if (remove) delete this;
  }

  void SetStop() {
    yal::os::mutex_guard guard(lock);
    stop = true;
  }

  bool Stopped() const {
    yal::os::mutex_guard guard(lock);
    return stop;
  }

  int Running() const {
    yal::os::mutex_guard guard(lock);
    return running;
  }

  bool OwnsObject() const { return owns_object; }

 private:
  static void* Body(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    if (!self->Stopped()) {
      try {
        (self->object->*(self->member))(*self);
      } catch (...) {
        KV_THREAD_ASSERT_FAILED();
      }
    }
    bool remove = false;
    {
      yal::os::mutex_guard guard(self->lock);
      if (self->running == 0)
        KV_THREAD_ASSERT_FAILED();
      else
        --self->running;
      remove = self->running == 0 && self->detached;
    }
    if (remove) delete self;
    return nullptr;
  }

  bool owns_object;
  T* object;
  Member member;
  mutable yal::os::mutex lock;
  int running = 0;
  bool stop = false;
  bool detached = false;
};

}  // namespace utils
}  // namespace orn
}  // namespace kv

#undef KV_THREAD_ASSERT_FAILED
