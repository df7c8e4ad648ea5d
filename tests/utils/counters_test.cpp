/*
 * These tests pin down the counters and the text helpers for counts, durations and times, mostly
 * at the values where a format or rule changes. Tables of cases drive the formatters, with output
 * buffers prefilled so that a missing terminator shows. Tests that depend on a clock read it
 * around the call under test and accept only results that fit between the readings or within a
 * small allowance. Code that prints is run under a StdoutCapture created beforehand.
 */
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "stdout-capture.h"
#include "utils/bitmasks.h"
#include "utils/count-texts.h"
#include "utils/counter-64bit.h"
#include "utils/statistics.h"
#include "utils/test-result.h"
#include "utils/uptime-seconds.h"

namespace {

TEST(TestResult, ValidatesAndConverts) {
  kv::orn::TestResult result = kv::orn::TestResultNotKnown;
  for (int v : {0, 1, 2}) {
    EXPECT_TRUE(kv::orn::ValidateTestResult(v));
    EXPECT_TRUE(kv::orn::ConvertTestResult(v, result));
    EXPECT_EQ(result, v);
  }
  // -1 and 3 lie just outside the accepted 0 to 2. A refused value must not only return false but
  // also leave the result at TestResultNotKnown.
  for (int v : {-1, 3, INT_MAX, INT_MIN}) {
    EXPECT_FALSE(kv::orn::ValidateTestResult(v));
    EXPECT_FALSE(kv::orn::ConvertTestResult(v, result));
    EXPECT_EQ(result, kv::orn::TestResultNotKnown);
  }
}

TEST(Counter, ReportsTheCount) {
  kv::orn::Statistics::Counter counter;
  EXPECT_EQ(counter.ReportStr(false), "0");
  // The largest 32-bit value; printed as signed it would come out as -1.
  counter.count = 4294967295u;
  EXPECT_EQ(counter.ReportStr(true), "4294967295");
}

uint32_t NowSeconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec);
}

// The report of a counter incremented t seconds ago; repeated when the
// wall-clock second changes while it is taken.
std::string ReportAged(kv::orn::Statistics::TimestampCounter& counter, unsigned int t, bool html) {
  // The age is read before and after the report. Only if both readings equal t was the report
  // certainly made at age t; otherwise the second changed in between and the timestamp is set
  // afresh.
  for (int attempt = 0; attempt < 5; ++attempt) {
    counter.timestamp = NowSeconds() - t;
    unsigned int before = counter.TimeSinceIncrement();
    std::string report = counter.ReportStr(html);
    if (before == t && counter.TimeSinceIncrement() == t) return report;
  }
  // After five failed tries the empty string is returned, which matches no row of the table.
  ADD_FAILURE() << "the clock kept moving";
  return "";
}

struct AgeCase {
  unsigned int t;
  bool html;
  const char* report;
};

class TimestampCounterReport : public ::testing::TestWithParam<AgeCase> {};

