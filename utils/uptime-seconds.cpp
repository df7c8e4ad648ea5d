/*
 * Reads the monotonic clock, which setting the wall clock does not move, and drops the fraction of
 * a second.
 */
#include "utils/uptime-seconds.h"

#include <time.h>

#include "utils/kv-assert.h"

namespace kv {
namespace orn {

unsigned int UptimeSeconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    KV_ASSERT_FAILED();
    return 0;
  }
  return static_cast<unsigned int>(now.tv_sec);
}

}  // namespace orn
}  // namespace kv
