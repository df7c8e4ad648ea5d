#pragma once
// Child processes: one shell command line run through "/bin/sh -c". An
// unmanaged process waits in start() for its child and records the
// result; a managed one returns at once and the reaper thread "pmon" of
// the process_manager singleton records the result when the child ends.

#include <atomic>
#include <list>

#include "yal/os/event.h"
#include "yal/os/mutex.h"
#include "yal/os/thread.h"

namespace yal {
namespace os {

class process {
 public:
  explicit process(bool managed = false);
  // A running child is neither stopped nor waited for.
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Runs cmd in a child with descriptors 0 to 2 on /dev/null, an empty
  // signal mask and default SIGINT, SIGQUIT and SIGCHLD, in a process
  // group of its own when new_group is set. False when the process is
  // running or no child could be created.
  bool start(const char* cmd, bool new_group = false);
  // Sends SIGTERM (term) or SIGKILL to a running child; does not wait.
  void stop(bool term = true);
  // Records the wait status of the ended child.
  void died(int status);

  // 0 idle, 1 running (only a managed process stays running).
  unsigned get_state() const { return state; }
  int get_pid() const { return pid; }
  // The last exit code, -1 when the child was ended by a signal or its
  // result was lost; 0 before the first run.
  int get_retval() const { return result; }

 private:
  std::atomic<unsigned> state{0};
  std::atomic<int> pid{0};
  std::atomic<int> result{0};
  const bool managed;
  mutex lock{false};
};

class process_manager : public thread<process_manager> {
 public:
  // Starts the reaper thread "pmon" and installs child_handler for SIGCHLD.
  process_manager();
  ~process_manager() override;

  void add_process(process& proc);
  void remove_process(process& proc);
  // Wakes the reaper.
  void event();
  // The reaper's body.
  void monitor();

 private:
  std::list<process*> processes;
  event::condition wake;
};

// Guards the creation of the singleton and its list.
extern mutex process_lock;
// The singleton, made with the first managed process and never deleted.
extern process_manager* p;

// The SIGCHLD handler: wakes the reaper.
void child_handler(int);

}  // namespace os
}  // namespace yal
