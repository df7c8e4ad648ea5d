#include "lmd-aztech/lmd-aztech.h"

#include <cstdio>

#include "lmd-aztech/lmd-aztech-applications.h"
#include "lmd/lmd-notifications.h"
#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

namespace {

using kv::orn::service_states;
using kv::orn::interface::interfaces;

// The interface id of the data link outside packet mode.
constexpr interfaces kNoPacketLinkKey = static_cast<interfaces>(50);

enum AztechStatistic : int {
  StatisticSoftwareVersion = 0,
  StatisticModulation = 12,
  StatisticAnnex = 13,
  StatisticLinkType = 15,
  StatisticLine3Number = 16,
  StatisticDataPath = 17,
  StatisticSyncDown = 22,
  StatisticSyncUp = 23,
  StatisticLine13First = 24,
  StatisticLine13Second = 25,
  StatisticLine12First = 26,
  StatisticLine12Second = 27,
  StatisticLine11First = 28,
  StatisticLine11Second = 29,
  StatisticLine10First = 34,
  StatisticLine10Second = 35,
  StatisticLine6First = 36,
  StatisticLine6Second = 37,
  // Number columns: lines 30 to 34 and 36 to 40 (38 to 57), line 44 to 46
  // (60 to 65), line 42 (71, 72), line 41 (74).
  StatisticNumberColumnsFirst = 38,
  StatisticNumberColumnsLast = 57,
  StatisticLines44To46First = 60,
  StatisticLines44To46Last = 65,
  StatisticLine42First = 71,
  StatisticLine42Second = 72,
  StatisticLine41 = 74,
  // Text columns: lines 16 to 19 and 21 to 28, two each.
  StatisticTextColumnsFirst = 75,
  StatisticTextColumnsLast = 98,
};

}  // namespace

Aztech::Aztech(const std::string& name, const std::string& shortName, kv::utils::eThread::EventThread& thread,
               kv::utils::message::MessageHandlerWithRelay& handler, kv::socket::RawFdIf* channel)
    : AztechConst(name, shortName),
      context(handler.ZMQContext()),
      thread(thread),
      commandSocket(context, zmq::socket_type::rep),
      commandServer(*this),
      commandCallback(&commandServer, &AztechCommandIPC::ReceiveCommand),
      notificationSocket(context, zmq::socket_type::pub),
      tcpOpener(kModuleAddress, kModulePort),
      socketManager("AztechSM", debug, thread),
      socketHandler(new kv::socket::SocketHandler("AztechApp", debug, thread, *this, true, false, false, packetiser,
                                                  channel ? *channel : tcpOpener, &portResetConversation,
                                                  context)),
      applicationSet("AztechAppToSuccess", kApplicationSetPeriodMs, kv::socket::SocketIOPriorityNormal),
      essentialInformation(*this),
      periodicInformation(*this),
      configureModule(*this) {
  // From here the manager owns the handler, also when a bind below throws.
  socketManager.RegisterSocketHandler(socketHandler);
  // A staged upgrade image left by an earlier run would refuse every
  // upgrade. The DNS file of "eth1" is removed here too (packet-session
  // tracking).
  ClearUpgradeFile();
  commandSocket.set(zmq::sockopt::linger, 0);
  notificationSocket.set(zmq::sockopt::linger, 0);
  commandSocket.bind(GetEndpoints().CommandEndpoint());
  notificationSocket.bind(GetEndpoints().NotificationEndpoint());
  // Registered last: the event thread must never hold a socket that a
  // failed construction has closed again.
  thread.ZMQBind(&commandSocket, &commandCallback);
  socketHandler->ApplicationBind(&essentialInformation);
  socketHandler->ApplicationBind(&periodicInformation);
  socketHandler->ApplicationBind(&applicationSet);
  socketHandler->ApplicationBind(&configureModule);
}

Aztech::~Aztech() { thread.ZMQUnbind(&commandSocket); }

// ---- module interface

void Aztech::Start() {
  // The power state machine: module command 0 powers the module up.
}

void Aztech::Stop() {
  // The power state machine: module command 1 powers the module down.
}

kv::orn::TestResult Aztech::PostStart(std::string& text) {
  const bool stateAllowsTest = moduleState == ModuleStateUnknown || moduleState == ModuleStateOff;
  if (!stateAllowsTest || postResult != kv::orn::TestResultNotKnown) KV_ASSERT_FAILED();
  text = "Test Started";
  return kv::orn::TestResultNotKnown;
}

