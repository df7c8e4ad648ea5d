#pragma once
// The event rate limiter of the utilities is the one of the OS layer.

#include "yal/os/rate-limit.h"

namespace kv {
namespace orn {

using rate_limit = yal::os::rate_limit;

}  // namespace orn
}  // namespace kv
