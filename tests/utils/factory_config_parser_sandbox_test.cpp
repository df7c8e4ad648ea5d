// The factory-configuration reader against a "/sys/kernel/kvfc/" tree laid
// out by each test on the sandbox's private /sys/kernel.

#include "utils/factory-config-parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fc = kv::orn::FactoryConfig;
using testing::HasSubstr;
using testing::Not;

// Deleted recursively before and after each test, so the tests may run only where /sys/kernel is
// the sandbox's own.
const std::string kDir = "/sys/kernel/kvfc";

// Gives each test an empty directory and captures std::cout, because the exact messages of the
// reader are part of what is checked.
class FactoryConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system(("rm -rf " + kDir).c_str()), 0);
    ASSERT_EQ(mkdir(kDir.c_str(), 0755), 0);
    saved = std::cout.rdbuf(printed.rdbuf());
  }
  // Runs even when an assertion ended the test early. The stream buffer must go back before
  // printed is destroyed, or std::cout would keep a dangling pointer, and the force flag is a
  // global that would otherwise leak into later tests.
  void TearDown() override {
    std::cout.rdbuf(saved);
    fc::forceVSKTriductor = false;
    ASSERT_EQ(system(("rm -rf " + kDir).c_str()), 0);
  }
  // Replaces an existing file, so a test can lay out the complete board and then spoil a single
  // entry. The stream closes on return, so the text is on file before the reader opens it.
  static void Put(const std::string& name, const std::string& text) {
    std::ofstream out(kDir + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A board with every file in place.
  static void PutCompleteBoard() {
    // The numbers all differ, so a value stored in the wrong member shows up. Two are hexadecimal
    // to cover the prefix.
    Put("board", "7\n");
    Put("board_rev", "0x1a2b\n");
    Put("board_mod", "3\n");
    Put("board_serial", "123456\n");
    Put("sub_board", "4\n");
    Put("sub_board_rev", "5\n");
    Put("sub_board_mod", "6\n");
    Put("sub_board_serial", "654321\n");
    Put("hw_flags", "0x100\n");
    Put("module", "14\n");
    Put("carrier", "2\n");
    Put("serial", "SN0042\n");
    Put("brand", "halvoren\n");
    Put("mac_address", "02:00:5e:10:AB:ff\n");
  }
  // Empties the capture as well, so each check sees only the lines since the last call. Calling it
  // for that effect alone discards earlier output.
  std::string Printed() {
    std::string text = printed.str();
    printed.str("");
    return text;
  }

  std::stringstream printed;
  std::streambuf* saved = nullptr;
};

// The constructor reads the files itself and, when they are missing, reports each one and keeps
// its defaults. The version comparison is strict: 3.00 is newer than 2.99 but not than 3.0.
TEST_F(FactoryConfigTest, BoardWithoutFactoryDataKeepsTheDefaults) {
  ASSERT_EQ(rmdir(kDir.c_str()), 0);
  fc::Parser p;
  EXPECT_EQ(p.Board(), 2u);
  EXPECT_EQ(p.BoardRevision(), 5350u);
  EXPECT_EQ(p.BoardModification(), 0u);
  EXPECT_EQ(p.SubBoardSerial(), 0u);
  EXPECT_EQ(p.HardwareFlags(), 0x80000u);
  EXPECT_EQ(p.Module(), fc::ModuleTypeAztechADSL);
  EXPECT_EQ(p.Brand(), 0u);
  EXPECT_EQ(p.Carrier(), 0u);
  EXPECT_EQ(p.SerialNumber(), "98765");
  EXPECT_EQ(p.BootloaderVersion(), "3.00");
  EXPECT_TRUE(p.IsBootloaderNewerThan(2, 99));
  EXPECT_FALSE(p.IsBootloaderNewerThan(3, 0));
  EXPECT_FALSE(p.IsBootloaderNewerThan(4, 0));
  // The text also fixes the order of the reads. An unread module ID shows up as 4294967295, all 32
  // bits set, and fails validation, yet the brand is still tried. No line concerns mac_address,
  // which is read only on request.
  EXPECT_EQ(Printed(),
            "Unable to read board\n"
            "Unable to read board_rev\n"
            "Unable to read board_mod\n"
            "Unable to read board_serial\n"
            "Unable to read sub_board\n"
            "Unable to read sub_board_rev\n"
            "Unable to read sub_board_mod\n"
            "Unable to read sub_board_serial\n"
            "Unable to read hw_flags\n"
            "Unable to read module\n"
            "Unable to read carrier\n"
            "FactoryConfig: Failed to open serial\n"
            "FactoryConfig: Invalid Module ID specified - 4294967295\n"
            "FactoryConfig: Failed to open brand\n");
  EXPECT_FALSE(p.ReadConfig());
}

TEST_F(FactoryConfigTest, CompleteBoardIsReadWhole) {
  PutCompleteBoard();
  fc::Parser p;
  EXPECT_EQ(Printed(), "");
  EXPECT_TRUE(p.ReadConfig());
  EXPECT_EQ(p.Board(), 7u);
  EXPECT_EQ(p.BoardRevision(), 0x1a2bu);
  EXPECT_EQ(p.BoardModification(), 3u);
  EXPECT_EQ(p.BoardSerial(), 123456u);
  EXPECT_EQ(p.SubBoard(), 4u);
  EXPECT_EQ(p.SubBoardRevision(), 5u);
  EXPECT_EQ(p.SubBoardModification(), 6u);
  EXPECT_EQ(p.SubBoardSerial(), 654321u);
  EXPECT_EQ(p.HardwareFlags(), 256u);
  EXPECT_EQ(p.Module(), 14);
  EXPECT_EQ(p.Carrier(), 2u);
  EXPECT_EQ(p.SerialNumber(), "SN0042");
  EXPECT_EQ(p.Brand(), 1u);

  unsigned char mac[6] = {};
  EXPECT_TRUE(p.ReadMacAddress(0, mac));
  const unsigned char expected[6] = {0x02, 0x00, 0x5e, 0x10, 0xab, 0xff};
  // Compares by explicit length, since the second byte is zero and would end a C string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mac), 6), std::string(reinterpret_cast<const char*>(expected), 6));
  std::string text;
  EXPECT_TRUE(p.ReadMacAddressString(text));
  // The text comes back as it stands in the file, with its letter case and newline.
  EXPECT_EQ(text, "02:00:5e:10:AB:ff\n");
  EXPECT_EQ(Printed(), "");
}

// The value counts only when ok is set. The line is the exact output, empty for a successful read.
struct NumberCase {
  const char* contents;  // nullptr: no file
  bool ok;
  unsigned value;
  const char* line;
};

class NumberTest : public FactoryConfigTest, public testing::WithParamInterface<NumberCase> {};

TEST_P(NumberTest, ReadsOneNumber) {
  const NumberCase& c = GetParam();
  // Without contents no file is written, and the directory is still empty from SetUp, so the open
  // itself fails.
  if (c.contents) Put("hw_flags", c.contents);
  unsigned value = 77;
  EXPECT_EQ(fc::ReadUINT32Value("hw_flags", value), c.ok);
  EXPECT_EQ(value, c.ok ? c.value : 77u) << "a refused value leaves the field alone";
  EXPECT_EQ(Printed(), c.line);
}

// The prefix picks the base: 0x100 is 256 and 010 is 8, which is why 09 is refused, 9 being no
// octal digit. Signs and trailing letters are refused, and 4294967295 is the largest value
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Contents, NumberTest,
    testing::Values(NumberCase{"0x100", true, 256, ""}, NumberCase{"010\n", true, 8, ""},
                    NumberCase{"42\n", true, 42, ""}, NumberCase{"  9 \n", true, 9, ""},
                    NumberCase{"4294967295", true, 4294967295u, ""}, NumberCase{"0XFFFFFFFF", true, 4294967295u, ""},
                    // Only the first 12 bytes count: this reads "000000000001".
                    NumberCase{"0000000000017", true, 1, ""},
                    NumberCase{nullptr, false, 0, "Unable to read hw_flags\n"},
                    NumberCase{"", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"\n", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"abc", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"12abc", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"0x", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"-1", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"4294967296", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"999999999999", false, 0, "Invalid read of hw_flags\n"},
                    NumberCase{"09", false, 0, "Invalid read of hw_flags\n"}));

