#include "utils/strtoul32.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kv {
namespace orn {

uint32_t strtoul32(const char* text, int base) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // strtoull would take a second sign or more white space here; strtoul
  // after a sign does not.
  if (*p == '+' || *p == '-' || isspace(static_cast<unsigned char>(*p))) return 0;
  int saved = errno;
  errno = 0;
  unsigned long long magnitude = strtoull(p, nullptr, base);
  bool overflow = errno == ERANGE || magnitude > 0xffffffffULL;
  errno = saved;
  if (overflow) return 0xffffffffu;
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

}  // namespace orn
}  // namespace kv
