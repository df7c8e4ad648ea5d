// Base64 encoding in three-byte groups that may be split over any number of
// calls: the state remembers how many bytes of the group were consumed and
// the bits they left for the next character.

#include "lmd-aztech/base64-encoder.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Output groups counted before the counter wraps.
constexpr int kGroupsPerCount = 18;

// The character of the low six bits of v.
char sextet(unsigned v) { return alphabet[v & 0x3f]; }

int length_of(const std::string& out) { return static_cast<int>(out.size()); }

}  // namespace

void base64_init_encodestate(base64_encodestate* state) {
  state->step = 0;
  state->carried = 0;
  state->stepcount = 0;
}

char base64_encode_value(char value) {
  // Read as unsigned, so that a negative signed char is refused rather than
  // used as an index.
  const unsigned char v = static_cast<unsigned char>(value);
  return v < 64 ? alphabet[v] : '=';
}

int base64_encode_block(char const* data, int length, std::string& out, base64_encodestate* state) {
  if (length <= 0) return length_of(out);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = in + length;
  int step = state->step;
  unsigned carried = static_cast<unsigned char>(state->carried);
  out.reserve(out.size() + (static_cast<std::size_t>(length) + 2) / 3 * 4);

  for (; in != end; ++in) {
    const unsigned byte = *in;
    switch (step) {
      case 0:
        out += sextet(byte >> 2);
        carried = (byte & 0x03) << 4;
        step = 1;
        break;
      case 1:
        out += sextet(carried | (byte >> 4));
        carried = (byte & 0x0f) << 2;
        step = 2;
        break;
      default:
        out += sextet(carried | (byte >> 6));
        out += sextet(byte);
        carried = 0;
        step = 0;
        if (++state->stepcount == kGroupsPerCount) state->stepcount = 0;
        break;
    }
  }
  state->step = step;
  state->carried = static_cast<char>(carried);
  return length_of(out);
}

int base64_encode_blockend(std::string& out, base64_encodestate* state) {
  switch (state->step) {
    case 1:
      out += base64_encode_value(state->carried);
      out += "==";
      break;
    case 2:
      out += base64_encode_value(state->carried);
      out += '=';
      break;
    default:
      break;
  }
  return length_of(out);
}
