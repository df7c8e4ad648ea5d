/*
 * Guards one process-wide section with a mutex and a signal mask. Disabling takes the lock and
 * then blocks signals; enabling restores the mask and then unlocks. The mask belongs to the
 * calling thread, so both calls must come from the same thread, with nested masks restored in
 * reverse order.
 */
#include "yal/os/interrupts.h"

#include <pthread.h>

#include <cstring>

#include "yal/os/error.h"
#include "yal/os/mutex.h"

namespace yal {
namespace os {

namespace {

struct signal_section {
  mutex global{false};
  sigset_t os_set_mask;
  sigset_t os_clear_mask;

  signal_section() {
    sigfillset(&os_set_mask);
    // A blocked SIGSEGV, SIGBUS or SIGFPE raised by a real fault has undefined results, so these
    // stay deliverable.
    for (int sig : {SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGCONT}) sigdelset(&os_set_mask, sig);
    sigemptyset(&os_clear_mask);
  }
};

// Built once, on first use.
signal_section& section() {
  static signal_section s;
  return s;
}

}  // namespace

sigset_t os_interrupt_disable() {
  signal_section& s = section();
  s.global.lock();
  sigset_t previous;
  int rc = pthread_sigmask(SIG_BLOCK, &s.os_set_mask, &previous);
  // pthread_sigmask returns its error code instead of setting errno.
  if (rc != 0) {
    s.global.unlock();
    throw error("os_interrupt_disable", strerror(rc));
  }
  return previous;
}

void os_interrupt_enable(sigset_t mask) {
  signal_section& s = section();
  int rc = pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  s.global.unlock();
  if (rc != 0) throw error("os_interrupt_disable", strerror(rc));
}

}  // namespace os
}  // namespace yal
