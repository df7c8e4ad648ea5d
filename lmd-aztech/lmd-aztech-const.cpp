/*
 * Converts the three integer sets of a line setting into the module's band bits and option flags,
 * and lists the same settings as titled catalogues. Two tables indexed by setting value feed the
 * validity checks, the display texts and the set conversions, all through Row.
 * ConvertModulationAnnexCapability converts each set, checks the combined masks and only then
 * writes its outputs. AztechConst's validation runs that same conversion and drops the results, so
 * validating and converting cannot disagree. AztechBackwardCompatableBandSelection goes the other
 * way, from a band bitmap to sets.
 */
#include "lmd-aztech/lmd-aztech-const.h"

#include <cstddef>
#include <cstdio>
#include <iostream>

#include "utils/factory-config.h"
#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

namespace {

const char kServiceName[] = "lmd-aztech";
const char kEndpointBase[] = "ipc:///var/run/aztech";
const char kPacketStreamBaseInterface[] = "eth1";

// The capability mask the command server reports; its bits are not named.
constexpr unsigned int kCapabilities = 1025;
constexpr unsigned int kMaxPacketIndex = 1;
// The VLAN interface name is formatted into a buffer of this size.
constexpr std::size_t kVlanNameSize = 25;

// Per value: valid, display text and band bit (0: the module has no bit for
// it).
struct SettingRow {
  // Row treats a row with false here like a value outside the table, so a value can be withdrawn
  // without moving the rows after it.
  bool valid;
  const char* text;
  unsigned short band;
};

// The position is the BndModulationSettings value, so rows must stay in enum order: G.992.4 keeps
// its row at 4 so that ADSL 2+ is found at 5.
const SettingRow kModulationRows[] = {
    {true, "T.1.413", AztechBandT1413},   {true, "G.DMT", AztechBandGDmt},
    {true, "G.lite", AztechBandGLite},    {true, "ADSL 2", AztechBandADSL2},
    {true, "G.992.4", 0},                 {true, "ADSL 2+", AztechBandADSL2plus},
};

// Indexed by AnnexSettings value, L, M, A, which is not the order in which the catalogue shows
// them.
const SettingRow kAnnexRows[] = {
    {true, "ANNEX L", AztechBandAnnexL},
    {true, "ANNEX M", AztechBandAnnexM},
    {true, "ANNEX A", 0},
};

template <std::size_t N>
const SettingRow* Row(const SettingRow (&rows)[N], int value) {
  // Both bounds are tested before rows[value] is read. The modulation table has six rows, so 5 is
  // looked up while 6 and -1 give a null pointer.
  if (value < 0 || static_cast<std::size_t>(value) >= N || !rows[value].valid) return nullptr;
  return &rows[value];
}

// The order and titles in which the catalogue offers the settings.
struct CatalogueEntry {
  int value;
  const char* title;
};

// The order here is free, since each entry carries its own value. The titles are separate from the
// texts in kModulationRows, so a renamed setting has to be changed in both.
const CatalogueEntry kModulationCatalogue[] = {
    {BndModulationGDmt, "G.DMT"},   {BndModulationGLite, "G.lite"},      {BndModulationT1413, "T.1.413"},
    {BndModulationADSL2, "ADSL 2"}, {BndModulationADSL2Plus, "ADSL 2+"},
};

const CatalogueEntry kAnnexCatalogue[] = {
    {AnnexSettingA, "ANNEX A"},
    {AnnexSettingL, "ANNEX L"},
    {AnnexSettingM, "ANNEX M"},
};

// A value added here also needs a case in ConvertAztechCapabilities, which otherwise refuses every
// set containing it.
const CatalogueEntry kCapabilityCatalogue[] = {
    {AztechCapabilityBitswap, "Bitswap"},
    {AztechCapabilitySRA, "Seamless Rate Adaption"},
    {AztechCapabilityPhyR, "PhyR (Impulse Noise Protection)"},
    {AztechCapabilityHighStability, "High Stability (Increased SNR)"},
};

template <std::size_t N>
void AppendCatalogue(const CatalogueEntry (&entries)[N], std::vector<PhysicalLayerParameter>& out) {
  for (const CatalogueEntry& entry : entries) out.emplace_back(entry.value, entry.title);
}

// The band bit of one modulation value; G.992.4 has none and is refused.
bool ConvertAztechModulation(int value, unsigned short& band) {
  const SettingRow* row = Row(kModulationRows, value);
  // A value outside the table is a failed assertion, whereas G.992.4 is a known value and is
  // refused below without one.
  if (row == nullptr) return KV_ASSERT_FAILED();
  if (row->band == 0) return false;
  band = row->band;
  return true;
}

// The band bit of one annex value; Annex A has none (0).
bool ConvertAztechAnnex(int value, unsigned short& band) {
  const SettingRow* row = Row(kAnnexRows, value);
  if (row == nullptr) return KV_ASSERT_FAILED();
  // A zero band is accepted here, unlike for modulations: {A} gives mask 0, and {L, A} gives 16,
  // the same as {L}.
  band = row->band;
  return true;
}

// ORs the band bits together, so {0, 1, 2, 3, 5} becomes 4+1+2+8+32 = 47. One refused value
// refuses the whole set, and mask is then left untouched.
bool ConvertAztechModulations(const std::set<int>& modulation, unsigned short& mask) {
  if (modulation.empty()) return false;
  unsigned short bits = 0;
  for (int value : modulation) {
    unsigned short band = 0;
    if (!ConvertAztechModulation(value, band)) return false;
    bits |= band;
  }
  mask = bits;
  return true;
}

bool ConvertAztechAnnexes(const std::set<int>& annex, unsigned short& mask) {
  // An empty set must be stopped here: its mask would be 0, which is also the mask of Annex A
  // alone and passes ValidateModuluationAnnex.
  if (annex.empty()) return false;
  unsigned short bits = 0;
  for (int value : annex) {
    unsigned short band = 0;
    if (!ConvertAztechAnnex(value, band)) return false;
    bits |= band;
  }
  mask = bits;
  return true;
}

// The false defaults matter: an empty capability set converts successfully with all four options
// off.
struct CapabilityFlags {
  bool bitswap = false;
  bool sra = false;
  bool phyR = false;
  bool highStability = false;
};

bool ConvertAztechCapabilities(const std::set<int>& capability, CapabilityFlags& flags) {
  // Collected in a local, so an unknown value after some known ones does not leave flags half
  // changed.
  CapabilityFlags found;
  for (int value : capability) {
    switch (value) {
      case AztechCapabilityBitswap:
        found.bitswap = true;
        break;
      case AztechCapabilitySRA:
        found.sra = true;
        break;
      case AztechCapabilityPhyR:
        found.phyR = true;
        break;
      case AztechCapabilityHighStability:
        found.highStability = true;
        break;
      default:
        return false;
    }
  }
  flags = found;
  return true;
}

}  // namespace