TEST_P(TimestampCounterReport, ShowsTheAge) {
  kv::orn::Statistics::TimestampCounter counter;
  // The count must not be zero here, because a zero count is reported as a bare "0" without an
  // age.
  counter.count = 3;
  EXPECT_EQ(ReportAged(counter, GetParam().t, GetParam().html), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Table, TimestampCounterReport,
                         ::testing::Values(AgeCase{0, false, "3 (0 sec)"}, AgeCase{239, false, "3 (239 sec)"},
                                           AgeCase{240, false, "3 (4 min)"}, AgeCase{269, false, "3 (4 min)"},
                                           AgeCase{270, false, "3 (5 min)"}, AgeCase{10799, false, "3 (180 min)"},
                                           AgeCase{10800, false, "3 (3 hr)"}, AgeCase{239, true, "3 (239&nbsp;sec)"},
                                           AgeCase{240, true, "3 (4&nbsp;min)"},
                                           AgeCase{10800, true, "3 (3&nbsp;hr)"}));

TEST(TimestampCounter, ZeroCountAndClear) {
  kv::orn::Statistics::TimestampCounter counter;
  EXPECT_EQ(counter.count, 0u);
  EXPECT_EQ(counter.timestamp, 0u);
  EXPECT_EQ(counter.reserved, 0u);
  EXPECT_EQ(counter.ReportStr(true), "0");
  // Three different non-zero values, so that a field Clear() missed would show in the sum.
  counter.count = 5;
  counter.timestamp = 7;
  counter.reserved = 9;
  counter.Clear();
  EXPECT_EQ(counter.count + counter.timestamp + counter.reserved, 0u);
}

// The first sample becomes the total, and later ones add their difference from the previous
// sample: 150 - 100 adds 50. A step back from 150 to 10 is -140, which is reported and not added,
// but 10 is remembered, so the next sample of 20 adds 10 and gives 160.
TEST(Counter64BitSetFrom32Bit, FollowsTheSamples) {
  kv::orn::Counter64BitSetFrom32Bit counter;
  StdoutCapture out;
  counter.Set(100);
  EXPECT_EQ(counter.total, 100u);
  counter.Set(150);
  EXPECT_EQ(counter.total, 150u);
  counter.Set(10);
  EXPECT_EQ(counter.total, 150u);
  EXPECT_EQ(out.Text(), "Unexpected large counter jump (-140)\n");
  counter.Set(20);  // the dropped sample became the last one
  EXPECT_EQ(counter.total, 160u);
}

// From 4294967290 to 5 is 11 steps modulo 2^32, so the total passes the 32-bit range at
// 4294967301. A step of 536870910 is still added; one more, 536870911, is reported and leaves the
// total alone.
TEST(Counter64BitSetFrom32Bit, AddsAcrossTheWrapAndUpToTheLimit) {
  kv::orn::Counter64BitSetFrom32Bit counter;
  counter.Set(4294967290u);
  counter.Set(5);
  EXPECT_EQ(counter.total, 4294967301ull);
  counter.Set(5 + 536870910u);
  EXPECT_EQ(counter.total, 4294967301ull + 536870910u);
  StdoutCapture out;
  counter.Set(5 + 536870910u + 536870911u);
  EXPECT_EQ(counter.total, 4294967301ull + 536870910u);
  EXPECT_EQ(out.Text(), "Unexpected large counter jump (536870911)\n");
}

// A total of 0 counts as not yet started, however many zero samples have come. That is why the
// jump to 4000000000, far above the limit for a step, is accepted without being treated as a
// difference.
TEST(Counter64BitSetFrom32Bit, ZeroSamplesKeepTakingTheSample) {
  kv::orn::Counter64BitSetFrom32Bit counter;
  counter.Set(0);
  counter.Set(0);
  EXPECT_EQ(counter.total, 0u);
  counter.Set(4000000000u);  // still while the total is 0: taken as it is
  EXPECT_EQ(counter.total, 4000000000u);
  EXPECT_EQ(counter.last, 4000000000u);
}

// The size is what the formatter is told, not the size of the real buffer, which stays at 64 in
// the test.
struct BytesCase {
  unsigned long long bytes;
  int size;
  const char* text;
};

class ByteCount : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteCount, Formats) {
  char out[64];
  memset(out, '#', sizeof out);
  kv::orn::format_byte_count(GetParam().bytes, out, GetParam().size);
  EXPECT_STREQ(out, GetParam().text);
}

// Units step by 1024 and the two decimals are cut, not rounded: 1048575 bytes is 1023.999 kB and
// shows as 1023.99. TB is the largest unit, so 2^50 is written as 1024.00 TB. With size 4, three
// characters and the terminator fit, which leaves "1.5".
INSTANTIATE_TEST_SUITE_P(Table, ByteCount,
                         ::testing::Values(BytesCase{0, 64, "0 B"}, BytesCase{1023, 64, "1023 B"},
                                           BytesCase{1024, 64, "1.00 kB"}, BytesCase{1536, 64, "1.50 kB"},
                                           BytesCase{1048575, 64, "1023.99 kB"}, BytesCase{1048576, 64, "1.00 MB"},
                                           BytesCase{3758096384ull, 64, "3.50 GB"},
                                           BytesCase{1ull << 40, 64, "1.00 TB"},
                                           BytesCase{1ull << 50, 64, "1024.00 TB"},
                                           BytesCase{~0ull, 64, "16777215.99 TB"}, BytesCase{1536, 4, "1.5"}));

struct PacketsCase {
  unsigned long long count;
  int size;
  const char* text;
};

class PacketCount : public ::testing::TestWithParam<PacketsCase> {};

TEST_P(PacketCount, Formats) {
  char out[64];
  memset(out, '#', sizeof out);
  kv::orn::format_packet_count(GetParam().count, out, GetParam().size);
  EXPECT_STREQ(out, GetParam().text);
}

// "1,234,567" needs nine characters and a terminator, so it fits in 10. With 9 the commas are
// dropped, and with 4 the plain digits are cut to "123". Size 1 has room for the terminator alone.
INSTANTIATE_TEST_SUITE_P(Table, PacketCount,
                         ::testing::Values(PacketsCase{1234567, 64, "1,234,567"}, PacketsCase{0, 64, "0"},
                                           PacketsCase{123456, 64, "123,456"}, PacketsCase{999, 64, "999"},
                                           PacketsCase{1000, 64, "1,000"},
                                           PacketsCase{~0ull, 64, "18,446,744,073,709,551,615"},
                                           PacketsCase{1234567, 10, "1,234,567"}, PacketsCase{1234567, 9, "1234567"},
                                           PacketsCase{1234567, 4, "123"}, PacketsCase{5, 1, ""}));

