// The Aztech information applications against a module played by the
// test on the driver's channel: the MAC check and version read of
// EssentialInformation, and the line report PeriodicInformation parses
// into the statistics. The report is the project's own fixture
// tests/fakes/aztech-line-report.txt, on the report's line numbers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-applications.h"
#include "tests/lmd-aztech/aztech-driver-on-channel.h"

namespace {

using kv::lmd::module::aztech::LineStatus;
using kv::lmd::module::aztech::PeriodicInformation;
using kv::socket::CReply;
using kv_test::AztechPacket;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

// Reads the fixture afresh on each call, with the LF line ends it has on disk. Tests that play the
// module pass the text through ModuleReport first.
std::string Report() { return kv_test::ReadWholeFile(KV_PROJECT_SOURCE_DIR "/tests/fakes/aztech-line-report.txt"); }

// The report as the module sends it: CR LF line ends.
std::string ModuleReport(const std::string& report) {
  // Each LF becomes CR LF and every other character is copied, so "a\nb\n" turns into
  // "a\r\nb\r\n". Text that already has CR LF ends would get a second CR, so this is applied once,
  // as the last step.
  std::string out;
  for (char c : report) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Splits at LF and drops it. A last line without LF is still returned, an empty line in the middle
// stays as an empty string, and an empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Expected requests are built with the module's own packet builder, so the tests check which
// command is sent and not how a packet is encoded.
std::string Command(const std::string& command) {
  std::string packet;
  kv::lmd::module::aztech::BuildExecuteCommandPacket(command, packet);
  return packet;
}

// Every field of a line status, for comparing two of them.
std::string Dump(const LineStatus& s) {
  // The cast makes line3Number print as a number even if its type is a character type. The
  // brackets around the text columns keep an empty column visible, so a text that moved to another
  // column changes the dump.
  std::ostringstream out;
  out << unsigned(s.line3Number) << ' ' << s.lineState << ' ' << s.modulation << ' ' << s.annex << ' ' << s.dataPath
      << ' ' << s.syncDown << ' ' << s.syncUp << ' ' << s.line12[0] << ' ' << s.line12[1] << ' ' << s.line11[0]
      << ' ' << s.line11[1] << ' ' << s.line10[0] << ' ' << s.line10[1] << ' ' << s.line13[0] << ' ' << s.line13[1]
      << ' ' << s.line6First << s.line6Second;
  for (const std::string& t : s.textColumns) out << " [" << t << ']';
  for (unsigned n : s.numberColumns) out << ' ' << n;
  return out.str();
}

// Runs one poll of a periodic information on its own: the report's text
// in the given pieces, each an 'r' packet, then the final packet, then the
// network status's final packet.
void Poll(PeriodicInformation& p, const std::vector<std::string>& pieces) {
  // The ASSERT macros return from this helper only, so after a failure the calling test goes on
  // with a poll that is half done. The test is then already marked as failed.
  std::string tx;
  unsigned timeoutMs = 0;
  p.ConversationStart(tx, timeoutMs);
  ASSERT_EQ(tx, Command("adsl info --show"));
  for (const std::string& piece : pieces) {
    // Emptied before each call, so the check below proves that a piece of the report makes the
    // module driver send nothing, and not that an older request was left in place.
    tx.clear();
    ASSERT_EQ(p.ConversationProcessReply(AztechPacket('r', piece), tx, timeoutMs), kv::socket::CReplySend);
    ASSERT_EQ(tx, "");
  }
  // The final packet of the report is what triggers the second request. The final packet of that
  // request ends the poll: nothing more to send, and the timeout back at 0 from the 20000 that
  // ConversationStart sets.
  tx.clear();
  ASSERT_EQ(p.ConversationProcessReply(AztechPacket('f', ""), tx, timeoutMs), kv::socket::CReplySend);
  std::string status;
  kv::lmd::module::aztech::BuildGetNetworkStatusPacket(status);
  ASSERT_EQ(tx, status);
  tx.clear();
  ASSERT_EQ(p.ConversationProcessReply(AztechPacket('f', ""), tx, timeoutMs), kv::socket::CReplySend);
  EXPECT_EQ(tx, "");
  EXPECT_EQ(timeoutMs, 0u);
}

// Plays the module's side of the channel for a driver that runs on driverLoop. The factory MAC
// file has to be in its final state before the base SetUp runs, so a derived fixture chooses the
// address in its constructor, which GoogleTest runs before SetUp.
class InformationTest : public kv_test::AztechDriverOnChannel {
 protected:
  void SetUp() override {
    // The result is ignored because the directory may be there from an earlier test. The unlink
    // below removes an address that such a test wrote, without which
    // WithoutAFactoryMacTheCheckIsSkipped would depend on the test order.
    mkdir("/sys/kernel/kvfc", 0755);
    unlink("/sys/kernel/kvfc/mac_address");
    if (!factoryMac.empty()) {
      std::ofstream("/sys/kernel/kvfc/mac_address") << factoryMac << "\n";
    }
    AztechDriverOnChannel::SetUp();
  }

  // The connect's first two requests: the MAC read and what follows it.
  void AnswerMacRead(const std::string& moduleMac, std::string& next) {
    // Sends the MAC text and the final packet in one go, then stores the following request in
    // next. If the assertion fails, next stays as the caller passed it, which is empty in these
    // tests, so the caller's comparison fails too.
    std::string request;
    ASSERT_TRUE(Answer(AztechPacket('r', moduleMac) + AztechPacket('f', ""), &request));
    EXPECT_EQ(request, Command("cat /proc/nvram/BaseMacAddr"));
    next = opener.Receive(3000);
  }

  // T selects the GetStatistic overload, and one id can be known under several types: 12 is "ADSL
  // 2+" as a string and 5 as an unsigned. The lambda writes to locals by reference, so Run must
  // have finished it before the result is returned.
  template <class T>
  bool Statistic(int id, T& value) {
    bool known = false;
    driverLoop.Run([&] { known = driver->GetStatistic(static_cast<kv::lmd::Statistic>(id), value); });
    return known;
  }

  // Colon-separated address to write to the file, or empty for no file. It is read only in SetUp,
  // so setting it in a test body has no effect.
  std::string factoryMac;
};

// ---- EssentialInformation

std::string VersionRequest() {
  std::string packet;
  kv::lmd::module::aztech::BuildGetSoftwareVersionPacket(packet);
  return packet;
}

// The board's factory DSL MAC address is 02:00:00:00:00:01.
class FactoryMacTest : public InformationTest {
 protected:
  FactoryMacTest() { factoryMac = "02:00:00:00:00:01"; }
};

// The file holds the address with colons and the module answers with spaces and a line end, yet
// they count as equal: the two forms are compared as addresses, not as text.
TEST_F(FactoryMacTest, ModuleWithTheFactoryMacIsAskedForItsVersionAtOnce) {
  OpenChannelWithHello();
  std::string next;
  AnswerMacRead("02 00 00 00 00 01\n", next);
  EXPECT_EQ(next, VersionRequest());
}

// Only the last byte differs. The address is written back in the module's own form, with spaces,
// and the version request follows only after the final packet for that write.
TEST_F(FactoryMacTest, ModuleWithAnotherMacIsGivenTheFactoryMac) {
  OpenChannelWithHello();
  std::string next;
  AnswerMacRead("02 00 00 00 00 02\n", next);
  EXPECT_EQ(next, Command("sh -c \"echo '02 00 00 00 00 01' > /proc/nvram/BaseMacAddr\""));
  ASSERT_TRUE(opener.Send(AztechPacket('f', "")));
  EXPECT_EQ(opener.Receive(3000), VersionRequest());
}

// The module gives the same address as in the mismatch test above. With no factory file there is
// nothing to compare it with, so no write comes before the version request.
TEST_F(InformationTest, WithoutAFactoryMacTheCheckIsSkipped) {
  OpenChannelWithHello();
  std::string next;
  AnswerMacRead("02 00 00 00 00 02\n", next);
  EXPECT_EQ(next, VersionRequest());
}

struct VersionCase {
  const char* reply;
  const char* statistic;  // statistic 0 afterwards
  const char* line;       // printed once, or nothing
};

// The rows share one driver and their order matters. The first "B760" announces an upgrade, and
// the same reply in the next row reports that the upgrade did not take place. A reply without
// digits or without the leading B prints nothing and leaves 7.70 in statistic 0.
TEST_F(InformationTest, VersionReplies) {
  const VersionCase cases[] = {
      {"B770", "7.70", nullptr},
      {"B", "7.70", nullptr},
      {"770", "7.70", nullptr},
      {"B760", "7.60", "DSL: Firmware upgrade required. Upgrading to version 7.70"},
      {"B760", "7.60", "DSL: Unable to upgrade firmware to version 7.70, using version 7.60 instead"},
      {"B770", "7.70", nullptr},
  };
  OpenChannelWithHello();
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.reply);
    CaptureStdout out;
    std::string next;
    AnswerMacRead("", next);
    ASSERT_EQ(next, VersionRequest());
    ASSERT_TRUE(opener.Send(AztechPacket('r', c.reply) + AztechPacket('f', "")));
    std::string version;
    // The reply is handled on the driver's side while the test goes on, so the statistic is polled
    // until it has the expected text. On a timeout the last value read is printed.
    ASSERT_TRUE(WaitUntil([&] { return Statistic(0, version) && version == c.statistic; })) << version;
    if (c.line) {
      EXPECT_TRUE(WaitUntil([&] { return out.Count(c.line) == 1; })) << out.Text();
    }
    // The pointer is tested before a string is made from it, as a null one must not reach
    // std::string. Only the first "B760" row contains "Upgrading"; the "Unable to upgrade" row
    // expects a count of 0, which shows that the announcement is not repeated.
    EXPECT_EQ(out.Count("Upgrading"), c.line && std::string(c.line).find("Upgrading") != std::string::npos ? 1u : 0u);
    // The next run comes 20 s later; the tests do not wait for it.
    driverLoop.Run([&] { driver->ReconnectFd(); });
    // The new connection has to be there before the hello is sent, and the hello is what lets the
    // next row start with a MAC read again.
    ASSERT_TRUE(WaitUntil([&] { return opener.Peer() >= 0; }));
    ASSERT_TRUE(opener.Send(AztechPacket('h', "")));
  }
}

