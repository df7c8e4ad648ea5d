// The Aztech module's constants, its physical-layer catalogue and defaults,
// the VLAN interface naming, and the conversion of the chosen settings into
// the band bitmap and line-option flags, with the lines each refusal prints.

#include "lmd-aztech/lmd-aztech-const.h"

#include <climits>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kv::lmd;
using namespace kv::lmd::module;
using namespace kv::lmd::module::aztech;

using Catalogue = std::vector<std::pair<int, std::string>>;

// The vector starts with an entry that belongs to no catalogue. It must be gone afterwards, so the
// call has to replace the contents even for an unknown selection, where the result is empty.
Catalogue Entries(const AztechConst& constants, int selection) {
  std::vector<PhysicalLayerParameter> parameters{{99, "left over"}};
  constants.GetAllPhysicalLayerParameters(selection, parameters);
  Catalogue out;
  for (const PhysicalLayerParameter& p : parameters) out.emplace_back(p.Value(), p.Title());
  return out;
}

// Captured standard output with the line numbers of failed assertions
// replaced by "N", so that a table can hold the whole text.
class Printed {
 public:
  // Capturing runs from construction until Text is called, and GoogleTest allows one capture of
  // stdout at a time. Text must therefore be called exactly once on each object, and before the
  // next Printed is made.
  Printed() { testing::internal::CaptureStdout(); }
  std::string Text() {
    std::string out = testing::internal::GetCapturedStdout();
    // Turns "lmd-aztech/lmd-aztech-const:123 " into "lmd-aztech/lmd-aztech-const:N ", so the
    // expected texts survive edits that move an assertion in the source.
    return std::regex_replace(out, std::regex("(lmd-aztech/lmd-aztech-const):[0-9]+ "), "$1:N ");
  }
};

// The expected texts are joined in print order: a value out of range gives the assertion line
// first and then the refusal line. The "Caller" in the last text is the name the tests pass as
// first argument.
const std::string kModulationAssert =
    "ASSERT FAILED: \tlmd-aztech/lmd-aztech-const:N ConvertAztechModulation(...)\n";
const std::string kAnnexAssert = "ASSERT FAILED: \tlmd-aztech/lmd-aztech-const:N ConvertAztechAnnex(...)\n";
const std::string kNoModulation = "Unable to convert Modulation\n";
const std::string kNoAnnex = "Unable to convert Annex\n";
const std::string kNoCapability = "Unable to convert Capability\n";
const std::string kBadCombination = "Caller: Invalid mode/annex combination\n";

TEST(AztechConst, Identity) {
  const AztechConst constants("DSL line", "DSL");
  EXPECT_EQ("DSL line", constants.Name());
  EXPECT_EQ("DSL", constants.ShortName());
  EXPECT_EQ("lmd-aztech", constants.ServiceName());
  EXPECT_EQ("Aztech", constants.ObjectName());
  EXPECT_EQ("ipc:///var/run/aztech.ipc", constants.GetEndpoints().CommandEndpoint());
  EXPECT_EQ("ipc:///var/run/aztech.notify.ipc", constants.GetEndpoints().NotificationEndpoint());
  EXPECT_EQ(1025u, constants.GetCapabilities());
  EXPECT_EQ(1u, constants.GetMaxPacketIndex());
  EXPECT_EQ("eth1.1", constants.GetUnixPacketInterfaceName());
  EXPECT_EQ("", constants.PhysicalLayerSelectionEnum());
}

