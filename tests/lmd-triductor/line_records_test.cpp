// The chip's line records decoded from hand-built value bytes: every field
// at its offset in big-endian order, the checked values of the line status
// and the error lines of the ones the chip should not send.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "lmd-triductor/lmd-triductor-line-records.h"
#include "messaging/event-loop-helpers.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::utils::logging::StandAloneLogger;
using kv_test::CaptureStdout;

// Value bytes whose byte i is (i + seed) modulo 256, so that every field
// reads differently.
std::string Pattern(size_t size, unsigned seed = 0) {
  // The cast wraps at 256. With seed 3, byte 0 is 0x03 and byte 96 is 0x63; neighbours differ, so
  // a field read one byte off or in the wrong order gives another value.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i + seed);
  return bytes;
}

// The big-endian value of n bytes at offset.
uint32_t BE(const std::string& bytes, size_t offset, size_t n) {
  // Shifts in the most significant byte first: bytes 05 06 07 08 give 0x05060708. Without the cast
  // to unsigned char, a byte from 0x80 up could be sign-extended, and its ones would overwrite the
  // higher bytes in the OR.
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The callers build their bytes from the record's size constant, so the size comparison ties that
// constant to the wire struct. The bytes are copied, not cast, because the string's buffer need
// not be aligned for the struct.
template <class Wire>
Wire WireFrom(const std::string& bytes) {
  Wire wire;
  EXPECT_EQ(sizeof wire, bytes.size());
  memcpy(&wire, bytes.data(), sizeof wire);
  return wire;
}

TEST(LineEnumerations, ValuesTitlesAndConversions) {
  const char* const states[] = {"Idle", "Handshake", "Training", "ShowTime", "No Signal", "CRC Error", "Disabled"};
  for (int value = 0; value < 7; ++value) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(ValidateLineState(value));
    LineState state = LineStateIdle;
    EXPECT_TRUE(ConvertLineState(value, state));
    EXPECT_EQ(value, state);
    EXPECT_EQ(states[value], LineStateString(state));
  }
  // These lie just outside the range and at the top of a byte. The target starts as Training, not
  // as value 0, so that a refused conversion that stored a default would be noticed. The capture
  // is made anew in each round, so one assertion is counted per value.
  for (int value : {-1, 7, 255}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(ValidateLineState(value));
    LineState state = LineStateTraining;
    EXPECT_FALSE(ConvertLineState(value, state));
    EXPECT_EQ(LineStateTraining, state);
    CaptureStdout out;
    EXPECT_EQ("UNKNOWN", LineStateString(static_cast<LineState>(value)));
    EXPECT_EQ(1u, out.Count("ASSERT FAILED"));
  }

  DataPath path = DataPathFast;
  EXPECT_TRUE(ConvertDataPath(1, path));
  EXPECT_EQ(DataPathInterleave, path);
  EXPECT_TRUE(ValidateDataPath(0));
  EXPECT_FALSE(ConvertDataPath(2, path));
  EXPECT_FALSE(ConvertDataPath(-1, path));
  EXPECT_EQ(DataPathInterleave, path);
  EXPECT_EQ("Fast", DataPathString(DataPathFast));
  EXPECT_EQ("Interleave", DataPathString(DataPathInterleave));
  EXPECT_EQ("Fast", DataPathString(static_cast<DataPath>(5)));
}

// Disabled is value 6, so construction has to set the line state explicitly; a record that was
// merely zeroed would read Idle.
TEST(LineStatusRecord, NewStatusIsZeroAndDisabled) {
  const LineStatus status;
  EXPECT_EQ(LineStateDisabled, status.lineState);
  EXPECT_FALSE(status.modulationValid);
  EXPECT_FALSE(status.annexValid);
  EXPECT_FALSE(status.dataPathValid);
  EXPECT_EQ(0u, status.syncRateDown);
  EXPECT_EQ(0u, status.bandTable145[5]);
  EXPECT_EQ(0, status.bytes237[1]);
}

