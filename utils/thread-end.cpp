#include "utils/thread-end.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace kv {
namespace orn {

namespace {

// The listeners alive now. Built at first use, so that listeners that are
// themselves built at program start find it.
struct Registry {
  std::mutex lock;
  std::set<ThreadEndListener*> live;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The listeners the calling thread watches; told when the thread ends.
struct Watched {
  std::vector<ThreadEndListener*> listeners;
  ~Watched() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // A listener may log while it finishes a line, and so watch another.
    while (!listeners.empty()) {
      ThreadEndListener* l = listeners.back();
      listeners.pop_back();
      if (r.live.count(l)) l->ThreadEnded(std::this_thread::get_id());
    }
  }
};

thread_local Watched watched;

}  // namespace

ThreadEndListener::ThreadEndListener() {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.live.insert(this);
}

ThreadEndListener::~ThreadEndListener() { StopListening(); }

void ThreadEndListener::StopListening() {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.live.erase(this);
}

void ThreadEndListener::WatchThreadEnd() {
  std::vector<ThreadEndListener*>& l = watched.listeners;
  if (std::find(l.begin(), l.end(), this) == l.end()) l.push_back(this);
}

}  // namespace orn
}  // namespace kv