// Titles exist for 0 to 2. Any other number tried here, the extremes of int included, gives an
// empty title.
TEST(AztechConst, SelectionTitles) {
  const AztechConst constants("DSL", "DSL");
  const std::pair<int, const char*> cases[] = {
      {INT_MIN, ""}, {-1, ""}, {0, "Modulation Settings"}, {1, "Annex Settings"},
      {2, "Capability Settings"}, {3, ""}, {INT_MAX, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, constants.PhysicalLayerSelectTitle(c.first)) << c.first;
}

// The offered order is not the numeric one: modulation starts with 1 and has 0 in third place, and
// annex starts with 2. Modulation 4 is missing here although the enumeration knows it, because a
// conversion refuses it.
TEST(AztechConst, CatalogueEntriesInOfferedOrder) {
  const AztechConst constants("DSL", "DSL");
  const std::pair<int, Catalogue> cases[] = {
      {0, {{1, "G.DMT"}, {2, "G.lite"}, {0, "T.1.413"}, {3, "ADSL 2"}, {5, "ADSL 2+"}}},
      {1, {{2, "ANNEX A"}, {0, "ANNEX L"}, {1, "ANNEX M"}}},
      {2,
       {{0, "Bitswap"},
        {1, "Seamless Rate Adaption"},
        {2, "PhyR (Impulse Noise Protection)"},
        {3, "High Stability (Increased SNR)"}}},
      {3, {}},
      {-1, {}},
      {INT_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Entries(constants, c.first)) << "selection " << c.first;
}

// Each setting is tried with partners that do not cause a refusal themselves. The annexes are
// paired with ADSL 2+ because Annex M is refused together with modulations 0, 1 and 2.
TEST(AztechConst, EveryOfferedSettingConverts) {
  const AztechConst constants("DSL", "DSL");
  for (const auto& entry : Entries(constants, 0)) {
    Printed printed;
    EXPECT_TRUE(ValidateModulationAnnexCapability("Caller", {entry.first}, {AnnexSettingA}, {}))
        << entry.second;
    EXPECT_EQ("", printed.Text());
  }
  for (const auto& entry : Entries(constants, 1)) {
    EXPECT_TRUE(ValidateModulationAnnexCapability("Caller", {BndModulationADSL2Plus}, {entry.first}, {}))
        << entry.second;
  }
  for (const auto& entry : Entries(constants, 2)) {
    EXPECT_TRUE(ValidateModulationAnnexCapability("Caller", {BndModulationGDmt}, {AnnexSettingA},
                                                  {entry.first}))
        << entry.second;
  }
}

// A driver that renames the base interface: the VLAN name follows the
// virtual operations and is cut to 24 characters.
class LongBaseName : public AztechConst {
 public:
  LongBaseName() : AztechConst("DSL", "DSL") {}
  // The name has 26 characters, so the cut to 24 removes its last two along with the whole ".100"
  // suffix. What remains is "a-very-long-interface-na".
  std::string GetPacketStreamBaseInterfaceName() const override { return "a-very-long-interface-name"; }
  unsigned int GetPacketStreamVlanId(unsigned int index) const override { return index + 100; }
};

// The VLAN id is the index plus one. UINT_MAX - 1 is thus the largest index that does not wrap,
// and its name, with a ten-digit id, still fits within the 24 characters.
TEST(AztechConst, PacketStreamInterfaceNaming) {
  const AztechConst constants("DSL", "DSL");
  EXPECT_EQ("eth1", constants.GetPacketStreamBaseInterfaceName());
  EXPECT_EQ(1u, constants.GetPacketStreamVlanId(0));
  EXPECT_EQ(4u, constants.GetPacketStreamVlanId(3));
  EXPECT_EQ("eth1.1", constants.GetPacketStreamVlanName(0));
  EXPECT_EQ("eth1.4", constants.GetPacketStreamVlanName(3));
  EXPECT_EQ("eth1.4095", constants.GetPacketStreamVlanName(4094));
  EXPECT_EQ("eth1.4294967295", constants.GetPacketStreamVlanName(UINT_MAX - 1));

  const LongBaseName renamed;
  EXPECT_EQ("a-very-long-interface-na", renamed.GetPacketStreamVlanName(0));
  // The call through a base reference must give the shortened name as well, which shows that the
  // name is built from the overriding operations and not from the static type.
  const std::string shortened = static_cast<const AztechConst&>(renamed).GetPacketStreamVlanName(0);
  EXPECT_EQ(24u, shortened.size());
  // The stored name was made while only the Aztech operations existed.
  EXPECT_EQ("eth1.1", renamed.GetUnixPacketInterfaceName());
}

// Code that holds only the general constants interface can find the VLAN operations by a cast
// across to the mixin. The pointer form gives null when the object lacks it, hence the assertion
// before the first use.
TEST(AztechConst, VlanMixinReachedFromTheConstantsInterface) {
  const AztechConst constants("DSL", "DSL");
  const ModuleConstIf& asConst = constants;
  const auto* mixin = dynamic_cast<const ModuleUsesVlanInterfaceMixin*>(&asConst);
  ASSERT_NE(nullptr, mixin);
  EXPECT_EQ("eth1", mixin->GetPacketStreamBaseInterfaceName());
  EXPECT_EQ(2u, mixin->GetPacketStreamVlanId(1));
  EXPECT_EQ("eth1.2", mixin->GetPacketStreamVlanName(1));
}

// Shared by the tests of defaults, translation and validation. Annex M, number 1, is left out
// because the default modulations include 0, 1 and 2, and the conversion refuses that mix.
const std::set<int> kDefaultModulation{0, 1, 2, 3, 5};
const std::set<int> kDefaultAnnex{0, 2};
const std::set<int> kDefaultCapability{0, 1};

TEST(AztechConst, DefaultsReplaceWhatTheSetsHeld) {
  const AztechConst constants("DSL", "DSL");
  PhysicalLayerSelection selection = static_cast<PhysicalLayerSelection>(3);
  // None of these values is in the defaults, so a call that added to the sets instead of replacing
  // them would show.
  std::set<int> modulation{4, 7}, annex{1, 9}, capability{2, 3, 8};
  constants.GetPhysicalLayerDefaults(selection, modulation, annex, capability);
  EXPECT_EQ(PhysicalLayerSelectionFirst, selection);
  EXPECT_EQ(kDefaultModulation, modulation);
  EXPECT_EQ(kDefaultAnnex, annex);
  EXPECT_EQ(kDefaultCapability, capability);

  // The defaults have to pass the module's own validation, and silently. Changing a default set
  // without regard to the combination rules fails here.
  Printed printed;
  EXPECT_TRUE(constants.ValidatePhysicalLayerParameters(selection, modulation, annex, capability));
  EXPECT_EQ("", printed.Text());
}

// Settings stored under module type 9 are kept as they are; those of every other type tried, the
// neighbours 8 and 10 included, are replaced by the defaults. The input sets differ from the
// defaults, so keeping and replacing cannot be confused. Selection 2 survives for type 9 although
// validation accepts only 0, so translating does not validate.
TEST(AztechConst, TranslateKeepsOnlyThisModuleTypesSettings) {
  const AztechConst constants("DSL", "DSL");
  const std::set<int> modulation{3}, annex{1}, capability{2};
  for (int moduleType : {9, 0, 8, 10, 17, 19, -1, 1000}) {
    SCOPED_TRACE(moduleType);
    PhysicalLayerSelection selection = static_cast<PhysicalLayerSelection>(2);
    std::set<int> m = modulation, a = annex, c = capability;
    constants.TranslatePhysicalLayerFrom(moduleType, selection, m, a, c);
    if (moduleType == 9) {
      EXPECT_EQ(2, selection);
      EXPECT_EQ(modulation, m);
      EXPECT_EQ(annex, a);
      EXPECT_EQ(capability, c);
    } else {
      EXPECT_EQ(PhysicalLayerSelectionFirst, selection);
      EXPECT_EQ(kDefaultModulation, m);
      EXPECT_EQ(kDefaultAnnex, a);
      EXPECT_EQ(kDefaultCapability, c);
    }
  }
}

TEST(AztechConst, ValidationNeedsSelectionZeroAndConvertibleSets) {
  const AztechConst constants("DSL", "DSL");
  // The sets are the valid defaults, so the selection alone causes the refusal, and it is refused
  // without a message.
  for (int selection = 1; selection <= 4; ++selection) {
    Printed printed;
    EXPECT_FALSE(constants.ValidatePhysicalLayerParameters(static_cast<PhysicalLayerSelection>(selection),
                                                           kDefaultModulation, kDefaultAnnex,
                                                           kDefaultCapability))
        << selection;
    EXPECT_EQ("", printed.Text());
  }
  // With selection 0 the sets decide. Modulation 1 does not go with Annex M, and the message
  // starts with the name the constants were made with.
  Printed printed;
  EXPECT_FALSE(constants.ValidatePhysicalLayerParameters(PhysicalLayerSelectionFirst, {1, 5}, {1}, {}));
  EXPECT_EQ("DSL: Invalid mode/annex combination\n", printed.Text());
}

// The test's own packing of the four capability outputs into one table column. Capability number n
// has the value 1 << n, so the set {0, 1} is written as 3.
enum Flag : unsigned { kBitswap = 1, kSra = 2, kPhyR = 4, kHighStability = 8 };

// The masks and flags are compared only when ok is true. In a refused row they are placeholders,
// and the outputs are checked to be unchanged instead.
struct ConversionCase {
  std::set<int> modulation;
  std::set<int> annex;
  std::set<int> capability;
  bool ok;
  unsigned short modulationMask;
  unsigned short annexMask;
  unsigned flags;
  std::string printed;
};

// What a refused conversion must leave in the outputs.
constexpr unsigned short kUntouchedMask = 0xBEEF;

// The checks run in a fixed order and stop at the first refusal: modulation, annex, capability,
// then the combination. That is why {1, 5} with Annex M and capability 9 reports the capability.
// Modulation 4 is refused without an assertion, while numbers outside the enumeration trigger one
// first.
TEST(AztechConst, ConversionTable) {
  // Modulations 1, 2, 0, 3 and 5 have the bits 1, 2, 4, 8 and 32, so {3, 5} gives 8 + 32 = 40 and
  // all five give 47. Annex 0 has bit 16 and annex 1 bit 64. Annex 2 adds no bit, which is why {1,
  // 2} gives the same 64 as {1} and is accepted, while {0, 1} is not.
  const ConversionCase cases[] = {
      // Accepted sets.
      {{5}, {1}, {}, true, 32, 64, 0, ""},
      {{3, 5}, {1}, {3}, true, 40, 64, kHighStability, ""},
      {{5}, {1, 2}, {}, true, 32, 64, 0, ""},
      {{0, 1, 2, 3, 5}, {0, 2}, {0, 1}, true, 47, 16, kBitswap | kSra, ""},
      {{0, 1, 2, 3, 5}, {0}, {}, true, 47, 16, 0, ""},
      {{1}, {2}, {}, true, 1, 0, 0, ""},
      {{2}, {2}, {2}, true, 2, 0, kPhyR, ""},
      {{0}, {0}, {0, 1, 2, 3}, true, 4, 16, kBitswap | kSra | kPhyR | kHighStability, ""},
      {{1, 5}, {0}, {}, true, 33, 16, 0, ""},
      // Modulation refused: empty, G.992.4, out of range.
      {{}, {2}, {}, false, 0, 0, 0, kNoModulation},
      {{4}, {2}, {}, false, 0, 0, 0, kNoModulation},
      {{3, 4, 5}, {2}, {}, false, 0, 0, 0, kNoModulation},
      {{6}, {2}, {}, false, 0, 0, 0, kModulationAssert + kNoModulation},
      {{-1, 1}, {2}, {}, false, 0, 0, 0, kModulationAssert + kNoModulation},
      {{1, INT_MAX}, {2}, {}, false, 0, 0, 0, kModulationAssert + kNoModulation},
      // Annex refused: empty, out of range.
      {{1}, {}, {}, false, 0, 0, 0, kNoAnnex},
      {{1}, {3}, {}, false, 0, 0, 0, kAnnexAssert + kNoAnnex},
      {{1}, {INT_MIN, 2}, {}, false, 0, 0, 0, kAnnexAssert + kNoAnnex},
      // Capability refused; the empty set is accepted above.
      {{1}, {2}, {4}, false, 0, 0, 0, kNoCapability},
      {{1}, {2}, {0, 7}, false, 0, 0, 0, kNoCapability},
      {{1}, {2}, {-1}, false, 0, 0, 0, kNoCapability},
      // Annex M with a first-generation modulation, or with Annex L.
      {{1, 5}, {1}, {}, false, 0, 0, 0, kBadCombination},
      {{0}, {1}, {}, false, 0, 0, 0, kBadCombination},
      {{2, 3}, {1}, {0}, false, 0, 0, 0, kBadCombination},
      {{3}, {0, 1}, {}, false, 0, 0, 0, kBadCombination},
      {{0, 1, 2, 3, 5}, {0, 1, 2}, {}, false, 0, 0, 0, kBadCombination},
      // The first refusal is the only one reported.
      {{}, {}, {9}, false, 0, 0, 0, kNoModulation},
      {{1}, {}, {9}, false, 0, 0, 0, kNoAnnex},
      {{1, 5}, {1}, {9}, false, 0, 0, 0, kNoCapability},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.modulation) + " " + testing::PrintToString(c.annex) + " " +
                 testing::PrintToString(c.capability));
    unsigned short modulationMask = kUntouchedMask;
    unsigned short annexMask = kUntouchedMask;
    // Starting at true serves both outcomes: an accepted row must write false for each capability
    // not chosen, and a refused row must leave all four true.
    bool bitswap = true, sra = true, phyR = true, highStability = true;
    Printed printed;
    const bool ok = ConvertModulationAnnexCapability("Caller", c.modulation, c.annex, c.capability,
                                                     modulationMask, annexMask, bitswap, sra, phyR,
                                                     highStability);
    EXPECT_EQ(c.printed, printed.Text());
    EXPECT_EQ(c.ok, ok);
    if (c.ok) {
      EXPECT_EQ(c.modulationMask, modulationMask);
      EXPECT_EQ(c.annexMask, annexMask);
      EXPECT_EQ((c.flags & kBitswap) != 0, bitswap);
      EXPECT_EQ((c.flags & kSra) != 0, sra);
      EXPECT_EQ((c.flags & kPhyR) != 0, phyR);
      EXPECT_EQ((c.flags & kHighStability) != 0, highStability);
      // Feeds the produced masks back into the mask-level check, so the two must agree on what is
      // a valid pair.
      EXPECT_TRUE(ValidateModuluationAnnex(modulationMask, annexMask));
    } else {
      EXPECT_EQ(kUntouchedMask, modulationMask);
      EXPECT_EQ(kUntouchedMask, annexMask);
      EXPECT_TRUE(bitswap && sra && phyR && highStability);
    }

    // The first capture has ended with printed.Text() above, so a second one may start. Validation
    // must give the same verdict and the same text as the conversion, for accepted and refused
    // sets.
    Printed validated;
    EXPECT_EQ(c.ok, ValidateModulationAnnexCapability("Caller", c.modulation, c.annex, c.capability));
    EXPECT_EQ(c.printed, validated.Text());
  }
}