// ---- the line report

struct StatisticCase {
  int id;
  char type;  // s string, u unsigned, f float, b bool
  const char* value;
};

// Walks the whole order of a connect: MAC read, version, line report, network status. "B770" is
// used because it leads to no upgrade message, and the statistics are read only after the network
// status has had its final packet.
TEST_F(InformationTest, OneReportGivesEveryStatistic) {
  OpenChannelWithHello();
  std::string next;
  AnswerMacRead("", next);
  ASSERT_TRUE(opener.Send(AztechPacket('r', "B770") + AztechPacket('f', "")));
  std::string request;
  ASSERT_TRUE(Answer(AztechPacket('r', ModuleReport(Report())) + AztechPacket('f', ""), &request));
  EXPECT_EQ(request, Command("adsl info --show"));
  ASSERT_TRUE(Answer(AztechPacket('f', ""), &request));

  const StatisticCase cases[] = {
      {12, 's', "ADSL 2+"},     {13, 's', "ANNEX M"},  {15, 's', "ATM"},     {17, 's', "Interleave"},
      {75, 's', "59"},         {76, 's', "12"},       {81, 's', "1"},       {82, 's', "7"},
      {83, 's', "16"},         {84, 's', "0"},        {85, 's', "0.4"},     {98, 's', "1"},
      {12, 'u', "5"},          {16, 'u', "44"},       {22, 'u', "16000"},   {23, 'u', "1020"},
      {24, 'u', "24000"},      {25, 'u', "1200"},     {38, 'u', "110"},     {39, 'u', "2031"},
      {47, 'u', "0"},          {46, 'u', "7"},        {48, 'u', "1"},       {49, 'u', "2"},
      {57, 'u', "1000"},       {74, 'u', "11"},       {71, 'u', "13"},      {72, 'u', "14"},
      {60, 'u', "17"},         {61, 'u', "18"},       {64, 'u', "21"},      {65, 'u', "22"},
      {26, 'f', "19.75"},      {27, 'f', "12.5"},     {28, 'f', "20.5"},    {29, 'f', "10"},
      {34, 'f', "9.5"},        {35, 'f', "12.25"},    {36, 'b', "0"},       {37, 'b', "1"},
  };
  for (const StatisticCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + c.type);
    std::ostringstream value;
    bool known = false;
    if (c.type == 's') {
      std::string v;
      known = Statistic(c.id, v);
      value << v;
    } else if (c.type == 'u') {
      // The start values 99999 and -1 stand in no row, so a call that returns true without writing
      // the value is noticed. The stream prints 10.0f as "10" and a bool as "0" or "1", which is
      // the form the table uses.
      unsigned v = 99999;
      known = Statistic(c.id, v);
      value << v;
    } else if (c.type == 'f') {
      float v = -1;
      known = Statistic(c.id, v);
      value << v;
    } else {
      bool v = false;
      known = Statistic(c.id, v);
      value << v;
    }
    EXPECT_TRUE(known);
    EXPECT_EQ(value.str(), c.value);
  }
  // Numbers the report does not give.
  unsigned u;
  EXPECT_FALSE(Statistic(58, u));
  EXPECT_FALSE(Statistic(73, u));
  int i;
  // Statistic 22 is known as an unsigned in the table above, so this refusal is about the
  // requested type and not about the id.
  EXPECT_FALSE(Statistic(22, i));
  std::string s;
  EXPECT_FALSE(Statistic(99, s));
  EXPECT_EQ(driver->RequestPhysicalLayerStatus(), 0);
}

