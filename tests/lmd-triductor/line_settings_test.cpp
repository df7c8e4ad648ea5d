/*
 * Checks how sets of ADSL, VDSL and capability numbers become two bit masks, a profile byte and
 * two flags, and what is printed when a set is refused. The enumerations behind those numbers are
 * tested for range, conversion and titles. The last part tests the driver's constants object,
 * which offers, defaults, validates and translates the same sets; values from its catalogue are
 * fed back into its validation, so the two must agree. Printed text is caught with gtest's
 * capture, which allows one capture at a time: each must be fetched before the next begins.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lmd-triductor/lmd-triductor-const.h"

namespace {

using namespace kv::lmd;
using namespace kv::lmd::module::triductor;
using testing::MatchesRegex;

// A soft assertion of this unit in the named function, as printed.
std::string Assertion(const std::string& function) {
  // The source line number is left open so that edits to the unit do not break the tests. The
  // parentheses and dots are escaped because they are meant literally. MatchesRegex compares the
  // whole text, so one such piece stands for exactly one assertion and pieces are joined in
  // printing order.
  return "ASSERT FAILED: \tlmd-triductor/lmd-triductor-const:[0-9]+ " + function + "\\(\\.\\.\\.\\)\n";
}

// Closes the output of a refused conversion, after the line with the reason. It holds no special
// regular expression characters, so it serves both in patterns and in exact comparisons.
const char kFailed[] = "Failed ModulationAnnex Conversions\n";

// ---- conversion of the three sets ----

struct ConversionCase {
  const char* what;
  std::set<int> adsl;
  std::set<int> vdsl;
  std::set<int> capabilities;
  bool result;
  unsigned maskA;
  unsigned maskB;
  unsigned profile;
  bool bitswap;
  bool seamlessRateAdaption;
  std::string printed;  // a regular expression over everything printed
};

TEST(ConvertModulationAnnexCapability, Table) {
  const std::string adslFailed = std::string("Failed ADSL Capabilities\n") + kFailed;
  const std::string vdslFailed = std::string("Failed VDSL Capabilities\n") + kFailed;
  const std::string noProfile = std::string("VDSL Profile is required\n") + kFailed;
  const std::string adslAssert = Assertion("ConvertTriductorADSL");
  const std::string vdslAssert = Assertion("ConvertTriductorVDSL");

  // In the defaults, ADSL 4 gives 0x400 in mask A; ADSL 10 gives 0x10000 in mask B, where VDSL 0,
  // 1 and 2 add 0x7, making 0x10007. Profiles 10, 12 and 13 give 0x10 + 0x40 + 0x80 = 0xD0. The
  // failing rows fix the order of work: a bad ADSL set stops before VDSL, a missing profile is
  // reported before a rejected annex, and capabilities stay false after a failure. Bits found
  // before the failure remain in the outputs, so a caller must look at the result first.
  const ConversionCase cases[] = {
      {"defaults", {4, 10}, {0, 1, 2, 10, 12, 13}, {0, 1},
       true, 0x400, 0x10007, 0xD0, true, true, ""},
      {"all sets empty", {}, {}, {}, true, 0, 0, 0, false, false, ""},
      {"every ADSL value", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {}, {},
       true, 0x15011440, 0x4C050500, 0, false, false, ""},
      {"every offered VDSL value", {}, {0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13}, {},
       true, 0, 0x7, 0xFF, false, false, ""},
      {"a profile without an annex", {}, {6}, {}, true, 0, 0, 0x01, false, false, ""},
      {"ADSL and VDSL bits share mask B", {13}, {2, 7}, {}, true, 0, 0x404, 0x02, false, false, ""},
      {"capabilities beyond 0 and 1 are ignored", {}, {}, {1, 5}, true, 0, 0, 0, false, true, ""},
      {"negative capability ignored", {}, {}, {-3, 0}, true, 0, 0, 0, true, false, ""},

      {"missing profile", {}, {0}, {}, false, 0, 0x1, 0, false, false, noProfile},
      {"missing profile is told before a rejected value", {}, {0, 3}, {}, false, 0, 0x1, 0, false, false,
       noProfile},
      {"rejected VDSL value", {}, {3, 10}, {}, false, 0, 0, 0x10, false, false, vdslFailed},
      {"every G.Vector annex rejected", {}, {4, 5, 6}, {}, false, 0, 0, 0x01, false, false, vdslFailed},
      {"VDSL value out of range", {}, {14, 6}, {0}, false, 0, 0, 0x01, false, false,
       vdslAssert + vdslFailed},
      // 266 is 10 in 8 bits: the whole value is checked, not its low byte.
      {"VDSL value beyond a byte", {}, {0, 6, 266}, {}, false, 0, 0x1, 0x01, false, false,
       vdslAssert + vdslFailed},
      {"out-of-range ADSL value, VDSL set not examined", {14}, {3}, {0}, false, 0, 0, 0, false, false,
       adslAssert + adslFailed},
      {"each bad ADSL value reported, the good ones still converted", {-1, 0, 14}, {0, 6}, {1},
       false, 0x4000000, 0, 0, false, false, adslAssert + adslAssert + adslFailed},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // None of these starting values is expected by a row, so an output that the conversion leaves
    // unwritten shows up, on failure as well as on success.
    unsigned maskA = 0xDEAD;
    unsigned maskB = 0xBEEF;
    unsigned char profile = 0x5A;
    bool bitswap = true;
    // Starts as the opposite of what the row expects, so the conversion has to write it in every
    // row.
    bool seamlessRateAdaption = !c.seamlessRateAdaption;
    testing::internal::CaptureStdout();
    bool result = ConvertModulationAnnexCapability("test", c.adsl, c.vdsl, c.capabilities, maskA, maskB,
                                                   profile, bitswap, seamlessRateAdaption);
    // The capture ends before the first expectation, so that gtest's own failure messages do not
    // get into the text being matched.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.maskA, maskA) << std::hex << maskA;
    EXPECT_EQ(c.maskB, maskB) << std::hex << maskB;
    EXPECT_EQ(c.profile, profile) << std::hex << unsigned(profile);
    EXPECT_EQ(c.bitswap, bitswap);
    EXPECT_EQ(c.seamlessRateAdaption, seamlessRateAdaption);
    EXPECT_THAT(printed, MatchesRegex(c.printed)) << printed;

    // Validation has no outputs to compare, but must return the same result and print the same
    // text as the conversion.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.result, ValidateModulationAnnexCapability("test", c.adsl, c.vdsl, c.capabilities));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(c.printed));
  }
}

// Each value alone sets its own bit and nothing else. A VDSL annex is given
// profile 8a (0x01) so that it converts.
TEST(ConvertModulationAnnexCapability, OneBitPerValue) {
  struct Bit {
    int value;
    unsigned maskA;
    unsigned maskB;
    unsigned profile;
  };
  const Bit adsl[] = {
      {0, 0x4000000, 0, 0},  {1, 0x10000000, 0, 0}, {2, 0x1000000, 0, 0}, {3, 0x10000, 0, 0},
      {4, 0x400, 0, 0},      {5, 0x1000, 0, 0},     {6, 0x40, 0, 0},      {7, 0, 0x4000000, 0},
      {8, 0, 0x8000000, 0},  {9, 0, 0x40000000, 0}, {10, 0, 0x10000, 0},  {11, 0, 0x40000, 0},
      {12, 0, 0x100, 0},     {13, 0, 0x400, 0},
  };
  // Annex value n sets bit n of mask B, and profile value n sets bit n - 6 of the profile byte: 10
  // gives 1 << 4 = 0x10. Values 3 to 5 are absent because the conversion refuses them.
  const Bit vdsl[] = {
      {0, 0, 0x1, 0x01},  {1, 0, 0x2, 0x01},  {2, 0, 0x4, 0x01},  {6, 0, 0, 0x01},
      {7, 0, 0, 0x02},    {8, 0, 0, 0x04},    {9, 0, 0, 0x08},    {10, 0, 0, 0x10},
      {11, 0, 0, 0x20},   {12, 0, 0, 0x40},   {13, 0, 0, 0x80},
  };
  // The outputs start uninitialised and are read only after a successful conversion, which must
  // therefore have written them. The ASSERT leaves just this lambda, so the loops go on with the
  // next value.
  auto check = [](const std::set<int>& a, const std::set<int>& v, const Bit& b) {
    unsigned maskA, maskB;
    unsigned char profile;
    bool bitswap, sra;
    ASSERT_TRUE(ConvertModulationAnnexCapability("test", a, v, {}, maskA, maskB, profile, bitswap, sra));
    EXPECT_EQ(b.maskA, maskA);
    EXPECT_EQ(b.maskB, maskB);
    EXPECT_EQ(b.profile, profile);
  };
  for (const Bit& b : adsl) {
    SCOPED_TRACE("ADSL " + std::to_string(b.value));
    check({b.value}, {}, b);
  }
  for (const Bit& b : vdsl) {
    SCOPED_TRACE("VDSL " + std::to_string(b.value));
    check({}, b.value < 6 ? std::set<int>{b.value, 6} : std::set<int>{b.value}, b);
  }
}

TEST(IsVDSLConfigured, AnnexesOnly) {
  struct Case {
    std::set<int> vdsl;
    bool configured;
  };
  // An annex counts even if the conversion would refuse it: 5 is a G.Vector annex and still gives
  // true. Profiles alone do not count, and neither do numbers outside the range; {10, 4} is true
  // because of the 4.
  const Case cases[] = {
      {{}, false},   {{0}, true},       {{2}, true},       {{5}, true},       {{6, 13}, false},
      {{-1}, false}, {{14, 99}, false}, {{10, 4}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.configured, IsVDSLConfigured(c.vdsl)) << testing::PrintToString(c.vdsl);
  }
}

// ---- enumerations ----

constexpr int kUntouched = 4242;

// An enumeration's range check and conversion, the stored value as an int.
struct EnumCase {
  // Hides the enumeration's type and the conversion's parameter type behind int, so that
  // differently typed functions fit in one table. The field last is the highest valid value; the
  // range starts at 0.
  const char* name;
  bool (*validate)(int);
  std::function<bool(int, int&)> convert;
  int last;
};

template <typename E, typename V>
EnumCase Case(const char* name, bool (*validate)(int), bool (*convert)(V, E&), int last) {
  auto wrapped = [convert](int value, int& stored) {
    // The target starts with a number outside the tested ranges, so the stored value tells a
    // refused conversion that left it alone from one that wrote a default.
    E target = static_cast<E>(kUntouched);
    bool ok = convert(static_cast<V>(value), target);
    stored = target;
    return ok;
  };
  return EnumCase{name, validate, wrapped, last};
}

TEST(LineEnumerations, RangeAndConversion) {
  const EnumCase cases[] = {
      Case("BndModulationSettings", ValidateBndModulationSettings, ConvertBndModulationSettings, 7),
      Case("AnnexSettings", ValidateAnnexSettings, ConvertAnnexSettings, 7),
      Case("VDSLProfileSettings", ValidateVDSLProfileSettings, ConvertVDSLProfileSettings, 7),
      Case("BndCapabilitySettings", ValidateBndCapabilitySettings, ConvertBndCapabilitySettings, 1),
      Case("Layer2Framing", ValidateLayer2Framing, ConvertLayer2Framing, 1),
      Case("ADSLModulationSettings", ValidateADSLModulationSettings, ConvertADSLModulationSettings, 13),
      Case("VDSLSettings", ValidateVDSLSettings, ConvertVDSLSettings, 13),
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs one past the end: for Layer2Framing, with last = 1, values 0 and 1 are stored and 2
    // must leave 4242.
    for (int value = 0; value <= c.last + 1; ++value) {
      const bool valid = value <= c.last;
      EXPECT_EQ(valid, c.validate(value)) << value;
      int stored = 0;
      EXPECT_EQ(valid, c.convert(value, stored)) << value;
      EXPECT_EQ(valid ? value : kUntouched, stored) << value;
    }
    // Only the range check gets -1, because it takes an int; a conversion with an 8-bit parameter
    // would see a different number after the cast.
    EXPECT_FALSE(c.validate(-1));
    EXPECT_FALSE(c.validate(255));
  }
  // The 8-bit conversions see a byte from the chip: the top of its range
  // is refused.
  VDSLProfileSettings profile = VDSLProfile30A;
  EXPECT_FALSE(ConvertVDSLProfileSettings(255, profile));
  EXPECT_EQ(VDSLProfile30A, profile);
  VDSLSettings setting = VDSLSettingProfile30a;
  EXPECT_FALSE(ConvertVDSLSettings(255, setting));
  EXPECT_EQ(VDSLSettingProfile30a, setting);
}

struct TitleCase {
  int value;
  const char* title;
};

void CheckTitles(const char* name, const std::function<std::string(int)>& title,
                 const std::vector<TitleCase>& cases) {
  SCOPED_TRACE(name);
  for (const TitleCase& c : cases) {
    // Captured for each value to show that the fallback to the first title is silent, unlike the
    // soft assertion for unknown ADSL and VDSL values.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.title, title(c.value)) << c.value;
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.value;
  }
}

// Out of range, each shows the title of its value 0.
TEST(LineEnumerations, Titles) {
  CheckTitles("BndModulationSettings",
              [](int v) { return BndModulationSettingsString(static_cast<BndModulationSettings>(v)); },
              {{0, "T.1.413"}, {1, "G.DMT"}, {2, "G.lite"}, {3, "ADSL 2"}, {4, "G.992.4"},
               {5, "ADSL 2+"}, {6, "VDSL 2"}, {7, "G.Vector"}, {8, "T.1.413"}, {-1, "T.1.413"}});
  CheckTitles("AnnexSettings", [](int v) { return AnnexSettingsString(static_cast<AnnexSettings>(v)); },
              {{0, "ANNEX A"}, {1, "ANNEX B"}, {2, "ANNEX C"}, {3, "ANNEX I"}, {4, "ANNEX J"},
               {5, "ANNEX L1"}, {6, "ANNEX L2"}, {7, "ANNEX M"}, {8, "ANNEX A"}, {-7, "ANNEX A"}});
  CheckTitles("VDSLProfileSettings",
              [](int v) { return VDSLProfileSettingsString(static_cast<VDSLProfileSettings>(v)); },
              {{0, "PROFILE 8A"}, {1, "PROFILE 8B"}, {2, "PROFILE 8C"}, {3, "PROFILE 8D"},
               {4, "PROFILE 12A"}, {5, "PROFILE 12B"}, {6, "PROFILE 17A"}, {7, "PROFILE 30A"},
               {8, "PROFILE 8A"}, {255, "PROFILE 8A"}});
  CheckTitles("BndCapabilitySettings",
              [](int v) { return BndCapabilitySettingsString(static_cast<BndCapabilitySettings>(v)); },
              {{0, "Bitswap"}, {1, "Seamless Rate Adaption"}, {2, "Bitswap"}, {-1, "Bitswap"}});
  CheckTitles("Layer2Framing", [](int v) { return Layer2FramingString(static_cast<Layer2Framing>(v)); },
              {{0, "ATM"}, {1, "PTM"}, {2, "ATM"}, {-1, "ATM"}});
  // This table and the next stop at 13, since their functions do not fall back to the first title
  // beyond it.
  CheckTitles("ADSLModulationSettings",
              [](int v) { return ADSLModulationSettingsString(static_cast<ADSLModulationSettings>(v)); },
              {{0, "G.DMT Annex A"}, {1, "G.DMT Annex B"}, {2, "T.1.413"}, {3, "G.lite Annex A"},
               {4, "ADSL 2 Annex A"}, {5, "ADSL 2 Annex B"}, {6, "ADSL 2 Annex J"},
               {7, "ADSL 2 Annex L1"}, {8, "ADSL 2 Annex L2"}, {9, "ADSL 2 Annex M"},
               {10, "ADSL 2+ Annex A"}, {11, "ADSL 2+ Annex B"}, {12, "ADSL 2+ Annex J"},
               {13, "ADSL 2+ Annex M"}});
  CheckTitles("VDSLSettings", [](int v) { return VDSLSettingsString(static_cast<VDSLSettings>(v)); },
              {{0, "VDSL 2 Annex A"}, {1, "VDSL 2 Annex B"}, {2, "VDSL 2 Annex C"},
               {3, "G.Vector Annex A"}, {4, "G.Vector Annex B"}, {5, "G.Vector Annex C"},
               {6, "PROFILE 8A"}, {7, "PROFILE 8B"}, {8, "PROFILE 8C"}, {9, "PROFILE 8D"},
               {10, "PROFILE 12A"}, {11, "PROFILE 12B"}, {12, "PROFILE 17A"}, {13, "PROFILE 30A"}});
}

// The ADSL and VDSL titles tell an unknown value apart, after a soft
// assertion.
TEST(LineEnumerations, UnknownSetValues) {
  // The first two lie just outside the range 0 to 13. As the whole output is matched, exactly one
  // assertion may be printed per title.
  for (int value : {-1, 14, 1000}) {
    SCOPED_TRACE(value);
    testing::internal::CaptureStdout();
    EXPECT_EQ("UNKNOWN", ADSLModulationSettingsString(static_cast<ADSLModulationSettings>(value)));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                MatchesRegex(Assertion("ADSLModulationSettingsString")));
    testing::internal::CaptureStdout();
    EXPECT_EQ("UNKNOWN", VDSLSettingsString(static_cast<VDSLSettings>(value)));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex(Assertion("VDSLSettingsString")));
  }
}

// ---- the driver's constants ----

class TriductorConstTest : public testing::Test {
 protected:
  TriductorConst constants{"DSL", "DSL", "ppp0"};
  // The tests call through the interface wherever it has the method, so they check the overrides
  // that a user of ModuleConstIf reaches. The reference is declared after the object it refers to
  // because members are initialised in that order.
  const kv::lmd::module::ModuleConstIf& contract = constants;
};

TEST_F(TriductorConstTest, NamesAndEndpoints) {
  EXPECT_EQ("DSL", contract.Name());
  EXPECT_EQ("DSL", contract.ShortName());
  EXPECT_EQ("lmd-triductor", contract.ServiceName());
  EXPECT_EQ("Triductor", contract.ObjectName());
  EXPECT_EQ("ipc:///var/run/triductor.ipc", contract.GetEndpoints().CommandEndpoint());
  EXPECT_EQ("ipc:///var/run/triductor.notify.ipc", contract.GetEndpoints().NotificationEndpoint());
  EXPECT_EQ(1537u, contract.GetCapabilities());
  EXPECT_EQ(1u, contract.GetMaxPacketIndex());
  EXPECT_EQ("ppp0", contract.GetUnixPacketInterfaceName());
  EXPECT_EQ("", contract.PhysicalLayerSelectionEnum());
  EXPECT_EQ("eth1", constants.GetPacketStreamBaseInterfaceName());
  EXPECT_EQ("eth1.3", constants.GetPacketStreamVlanName(3));
  // The largest 32-bit number must come out unsigned and in full, not as -1 or cut short.
  EXPECT_EQ("eth1.4294967295", constants.GetPacketStreamVlanName(4294967295u));

  // The fixture passes the same text for both names, so only distinct arguments can show that they
  // are not swapped.
  TriductorConst other("Line", "L", "ppp1");
  EXPECT_EQ("Line", other.Name());
  EXPECT_EQ("L", other.ShortName());
  EXPECT_EQ("ppp1", other.GetUnixPacketInterfaceName());
}

TEST_F(TriductorConstTest, ChipLinks) {
  EXPECT_STREQ("TriductorSM", kTriductorSocketManagerName);
  EXPECT_STREQ("TriControl", kControlChannelName);
  EXPECT_STREQ("TriDiag", kDiagnosticChannelName);
  EXPECT_STREQ("eth1", kTriductorBaseInterfaceName);
  // The range is taken from the array's own size, so a trailing NUL or a missing byte would make
  // the vectors differ.
  const std::vector<unsigned char> mac(TRI_MAC, TRI_MAC + sizeof(TRI_MAC));
  EXPECT_EQ((std::vector<unsigned char>{0x06, 0x05, 0x04, 0x03, 0x02, 0x01}), mac);
  EXPECT_EQ(0x8889, kControlEtherType);
  EXPECT_EQ(0x888A, kDiagnosticEtherType);
}

struct CatalogueCase {
  int group;
  const char* title;
  std::vector<std::pair<int, std::string>> entries;
};

TEST_F(TriductorConstTest, Catalogue) {
  // Entries with value -1 are headings within a group, not settings. The VDSL group leaves out 3
  // to 5, the G.Vector annexes that the conversion refuses. A group outside 0 to 2 has an empty
  // title and yields an empty list.
  const CatalogueCase cases[] = {
      {0,
       "ADSL Settings",
       {{-1, "Modulation Settings"},
        {0, "G.dmt (ADSL 1) Annex A"},
        {1, "G.dmt (ADSL 1) Annex B"},
        {2, "T1.413"},
        {3, "G.lite Annex A"},
        {4, "ADSL 2 Annex A"},
        {5, "ADSL 2 Annex B"},
        {6, "ADSL 2 Annex J"},
        {7, "ADSL 2 Annex L1"},
        {8, "ADSL 2 Annex L2"},
        {9, "ADSL 2 Annex M"},
        {10, "ADSL 2+ Annex A"},
        {11, "ADSL 2+ Annex B"},
        {12, "ADSL 2+ Annex J"},
        {13, "ADSL 2+ Annex M"}}},
      {1,
       "VDSL Settings",
       {{-1, "Modulation Settings"},
        {0, "VDSL 2 Annex A"},
        {1, "VDSL 2 Annex B"},
        {2, "VDSL 2 Annex C"},
        {-1, "Profile Settings"},
        {6, "Profile 8a"},
        {7, "Profile 8b"},
        {8, "Profile 8c"},
        {9, "Profile 8d"},
        {10, "Profile 12a"},
        {11, "Profile 12b"},
        {12, "Profile 17a"},
        {13, "Profile 30a"}}},
      {2, "Capability Settings", {{0, "Bitswap"}, {1, "Seamless Rate Adaption"}}},
      {3, "", {}},
      {-1, "", {}},
  };
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(c.title, contract.PhysicalLayerSelectTitle(c.group));
    // The stale entry must vanish, which shows that the list is replaced, not appended to, even
    // for an unknown group.
    std::vector<PhysicalLayerParameter> out{{99, "stale"}};
    contract.GetAllPhysicalLayerParameters(c.group, out);
    std::vector<std::pair<int, std::string>> got;
    for (const PhysicalLayerParameter& p : out) got.emplace_back(p.Value(), p.Title());
    EXPECT_EQ(c.entries, got);
  }
}

// Every value the catalogue offers converts on its own (with a profile for
// a VDSL annex), so a caller picking from it is never refused.
TEST_F(TriductorConstTest, EveryOfferedValueConverts) {
  std::vector<PhysicalLayerParameter> out;
  for (int group = 0; group < 2; ++group) {
    contract.GetAllPhysicalLayerParameters(group, out);
    for (const PhysicalLayerParameter& p : out) {
      // Headings carry -1, which the conversion would refuse as out of range.
      if (p.Value() < 0) continue;
      std::set<int> adsl, vdsl;
      (group == 0 ? adsl : vdsl).insert(p.Value());
      // An annex needs a profile beside it, so annex 1 is tried as {1, 6}. For a profile entry
      // this only adds a second profile, or nothing when the entry is 6 itself.
      if (group == 1) vdsl.insert(VDSLSettingProfile8a);
      EXPECT_TRUE(contract.ValidatePhysicalLayerParameters(PhysicalLayerSelection(0), adsl, vdsl, {}))
          << group << " " << p.Title();
    }
  }
}

TEST_F(TriductorConstTest, DefaultsAndValidation) {
  // None of these starting values may survive: the defaults replace the sets instead of adding to
  // them.
  PhysicalLayerSelection selection = PhysicalLayerSelection(3);
  std::set<int> adsl{99}, vdsl{99}, capabilities{99};
  contract.GetPhysicalLayerDefaults(selection, adsl, vdsl, capabilities);
  EXPECT_EQ(0, selection);
  EXPECT_EQ((std::set<int>{4, 10}), adsl);
  EXPECT_EQ((std::set<int>{0, 1, 2, 10, 12, 13}), vdsl);
  EXPECT_EQ((std::set<int>{0, 1}), capabilities);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(contract.ValidatePhysicalLayerParameters(selection, adsl, vdsl, capabilities));
  // The sets are the valid defaults, so the selection alone causes the refusal, and unlike a bad
  // set it prints nothing.
  for (int other : {1, 2, 4, -1})
    EXPECT_FALSE(contract.ValidatePhysicalLayerParameters(PhysicalLayerSelection(other), adsl, vdsl,
                                                          capabilities))
        << other;
  EXPECT_EQ("", testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  EXPECT_FALSE(contract.ValidatePhysicalLayerParameters(selection, adsl, {0}, capabilities));
  EXPECT_EQ(std::string("VDSL Profile is required\n") + kFailed, testing::internal::GetCapturedStdout());
}

TEST_F(TriductorConstTest, TranslateKeepsOnlyTriductorSettings) {
  for (int moduleType : {17, 9, 0, 19, -1, 1000}) {
    SCOPED_TRACE(moduleType);
    // For module type 17 the settings pass through unchecked: selection 2 is kept, although
    // validation accepts only 0, and the empty capability set stays empty. For the other types
    // listed, selection and sets are replaced by the same values that GetPhysicalLayerDefaults
    // gives.
    PhysicalLayerSelection selection = PhysicalLayerSelection(2);
    std::set<int> adsl{1}, vdsl{7}, capabilities{};
    contract.TranslatePhysicalLayerFrom(moduleType, selection, adsl, vdsl, capabilities);
    if (moduleType == 17) {
      EXPECT_EQ(2, selection);
      EXPECT_EQ((std::set<int>{1}), adsl);
      EXPECT_EQ((std::set<int>{7}), vdsl);
      EXPECT_EQ((std::set<int>{}), capabilities);
    } else {
      EXPECT_EQ(0, selection);
      EXPECT_EQ((std::set<int>{4, 10}), adsl);
      EXPECT_EQ((std::set<int>{0, 1, 2, 10, 12, 13}), vdsl);
      EXPECT_EQ((std::set<int>{0, 1}), capabilities);
    }
  }
}

}  // namespace
