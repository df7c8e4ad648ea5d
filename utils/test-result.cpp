/*
 * Checks a plain integer against a table with one entry for each result, 0 to 2, before casting
 * it; -1 and 3 are refused.
 */
#include "utils/test-result.h"

namespace kv {
namespace orn {

namespace {

constexpr bool kValid[] = {true, true, true};
constexpr int kCount = static_cast<int>(sizeof(kValid) / sizeof(kValid[0]));

}  // namespace

bool ValidateTestResult(int value) { return value >= 0 && value < kCount && kValid[value]; }

bool ConvertTestResult(int value, TestResult& result) {
  if (!ValidateTestResult(value)) return false;
  result = static_cast<TestResult>(value);
  return true;
}

}  // namespace orn
}  // namespace kv