// Every numeric field at its offset, big-endian; the byte groups as they
// are.
TEST(LineStatusRecord, FieldsAtTheirOffsets) {
  // The checked bytes are replaced because the plain pattern would not pass: annex byte 0 beside
  // modulation 1 is logged as an error, and data path 4 is out of range.
  std::string bytes = Pattern(kLineStatusSize);
  bytes[0] = 0x02;  // annex B
  bytes[1] = 6;     // VDSL 2
  bytes[2] = 3;     // ShowTime
  bytes[3] = static_cast<char>(0xA7);
  bytes[4] = 1;     // interleave
  bytes[21] = static_cast<char>(0xFF);  // -100
  bytes[22] = static_cast<char>(0x9C);
  std::ostringstream log;
  StandAloneLogger logger("GetLineStatus", log, false);
  LineStatus status;
  status.SetNTOH(logger, WireFrom<dsl_status>(bytes));
  EXPECT_EQ("", log.str());

  EXPECT_TRUE(status.annexValid);
  EXPECT_EQ(AnnexB, status.annex);
  EXPECT_TRUE(status.modulationValid);
  EXPECT_EQ(BndModulationVDSL2, status.modulation);
  EXPECT_EQ(LineStateShowTime, status.lineState);
  EXPECT_EQ(0xA7, status.status);
  EXPECT_TRUE(status.dataPathValid);
  EXPECT_EQ(DataPathInterleave, status.dataPath);
  EXPECT_EQ(BE(bytes, 5, 4), status.rateWord5);
  EXPECT_EQ(BE(bytes, 9, 4), status.rateWord9);
  EXPECT_EQ(BE(bytes, 13, 4), status.syncRateDown);
  EXPECT_EQ(BE(bytes, 17, 4), status.syncRateUp);
  // Bytes 0xFF 0x9C are 65436 unsigned but -100 as a signed 16-bit value. The next field reads
  // 0x1718 from the pattern, which is positive, so it checks only place and byte order.
  EXPECT_EQ(-100, status.value21);
  EXPECT_EQ(static_cast<int16_t>(BE(bytes, 23, 2)), status.value23);
  // Six tables of six 4-byte words lie back to back, 24 bytes apart. The last word, t = 5 and i =
  // 5, starts at 25 + 120 + 20 = 165 and ends just before byte 169.
  const uint32_t* tables[] = {status.bandTable25, status.bandTable49, status.bandTable73,
                              status.bandTable97, status.bandTable121, status.bandTable145};
  for (size_t t = 0; t < 6; ++t)
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(BE(bytes, 25 + 24 * t + 4 * i, 4), tables[t][i]) << t << " " << i;
  EXPECT_EQ(169, status.byte169);
  EXPECT_EQ(170, status.byte170);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(BE(bytes, 171 + 4 * i, 4), status.table171[i]);
    EXPECT_EQ(BE(bytes, 195 + 2 * i, 2), status.table195[i]);
    EXPECT_EQ(BE(bytes, 207 + 2 * i, 2), status.table207[i]);
  }
  EXPECT_EQ(BE(bytes, 219, 4), status.flagWord219);
  EXPECT_EQ(BE(bytes, 223, 4), status.flagWord223);
  EXPECT_EQ(0, memcmp(status.bytes227, bytes.data() + 227, 4));
  EXPECT_EQ(0, memcmp(status.bytes231, bytes.data() + 231, 2));
  EXPECT_EQ(0, memcmp(status.bytes233, bytes.data() + 233, 4));
  EXPECT_EQ(0, memcmp(status.bytes237, bytes.data() + 237, 2));
}

