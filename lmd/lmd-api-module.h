#pragma once
// The contract between the module command server and a module driver. A
// driver implements ModuleIf; its constants implement ModuleConstIf.
// Optional capabilities are the mixins of lmd/module-mixins.h, found by a
// cross-cast from ModuleIf.

#include <set>
#include <string>
#include <vector>

#include "lmd/interface-types.h"
#include "lmd/lmd-api.h"
#include "lmd/packet-parameters.h"
#include "utils/test-result.h"

namespace kv {
namespace lmd {
namespace module {

// What a driver tells about itself: names, endpoints, capabilities and its
// catalogue of physical-layer settings.
class ModuleConstIf {
 public:
  virtual ~ModuleConstIf();

  virtual const std::string& Name() const = 0;
  virtual const std::string& ShortName() const = 0;
  // The bus service name of the module service.
  virtual const std::string& ServiceName() const = 0;
  virtual std::string ObjectName() const = 0;
  virtual const ModuleEndpoints& GetEndpoints() const = 0;
  virtual unsigned int GetCapabilities() const = 0;
  // Packet indices run from 0 to this number minus 1.
  virtual unsigned int GetMaxPacketIndex() const = 0;
  // The Linux interface name of the packet stream.
  virtual const std::string& GetUnixPacketInterfaceName() const = 0;
  virtual std::string PhysicalLayerSelectionEnum() const = 0;
  // Empty for a selection the driver does not have.
  virtual std::string PhysicalLayerSelectTitle(int selection) const = 0;
  // Clears the vector, then fills it with the catalogue of the selection.
  virtual void GetAllPhysicalLayerParameters(int selection,
                                             std::vector<PhysicalLayerParameter>& parameters) const = 0;
  virtual bool ValidatePhysicalLayerParameters(PhysicalLayerSelection selection,
                                               const std::set<int>& first,
                                               const std::set<int>& second,
                                               const std::set<int>& third) const = 0;
  virtual void GetPhysicalLayerDefaults(PhysicalLayerSelection& selection, std::set<int>& first,
                                        std::set<int>& second, std::set<int>& third) const = 0;
  // Turns a setting given in another form into a selection and its sets.
  virtual void TranslatePhysicalLayerFrom(int from, PhysicalLayerSelection& selection,
                                          std::set<int>& first, std::set<int>& second,
                                          std::set<int>& third) const = 0;
};

// A module driver as the command server drives it. Every operation runs on
// the event thread that owns the driver.
class ModuleIf {
 public:
  virtual ~ModuleIf();

  virtual const ModuleConstIf& Constants() const = 0;
  // The module name used in every message of the command server.
  virtual const std::string& Name() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual kv::orn::TestResult PostStart(std::string& text) = 0;
  virtual void SetDebug(bool debug) = 0;
  // Prints the driver's state on standard output.
  virtual void DumpState() const = 0;
  virtual void ReconnectFd() = 0;
  virtual bool NotifyPacketSessionState(unsigned int index, bool up) = 0;
  virtual void SetModuleMode(ModuleMode mode) = 0;
  virtual bool ConfigurePacket(unsigned int index, const PacketParameters& parameters) = 0;
  virtual bool ConfigurePassthrough(const std::string& first, const std::string& second) = 0;
  // True when the driver knows the statistic in this type and stored it.
  virtual bool GetStatistic(Statistic id, std::string& value) const = 0;
  virtual bool GetStatistic(Statistic id, unsigned int& value) const = 0;
  virtual bool GetStatistic(Statistic id, int& value) const = 0;
  virtual bool GetStatistic(Statistic id, unsigned long long& value) const = 0;
  virtual bool GetStatistic(Statistic id, float& value) const = 0;
  virtual bool GetStatistic(Statistic id, bool& value) const = 0;
  virtual int RequestPhysicalLayerStatus() const = 0;
  // The state of the data link of one packet index.
  virtual bool RequestDataLinkLayerStatus(unsigned int index,
                                          kv::orn::service_states& state) const = 0;
  // The interface id under which the packet stream is registered with the
  // network-interface manager.
  virtual bool RequestDataLinkLayerKey(unsigned int index,
                                       kv::orn::interface::interfaces& key) const = 0;
  virtual void RequestModuleStatus(ServiceStatus& status, std::string& text) const = 0;
  virtual bool ConfigurePhysicalLayer(PhysicalLayerSelection selection, const std::set<int>& first,
                                      const std::set<int>& second,
                                      const std::set<int>& third) = 0;
};

}  // namespace module
}  // namespace lmd
}  // namespace kv
