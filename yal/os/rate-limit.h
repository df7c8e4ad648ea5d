#pragma once
// An event rate limiter: at most a number of events per window of time.

#include "yal/os/mutex.h"

namespace yal {
namespace os {

class rate_limit {
 public:
  // maximum 0 allows every event.
  explicit rate_limit(unsigned int period = 3600, int maximum = 10) : period(period), maximum(maximum) {}

  // True when one more event fits: the first event after a window has
  // ended starts a new one of period seconds (system uptime).
  bool can_event();

 private:
  unsigned int period;
  int maximum;
  unsigned long window_end = 0;
  int count = 0;
  mutex lock;
};

}  // namespace os
}  // namespace yal
