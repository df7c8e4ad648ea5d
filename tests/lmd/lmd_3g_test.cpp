/*
 * Pins down the radio helpers by running tables of inputs through them: channel numbers to GSM,
 * LTE and UMTS bands, a technology and channel to display text, signal figures to dBm and
 * error-rate ranges, and ids to hex. The band tables probe both ends of a range and the channels
 * just outside it, where an off-by-one shows. The converters return a bool and write the band to
 * an output argument, so the failure cases also check that this argument keeps its earlier value.
 * Each table row stands alone and shares no state with the next.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "lmd/lmd-3g.h"

namespace {

using namespace kv::lmd::utils::threeG;

// Looks for the marker that a failed assertion leaves on stdout. A refused UMTS channel returns
// false with or without the assertion, so the captured text is the only way to tell the two apart.
bool PrintsAssertion(const std::string& out) { return out.find("ASSERT FAILED") != std::string::npos; }

// Both ends are inclusive. The band is a plain int compared with the enum's numeric value, so
// {600, 1199, 2} says that 600 and 1199 both convert to the enumerator worth 2.
struct Range {
  unsigned int first;
  unsigned int last;
  int band;
};

// Channels that convert to nothing, with or without a failed assertion.
struct Outside {
  unsigned int channel;
  // True when the refusal must also print a failed assertion, false when it must stay silent.
  bool asserts;
};

TEST(ConvertGsmFrequency, FirstAndLastOfEachRange) {
  struct GsmRange {
    unsigned int first;
    unsigned int last;
    // Expected when the first argument is true. It differs from withoutDcs just for channels 512
    // to 810, which both 1800 and 1900 use.
    GsmFrequency withDcs;
    GsmFrequency withoutDcs;
  };
  const GsmRange ranges[] = {
      {0, 124, GsmFrequency900, GsmFrequency900},
      {128, 251, GsmFrequency850, GsmFrequency850},
      {259, 293, GsmFrequency450, GsmFrequency450},
      {306, 340, GsmFrequency480, GsmFrequency480},
      {438, 511, GsmFrequency750, GsmFrequency750},
      {512, 810, GsmFrequency1800, GsmFrequency1900},
      {811, 885, GsmFrequency1800, GsmFrequency1800},
      {955, 1023, GsmFrequency900, GsmFrequency900},
  };
  for (const GsmRange& r : ranges) {
    for (unsigned int arfcn : {r.first, r.last}) {
      SCOPED_TRACE(arfcn);
      GsmFrequency f = GsmFrequency450;
      // An ASSERT, because after a failed conversion f would still hold an older value and the
      // comparison below would mean nothing.
      ASSERT_TRUE(ConvertGsmFrequency(true, arfcn, f));
      EXPECT_EQ(r.withDcs, f);
      ASSERT_TRUE(ConvertGsmFrequency(false, arfcn, f));
      EXPECT_EQ(r.withoutDcs, f);
    }
  }
  // The edges of each gap: 125 and 127 lie between the ranges ending at 124 and starting at 128,
  // and 1024 is the first channel past the last range.
  for (unsigned int arfcn : {125u, 127u, 252u, 258u, 294u, 305u, 341u, 437u, 886u, 954u, 1024u,
                             UINT_MAX}) {
    SCOPED_TRACE(arfcn);
    // A start value that a refused conversion must not overwrite. Both calls share f, so the one
    // check after them covers both.
    GsmFrequency f = GsmFrequency480;
    EXPECT_FALSE(ConvertGsmFrequency(true, arfcn, f));
    EXPECT_FALSE(ConvertGsmFrequency(false, arfcn, f));
    EXPECT_EQ(GsmFrequency480, f);
  }
}

// The downlink EARFCN ranges of 3GPP TS 36.101.
TEST(ConvertLteBand, FirstAndLastOfEachRangeAndTheGaps) {
  // Many neighbours touch, so a boundary moved by one fails: 599 must give band 1 and 600 band 2.
  // The real holes, such as 4950 to 5009 and 10360 to 35999, are tried in the second loop.
  const Range ranges[] = {
      {0, 599, 1},          {600, 1199, 2},       {1200, 1949, 3},      {1950, 2399, 4},
      {2400, 2649, 5},      {2650, 2749, 6},      {2750, 3449, 7},      {3450, 3799, 8},
      {3800, 4149, 9},      {4150, 4749, 10},     {4750, 4949, 11},     {5010, 5179, 12},
      {5180, 5279, 13},     {5280, 5379, 14},     {5730, 5849, 17},     {5850, 5999, 18},
      {6000, 6149, 19},     {6150, 6449, 20},     {6450, 6599, 21},     {6600, 7399, 22},
      {7500, 7699, 23},     {7700, 8039, 24},     {8040, 8689, 25},     {8690, 9039, 26},
      {9040, 9209, 27},     {9210, 9659, 28},     {9660, 9769, 29},     {9770, 9869, 30},
      {9870, 9919, 31},     {9920, 10359, 32},    {36000, 36199, 33},   {36200, 36349, 34},
      {36350, 36949, 35},   {36950, 37549, 36},   {37550, 37749, 37},   {37750, 38249, 38},
      {38250, 38649, 39},   {38650, 39649, 40},   {39650, 41589, 41},   {41590, 43589, 42},
      {43590, 45589, 43},   {45590, 46589, 44},
  };
  for (const Range& r : ranges) {
    for (unsigned int earfcn : {r.first, r.last}) {
      SCOPED_TRACE(earfcn);
      LteBand band = LteBandFirst;
      ASSERT_TRUE(ConvertLteBand(earfcn, band));
      EXPECT_EQ(r.band, band);
    }
  }
  for (unsigned int earfcn :
       {4950u, 5009u, 5380u, 5729u, 7400u, 7499u, 10360u, 35999u, 46590u, UINT_MAX}) {
    SCOPED_TRACE(earfcn);
    // Must still be here after the refusal, which shows that the output is written on success
    // alone.
    LteBand band = LteBandLast;
    EXPECT_FALSE(ConvertLteBand(earfcn, band));
    EXPECT_EQ(LteBandLast, band);
  }
}

TEST(ConvertUmtsBand, FirstAndLastOfEachRange) {
  // Sorted by channel, not by band. Bands 5 and 36 have two rows each because a shared range lies
  // between their parts: 4387 to 4413 and 9662 to 9938. Those, and 9250 to 9387, depend on a flag
  // and are left to the next test.
  const Range ranges[] = {
      {712, 763, 19},     {862, 912, 21},     {1162, 1513, 3},    {1537, 1738, 4},
      {2237, 2563, 7},    {2937, 3088, 8},    {3112, 3388, 10},   {3712, 3787, 11},
      {3842, 3903, 12},   {4017, 4043, 13},   {4117, 4143, 14},   {4357, 4386, 5},
      {4414, 4458, 5},    {4512, 4638, 20},   {4662, 5038, 22},   {5112, 5413, 25},
      {5762, 5913, 26},   {6617, 6813, 32},   {9237, 9249, 9},    {9388, 9399, 35},
      {9601, 9649, 37},   {9651, 9661, 36},   {9939, 9950, 36},   {10050, 10125, 34},
      {10562, 10838, 1},  {11500, 12000, 40}, {12850, 13100, 38},
  };
  for (const Range& r : ranges) {
    for (unsigned int uarfcn : {r.first, r.last}) {
      // Every channel runs with all three flags clear and then all set, and must give the same
      // band, since a flag matters in the shared ranges alone.
      for (bool flags : {false, true}) {
        SCOPED_TRACE(std::to_string(uarfcn) + (flags ? " flags set" : " flags clear"));
        UmtsBand band = UmtsBand1;
        ASSERT_TRUE(ConvertUmtsBand(flags, flags, flags, uarfcn, band));
        EXPECT_EQ(r.band, band);
      }
    }
  }
}

// Shared ranges: each is chosen by its own flag, the others have no say.
TEST(ConvertUmtsBand, SharedRangesFollowTheirFlag) {
  struct Case {
    unsigned int uarfcn;
    bool first, second, third;
    int band;
  };
  // Each end of a shared range comes twice, first with its own flag alone set, then with just the
  // other two set. For 9662 the first flag alone gives band 2, and the second and third together
  // give 36, so reading the wrong flag fails one of the pair.
  const Case cases[] = {
      {9662, true, false, false, 2},  {9662, false, true, true, 36},
      {9938, true, false, false, 2},  {9938, false, true, true, 36},
      {4387, false, true, false, 5},  {4387, true, false, true, 6},
      {4413, false, true, false, 5},  {4413, true, false, true, 6},
      {9250, false, false, true, 9},  {9250, true, true, false, 35},
      {9387, false, false, true, 9},  {9387, true, true, false, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uarfcn);
    UmtsBand band = UmtsBand1;
    ASSERT_TRUE(ConvertUmtsBand(c.first, c.second, c.third, c.uarfcn, band));
    EXPECT_EQ(c.band, band);
  }
}

TEST(ConvertUmtsBand, OutsideTheRanges) {
  // The channels from 9400 to 9600, and 9650 between the ranges 9601 to 9649 and 9651 to 9661, are
  // refused with a failed assertion. The other rows are refused silently.
  const Outside outside[] = {
      {0, false},     {711, false},   {764, false},   {1514, false},  {4459, false},
      {9236, false},  {9400, true},   {9500, true},   {9600, true},   {9650, true},
      {9951, false},  {10049, false}, {10839, false}, {13101, false}, {UINT_MAX, false},
  };
  for (const Outside& o : outside) {
    SCOPED_TRACE(o.channel);
    UmtsBand band = UmtsBand8;
    // Googletest allows one stdout capture at a time, so GetCapturedStdout has to end this one
    // before the next row begins another.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ConvertUmtsBand(true, true, true, o.channel, band));
    EXPECT_EQ(o.asserts, PrintsAssertion(testing::internal::GetCapturedStdout()));
    EXPECT_EQ(UmtsBand8, band);
  }
}

TEST(FrequencyString, ByAccessTechnology) {
  struct Case {
    bool dcs;
    bool first;
    AccessTechnology technology;
    unsigned int channel;
    const char* text;
  };
  // Channel 9700 lies in the shared range 9662 to 9938, so the same channel gives two texts
  // depending on the second argument. A channel in a gap, such as GSM 126 or UMTS 12849, gives an
  // empty text, and so do the technology values 0 and 4.
  const Case cases[] = {
      {true, false, AccessTechnologyGSM, 600, "GSM 1800"},
      {false, false, AccessTechnologyGSM, 600, "GSM 1900"},
      {false, false, AccessTechnologyGSM, 126, ""},
      {false, false, AccessTechnologyUMTS, 10562, "UMTS 2100"},
      {false, true, AccessTechnologyUMTS, 9700, "UMTS 1900 PCS"},
      {false, false, AccessTechnologyUMTS, 9700, "UMTS TD PCS Upper"},
      {false, false, AccessTechnologyUMTS, 12849, ""},
      {false, false, AccessTechnologyLTE, 38000, "LTE TDD 2600"},
      {false, false, AccessTechnologyLTE, 5500, ""},
      {true, true, static_cast<AccessTechnology>(0), 600, ""},
      {true, true, static_cast<AccessTechnology>(4), 600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.technology) + " " + std::to_string(c.channel));
    EXPECT_EQ(c.text, FrequencyString(c.dcs, c.first, false, false, c.technology, c.channel));
  }
}

TEST(SignalQuality, RSSIToDbm) {
  // From 0 to 98 the result is -113 + 2 * n, so 31 gives -51 and 98 gives 83. Anything outside, 99
  // included, falls back to -113. INT_MIN and INT_MAX would overflow if they were doubled before
  // the range check.
  const int cases[][2] = {{INT_MIN, -113}, {-1, -113}, {0, -113}, {1, -111}, {31, -51},
                          {98, 83},        {99, -113}, {120, -113}, {INT_MAX, -113}};
  for (const auto& c : cases) EXPECT_EQ(c[1], RSSIToDbm(c[0])) << c[0];
}

TEST(SignalQuality, BitErrorRate) {
  struct Case {
    int ber;
    int low;
    int high;
    const char* text;
  };
  // Limits are in tenths of a percent: 2 and 4 print as 0.2%-0.4%. Classes 0 to 7 are known; any
  // other value gives the whole span of 0 to 1000 and the text Unknown.
  const Case cases[] = {
      {-1, 0, 1000, "Unknown"},      {0, 0, 2, "0.0%-0.2%"},       {1, 2, 4, "0.2%-0.4%"},
      {2, 4, 8, "0.4%-0.8%"},        {3, 8, 16, "0.8%-1.6%"},      {4, 16, 32, "1.6%-3.2%"},
      {5, 32, 64, "3.2%-6.4%"},      {6, 64, 128, "6.4%-12.8%"},   {7, 128, 1000, "12.8%-100.0%"},
      {8, 0, 1000, "Unknown"},       {99, 0, 1000, "Unknown"},     {INT_MIN, 0, 1000, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ber);
    // No row expects -5, so a limit that MapBERToRange left unwritten would fail, for unknown
    // classes too.
    int low = -5;
    int high = -5;
    MapBERToRange(c.ber, low, high);
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.high, high);
    EXPECT_EQ(c.text, BERToString(c.ber));
  }
}

TEST(CellIdentities, FourHexDigitsAtLeast) {
  // Short ids are padded with zeros, so 26 becomes 001A, while longer ones are not cut: 0x12345
  // keeps five digits. The largest unsigned value alone gives an empty text; one below it still
  // prints.
  const struct {
    unsigned int id;
    const char* text;
  } cases[] = {{0, "0000"},           {26, "001A"},          {0xabcd, "ABCD"},
               {0x12345, "12345"},    {0xfffffffe, "FFFFFFFE"}, {0xffffffff, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, FormatCellId(c.id)) << c.id;
    EXPECT_EQ(c.text, FormatLocationId(c.id)) << c.id;
  }
}

}  // namespace
