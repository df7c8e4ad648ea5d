// Packet mode without a chip: the connection records the chip is sent, the
// pppd options file and the ip-up script as written (modes under umask
// 000 too), values of the configuration that try to leave their field, the
// shaping commands and the pppd lock file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lmd-triductor/packet-mode.h"
#include "messaging/event-loop-helpers.h"
#include "support/hex-bytes.h"
#include "support/temp-dir.h"

namespace {

using kv::lmd::PacketParameters;
using kv::lmd::module::triductor::ATM;
using kv::lmd::module::triductor::Layer2Framing;
using kv::lmd::module::triductor::PTM;
using kv_test::CaptureStdout;
using kvtest::Hex;
using kvtest::ReadFile;
using kvtest::ToHex;
namespace tri = kv::lmd::module::triductor;

// The record of a disabled connection on each framing: category 0 (UBR)
// and, on ATM, the smallest VCI.
const char kDisabledPtm[] = "00 02 00 01 01 00000000 00000000 00000000 00000000 00 00 0000 0000 00";
// Differs from the PTM record in two places: byte 1, the framing, is 01 instead of 02, and bytes
// 23 and 24, the VCI, hold 0x0020, which is 32.
const char kDisabledAtm[] = "00 01 00 01 01 00000000 00000000 00000000 00000000 00 00 0020 0000 00";

// Hex text grouped by field, as ToHex writes it: spaced, upper-case pairs.
std::string Spaced(const char* text) {
  // The literals group digits by field, so they are first stripped to bare digits and then cut
  // into pairs: "00 0020" becomes "000020" and then "00 00 20". This lets a two-byte or four-byte
  // field be read as one number in the tables.
  std::string digits;
  for (const char* c = text; *c; ++c)
    if (*c != ' ') digits += *c;
  std::string pairs;
  // A lone last digit is dropped by this bound, so a literal with a digit missing comes out a byte
  // short and the comparison with the real record fails.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) pairs += (i ? " " : "") + digits.substr(i, 2);
  return ToHex(Hex(pairs));
}

// One row of the record table. The first record of the list has no field here, because it depends
// on the framing alone and the loop picks it.
struct ConnCfgCase {
  const char* name;
  PacketParameters p;
  Layer2Framing framing;
  const char* wanted;  // the second record of the list
};

// Starts from a default PacketParameters, so a row names just the fields it is about. The argument
// is a plain function pointer: a lambda passed here must have no captures.
PacketParameters With(void (*change)(PacketParameters&)) {
  PacketParameters p;
  change(p);
  return p;
}

// Leaves the VLAN and the connection type at their defaults, so rows built with this also show
// what is sent when no VLAN is configured.
PacketParameters AtmTraffic(int protocol, int category, int encapsulation) {
  PacketParameters p;
  p.protocol = protocol;
  p.atmServiceCategory = category;
  p.encapsulation = encapsulation;
  p.vpi = 8;
  p.vci = 35;
  // The sixteen bytes of the four values run from 01 to 10 hex without a repeat, so swapped fields
  // or a wrong byte order change the expected text.
  p.peakCellRate = 0x01020304;
  p.sustainableCellRate = 0x05060708;
  p.maxBurstSize = 0x090A0B0C;
  p.atmTrafficValue4 = 0x0D0E0F10;
  return p;
}

// A record is 28 bytes: connection type, framing, protocol, encapsulation, category, four 4-byte
// traffic values, then two bytes each for VPI, VCI and VLAN, and a tag flag. Numbers are sent high
// byte first. Configuration values are mapped, not copied: category 0 is sent as 1 and 4 as 5,
// encapsulation 0 and 2 as 1, and protocol 0 as 4.
TEST(PacketModeConnCfg, RecordsOfEachConfiguration) {
  const std::vector<ConnCfgCase> cases = {
      {"PPPoE on PTM without a VLAN: 0, untagged; ATM values not sent", AtmTraffic(1, 0, 0), PTM,
       "01 02 00 01 01 00000000 00000000 00000000 00000000 00 00 0000 0000 00"},
      {"PPPoE on PTM, VLAN 101 tagged",
       With([](PacketParameters& p) { p.vlanId = 101; }), PTM,
       "01 02 00 01 01 00000000 00000000 00000000 00000000 00 00 0000 0065 01"},
      {"PPPoA on ATM without a VLAN: index + 1, untagged", AtmTraffic(0, 0, 0), ATM,
       "01 01 04 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"PPPoE on ATM, VLAN 7", With([](PacketParameters& p) { p.vlanId = 7; }), ATM,
       "01 01 00 01 01 00000000 00000000 00000000 00000000 00 00 0020 0007 01"},
      {"routed IP", AtmTraffic(2, 0, 0), ATM,
       "01 01 00 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"IP over ATM", AtmTraffic(3, 0, 0), ATM,
       "01 01 03 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"bridge", AtmTraffic(4, 0, 0), ATM,
       "01 01 00 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"an unknown protocol leaves 0", AtmTraffic(9, 0, 0), ATM,
       "01 01 00 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"VPI 300 is sent as 0, VCI 20 as 32",
       With([](PacketParameters& p) {
         // Cutting 300 to one byte would give 0x2C; the expected field is 0000, so a VPI out of
         // range is replaced, not truncated. A VCI of 20 is raised to 32, the same 0x0020 the
         // disabled ATM record carries.
         p.vpi = 300;
         p.vci = 20;
       }),
       ATM, "01 01 00 01 01 00000000 00000000 00000000 00000000 00 00 0020 0001 00"},
      {"VPI 255 stays", With([](PacketParameters& p) { p.vpi = 255; }), ATM,
       "01 01 00 01 01 00000000 00000000 00000000 00000000 00 FF 0020 0001 00"},
      {"category 4 is 5", AtmTraffic(1, 4, 0), ATM,
       "01 01 00 01 05 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"category 7 leaves 0", AtmTraffic(1, 7, 0), ATM,
       "01 01 00 01 00 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"encapsulation 1 is VC multiplexing (2)", AtmTraffic(1, 0, 1), ATM,
       "01 01 00 02 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"encapsulation 2 is LLC (1)", AtmTraffic(1, 0, 2), ATM,
       "01 01 00 01 01 01020304 05060708 090A0B0C 0D0E0F10 00 08 0023 0001 00"},
      {"connection type 0", With([](PacketParameters& p) { p.connectionType = 0; }), PTM,
       "00 02 00 01 01 00000000 00000000 00000000 00000000 00 00 0000 0000 00"},
  };
  for (const ConnCfgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = tri::ConnectionList(&c.p, c.framing, 0);
    // Stops the test here on a short list, since the lines below index both entries.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, 1u);
    // The first member of each pair is the parameter number the record is written to, the packet
    // index plus 1, so both records of index 0 go to parameter 1.
    EXPECT_EQ(list[1].first, 1u);
    // The disabling record must not pick up anything from the configuration: it stays the same for
    // rows with traffic values, a VLAN or another protocol.
    EXPECT_EQ(ToHex(list[0].second), Spaced(c.framing == PTM ? kDisabledPtm : kDisabledAtm));
    EXPECT_EQ(ToHex(list[1].second), Spaced(c.wanted));
  }
}

TEST(PacketModeConnCfg, TypeTwoIsSentAsOneAfterAReport) {
  PacketParameters p;
  p.connectionType = 2;
  const auto list = tri::ConnectionList(&p, PTM, 0);
  ASSERT_EQ(list.size(), 2u);
  // Byte 0 is the connection type. The configured 2 goes out as 1, while a configured 0 is sent as
  // 0 in the table above.
  EXPECT_EQ(static_cast<unsigned char>(list[1].second[0]), 1);
}

TEST(PacketModeConnCfg, DisableOnlyAndTheIndex) {
  // With null parameters no connection is wanted, so the list holds the disabling record alone;
  // the framing still has to be given, as it decides the framing byte and the VCI.
  const auto off = tri::ConnectionList(nullptr, ATM, 0);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(ToHex(off[0].second), Spaced(kDisabledAtm));

  // Packet index 1 writes parameter 2, and ATM without a VLAN uses VLAN 2.
  PacketParameters p;
  const auto second = tri::ConnectionList(&p, ATM, 1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].first, 2u);
  // ToHex writes three characters a byte, so byte 25 starts at 75. Eight characters cover three
  // bytes: the VLAN, 0x0002, and the tag flag, 0 because that VLAN was not configured.
  EXPECT_EQ(ToHex(second[1].second).substr(25 * 3, 8), "00 02 00");
}

