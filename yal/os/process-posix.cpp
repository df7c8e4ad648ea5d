#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>

#include "yal/os/process.h"

namespace yal {
namespace os {

mutex process_lock(false);
process_manager* p = nullptr;

namespace {

// The dispositions of SIGQUIT, SIGINT and SIGCHLD are the process's, but
// starts may run on several threads at once. The first start to begin
// keeps the dispositions in force and the last one to finish puts them
// back, so that overlapping starts cannot leave each other's settings.
struct dispositions {
  struct sigaction quit;
  struct sigaction intr;
  struct sigaction chld;
};

std::mutex dispositions_lock;
unsigned dispositions_users = 0;
dispositions kept;

struct sigaction action(void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  return sa;
}

void take_dispositions() {
  std::lock_guard<std::mutex> hold(dispositions_lock);
  if (dispositions_users++ != 0) return;
  struct sigaction ignore = action(SIG_IGN, 0);
  struct sigaction deflt = action(SIG_DFL, 0);
  // With SIGCHLD ignored (lmd-triductor) the child's status could not be
  // collected; its default action keeps it.
  sigaction(SIGQUIT, &ignore, &kept.quit);
  sigaction(SIGINT, &ignore, &kept.intr);
  sigaction(SIGCHLD, &deflt, &kept.chld);
}

void give_back_dispositions() {
  std::lock_guard<std::mutex> hold(dispositions_lock);
  if (--dispositions_users != 0) return;
  sigaction(SIGQUIT, &kept.quit, nullptr);
  sigaction(SIGINT, &kept.intr, nullptr);
  sigaction(SIGCHLD, &kept.chld, nullptr);
}

// Installed while starts are running, the handler becomes the SIGCHLD
// disposition that the last of them puts back.
void install_child_handler() {
  std::lock_guard<std::mutex> hold(dispositions_lock);
  struct sigaction handler = action(child_handler, SA_RESTART);
  if (dispositions_users != 0)
    kept.chld = handler;
  else
    sigaction(SIGCHLD, &handler, nullptr);
}

// Where close_range is missing: every descriptor below the hard limit of
// open files (1024 when it cannot be read).
void close_up_to_limit() {
  rlimit files;
  rlim_t limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) limit = std::min<rlim_t>(files.rlim_max, 1U << 20);
  for (rlim_t fd = 0; fd < limit; ++fd) close(static_cast<int>(fd));
}

int result_of(int status) { return (status & 0x7f) != 0 ? -1 : (status >> 8) & 0xff; }

}  // namespace

process::process(bool is_managed) : managed(is_managed) {
  if (!managed) return;
  mutex_guard guard(process_lock);
  if (!p) p = new process_manager;
  p->add_process(*this);
}

process::~process() {
  if (!managed) return;
  mutex_guard guard(process_lock);
  if (p) p->remove_process(*this);
}

bool process::start(const char* cmd, bool new_group) {
  mutex_guard guard(lock);
  if (state == 1) return false;

  take_dispositions();

  // Everything the child needs is prepared here: between vfork and exec it
  // shares the parent's memory and only makes system calls.
  struct sigaction deflt = action(SIG_DFL, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);

  // A managed child is recorded under process_lock, so the reaper cannot
  // look for it before its pid is known. The reaper takes a process's
  // mutex under process_lock only for a process whose pid it collected,
  // and an idle process has none, so taking process_lock here cannot
  // deadlock with it.
  if (managed) process_lock.lock();
  pid_t child = vfork();
  if (child == 0) {
    if (close_range(0, ~0U, 0) != 0) close_up_to_limit();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup(null_fd);
      dup(null_fd);
    }
    sigaction(SIGQUIT, &deflt, nullptr);
    sigaction(SIGINT, &deflt, nullptr);
    sigaction(SIGCHLD, &deflt, nullptr);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (new_group) setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
    _exit(127);
  }

  if (child < 0) {
    if (managed) process_lock.unlock();
    state = 0;
    give_back_dispositions();
    return false;
  }

  if (managed) {
    pid = child;
    state = 1;
    process_lock.unlock();
    give_back_dispositions();
    return true;
  }

  int status = 0;
  pid_t waited;
  do {
    waited = wait4(child, &status, 0, nullptr);
  } while (waited < 0 && errno == EINTR);
  if (waited == child) {
    died(status);
  } else {
    // Collected by someone else: the result is lost, which is no success.
    state = 0;
    pid = 0;
    result = -1;
  }
  give_back_dispositions();
  return true;
}

void process::stop(bool term) {
  mutex_guard guard(lock);
  if (state == 1 && pid > 0) kill(pid, term ? SIGTERM : SIGKILL);
}

void process::died(int status) {
  mutex_guard guard(lock);
  state = 0;
  pid = 0;
  result = result_of(status);
}

process_manager::process_manager() {
  bind(this, &process_manager::monitor);
  insert("pmon", 100, 4096, 0);
  install_child_handler();
}

process_manager::~process_manager() { erase(); }

void process_manager::add_process(process& proc) {
  mutex_guard guard(process_lock);
  processes.push_back(&proc);
}

void process_manager::remove_process(process& proc) {
  mutex_guard guard(process_lock);
  processes.remove(&proc);
}

void process_manager::event() { wake.signal(); }

YAL_OS_PASSES_FORCED_UNWIND void process_manager::monitor() {
  // The SIGCHLD handler signals the condition this thread waits on; it
  // must not run on this thread, inside that wait.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  try {
    for (;;) {
      wake.wait(10000000UL, nullptr);
      int status;
      pid_t ended;
      while ((ended = waitpid(-1, &status, WNOHANG)) >= 1) {
        mutex_guard guard(process_lock);
        for (process* proc : processes) {
          if (proc->get_pid() == ended) {
            proc->died(status);
            break;
          }
        }
      }
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::cout << "yal::os::process_manager: UHE." << std::endl;
  }
  std::cout << "yal::os::process_manager:: finished." << std::endl;
}

void child_handler(int) {
  int saved = errno;
  if (p) p->event();
  errno = saved;
}

}  // namespace os
}  // namespace yal
