#pragma once
// The driver of the Aztech ADSL2+ module: its module command endpoint and
// notification socket, the socket manager with the one TCP channel
// "AztechApp" to the module's control program (10.255.255.253:2023), and
// the module operations the command server calls.
//
// The driver lives on its event thread: it is built there (or before that
// thread starts), and every operation, callback and timer runs there.

#include <functional>
#include <set>
#include <string>
#include <zmq.hpp>

#include "lmd-aztech/aztech-command-ipc.h"
#include "lmd-aztech/lmd-aztech-applications.h"
#include "lmd-aztech/lmd-aztech-configure.h"
#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-applications.h"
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
#include "utils/stand-alone-logger.h"
#include "utils/test-result.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

// The point-to-point link to the module: two VLANs on eth1, host
// 10.255.255.254 and module 10.255.255.253 on 10.255.255.252/30, and a
// fixed pair of locally administered MAC addresses that differ in their
// last byte only.
constexpr const char* kHostLinkMacAddress = "02:4b:56:41:5a:01";
constexpr const char* kModuleLinkMacAddress = "02:4b:56:41:5a:02";
constexpr const char* kLinkHostAddress = "10.255.255.254";
constexpr const char* kLinkModuleAddress = "10.255.255.253";

// Runs the driver's system commands through the shell, one after another,
// each waited for; their results are not looked at. A test may watch the
// exact texts.
class LinkCommandRunner {
 public:
  void Run(const std::string& command) const;
  // Takes the connected route of the host address off VLAN 191, so that
  // the module is reached over VLAN 255, and pins the module's MAC there.
  void RepairLinkRouting() const;
  void SetObserver(std::function<void(const std::string&)> observer) { watch = std::move(observer); }

 private:
  std::function<void(const std::string&)> watch;
};

// The waits and attempt counts of the power sequencing.
struct PowerTiming {
  unsigned powerOnSettleMs = 200;
  unsigned powerPollMs = 500;
  unsigned powerPolls = 50;
  unsigned linkSettleMs = 3000;
  unsigned portRetryMs = 1000;
  unsigned portTries = 70;
};

// Powers the module up, sets up the host side of the link and waits for
// the module's control port. Steps: 0 power on, 1 wait for power, 2 wait
// for the control port, 3 failed.
class AztechStarter {
 public:
  AztechStarter(const std::string& name, bool debug);
  // Back to step 0.
  void StartModule();
  // One step; the delay in ms before the next one, 0 when finished.
  unsigned ContinueStart(kv::utils::message::MessageHandlerWithRelay& handler, const kv::socket::RawFdIf& opener,
                         const LinkCommandRunner& commands, const PowerTiming& timing);
  void SetDebug(bool on);
  bool IsStarterIdle() const { return step == 0; }
  bool IsStarterErrored() const { return step == 3; }

 private:
  void SetUpHostLink(const LinkCommandRunner& commands);

  std::string name;
  bool debug;
  unsigned step = 0;
  unsigned counter = 0;
  kv::utils::logging::StandAloneLogger logger;
};

// Stops the module channel and powers the module down. Steps: 0 begin,
// 1 stop the channel and power off, 2 wait for power off.
class AztechStopper {
 public:
  AztechStopper(const std::string& name, bool debug);
  void StopModule();
  unsigned ContinueStop(kv::utils::message::MessageHandlerWithRelay& handler, kv::socket::SocketManager& manager,
                        const PowerTiming& timing);
  void SetDebug(bool on);
  bool IsStopperIdle() const { return step == 0; }

 private:
  std::string name;
  bool debug;
  unsigned step = 0;
  unsigned counter = 0;
  kv::utils::logging::StandAloneLogger logger;
};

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
  static constexpr const char* kModuleAddress = kLinkModuleAddress;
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
  // The power timer's callback: one step of the active sequencer, and the
  // state change when it has finished.
  void PowerUpDownTimerCb();
  unsigned ContinueModuleStateChange();
  unsigned ModuleState() const { return moduleState; }
  // A DNS retrieval on a session that came up; the resolver file of
  // "eth1" is deleted when it went down.
  void SetPacketSessionStateChange(unsigned index, bool up);
  AztechPacketStream& GetPacketStream() { return packetStream; }
  const LinkCommandRunner& Commands() const { return commands; }
  kv::utils::message::MessageHandlerWithRelay& Handler() { return handler; }
  kv::socket::utils::RunUntilSuccessApplicationSet& ApplicationSet() { return applicationSet; }

  // Test seams: the exact command texts, and shorter waits and counts.
  void SetCommandObserver(std::function<void(const std::string&)> observer) {
    commands.SetObserver(std::move(observer));
  }
  void SetPowerTiming(const PowerTiming& t) { timing = t; }

 private:
  // The packet stream's data-link state (service_states).
  kv::orn::service_states PacketLinkStatus() const;
  // The module's line is in ShowTime.
  bool LineInShowTime() const;
  // 0 for the driver's own handler, 1 for any other.
  int SocketIndex(const kv::socket::SocketHandler* handler) const;

  // Requests to "BSP" and to the network-interface manager go through
  // the bus handler's relay.
  kv::utils::message::MessageHandlerWithRelay& handler;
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
  // The channel's opener: tcpOpener, or the one given at construction. The
  // starter's probe of the control port goes through it too.
  kv::socket::RawFdIf& opener;
  LinkCommandRunner commands;
  PowerTiming timing;
  // The application set outlives the socket manager, whose handler may stop
  // a DNS retrieval that takes itself out of the set.
  kv::socket::utils::RunUntilSuccessApplicationSet applicationSet;
  // The applications outlive the socket manager too, whose handler stops
  // them. The handler keeps its applications ordered by address: this
  // layout decides who hears of a connect first.
  EssentialInformation essentialInformation;
  PeriodicInformation periodicInformation;
  ConfigureModule configureModule;
  kv::socket::SocketManager socketManager;
  unsigned moduleState = ModuleStateUnknown;
  AztechStarter starter;
  AztechStopper stopper;
  kv::utils::eThread::EventCallbackTimer<Aztech> powerTimerCallback;
  kv::utils::eThread::EventTimer* powerTimer;
  kv::socket::SocketHandler* socketHandler;
  AztechPacketStream packetStream;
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
