#pragma once
// A process-wide critical section that blocks almost every signal in the
// calling thread. It nests within one thread; other threads wait.

#include <signal.h>

namespace yal {
namespace os {

// Enters the section and blocks every signal but SIGTRAP, SIGABRT,
// SIGBUS, SIGFPE, SIGSEGV and SIGCONT; returns the mask that was in force.
// Throws yal::os::error.
sigset_t os_interrupt_disable();
// Restores the mask returned by the matching os_interrupt_disable() and
// leaves the section. Throws yal::os::error.
void os_interrupt_enable(sigset_t mask);

class interrupts_guard {
 public:
  interrupts_guard() : saved(os_interrupt_disable()) {}
  ~interrupts_guard() { os_interrupt_enable(saved); }
  interrupts_guard(const interrupts_guard&) = delete;
  interrupts_guard& operator=(const interrupts_guard&) = delete;

 private:
  sigset_t saved;
};

}  // namespace os
}  // namespace yal
