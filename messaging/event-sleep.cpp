/*
 * Splits the milliseconds into whole seconds and nanoseconds for nanosleep; 1500 gives 1 s and
 * 500000000 ns.
 */
#include "messaging/event-sleep.h"

#include <time.h>

namespace kv {
namespace utils {
namespace eThread {

void EventSleep(unsigned ms) {
  if (ms == 0) return;
  struct timespec request;
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&request, nullptr);
}

}  // namespace eThread
}  // namespace utils
}  // namespace kv
