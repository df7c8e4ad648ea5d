#pragma once
// The serial bit rates the system knows, with their termios speed codes.

#include <cstdint>

namespace yal {
namespace serserver {

struct baud {
  uint32_t rate;
  uint32_t code;
};

constexpr unsigned baud_count = 19;
// In search order: the first matching row wins.
extern const baud bauds[baud_count];

// The speed code of a bit rate; 0 when no row has it.
uint32_t get_baud(unsigned rate);
// The bit rate of a speed code; 0 when no row has it.
uint32_t get_intbaud(unsigned code);

}  // namespace serserver
}  // namespace yal
