#pragma once
// Event counters that print themselves for status pages. Their owners
// increment the fields directly.

#include <cstdint>
#include <string>

namespace kv {
namespace orn {
namespace Statistics {

class Counter {
 public:
  // The count in decimal; the flag is ignored.
  std::string ReportStr(bool html) const;

  uint32_t count = 0;
};

class TimestampCounter {
 public:
  TimestampCounter() { Clear(); }

  void Clear();
  // Wall-clock seconds since timestamp.
  unsigned int TimeSinceIncrement() const;
  // The count and the age of the last increment, such as "3 (4 min)";
  // "0" for no events. The html flag puts "&nbsp;" before the unit. At
  // most 34 characters.
  std::string ReportStr(bool html) const;

  uint32_t count;
  // Wall-clock second (gettimeofday) of the last increment.
  uint32_t timestamp;
  uint32_t reserved;
};

}  // namespace Statistics
}  // namespace orn
}  // namespace kv
