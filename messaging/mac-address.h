#pragma once
// A six-byte link (MAC) address.

#include <string>

namespace kv {
namespace orn {
namespace interface {

class MacAddress {
 public:
  MacAddress() = default;

  // "xx:xx:xx:xx:xx:xx": at least 17 characters, ':' at positions 2, 5, 8,
  // 11 and 14 and two hexadecimal digits before each. False, with the
  // address unchanged, for anything else.
  bool Set(const std::string& text);
  // Copies six bytes.
  void Set(const unsigned char* address);
  const unsigned char* Address() const { return bytes; }
  // Adds 1 to the 48-bit value; ff:ff:ff:ff:ff:ff becomes all zero.
  bool Increment();

 private:
  unsigned char bytes[6] = {0, 0, 0, 0, 0, 0};
};

}  // namespace interface
}  // namespace orn
}  // namespace kv
