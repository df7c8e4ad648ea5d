// The module configuration document, built from the sandbox's /etc/dsl-base
// into /tmp/ramdisk/dsl-config: the whole text of every packet connection
// kind, the line settings and value tables, peer text that tries to break
// out of its attribute (checked with xmllint), and base files and RAM disks
// that cannot give a document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lmd-aztech/lmd-aztech-configure-text.h"
#include "utils/stdout-capture.h"

namespace {

using kv::lmd::PacketParameters;
using namespace kv::lmd::module::aztech;
using testing::HasSubstr;
using testing::Not;

// The root element psitree is left open on purpose: the generated text ends with its closing tag,
// so base and generated part make one document only when joined. The base holds three elements,
// psitree, SystemInfo and sysLog, which the element count in the peer text test relies on.
const char kBase[] =
    "<?xml version=\"1.0\"?>\n"
    "<psitree>\n"
    "<SystemInfo>\n"
    "<sysLog state=\"enable\" level=\"3\"/>\n"
    "</SystemInfo>\n";

// Without this program WellFormed returns false and XPath records a failure, so the tests that
// parse the document fail instead of being skipped.
const char kXmllint[] = "/usr/bin/xmllint";

// A file that cannot be opened gives an empty string, the same as an empty file. Checks that
// expect "" after a failed build therefore accept a document that was never created as well as one
// that was emptied.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation matters because tests rewrite the same path with shorter text; leftovers of a longer
// base would otherwise follow the new one.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// ASSERT_EQ needs a function returning void, and it leaves only this helper. When the command
// fails the test is marked failed, but the calling test still goes on to its next line.
void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// Standard output and exit status of a command.
int Output(const std::string& command, std::string& out) {
  out.clear();
  FILE* pipe = popen(command.c_str(), "r");
  // -1 cannot be mistaken for success, since callers compare the result with 0.
  if (pipe == nullptr) return -1;
  char block[512];
  size_t got;
  while ((got = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, got);
  // pclose gives the wait status, not the bare exit code: 0 means a normal exit with code 0, while
  // exit code 1 shows up as 256. Reading to end of file first keeps a command with long output
  // from blocking on a full pipe.
  return pclose(pipe);
}

// Standard error is merged into the captured text and dropped, so parser messages do not clutter
// the test log; the callers print the document themselves where it helps.
bool WellFormed() {
  std::string out;
  return Output(std::string(kXmllint) + " --noout " + CONFIG_FILE + " 2>&1", out) == 0;
}

// The value of an XPath expression over the document, as a parser sees it.
std::string XPath(const std::string& expression) {
  // The expression is put between single quotes for the shell, so it may hold double quotes,
  // parentheses and @ but no single quote.
  std::string out;
  EXPECT_EQ(Output(std::string(kXmllint) + " --xpath '" + expression + "' " + CONFIG_FILE, out), 0) << expression;
  // One newline at most is removed, the one that xmllint prints after its result, so that the
  // value can be compared exactly.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The defaults match kSettingsAll: 47 is 1 + 2 + 4 + 8 + 32, which enables G.Dmt, G.lite, T1.413,
// ADSL2 and ADSL2plus, and annex 0 leaves AnnexL and AnnexM disabled.
struct LineSettings {
  unsigned short modulation = 47;
  unsigned short annex = 0;
  bool bitswap = true;
  bool sra = true;
};

// The user name and password are filled in although no connection is wanted, so the whole-text
// comparison also proves that they do not reach the document.
PacketParameters NoConnection() {
  PacketParameters p;
  p.connectionType = 0;
  p.pppUserName = "user@isp";
  p.pppPassword = "Sup3rSecret";
  return p;
}

PacketParameters Pppoe() {
  PacketParameters p;
  p.connectionType = 1;
  p.vpi = 8;
  p.vci = 35;
  p.atmServiceCategory = 3;
  p.protocol = 1;
  p.encapsulation = 0;
  p.peakCellRate = 4000;
  p.sustainableCellRate = 3000;
  p.maxBurstSize = 100;
  p.pppAuthentication = 2;
  p.pppUserName = "user@isp";
  p.pppPassword = "secret";
  p.pppoeServiceName = "";
  p.pppFixedLocalAddress = false;
  p.staticAddress = "192.0.2.10";
  p.staticNetmask = "255.255.255.0";
  return p;
}

// Circuit 8/35, the rates and the PPP fields stay those of Pppoe(), so a difference in the
// document comes from these three values alone.
PacketParameters WithProtocol(int protocol, int encapsulation, int category) {
  PacketParameters p = Pppoe();
  p.protocol = protocol;
  p.encapsulation = encapsulation;
  p.atmServiceCategory = category;
  return p;
}

// The tests work on the real paths CONFIG_BASE and CONFIG_FILE, so two of them must not run at
// once in the same file system. Every test starts with kBase in place and no document. A test that
// puts something other than a plain file at CONFIG_BASE has to remove it, because SetUp only
// writes to that path.
class ModuleConfigurationText : public testing::Test {
 protected:
  // Removing the old document keeps a result of an earlier test from being taken for the output of
  // this one.
  void SetUp() override {
    WriteFile(CONFIG_BASE, kBase);
    unlink(CONFIG_FILE);
  }
  // Puts back the RAM disk that a test removed or mounted over.
  void TearDown() override { Shell("mountpoint -q /tmp/ramdisk && umount /tmp/ramdisk; mkdir -p /tmp/ramdisk"); }

  // The return value tells whether a document was built, and the lines printed on the way go to
  // the member printed, which is replaced on each call. The text has to be fetched while the
  // capture object still exists, so the result is held in a variable until then.
  bool Build(const PacketParameters& p, const LineSettings& s = LineSettings(), bool debug = false) {
    StdoutCapture capture;
    const bool built = BuildModuleConfigurationFile(s.modulation, s.annex, s.bitswap, s.sra, p, debug);
    printed = capture.Text();
    return built;
  }

  // The document after the base, which must come first unchanged.
  std::string Generated() {
    // sizeof counts the terminating NUL of kBase, hence the - 1. This works only while kBase is
    // the base in use; tests with a base of their own read the file directly.
    const std::string document = ReadFile(CONFIG_FILE);
    EXPECT_EQ(document.compare(0, sizeof kBase - 1, kBase), 0) << document;
    // substr throws when its start lies past the end, so a document shorter than the base gives an
    // empty string and the test fails on its comparison instead of on an exception.
    return document.size() < sizeof kBase - 1 ? std::string() : document.substr(sizeof kBase - 1);
  }

  // Output of the latest Build only. A test that builds twice must check it between the calls.
  std::string printed;
};

// ---- Whole documents.

const char kSettingsAll[] =
    "<ADSL>\n"
    R"(<settings G.Dmt="enable" G.lite="enable" T1.413="enable" ADSL2="enable" AnnexL="disable" )"
    R"(ADSL2plus="enable" AnnexM="disable" pair="inner" bitswap="enable" SRA="enable"/>)"
    "\n</ADSL>\n";

// This circuit is expected in every whole document, including the one without a connection, and
// stands before vccId1. A search for text of the real circuit must therefore include something
// that differs, such as instanceId="1" with its closing quote.
const char kFixedCircuit[] =
    R"(<vccId9999 portId="0" vpi="0" vci="65534" tdId="0" aalType="AAL2" adminStatus="down" encap="unknown" )"
    R"(qos="disable" instanceId="1509949443"/>)"
    "\n";

// The circuit becomes part of the element name: "_0_8_35" gives wan_0_8_35, made of port 0, vpi 8
// and vci 35. The encapsulation here is LLC or VCMUX, a coarser text than the one on the vccId1
// line.
std::string WanEntry(const char* circuit, const char* name, const char* protocol, const char* encap) {
  return std::string("<wan") + circuit + ">\n" + R"(<entry1 vccId="1" vlanMuxId="-1" conId="1" name=")" + name +
         R"(" protocol=")" + protocol + R"(" encap=")" + encap +
         R"(" firewall="disable" nat="disable" fullcone="disable" igmp="disable" vlanId="-1" service="enable" )"
         R"(instanceId="1"/>)" +
         "\n</wan" + circuit + ">\n";
}

// Modulation 32 alone turns on just ADSL2plus, and bitswap and SRA differ so that swapping the two
// flags would be noticed. The AtmCfgTd element stays but is empty, and no wan, pppsrv or ipsrv
// element follows.
TEST_F(ModuleConfigurationText, NoConnectionWritesOnlyTheLineSettingsAndTheFixedCircuit) {
  LineSettings s;
  s.modulation = 32;
  s.annex = 0;
  s.bitswap = true;
  s.sra = false;
  ASSERT_TRUE(Build(NoConnection(), s));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(),
            "<ADSL>\n"
            R"(<settings G.Dmt="disable" G.lite="disable" T1.413="disable" ADSL2="disable" AnnexL="disable" )"
            R"(ADSL2plus="enable" AnnexM="disable" pair="inner" bitswap="enable" SRA="disable"/>)"
            "\n</ADSL>\n"
            "<AtmCfgTd>\n"
            "</AtmCfgTd>\n"
            "<AtmCfgVcc>\n" +
                std::string(kFixedCircuit) +
                "</AtmCfgVcc>\n"
                "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// For PPP the filled pppsrv element comes before the wan element and the empty ipsrv element after
// it. The password "secret" is written as c2VjcmV0, while the user name stays readable. The
// document ends at the closing root tag without a newline.
TEST_F(ModuleConfigurationText, Pppoe) {
  ASSERT_TRUE(Build(Pppoe()));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(),
            std::string(kSettingsAll) +
                "<AtmCfgTd>\n"
                R"(<td1 cat="NRT_VBR" PCR="4000" SCR="3000" MBS="100"/>)"
                "\n</AtmCfgTd>\n"
                "<AtmCfgVcc>\n" +
                kFixedCircuit +
                R"(<vccId1 portId="0" vpi="8" vci="35" tdId="1" aalType="AAL5" adminStatus="up" encap="llc" )"
                R"(qos="disable" instanceId="1"/>)"
                "\n</AtmCfgVcc>\n"
                "<pppsrv_0_8_35>\n"
                R"(<ppp_conId1 userName="user@isp" password="c2VjcmV0" serviceName="" idleTimeout="0" )"
                R"(autoConn="1" pppUnnumbered="0" ipExt="disable" auth="CHAP" useStaticIpAddr="0" )"
                R"(localIpAddr="255.255.255.255" Debug="disable" pppAuthErrorRetry="enable" pppToBridge="disable" />)"
                "\n</pppsrv_0_8_35>\n" +
                WanEntry("_0_8_35", "conn0", "PPPOE", "LLC") +
                "<ipsrv_0_8_35/>\n"
                "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// Category 1 carries only the peak rate, so SCR and MBS are 0 although Pppoe() set 3000 and 100.
// The fixed address turns useStaticIpAddr to 1 and appears as localIpAddr, the debug argument sets
// Debug, and the service name is written even though the protocol is PPPOA.
TEST_F(ModuleConfigurationText, PppoaWithFixedLocalAddressAndDebug) {
  PacketParameters p = WithProtocol(0, 1, 1);
  p.vpi = 0;
  p.vci = 38;
  p.peakCellRate = 2000;
  p.pppAuthentication = 1;
  p.pppFixedLocalAddress = true;
  p.staticAddress = "10.0.0.2";
  p.pppoeServiceName = "isp-service";
  ASSERT_TRUE(Build(p, LineSettings(), true));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(),
            std::string(kSettingsAll) +
                "<AtmCfgTd>\n"
                R"(<td1 cat="UBRwPCR" PCR="2000" SCR="0" MBS="0"/>)"
                "\n</AtmCfgTd>\n"
                "<AtmCfgVcc>\n" +
                kFixedCircuit +
                R"(<vccId1 portId="0" vpi="0" vci="38" tdId="1" aalType="AAL5" adminStatus="up" )"
                R"(encap="vcMuxRouted" qos="disable" instanceId="1"/>)"
                "\n</AtmCfgVcc>\n"
                "<pppsrv_0_0_38>\n"
                R"(<ppp_conId1 userName="user@isp" password="c2VjcmV0" serviceName="isp-service" idleTimeout="0" )"
                R"(autoConn="1" pppUnnumbered="0" ipExt="disable" auth="PAP" useStaticIpAddr="1" )"
                R"(localIpAddr="10.0.0.2" Debug="enable" pppAuthErrorRetry="enable" pppToBridge="disable" />)"
                "\n</pppsrv_0_0_38>\n" +
                WanEntry("_0_0_38", "conn0", "PPPOA", "VCMUX") +
                "<ipsrv_0_0_38/>\n"
                "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// Protocol 2 is written as BRIDGE, like protocol 4, and only the connection name conn0M tells the
// two apart. With no PPP or IP settings to carry, both service elements are empty and follow the
// wan element.
TEST_F(ModuleConfigurationText, RoutedIpOverBridge) {
  ASSERT_TRUE(Build(WithProtocol(2, 1, 0)));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(), std::string(kSettingsAll) +
                             "<AtmCfgTd>\n"
                             R"(<td1 cat="UBR" PCR="0" SCR="0" MBS="0"/>)"
                             "\n</AtmCfgTd>\n"
                             "<AtmCfgVcc>\n" +
                             kFixedCircuit +
                             R"(<vccId1 portId="0" vpi="8" vci="35" tdId="1" aalType="AAL5" adminStatus="up" )"
                             R"(encap="vcMuxBr8023" qos="disable" instanceId="1"/>)"
                             "\n</AtmCfgVcc>\n" +
                             WanEntry("_0_8_35", "conn0M", "BRIDGE", "VCMUX") +
                             "<pppsrv_0_8_35/>\n"
                             "<ipsrv_0_8_35/>\n"
                             "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// The order mirrors PPP: the filled ipsrv element comes before the wan element and the empty
// pppsrv element after it. The static address and mask are used here without pppFixedLocalAddress,
// and the DHCP client state is disabled.
TEST_F(ModuleConfigurationText, Ipoa) {
  ASSERT_TRUE(Build(WithProtocol(3, 1, 2)));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(), std::string(kSettingsAll) +
                             "<AtmCfgTd>\n"
                             R"(<td1 cat="CBR" PCR="4000" SCR="0" MBS="0"/>)"
                             "\n</AtmCfgTd>\n"
                             "<AtmCfgVcc>\n" +
                             kFixedCircuit +
                             R"(<vccId1 portId="0" vpi="8" vci="35" tdId="1" aalType="AAL5" adminStatus="up" )"
                             R"(encap="vcMuxRouted" qos="disable" instanceId="1"/>)"
                             "\n</AtmCfgVcc>\n"
                             "<ipsrv_0_8_35>\n"
                             R"(<dhcpc_conId1 state="disable" wanAddress="192.0.2.10" wanMask="255.255.255.0" />)"
                             "\n</ipsrv_0_8_35>\n" +
                             WanEntry("_0_8_35", "conn0", "IPOA", "VCMUX") +
                             "<pppsrv_0_8_35/>\n"
                             "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// The name is conn0 without the M of protocol 2. Category 4 carries the same three rates as
// category 3 and differs only in its text.
TEST_F(ModuleConfigurationText, Bridge) {
  ASSERT_TRUE(Build(WithProtocol(4, 0, 4)));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Generated(),
            std::string(kSettingsAll) +
                "<AtmCfgTd>\n"
                R"(<td1 cat="RT_VBR" PCR="4000" SCR="3000" MBS="100"/>)"
                "\n</AtmCfgTd>\n"
                "<AtmCfgVcc>\n" +
                kFixedCircuit +
                R"(<vccId1 portId="0" vpi="8" vci="35" tdId="1" aalType="AAL5" adminStatus="up" encap="llc" )"
                R"(qos="disable" instanceId="1"/>)"
                "\n</AtmCfgVcc>\n" +
                WanEntry("_0_8_35", "conn0", "BRIDGE", "LLC") +
                "<pppsrv_0_8_35/>\n"
                "<ipsrv_0_8_35/>\n"
                "</psitree>");
  EXPECT_TRUE(WellFormed());
}

// Only connection type 1 creates a connection. Other values, negative ones included, are no error:
// the build succeeds with the line settings and the fixed circuit.
TEST_F(ModuleConfigurationText, ConnectionTypesOtherThanWantedWriteNoConnection) {
  for (int type : {0, 2, -1}) {
    PacketParameters p = Pppoe();
    p.connectionType = type;
    ASSERT_TRUE(Build(p)) << type;
    EXPECT_THAT(Generated(), Not(HasSubstr("vccId1"))) << type;
    EXPECT_THAT(Generated(), Not(HasSubstr("wan_"))) << type;
  }
}

TEST_F(ModuleConfigurationText, FileIsOwnerOnlyEvenWhenAnOlderOneWasNot) {
  WriteFile(CONFIG_FILE, "older and longer document text that must not survive");
  // A mode given when opening a file takes effect only if the file is created, so an existing 0644
  // file would keep its mode and leave the PPP credentials readable by others. Starting from such
  // a file tests that case.
  ASSERT_EQ(chmod(CONFIG_FILE, 0644), 0);
  ASSERT_TRUE(Build(Pppoe()));
  struct stat st;
  ASSERT_EQ(stat(CONFIG_FILE, &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission bits together with setuid,
  // setgid and sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_THAT(ReadFile(CONFIG_FILE), Not(HasSubstr("older")));
}

// ---- Line settings.

struct SettingsCase {
  // Modulation and annex share one set of bits. For example 2 | 4 with annex 16 sets bits 1, 2 and
  // 4, which gives "deededd": G.lite, T1.413 and AnnexL enabled, the rest disabled.
  unsigned short modulation;
  unsigned short annex;
  bool bitswap;
  bool sra;
  const char* bands;  // the seven band values, bit 0 first, 'e' enable, 'd' disable
};

TEST_F(ModuleConfigurationText, SettingsLineHasEveryBandOfModulationOrAnnexAndTheFlags) {
  const char* const names[] = {"G.Dmt", "G.lite", "T1.413", "ADSL2", "AnnexL", "ADSL2plus", "AnnexM"};
  const SettingsCase cases[] = {
      {32, 0, true, false, "ddddded"},     {1, 0, false, false, "edddddd"},   {2 | 4, 16, false, true, "deededd"},
      {8 | 32, 64, true, true, "dddedee"}, {47, 16, false, false, "eeeeeed"},
  };
  for (const SettingsCase& c : cases) {
    LineSettings s{c.modulation, c.annex, c.bitswap, c.sra};
    ASSERT_TRUE(Build(NoConnection(), s)) << c.modulation << "/" << c.annex << printed;
    std::string line = "<settings ";
    // The order of names is the order of the attributes in the document as well as of the bits, so
    // one index serves both.
    for (int bit = 0; bit < 7; ++bit) {
      line += std::string(names[bit]) + "=\"" + (c.bands[bit] == 'e' ? "enable" : "disable") + "\" ";
    }
    line += std::string("pair=\"inner\" bitswap=\"") + (c.bitswap ? "enable" : "disable") + "\" SRA=\"" +
            (c.sra ? "enable" : "disable") + "\"/>\n";
    EXPECT_THAT(Generated(), HasSubstr("<ADSL>\n" + line + "</ADSL>\n")) << c.modulation << "/" << c.annex;
  }
}

// These settings are refused before the document is touched, so the previous file survives. Annex
// M is not refused in general: 8 | 32 with annex 64 is accepted in the settings test, while 1 | 32
// with 64 is not.
TEST_F(ModuleConfigurationText, BandCombinationsTheModuleCannotRunWriteNothing) {
  const LineSettings cases[] = {
      {0, 0, true, true},         // no modulation
      {0, 16, true, true},        // an annex alone
      {1 | 32, 64, true, true},   // G.Dmt with Annex M
      {32, 16 | 64, true, true},  // Annex L with Annex M
      {128, 0, true, true},       // not a modulation bit
      {32, 1, true, true},        // not an annex bit
  };
  for (const LineSettings& s : cases) {
    WriteFile(CONFIG_FILE, "previous");
    EXPECT_FALSE(Build(Pppoe(), s)) << s.modulation << "/" << s.annex;
    EXPECT_EQ(printed, "Aztech: invalid configuration requested.\n");
    EXPECT_EQ(ReadFile(CONFIG_FILE), "previous");
  }
}

// ---- Value tables.

TEST_F(ModuleConfigurationText, AtmServiceCategoryGivesTextAndTheRatesItCarries) {
  struct {
    int category;
    const char* line;
  } const cases[] = {
      {0, R"(<td1 cat="UBR" PCR="0" SCR="0" MBS="0"/>)"},
      {1, R"(<td1 cat="UBRwPCR" PCR="4000" SCR="0" MBS="0"/>)"},
      {2, R"(<td1 cat="CBR" PCR="4000" SCR="0" MBS="0"/>)"},
      {3, R"(<td1 cat="NRT_VBR" PCR="4000" SCR="3000" MBS="100"/>)"},
      {4, R"(<td1 cat="RT_VBR" PCR="4000" SCR="3000" MBS="100"/>)"},
      {5, R"(<td1 cat="UBR" PCR="0" SCR="0" MBS="0"/>)"},
      {-1, R"(<td1 cat="UBR" PCR="0" SCR="0" MBS="0"/>)"},
  };
  // Pppoe() supplies non-zero values for the three rates, so a 0 in the expected line means that
  // the category dropped the rate. Categories outside 0 to 4 fall back to UBR instead of failing
  // the build.
  for (const auto& c : cases) {
    PacketParameters p = Pppoe();
    p.atmServiceCategory = c.category;
    ASSERT_TRUE(Build(p));
    EXPECT_THAT(Generated(), HasSubstr(std::string("<AtmCfgTd>\n") + c.line + "\n</AtmCfgTd>\n")) << c.category;
  }
}

// With encapsulation 0 the circuit text is llc whatever the protocol. Otherwise protocols 0 and 3
// give vcMuxRouted and protocols 1, 2 and 4 give vcMuxBr8023. The value 7 shows that a number
// other than 1 also counts as VCMUX, and protocol 9 that an unknown one is written as BRIDGE.
TEST_F(ModuleConfigurationText, EncapsulationAndProtocolTexts) {
  struct {
    int protocol;
    int encapsulation;
    const char* circuit;
    const char* wan;
    const char* name;
    const char* protocolText;
  } const cases[] = {
      {0, 0, "llc", "LLC", "conn0", "PPPOA"},
      {0, 1, "vcMuxRouted", "VCMUX", "conn0", "PPPOA"},
      {1, 0, "llc", "LLC", "conn0", "PPPOE"},
      {1, 1, "vcMuxBr8023", "VCMUX", "conn0", "PPPOE"},
      {2, 7, "vcMuxBr8023", "VCMUX", "conn0M", "BRIDGE"},
      {3, 1, "vcMuxRouted", "VCMUX", "conn0", "IPOA"},
      {4, 1, "vcMuxBr8023", "VCMUX", "conn0", "BRIDGE"},
      {9, 0, "llc", "LLC", "conn0", "BRIDGE"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Build(WithProtocol(c.protocol, c.encapsulation, 3)));
    const std::string text = Generated();
    EXPECT_THAT(text, HasSubstr(std::string("encap=\"") + c.circuit + "\" qos=\"disable\" instanceId=\"1\"/>"))
        << c.protocol << "/" << c.encapsulation;
    EXPECT_THAT(text, HasSubstr(std::string("name=\"") + c.name + "\" protocol=\"" + c.protocolText + "\" encap=\"" +
                                c.wan + "\""))
        << c.protocol << "/" << c.encapsulation;
    EXPECT_TRUE(WellFormed());
  }
}

// A negative protocol still gets a circuit and a wan element with the text BRIDGE, but unlike a
// real bridge it has no pppsrv element, not even an empty one.
TEST_F(ModuleConfigurationText, ProtocolsOutsideTheTableGetOnlyTheEmptyIpElement) {
  ASSERT_TRUE(Build(WithProtocol(-1, 0, 3)));
  const std::string text = Generated();
  EXPECT_THAT(text, Not(HasSubstr("pppsrv")));
  EXPECT_THAT(text, HasSubstr("</wan_0_8_35>\n<ipsrv_0_8_35/>\n</psitree>"));
  EXPECT_THAT(text, HasSubstr("protocol=\"BRIDGE\""));
}

// Value 0 writes an empty attribute, not "auto". An unknown value such as 7 or -1 writes the same
// "auto" as 3 but also prints an assertion line, and the build still succeeds.
TEST_F(ModuleConfigurationText, AuthenticationTexts) {
  struct {
    int value;
    const char* text;
    bool asserts;
  } const cases[] = {
      {0, "", false},       {1, "PAP", false}, {2, "CHAP", false}, {3, "auto", false},
      {4, "MSCHAP", false}, {7, "auto", true}, {-1, "auto", true},
  };
  for (const auto& c : cases) {
    PacketParameters p = Pppoe();
    p.pppAuthentication = c.value;
    ASSERT_TRUE(Build(p)) << c.value;
    EXPECT_THAT(Generated(), HasSubstr(std::string(" auth=\"") + c.text + "\" ")) << c.value;
    if (c.asserts) {
      // Only the start of the assertion line is compared, so edits that move the assertion within
      // its source do not break the test.
      EXPECT_THAT(printed, HasSubstr("ASSERT FAILED: \tlmd-aztech/lmd-aztech-configure:")) << c.value;
    } else {
      EXPECT_EQ(printed, "") << c.value;
    }
  }
}

// ---- Peer text.

struct PeerCase {
  // The three peer texts are treated differently: the user name is expected with backslashes
  // added, the password in base64, and the service name exactly as given. That is why two columns
  // hold expected values and the service name has none.
  const char* title;
  std::string userName;
  std::string password;
  std::string serviceName;
  std::string userAsParsed;  // the user name attribute as an XML parser reads it
  std::string passwordBase64;
};

TEST_F(ModuleConfigurationText, PeerTextStaysInsideItsAttribute) {
  // The user name `#$ becomes \`\#\$ when parsed, while / and @ stay as they are. The password of
  // the element injection case may hold a NUL and the byte 0xff because only its base64 text
  // enters the document; a NUL in the user name is refused in another test.
  const PeerCase cases[] = {
      {"plain", "user@isp", "secret", "svc", "user@isp", "c2VjcmV0"},
      {"quote in password", "u", "pa\"ss", "", "u", "cGFcInNz"},
      {"backslash in user name", "a\\b", "back\\slash", "", "a\\\\b", "YmFja1xzbGFzaA=="},
      {"shell characters", "`#$^&*()|;'", "$ecret;1", "", "\\`\\#\\$\\^\\&\\*\\(\\)\\|\\;\\'", "XCRlY3JldFw7MQ=="},
      {"attribute injection", "x\" auth=\"PAP", "p&ss<w>rd", "s\" evil=\"1", "x\\\" auth=\\\"PAP", "cFwmc3NcPHdcPnJk"},
      {"element injection", "\"/><evil/><x a=\"", std::string("\0\xff\"<&", 5), "</ppp_conId1><evil>",
       "\\\"/\\>\\<evil/\\>\\<x a=\\\"", "AP9cIlw8XCY="},
      {"references", "&amp;&#60;", "pw", "&lt;", "\\&amp\\;\\&\\#60\\;", "cHc="},
      {"white space", "tab\there\nnew\rline", "pw", " ", "tab\there\nnew\rline", "cHc="},
      {"non-ASCII", "J\xc3\xbcrgen\xe2\x82\xac\xf0\x9f\x98\x80", "pw", "\xc3\xa9t\xc3\xa9",
       "J\xc3\xbcrgen\xe2\x82\xac\xf0\x9f\x98\x80", "cHc="},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.title);
    PacketParameters p = Pppoe();
    p.pppUserName = c.userName;
    p.pppPassword = c.password;
    p.pppoeServiceName = c.serviceName;
    ASSERT_TRUE(Build(p)) << printed;
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(WellFormed()) << ReadFile(CONFIG_FILE);
    // The base's three elements, the root among them, and the twelve
    // generated ones.
    EXPECT_EQ(XPath("count(//*)"), "15");
    // A text that escaped its quotes and added an attribute would raise this count, even if the
    // document were still well-formed.
    EXPECT_EQ(XPath("count(//ppp_conId1/@*)"), "13");
    // An XML parser turns a raw tab or newline in an attribute into a space. Getting them back
    // unchanged in the white space case shows that they were written as character references.
    EXPECT_EQ(XPath("string(//ppp_conId1/@userName)"), c.userAsParsed);
    EXPECT_EQ(XPath("string(//ppp_conId1/@password)"), c.passwordBase64);
    EXPECT_EQ(XPath("string(//ppp_conId1/@serviceName)"), c.serviceName);
    // Pppoe() sets authentication 2, so CHAP must remain even when the user name carries
    // auth="PAP".
    EXPECT_EQ(XPath("string(//ppp_conId1/@auth)"), "CHAP");
  }
}

// This looks at the raw bytes instead of the parsed value: a\b'c must stand in the file as
// a\\b\'c, with the apostrophe behind a backslash and not as a reference.
TEST_F(ModuleConfigurationText, PlainUserNameSpecialCharactersAreWrittenAsTheModuleExpects) {
  PacketParameters p = Pppoe();
  p.pppUserName = "a\\b'c";
  ASSERT_TRUE(Build(p));
  EXPECT_THAT(Generated(), HasSubstr("userName=\"a\\\\b\\'c\" "));
}

// The document's encoding is the base's: bytes of 0x80 and above are not
// judged as UTF-8 and pass as they are; the markup characters, > included,
// become references.
TEST_F(ModuleConfigurationText, PeerTextBytesAboveAsciiPassAndMarkupIsEscaped) {
  PacketParameters p = Pppoe();
  // The bytes 0xff, 0xc0 and 0xbc do not form valid UTF-8, so the result is compared as raw text
  // and is not given to xmllint.
  p.pppoeServiceName = "s\xff\xc0\xbc>&<\"\t";
  ASSERT_TRUE(Build(p)) << printed;
  EXPECT_EQ(printed, "");
  EXPECT_THAT(Generated(), HasSubstr("serviceName=\"s\xff\xc0\xbc&gt;&amp;&lt;&quot;&#9;\""));
}

// Addresses are taken as text, not checked for being IP addresses. They come back from the parser
// exactly as given, without the backslashes that the user name gets. The count of 3 stands for
// state, wanAddress and wanMask.
TEST_F(ModuleConfigurationText, AddressesStayInsideTheirAttributes) {
  PacketParameters ipoa = WithProtocol(3, 1, 3);
  ipoa.staticAddress = "1.2.3.4\" evil=\"1";
  ipoa.staticNetmask = "</dhcpc_conId1>";
  ASSERT_TRUE(Build(ipoa));
  ASSERT_TRUE(WellFormed());
  EXPECT_EQ(XPath("count(//dhcpc_conId1/@*)"), "3");
  EXPECT_EQ(XPath("string(//dhcpc_conId1/@wanAddress)"), ipoa.staticAddress);
  EXPECT_EQ(XPath("string(//dhcpc_conId1/@wanMask)"), ipoa.staticNetmask);

  PacketParameters ppp = Pppoe();
  ppp.pppFixedLocalAddress = true;
  ppp.staticAddress = "10.0.0.1\"/><x y=\"";
  ASSERT_TRUE(Build(ppp));
  ASSERT_TRUE(WellFormed());
  EXPECT_EQ(XPath("string(//ppp_conId1/@localIpAddr)"), ppp.staticAddress);
}

// XML 1.0 has no way to write these control characters, not even as references, so they cannot be
// escaped like markup. The protocol and fixedLocal columns pick a connection that really uses the
// bad field. Two lines are printed, first the field and then the general refusal, and the file on
// disk stays as it was.
TEST_F(ModuleConfigurationText, TextXmlCannotCarryIsRefusedAndNothingIsWritten) {
  struct {
    const char* title;
    int protocol;
    bool fixedLocal;
    std::string userName;
    std::string serviceName;
    std::string address;
    const char* line;
  } const cases[] = {
      {"control character", 0, false, "us\x01r", "", "", "Aztech: invalid characters in the PPP user name"},
      {"NUL", 1, false, std::string("a\0b", 3), "", "", "Aztech: invalid characters in the PPP user name"},
      {"unit separator", 1, false, "u", "s\x1f", "", "Aztech: invalid characters in the PPPoE service name"},
      {"escape in local address", 1, true, "u", "", "10.0.0.1\x1b",
       "Aztech: invalid characters in the local PPP address"},
      {"escape in WAN address", 3, false, "u", "", "\x1b[2J", "Aztech: invalid characters in the WAN address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    WriteFile(CONFIG_FILE, "previous");
    PacketParameters p = Pppoe();
    p.protocol = c.protocol;
    p.pppFixedLocalAddress = c.fixedLocal;
    p.pppUserName = c.userName;
    p.pppoeServiceName = c.serviceName;
    p.staticAddress = c.address;
    p.pppPassword = "Sup3rSecret";
    EXPECT_FALSE(Build(p));
    EXPECT_EQ(printed, std::string(c.line) + "\nAztech: invalid configuration requested.\n");
    EXPECT_EQ(ReadFile(CONFIG_FILE), "previous");
  }
}

// The checks follow the fields that are written: IPoA writes no user or service name, and without
// a connection no address is written. Text left in unused fields must not stop the line from being
// configured.
TEST_F(ModuleConfigurationText, PeerTextTheConnectionDoesNotUseIsNotChecked) {
  PacketParameters ipoa = WithProtocol(3, 1, 3);
  ipoa.pppUserName = "\xff\x01";
  ipoa.pppoeServiceName = "\xff";
  ASSERT_TRUE(Build(ipoa)) << printed;
  EXPECT_TRUE(WellFormed());

  PacketParameters none = NoConnection();
  none.staticAddress = "\x01";
  none.pppUserName = "\xff";
  ASSERT_TRUE(Build(none)) << printed;
}

// The first two texts are refused by a limit on the field, before the file is created. The last
// one passes that limit and is caught by the size of the whole document, which is why its closing
// line speaks of the file and not of an invalid configuration.
TEST_F(ModuleConfigurationText, OverlongPeerTextIsRefused) {
  PacketParameters p = Pppoe();
  p.pppUserName = std::string(70000, 'u');
  EXPECT_FALSE(Build(p));
  EXPECT_EQ(printed, "Aztech: the PPP user name is too long\nAztech: invalid configuration requested.\n");

  p = Pppoe();
  p.pppPassword = std::string(70000, 'p');
  EXPECT_FALSE(Build(p));
  EXPECT_EQ(printed, "Aztech: the PPP password is too long\nAztech: invalid configuration requested.\n");

  // Long enough to pass on its own, too long together with the document.
  p = Pppoe();
  // 65000 bytes are below the limit of 65534, but base and generated text add more than the 534
  // bytes that remain.
  p.pppoeServiceName = std::string(65000, 's');
  EXPECT_FALSE(Build(p));
  EXPECT_EQ(printed,
            "Aztech: configuration document would be larger than 65534 bytes\n"
            "Aztech: can't create configuration file.\n");
}

// Debug is on so that extra output would be included. The runs cover a normal build, an unusual
// user name and the assertion for authentication 99; the results of Build are ignored because only
// the printed lines count.
TEST_F(ModuleConfigurationText, PasswordNeverAppearsInPrintedLines) {
  const std::string password = "Sup3rSecret";
  std::vector<PacketParameters> runs;
  PacketParameters p = Pppoe();
  p.pppPassword = password;
  runs.push_back(p);
  p.pppUserName = "\xff";
  runs.push_back(p);
  p = Pppoe();
  p.pppPassword = password;
  p.pppAuthentication = 99;
  runs.push_back(p);
  for (const PacketParameters& run : runs) {
    Build(run, LineSettings(), true);
    EXPECT_THAT(printed, Not(HasSubstr(password)));
  }
  // With the base gone the build fails while opening a file, which adds the error path for files
  // to those checked.
  unlink(CONFIG_BASE);
  Build(runs[0], LineSettings(), true);
  EXPECT_THAT(printed, Not(HasSubstr(password)));
}

// ---- The base file.

struct BaseCase {
  const char* title;
  std::string base;
  std::string line;  // the line before "Aztech: can't create configuration file."
};

// An empty base has no open root element, so the generated closing tag would have nothing to
// close.
TEST_F(ModuleConfigurationText, AnEmptyBaseIsRefused) {
  WriteFile(CONFIG_BASE, "");
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed, "Aztech: /etc/dsl-base is empty\nAztech: can't create configuration file.\n");
  EXPECT_EQ(ReadFile(CONFIG_FILE), "");
}

// The base is the installation's own and is copied as it stands, also
// when it is loose XML a strict parser would refuse.
TEST_F(ModuleConfigurationText, BasesAreCopiedUnchanged) {
  // The last base contains a NUL, so its length of 15 is given explicitly: 10 bytes for the first
  // line, then 3, the NUL and the newline. WellFormed is left out on purpose, since these bases
  // are not valid XML.
  const std::string bases[] = {
      "<psitree>\n<v name=\"AT&T\">R&D</v>\n",
      "<psitree>\n<a b=1>\n",
      std::string("<psitree>\n\xe9t\xe9\0\n", 15),
  };
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    WriteFile(CONFIG_BASE, base);
    ASSERT_TRUE(Build(Pppoe())) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(ReadFile(CONFIG_FILE).compare(0, base.size(), base), 0);
  }
}

// The bases cover a byte order mark, comments, a DOCTYPE with an entity, CDATA, a processing
// instruction and a root tag spread over lines. Each leaves psitree open, so the result must parse
// once the generated part has closed it.
TEST_F(ModuleConfigurationText, BasesWithTheUsualXmlConstructsAreAccepted) {
  const char* const bases[] = {
      "\xEF\xBB\xBF<psitree>\n",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- device defaults -->\n<psitree version='2'>\n",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE psitree [\n<!ENTITY vendor \"a > b\">\n]>\n<psitree>\n"
      "<v name=\"&vendor;\">&vendor; &amp; &#65; &#x42;</v>\n",
      "<psitree>\n<a><![CDATA[<not markup> & ]]></a>\n<?module hint?>\n<b c = \"x &gt; y\" d='\"'>1 > 0</b>\n",
      "<psitree\n  a=\"1\"\n>\n<_a.b-c d.e=\"1\"/>\n",
  };
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    WriteFile(CONFIG_BASE, base);
    ASSERT_TRUE(Build(Pppoe())) << printed;
    EXPECT_EQ(printed, "");
    const std::string document = ReadFile(CONFIG_FILE);
    EXPECT_EQ(document.compare(0, std::string(base).size(), base), 0);
    EXPECT_TRUE(WellFormed()) << document;
  }
}

TEST_F(ModuleConfigurationText, BaseFilesThatAreNotThereOrNotFiles) {
  unlink(CONFIG_BASE);
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed,
            "Aztech: error opening file /etc/dsl-base : No such file or directory\n"
            "Aztech: can't create configuration file.\n");
  EXPECT_EQ(ReadFile(CONFIG_FILE), "");

  ASSERT_EQ(mkdir(CONFIG_BASE, 0755), 0);
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed, "Aztech: /etc/dsl-base is not a regular file\nAztech: can't create configuration file.\n");
  // The directory has to go before the next step, because mkfifo fails on a name that exists. The
  // same holds for the FIFO and the link below, and a FIFO left behind would block the next SetUp
  // when it opens the base for writing.
  ASSERT_EQ(rmdir(CONFIG_BASE), 0);

  // A FIFO nobody writes would stall the driver's thread.
  ASSERT_EQ(mkfifo(CONFIG_BASE, 0644), 0);
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed, "Aztech: /etc/dsl-base is not a regular file\nAztech: can't create configuration file.\n");
  ASSERT_EQ(unlink(CONFIG_BASE), 0);

  // /dev/zero never reaches end of file, so a build that read it to the end would not return. The
  // unlink afterwards removes the link and not the device.
  ASSERT_EQ(symlink("/dev/zero", CONFIG_BASE), 0);
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed, "Aztech: /etc/dsl-base is not a regular file\nAztech: can't create configuration file.\n");
  ASSERT_EQ(unlink(CONFIG_BASE), 0);
}