void Aztech::SetDebug(bool on) {
  debug = on;
  // The power sequencers take the flag here too.
}

void Aztech::ReconnectFd() { socketHandler->GetSocketIO()->ReconnectFd(); }

bool Aztech::NotifyPacketSessionState(unsigned int index, bool) {
  // The host side of the point-to-point link is repaired here.
  return index == 0;
}

void Aztech::SetModuleMode(ModuleMode mode) {
  if (mode != moduleMode && moduleMode == ModuleModePassthrough && moduleState == ModuleStateRunning)
    socketManager.Start();
  moduleMode = mode;
  if (mode == ModuleModePacket)
    configureModule.StartPacketMode();
  else
    configureModule.StopPacketMode();
}

bool Aztech::ConfigurePacket(unsigned int index, const PacketParameters& parameters) {
  if (index != 0) return false;
  configureModule.ConfigurePacket(debug, parameters);
  return true;
}

bool Aztech::ConfigurePassthrough(const std::string&, const std::string&) { return false; }

// ---- statistics
//
// The line-report statistics come from the periodic information's line
// status.

bool Aztech::GetStatistic(Statistic id, std::string& value) const {
  const LineStatus& line = GetLineStatus();
  const int n = static_cast<int>(id);
  switch (n) {
    case StatisticSoftwareVersion: {
      char text[24];
      std::snprintf(text, sizeof text, "%u.%02u", moduleSoftwareVersion / 100, moduleSoftwareVersion % 100);
      value = text;
      return true;
    }
    case StatisticModulation:
      value = BndModulationSettingsString(line.modulation);
      return true;
    case StatisticAnnex:
      value = AnnexSettingsString(line.annex);
      return true;
    case StatisticLinkType:
      value = "ATM";
      return true;
    case StatisticDataPath:
      value = DataPathString(line.dataPath);
      return true;
    default:
      if (n >= StatisticTextColumnsFirst && n <= StatisticTextColumnsLast) {
        value = line.textColumns[n - StatisticTextColumnsFirst];
        return true;
      }
      return false;
  }
}

bool Aztech::GetStatistic(Statistic id, unsigned int& value) const {
  const LineStatus& line = GetLineStatus();
  const int n = static_cast<int>(id);
  switch (n) {
    case StatisticModulation:
      value = static_cast<unsigned>(line.modulation);
      return true;
    case StatisticLine3Number:
      value = line.line3Number;
      return true;
    case StatisticSyncDown:
      value = line.syncDown;
      return true;
    case StatisticSyncUp:
      value = line.syncUp;
      return true;
    case StatisticLine13First:
    case StatisticLine13Second:
      value = line.line13[n - StatisticLine13First];
      return true;
    case StatisticLine41:
      value = line.numberColumns[20];
      return true;
    case StatisticLine42First:
    case StatisticLine42Second:
      value = line.numberColumns[21 + n - StatisticLine42First];
      return true;
    default:
      if (n >= StatisticNumberColumnsFirst && n <= StatisticNumberColumnsLast) {
        value = line.numberColumns[n - StatisticNumberColumnsFirst];
        return true;
      }
      if (n >= StatisticLines44To46First && n <= StatisticLines44To46Last) {
        value = line.numberColumns[23 + n - StatisticLines44To46First];
        return true;
      }
      return false;
  }
}

bool Aztech::GetStatistic(Statistic, int&) const { return false; }

// The traffic counters (18 to 21) come from the packet-session tracking.
bool Aztech::GetStatistic(Statistic, unsigned long long&) const { return false; }

bool Aztech::GetStatistic(Statistic id, float& value) const {
  const LineStatus& line = GetLineStatus();
  switch (static_cast<int>(id)) {
    case StatisticLine12First:
    case StatisticLine12Second:
      value = line.line12[id - StatisticLine12First];
      return true;
    case StatisticLine11First:
    case StatisticLine11Second:
      value = line.line11[id - StatisticLine11First];
      return true;
    case StatisticLine10First:
    case StatisticLine10Second:
      value = line.line10[id - StatisticLine10First];
      return true;
    default:
      return false;
  }
}

bool Aztech::GetStatistic(Statistic id, bool& value) const {
  switch (static_cast<int>(id)) {
    case StatisticLine6First:
      value = GetLineStatus().line6First;
      return true;
    case StatisticLine6Second:
      value = GetLineStatus().line6Second;
      return true;
    default:
      return false;
  }
}

void Aztech::ParseNetworkStatusLine(const std::string&) {
  // TODO [F16] hand the line to the packet stream's ParseLineStatus.
}

