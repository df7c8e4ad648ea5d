/*
 * Parses, copies and increments a six-byte address stored most significant byte first; parsed text
 * reaches the stored bytes only after all six pairs have passed.
 */
#include "messaging/mac-address.h"

#include <cstring>

namespace kv {
namespace orn {
namespace interface {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool MacAddress::Set(const std::string& text) {
  if (text.size() < 17) return false;
  unsigned char parsed[6];
  for (unsigned i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i < 5 && text[at + 2] != ':') return false;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // For the pair "1a", high is 1 and low is 10, giving 26.
    parsed[i] = static_cast<unsigned char>(high * 16 + low);
  }
  std::memcpy(bytes, parsed, sizeof bytes);
  return true;
}

void MacAddress::Set(const unsigned char* address) { std::memcpy(bytes, address, sizeof bytes); }

bool MacAddress::Increment() {
  for (int i = 5; i >= 0; --i) {
    // A byte that wraps to 0 carries into the one before it: 00:ff becomes 01:00.
    if (++bytes[i] != 0) break;
  }
  return true;
}

}  // namespace interface
}  // namespace orn
}  // namespace kv