// Valid means only that the value has a row. G.992.4 passes here, yet
// ConvertModulationAnnexCapability refuses it.
bool ValidateBndModulationSettings(int value) { return Row(kModulationRows, value) != nullptr; }

bool ConvertBndModulationSettings(int value, BndModulationSettings& setting) {
  // The check comes before the cast, so setting never receives a value without a row and keeps its
  // old one on failure.
  if (!ValidateBndModulationSettings(value)) return false;
  setting = static_cast<BndModulationSettings>(value);
  return true;
}

std::string BndModulationSettingsString(BndModulationSettings setting) {
  const SettingRow* row = Row(kModulationRows, setting);
  // An enum variable can hold a number cast from elsewhere, so the lookup may still fail despite
  // the parameter's type.
  if (row == nullptr) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  return row->text;
}

bool ValidateAnnexSettings(int value) { return Row(kAnnexRows, value) != nullptr; }

bool ConvertAnnexSettings(int value, AnnexSettings& setting) {
  if (!ValidateAnnexSettings(value)) return false;
  setting = static_cast<AnnexSettings>(value);
  return true;
}

std::string AnnexSettingsString(AnnexSettings setting) {
  const SettingRow* row = Row(kAnnexRows, setting);
  if (row == nullptr) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  return row->text;
}

AztechConst::AztechConst(const std::string& name, const std::string& shortName)
    : name_(name), shortName_(shortName), serviceName_(kServiceName), endpoints_(kEndpointBase) {
  // Called during construction, this is AztechConst's own naming.
  unixPacketInterfaceName_ = GetPacketStreamVlanName(0);
}

