#pragma once
// A 64-bit total kept from the samples of a wrapping 32-bit counter.

#include <cstdint>

namespace kv {
namespace orn {

class Counter64BitSetFrom32Bit {
 public:
  // Steps larger than this are taken for a counter reset or a bad sample.
  static constexpr uint32_t kMaxStep = (1u << 29) - 2;

  // Adds the step from the last sample, modulo 2^32. While the total is 0
  // the sample itself becomes the total.
  void Set(unsigned int sample);

  uint64_t total = 0;
  uint32_t last = 0;
};

}  // namespace orn
}  // namespace kv
