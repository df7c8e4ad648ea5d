#pragma once
// Lets a test see, through /proc, whether another of its threads sleeps in
// the kernel, so that it can wait until that thread really blocks in a
// call (a read, an accept) instead of guessing with a sleep that a loaded
// machine can outrun.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kvtest {

class ThreadWatch {
 public:
  // Called by the watched thread, before the call it will block in.
  void Here() { tid = static_cast<pid_t>(syscall(SYS_gettid)); }

  // True while the watched thread sleeps (state S); false before Here()
  // and once the thread has ended.
  bool Asleep() const {
    const pid_t id = tid.load();
    if (id == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state follows the command name, which is in parentheses and may
    // itself hold spaces or parentheses.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream rest(text.substr(end + 1));
    char state = 0;
    rest >> state;
    return state == 'S';
  }

  // Waits until the watched thread has called Here() and sleeps, at most
  // ms; false when it did not within that time.
  bool WaitUntilAsleep(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Asleep()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<pid_t> tid{0};
};

}  // namespace kvtest
