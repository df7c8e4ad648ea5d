/*
 * Turns the integers used for DSL line settings into enumerations, titles and chip bit masks.
 * Range checks, conversions and title lookups work from constant tables indexed by value. The
 * ADSL, VDSL and capability sets also take a second path, where ConvertModulationAnnexCapability
 * folds them into two masks, a profile byte and two flags; validation is that same conversion with
 * its results dropped. TriductorConst offers the catalogue and defaults whose values feed this
 * conversion.
 */
#include "lmd-triductor/lmd-triductor-const.h"

#include <cstddef>
#include <iostream>

#include "utils/factory-config.h"
#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

namespace {

// Each enumeration has a validity table indexed by value; today every value
// of each range is valid.
template <std::size_t N>
bool InTable(const bool (&valid)[N], int value) {
  // The bounds are tested before the lookup and && stops at the first failure, so the array is not
  // read outside its range: -1 fails the first test, and 8 against an eight-entry table fails the
  // second.
  return value >= 0 && static_cast<std::size_t>(value) < N && valid[value];
}

// N is deduced from the table and E from the target, and nothing ties the two together. Passing
// the table of another enumeration would compile, so each wrapper must name its own.
template <typename E, std::size_t N>
bool ConvertByTable(const bool (&valid)[N], int value, E& target) {
  if (!InTable(valid, value)) return false;
  target = static_cast<E>(value);
  return true;
}

// The title of a value, or of value 0 when the value is not valid.
template <std::size_t N, std::size_t M>
const char* TitleOrFirst(const bool (&valid)[N], const char* const (&titles)[M], int value) {
  // A title table shorter than its validity table would let an accepted value index past its end,
  // so unequal lengths stop the build.
  static_assert(N == M, "one title per value");
  // Modulation 9, for example, yields "T.1.413", the same text as a genuine 0. A caller that must
  // tell them apart has to validate first.
  return titles[InTable(valid, value) ? value : 0];
}

}  // namespace

// ---- line-status enumerations ----

namespace {

// Modulation codes as the line status carries them.
const bool kBndModulationValid[] = {true, true, true, true, true, true, true, true};
// Titles are found by position, so the order must follow the enumerator values: entry 5 is "ADSL
// 2+" because BndModulationADSL2Plus is 5. The length check in TitleOrFirst does not notice two
// swapped entries.
const char* const kBndModulationTitles[] = {
    "T.1.413",
    "G.DMT",
    "G.lite",
    "ADSL 2",
    "G.992.4",
    "ADSL 2+",
    "VDSL 2",
    "G.Vector",
};

// Annexes by the number of the one bit the line status sets.
const bool kAnnexValid[] = {true, true, true, true, true, true, true, true};
// The reported bit must be turned into its number before it comes here: 0x10 is bit 4, "ANNEX J".
// A raw 0x02 would be accepted as value 2 and show annex C instead of B.
const char* const kAnnexTitles[] = {
    "ANNEX A",
    "ANNEX B",
    "ANNEX C",
    "ANNEX I",
    "ANNEX J",
    "ANNEX L1",
    "ANNEX L2",
    "ANNEX M",
};

// Profiles as the chip's profile parameter carries them in its first byte.
const bool kVDSLProfileValid[] = {true, true, true, true, true, true, true, true};
// These values are not those of the VDSL set, where the profiles start at 6: profile 17A is 6 here
// and 12 there, so one must not be cast to the other.
const char* const kVDSLProfileTitles[] = {
    "PROFILE 8A",
    "PROFILE 8B",
    "PROFILE 8C",
    "PROFILE 8D",
    "PROFILE 12A",
    "PROFILE 12B",
    "PROFILE 17A",
    "PROFILE 30A",
};

// The capability titles are also the catalogue titles of the capability
// set.
const bool kBndCapabilityValid[] = {true, true};
const char* const kBndCapabilityTitles[] = {
    "Bitswap",
    "Seamless Rate Adaption",
};

// The chip's framing codes are 1 and 2; the host's values are 0 and 1.
const bool kLayer2FramingValid[] = {true, true};
// The chip's code has to be lowered by one first. Unshifted, its 1 (ATM) would pass as PTM and its
// 2 would be rejected.
const char* const kLayer2FramingTitles[] = {
    "ATM",
    "PTM",
};

}  // namespace