// Cut into two 'r' packets at every byte, CR LF pairs included, the report
// parses to the same status as in one piece.
TEST_F(InformationTest, ReportCutAtEveryByteParsesTheSame) {
  const std::string report = ModuleReport(Report());
  CaptureStdout out;
  PeriodicInformation whole(*driver);
  Poll(whole, {report});
  const std::string expected = Dump(whole.GetLineStatus());
  // Guards the comparison itself: if the report were not parsed at all, every dump would be equal
  // and the loop would pass.
  EXPECT_EQ(whole.GetLineStatus().syncDown, 16000u);
  // The two ends are included, so an empty first or second packet is covered as well. Each cut
  // gets a new object, so nothing can carry over from the cut before.
  for (std::size_t cut = 0; cut <= report.size(); ++cut) {
    SCOPED_TRACE(cut);
    PeriodicInformation p(*driver);
    Poll(p, {report.substr(0, cut), report.substr(cut)});
    ASSERT_EQ(Dump(p.GetLineStatus()), expected);
  }
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
}

// A report cut short by a lost link leaves text behind, here a line end
// whose LF never came; the next poll starts again at line 0 with an empty
// text.
TEST_F(InformationTest, AnInterruptedReportLeavesTheNextPollAtLineZero) {
  const std::string report = ModuleReport(Report());
  PeriodicInformation p(*driver);
  std::string tx;
  unsigned timeoutMs = 0;
  p.ConversationStart(tx, timeoutMs);
  // Finds the first CR LF at or after offset 100. Taking cr + 1 characters keeps the CR and drops
  // its LF, which leaves the parser in the middle of a line end when the conversation stops.
  const std::string::size_type cr = report.find("\r\n", 100);
  p.ConversationProcessReply(AztechPacket('r', report.substr(0, cr + 1)), tx, timeoutMs);
  p.ConversationStop(true);
  Poll(p, {report});
  PeriodicInformation fresh(*driver);
  Poll(fresh, {report});
  EXPECT_EQ(Dump(p.GetLineStatus()), Dump(fresh.GetLineStatus()));
}