// The checked bytes: annex, modulation, line state and data path.
TEST(LineStatusRecord, CheckedValues) {
  struct Row {
    const char* what;
    unsigned char annex, modulation, lineState, dataPath;
    bool annexValid;
    int annexValue;
    bool modulationValid;
    int modulationValue;
    LineState state;
    bool dataPathValid;
    const char* logged;
  };
  // The annex byte is a bit mask with one bit allowed: 0x20 is bit 5 and gives AnnexL1, while 0x03
  // is refused. 0xFF and modulation 255 are refused without a log line, as is annex 0x00 when the
  // modulation is 0 too. An unknown line state becomes Disabled and is logged as a raw character,
  // so 0x41 prints as A; annex and modulation print as numbers. A bad data path is not logged.
  // Several errors come out in the order modulation, annex, line state.
  const Row rows[] = {
      {"annex A, ADSL 2+", 0x01, 5, 2, 0, true, AnnexA, true, 5, LineStateTraining, true, ""},
      {"annex M, G.Vector", 0x80, 7, 0, 1, true, AnnexM, true, 7, LineStateIdle, true, ""},
      {"annex L1", 0x20, 3, 6, 0, true, AnnexL1, true, 3, LineStateDisabled, true, ""},
      {"two annex bits", 0x03, 5, 3, 0, false, 0, true, 5, LineStateShowTime, true,
       "GetLineStatus: err: Problem reading annex - 3\n"},
      {"annex not reported", 0xFF, 5, 3, 0, false, 0, true, 5, LineStateShowTime, true, ""},
      {"annex and modulation both 0", 0x00, 0, 0, 0, false, 0, true, 0, LineStateIdle, true, ""},
      {"no annex bit with a modulation", 0x00, 1, 0, 0, false, 0, true, 1, LineStateIdle, true,
       "GetLineStatus: err: Problem reading annex - 0\n"},
      {"modulation out of range", 0x01, 8, 1, 0, true, AnnexA, false, 0, LineStateHandshake, true,
       "GetLineStatus: err: Problem reading modulation - 8\n"},
      {"modulation not reported", 0x01, 255, 1, 0, true, AnnexA, false, 0, LineStateHandshake, true, ""},
      {"both not reported", 0xFF, 255, 4, 0, false, 0, false, 0, LineStateNoSignal, true, ""},
      {"line state 7", 0x01, 5, 7, 0, true, AnnexA, true, 5, LineStateDisabled, true,
       "GetLineStatus: err: Problem reading lineState - \x07\n"},
      {"line state 'A'", 0x01, 5, 0x41, 0, true, AnnexA, true, 5, LineStateDisabled, true,
       "GetLineStatus: err: Problem reading lineState - A\n"},
      {"data path 2", 0x01, 5, 5, 2, true, AnnexA, true, 5, LineStateCrcError, false, ""},
      {"everything wrong", 0x11, 9, 200, 9, false, 0, false, 0, LineStateDisabled, false,
       "GetLineStatus: err: Problem reading modulation - 9\nGetLineStatus: err: Problem reading annex - 17\n"
       "GetLineStatus: err: Problem reading lineState - \xC8\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes(kLineStatusSize, '\0');
    bytes[0] = static_cast<char>(row.annex);
    bytes[1] = static_cast<char>(row.modulation);
    bytes[2] = static_cast<char>(row.lineState);
    bytes[4] = static_cast<char>(row.dataPath);
    std::ostringstream log;
    StandAloneLogger logger("GetLineStatus", log, false);
    LineStatus status;
    status.SetNTOH(logger, WireFrom<dsl_status>(bytes));
    EXPECT_EQ(row.logged, log.str());
    EXPECT_EQ(row.annexValid, status.annexValid);
    // Rows with a refused annex or modulation hold a filler 0 for its value, so the value is
    // compared only when the flag is set.
    if (row.annexValid) {
      EXPECT_EQ(row.annexValue, status.annex);
    }
    EXPECT_EQ(row.modulationValid, status.modulationValid);
    if (row.modulationValid) {
      EXPECT_EQ(row.modulationValue, status.modulation);
    }
    EXPECT_EQ(row.state, status.lineState);
    EXPECT_EQ(row.dataPathValid, status.dataPathValid);
  }
}

// A status decoded over an older one keeps nothing of it.
TEST(LineStatusRecord, DecodingReplacesEverything) {
  std::ostringstream log;
  StandAloneLogger logger("GetLineStatus", log, false);
  std::string good = Pattern(kLineStatusSize);
  good[0] = 0x04;
  good[1] = 5;
  good[2] = 3;
  good[4] = 1;
  LineStatus status;
  status.SetNTOH(logger, WireFrom<dsl_status>(good));
  // Without this, the false flags below could come from a first decoding that never set them.
  ASSERT_TRUE(status.annexValid && status.modulationValid && status.dataPathValid);

  std::string bad(kLineStatusSize, '\0');
  bad[0] = 0x05;
  bad[1] = 100;
  bad[2] = 9;
  bad[4] = 3;
  status.SetNTOH(logger, WireFrom<dsl_status>(bad));
  EXPECT_FALSE(status.annexValid);
  EXPECT_FALSE(status.modulationValid);
  EXPECT_FALSE(status.dataPathValid);
  // The values behind the cleared flags go back to their first enumerators as well; before the
  // second decoding the modulation was 5, the annex byte 0x04 and the data path Interleave.
  EXPECT_EQ(BndModulationT1413, status.modulation);
  EXPECT_EQ(AnnexA, status.annex);
  EXPECT_EQ(DataPathFast, status.dataPath);
  EXPECT_EQ(LineStateDisabled, status.lineState);
  EXPECT_EQ(0u, status.syncRateDown);
}

TEST(StatisticsRecords, WordsInHostOrder) {
  {
    // With seed 3, word 0 is 0x03040506 and word 24, at offset 96, is 0x63646566. The namespace
    // wire tells the chip's layout from the host struct of the same name.
    const std::string bytes = Pattern(kLineStatisticsSize, 3);
    const dsl_stats stats = ToHost(WireFrom<wire::dsl_stats>(bytes));
    for (size_t i = 0; i < 25; ++i) EXPECT_EQ(BE(bytes, 4 * i, 4), stats.word[i]) << i;
  }
  {
    const std::string bytes = Pattern(kShortTermStatisticsSize, 7);
    const dsl_stats_sht stats = ToHost(WireFrom<wire::dsl_stats_sht>(bytes));
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(BE(bytes, 4 * i, 4), stats.word[i]) << i;
  }
  {
    const std::string bytes = Pattern(kAtmTotalsSize, 11);
    const atm_stats_total stats = ToHost(WireFrom<wire::atm_stats_total>(bytes));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(BE(bytes, 4 * i, 4), stats.word[i]) << i;
  }
}

// Four aligned words, two bytes, then five words at offsets 18 to 34:
// bytes 18 to 21 are one value.
TEST(StatisticsRecords, PtmStatsUnalignedWords) {
  // Seed 0x40 makes the byte at offset i read 0x40 + i, so the literals can be checked by eye:
  // offset 18 is 0x12 and gives 0x52535455. If the wire struct were padded to align that word at
  // 20, it would read 0x54555657.
  const std::string bytes = Pattern(kPtmStatisticsSize, 0x40);
  const ptm_stats stats = ToHost(WireFrom<wire::ptm_stats>(bytes));
  EXPECT_EQ(0x40414243u, stats.word0);
  EXPECT_EQ(BE(bytes, 4, 4), stats.word4);
  EXPECT_EQ(BE(bytes, 8, 4), stats.word8);
  EXPECT_EQ(BE(bytes, 12, 4), stats.word12);
  EXPECT_EQ(0x50, stats.byte16);
  EXPECT_EQ(0x51, stats.byte17);
  EXPECT_EQ(0x52535455u, stats.word18);
  EXPECT_EQ(BE(bytes, 22, 4), stats.word22);
  EXPECT_EQ(BE(bytes, 26, 4), stats.word26);
  EXPECT_EQ(BE(bytes, 30, 4), stats.word30);
  EXPECT_EQ(0x62636465u, stats.word34);
}

}  // namespace