bool ValidateBndModulationSettings(int value) { return InTable(kBndModulationValid, value); }

bool ConvertBndModulationSettings(int value, BndModulationSettings& modulation) {
  return ConvertByTable(kBndModulationValid, value, modulation);
}

std::string BndModulationSettingsString(BndModulationSettings modulation) {
  return TitleOrFirst(kBndModulationValid, kBndModulationTitles, modulation);
}

bool ValidateAnnexSettings(int value) { return InTable(kAnnexValid, value); }

bool ConvertAnnexSettings(int value, AnnexSettings& annex) {
  return ConvertByTable(kAnnexValid, value, annex);
}

std::string AnnexSettingsString(AnnexSettings annex) {
  return TitleOrFirst(kAnnexValid, kAnnexTitles, annex);
}

bool ValidateVDSLProfileSettings(int value) { return InTable(kVDSLProfileValid, value); }

// The byte widens to an int from 0 to 255, so only the upper bound can reject it. A wider argument
// is narrowed before the check: 256 would arrive as 0 and convert as profile 8A.
bool ConvertVDSLProfileSettings(unsigned char value, VDSLProfileSettings& profile) {
  return ConvertByTable(kVDSLProfileValid, value, profile);
}

std::string VDSLProfileSettingsString(VDSLProfileSettings profile) {
  return TitleOrFirst(kVDSLProfileValid, kVDSLProfileTitles, profile);
}

bool ValidateBndCapabilitySettings(int value) { return InTable(kBndCapabilityValid, value); }

bool ConvertBndCapabilitySettings(int value, BndCapabilitySettings& capability) {
  return ConvertByTable(kBndCapabilityValid, value, capability);
}

std::string BndCapabilitySettingsString(BndCapabilitySettings capability) {
  return TitleOrFirst(kBndCapabilityValid, kBndCapabilityTitles, capability);
}

bool ValidateLayer2Framing(int value) { return InTable(kLayer2FramingValid, value); }

bool ConvertLayer2Framing(int value, Layer2Framing& framing) {
  return ConvertByTable(kLayer2FramingValid, value, framing);
}

std::string Layer2FramingString(Layer2Framing framing) {
  return TitleOrFirst(kLayer2FramingValid, kLayer2FramingTitles, framing);
}

// ---- values of the ADSL set ----

namespace {

// The number of entries is the upper limit of the range check, so a new ADSL value is refused
// until an entry is added here.
const bool kADSLModulationValid[] = {true, true, true, true, true, true, true,
                                     true, true, true, true, true, true, true};

// What a caller picks from (the catalogue) and what the status shows, by
// value.
struct SettingTitles {
  const char* catalogue;  // nullptr: not offered
  const char* display;
};

// Indexed by ADSLModulationSettings. AppendOffered walks the rows in this order, so it is also the
// order of the catalogue.
const SettingTitles kADSLTitles[] = {
    {"G.dmt (ADSL 1) Annex A", "G.DMT Annex A"},
    {"G.dmt (ADSL 1) Annex B", "G.DMT Annex B"},
    {"T1.413", "T.1.413"},
    {"G.lite Annex A", "G.lite Annex A"},
    {"ADSL 2 Annex A", "ADSL 2 Annex A"},
    {"ADSL 2 Annex B", "ADSL 2 Annex B"},
    {"ADSL 2 Annex J", "ADSL 2 Annex J"},
    {"ADSL 2 Annex L1", "ADSL 2 Annex L1"},
    {"ADSL 2 Annex L2", "ADSL 2 Annex L2"},
    {"ADSL 2 Annex M", "ADSL 2 Annex M"},
    {"ADSL 2+ Annex A", "ADSL 2+ Annex A"},
    {"ADSL 2+ Annex B", "ADSL 2+ Annex B"},
    {"ADSL 2+ Annex J", "ADSL 2+ Annex J"},
    {"ADSL 2+ Annex M", "ADSL 2+ Annex M"},
};
// ADSLModulationSettingsString checks a value against the validity table but then reads the title
// table, so both must have the same length.
static_assert(sizeof(kADSLTitles) / sizeof(kADSLTitles[0]) ==
                  sizeof(kADSLModulationValid) / sizeof(kADSLModulationValid[0]),
              "one title pair per ADSL value");

}  // namespace

