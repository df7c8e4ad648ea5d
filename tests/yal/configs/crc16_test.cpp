// The reflected CRC-16 calculator and the store's CRC-16/MCRF4XX instance.

#include "yal/configs/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using yal::configs::crc16;

unsigned short sum(const std::string& s) { return crc16.checksum(s.data(), s.size()); }

TEST(Crc16, StandardCheckValueOfMcrf4xx) {
  // CRC-16/MCRF4XX: poly 0x1021 reflected, init 0xFFFF, no final xor.
  EXPECT_EQ(sum("123456789"), 0x6F91);
  EXPECT_EQ(crc16.initial(), 0xFFFF);
  EXPECT_EQ(sum(""), 0xFFFF) << "no final exclusive-or";
}

TEST(Crc16, ChecksumOfTheVersionOneControlRecord) {
  // Key followed by value, without terminators or separators.
  EXPECT_EQ(sum("config-controlver=1"), 0xDFA8);
}

TEST(Crc16, DataInPiecesGivesTheSameSum) {
  const std::string text =
      "serserverttyS0global"
      "e=1;t=30;a=0";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    unsigned short crc = crc16.update(crc16.initial(), text.data(), cut);
    crc = crc16.update(crc, text.data() + cut, text.size() - cut);
    EXPECT_EQ(crc, sum(text)) << "cut at " << cut;
  }
}

TEST(Crc16, TableFromAnotherPolynomial) {
  // CRC-16/ARC: poly 0x8005 reflected (0xA001), init 0; check value 0xBB3D.
  const yal::crc::bits16 arc(0x0000, 0xA001);
  EXPECT_EQ(arc.checksum("123456789", 9), 0xBB3D);
  // CRC-16/KERMIT: 0x8408 from 0; check value 0x2189.
  const yal::crc::bits16 kermit(0x0000, 0x8408);
  EXPECT_EQ(kermit.checksum("123456789", 9), 0x2189);
}

}  // namespace