struct LineCase {
  unsigned number;
  const char* text;
  const char* field;
  std::string (*read)(const LineStatus&);
};

std::string ReportWithLine(unsigned number, const std::string& text) {
  const std::vector<std::string> lines = Lines(Report());
  std::string report;
  for (unsigned i = 0; i < number; ++i) report += lines[i] + "\n";
  return report + text + "\n";
}

TEST_F(InformationTest, ReportLines) {
  auto state = [](const LineStatus& s) { return std::to_string(s.lineState); };
  auto number3 = [](const LineStatus& s) { return std::to_string(s.line3Number); };
  auto mode = [](const LineStatus& s) { return std::to_string(s.modulation) + " " + std::to_string(s.annex); };
  auto path = [](const LineStatus& s) { return std::to_string(s.dataPath); };
  // The first digit follows the D part of the line and the second the U part: "U:ON /D:OFF" reads
  // as "01" and "U:OFF /D:ON" as "10".
  auto flags = [](const LineStatus& s) { return std::to_string(s.line6First) + std::to_string(s.line6Second); };
  // The retrain number keeps its low eight bits, so 300 gives 300 - 256 = 44, and a missing or
  // non-numeric one gives 0. A mode that names no annex gets annex 2. "Status: Unknown" is a text
  // the parser knows, so it gives 6 without an assertion.
  const LineCase cases[] = {
      {1, "Status: Idle", "0", state},
      {1, "Status: Message Exchange", "1", state},
      {1, "Status: Training", "2", state},
      {1, "Status: Showtime", "3", state},
      {1, "Status: Loss Of Signal", "4", state},
      {1, "Status: No Defect", "0", state},
      {1, "Status: G.992 StartedRetrain", "2", state},
      {1, "Status: G.992 Channel AnalysisRetrain", "2", state},
      {1, "Status: Unknown", "6", state},
      {3, "Last Retrain Rsn:", "0", number3},
      {3, "Last Retrain Rsn: 300", "44", number3},
      {3, "Last Retrain Rsn: 12", "12", number3},
      {3, "Last Retrain Rsn:x", "0", number3},
      {4, "Mode:\tADSL2+ AnnexM", "5 1", mode},
      {4, "Mode:\tADSL2 AnnexL", "3 0", mode},
      {4, "Mode:\tG992.3 AnnexA", "4 2", mode},
      {4, "Mode:\tG.lite", "2 2", mode},
      {4, "Mode:\tG.DMT", "1 2", mode},
      {4, "Mode:\tT1.413", "0 2", mode},
      {5, "Channel:\tFast", "0", path},
      {5, "Channel:\tInterleave", "1", path},
      {6, "Trellis:\tU:ON /D:OFF", "01", flags},
      {6, "Trellis:\tU:OFF /D:ON", "10", flags},
      {6, "Trellis:\tU:ON ON", "11", flags},
      {6, "Trellis:", "00", flags},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureStdout out;
    PeriodicInformation p(*driver);
    Poll(p, {ModuleReport(ReportWithLine(c.number, c.text))});
    EXPECT_EQ(c.read(p.GetLineStatus()), c.field);
    EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
  }
}