bool ValidateADSLModulationSettings(int value) { return InTable(kADSLModulationValid, value); }

bool ConvertADSLModulationSettings(int value, ADSLModulationSettings& setting) {
  return ConvertByTable(kADSLModulationValid, value, setting);
}

std::string ADSLModulationSettingsString(ADSLModulationSettings setting) {
  // Without this check a value such as 14 would read past the fourteen title pairs. The assertion
  // is soft, so a string still has to be returned.
  if (!ValidateADSLModulationSettings(setting)) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  return kADSLTitles[setting].display;
}

// ---- values of the VDSL set ----

namespace {

// Entries 3 to 5, the G.Vector annexes, are valid here although ConvertTriductorVDSL refuses them.
// This table says that a value is known and has a title, not that the chip takes it.
const bool kVDSLSettingsValid[] = {true, true, true, true, true, true, true,
                                   true, true, true, true, true, true, true};

// The G.Vector annexes are shown but not offered: the chip takes none.
const SettingTitles kVDSLTitles[] = {
    {"VDSL 2 Annex A", "VDSL 2 Annex A"},
    {"VDSL 2 Annex B", "VDSL 2 Annex B"},
    {"VDSL 2 Annex C", "VDSL 2 Annex C"},
    {nullptr, "G.Vector Annex A"},
    {nullptr, "G.Vector Annex B"},
    {nullptr, "G.Vector Annex C"},
    {"Profile 8a", "PROFILE 8A"},
    {"Profile 8b", "PROFILE 8B"},
    {"Profile 8c", "PROFILE 8C"},
    {"Profile 8d", "PROFILE 8D"},
    {"Profile 12a", "PROFILE 12A"},
    {"Profile 12b", "PROFILE 12B"},
    {"Profile 17a", "PROFILE 17A"},
    {"Profile 30a", "PROFILE 30A"},
};
// Rows that are not offered still need their pair; dropping the three G.Vector rows would shift
// the title of each profile by three.
static_assert(sizeof(kVDSLTitles) / sizeof(kVDSLTitles[0]) ==
                  sizeof(kVDSLSettingsValid) / sizeof(kVDSLSettingsValid[0]),
              "one title pair per VDSL value");

}  // namespace

bool ValidateVDSLSettings(int value) { return InTable(kVDSLSettingsValid, value); }

bool ConvertVDSLSettings(unsigned char value, VDSLSettings& setting) {
  return ConvertByTable(kVDSLSettingsValid, value, setting);
}

std::string VDSLSettingsString(VDSLSettings setting) {
  if (!ValidateVDSLSettings(setting)) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  // Each row has a display title, whereas catalogue is nullptr for values 3 to 5 and must not be
  // used to build a std::string.
  return kVDSLTitles[setting].display;
}

// ---- the driver's constants ----

TriductorConst::TriductorConst(const std::string& name, const std::string& shortName,
                               const std::string& packetInterfaceName)
    : name(name),
      shortName(shortName),
      packetInterfaceName(packetInterfaceName),
      serviceName(kTriductorServiceName),
      endpoints(kTriductorEndpointBase) {}

TriductorConst::~TriductorConst() = default;