AztechConst::~AztechConst() = default;

std::string AztechConst::ObjectName() const { return "Aztech"; }

unsigned int AztechConst::GetCapabilities() const { return kCapabilities; }

unsigned int AztechConst::GetMaxPacketIndex() const { return kMaxPacketIndex; }

std::string AztechConst::PhysicalLayerSelectionEnum() const { return std::string(); }

std::string AztechConst::PhysicalLayerSelectTitle(int selection) const {
  switch (selection) {
    case 0:
      return "Modulation Settings";
    case 1:
      return "Annex Settings";
    case 2:
      return "Capability Settings";
    default:
      return std::string();
  }
}

void AztechConst::GetAllPhysicalLayerParameters(int selection,
                                                std::vector<PhysicalLayerParameter>& parameters) const {
  // AppendCatalogue only adds, so without this a reused vector would keep the entries of an
  // earlier selection.
  parameters.clear();
  switch (selection) {
    case 0:
      AppendCatalogue(kModulationCatalogue, parameters);
      break;
    case 1:
      AppendCatalogue(kAnnexCatalogue, parameters);
      break;
    case 2:
      AppendCatalogue(kCapabilityCatalogue, parameters);
      break;
    default:
      break;
  }
}

bool AztechConst::ValidatePhysicalLayerParameters(PhysicalLayerSelection selection,
                                                  const std::set<int>& modulation,
                                                  const std::set<int>& annex,
                                                  const std::set<int>& capability) const {
  if (selection != PhysicalLayerSelectionFirst) return false;
  // This is a full conversion, so a refused set also prints its reason to standard output.
  return ValidateModulationAnnexCapability(Name(), modulation, annex, capability);
}

void AztechConst::GetPhysicalLayerDefaults(PhysicalLayerSelection& selection, std::set<int>& modulation,
                                           std::set<int>& annex, std::set<int>& capability) const {
  selection = PhysicalLayerSelectionFirst;
  modulation = {BndModulationT1413, BndModulationGDmt, BndModulationGLite, BndModulationADSL2,
                BndModulationADSL2Plus};
  // These defaults convert to masks 47 and 16 and pass the combination check. Adding Annex M would
  // make them fail it, because M excludes both Annex L and the ADSL1 modulations.
  annex = {AnnexSettingL, AnnexSettingA};
  capability = {AztechCapabilityBitswap, AztechCapabilitySRA};
}

void AztechConst::TranslatePhysicalLayerFrom(int moduleType, PhysicalLayerSelection& selection,
                                             std::set<int>& modulation, std::set<int>& annex,
                                             std::set<int>& capability) const {
  // Returns with all four arguments as the caller passed them; they are not validated here.
  if (moduleType == kv::orn::FactoryConfig::ModuleTypeAztechADSL) return;
  GetPhysicalLayerDefaults(selection, modulation, annex, capability);
}

std::string AztechConst::GetPacketStreamBaseInterfaceName() const { return kPacketStreamBaseInterface; }

unsigned int AztechConst::GetPacketStreamVlanId(unsigned int index) const { return index + 1; }

std::string AztechConst::GetPacketStreamVlanName(unsigned int index) const {
  char text[kVlanNameSize];
  // snprintf cuts an overlong name and still terminates it. The temporary base name lives until
  // the end of this statement, so its c_str() stays valid for the call.
  std::snprintf(text, sizeof text, "%s.%u", GetPacketStreamBaseInterfaceName().c_str(),
                GetPacketStreamVlanId(index));
  return text;
}

