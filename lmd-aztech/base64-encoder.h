#pragma once
// Incremental Base64 encoder (RFC 4648 standard alphabet, "=" padding, no
// line breaks) appending to a std::string. Input may be fed in any number of
// blocks split at any byte; base64_encode_blockend then writes the last
// character and the padding.

#include <string>

struct base64_encodestate {
  // Input bytes of the current three-byte group consumed so far (0, 1 or 2).
  int step;
  // Pending bits of the next output character, already shifted into place.
  char carried;
  // Completed output groups modulo 18; does not affect the output.
  int stepcount;
};

void base64_init_encodestate(base64_encodestate* state);

// The alphabet character for 0 to 63, "=" for any other value.
char base64_encode_value(char value);

// Appends the characters these bytes complete; returns the new length of out.
// A length of 0 or less appends nothing.
int base64_encode_block(char const* data, int length, std::string& out, base64_encodestate* state);

// Appends the carried character and the padding of a partial group; returns
// the new length of out. The state is not reset.
int base64_encode_blockend(std::string& out, base64_encodestate* state);
