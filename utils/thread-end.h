#pragma once
// Tells an object when a thread that used it ends. The log streams keep a
// line under construction per writing thread; a thread that ends in the
// middle of a line has that line finished here, so that it is neither
// kept for ever nor glued onto the next thread that gets the same id.

#include <thread>

namespace kv {
namespace orn {

class ThreadEndListener {
 public:
  ThreadEndListener();
  virtual ~ThreadEndListener();
  ThreadEndListener(const ThreadEndListener&) = delete;
  ThreadEndListener& operator=(const ThreadEndListener&) = delete;

  // Called on the ending thread, once for each WatchThreadEnd() it made,
  // unless the listener has stopped listening first.
  virtual void ThreadEnded(std::thread::id thread) = 0;

 protected:
  // A derived class calls this first in its destructor, before its own
  // members go, and holding none of its own locks; after it returns no
  // ThreadEnded() runs or will run.
  void StopListening();
  // Asks for ThreadEnded() when the calling thread ends; a second call by
  // the same thread adds nothing. Takes no lock.
  void WatchThreadEnd();
};

}  // namespace orn
}  // namespace kv
