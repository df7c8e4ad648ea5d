/*
 * Renders event counts as short texts, adding the age of the last event where a timestamp is kept.
 */
#include "utils/statistics.h"

#include <sys/time.h>

#include <cstdio>

namespace kv {
namespace orn {
namespace Statistics {

std::string Counter::ReportStr(bool) const {
  char text[16];
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(count));
  return text;
}

void TimestampCounter::Clear() {
  count = 0;
  timestamp = 0;
  reserved = 0;
}

unsigned int TimestampCounter::TimeSinceIncrement() const {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec) - timestamp;
}

std::string TimestampCounter::ReportStr(bool html) const {
  // With no event the timestamp is still 0, and the age would count from 1970.
  if (count == 0) return "0";
  const unsigned long t = TimeSinceIncrement();
  const unsigned long n = count;
  const char* separator = html ? "&nbsp;" : " ";
  char text[35];
  if (t < 240) {
    snprintf(text, sizeof text, "%lu (%lu%ssec)", n, t, separator);
  } else if (t < 10800) {
    // Adding half a unit before dividing rounds to the nearest: 250 seconds give 280 / 60 = 4 min,
    // and 10800 give 12600 / 3600 = 3 hr.
    snprintf(text, sizeof text, "%lu (%lu%smin)", n, (t + 30) / 60, separator);
  } else {
    snprintf(text, sizeof text, "%lu (%lu%shr)", n, (t + 1800) / 3600, separator);
  }
  return text;
}

}  // namespace Statistics
}  // namespace orn
}  // namespace kv
