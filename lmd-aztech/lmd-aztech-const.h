#pragma once
// The constant description of the Aztech ADSL module: names, endpoints,
// capabilities, the naming of its packet-stream VLAN interfaces and the
// catalogue of physical-layer settings offered through the module command
// server. Also the conversion of the three chosen integer sets (modulation,
// annex, capability) into the module's band bitmap and line-option flags.

#include <set>
#include <string>
#include <vector>

#include "lmd/lmd-api-module.h"
#include "lmd/lmd-api.h"
#include "lmd/module-mixins.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

// Modulation values of the first set. G.992.4 is a valid value but the
// module cannot run it, so the catalogue does not offer it and the
// conversion refuses it.
enum BndModulationSettings : int {
  BndModulationT1413 = 0,
  BndModulationGDmt = 1,
  BndModulationGLite = 2,
  BndModulationADSL2 = 3,
  BndModulationG9924 = 4,
  BndModulationADSL2Plus = 5,
};
bool ValidateBndModulationSettings(int value);
bool ConvertBndModulationSettings(int value, BndModulationSettings& setting);
// "T.1.413", "G.DMT", "G.lite", "ADSL 2", "G.992.4", "ADSL 2+"; any other
// value is a failed assertion and "UNKNOWN".
std::string BndModulationSettingsString(BndModulationSettings setting);

// Annex values of the second set. Annex A is what the module runs when
// neither Annex L nor Annex M is asked for.
enum AnnexSettings : int {
  AnnexSettingL = 0,
  AnnexSettingM = 1,
  AnnexSettingA = 2,
};
bool ValidateAnnexSettings(int value);
bool ConvertAnnexSettings(int value, AnnexSettings& setting);
// "ANNEX L", "ANNEX M", "ANNEX A"; any other value is a failed assertion and
// "UNKNOWN".
std::string AnnexSettingsString(AnnexSettings setting);

// Values of the third set.
enum AztechCapability : int {
  AztechCapabilityBitswap = 0,
  AztechCapabilitySRA = 1,
  AztechCapabilityPhyR = 2,
  AztechCapabilityHighStability = 3,
};

// Bits of the module's 16-bit band bitmap.
enum AztechBand : unsigned short {
  AztechBandGDmt = 1,
  AztechBandGLite = 2,
  AztechBandT1413 = 4,
  AztechBandADSL2 = 8,
  AztechBandAnnexL = 16,
  AztechBandADSL2plus = 32,
  AztechBandAnnexM = 64,
};
// The modulation bits and the annex bits of the band bitmap.
constexpr unsigned short kAztechModulationMask = 47;
constexpr unsigned short kAztechAnnexMask = 80;

class AztechConst : public ModuleConstIf, public ModuleUsesVlanInterfaceMixin {
 public:
  AztechConst(const std::string& name, const std::string& shortName);
  ~AztechConst() override;

  const std::string& Name() const override { return name_; }
  const std::string& ShortName() const override { return shortName_; }
  // "lmd-aztech".
  const std::string& ServiceName() const override { return serviceName_; }
  // "Aztech".
  std::string ObjectName() const override;
  // "ipc:///var/run/aztech.ipc" and "ipc:///var/run/aztech.notify.ipc".
  const ModuleEndpoints& GetEndpoints() const override { return endpoints_; }
  unsigned int GetCapabilities() const override;
  unsigned int GetMaxPacketIndex() const override;
  // The VLAN interface of packet index 0, "eth1.1".
  const std::string& GetUnixPacketInterfaceName() const override { return unixPacketInterfaceName_; }
  std::string PhysicalLayerSelectionEnum() const override;
  // 0 "Modulation Settings", 1 "Annex Settings", 2 "Capability Settings".
  std::string PhysicalLayerSelectTitle(int selection) const override;
  // Selection 0 the modulations, 1 the annexes, 2 the capabilities; any
  // other selection leaves the vector empty.
  void GetAllPhysicalLayerParameters(int selection,
                                     std::vector<PhysicalLayerParameter>& parameters) const override;
  // Only selection 0 is valid; the sets must convert.
  bool ValidatePhysicalLayerParameters(PhysicalLayerSelection selection, const std::set<int>& modulation,
                                       const std::set<int>& annex,
                                       const std::set<int>& capability) const override;
  // Selection 0, modulation {0, 1, 2, 3, 5}, annex {0, 2}, capability {0, 1}.
  void GetPhysicalLayerDefaults(PhysicalLayerSelection& selection, std::set<int>& modulation,
                                std::set<int>& annex, std::set<int>& capability) const override;
  // Settings stored for this module's factory type are kept; settings of any
  // other module type are replaced by the defaults.
  void TranslatePhysicalLayerFrom(int moduleType, PhysicalLayerSelection& selection,
                                  std::set<int>& modulation, std::set<int>& annex,
                                  std::set<int>& capability) const override;

  // "eth1".
  std::string GetPacketStreamBaseInterfaceName() const override;
  // Packet index + 1.
  unsigned int GetPacketStreamVlanId(unsigned int index) const override;
  // "<base>.<vlan id>", cut to 24 characters.
  std::string GetPacketStreamVlanName(unsigned int index) const override;

 private:
  std::string name_;
  std::string shortName_;
  std::string serviceName_;
  std::string unixPacketInterfaceName_;
  ModuleEndpoints endpoints_;
};

// Converts the three sets into the modulation and annex parts of the band
// bitmap and the four line-option flags. Modulation and annex must not be
// empty; the capability set may be. On any refusal a line is printed (the
// combination refusal starts with `name`), false is returned and no output
// is written.
bool ConvertModulationAnnexCapability(const std::string& name, const std::set<int>& modulation,
                                      const std::set<int>& annex, const std::set<int>& capability,
                                      unsigned short& modulationMask, unsigned short& annexMask,
                                      bool& bitswap, bool& sra, bool& phyR, bool& highStability);

// The conversion above, keeping nothing.
bool ValidateModulationAnnexCapability(const std::string& name, const std::set<int>& modulation,
                                       const std::set<int>& annex, const std::set<int>& capability);

// True for at least one modulation bit and nothing outside the modulation
// and annex masks, where Annex M goes only alone and only with ADSL2 and
// ADSL2+.
bool ValidateModuluationAnnex(unsigned short modulationMask, unsigned short annexMask);

// Turns a band bitmap of the older settings form (0 stands for 63) and the
// four flags into selection 0 and its three sets. Annex A is always chosen.
void AztechBackwardCompatableBandSelection(unsigned long bandBitmap, bool bitswap, bool sra, bool phyR,
                                           bool highStability, PhysicalLayerSelection& selection,
                                           std::set<int>& modulation, std::set<int>& annex,
                                           std::set<int>& capability);

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
