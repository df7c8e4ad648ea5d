#pragma once
// Bit-mask helpers.

namespace kv {
namespace orn {
namespace utils {
namespace bitmasks {

// The number of bits set.
inline unsigned int MaskCount(unsigned int mask) { return static_cast<unsigned int>(__builtin_popcount(mask)); }

}  // namespace bitmasks
}  // namespace utils
}  // namespace orn
}  // namespace kv
