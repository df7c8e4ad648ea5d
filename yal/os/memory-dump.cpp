/*
 * Prints bytes as lines of hex units followed by their printable characters. dump() settles unit
 * and line width first, then walks the data once, gathering the ASCII column in a string that is
 * written when the next line starts or after the loop. The stream is left in decimal with blank
 * fill, whatever it had before.
 */
#include "yal/os/memory-dump.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>

namespace yal {
namespace os {

namespace {

char printable(unsigned char c) { return c >= 0x20 && c <= 0x7e ? static_cast<char>(c) : '.'; }

}  // namespace

void memory_dump::dump(const char* prefix, const char* line_end, const unsigned char* data, unsigned len, int unit,
                       bool show_address) {
  if (!data || len == 0) return;
  if (!prefix) prefix = "";
  if (!line_end) line_end = "";
  // The unit is checked first, so 0 never reaches the modulo. Falling back to 1 for uneven lengths
  // keeps the last read inside len.
  if ((unit != 2 && unit != 4) || len % static_cast<unsigned>(unit) != 0) unit = 1;
  const unsigned u = static_cast<unsigned>(unit);
  // A line holds whole units.
  unsigned w = width ? width : 16;
  // Rounds up to whole units: width 10 with unit 4 becomes 12.
  if (w % u) w += u - w % u;

  out << std::hex << std::setfill('0');
  std::string ascii;
  unsigned filled = 0;
  for (unsigned i = 0; i < len; i += u) {
    if (i % w == 0) {
      if (i > 0) {
        out << ':' << ascii << line_end << '\n';
        ascii.clear();
        filled = 0;
      }
      uintptr_t where = show_address ? reinterpret_cast<uintptr_t>(data + i) : i;
      out << prefix << std::setw(8) << where;
    }
    out << ((i & (w - 1)) == w / 2 ? '-' : ' ');
    const unsigned char* at = data + i;
    if (u == 1) {
      out << std::setw(2) << static_cast<unsigned>(*at);
      ascii += printable(*at);
    } else if (u == 2) {
      uint16_t v;
      // Copied with memcpy because data may not be aligned for the wider type.
      memcpy(&v, at, sizeof v);
      out << std::setw(4) << v;
      // High byte first, to match the digits: on a little-endian host the bytes 41 42 print as
      // 4241 and "BA".
      ascii += printable(static_cast<unsigned char>(v >> 8));
      ascii += printable(static_cast<unsigned char>(v));
    } else {
      uint32_t v;
      memcpy(&v, at, sizeof v);
      out << std::setw(8) << v;
      for (int shift = 24; shift >= 0; shift -= 8) ascii += printable(static_cast<unsigned char>(v >> shift));
    }
    filled += u;
  }
  // Blanks for the missing units keep the ASCII column aligned.
  unsigned r = w - filled;
  // Each missing unit takes one separator plus two digits per byte: 13 bytes at width 16 and unit
  // 1 leave r = 3, hence 9 blanks.
  out << std::string(r / u + 2 * r, ' ') << ':' << ascii << '\n';
  out << std::dec << std::setfill(' ');
  out.flush();
}

}  // namespace os
}  // namespace yal

void yal_os_memory_dump(const char* prefix, const char* line_end, const unsigned char* data, unsigned len, int unit,
                        bool show_address) {
  yal::os::memory_dump(std::cout, 16).dump(prefix, line_end, data, len, unit, show_address);
}