// Neither entry holds readable data. Both get the "Invalid read" line, not the "Unable to read"
// line of a missing file.
TEST_F(FactoryConfigTest, UnreadableEntriesAreRefused) {
  ASSERT_EQ(mkdir((kDir + "/board").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((kDir + "/carrier").c_str(), 0644), 0);
  unsigned value = 5;
  EXPECT_FALSE(fc::ReadUINT32Value("board", value));
  EXPECT_FALSE(fc::ReadUINT32Value("carrier", value)) << "a FIFO without a writer must not block";
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(Printed(), "Invalid read of board\nInvalid read of carrier\n");
}

// ReadConfig is run again on the same object after each change. Garbage yields two lines, the
// failed read and then the refused ID 4294967295, which shows that the 0x7fffffff of the round
// before is not reused.
TEST_F(FactoryConfigTest, InvalidModuleTypeKeepsTheDefault) {
  PutCompleteBoard();
  Put("module", "15\n");
  fc::Parser p;
  EXPECT_EQ(Printed(), "FactoryConfig: Invalid Module ID specified - 15\n");
  EXPECT_EQ(p.Module(), fc::ModuleTypeAztechADSL);

  Put("module", "0x7fffffff");
  EXPECT_FALSE(p.ReadConfig());
  EXPECT_EQ(Printed(), "FactoryConfig: Invalid Module ID specified - 2147483647\n");

  Put("module", "garbage");
  EXPECT_FALSE(p.ReadConfig());
  EXPECT_EQ(Printed(), "Invalid read of module\nFactoryConfig: Invalid Module ID specified - 4294967295\n");
  EXPECT_EQ(p.Module(), fc::ModuleTypeAztechADSL);
}

TEST_F(FactoryConfigTest, ForcedTriductorReplacesTheModuleRead) {
  PutCompleteBoard();
  Put("module", "15\n");
  // Must be set before the Parser is built, because its constructor already reads the
  // configuration. The invalid 15 in the file then draws no message.
  fc::forceVSKTriductor = true;
  fc::Parser p;
  EXPECT_EQ(p.Module(), fc::ModuleTypeVSKTriductor);
  EXPECT_EQ(Printed(), "");
}

struct TextCase {
  const char* contents;
  bool ok;
  const char* serial;
};

class SerialTest : public FactoryConfigTest, public testing::WithParamInterface<TextCase> {};

// The other files are complete, so the only line that can appear concerns the serial. A refused
// serial leaves the default 98765.
TEST_P(SerialTest, SerialIsTheFirstPrintableWord) {
  const TextCase& c = GetParam();
  PutCompleteBoard();
  Put("serial", c.contents);
  fc::Parser p;
  EXPECT_EQ(p.SerialNumber(), c.serial);
  EXPECT_EQ(Printed(), c.ok ? "" : "Invalid Serial Number Read\n");
}

// A blank, tab or line end closes the word, so a leading blank leaves it empty and is refused. An
// escape byte or a byte above 0x7f rejects the whole serial and does not just cut it.
INSTANTIATE_TEST_SUITE_P(Contents, SerialTest,
                         testing::Values(TextCase{"A123 and more", true, "A123"}, TextCase{"A123\tx", true, "A123"},
                                         TextCase{"A123\r\n", true, "A123"}, TextCase{"A123", true, "A123"},
                                         // 40 characters: only the first 32 bytes are read.
                                         TextCase{"0123456789abcdefghijklmnopqrstuvwxyzABCD", true,
                                                  "0123456789abcdefghijklmnopqrstuv"},
                                         TextCase{"", false, "98765"}, TextCase{"\n", false, "98765"},
                                         TextCase{" A123", false, "98765"}, TextCase{"A1\x1b[2J", false, "98765"},
                                         TextCase{"S\xc3\xa9rie", false, "98765"}));

TEST_F(FactoryConfigTest, SerialWithNulIsCutThere) {
  PutCompleteBoard();
  // The count of 6 is needed: without it the string would end at the NUL and only AB would reach
  // the file.
  Put("serial", std::string("AB\0CD\n", 6));
  fc::Parser p;
  EXPECT_EQ(p.SerialNumber(), "AB");
  EXPECT_EQ(Printed(), "");
}

// The match is case-sensitive and looks only at the start, so halvorenX counts as the brand. Other
// non-empty text is a successful read of 0, while an empty or missing file fails and leaves the 9.
TEST_F(FactoryConfigTest, BrandWordOrAnythingElse) {
  const struct {
    const char* contents;
    bool ok;
    unsigned brand;
    const char* line;
  } cases[] = {
      {"halvoren\n", true, 1, ""},
      {"halvorenX", true, 1, ""},
      {"halvore", true, 0, ""},
      {"other\n", true, 0, ""},
      {"HALVOREN", true, 0, ""},
      {"", false, 9, "Invalid Brand Read\n"},
      {nullptr, false, 9, "FactoryConfig: Failed to open brand\n"},
  };
  for (const auto& c : cases) {
    // Removes the file of the previous round, so that the case without contents really finds none.
    unlink((kDir + "/brand").c_str());
    if (c.contents) Put("brand", c.contents);
    unsigned brand = 9;
    EXPECT_EQ(fc::ReadBrand(brand), c.ok) << (c.contents ? c.contents : "(none)");
    EXPECT_EQ(brand, c.brand) << (c.contents ? c.contents : "(none)");
    EXPECT_EQ(Printed(), c.line);
  }
}

TEST_F(FactoryConfigTest, MacIndexOutOfRange) {
  PutCompleteBoard();
  fc::Parser p;
  // The address file is valid, so the refusal comes from index 1 alone, and the bytes must stay at
  // 1.
  unsigned char mac[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(p.ReadMacAddress(1, mac));
  EXPECT_EQ(Printed(), "FactoryConfig: Mac Index out of range\n");
  EXPECT_EQ(mac[0], 1);
}

TEST_F(FactoryConfigTest, MissingMacFile) {
  fc::Parser p;
  // Drops the lines the constructor printed for the missing files, so the check below sees only
  // those of the two address reads.
  Printed();
  unsigned char mac[6] = {};
  std::string text = "kept";
  EXPECT_FALSE(p.ReadMacAddress(0, mac));
  EXPECT_FALSE(p.ReadMacAddressString(text));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(Printed(), "FactoryConfig: Failed to open serial\nFactoryConfig: Failed to open serial\n");
}

class MacTest : public FactoryConfigTest, public testing::WithParamInterface<const char*> {};

// Anything but six colon-separated two-digit hexadecimal numbers is refused
// and leaves the caller's bytes alone.
TEST_P(MacTest, MalformedAddressIsRefused) {
  Put("mac_address", GetParam());
  fc::Parser p;
  Printed();
  unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
  std::string text = "kept";
  EXPECT_FALSE(p.ReadMacAddress(0, mac));
  EXPECT_FALSE(p.ReadMacAddressString(text));
  // All six bytes must still be 9. Storing bytes while parsing would fail here for
  // 02:00:00:00:00:0, whose first five groups are good.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mac), 6), std::string(6, '\x09'));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(Printed(), "Invalid Mac Address Read\nInvalid Mac Address Read\n");
}

// Several entries are near misses that a lenient number conversion would accept, such as 0x, a
// plus sign or a leading blank in place of a digit. Others have a group too few or too many, or a
// digit missing or extra.
INSTANTIATE_TEST_SUITE_P(Contents, MacTest,
                         testing::Values("", "\n", "02:00:00:00:00", "02:00:00:00:00:0", "020000000000000001",
                                         "02-00-00-00-00-01", "zz:00:00:00:00:01", "0x:00:00:00:00:01",
                                         "02:00:00:00:00:012", "+2:00:00:00:00:01", " 2:00:00:00:00:01",
                                         "02:00:00:00:00:01:03"));

// After the 17 characters of the address the text may end or go on after a blank, unlike the extra
// digit or colon that MacTest refuses.
TEST_F(FactoryConfigTest, MacWithoutNewlineOrWithTrailingText) {
  Put("mac_address", "02:00:00:00:00:01");
  fc::Parser p;
  unsigned char mac[6] = {};
  EXPECT_TRUE(p.ReadMacAddress(0, mac));
  EXPECT_EQ(mac[0], 2);
  EXPECT_EQ(mac[5], 1);

  Put("mac_address", "02:00:00:00:00:01 eth0\n");
  std::string text;
  EXPECT_TRUE(p.ReadMacAddressString(text));
  EXPECT_EQ(text, "02:00:00:00:00:01 eth0\n");

  // A long file: the text is the first 32 bytes.
  Put("mac_address", "02:00:00:00:00:01" + std::string(100, ' '));
  EXPECT_TRUE(p.ReadMacAddressString(text));
  // The file holds 17 + 100 = 117 bytes.
  EXPECT_EQ(text.size(), 32u);
}

}  // namespace
