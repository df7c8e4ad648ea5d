#pragma once
// What the Triductor DSL module service tells about itself, and the line
// settings it takes.
//
// Module command 20 carries three sets of integers: ADSL settings, VDSL
// settings and capability settings. ConvertModulationAnnexCapability turns
// them into what the chip receives in its diagnostic packets: modulation
// masks A and B (modulation packet), the VDSL profile mask (profile packet)
// and the bitswap and seamless-rate-adaption flags (extended physical
// configuration packet). TriductorConst offers the catalogue of the values
// a caller may put in each set.
//
// The small enumerations below show the line state the chip reports.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "lmd/lmd-api-module.h"
#include "lmd/lmd-api.h"
#include "lmd-triductor/lmd-triductor-utils.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// ---- fixed names of the service and of its links to the chip ----

constexpr char kTriductorServiceName[] = "lmd-triductor";
constexpr char kTriductorObjectName[] = "Triductor";
// Command endpoint "<base>.ipc", notification endpoint "<base>.notify.ipc".
constexpr char kTriductorEndpointBase[] = "ipc:///var/run/triductor";
constexpr char kTriductorSocketManagerName[] = "TriductorSM";
// Both chip channels run on this interface, in raw Ethernet frames to
// TRI_MAC: the control channel on kControlEtherType (0x8889), the
// diagnostic channel on kDiagnosticEtherType (0x888A).
constexpr char kTriductorBaseInterfaceName[] = "eth1";
constexpr char kControlChannelName[] = "TriControl";
constexpr char kDiagnosticChannelName[] = "TriDiag";
constexpr unsigned char TRI_MAC[6] = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
// The driver's capability word; packet indices run from 0 to
// kTriductorMaxPacketIndex - 1.
constexpr unsigned int kTriductorCapabilities = 0x601;
constexpr unsigned int kTriductorMaxPacketIndex = 1;
// Longest name GetPacketStreamVlanName gives.
constexpr std::size_t kMaxVlanNameLength = 24;

// ---- line-status enumerations ----
//
// Each has Validate<Name>(int), true for a value it holds, and
// Convert<Name>(value, target), which stores a valid value and returns true
// and otherwise leaves the target alone and returns false. <Name>String
// gives the title, and the title of value 0 for a value out of range.

// Modulation of the line, as the chip's line status reports it.
enum BndModulationSettings : int {
  BndModulationT1413 = 0,
  BndModulationGDMT = 1,
  BndModulationGLite = 2,
  BndModulationADSL2 = 3,
  BndModulationG9924 = 4,
  BndModulationADSL2Plus = 5,
  BndModulationVDSL2 = 6,
  BndModulationGVector = 7,
};
bool ValidateBndModulationSettings(int value);
bool ConvertBndModulationSettings(int value, BndModulationSettings& modulation);
// "T.1.413", "G.DMT", "G.lite", "ADSL 2", "G.992.4", "ADSL 2+", "VDSL 2", "G.Vector".
std::string BndModulationSettingsString(BndModulationSettings modulation);

// Annex of the line; the chip reports it as one bit, 0x01 for annex A up to
// 0x80 for annex M.
enum AnnexSettings : int {
  AnnexA = 0,
  AnnexB = 1,
  AnnexC = 2,
  AnnexI = 3,
  AnnexJ = 4,
  AnnexL1 = 5,
  AnnexL2 = 6,
  AnnexM = 7,
};
bool ValidateAnnexSettings(int value);
bool ConvertAnnexSettings(int value, AnnexSettings& annex);
// "ANNEX A", "ANNEX B", "ANNEX C", "ANNEX I", "ANNEX J", "ANNEX L1", "ANNEX L2", "ANNEX M".
std::string AnnexSettingsString(AnnexSettings annex);

// VDSL profile the line trained on; the chip reports it in one byte.
enum VDSLProfileSettings : int {
  VDSLProfile8A = 0,
  VDSLProfile8B = 1,
  VDSLProfile8C = 2,
  VDSLProfile8D = 3,
  VDSLProfile12A = 4,
  VDSLProfile12B = 5,
  VDSLProfile17A = 6,
  VDSLProfile30A = 7,
};
bool ValidateVDSLProfileSettings(int value);
bool ConvertVDSLProfileSettings(unsigned char value, VDSLProfileSettings& profile);
// "PROFILE 8A" ... "PROFILE 30A".
std::string VDSLProfileSettingsString(VDSLProfileSettings profile);

// Line capabilities; also the values of the capability set of module
// command 20.
enum BndCapabilitySettings : int {
  BndCapabilityBitswap = 0,
  BndCapabilitySeamlessRateAdaption = 1,
};
bool ValidateBndCapabilitySettings(int value);
bool ConvertBndCapabilitySettings(int value, BndCapabilitySettings& capability);
// "Bitswap", "Seamless Rate Adaption".
std::string BndCapabilitySettingsString(BndCapabilitySettings capability);

// Framing of the data path; the chip reports 1 for ATM and 2 for PTM.
enum Layer2Framing : int {
  ATM = 0,
  PTM = 1,
};
bool ValidateLayer2Framing(int value);
bool ConvertLayer2Framing(int value, Layer2Framing& framing);
// "ATM", "PTM".
std::string Layer2FramingString(Layer2Framing framing);

// ---- values of the three sets of module command 20 ----

