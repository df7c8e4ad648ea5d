#pragma once
// The MD5 message digest (RFC 1321) over data given in pieces, delivered as
// 16 bytes or as 32 lowercase hexadecimal characters.

#include <cstdint>

namespace yal {
namespace md5 {

class sum {
 public:
  sum();
  ~sum();

  // Starts a new digest on this object.
  void init();
  // Adds len bytes; a length of 0 or less adds nothing.
  void append(const unsigned char* data, int len);
  // Pads the message, appends its length and writes the 16 digest bytes.
  // Returns false, with nothing changed, when n is below 16. The context is
  // not reset: a further append continues from the padded state.
  bool finish(unsigned char* out, int n);
  // The same as 32 lowercase hexadecimal characters and a terminating zero;
  // false, with nothing changed, when n is below 33.
  bool finish(char* out, int n);

 private:
  struct context {
    // Message length in bits, low word first.
    std::uint32_t count[2];
    // State words A, B, C, D.
    std::uint32_t state[4];
    // Input that does not yet fill a block.
    unsigned char buffer[64];
  };

  void transform(const unsigned char* block);

  context ctx_;
};

}  // namespace md5
}  // namespace yal