bool ConvertModulationAnnexCapability(const std::string& name, const std::set<int>& modulation,
                                      const std::set<int>& annex, const std::set<int>& capability,
                                      unsigned short& modulationMask, unsigned short& annexMask,
                                      bool& bitswap, bool& sra, bool& phyR, bool& highStability) {
  unsigned short modulationBits = 0;
  if (!ConvertAztechModulations(modulation, modulationBits)) {
    std::cout << "Unable to convert Modulation" << std::endl;
    return false;
  }
  unsigned short annexBits = 0;
  if (!ConvertAztechAnnexes(annex, annexBits)) {
    std::cout << "Unable to convert Annex" << std::endl;
    return false;
  }
  CapabilityFlags flags;
  if (!ConvertAztechCapabilities(capability, flags)) {
    std::cout << "Unable to convert Capability" << std::endl;
    return false;
  }
  // Needs both finished masks, because sets that convert on their own may not go together: {G.DMT}
  // gives 1 and {ANNEX M} gives 64, and the pair is refused only here.
  if (!ValidateModuluationAnnex(modulationBits, annexBits)) {
    std::cout << name << ": Invalid mode/annex combination" << std::endl;
    return false;
  }
  // Nothing can fail from here on, so a caller passing its current settings either gets all six
  // values replaced or keeps them all.
  modulationMask = modulationBits;
  annexMask = annexBits;
  bitswap = flags.bitswap;
  sra = flags.sra;
  phyR = flags.phyR;
  highStability = flags.highStability;
  return true;
}

bool ValidateModulationAnnexCapability(const std::string& name, const std::set<int>& modulation,
                                       const std::set<int>& annex, const std::set<int>& capability) {
  unsigned short modulationMask = 0;
  unsigned short annexMask = 0;
  bool bitswap = false;
  bool sra = false;
  bool phyR = false;
  bool highStability = false;
  return ConvertModulationAnnexCapability(name, modulation, annex, capability, modulationMask, annexMask,
                                          bitswap, sra, phyR, highStability);
}

bool ValidateModuluationAnnex(unsigned short modulationMask, unsigned short annexMask) {
  // The annex bits lie between the modulation bits in one bitmap, so an Annex L bit (16) that
  // strays into this mask is refused.
  if ((modulationMask & ~kAztechModulationMask) != 0) return false;
  if ((modulationMask & kAztechModulationMask) == 0) return false;
  if ((annexMask & ~kAztechAnnexMask) != 0) return false;
  // Without Annex M every modulation mix is allowed, with Annex L or with mask 0 for Annex A.
  if ((annexMask & AztechBandAnnexM) == 0) return true;
  if ((annexMask & AztechBandAnnexL) != 0) return false;
  const unsigned short adsl1 = AztechBandGDmt | AztechBandGLite | AztechBandT1413;
  // With Annex M, mask 40 (ADSL2 and ADSL2+) passes, while 47 is refused because it shares bits
  // with the ADSL1 group, 1+2+4 = 7.
  return (modulationMask & adsl1) == 0;
}

void AztechBackwardCompatableBandSelection(unsigned long bandBitmap, bool bitswap, bool sra, bool phyR,
                                           bool highStability, PhysicalLayerSelection& selection,
                                           std::set<int>& modulation, std::set<int>& annex,
                                           std::set<int>& capability) {
  selection = PhysicalLayerSelectionFirst;
  modulation.clear();
  annex.clear();
  capability.clear();
  // 63 sets all five modulation bits and Annex L but not Annex M, which yields the same modulation
  // and annex sets as GetPhysicalLayerDefaults.
  if (bandBitmap == 0) bandBitmap = 63;

  if ((bandBitmap & AztechBandGDmt) != 0) modulation.insert(BndModulationGDmt);
  if ((bandBitmap & AztechBandGLite) != 0) modulation.insert(BndModulationGLite);
  if ((bandBitmap & AztechBandT1413) != 0) modulation.insert(BndModulationT1413);
  if ((bandBitmap & AztechBandADSL2) != 0) modulation.insert(BndModulationADSL2);
  if ((bandBitmap & AztechBandADSL2plus) != 0) modulation.insert(BndModulationADSL2Plus);

  // Annex A has no bit to test, and adding it keeps the set from being empty, which the conversion
  // would refuse. The modulation set has no such fallback: bitmap 16 leaves it empty, so the
  // result still has to be validated before use.
  annex.insert(AnnexSettingA);
  if ((bandBitmap & AztechBandAnnexL) != 0) annex.insert(AnnexSettingL);
  if ((bandBitmap & AztechBandAnnexM) != 0) annex.insert(AnnexSettingM);

  if (bitswap) capability.insert(AztechCapabilityBitswap);
  if (sra) capability.insert(AztechCapabilitySRA);
  if (phyR) capability.insert(AztechCapabilityPhyR);
  if (highStability) capability.insert(AztechCapabilityHighStability);
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
