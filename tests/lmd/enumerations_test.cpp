/*
 * Runs integer-to-enum conversions, range checks and display texts against tables of expected
 * results. An enumeration without gaps becomes an EnumCase row, and CheckBounds probes both ends
 * of its range. Display texts become TextCase rows, and CheckTexts compares the returned string
 * and watches standard output for a failed assertion. Both helpers work on plain int, so
 * enumerations of different types fit in one list and values outside the enumeration can be tried.
 * Conversions that skip numbers, remap a value or fall back to a default have tests of their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lmd/lmd-3g.h"
#include "lmd/lmd-api.h"
#include "lmd/power-supply.h"

namespace {

using namespace kv::lmd;
using namespace kvhw::powersupply;
namespace threeG = kv::lmd::utils::threeG;

// What a conversion leaves in a target it refuses.
constexpr int kUntouched = 4242;

// One enumeration of a family: its range check, its conversion (the stored
// value comes back as an int) and the bounds of its range.
struct EnumCase {
  const char* name;
  // Takes the raw integer, because the value has to be judged before it becomes an enumerator.
  bool (*validate)(int);
  // A std::function and not a plain pointer, because the wrapper built by Case captures the typed
  // conversion it calls.
  std::function<bool(int, int&)> convert;
  int first;
  // Inclusive: a row with 0 and 4 describes five values, and 5 is the first one refused above it.
  int last;
};

// E is deduced from the conversion's reference parameter, so a row names its functions and never
// the enumeration itself. The typed target stays inside the wrapper and only ints come out.
template <typename E>
EnumCase Case(const char* name, bool (*validate)(int), bool (*convert)(int, E&), int first,
              int last) {
  auto wrapped = [convert](int value, int& stored) {
    // The preset lies far above the largest bound used in the tables, 109, so it can't be mistaken
    // for a stored value. If a refused conversion wrote to its target anyway, the number coming
    // back would no longer be 4242.
    E target = static_cast<E>(kUntouched);
    bool ok = convert(value, target);
    // Copied on failure too, since the caller also checks what a refused conversion left behind.
    stored = static_cast<int>(target);
    return ok;
  };
  return EnumCase{name, validate, wrapped, first, last};
}

// -1, first, last and last + 1: only the two inside are accepted and
// stored; the two outside leave the target alone. Every value between the
// bounds is valid.
void CheckBounds(const std::vector<EnumCase>& family) {
  for (const EnumCase& c : family) {
    // Adds the enumeration's name to failure messages; all rows share the same expectations, so
    // the source position alone would not tell them apart.
    SCOPED_TRACE(c.name);
    struct Probe {
      int value;
      bool valid;
    };
    // For a row with bounds 0 and 4 the probes are -1, 0, 4 and 5. The lower outside probe is the
    // fixed value -1, not first - 1, so a row must start at 0 or above, and only a start at 0 is
    // tested right at its edge.
    const Probe probes[] = {{-1, false}, {c.first, true}, {c.last, true}, {c.last + 1, false}};
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.value);
      EXPECT_EQ(p.valid, c.validate(p.value));
      // The wrapper overwrites this on success and on refusal, so the 0 is never what gets
      // compared.
      int stored = 0;
      EXPECT_EQ(p.valid, c.convert(p.value, stored));
      // With bounds 0 and 4, probe 4 must come back as 4 and probe 5 as 4242.
      EXPECT_EQ(p.valid ? p.value : kUntouched, stored);
    }
    // The inner values go through the range check only, not the conversion. An enumeration with
    // unused numbers would fail here, so it can't be a row and needs its own test.
    for (int v = c.first; v <= c.last; ++v) EXPECT_TRUE(c.validate(v)) << v;
  }
}

// When an enumeration grows at its end, the last bound in its row has to grow too. Otherwise the
// probe at last + 1 hits the new value, which is accepted where a refusal is expected.
TEST(ModuleEnumerations, BoundsOfEveryTable) {
  CheckBounds({
      Case("ServiceStatus", ValidateServiceStatus, ConvertServiceStatus, 0, 4),
      Case("ModuleMode", ValidateModuleMode, ConvertModuleMode, 0, 3),
      Case("PacketLinkConnectionType", ValidatePacketLinkConnectionType,
           ConvertPacketLinkConnectionType, 0, 2),
      Case("PacketModeAuthentication", ValidatePacketModeAuthentication,
           ConvertPacketModeAuthentication, 0, 4),
      Case("PhysicalLayerSelection", ValidatePhysicalLayerSelection,
           ConvertPhysicalLayerSelection, 0, 4),
      Case("DSLIPAddressMode", ValidateDSLIPAddressMode, ConvertDSLIPAddressMode, 0, 1),
      Case("ModuleNotification", ValidateModuleNotification, ConvertModuleNotification, 0, 8),
      Case("ModuleCommand", ValidateModuleCommand, ConvertModuleCommand, 0, 38),
      Case("Statistic", ValidateStatistic, ConvertStatistic, 0, 109),
      Case("CSDControlTxCommand", ValidateCSDControlTxCommand, ConvertCSDControlTxCommand, 0, 2),
      Case("CSDControlRxCommand", ValidateCSDControlRxCommand, ConvertCSDControlRxCommand, 0, 2),
      Case("GPSFixQualityEnum", ValidateGPSFixQualityEnum, ConvertGPSFixQualityEnum, 0, 8),
  });
}

TEST(PowerSupplyEnumerations, BoundsOfEveryTable) {
  CheckBounds({
      Case("PowerSupplyMode", ValidatePowerSupplyMode, ConvertPowerSupplyMode, 0, 2),
      Case("PowerState", ValidatePowerState, ConvertPowerState, 0, 4),
  });
}

TEST(CellularEnumerations, BoundsOfEveryTable) {
  CheckBounds({
      Case("RegistrationStatus", threeG::ValidateRegistrationStatus,
           threeG::ConvertRegistrationStatus, 0, 5),
      Case("ModuleSIMState", threeG::ValidateModuleSIMState, threeG::ConvertModuleSIMState, 0, 8),
  });
}

// The bearer speeds have holes: -1 to 84 covers both bounds and each hole.
TEST(CellularEnumerations, BearerSpeedsAreExactlyTheTable) {
  // This set is the complete list of accepted numbers; the loop expects a refusal for all others
  // from -1 to 84.
  const std::set<int> valid = {0, 7, 12, 14, 71, 75, 80, 81, 83};
  for (int v = -1; v <= 84; ++v) {
    EXPECT_EQ(valid.count(v) == 1, threeG::ValidateBearerServiceSpeeds(v)) << v;
    // Set anew on each pass, so a speed stored for an earlier number can't hide a missing or
    // unwanted write.
    threeG::BearerServiceSpeeds speed = threeG::BearerV110_9600;
    EXPECT_EQ(valid.count(v) == 1, threeG::ConvertBearerServiceSpeeds(v, speed)) << v;
    // A refused number leaves the preset, which is 71: 1 gives 71, while 7 gives 7. At 71 itself
    // both outcomes look alike, and the return value checked above tells them apart.
    EXPECT_EQ(valid.count(v) == 1 ? v : 71, static_cast<int>(speed)) << v;
  }
}

// Number 4 is accepted but stored as a different enumerator. The bounds test doesn't show this,
// because it converts only the ends of the range, 0 and 5, and puts 4 through the range check
// alone.
TEST(CellularEnumerations, UnknownRegistrationCountsAsHome) {
  // Starts as denied, so that home can only come from the conversion.
  threeG::RegistrationStatus status = threeG::RegistrationDenied;
  ASSERT_TRUE(threeG::ConvertRegistrationStatus(4, status));
  EXPECT_EQ(threeG::RegistrationHome, status);
  ASSERT_TRUE(threeG::ConvertRegistrationStatus(5, status));
  EXPECT_EQ(threeG::RegistrationRoaming, status);

  // Here the numbers are cast, not converted, so 4 stays 4 and does not count as registered. Code
  // that skips the conversion therefore gets a different answer for 4 than code that uses it.
  for (int v = -1; v <= 6; ++v) {
    EXPECT_EQ(v == 1 || v == 5, threeG::IsRegistered(static_cast<threeG::RegistrationStatus>(v)))
        << v;
  }
}

// This form returns the enumerator directly and has no result flag, so a number on either side of
// 0 to 8 has to come back as GPSFixInvalid.
TEST(ModuleEnumerations, ConvertFixQualityFallsBackToInvalid) {
  EXPECT_EQ(GPSFixInvalid, ConvertFixQuality(-1));
  EXPECT_EQ(GPSFixGPS, ConvertFixQuality(1));
  EXPECT_EQ(GPSFixSimulation, ConvertFixQuality(8));
  EXPECT_EQ(GPSFixInvalid, ConvertFixQuality(9));
}

struct TextCase {
  int value;
  const char* text;
  // Kept apart from the text, since some functions return a fallback text silently and others also
  // print an assertion.
  bool asserts;
};

// Runs the text function on each value; a value marked asserts must print
// one failed-assertion line, every other value none.
void CheckTexts(const char* name, const std::function<std::string(int)>& text,
                const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(name) + " " + std::to_string(c.value));
    // Capturing has to begin before the call and end before the next case, because googletest
    // allows one standard output capture at a time. The expectations come after it ends, so their
    // messages are not swallowed.
    testing::internal::CaptureStdout();
    std::string got = text(c.value);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.text, got);
    // Looks for the marker anywhere in the output, and shows the whole output when the expectation
    // fails.
    EXPECT_EQ(c.asserts, out.find("ASSERT FAILED") != std::string::npos) << out;
  }
}

TEST(ModuleEnumerations, DisplayTexts) {
  CheckTexts("ServiceStatusString",
             [](int v) { return ServiceStatusString(static_cast<ServiceStatus>(v)); },
             {{-1, "UNKNOWN", false},
              {0, "Disabled", false},
              {1, "Down", false},
              {2, "Down, unable to start", false},
              {3, "Up", false},
              {4, "Fault", false},
              {5, "UNKNOWN", false},
              {7, "UNKNOWN", false}});
}

TEST(PowerSupplyEnumerations, DisplayTexts) {
  CheckTexts("PowerSupplyModeString",
             [](int v) { return PowerSupplyModeString(static_cast<PowerSupplyMode>(v)); },
             {{-1, "INVALID ENUM", false},
              {0, "Off", false},
              {1, "On", false},
              {2, "Floating", false},
              {3, "INVALID ENUM", false}});
  CheckTexts("PowerStateString",
             [](int v) { return PowerStateString(static_cast<PowerState>(v)); },
             {{-1, "INVALID ENUM", false},
              {0, "Unknown", false},
              {1, "Off", false},
              {2, "Powering up", false},
              {3, "On", false},
              {4, "Powering down", false},
              {5, "INVALID ENUM", false}});
}

// Letter case matters in these tables: registration number 4 has the text "Unknown", while numbers
// outside the range give "UNKNOWN". The casts bypass the conversion, so 4 is shown under its own
// text and not as home.
TEST(CellularEnumerations, DisplayTexts) {
  CheckTexts("RegistrationStatusString",
             [](int v) {
               return threeG::RegistrationStatusString(static_cast<threeG::RegistrationStatus>(v));
             },
             {{-1, "UNKNOWN", false},
              {0, "Not registered (not searching)", false},
              {1, "Registered (home)", false},
              {2, "Not registered (searching)", false},
              {3, "Not registered (denied)", false},
              {4, "Unknown", false},
              {5, "Registered (searching)", false},
              {6, "UNKNOWN", false}});
  CheckTexts("ModuleSIMStateStr",
             [](int v) { return threeG::ModuleSIMStateStr(static_cast<threeG::ModuleSIMState>(v)); },
             {{-1, "UNKNOWN VALUE", true},
              {0, "Error", false},
              {1, "OK", false},
              {2, "No SIM present", false},
              {3, "PIN needed", false},
              {4, "PIN incorrect", false},
              {5, "PUK needed", false},
              {6, "SIM2 needed", false},
              {7, "PUK2 needed", false},
              {8, "Unknown", false},
              {9, "UNKNOWN VALUE", true}});
  // 1 and 82 are gaps inside the table, -1 and 84 lie just outside it; all four give the fallback
  // text without an assertion.
  CheckTexts("BearerServiceSpeedsStr",
             [](int v) {
               return threeG::BearerServiceSpeedsStr(static_cast<threeG::BearerServiceSpeeds>(v));
             },
             {{-1, "INVALILD SPEED", false},
              {0, "autobaud", false},
              {1, "INVALILD SPEED", false},
              {7, "V.32 9600bps", false},
              {12, "V.34 9600bps", false},
              {14, "V.34 14400bps", false},
              {71, "V.110 9600bps", false},
              {75, "V.110 14400bps", false},
              {80, "V.110 28800bps", false},
              {81, "V.110 38400bps", false},
              {82, "INVALILD SPEED", false},
              {83, "V.110 56000bps", false},
              {84, "INVALILD SPEED", false}});
  CheckTexts("GsmFrequencyString",
             [](int v) { return threeG::GsmFrequencyString(static_cast<threeG::GsmFrequency>(v)); },
             {{-1, "Unknown", true},
              {0, "GSM 450", false},
              {1, "GSM 480", false},
              {2, "GSM 750", false},
              {3, "GSM 850", false},
              {4, "GSM 900", false},
              {5, "GSM 1800", false},
              {6, "GSM 1900", false},
              {7, "Unknown", true}});
}

TEST(CellularEnumerations, UmtsBandTexts) {
  std::vector<TextCase> cases = {
      {1, "UMTS 2100", false},          {2, "UMTS 1900 PCS", false},
      {3, "UMTS 1800 DCS", false},      {4, "UMTS AWS-1", false},
      {5, "UMTS 850", false},           {6, "UMTS 850 Japan", false},
      {7, "UMTS 2600", false},          {8, "UMTS 900", false},
      {9, "UMTS 1800 Japan", false},    {10, "UMTS AWS=1+", false},
      {11, "UMTS 1500 Lower", false},   {12, "UMTS 700 a", false},
      {13, "UMTS 700 c", false},        {14, "UMTS 700 PS", false},
      {19, "UMTS 800 Japan", false},    {20, "UMTS 800 DD", false},
      {21, "UMTS 1500 Upper", false},   {22, "UMTS 3500", false},
      {25, "UMTS 1900+", false},        {26, "UMTS 850+", false},
      {32, "UMTS 1500 L-band", false},  {33, "UMTS TD 1900", false},
      {34, "UMTS TD 2000", false},      {35, "UMTS TD PCS Lower", false},
      {36, "UMTS TD PCS Upper", false}, {37, "UMTS TD PCS Center gap", false},
      {38, "UMTS TD  2600", false},     {39, "UMTS TD 1900+", false},
      {40, "UMTS TD 2300", false},
  };
  // Both ends of each gap in the numbering are tried: 15 and 18, 23 and 24, 27 and 31. The rest
  // lie just outside the table, and all must assert.
  for (int missing : {-1, 0, 15, 18, 23, 24, 27, 31, 41}) cases.push_back({missing, "Unknown", true});
  CheckTexts("UmtsBandString",
             [](int v) { return threeG::UmtsBandString(static_cast<threeG::UmtsBand>(v)); }, cases);
}

// The bands form three unbroken runs, so each array holds only texts and the number follows from
// the position. Inserting or removing an entry shifts every later band of that run.
TEST(CellularEnumerations, LteBandTexts) {
  const char* const fdd[] = {"LTE 2100", "LTE 1900", "LTE 1800", "LTE 1700", "LTE 850",
                             "LTE 800",  "LTE 2600", "LTE 900",  "LTE 1800", "LTE 1700",
                             "LTE 1500", "LTE 700",  "LTE 700",  "LTE 700"};
  const char* const upper[] = {"LTE 700",  "LTE 800",  "LTE 800",  "LTE 800",
                               "LTE 1500", "LTE 3500", "LTE 2000", "LTE 1600",
                               "LTE 1900", "LTE 850",  "LTE 800",  "LTE 700",
                               "LTE 700",  "LTE 2300", "LTE 450",  "LTE 1400"};
  const char* const tdd[] = {"LTE TDD 2100", "LTE TDD 2100", "LTE TDD 1900", "LTE TDD 1900",
                             "LTE TDD 1900", "LTE TDD 2600", "LTE TDD 1900", "LTE TDD 2300",
                             "LTE TDD 2500", "LTE TDD 3500", "LTE TDD 3700", "LTE TDD 700"};
  std::vector<TextCase> cases;
  // Bands 1 to 14. The count must match the array's length.
  for (int i = 0; i < 14; ++i) cases.push_back({1 + i, fdd[i], false});
  // Bands 17 to 32: index 0 is band 17 and index 15 is band 32, "LTE 1400".
  for (int i = 0; i < 16; ++i) cases.push_back({17 + i, upper[i], false});
  // Bands 33 to 44, directly after the previous run.
  for (int i = 0; i < 12; ++i) cases.push_back({33 + i, tdd[i], false});
  // 15 and 16 are the gap between the first two runs, and 45 is the first number past the last.
  for (int missing : {-1, 0, 15, 16, 45}) cases.push_back({missing, "Unknown", true});
  CheckTexts("LteBandString",
             [](int v) { return threeG::LteBandString(static_cast<threeG::LteBand>(v)); }, cases);
}

}  // namespace
