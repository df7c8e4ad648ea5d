/*
 * Formats counts, durations and the current time as short texts. The functions share no state;
 * those given a buffer bound their output by its size.
 */
#include "utils/count-texts.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

namespace kv {
namespace orn {

void format_byte_count(unsigned long long bytes, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  static const struct {
    unsigned long long unit;
    const char* text;
  } units[] = {{1ULL << 40, "TB"}, {1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "kB"}};
  // Units run from largest to smallest, so the first with a non-zero whole part is used; below
  // 1024 bytes none matches and the plain line after the loop runs.
  for (const auto& u : units) {
    unsigned long long whole = bytes / u.unit;
    if (whole == 0) continue;
    // The remainder in 1024ths of the unit, scaled to hundredths and rounded down: 1536 bytes give
    // 512, then 50, hence "1.50 kB". Even 1023 gives only 99.
    unsigned long long hundredths = ((bytes / (u.unit / 1024)) % 1024) * 25 / 256;
    snprintf(out, static_cast<size_t>(size), "%lu.%02lu %s", static_cast<unsigned long>(static_cast<uint32_t>(whole)),
             static_cast<unsigned long>(hundredths), u.text);
    return;
  }
  snprintf(out, static_cast<size_t>(size), "%llu B", bytes);
}

void format_packet_count(unsigned long long count, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  // As large as out, so a number cut short here still fits when copied below.
  std::vector<char> digits(static_cast<size_t>(size));
  snprintf(digits.data(), digits.size(), "%llu", count);
  const int n = static_cast<int>(strlen(digits.data()));
  // n / 3 is at least the number of commas, and the strict comparison leaves room for the
  // terminator.
  if (n < size && n + n / 3 < size) {
    int o = 0;
    for (int i = 0; i < n; ++i) {
      out[o++] = digits[static_cast<size_t>(i)];
      int left = n - 1 - i;
      if (left > 0 && left % 3 == 0) out[o++] = ',';
    }
    out[o] = '\0';
  } else {
    memcpy(out, digits.data(), static_cast<size_t>(n) + 1);
  }
}

int convert_time_to_str(unsigned long seconds, char* out, int size) {
  unsigned long d = seconds / 86400;
  unsigned long h = (seconds / 3600) % 24;
  unsigned long m = (seconds / 60) % 60;
  unsigned long s = seconds % 60;
  // Without a usable buffer, snprintf gets null and length 0 and only returns the length needed.
  char* buffer = (out != nullptr && size > 0) ? out : nullptr;
  size_t length = buffer != nullptr ? static_cast<size_t>(size) : 0;
  if (d == 0) return snprintf(buffer, length, "%02lu:%02lu:%02lu", h, m, s);
  if (d == 1) return snprintf(buffer, length, "%lu day %02lu:%02lu:%02lu", d, h, m, s);
  return snprintf(buffer, length, "%lu days %02lu:%02lu:%02lu", d, h, m, s);
}

std::string timestamp_now() {
  time_t now = time(nullptr);
  struct tm t;
  memset(&t, 0, sizeof t);
  gmtime_r(&now, &t);
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

void PrintTimeStamp(const std::string& label) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The product is formed in 64 bits before the cut to 32.
  uint32_t ms = static_cast<uint32_t>(static_cast<unsigned long long>(now.tv_sec) * 1000 +
                                      static_cast<unsigned long long>(now.tv_usec) / 1000);
  std::cout << "TSD: " << label << ": " << static_cast<int32_t>(ms) << std::endl;
}

}  // namespace orn
}  // namespace kv
