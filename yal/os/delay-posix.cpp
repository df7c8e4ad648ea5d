#include "yal/os/delay.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "yal/os/error.h"

namespace yal {
namespace os {

void delay(unsigned long usec) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(usec / 1000000UL);
  req.tv_nsec = static_cast<long>(usec % 1000000UL) * 1000L;
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) throw error("os::delay", strerror(errno));
    req = rem;
  }
}

unsigned long uptime() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  return static_cast<unsigned long>(info.uptime);
}

void uptime_init() {}

// Deadlines are compared in 32 bits, as on the target, so that a deadline
// taken before a wrap still compares correctly after it.
bool expired(unsigned long t) {
  return static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(uptime())) <= 0;
}

unsigned long elapsed(unsigned long t) {
  unsigned long now = uptime();
  return t > now ? t - now : now - t;
}

}  // namespace os
}  // namespace yal