TEST_F(ModuleConfigurationText, DocumentSizeIsBoundedByWhatTheModuleTakes) {
  // The base alone is over the limit here, which gives a message of its own, different from the
  // one for a joined document that is too large.
  WriteFile(CONFIG_BASE, "<psitree>\n" + std::string(70000, ' '));
  EXPECT_FALSE(Build(NoConnection()));
  EXPECT_EQ(printed, "Aztech: /etc/dsl-base is larger than 65534 bytes\nAztech: can't create configuration file.\n");

  // The largest document that fits, and one byte more.
  const std::string opening = "<psitree>\n";
  WriteFile(CONFIG_BASE, opening);
  ASSERT_TRUE(Build(NoConnection()));
  // The generated part does not depend on the base, so its size can be measured once with a short
  // base. If it were 400 bytes, the padding would be 65534 - 400 - 10 = 65124 spaces and the
  // document exactly 65534 bytes.
  const std::size_t generated = ReadFile(CONFIG_FILE).size() - opening.size();
  const std::string padding(kMaxConfigurationSize - generated - opening.size(), ' ');
  WriteFile(CONFIG_BASE, opening + padding);
  ASSERT_TRUE(Build(NoConnection())) << printed;
  EXPECT_EQ(ReadFile(CONFIG_FILE).size(), kMaxConfigurationSize);
  // The base itself is still below the limit, so it is the check on the joined document that must
  // refuse the extra byte.
  WriteFile(CONFIG_BASE, opening + padding + " ");
  EXPECT_FALSE(Build(NoConnection()));
  EXPECT_EQ(printed,
            "Aztech: configuration document would be larger than 65534 bytes\n"
            "Aztech: can't create configuration file.\n");
  // The build before this one left a document of full size at the path, so an empty result shows
  // that a failed build does not leave the old document in place. Refused settings behave
  // differently and keep it.
  EXPECT_EQ(ReadFile(CONFIG_FILE), "");
}

