// The non-fatal reports: exact lines on standard output, and the program
// carries on.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "utils/kv-assert.h"

namespace {

// Compares the exact text that the non-fatal checks print. The fixture points std::cout at its own
// string stream during a test and puts the old buffer back before that stream is destroyed. Take
// returns the text and empties the stream, so a comparison covers the output since the last Take,
// and a check that holds must add nothing.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override { previous = std::cout.rdbuf(out.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(previous); }
  std::string Take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
  std::ostringstream out;
  std::streambuf* previous = nullptr;
};

TEST_F(Reports, AssertFailedPrintsOneLineAndReturnsFalse) {
  EXPECT_FALSE(kv::__kv_assert_failed("lmd-triductor", 42, "PowerUp"));
  EXPECT_FALSE(kv::__kv_assert_failed("yal/os/thread-posix", 7, "start"));
  EXPECT_EQ(Take(), "ASSERT FAILED: \tlmd-triductor:42 PowerUp(...)\nASSERT FAILED: \tyal/os/thread-posix:7 start(...)\n");
}

// The macro reports the function it stands in, so it needs one with a known name; its value is
// that of the condition, which lets it guard an early return.
bool Guarded(int value) {
  if (!KV_ASSERT(value > 0)) return false;
  return true;
}

TEST_F(Reports, AssertMacroNamesTheUnitAndTheFunction) {
  EXPECT_TRUE(Guarded(1));
  EXPECT_EQ(Take(), "");
  EXPECT_FALSE(Guarded(0));
  const std::string line = Take();
  // rfind from position 0 matches at the very start or not at all. The line number after the colon
  // is left out of the comparison, so the test survives edits above it.
  EXPECT_EQ(line.rfind("ASSERT FAILED: \ttests/utils/kv_assert_test:", 0), 0u) << line;
  EXPECT_NE(line.find(" Guarded(...)\n"), std::string::npos) << line;
  EXPECT_FALSE(KV_ASSERT_FAILED());
  EXPECT_EQ(Take().rfind("ASSERT FAILED: \ttests/utils/kv_assert_test:", 0), 0u);
}

TEST_F(Reports, DebugMessagePrintsTextThenPlace) {
  kv::__kv_debug_msg("state 3", "lmd-aztech", 12, "Step");
  kv::__kv_debug_msg(std::string("state 4"), "lmd-aztech", 13, "Step");
  EXPECT_EQ(Take(),
            "Debug: \tstate 3\n\tlmd-aztech:12 Step(...)\n"
            "Debug: \tstate 4\n\tlmd-aztech:13 Step(...)\n");
}

TEST_F(Reports, WarningPrintsTheTextWithoutThePlace) {
  EXPECT_FALSE(kv::__kv_warning_failed("low memory"));
  EXPECT_FALSE(kv::__kv_warning_failed(std::string("no reply"), "lmd-aztech", 99, "Poll"));
  EXPECT_EQ(Take(), "Warning: low memory\nWarning: no reply\n");
}

}  // namespace