// The host side has to use the VLAN number that the record gives the chip, so these results match
// bytes 25 and 26 above: without a VLAN, 0 on PTM and index + 1 on ATM; a configured one is used
// as it is on both.
TEST(PacketModeConnCfg, HostVlanId) {
  PacketParameters p;
  EXPECT_EQ(tri::NetworkVlanId(p, PTM, 0), 0u);
  EXPECT_EQ(tri::NetworkVlanId(p, ATM, 0), 1u);
  p.vlanId = 101;
  EXPECT_EQ(tri::NetworkVlanId(p, PTM, 0), 101u);
  EXPECT_EQ(tri::NetworkVlanId(p, ATM, 0), 101u);
}

// ---- the options file

std::string Lines(const std::vector<std::string>& lines) {
  // The last line gets its line feed too, so a file that ends without one does not match.
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The file for `p` as it should read, given the lines that vary.
struct OptionsCase {
  const char* name;
  PacketParameters p;
  bool debug;
  std::vector<std::string> head;  // after the device line, before the empty line
  // Brings its own closing empty string when it is used, which gives the blank line after the
  // address; an empty list adds no line at all.
  std::vector<std::string> local;  // the fixed local address lines
  std::vector<std::string> tail;   // after the MTU line
};

// Builds the complete text, so the comparison also catches a line that is extra, missing or out of
// order. The device line is fixed at eth1.101, which the caller must pass to WriteOptionsFile.
std::string Expected(const OptionsCase& c) {
  std::vector<std::string> lines = {"#", "# Options file for pppd", "#", "plugin /lib/pppd/2.4.8/rp-pppoe.so",
                                    "eth1.101"};
  lines.insert(lines.end(), c.head.begin(), c.head.end());
  lines.push_back("");
  lines.insert(lines.end(), c.local.begin(), c.local.end());
  lines.push_back("usepeerdns    # use the DNS servers from the remote network");
  lines.push_back("persist");
  lines.push_back("holdoff 5");
  lines.push_back("noauth");
  // This option lets the peer replace the local address, so it has to go when the configuration
  // fixes one.
  if (!c.p.pppFixedLocalAddress) lines.push_back("ipcp-accept-local");
  for (const char* line : {"ipcp-accept-remote", "ipcp-max-failure 20", "lcp-echo-interval 30", "lcp-echo-failure 3"})
    lines.push_back(line);
  lines.push_back("mtu " + std::to_string(c.p.pppMtu));
  lines.insert(lines.end(), c.tail.begin(), c.tail.end());
  return Lines(lines);
}

// The user name and password are filled in for each authentication value, so the rows for 0 and 9
// show that they are withheld from the file, not just empty.
PacketParameters Ppp(int protocol, int authentication) {
  PacketParameters p;
  p.protocol = protocol;
  // 1500 bytes of Ethernet payload less 6 for the PPPoE header and 2 for the PPP protocol field.
  p.pppMtu = 1492;
  p.pppAuthentication = authentication;
  p.pppUserName = "user@isp";
  p.pppPassword = "secret";
  return p;
}

TEST(PacketModeOptionsFile, LinesOfEachConfiguration) {
  const std::vector<OptionsCase> cases = {
      {"PPPoE, no authentication: no user or password", Ppp(1, 0), false, {}, {}, {}},
      {"PPPoA has the chip's session", Ppp(0, 0), false, {"rp_pppoe_sess 231:06:05:04:03:02:01"}, {}, {}},
      {"PAP", Ppp(1, 1), false, {}, {}, {"refuse-chap", "user \"user@isp\"", "password \"secret\""}},
      {"CHAP", Ppp(1, 2), false, {}, {}, {"refuse-pap", "user \"user@isp\"", "password \"secret\""}},
      {"any", Ppp(1, 3), false, {}, {}, {"user \"user@isp\"", "password \"secret\""}},
      {"MS-CHAP refuses PAP, then CHAP", Ppp(1, 4), false, {},
       {}, {"refuse-pap", "refuse-chap", "user \"user@isp\"", "password \"secret\""}},
      {"an unknown authentication writes none", Ppp(1, 9), false, {}, {}, {}},
      {"debug", Ppp(1, 0), true, {}, {}, {"rp_pppoe_verbose 1", "debug"}},
      {"a fixed local address",
       [] {
         PacketParameters p = Ppp(1, 0);
         p.pppFixedLocalAddress = true;
         p.staticAddress = "192.0.2.7";
         return p;
       }(),
       false, {}, {"192.0.2.7:", ""}, {}},
      {"a service name, quoted",
       [] {
         PacketParameters p = Ppp(1, 0);
         p.pppoeServiceName = "fast";
         return p;
       }(),
       false, {"rp_pppoe_service \"fast\""}, {}, {}},
      {"a service name that would add an option stays one word",
       [] {
         PacketParameters p = Ppp(1, 0);
         p.pppoeServiceName = "x plugin /tmp/e.so";
         return p;
       }(),
       false, {"rp_pppoe_service \"x plugin /tmp/e.so\""}, {}, {}},
      {"backslash and quote are escaped",
       [] {
         PacketParameters p = Ppp(1, 1);
         p.pppUserName = "a\\b\"c";
         p.pppPassword = "\" plugin x \"";
         // The value is three characters: s, a backslash and a quote. The last two each gain a
         // backslash, so five characters stand between the enclosing quotes. If the quote alone
         // were escaped, the two backslashes would read as one and the quote would end the word
         // early.
         p.pppoeServiceName = "s\\\"";
         return p;
       }(),
       false, {"rp_pppoe_service \"s\\\\\\\"\""}, {},
       {"refuse-chap", "user \"a\\\\b\\\"c\"", "password \"\\\" plugin x \\\"\""}},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so no row can pass on a file left by the row before.
    kvtest::TempDir dir;
    const std::string path = dir / "options.ppp0";
    ASSERT_TRUE(tri::WriteOptionsFile(path, c.p, "eth1.101", c.debug));
    EXPECT_EQ(ReadFile(path), Expected(c));
  }
}

TEST(PacketModeOptionsFile, ValuesThatLeaveTheirLineAreRefused) {
  struct Refused {
    const char* name;
    void (*change)(PacketParameters&);
    const char* line;
  };
  // Quoting cannot keep these values on their line, so the whole file is refused. The password is
  // built with an explicit length of 8, since a plain literal would end at the NUL after one
  // character; a NUL is refused with the same message as a line feed or carriage return.
  const std::vector<Refused> cases = {
      {"service name", [](PacketParameters& p) { p.pppoeServiceName = "x\nplugin /tmp/e.so"; },
       "PacketMode: the service name holds a line break: options file not written"},
      {"user name", [](PacketParameters& p) { p.pppUserName = "u\r"; },
       "PacketMode: the user name holds a line break: options file not written"},
      {"password", [](PacketParameters& p) { p.pppPassword = std::string("p\0plugin", 8); },
       "PacketMode: the password holds a line break: options file not written"},
      {"local address with a command",
       [](PacketParameters& p) {
         p.pppFixedLocalAddress = true;
         p.staticAddress = "1.2.3.4 connect /bin/sh";
       },
       "PacketMode: the local address is not an IPv4 address: options file not written"},
      {"local address that is a name",
       [](PacketParameters& p) {
         p.pppFixedLocalAddress = true;
         // Has no space or line break, yet is refused: the address must be a numeric IPv4 address,
         // not a host name.
         p.staticAddress = "router";
       },
       "PacketMode: the local address is not an IPv4 address: options file not written"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    const std::string path = dir / "options.ppp0";
    // PAP, so that the user name and password are among the values the file would hold.
    PacketParameters p = Ppp(1, 1);
    c.change(p);
    CaptureStdout out;
    EXPECT_FALSE(tri::WriteOptionsFile(path, p, "eth1.101", false));
    EXPECT_EQ(out.Text(), std::string(c.line) + "\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused file is not written";
  }
  // Without field 18 the static address is not written, so it is not checked.
  kvtest::TempDir dir;
  PacketParameters p = Ppp(1, 0);
  p.staticAddress = "1.2.3.4 connect /bin/sh";
  EXPECT_TRUE(tri::WriteOptionsFile(dir / "options.ppp0", p, "eth1.101", false));
  EXPECT_EQ(ReadFile(dir / "options.ppp0").find("connect"), std::string::npos);
}

// The parent directory is not made here, unlike in WriteIpUpScript. The message is searched for,
// not compared whole as in the refused cases.
TEST(PacketModeOptionsFile, AnUnwritableFileIsAFailure) {
  CaptureStdout out;
  EXPECT_FALSE(tri::WriteOptionsFile("/nonexistent-dir/options.ppp0", Ppp(1, 0), "eth1.1", false));
  EXPECT_NE(out.Text().find("PacketMode: error opening file /nonexistent-dir/options.ppp0"), std::string::npos);
}

mode_t Mode(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one fails the
  // comparison. If stat fails, the zeroed structure gives mode 0, which matches none of the
  // expected modes.
  return st.st_mode & 07777;
}

// With a umask of 0 the modes the code asks for take effect in full; under 022, a file created
// with 0666 would show as 0644 and hide part of the error. The umask belongs to the whole process,
// so it is put back for the tests that follow.
class UmaskZero : public testing::Test {
 protected:
  void SetUp() override { previous = umask(0); }
  void TearDown() override { umask(previous); }
  mode_t previous = 0;
};

TEST_F(UmaskZero, TheOptionsFileIsTheOwnersOnlyEvenWhenItWasWider) {
  kvtest::TempDir dir;
  const std::string fresh = dir / "fresh";
  ASSERT_TRUE(tri::WriteOptionsFile(fresh, Ppp(1, 1), "eth1.1", false));
  EXPECT_EQ(Mode(fresh), 0600u);

  // The mode given to open counts only when the file is created, so a file already at 0666 does
  // not become 0600 through that argument; this part covers the existing file.
  const std::string wide = dir / "wide";
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // file is rewritten.
  std::ofstream(wide) << "old contents that are longer than the new file will be, to show truncation";
  ASSERT_EQ(chmod(wide.c_str(), 0666), 0);
  ASSERT_TRUE(tri::WriteOptionsFile(wide, Ppp(1, 1), "eth1.1", false));
  EXPECT_EQ(Mode(wide), 0600u);
  EXPECT_EQ(ReadFile(wide).find("old contents"), std::string::npos);
}

TEST_F(UmaskZero, TheIpUpScriptAndItsDirectory) {
  kvtest::TempDir dir;
  // Not created here: WriteIpUpScript has to make the directory before it can write the script
  // into it.
  const std::string ppp = dir / "ppp";
  const std::string script = ppp + "/ip-up";
  ASSERT_TRUE(tri::WriteIpUpScript(ppp, script, "ppp0"));
  EXPECT_EQ(Mode(ppp), 0755u);
  EXPECT_EQ(Mode(script), 0755u);
  // The single > empties the resolv file, leaving one blank line, and the two >> lines append to
  // it, so name servers of an earlier connection do not survive. pppd sets DNS1 and DNS2 when the
  // options file has usepeerdns; an unset one adds no line.
  EXPECT_EQ(ReadFile(script),
            "#!/bin/sh\n"
            "\n"
            "echo 1 > /tmp/ifev.ppp0\n"
            "echo  > /var/run/ppp0.resolv\n"
            "if [ -n \"$DNS1\" ]; then echo \"nameserver $DNS1\" >> /var/run/ppp0.resolv; fi\n"
            "if [ -n \"$DNS2\" ]; then echo \"nameserver $DNS2\" >> /var/run/ppp0.resolv; fi\n"
            "/sbin/ifconfig ppp0 txqueuelen 25\n"
            "sh /etc/ip-up\n");

  // A directory and a script left wider by an earlier run are narrowed.
  ASSERT_EQ(chmod(ppp.c_str(), 0777), 0);
  ASSERT_EQ(chmod(script.c_str(), 0777), 0);
  // Creating a directory that exists fails and leaves its mode alone, so the narrowing to 0755 has
  // to be a step of its own, for the script as well.
  ASSERT_TRUE(tri::WriteIpUpScript(ppp, script, "ppp0"));
  EXPECT_EQ(Mode(ppp), 0755u);
  EXPECT_EQ(Mode(script), 0755u);
}

TEST(PacketModeIpUp, APathInTheWayOfTheDirectoryIsAFailure) {
  kvtest::TempDir dir;
  const std::string ppp = dir / "ppp";
  // Here, too, the path already exists, as in the second run of the test above, but as a file:
  // existence alone must not count as success.
  std::ofstream(ppp) << "a file";
  CaptureStdout out;
  EXPECT_FALSE(tri::WriteIpUpScript(ppp, ppp + "/ip-up", "ppp0"));
  EXPECT_EQ(out.Text(), "PacketMode: cannot make the directory " + ppp + "\n");
}

// ---- shaping and the lock file

TEST(PacketModeShaping, OnlyPlainInterfaceNamesEnterACommand) {
  // The last name has 15 characters, the longest Linux takes, as its 16-byte name field includes
  // the closing NUL. The refused list below has the same name with one letter more.
  for (const char* name : {"ppp0", "eth1.101", "a", "br-lan_1", "abcdefghijklmno"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(tri::PlainInterfaceName(name));
  }
  for (const char* name : {"", "ppp0;reboot", "ppp0 reboot", "$(reboot)", "a`b`", "abcdefghijklmnop", "ppp0\n",
                           "ppp/0", "ppp0|x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tri::PlainInterfaceName(name));
  }
}

// The order matters: ifb0 is up before traffic is sent to it, the ingress qdisc ffff: exists
// before the filter that hangs on it, and qdisc 1: comes before class 1:1, and that before 1:10.
// The filter matches every IP packet arriving on ppp0 and redirects it to ifb0, where "default 10"
// puts it into class 1:10.
TEST(PacketModeShaping, TheSevenCommands) {
  EXPECT_EQ(tri::ShapingCommands("ppp0"),
            (std::vector<std::string>{
                "ip addr flush dev ifb0",
                "ip link set dev ifb0 up",
                "tc qdisc add dev ppp0 handle ffff: ingress",
                "tc filter add dev ppp0 parent ffff: protocol ip u32 match u32 0 0 action mirred egress redirect dev "
                "ifb0",
                "tc qdisc add dev ifb0 root handle 1: htb default 10",
                "tc class add dev ifb0 parent 1: classid 1:1 htb rate 20mbit ceil 50mbit burst 12k cburst 15k",
                "tc class add dev ifb0 parent 1:1 classid 1:10 htb rate 20mbit ceil 50mbit burst 12k cburst 15k",
            }));
}

// The four blocks share one path and depend on their order: each starts from the file, or its
// absence, that the block before left behind.
TEST(PacketModeLockFile, DataIsKeptAnEmptyOneIsRemoved) {
  kvtest::TempDir dir;
  const std::string lock = dir / "LCK..ttyACM0";
  {
    std::ofstream(lock) << "  1234\n";
    CaptureStdout out;
    tri::ClearLockFile("PacketMode", false, lock.c_str());
    EXPECT_EQ(access(lock.c_str(), F_OK), 0) << "a lock file holding data is kept";
    EXPECT_EQ(out.Text(), "");
  }
  {
    CaptureStdout out;
    // The file still holds the data from the first block, so its removal is due to the force
    // argument; that removal prints nothing.
    tri::ClearLockFile("PacketMode", true, lock.c_str());
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "force removes it";
    EXPECT_EQ(out.Text(), "");
  }
  {
    // The block above removed the file; opening a stream for output creates it again with no bytes
    // in it.
    std::ofstream(lock).flush();
    CaptureStdout out;
    tri::ClearLockFile("PacketMode", false, lock.c_str());
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "an empty one is removed";
    EXPECT_EQ(out.Text(), "PacketMode: removing pppd lock file\n");
  }
  {
    CaptureStdout out;
    tri::ClearLockFile("PacketMode", false, lock.c_str());
    EXPECT_EQ(out.Text(), "") << "no file, nothing to say";
  }
}

}  // namespace
