#pragma once
// Whole seconds of the monotonic clock.

namespace kv {
namespace orn {

// 0, after a failed assertion, when the clock cannot be read.
unsigned int UptimeSeconds();

}  // namespace orn
}  // namespace kv
