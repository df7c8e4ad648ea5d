/*
 * Grants up to maximum events per window, counted under the lock; a refused event neither counts
 * nor prolongs the window.
 */
#include "yal/os/rate-limit.h"

#include "yal/os/delay.h"

namespace yal {
namespace os {

bool rate_limit::can_event() {
  if (maximum == 0) return true;
  mutex_guard guard(lock);
  unsigned long now = uptime();
  if (now > window_end) {
    window_end = now + period;
    count = 1;
    return true;
  }
  if (count < maximum) {
    ++count;
    return true;
  }
  return false;
}

}  // namespace os
}  // namespace yal