std::string TriductorConst::ObjectName() const { return kTriductorObjectName; }

unsigned int TriductorConst::GetCapabilities() const { return kTriductorCapabilities; }

unsigned int TriductorConst::GetMaxPacketIndex() const { return kTriductorMaxPacketIndex; }

std::string TriductorConst::PhysicalLayerSelectionEnum() const { return std::string(); }

// GetAllPhysicalLayerParameters repeats these group numbers, so a change to one switch has to be
// made in the other.
std::string TriductorConst::PhysicalLayerSelectTitle(int group) const {
  switch (group) {
    case 0:
      return "ADSL Settings";
    case 1:
      return "VDSL Settings";
    case 2:
      return "Capability Settings";
    default:
      return std::string();
  }
}

namespace {

// Appends the catalogue entries of the values first to last.
void AppendOffered(const SettingTitles* titles, int first, int last,
                   std::vector<PhysicalLayerParameter>& parameters) {
  // Both ends are included and the table is indexed unchecked, so first and last must be
  // enumerators of the set the titles belong to.
  for (int value = first; value <= last; ++value) {
    // The entry carries the table index, so skipped rows leave a gap and the remaining values keep
    // the numbers the conversion expects.
    if (titles[value].catalogue != nullptr) parameters.emplace_back(value, titles[value].catalogue);
  }
}

}  // namespace

// Group 0 is the ADSL set, group 1 the VDSL set, group 2 the capability
// set. Headings carry the value -1 and cannot be picked.
void TriductorConst::GetAllPhysicalLayerParameters(int group,
                                                   std::vector<PhysicalLayerParameter>& parameters) const {
  // The caller's old entries are dropped first, so an unknown group gives an empty list.
  parameters.clear();
  switch (group) {
    case 0:
      parameters.emplace_back(-1, "Modulation Settings");
      AppendOffered(kADSLTitles, ADSLGDmtAnnexA, ADSL2PlusAnnexM, parameters);
      break;
    case 1:
      parameters.emplace_back(-1, "Modulation Settings");
      // The range covers 0 to 5 but adds three entries, as the G.Vector rows have no catalogue
      // title. With two headings and eight profiles the group has 13 entries.
      AppendOffered(kVDSLTitles, VDSL2AnnexA, GVectorAnnexC, parameters);
      parameters.emplace_back(-1, "Profile Settings");
      AppendOffered(kVDSLTitles, VDSLSettingProfile8a, VDSLSettingProfile30a, parameters);
      break;
    case 2:
      parameters.emplace_back(BndCapabilityBitswap, kBndCapabilityTitles[BndCapabilityBitswap]);
      parameters.emplace_back(BndCapabilitySeamlessRateAdaption,
                              kBndCapabilityTitles[BndCapabilitySeamlessRateAdaption]);
      break;
    default:
      break;
  }
}

bool TriductorConst::ValidatePhysicalLayerParameters(PhysicalLayerSelection selection,
                                                     const std::set<int>& adsl,
                                                     const std::set<int>& vdsl,
                                                     const std::set<int>& capabilities) const {
  // Another selection is refused before the sets are looked at, and without a printed reason.
  if (selection != 0) return false;
  // Three empty sets pass, since nothing in them can fail to convert.
  return ValidateModulationAnnexCapability(Name(), adsl, vdsl, capabilities);
}

void TriductorConst::GetPhysicalLayerDefaults(PhysicalLayerSelection& selection, std::set<int>& adsl,
                                              std::set<int>& vdsl, std::set<int>& capabilities) const {
  selection = static_cast<PhysicalLayerSelection>(0);
  adsl = {ADSL2AnnexA, ADSL2PlusAnnexA};
  // The annexes need at least one profile beside them or the conversion would refuse the defaults.
  // As they stand, mask A becomes 0x400, mask B 0x10007 (0x10000 from ADSL 2+ annex A, 0x7 from
  // the annexes) and the profile byte 0xD0.
  vdsl = {VDSL2AnnexA,           VDSL2AnnexB,           VDSL2AnnexC,
          VDSLSettingProfile12a, VDSLSettingProfile17a, VDSLSettingProfile30a};
  capabilities = {BndCapabilityBitswap, BndCapabilitySeamlessRateAdaption};
}

