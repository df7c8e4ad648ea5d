#pragma once
// Byte strings written as hex text ("05 00 04"), for packet tables.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace kvtest {

inline std::string Hex(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out.push_back(static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16)));
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

// A short string (under 32 bytes) packed as msgpack fixstr, in the
// lower-case hex without separators that the simulated bus records.
inline std::string MsgpackStrHex(const std::string& text) {
  std::string out;
  char b[3];
  std::snprintf(b, sizeof b, "%02x", 0xa0 + static_cast<unsigned>(text.size() & 0x1f));
  out += b;
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

}  // namespace kvtest
