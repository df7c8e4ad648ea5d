#pragma once
// The driver of the Aztech ADSL2+ module: its module command endpoint and
// notification socket, the socket manager with the one TCP channel
// "AztechApp" to the module's control program (10.255.255.253:2023), and
// the module operations the command server calls.
//
// The driver lives on its event thread: it is built there (or before that
// thread starts), and every operation, callback and timer runs there.

#include <set>
#include <string>
#include <zmq.hpp>

#include "lmd-aztech/aztech-command-ipc.h"
#include "lmd-aztech/lmd-aztech-applications.h"
#include "lmd-aztech/lmd-aztech-configure.h"
#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-const.h"
#include "lmd/interface-types.h"
#include "lmd/lmd-api-module.h"
#include "lmd/lmd-api.h"
#include "lmd/packet-parameters.h"
#include "messaging/event-callbacks.h"
#include "messaging/event-thread.h"
#include "messaging/message-handler-with-relay.h"
#include "socket/raw-fd-if.h"
#include "socket/socket-handler-monitor-if.h"
#include "socket/socket-handler.h"
#include "socket/socket-manager.h"
#include "socket/socket-utils.h"
#include "socket/tcp-initiator-fd.h"
#include "utils/test-result.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

class Aztech : public kv::lmd::module::ModuleIf,
               public kv::socket::SocketHandlerMonitorIf,
               public AztechConst {
 public:
  // Module states: unknown after construction, then the power states of
  // the power sequencing.
  enum : unsigned {
    ModuleStateUnknown = 0,
    ModuleStateOff = 1,
    ModuleStateRunning = 2,
    ModuleStatePoweringUp = 3,
    ModuleStatePoweringDown = 4,
    ModuleStatePoweringDownThenUp = 5,
    ModuleStatePoweringUpThenDown = 6,
  };

  // The module's control program.
  static constexpr const char* kModuleAddress = "10.255.255.253";
  static constexpr unsigned short kModulePort = 2023;
  // The firmware version the driver wants on the module (7.70).
  static constexpr unsigned kWantedSoftwareVersion = 770;
  // The application set's retry period.
  static constexpr unsigned kApplicationSetPeriodMs = 60000;
  // The reply of driver command 22.
  static constexpr unsigned kDriverExtension22Value = 2;

  // channel, when not null, replaces the driver's own TCP opener (not
  // owned; it must outlive the driver). Binds the command and notification
  // endpoints of the constants; throws zmq::error_t when either cannot be
  // bound.
  Aztech(const std::string& name, const std::string& shortName, kv::utils::eThread::EventThread& thread,
         kv::utils::message::MessageHandlerWithRelay& handler, kv::socket::RawFdIf* channel);
  ~Aztech() override;
  Aztech(const Aztech&) = delete;
  Aztech& operator=(const Aztech&) = delete;

  // ModuleIf.
  const ModuleConstIf& Constants() const override { return *this; }
  // The constants' name; also the name of the monitor and of the command
  // server.
  const std::string& Name() const override { return AztechConst::Name(); }
  void Start() override;
  void Stop() override;
  // 2 (not yet known) and "Test Started": the self-test runs at the end of
  // the first completed power-up, not on request.
  kv::orn::TestResult PostStart(std::string& text) override;
  void SetDebug(bool debug) override;
  void DumpState() const override {}
  void ReconnectFd() override;
  bool NotifyPacketSessionState(unsigned int index, bool up) override;
  void SetModuleMode(ModuleMode mode) override;
  bool ConfigurePacket(unsigned int index, const PacketParameters& parameters) override;
  // Pass-through is not supported: false.
  bool ConfigurePassthrough(const std::string& first, const std::string& second) override;
  bool GetStatistic(Statistic id, std::string& value) const override;
  bool GetStatistic(Statistic id, unsigned int& value) const override;
  bool GetStatistic(Statistic id, int& value) const override;
  bool GetStatistic(Statistic id, unsigned long long& value) const override;
  bool GetStatistic(Statistic id, float& value) const override;
  bool GetStatistic(Statistic id, bool& value) const override;
  int RequestPhysicalLayerStatus() const override;
  bool RequestDataLinkLayerStatus(unsigned int index, kv::orn::service_states& state) const override;
  // Key 52 (the module's Ethernet base) in packet mode, 50 otherwise.
  bool RequestDataLinkLayerKey(unsigned int index, kv::orn::interface::interfaces& key) const override;
  void RequestModuleStatus(ServiceStatus& status, std::string& text) const override;
  bool ConfigurePhysicalLayer(PhysicalLayerSelection selection, const std::set<int>& modulation,
                              const std::set<int>& annex, const std::set<int>& capability) override;

  // SocketHandlerMonitorIf: notifications 2 and 3, with socket index 0 for
  // the driver's own handler and 1 for any other.
  void SocketHandlerConnectionStateChange(const kv::socket::SocketHandler* handler, bool connected,
                                          bool changed) override;
  void SocketHandlerUnexpectedTimeout(const kv::socket::SocketHandler* handler) override;

  virtual const bool& GetDebug() const { return debug; }

  // The PUB socket of the module notifications.
  zmq::socket_t* GetNotificationZMQ() { return &notificationSocket; }
  // The module channel: its manager and its one handler "AztechApp".
  kv::socket::SocketManager& GetSocketManager() { return socketManager; }
  kv::socket::SocketHandler& GetSocketHandler() { return *socketHandler; }

  // Set while a firmware upgrade runs; the module status then reads
  // "Upgrade in progress".
  bool Upgrading() const { return upgrading; }
  void SetUpgrading(bool on) { upgrading = on; }

  // The version read from the module; a version other than the wanted one
  // starts the one automatic upgrade, and is logged on every later report.
  void SetModuleSoftwareVersion(unsigned version);
  // Forgets the parsed line report (the module is being reconfigured).
  void ClearLineStatus() { periodicInformation.ClearLineStatus(); }
  const LineStatus& GetLineStatus() const { return periodicInformation.GetLineStatus(); }
  // One line of the module's network status, for the packet-session
  // tracking.
  void ParseNetworkStatusLine(const std::string& line);
  ConfigureModule& GetConfigureModule() { return configureModule; }

 private:
  // The packet stream's data-link state (service_states).
  kv::orn::service_states PacketLinkStatus() const;
  // The module's line is in ShowTime.
  bool LineInShowTime() const;
  // 0 for the driver's own handler, 1 for any other.
  int SocketIndex(const kv::socket::SocketHandler* handler) const;

  // The power sequencing keeps the bus handler here, for its requests
  // through the relay.
  // The bus handler's ZeroMQ context.
  zmq::context_t& context;
  kv::utils::eThread::EventThread& thread;
  bool debug = false;
  zmq::socket_t commandSocket;
  AztechCommandIPC commandServer;
  kv::utils::eThread::EventZMQCallback<AztechCommandIPC> commandCallback;
  zmq::socket_t notificationSocket;
  // The channel's packetiser, initial conversation and opener outlive the
  // socket manager, which deletes the handler whose engine uses them.
  AztechPacketiser packetiser;
  AztechPortResetConversation portResetConversation;
  kv::socket::utils::TCPInitiatorFd tcpOpener;
  kv::socket::SocketManager socketManager;
  unsigned moduleState = ModuleStateUnknown;
  // The power sequencers and the power timer "AztechPower" come here.
  kv::socket::SocketHandler* socketHandler;
  kv::socket::utils::RunUntilSuccessApplicationSet applicationSet;
  // The packet-session tracker comes here.
  // The handler keeps its applications ordered by address: this layout
  // decides who hears of a connect first.
  EssentialInformation essentialInformation;
  PeriodicInformation periodicInformation;
  ConfigureModule configureModule;
  ModuleMode moduleMode = ModuleModeNotConfigured;
  bool upgrading = false;
  unsigned moduleSoftwareVersion = 0;
  bool upgradeAttempted = false;
  kv::orn::TestResult postResult = kv::orn::TestResultNotKnown;
};

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
