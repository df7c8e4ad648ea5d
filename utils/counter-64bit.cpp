/*
 * Widens a 32-bit counter by adding the difference between successive samples.
 */
#include "utils/counter-64bit.h"

#include <iostream>

namespace kv {
namespace orn {

void Counter64BitSetFrom32Bit::Set(unsigned int sample) {
  if (total == 0) {
    total = sample;
  } else {
    uint32_t step = static_cast<uint32_t>(sample) - last;
    if (step <= kMaxStep) {
      total += step;
    } else {
      std::cout << "Unexpected large counter jump (" << static_cast<int32_t>(step) << ")" << std::endl;
    }
  }
  // Stored even after a rejected jump, so the next step is measured from the new level.
  last = sample;
}

}  // namespace orn
}  // namespace kv