// An unmatched text still yields a usable value: state 6, modulation 1 or data path 0. The count
// of exactly 1 separates this from known texts such as "Status: Unknown", which give the same 6
// silently.
TEST_F(InformationTest, TextsThatMatchNoRuleGiveTheirDefaultAfterAnAssertion) {
  const struct {
    unsigned number;
    const char* text;
    std::string expected;
  } cases[] = {
      {1, "Status: asleep", "6"},
      {4, "Mode:\tVDSL2", "1"},
      {5, "Channel:\tnone", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CaptureStdout out;
    PeriodicInformation p(*driver);
    Poll(p, {ModuleReport(ReportWithLine(c.number, c.text))});
    const LineStatus& s = p.GetLineStatus();
    const int value = c.number == 1   ? static_cast<int>(s.lineState)
                      : c.number == 4 ? static_cast<int>(s.modulation)
                                      : static_cast<int>(s.dataPath);
    EXPECT_EQ(std::to_string(value), c.expected);
    EXPECT_EQ(out.Count("ASSERT FAILED"), 1u) << out.Text();
  }
}

TEST_F(InformationTest, SyncChangesArePrintedOnceAndTheRatesAfterAGain) {
  const std::string training = ModuleReport(ReportWithLine(1, "Status: Training") + Report().substr(Report().find("Retrain Reason")));
  const std::string showtime = ModuleReport(Report());
  struct Step {
    const std::string* report;
    std::vector<std::string> lines;
  } const steps[] = {
      {&training, {}},
      {&showtime,
       {"DSL: Gained line sync", "DSL: Modulation: ADSL 2+, Annex: ANNEX M", "DSL: sync down: 16000, sync up: 1020"}},
      {&showtime, {}},
      {&training, {"DSL: Lost line sync"}},
      {&training, {}},
  };
  // One object serves all steps because a message depends on the poll before. The first training
  // report prints nothing, as no sync was held yet, and a repeated showtime or training report is
  // silent.
  PeriodicInformation p(*driver);
  for (const Step& step : steps) {
    CaptureStdout out;
    Poll(p, {*step.report});
    std::vector<std::string> printed;
    // Only lines starting with "DSL: " count, so other output does not disturb the comparison.
    // Comparing whole vectors also fixes the order: gained sync, modulation, then rates.
    for (const std::string& line : Lines(out.Text()))
      if (line.compare(0, 5, "DSL: ") == 0) printed.push_back(line);
    EXPECT_EQ(printed, step.lines);
  }
}

// A module silent after its hello: each missed poll is an unexpected
// timeout, reported as notification 3.
TEST_F(InformationTest, ASilentPollIsAnUnexpectedTimeout) {
  // No reply is fed in, and the timeout is called directly instead of waiting 20 s. At that point
  // tx still holds the report request, so the last check shows that the timeout empties it and
  // nothing is sent again.
  PeriodicInformation p(*driver);
  std::string tx;
  unsigned timeoutMs = 0;
  p.ConversationStart(tx, timeoutMs);
  EXPECT_EQ(timeoutMs, 20000u);
  EXPECT_EQ(p.ConversationTimeout(tx, timeoutMs), kv::socket::CReplyNotConsumed);
  EXPECT_EQ(tx, "");
}

}  // namespace