// ---- The RAM disk.

TEST_F(ModuleConfigurationText, MissingRamDisk) {
  // The directory is not created by the build; TearDown makes it again for the tests that follow.
  Shell("rm -rf /tmp/ramdisk");
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed,
            "Aztech: error opening file /tmp/ramdisk/dsl-config : No such file or directory\n"
            "Aztech: can't create configuration file.\n");
}

TEST_F(ModuleConfigurationText, ReadOnlyRamDisk) {
  // Mounting needs root and hides the real directory until TearDown unmounts it. Write permission
  // bits would not stop root, a read-only mount does.
  Shell("mount -t tmpfs -o ro kv-ro-ramdisk /tmp/ramdisk");
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed,
            "Aztech: error opening file /tmp/ramdisk/dsl-config : Read-only file system\n"
            "Aztech: can't create configuration file.\n");
}

TEST_F(ModuleConfigurationText, FullRamDiskLeavesNoHalfDocument) {
  // The mount has room for 4096 bytes, and the comment of 5000 characters alone is larger. The
  // base lies outside the mount and the document stays far below 65534 bytes, so the first thing
  // to fail is the write itself.
  Shell("mount -t tmpfs -o size=4k kv-small-ramdisk /tmp/ramdisk");
  WriteFile(CONFIG_BASE, "<psitree>\n<!--" + std::string(5000, 'x') + "-->\n");
  EXPECT_FALSE(Build(Pppoe()));
  EXPECT_EQ(printed,
            "Aztech: error writing file /tmp/ramdisk/dsl-config : No space left on device\n"
            "Aztech: can't create configuration file.\n");
  // A part of the document may have been written before the space ran out. It must not remain,
  // because a truncated document would lack its closing tags.
  EXPECT_EQ(ReadFile(CONFIG_FILE), "");
}

}  // namespace
