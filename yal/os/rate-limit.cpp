#include "utils/rate-limit.h"

#include "yal/os/delay.h"

namespace kv {
namespace orn {

bool rate_limit::can_event() {
  if (maximum == 0) return true;
  yal::os::mutex_guard guard(lock);
  unsigned long now = yal::os::uptime();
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

}  // namespace orn
}  // namespace kv