// Only settings made for this module keep their meaning here.
void TriductorConst::TranslatePhysicalLayerFrom(int moduleType, PhysicalLayerSelection& selection,
                                                std::set<int>& adsl, std::set<int>& vdsl,
                                                std::set<int>& capabilities) const {
  // The sets hold bare integers that do not show which module they were made for, so moduleType
  // alone decides. Settings kept here are not validated.
  if (moduleType == kv::orn::FactoryConfig::ModuleTypeVSKTriductor) return;
  GetPhysicalLayerDefaults(selection, adsl, vdsl, capabilities);
}

std::string TriductorConst::GetPacketStreamBaseInterfaceName() const {
  return kTriductorBaseInterfaceName;
}

std::string TriductorConst::GetPacketStreamVlanName(unsigned int index) const {
  // Index 5 gives "eth1.5"; substr returns a shorter name whole. The cut takes characters from the
  // end, so with a long base name from an override it would remove index digits first.
  return (GetPacketStreamBaseInterfaceName() + "." + std::to_string(index)).substr(0, kMaxVlanNameLength);
}

// ---- conversion of the three sets ----

namespace {

// Sets the modulation bit of one value of the ADSL set.
bool ConvertTriductorADSL(int value, unsigned& maskA, unsigned& maskB) {
  // The bits follow no regular step from the values, so each is listed. They are ORed in, which
  // lets several values share a mask and makes their order irrelevant.
  switch (value) {
    case ADSLGDmtAnnexA:
      maskA |= 0x4000000;
      return true;
    case ADSLGDmtAnnexB:
      maskA |= 0x10000000;
      return true;
    case ADSLT1413:
      maskA |= 0x1000000;
      return true;
    case ADSLGLiteAnnexA:
      maskA |= 0x10000;
      return true;
    case ADSL2AnnexA:
      maskA |= 0x400;
      return true;
    case ADSL2AnnexB:
      maskA |= 0x1000;
      return true;
    case ADSL2AnnexJ:
      maskA |= 0x40;
      return true;
    case ADSL2AnnexL1:
      maskB |= 0x4000000;
      return true;
    case ADSL2AnnexL2:
      maskB |= 0x8000000;
      return true;
    case ADSL2AnnexM:
      maskB |= 0x40000000;
      return true;
    case ADSL2PlusAnnexA:
      maskB |= 0x10000;
      return true;
    case ADSL2PlusAnnexB:
      maskB |= 0x40000;
      return true;
    case ADSL2PlusAnnexJ:
      maskB |= 0x100;
      return true;
    case ADSL2PlusAnnexM:
      maskB |= 0x400;
      return true;
    default:
      // A value outside 0 to 13, such as the heading value -1, sets no bit. The macro's result is
      // returned as the failure.
      return KV_ASSERT_FAILED();
  }
}

// The mask B bits of the VDSL 2 annexes.
constexpr unsigned kVDSLAnnexBits = 0x7;

// Sets the mask B bit of a VDSL annex or the bit of a profile. The chip
// takes no G.Vector annex.
bool ConvertTriductorVDSL(int value, unsigned& maskB, unsigned char& profile) {
  // The annex bits go into the same mask B as the ADSL bits and do not overlap them, so a later
  // test of the low three bits sees VDSL annexes only.
  switch (value) {
    case VDSL2AnnexA:
      maskB |= 0x1;
      return true;
    case VDSL2AnnexB:
      maskB |= 0x2;
      return true;
    case VDSL2AnnexC:
      maskB |= 0x4;
      return true;
    case GVectorAnnexA:
    case GVectorAnnexB:
    case GVectorAnnexC:
      return false;
    case VDSLSettingProfile8a:
      // A profile's bit number is its value less 6: profile 17a is 12, so bit 6, 0x40.
      profile |= 0x01;
      return true;
    case VDSLSettingProfile8b:
      profile |= 0x02;
      return true;
    case VDSLSettingProfile8c:
      profile |= 0x04;
      return true;
    case VDSLSettingProfile8d:
      profile |= 0x08;
      return true;
    case VDSLSettingProfile12a:
      profile |= 0x10;
      return true;
    case VDSLSettingProfile12b:
      profile |= 0x20;
      return true;
    case VDSLSettingProfile17a:
      profile |= 0x40;
      return true;
    case VDSLSettingProfile30a:
      profile |= 0x80;
      return true;
    default:
      return KV_ASSERT_FAILED();
  }
}

// Returning false lets a caller report and leave in one statement. The last line printed is the
// same for each failure; only the first tells them apart.
bool Fail(const char* why) {
  std::cout << why << std::endl;
  std::cout << "Failed ModulationAnnex Conversions" << std::endl;
  return false;
}

}  // namespace