// ---- status

service_states Aztech::PacketLinkStatus() const {
  // The packet-session tracker's state goes here; without it no session is
  // configured.
  return kv::orn::service_not_runnable;
}

bool Aztech::LineInShowTime() const { return GetLineStatus().lineState == LineStateShowTime; }

int Aztech::RequestPhysicalLayerStatus() const {
  switch (moduleState) {
    case ModuleStatePoweringUp:
    case ModuleStatePoweringDownThenUp:
      return kv::orn::service_not_up;
    case ModuleStateRunning:
      switch (moduleMode) {
        case ModuleModePacket:
          return LineInShowTime() ? kv::orn::service_up : kv::orn::service_not_up;
        case ModuleModeCircuitSwitchedData:
        case ModuleModePassthrough:
          KV_ASSERT_FAILED();
          return kv::orn::service_not_up;
        default:
          return kv::orn::service_not_runnable;
      }
    default:
      return kv::orn::service_not_runnable;
  }
}

bool Aztech::RequestDataLinkLayerStatus(unsigned int index, service_states& state) const {
  if (index != 0) return false;
  switch (moduleMode) {
    case ModuleModePacket:
      state = PacketLinkStatus();
      break;
    case ModuleModeCircuitSwitchedData:
    case ModuleModePassthrough:
      KV_ASSERT_FAILED();
      state = kv::orn::service_not_up;
      break;
    default:
      state = kv::orn::service_not_runnable;
      break;
  }
  return true;
}

bool Aztech::RequestDataLinkLayerKey(unsigned int index, interfaces& key) const {
  if (index != 0) return false;
  key = moduleMode == ModuleModePacket ? kv::orn::interface::interfaces_dsl_module_ethernet : kNoPacketLinkKey;
  return true;
}

void Aztech::RequestModuleStatus(ServiceStatus& status, std::string& text) const {
  switch (moduleState) {
    case ModuleStateOff:
      status = ServiceStatusDisabled;
      text.clear();
      return;
    case ModuleStatePoweringUp:
    case ModuleStatePoweringDownThenUp:
      status = ServiceStatusDown;
      text = "Powering up";
      return;
    case ModuleStatePoweringDown:
    case ModuleStatePoweringUpThenDown:
      status = ServiceStatusDown;
      text = "Powering down";
      return;
    case ModuleStateRunning:
      break;
    default:
      status = ServiceStatusDown;
      text = "Unknown state";
      return;
  }
  if (upgrading) {
    status = ServiceStatusDownUnableToStart;
    text = "Upgrade in progress";
    return;
  }
  switch (moduleMode) {
    case ModuleModePacket:
      break;
    case ModuleModeCircuitSwitchedData:
      status = ServiceStatusFault;
      text = "Unknown CSD status";
      return;
    case ModuleModePassthrough:
      status = ServiceStatusFault;
      text = "Unknown passthrough status";
      return;
    default:
      status = ServiceStatusDownUnableToStart;
      text = "Mode not configured";
      return;
  }
  switch (PacketLinkStatus()) {
    case kv::orn::service_not_runnable:
      status = ServiceStatusDown;
      text = "Packet mode is disabled";
      return;
    case kv::orn::service_not_up:
      status = ServiceStatusDown;
      text = "Packet mode is down";
      return;
    case kv::orn::service_up:
      status = ServiceStatusUp;
      text.clear();
      return;
    default:
      status = ServiceStatusFault;
      text = "Unknown packet link status";
      return;
  }
}

bool Aztech::ConfigurePhysicalLayer(PhysicalLayerSelection selection, const std::set<int>& modulation,
                                    const std::set<int>& annex, const std::set<int>& capability) {
  if (selection != PhysicalLayerSelectionFirst) {
    KV_ASSERT_FAILED();
    return false;
  }
  return configureModule.ConfigureModulationAnnexCapability(modulation, annex, capability);
}

// ---- channel monitor

int Aztech::SocketIndex(const kv::socket::SocketHandler* h) const { return h == socketHandler ? 0 : 1; }

void Aztech::SocketHandlerConnectionStateChange(const kv::socket::SocketHandler* h, bool connected, bool changed) {
  if (!KV_ASSERT(h != nullptr)) return;
  EncodeSocketStateChange(&notificationSocket, SocketIndex(h), h->Name(), connected, changed);
}

void Aztech::SocketHandlerUnexpectedTimeout(const kv::socket::SocketHandler* h) {
  EncodeTimeoutError(&notificationSocket, SocketIndex(h));
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
