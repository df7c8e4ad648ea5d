/*
 * Compares complete dumps with expected text. A helper runs the dumper on a string stream, and
 * each line consists of prefix, offset or address, hex groups with a dash at the middle, and a
 * colon followed by the characters. The line end text appears between lines but not on the last
 * one, which gets just the newline.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "yal/os/memory-dump.h"

namespace {

// 20 bytes before the terminator, so a width of 16 gives one full line and one of four bytes. The
// last two are not printable and appear as dots.
const unsigned char sample[] = "Hello, dump world!\x01\x7f";

std::string dump(const unsigned char* data, unsigned len, int unit, bool show_address = false, unsigned width = 16,
                 const char* prefix = "rx ", const char* line_end = " <") {
  std::ostringstream out;
  yal::os::memory_dump(out, width).dump(prefix, line_end, data, len, unit, show_address);
  return out.str();
}

// The character column follows the hex digits, not memory: with unit 2 the bytes 48 65 print as
// 6548 and "eH".
TEST(MemoryDump, GoldenTextsPerUnit) {
  struct row {
    int unit;
    const char* text;
  };
  // Units 2 and 4 are read in host order; this host is little-endian.
  const row rows[] = {
      {1,
       "rx 00000000 48 65 6c 6c 6f 2c 20 64-75 6d 70 20 77 6f 72 6c:Hello, dump worl <\n"
       "rx 00000010 64 21 01 7f                                    :d!..\n"},
      {2,
       "rx 00000000 6548 6c6c 2c6f 6420-6d75 2070 6f77 6c72:eHll,od mu powlr <\n"
       "rx 00000010 2164 7f01                              :!d..\n"},
      {4,
       "rx 00000000 6c6c6548 64202c6f-20706d75 6c726f77:lleHd ,o pmulrow <\n"
       "rx 00000010 7f012164                           :..!d\n"},
  };
  for (const row& r : rows) EXPECT_EQ(dump(sample, 20, r.unit), r.text) << "unit " << r.unit;
}

TEST(MemoryDump, FullLastLineAndPadding) {
  std::string text = dump(sample, 16, 1);
  EXPECT_EQ(text, "rx 00000000 48 65 6c 6c 6f 2c 20 64-75 6d 70 20 77 6f 72 6c:Hello, dump worl\n");
  // 20 bytes: the short line gets 36 blanks before the ASCII column.
  std::string second = dump(sample, 20, 1).substr(text.size() + 2);
  EXPECT_EQ(second, "rx 00000010 64 21 01 7f" + std::string(36, ' ') + ":d!..\n");
}

// Three missing groups of eight digits and a blank each leave 27 blanks.
TEST(MemoryDump, UnitFourShowsTheValueBytesHighFirst) {
  const unsigned char abcd[] = {0x41, 0x42, 0x43, 0x44};
  EXPECT_EQ(dump(abcd, 4, 4, false, 16, "", ""), "00000000 44434241" + std::string(27, ' ') + ":DCBA\n");
}

// %08lx pads to at least eight digits, and wider addresses are printed in full. The second line
// must show the address 16 bytes further on.
TEST(MemoryDump, AddressesInsteadOfOffsets) {
  char first[32];
  snprintf(first, sizeof first, "%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sample)));
  char second[32];
  snprintf(second, sizeof second, "%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sample + 16)));
  std::string text = dump(sample, 20, 1, true, 16, "", "");
  EXPECT_EQ(text.find(first), 0u) << text;
  EXPECT_NE(text.find(std::string("\n") + second + " 64 21"), std::string::npos) << text;
}

// With a width of 4 the dash moves behind the second byte. Zero length and a null pointer both
// give no output, not even a newline.
TEST(MemoryDump, NarrowLinesAndOddInputs) {
  EXPECT_EQ(dump(sample, 6, 1, false, 4, "", ""),
            "00000000 48 65-6c 6c:Hell\n"
            "00000004 6f 2c      :o,\n");
  // A length that is no multiple of the unit is dumped byte by byte.
  EXPECT_EQ(dump(sample, 3, 2, false, 16, "", ""), "00000000 48 65 6c" + std::string(39, ' ') + ":Hel\n");
  EXPECT_EQ(dump(sample, 0, 1), "");
  EXPECT_EQ(dump(nullptr, 4, 1), "");
}

// Hex mode and zero fill must not leak to the caller's stream, or 255 would print as ff and the
// padded 7 as 007.
TEST(MemoryDump, StreamLeftInDecimal) {
  std::ostringstream out;
  yal::os::memory_dump(out, 16).dump("", "", sample, 2, 1, false);
  out << 255 << std::setw(3) << 7;
  EXPECT_NE(out.str().find(":He\n255  7"), std::string::npos) << out.str();
}

}  // namespace
