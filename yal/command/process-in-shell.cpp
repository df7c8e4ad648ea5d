#include "yal/command/process-in-shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "yal/command/shell.h"
#include "yal/os/delay.h"

namespace yal {
namespace os {

namespace {

const unsigned char control_c = 3;
const int piece = 100;
const int poll_ms = 200;
const unsigned long stop_wait_us = 1000000;
// SIGTERMs after the end of the terminal input before SIGKILL follows.
const int terms_before_kill = 5;
// Typed bytes passed on per pass, so that a flood of keys cannot hold the
// loop away from the command's output and its end.
const int typed_per_pass = 256;
// Drain reads after the end of the command. After a normal exit all the
// command wrote that the loop has not read yet is still in the terminal:
// at most the kernel's 64 KiB of queued output and the line discipline's
// 4 KiB, 100 bytes a read. The bounds only stop a child that the command
// left behind, holding the terminal, from holding the drain for ever.
const int drain_after_signal = 9;
const int drain_after_exit = (64 * 1024 + 4 * 1024) / 100 + 1;
const int drain_poll_ms = 200;
// Where the child stops closing descriptors one by one when it cannot close
// them all at once: the kernel's own ceiling on open files.
const rlim_t fd_ceiling = 1 << 20;

class saved_handlers {
 public:
  saved_handlers() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGQUIT, &ignore, &quit_);
    sigaction(SIGINT, &ignore, &intr_);
    sigaction(SIGCHLD, &standard, &chld_);
  }
  ~saved_handlers() {
    sigaction(SIGQUIT, &quit_, nullptr);
    sigaction(SIGINT, &intr_, nullptr);
    sigaction(SIGCHLD, &chld_, nullptr);
  }
  saved_handlers(const saved_handlers&) = delete;
  saved_handlers& operator=(const saved_handlers&) = delete;

 private:
  struct sigaction quit_;
  struct sigaction intr_;
  struct sigaction chld_;
};

// Runs in the vforked child, on the parent's memory: only system calls.
[[noreturn]] void start_child(int slave, const char* command) {
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(1);
  if (close_range(3, ~0U, 0) != 0) {
    const rlim_t limit = files.rlim_max < fd_ceiling ? files.rlim_max : fd_ceiling;
    for (rlim_t fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
  }
  // Nothing of the parent may run here: every caught signal goes back to
  // its default before the signals are let through again.
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if (sig == SIGQUIT || sig == SIGINT || sig == SIGCHLD || (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL))
      sigaction(sig, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A session of its own with the terminal as its controlling terminal, as
  // at a login: /dev/tty works, and the terminal's own control-C and job
  // control reach the command.
  setsid();
  ioctl(0, TIOCSCTTY, 0);
  execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
  _exit(127);
}

enum forwarded { relayed, nothing_yet, closed };

// One piece of the command's output to out.
forwarded forward(std::ostream& out, int master) {
  char buffer[piece];
  ssize_t got = ::read(master, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return nothing_yet;
  if (got <= 0) return closed;
  out.write(buffer, got);
  out.flush();
  return relayed;
}

void reap(pid_t child, int& status) {
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool process_in_shell(std::ostream& out, yal::command::shell& sh, const char* command, bool interrupt_key) {
  if (!command) return false;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;

  bool user_interrupt = false;
  {
    saved_handlers handlers;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t child = vfork();
    if (child == 0) start_child(slave, command);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) {
      close(master);
      close(slave);
      return false;
    }

    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    bool master_open = true;
    bool ended = false;
    int status = 0;
    int terms = 0;
    for (;;) {
      pid_t waited = waitpid(child, &status, WNOHANG);
      if (waited == child) {
        ended = true;
        break;
      }
      if (waited < 0 && errno != EINTR) break;
      if (!master_open) break;
      if (sh.terminated()) {
        kill(-child, ++terms > terms_before_kill ? SIGKILL : SIGTERM);
        delay(stop_wait_us);
        continue;
      }
      user_interrupt = false;
      for (int n = 0; n < typed_per_pass; ++n) {
        int c = sh.check_char();
        if (c < 0) break;
        if (c == control_c && interrupt_key) {
          kill(-child, SIGINT);
          user_interrupt = true;
        } else {
          unsigned char byte = static_cast<unsigned char>(c);
          while (::write(master, &byte, 1) < 0 && errno == EINTR) {
          }
        }
      }
      pollfd ready = {master, POLLIN, 0};
      int polled = poll(&ready, 1, poll_ms);
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled > 0 && forward(out, master) != closed) continue;
      close(master);
      master_open = false;
    }

    if (!ended) {
      kill(-child, SIGTERM);
      delay(stop_wait_us);
      pid_t waited = waitpid(child, &status, WNOHANG);
      if (waited == child) {
        ended = true;
      } else {
        kill(-child, SIGKILL);
        // Not yet collected: it is ours to reap, and SIGKILL ends it.
        if (waited == 0) reap(child, status);
      }
    }

    // Our own copy of the terminal goes first: once the command's side is
    // closed too, a read returns what is still queued and then reports the
    // end, instead of the drain guessing it from a quiet moment.
    close(slave);
    if (master_open) {
      bool clean_exit = ended && !user_interrupt && !WIFSIGNALED(status);
      int reads = clean_exit ? drain_after_exit : drain_after_signal;
      for (int i = 0; i < reads; ++i) {
        pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, drain_poll_ms) <= 0 || forward(out, master) != relayed) break;
      }
      out.flush();
      close(master);
    }
  }
  if (user_interrupt) out << "Terminated by user" << std::endl;
  return true;
}

}  // namespace os
}  // namespace yal