// A size of zero, a negative size and a null buffer must all return without writing; the marks in
// the buffer show that not even a terminator was stored.
TEST(ByteAndPacketCount, NothingIsWrittenWithoutRoom) {
  char out[4] = {'#', '#', '#', '\0'};
  kv::orn::format_byte_count(1536, out, 0);
  kv::orn::format_packet_count(1234, out, -1);
  kv::orn::format_byte_count(1536, nullptr, 10);
  kv::orn::format_packet_count(1234, nullptr, 10);
  EXPECT_STREQ(out, "###");
}

struct DurationCase {
  unsigned long seconds;
  const char* text;
};

class Duration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Duration, Formats) {
  char out[64];
  int n = kv::orn::convert_time_to_str(GetParam().seconds, out, sizeof out);
  EXPECT_STREQ(out, GetParam().text);
  // The returned length excludes the terminator.
  EXPECT_EQ(n, static_cast<int>(strlen(GetParam().text)));
}

// 90061 is 86400 + 3600 + 60 + 1, one of each unit. The day part appears from 86400 on, and its
// word turns plural at two days.
INSTANTIATE_TEST_SUITE_P(Table, Duration,
                         ::testing::Values(DurationCase{90061, "1 day 01:01:01"}, DurationCase{59, "00:00:59"},
                                           DurationCase{172800, "2 days 00:00:00"}, DurationCase{0, "00:00:00"},
                                           DurationCase{86399, "23:59:59"}, DurationCase{86400, "1 day 00:00:00"}));

// As with snprintf, the return value is the full length even when the text is cut: five bytes hold
// "00:0" and the terminator, yet 8 is returned. A null buffer of size 0 can therefore be used to
// measure.
TEST(Duration, CutToTheBufferAndCountedInFull) {
  char out[5];
  EXPECT_EQ(kv::orn::convert_time_to_str(59, out, sizeof out), 8);
  EXPECT_STREQ(out, "00:0");
  EXPECT_EQ(kv::orn::convert_time_to_str(59, nullptr, 0), 8);
}

std::string TimeOfDay(time_t t, bool utc) {
  struct tm parts;
  if (utc)
    gmtime_r(&t, &parts);
  else
    localtime_r(&t, &parts);
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Local time is five and a half hours ahead here, so the UTC text differs
// from the local one at every moment.
TEST(TimeTexts, TimestampNowIsTheUtcTimeOfDay) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the string getenv returned. Afterwards the old
  // pointer serves only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-5:30", 1);
  tzset();
  // The second may change during the call, so the stamp may match the time before it or the time
  // after it.
  const time_t before = time(nullptr);
  const std::string stamp = kv::orn::timestamp_now();
  const time_t after = time(nullptr);
  // Must be worked out before TZ is put back, since localtime_r follows the zone in force.
  const std::string local = TimeOfDay(before, false);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the restored zone take effect for the tests that run later in this process.
  tzset();
  EXPECT_TRUE(stamp == TimeOfDay(before, true) || stamp == TimeOfDay(after, true)) << stamp;
  EXPECT_NE(stamp, local);
}

int32_t NowMilliseconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Keeps the low 32 bits of the milliseconds since the epoch and reads them as signed, so the
  // value wraps about every 49.7 days and can be negative.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(now.tv_sec) * 1000 +
                                                    static_cast<unsigned long long>(now.tv_usec) / 1000));
}

TEST(TimeTexts, PrintTimeStampPrintsWrappedMilliseconds) {
  int32_t before = NowMilliseconds();
  std::string text;
  {
    StdoutCapture out;
    kv::orn::PrintTimeStamp("label");
    text = out.Text();
  }
  std::smatch m;
  // An ASSERT, because the group read next exists only if the whole text matched.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("TSD: label: (-?[0-9]+)\n"))) << text;
  int32_t printed = static_cast<int32_t>(std::stoll(m[1].str()));
  // Unsigned subtraction stays right across the wrap: from 2147483647 to -2147483648 is 1 ms. A
  // stamp earlier than the first reading would become a huge number and fail the limit.
  uint32_t since = static_cast<uint32_t>(printed) - static_cast<uint32_t>(before);
  EXPECT_LT(since, 5000u);
}

TEST(UptimeSeconds, IsTheMonotonicClock) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned int uptime = kv::orn::UptimeSeconds();
  // The clock is read first and never runs backwards, so the uptime cannot be smaller; the upper
  // bound leaves two seconds for a slow machine.
  EXPECT_GE(uptime, static_cast<unsigned int>(now.tv_sec));
  EXPECT_LE(uptime, static_cast<unsigned int>(now.tv_sec) + 2);
}

TEST(MaskCount, CountsBits) {
  using kv::orn::utils::bitmasks::MaskCount;
  // 61680 is 0xf0f0, two groups of four set bits. The cases below add no bits, all bits, and the
  // highest and lowest bit together.
  EXPECT_EQ(MaskCount(61680), 8u);
  EXPECT_EQ(MaskCount(0), 0u);
  EXPECT_EQ(MaskCount(0xffffffffu), 32u);
  EXPECT_EQ(MaskCount(0x80000001u), 2u);
}

}  // namespace
