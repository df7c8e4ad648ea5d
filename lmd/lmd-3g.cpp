/*
 * Turns the numbers a cellular modem reports into checked enum values and display text. Names come
 * from tables indexed by value, while channel numbers are first matched against range tables to
 * find a band, whose name is then looked up. The validators use the same text tables as the string
 * functions, so a value is accepted when it has a text. Converters return false for a number they
 * don't recognise and then leave the output argument alone. The tables are constant and no call
 * depends on an earlier one.
 */
#include "lmd/lmd-3g.h"

#include <cstddef>
#include <cstdio>

#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace utils {
namespace threeG {

namespace {

// Indexed by the status value, so the order is fixed. The length also sets what
// ValidateRegistrationStatus accepts: 0 to 5.
const char* const kRegistrationStatusText[] = {
    "Not registered (not searching)", "Registered (home)", "Not registered (searching)",
    "Not registered (denied)",        "Unknown",           "Registered (searching)",
};

const char* const kModuleSIMStateText[] = {
    "Error",       "OK",        "No SIM present", "PIN needed", "PIN incorrect",
    "PUK needed",  "SIM2 needed", "PUK2 needed",  "Unknown",
};

// Speeds are looked up by searching for the value, not by index, so entries may stand in any order
// and the values may have gaps.
struct BearerSpeedText {
  int speed;
  const char* text;
};

const BearerSpeedText kBearerSpeeds[] = {
    {BearerAutobaud, "autobaud"},          {BearerV32_9600, "V.32 9600bps"},
    {BearerV34_9600, "V.34 9600bps"},      {BearerV34_14400, "V.34 14400bps"},
    {BearerV110_9600, "V.110 9600bps"},    {BearerV110_14400, "V.110 14400bps"},
    {BearerV110_28800, "V.110 28800bps"},  {BearerV110_38400, "V.110 38400bps"},
    {BearerV110_56000, "V.110 56000bps"},
};

// Indexed by the GsmFrequency value, so a new entry must take the position of its enumerator.
const char* const kGsmFrequencyText[] = {
    "GSM 450", "GSM 480", "GSM 750", "GSM 850", "GSM 900", "GSM 1800", "GSM 1900",
};

// Indexed by band number; null where there is no band.
const char* const kUmtsBandText[] = {
    nullptr,
    "UMTS 2100", "UMTS 1900 PCS", "UMTS 1800 DCS", "UMTS AWS-1", "UMTS 850",
    "UMTS 850 Japan", "UMTS 2600", "UMTS 900", "UMTS 1800 Japan", "UMTS AWS=1+",
    "UMTS 1500 Lower", "UMTS 700 a", "UMTS 700 c", "UMTS 700 PS",
    nullptr, nullptr, nullptr, nullptr,
    "UMTS 800 Japan", "UMTS 800 DD", "UMTS 1500 Upper", "UMTS 3500",
    nullptr, nullptr,
    "UMTS 1900+", "UMTS 850+",
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "UMTS 1500 L-band", "UMTS TD 1900", "UMTS TD 2000", "UMTS TD PCS Lower",
    "UMTS TD PCS Upper", "UMTS TD PCS Center gap", "UMTS TD  2600", "UMTS TD 1900+",
    "UMTS TD 2300",
};
// A dropped or added entry would shift the names of all later bands. This catches a wrong length,
// but not two entries swapped.
static_assert(sizeof kUmtsBandText / sizeof kUmtsBandText[0] == 41, "UMTS bands 0 to 40");

// Indexed by band number; null where there is no band.
const char* const kLteBandText[] = {
    nullptr,
    "LTE 2100", "LTE 1900", "LTE 1800", "LTE 1700", "LTE 850", "LTE 800", "LTE 2600",
    "LTE 900", "LTE 1800", "LTE 1700", "LTE 1500", "LTE 700", "LTE 700", "LTE 700",
    nullptr, nullptr,
    "LTE 700", "LTE 800", "LTE 800", "LTE 800", "LTE 1500", "LTE 3500", "LTE 2000",
    "LTE 1600", "LTE 1900", "LTE 850", "LTE 800", "LTE 700", "LTE 700", "LTE 2300",
    "LTE 450", "LTE 1400",
    "LTE TDD 2100", "LTE TDD 2100", "LTE TDD 1900", "LTE TDD 1900", "LTE TDD 1900",
    "LTE TDD 2600", "LTE TDD 1900", "LTE TDD 2300", "LTE TDD 2500", "LTE TDD 3500",
    "LTE TDD 3700", "LTE TDD 700",
};
static_assert(sizeof kLteBandText / sizeof kLteBandText[0] == LteBandLast + 1, "LTE bands 0 to 44");

// The array is taken by reference so that its length N is deduced and the bounds check follows the
// table when it grows.
template <std::size_t N>
const char* TextOf(const char* const (&texts)[N], int value) {
  // The sign is tested first because a negative value cast to size_t would become huge. A null
  // result can also come from inside the table: UMTS 15 to 18 are in range but hold null.
  if (value < 0 || static_cast<std::size_t>(value) >= N) return nullptr;
  return texts[value];
}

// A text of a table, or a failed assertion and the fallback.
template <std::size_t N>
std::string CheckedTextOf(const char* const (&texts)[N], int value, const char* fallback) {
  const char* text = TextOf(texts, value);
  // The assertion yields its condition, so execution continues after a failure and the caller
  // still gets a printable text. The fallback must not be null, since a std::string is built from
  // it.
  if (!KV_ASSERT(text != nullptr)) return fallback;
  return text;
}

// Null means the speed is not in the list, which ValidateBearerServiceSpeeds uses as its test.
const char* BearerSpeedTextOf(int value) {
  for (const BearerSpeedText& entry : kBearerSpeeds) {
    if (entry.speed == value) return entry.text;
  }
  return nullptr;
}

// Both ends are inclusive. The two frequencies differ just for 512 to 810, channel numbers that
// 1800 and 1900 share; elsewhere the dcs flag has no effect.
struct GsmRange {
  unsigned int first;
  unsigned int last;
  GsmFrequency frequency;
  GsmFrequency withoutDcs;
};

const GsmRange kGsmRanges[] = {
    {0, 124, GsmFrequency900, GsmFrequency900},
    {128, 251, GsmFrequency850, GsmFrequency850},
    {259, 293, GsmFrequency450, GsmFrequency450},
    {306, 340, GsmFrequency480, GsmFrequency480},
    {438, 511, GsmFrequency750, GsmFrequency750},
    {512, 810, GsmFrequency1800, GsmFrequency1900},
    {811, 885, GsmFrequency1800, GsmFrequency1800},
    {955, 1023, GsmFrequency900, GsmFrequency900},
};

// Both ends are inclusive and the ranges don't overlap, so at most one row matches. Numbers in the
// gaps, such as 4950 to 5009, belong to no row.
struct LteRange {
  unsigned int first;
  unsigned int last;
  int band;
};

// Downlink EARFCN ranges of 3GPP TS 36.101.
const LteRange kLteRanges[] = {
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

// Which choice flag picks the band of a shared UMTS range.
enum UmtsChoice { NoChoice, FirstFlag, SecondFlag, ThirdFlag };

// With NoChoice the band is taken whatever the flags say, and the last field merely repeats it.
// The ranges must stay disjoint because the search stops at the first match.
struct UmtsRange {
  unsigned int first;
  unsigned int last;
  UmtsBand band;
  UmtsChoice choice;
  UmtsBand otherwise;  // the band when the choice flag is clear
};

// Downlink UARFCN ranges.
const UmtsRange kUmtsRanges[] = {
    {712, 763, UmtsBand19, NoChoice, UmtsBand19},
    {862, 912, UmtsBand21, NoChoice, UmtsBand21},
    {1162, 1513, UmtsBand3, NoChoice, UmtsBand3},
    {1537, 1738, UmtsBand4, NoChoice, UmtsBand4},
    {2237, 2563, UmtsBand7, NoChoice, UmtsBand7},
    {2937, 3088, UmtsBand8, NoChoice, UmtsBand8},
    {3112, 3388, UmtsBand10, NoChoice, UmtsBand10},
    {3712, 3787, UmtsBand11, NoChoice, UmtsBand11},
    {3842, 3903, UmtsBand12, NoChoice, UmtsBand12},
    {4017, 4043, UmtsBand13, NoChoice, UmtsBand13},
    {4117, 4143, UmtsBand14, NoChoice, UmtsBand14},
    {4357, 4386, UmtsBand5, NoChoice, UmtsBand5},
    {4387, 4413, UmtsBand5, SecondFlag, UmtsBand6},
    {4414, 4458, UmtsBand5, NoChoice, UmtsBand5},
    {4512, 4638, UmtsBand20, NoChoice, UmtsBand20},
    {4662, 5038, UmtsBand22, NoChoice, UmtsBand22},
    {5112, 5413, UmtsBand25, NoChoice, UmtsBand25},
    {5762, 5913, UmtsBand26, NoChoice, UmtsBand26},
    {6617, 6813, UmtsBand32, NoChoice, UmtsBand32},
    {9237, 9249, UmtsBand9, NoChoice, UmtsBand9},
    {9250, 9387, UmtsBand9, ThirdFlag, UmtsBand35},
    {9388, 9399, UmtsBand35, NoChoice, UmtsBand35},
    {9601, 9649, UmtsBand37, NoChoice, UmtsBand37},
    {9651, 9661, UmtsBand36, NoChoice, UmtsBand36},
    {9662, 9938, UmtsBand2, FirstFlag, UmtsBand36},
    {9939, 9950, UmtsBand36, NoChoice, UmtsBand36},
    {10050, 10125, UmtsBand34, NoChoice, UmtsBand34},
    {10562, 10838, UmtsBand1, NoChoice, UmtsBand1},
    {11500, 12000, UmtsBand40, NoChoice, UmtsBand40},
    {12850, 13100, UmtsBand38, NoChoice, UmtsBand38},
};

// Channels that lie between bands sharing a frequency range and that no
// band of the table owns: a module reporting one is out of step with it.
bool IsUmtsChannelBetweenTddBands(unsigned int uarfcn) {
  return (uarfcn >= 9400 && uarfcn <= 9600) || uarfcn == 9650;
}

}  // namespace

bool ValidateRegistrationStatus(int value) {
  return TextOf(kRegistrationStatusText, value) != nullptr;
}

// On false, status keeps its previous value, so the caller must check the result before using it.
bool ConvertRegistrationStatus(int value, RegistrationStatus& status) {
  if (!ValidateRegistrationStatus(value)) return false;
  // An unknown status is stored as home registration, so IsRegistered returns true for it
  // afterwards. The original value can't be recovered from status.
  status = value == RegistrationUnknown ? RegistrationHome : static_cast<RegistrationStatus>(value);
  return true;
}

// An out-of-range status gives the fallback without an assertion, unlike the lookups that go
// through CheckedTextOf.
std::string RegistrationStatusString(RegistrationStatus status) {
  const char* text = TextOf(kRegistrationStatusText, status);
  return text != nullptr ? text : "UNKNOWN";
}

bool IsRegistered(RegistrationStatus status) {
  return status == RegistrationHome || status == RegistrationRoaming;
}

bool ValidateModuleSIMState(int value) { return TextOf(kModuleSIMStateText, value) != nullptr; }

// The range check comes before the cast, so state receives just values that have a text, 0 to 8.
bool ConvertModuleSIMState(int value, ModuleSIMState& state) {
  if (!ValidateModuleSIMState(value)) return false;
  state = static_cast<ModuleSIMState>(value);
  return true;
}

std::string ModuleSIMStateStr(ModuleSIMState state) {
  return CheckedTextOf(kModuleSIMStateText, state, "UNKNOWN VALUE");
}

bool ValidateBearerServiceSpeeds(int value) { return BearerSpeedTextOf(value) != nullptr; }

bool ConvertBearerServiceSpeeds(int value, BearerServiceSpeeds& speed) {
  if (!ValidateBearerServiceSpeeds(value)) return false;
  speed = static_cast<BearerServiceSpeeds>(value);
  return true;
}

std::string BearerServiceSpeedsStr(BearerServiceSpeeds speed) {
  const char* text = BearerSpeedTextOf(speed);
  return text != nullptr ? text : "INVALILD SPEED";
}

std::string GsmFrequencyString(GsmFrequency frequency) {
  return CheckedTextOf(kGsmFrequencyText, frequency, "Unknown");
}

// A number inside the table without a band, such as 15, fails the assertion just like one past the
// end, and gives "Unknown".
std::string UmtsBandString(UmtsBand band) { return CheckedTextOf(kUmtsBandText, band, "Unknown"); }

std::string LteBandString(LteBand band) { return CheckedTextOf(kLteBandText, band, "Unknown"); }

// Each step is 2 dB upward from -113, so 20 gives 2 * 20 - 113 = -73. Input outside 0 to 98
// returns -113, the same as 0, so callers can't tell the two apart.
int RSSIToDbm(int rssi) {
  if (rssi < 0 || rssi > 98) return -113;
  return 2 * rssi - 113;
}

// Bounds are in tenths of a percent. From class 1 on, each class starts where the one before it
// ends.
void MapBERToRange(int ber, int& low, int& high) {
  if (ber == 0) {
    low = 0;
    high = 2;
  } else if (ber >= 1 && ber <= 6) {
    // The bounds double with each class: 3 gives 1 << 3 = 8 and 2 << 3 = 16, which is 0.8% to
    // 1.6%.
    low = 1 << ber;
    high = 2 << ber;
  } else if (ber == 7) {
    low = 128;
    high = 1000;
  } else {
    // Any other number, negative ones included, gets the full span from 0 to 100%, which
    // BERToString recognises as unknown.
    low = 0;
    high = 1000;
  }
}

std::string BERToString(int ber) {
  int low = 0;
  int high = 0;
  MapBERToRange(ber, low, high);
  // No class from 0 to 7 has both of these bounds: class 0 ends at 2 and class 7 starts at 128.
  // The pair can therefore stand for unknown.
  if (low == 0 && high == 1000) return "Unknown";
  char text[32];
  // Division and remainder by 10 place the decimal point without floating point: class 7, 128 to
  // 1000, prints as "12.8%-100.0%".
  snprintf(text, sizeof text, "%d.%01d%%-%d.%01d%%", low / 10, low % 10, high / 10, high % 10);
  return text;
}

// Pads to at least four hex digits but never cuts: 0x1A2 gives "01A2", and a larger id prints up
// to eight digits, which fit the buffer.
std::string FormatCellId(unsigned int id) {
  // All bits set means there is no id, so the text is empty instead of "FFFFFFFF".
  if (id == 0xffffffffU) return "";
  char text[16];
  snprintf(text, sizeof text, "%04X", id);
  return text;
}

std::string FormatLocationId(unsigned int id) { return FormatCellId(id); }

// Each technology uses just its own flags: dcs for GSM, the three umts flags for UMTS, and none
// for LTE.
std::string FrequencyString(bool dcs, bool umtsFirst, bool umtsSecond, bool umtsThird,
                            AccessTechnology technology, unsigned int channel) {
  switch (technology) {
    case AccessTechnologyGSM: {
      // Left unset here, because the converter assigns it on a match and it is read only after a
      // true result.
      GsmFrequency frequency;
      if (ConvertGsmFrequency(dcs, channel, frequency)) return GsmFrequencyString(frequency);
      break;
    }
    case AccessTechnologyUMTS: {
      UmtsBand band;
      if (ConvertUmtsBand(umtsFirst, umtsSecond, umtsThird, channel, band)) {
        return UmtsBandString(band);
      }
      break;
    }
    case AccessTechnologyLTE: {
      LteBand band;
      if (ConvertLteBand(channel, band)) return LteBandString(band);
      break;
    }
  }
  // Reached when the channel has no band or the technology is none of the three; both give an
  // empty text.
  return "";
}

bool ConvertGsmFrequency(bool dcs, unsigned int arfcn, GsmFrequency& frequency) {
  for (const GsmRange& range : kGsmRanges) {
    if (arfcn >= range.first && arfcn <= range.last) {
      // Channel 600 is 1800 with dcs set and 1900 without it, whereas 850 is 1800 either way.
      frequency = dcs ? range.frequency : range.withoutDcs;
      return true;
    }
  }
  return false;
}

// The row's number is the band itself, so channel 6200 falls in 6150 to 6449 and gives band 20. A
// channel in a gap returns false with band unchanged.
bool ConvertLteBand(unsigned int earfcn, LteBand& band) {
  for (const LteRange& range : kLteRanges) {
    if (earfcn >= range.first && earfcn <= range.last) {
      band = static_cast<LteBand>(range.band);
      return true;
    }
  }
  return false;
}

// The flags settle channels that two bands share: first picks 2 over 36, second picks 5 over 6,
// and third picks 9 over 35.
bool ConvertUmtsBand(bool first, bool second, bool third, unsigned int uarfcn, UmtsBand& band) {
  // These channels are in no row, so the search would miss them anyway. Testing them first reports
  // them as a failed assertion, whereas an ordinary miss such as 9951 returns false silently.
  if (IsUmtsChannelBetweenTddBands(uarfcn)) return KV_ASSERT_FAILED();
  for (const UmtsRange& range : kUmtsRanges) {
    if (uarfcn < range.first || uarfcn > range.last) continue;
    bool chosen = true;
    switch (range.choice) {
      case NoChoice: break;
      case FirstFlag: chosen = first; break;
      case SecondFlag: chosen = second; break;
      case ThirdFlag: chosen = third; break;
    }
    // Channel 9700 lies in 9662 to 9938, so it becomes band 2 when first is set and band 36 when
    // it is clear; the other two flags are ignored there.
    band = chosen ? range.band : range.otherwise;
    return true;
  }
  return false;
}

}  // namespace threeG
}  // namespace utils
}  // namespace lmd
}  // namespace kv
