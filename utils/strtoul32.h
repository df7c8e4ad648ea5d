#pragma once
// strtoul as a 32-bit target computes it, so that a 64-bit host reads
// number texts to the same values: an optional sign, then the digits; a
// '-' gives the two's complement, and a magnitude above 32 bits gives
// 0xffffffff whatever the sign.

#include <cstdint>

namespace kv {
namespace orn {

// The value of text in the given base (as strtoul takes it); 0 when no
// digits could be read.
uint32_t strtoul32(const char* text, int base);

}  // namespace orn
}  // namespace kv