bool ConvertModulationAnnexCapability(const std::string& /*caller*/, const std::set<int>& adsl,
                                      const std::set<int>& vdsl, const std::set<int>& capabilities,
                                      unsigned& maskA, unsigned& maskB, unsigned char& profile,
                                      bool& bitswap, bool& seamlessRateAdaption) {
  // The converters only add bits, so anything left in the caller's variables would otherwise end
  // up in the result.
  maskA = 0;
  maskB = 0;
  profile = 0;
  bitswap = false;
  seamlessRateAdaption = false;

  // Every value is looked at, so that each bad one is reported.
  bool adslConverted = true;
  // The call stands to the left of && so that it runs for each value; the other way round, the
  // first failure would skip the rest.
  for (int value : adsl) adslConverted = ConvertTriductorADSL(value, maskA, maskB) && adslConverted;
  if (!adslConverted) return Fail("Failed ADSL Capabilities");

  bool vdslConverted = true;
  for (int value : vdsl) vdslConverted = ConvertTriductorVDSL(value, maskB, profile) && vdslConverted;
  // This waits for the whole loop because the set is sorted and annexes (0 to 2) come before
  // profiles (6 to 13). It also precedes the check below, so annex A with a G.Vector annex and no
  // profile reports the missing profile. Profiles without an annex pass.
  if ((maskB & kVDSLAnnexBits) != 0 && profile == 0) return Fail("VDSL Profile is required");
  if (!vdslConverted) return Fail("Failed VDSL Capabilities");

  // Unlike the other two sets, an unknown value here is ignored and does not make the conversion
  // fail.
  for (int value : capabilities) {
    if (value == BndCapabilityBitswap) bitswap = true;
    if (value == BndCapabilitySeamlessRateAdaption) seamlessRateAdaption = true;
  }
  return true;
}

bool ValidateModulationAnnexCapability(const std::string& caller, const std::set<int>& adsl,
                                       const std::set<int>& vdsl, const std::set<int>& capabilities) {
  unsigned maskA = 0;
  unsigned maskB = 0;
  unsigned char profile = 0;
  bool bitswap = false;
  bool seamlessRateAdaption = false;
  // Running the real conversion keeps the two from disagreeing about a set, and a refused set
  // prints its reason here too.
  return ConvertModulationAnnexCapability(caller, adsl, vdsl, capabilities, maskA, maskB, profile,
                                          bitswap, seamlessRateAdaption);
}

bool IsVDSLConfigured(const std::set<int>& vdsl) {
  // The range test relies on the annexes being numbered in one run, 0 to 5, below the profiles. A
  // set with only profile 17a (12) gives false.
  for (int value : vdsl)
    if (value >= VDSL2AnnexA && value <= GVectorAnnexC) return true;
  return false;
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
