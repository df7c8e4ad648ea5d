#pragma once
// A blocking pause on the calling thread, for the short waits of device
// handshakes that run on an event thread.

namespace kv {
namespace utils {
namespace eThread {

// Blocks the calling thread for ms milliseconds; 0 returns at once. A
// signal ends the sleep early and it is not resumed.
void EventSleep(unsigned ms);

}  // namespace eThread
}  // namespace utils
}  // namespace kv
