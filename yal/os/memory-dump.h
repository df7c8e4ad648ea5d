#pragma once
// Hex and ASCII dump of a byte range to a stream, `width` bytes a line:
//   <prefix><offset or address> 41 42 ...-49 ...:<ASCII><line_end>

#include <ostream>

namespace yal {
namespace os {

class memory_dump {
 public:
  memory_dump(std::ostream& out, unsigned width) : out(out), width(width) {}

  // unit is 1, 2 or 4 bytes; 2 and 4 are read in host order. A length
  // that is not a multiple of the unit is dumped byte by byte.
  void dump(const char* prefix, const char* line_end, const unsigned char* data, unsigned len, int unit,
            bool show_address);

 private:
  std::ostream& out;
  unsigned width;
};

}  // namespace os
}  // namespace yal

// The same on standard output, 16 bytes a line.
void yal_os_memory_dump(const char* prefix, const char* line_end, const unsigned char* data, unsigned len, int unit,
                        bool show_address);
