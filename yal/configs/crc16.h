#pragma once
// Table-driven reflected CRC-16, and the instance the configuration store
// checks its records with.

#include <cstddef>

namespace yal {
namespace crc {

class bits16 {
 public:
  // Entry i of the table is i shifted right eight times, each shift that
  // drops a 1 bit followed by an exclusive-or with the polynomial (given in
  // its reflected form). Constant-initialised, so a global instance is
  // ready before any other static object runs.
  constexpr bits16(unsigned short initial, unsigned short polynomial) : table_(), initial_(initial) {
    for (unsigned int i = 0; i < 256; ++i) {
      unsigned int c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
      table_[i] = static_cast<unsigned short>(c);
    }
  }

  unsigned short initial() const { return initial_; }

  // Continues crc over length bytes; no final exclusive-or.
  unsigned short update(unsigned short crc, const void* data, std::size_t length) const {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < length; ++k)
      crc = static_cast<unsigned short>(table_[(crc ^ p[k]) & 0xFF] ^ (crc >> 8));
    return crc;
  }

  // The checksum of length bytes, starting from the initial value.
  unsigned short checksum(const void* data, std::size_t length) const { return update(initial_, data, length); }

 private:
  unsigned short table_[256];
  unsigned short initial_;
};

}  // namespace crc

namespace configs {

// Initial value 0xFFFF, polynomial 0x8408 (0x1021 reflected): the
// CRC-16/MCRF4XX checksum of every configuration record.
extern const crc::bits16 crc16;

}  // namespace configs
}  // namespace yal
