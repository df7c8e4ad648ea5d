#pragma once
// The result of a module's power-on self-test.

namespace kv {
namespace orn {

enum TestResult {
  TestResultFailed = 0,  // a reason text goes with it
  TestResultPassed = 1,
  TestResultNotKnown = 2,
};

bool ValidateTestResult(int value);
// Stores value into result when it is valid; otherwise leaves result alone.
bool ConvertTestResult(int value, TestResult& result);

}  // namespace orn
}  // namespace kv
