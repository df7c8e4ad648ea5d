#pragma once
// Sleeping, and the system uptime in seconds with deadlines that are safe
// across wrap-around.

namespace yal {
namespace os {

// Sleeps usec microseconds, resuming after signals. Throws yal::os::error.
void delay(unsigned long usec);
// Whole seconds since boot; 0 when the system cannot tell.
unsigned long uptime();
void uptime_init();
// True once the uptime deadline t has been reached.
bool expired(unsigned long t);
// Distance in seconds between t and the uptime, either way.
unsigned long elapsed(unsigned long t);

}  // namespace os
}  // namespace yal