// The same rules on the masks. Annex bit 64 needs a modulation made of 8 and 32 only, so 40 passes
// and 9, 10 and 12 fail because of the added 1, 2 or 4. An annex of 80 is 64 + 16, both bits at
// once, and fails. A modulation of 0, with bit 16, or with a bit above 32 is refused, as is an
// unknown annex bit.
TEST(AztechConst, ModulationAnnexPairs) {
  struct Pair {
    unsigned short modulation;
    unsigned short annex;
    bool valid;
  };
  const Pair cases[] = {
      {1, 0, true},       {47, 0, true},     {47, 16, true},     {8, 64, true},     {32, 64, true},
      {40, 64, true},     {0, 0, false},     {0, 16, false},     {16, 0, false},    {48, 0, false},
      {64 | 8, 0, false}, {128 | 1, 0, false}, {0x8001, 0, false}, {1, 1, false},   {1, 32, false},
      {1, 0x100, false},  {8, 80, false},    {9, 64, false},     {10, 64, false},   {12, 64, false},
      {47, 64, false},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(c.valid, ValidateModuluationAnnex(c.modulation, c.annex))
        << c.modulation << "/" << c.annex;
  }
}

// The bitmap uses the modulation bits of the conversion, with 16 adding annex 0 and 64 adding
// annex 1; annex 2 is in every result. 8 | 64 thus gives modulation 3 with annexes 1 and 2. A
// bitmap of 0 stands for all modulations, as 63 does, while 128 is not 0 and gives none. The
// result is not validated: 127 yields a combination the conversion refuses.
TEST(AztechConst, BackwardCompatibleBandSelection) {
  struct Case {
    unsigned long bitmap;
    unsigned flags;
    std::set<int> modulation;
    std::set<int> annex;
    std::set<int> capability;
  };
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3, 5}, {0, 2}, {}},
      {63, kBitswap | kSra, {0, 1, 2, 3, 5}, {0, 2}, {0, 1}},
      {1, 0, {1}, {2}, {}},
      {2, kPhyR, {2}, {2}, {2}},
      {4, kHighStability, {0}, {2}, {3}},
      {8 | 64, 0, {3}, {1, 2}, {}},
      {127, kBitswap | kSra | kPhyR | kHighStability, {0, 1, 2, 3, 5}, {0, 1, 2}, {0, 1, 2, 3}},
      {16, 0, {}, {0, 2}, {}},
      {128, 0, {}, {2}, {}},
      {0x100 | 32, 0, {5}, {2}, {}},
      {ULONG_MAX, 0, {0, 1, 2, 3, 5}, {0, 1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitmap);
    PhysicalLayerSelection selection = static_cast<PhysicalLayerSelection>(4);
    // Values that no row expects, so each set must be emptied before it is filled, also when the
    // result is an empty set.
    std::set<int> modulation{4, 9}, annex{7}, capability{6};
    AztechBackwardCompatableBandSelection(c.bitmap, (c.flags & kBitswap) != 0, (c.flags & kSra) != 0,
                                          (c.flags & kPhyR) != 0, (c.flags & kHighStability) != 0, selection,
                                          modulation, annex, capability);
    EXPECT_EQ(PhysicalLayerSelectionFirst, selection);
    EXPECT_EQ(c.modulation, modulation);
    EXPECT_EQ(c.annex, annex);
    EXPECT_EQ(c.capability, capability);
  }
}