// Values of the ADSL set; each enables one modulation bit (mask A or B).
enum ADSLModulationSettings : int {
  ADSLGDmtAnnexA = 0,
  ADSLGDmtAnnexB = 1,
  ADSLT1413 = 2,
  ADSLGLiteAnnexA = 3,
  ADSL2AnnexA = 4,
  ADSL2AnnexB = 5,
  ADSL2AnnexJ = 6,
  ADSL2AnnexL1 = 7,
  ADSL2AnnexL2 = 8,
  ADSL2AnnexM = 9,
  ADSL2PlusAnnexA = 10,
  ADSL2PlusAnnexB = 11,
  ADSL2PlusAnnexJ = 12,
  ADSL2PlusAnnexM = 13,
};
bool ValidateADSLModulationSettings(int value);
bool ConvertADSLModulationSettings(int value, ADSLModulationSettings& setting);
// The display title ("G.DMT Annex A" ... "ADSL 2+ Annex M"); "UNKNOWN",
// after a soft assertion, for a value out of range.
std::string ADSLModulationSettingsString(ADSLModulationSettings setting);

// Values of the VDSL set: the VDSL 2 annexes (mask B bits), the G.Vector
// annexes (which this chip does not take) and the profiles (profile mask).
enum VDSLSettings : int {
  VDSL2AnnexA = 0,
  VDSL2AnnexB = 1,
  VDSL2AnnexC = 2,
  GVectorAnnexA = 3,
  GVectorAnnexB = 4,
  GVectorAnnexC = 5,
  VDSLSettingProfile8a = 6,
  VDSLSettingProfile8b = 7,
  VDSLSettingProfile8c = 8,
  VDSLSettingProfile8d = 9,
  VDSLSettingProfile12a = 10,
  VDSLSettingProfile12b = 11,
  VDSLSettingProfile17a = 12,
  VDSLSettingProfile30a = 13,
};
bool ValidateVDSLSettings(int value);
bool ConvertVDSLSettings(unsigned char value, VDSLSettings& setting);
// The display title ("VDSL 2 Annex A" ... "PROFILE 30A"); "UNKNOWN", after
// a soft assertion, for a value out of range.
std::string VDSLSettingsString(VDSLSettings setting);

// ---- conversion of the three sets ----

// Converts the three sets; true when all three convert. `caller` names the
// requester. On false the outputs hold what was converted before the
// failure and must not be used. Failures are printed on standard output:
// - an ADSL value out of range: "Failed ADSL Capabilities" (the other sets
//   are not looked at);
// - a VDSL annex without any profile: "VDSL Profile is required";
// - a G.Vector annex or a VDSL value out of range: "Failed VDSL Capabilities";
// each followed by "Failed ModulationAnnex Conversions".
bool ConvertModulationAnnexCapability(const std::string& caller, const std::set<int>& adsl,
                                      const std::set<int>& vdsl, const std::set<int>& capabilities,
                                      unsigned& maskA, unsigned& maskB, unsigned char& profile,
                                      bool& bitswap, bool& seamlessRateAdaption);
// The conversion into scratch outputs; its result.
bool ValidateModulationAnnexCapability(const std::string& caller, const std::set<int>& adsl,
                                       const std::set<int>& vdsl, const std::set<int>& capabilities);
// True when the VDSL set holds a VDSL 2 or G.Vector annex.
bool IsVDSLConfigured(const std::set<int>& vdsl);

// ---- the driver's constants ----

// Physical-layer selection 0 is the only one: its three sets are the ADSL
// set, the VDSL set and the capability set.
class TriductorConst : public kv::lmd::module::ModuleConstIf {
 public:
  TriductorConst(const std::string& name, const std::string& shortName,
                 const std::string& packetInterfaceName);
  ~TriductorConst() override;

  const std::string& Name() const override { return name; }
  const std::string& ShortName() const override { return shortName; }
  const std::string& ServiceName() const override { return serviceName; }
  std::string ObjectName() const override;
  const ModuleEndpoints& GetEndpoints() const override { return endpoints; }
  unsigned int GetCapabilities() const override;
  unsigned int GetMaxPacketIndex() const override;
  const std::string& GetUnixPacketInterfaceName() const override { return packetInterfaceName; }
  std::string PhysicalLayerSelectionEnum() const override;
  // "ADSL Settings" (0), "VDSL Settings" (1), "Capability Settings" (2);
  // empty for any other group.
  std::string PhysicalLayerSelectTitle(int group) const override;
  // The catalogue of one group; entries with the value -1 are headings.
  void GetAllPhysicalLayerParameters(int group,
                                     std::vector<PhysicalLayerParameter>& parameters) const override;
  bool ValidatePhysicalLayerParameters(PhysicalLayerSelection selection, const std::set<int>& adsl,
                                       const std::set<int>& vdsl,
                                       const std::set<int>& capabilities) const override;
  // Selection 0; ADSL 2 and ADSL 2+ annex A; VDSL 2 annexes A, B and C with
  // the profiles 12a, 17a and 30a; bitswap and seamless rate adaption.
  void GetPhysicalLayerDefaults(PhysicalLayerSelection& selection, std::set<int>& adsl,
                                std::set<int>& vdsl, std::set<int>& capabilities) const override;
  // Settings made for the Triductor module type (factory module type 17)
  // stay as they are; settings made for any other module are replaced by
  // the defaults.
  void TranslatePhysicalLayerFrom(int moduleType, PhysicalLayerSelection& selection,
                                  std::set<int>& adsl, std::set<int>& vdsl,
                                  std::set<int>& capabilities) const override;

  // The interface the chip channels and the packet stream run on ("eth1").
  virtual std::string GetPacketStreamBaseInterfaceName() const;
  // "<base>.<index>", cut to kMaxVlanNameLength characters.
  virtual std::string GetPacketStreamVlanName(unsigned int index) const;

 private:
  std::string name;
  std::string shortName;
  std::string packetInterfaceName;
  std::string serviceName;
  ModuleEndpoints endpoints;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
