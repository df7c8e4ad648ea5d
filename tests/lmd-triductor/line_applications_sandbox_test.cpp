// The line applications against the simulated chip, whose firmware runs
// at once, with shortened waits: each case scripts a fault of the chip
// before the power-up and reads what follows from the chip, the monitor
// log, standard output and the driver.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "lmd-triductor/power-fixture.h"
#include "support/monitor-log.h"

namespace {

using kv_test::CaptureStdout;
using kvtest::PowerFixture;
using std::chrono::milliseconds;

// Requests the chip received on a channel, as hex, that begin with prefix.
size_t Received(PowerFixture& f, int etherType, const std::string& prefix) {
  size_t n = 0;
  for (const auto& frame : f.chip->Frames())
    if (frame.first == etherType && frame.second.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// SetVal requests of one parameter the chip received.
size_t SetVals(PowerFixture& f, unsigned parameter) {
  char field[9];
  std::snprintf(field, sizeof field, "%08x", parameter);
  size_t n = 0;
  for (const auto& frame : f.chip->Frames())
    if (frame.first == 0x8889 && frame.second.compare(0, 2, "07") == 0 && frame.second.compare(10, 8, field) == 0) ++n;
  return n;
}

struct Case {
  const char* name;
  std::vector<std::string> chipScript;
  std::function<void(PowerFixture&, kvtest::MonitorLog&, CaptureStdout&)> check;
};

class LineApplications : public ::testing::TestWithParam<Case> {};

TEST_P(LineApplications, Case) {
  std::ofstream("/etc/g2_cpe.bin") << "image";
  kvtest::MonitorLog log;
  CaptureStdout out;
  PowerFixture f;
  for (const std::string& script : GetParam().chipScript)
    ASSERT_NE(std::string::npos, kvtest::ToHex(f.chip->Call(script)["ok"].boolean ? "ok" : "no").find("6F 6B"))
        << script;
  f.driverLoop.Run([&] { f.driver->SetModuleMode(kv::lmd::ModuleModePacket); });
  f.Start();
  ASSERT_TRUE(f.WaitForState(1));
  GetParam().check(f, log, out);
}

// Modulation: "#tr#", set, type 43.
const char kModulation[] = "2374722300010" "02b";

const Case kCases[] = {
    {"ResyncUnanswered",
     {R"({"cmd": "fault", "channel": "diag", "kind": "silence", "parameter": 17})"},
     [](PowerFixture& f, kvtest::MonitorLog&, CaptureStdout& out) {
       // Each run ends in an unexpected timeout after the resync, and the
       // whole sequence goes again after the period.
       EXPECT_TRUE(kv_test::WaitUntil([&] { return Received(f, 0x888A, kModulation) >= 3; }, milliseconds(10000)));
       EXPECT_NE(std::string::npos, out.Text().find("SocketIO TriDiag: unexpected timeout running LineConfiguration"));
     }},
    {"SerialWithWrongSequence",
     {R"({"cmd": "fault", "channel": "control", "kind": "wrong_sequence", "parameter": 62, "count": 1})"},
     [](PowerFixture& f, kvtest::MonitorLog& log, CaptureStdout&) {
       std::string text;
       EXPECT_TRUE(kv_test::WaitUntil(
           [&] {
             text += log.Take();
             // The two lines, and the dump of the reply that follows them:
             // type 8, length 1.
             return text.find("TriSetSerialNumber: err: Reply with wrong sequence number") != std::string::npos &&
                    text.find("SetSerialNumber: err: Set Serial: Unexpected response packet") != std::string::npos &&
                    text.find(" 08 00 01 ") != std::string::npos;
           },
           milliseconds(5000)))
           << text;
       // The conversation waited on, timed out and wrote again.
       EXPECT_TRUE(kv_test::WaitUntil([&] { return SetVals(f, 62) >= 2; }, milliseconds(5000)));
     }},
    {"VersionWithoutNul",
     {R"({"cmd": "script", "version": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"})"},
     [](PowerFixture& f, kvtest::MonitorLog&, CaptureStdout&) {
       std::string version;
       EXPECT_TRUE(kv_test::WaitUntil(
           [&] {
             f.driverLoop.Run([&] { version = f.driver->ModuleSoftwareVersion(); });
             return !version.empty();
           },
           milliseconds(5000)));
       EXPECT_EQ("ABCDEFGHIJKLMNOPQRS", version);
     }},
    // The first "EnableLine" is answered late with a refusal; meanwhile a
    // forced request replaces it. The old one frees itself once it has
    // stopped (the sanitiser build checks that nothing leaks and nothing
    // is freed twice); the new one is acknowledged and removed.
    {"ReplacedWhileRunningThenNaked",
     {R"({"cmd": "fault", "channel": "control", "kind": "nak", "parameter": 29, "count": 1, "delay_ms": 400})"},
     [](PowerFixture& f, kvtest::MonitorLog&, CaptureStdout&) {
       ASSERT_TRUE(kv_test::WaitUntil([&] { return SetVals(f, 29) >= 1; }, milliseconds(5000)));
       f.driverLoop.Run([&] { f.driver->GetLineEnableApp().RequestLineStatus(true, true); });
       EXPECT_TRUE(kv_test::WaitUntil([&] { return f.chip->State()["line"].Int() == 3; }, milliseconds(5000)));
       size_t held = 1;
       EXPECT_TRUE(kv_test::WaitUntil(
           [&] {
             f.driverLoop.Run([&] { held = f.driver->GetLineEnableApp().Size(); });
             return held == 0;
           },
           milliseconds(5000)));
     }},
};

INSTANTIATE_TEST_SUITE_P(Chip, LineApplications, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