// Used for both enumerations below. The text of an invalid value is "UNKNOWN", and asking for it
// costs one assertion line.
struct TextCase {
  int value;
  bool valid;
  const char* text;
};

// Validity here means only that the number belongs to the enumeration. Modulation 4 passes and has
// a text, although it is not offered and a conversion refuses it.
TEST(AztechConst, ModulationEnumeration) {
  const TextCase cases[] = {
      {INT_MIN, false, "UNKNOWN"}, {-1, false, "UNKNOWN"}, {0, true, "T.1.413"}, {1, true, "G.DMT"},
      {2, true, "G.lite"},         {3, true, "ADSL 2"},    {4, true, "G.992.4"}, {5, true, "ADSL 2+"},
      {6, false, "UNKNOWN"},       {INT_MAX, false, "UNKNOWN"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.valid, ValidateBndModulationSettings(c.value));
    // 42 is outside the enumeration, so after a refusal it proves that the output was not touched.
    BndModulationSettings stored = static_cast<BndModulationSettings>(42);
    EXPECT_EQ(c.valid, ConvertBndModulationSettings(c.value, stored));
    EXPECT_EQ(c.valid ? c.value : 42, stored);
    Printed printed;
    EXPECT_EQ(c.text, BndModulationSettingsString(static_cast<BndModulationSettings>(c.value)));
    EXPECT_EQ(c.valid ? "" : "ASSERT FAILED: \tlmd-aztech/lmd-aztech-const:N BndModulationSettingsString(...)\n",
              printed.Text());
  }
}

// The numbers do not follow the letters: 0 is Annex L, 1 is Annex M and 2 is Annex A. Since other
// tests rely on these numbers for stored sets and masks, renumbering changes what they mean.
TEST(AztechConst, AnnexEnumeration) {
  const TextCase cases[] = {
      {INT_MIN, false, "UNKNOWN"}, {-1, false, "UNKNOWN"}, {0, true, "ANNEX L"},
      {1, true, "ANNEX M"},        {2, true, "ANNEX A"},   {3, false, "UNKNOWN"},
      {INT_MAX, false, "UNKNOWN"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.valid, ValidateAnnexSettings(c.value));
    AnnexSettings stored = static_cast<AnnexSettings>(42);
    EXPECT_EQ(c.valid, ConvertAnnexSettings(c.value, stored));
    EXPECT_EQ(c.valid ? c.value : 42, stored);
    Printed printed;
    EXPECT_EQ(c.text, AnnexSettingsString(static_cast<AnnexSettings>(c.value)));
    EXPECT_EQ(c.valid ? "" : "ASSERT FAILED: \tlmd-aztech/lmd-aztech-const:N AnnexSettingsString(...)\n",
              printed.Text());
  }
}

}  // namespace
