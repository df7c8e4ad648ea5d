#pragma once
// The module driver of lmd-triductor: one object, made by main before the
// event threads start and never destroyed, living on the driver's event
// thread. It owns the two raw-Ethernet channels to the DSL chip on "eth1"
// ("TriControl", EtherType 0x8889, and "TriDiag", EtherType 0x888A, both
// to TRI_MAC) under the socket manager "TriductorSM", the module command
// endpoint (a REP socket served by TriductorCommandIPC) and the
// notification endpoint (a PUB socket), the firmware mode and the 16-bit
// control sequence shared by every control request.
//
// Module command 0 powers the module up (the power timer "TriductorPower"
// runs the starter's steps), command 1 powers it down (the stopper's).
// Module states: 0 stopped, 1 started, 2 starting, 3 stopping a restart,
// 4 stopping, 5 restarting (power state unknown), 6 stopping then
// starting, 7 starting then stopping. The first power-up publishes the
// power-on self-test result (notification 6), once per process.
//
// It publishes on the notification endpoint: a channel's state change
// (notification 2) and a conversation's unexpected timeout (notification
// 3), with socket index 0 for "TriControl" and 1 for "TriDiag", and the
// restart request of a firmware change (notification 4).
//
// Every operation runs on the driver's event thread; the constructor runs
// before that thread starts, or on it.

#include <zmq.hpp>

#include <set>
#include <string>

#include "lmd-triductor/lmd-triductor-applications.h"
#include "lmd-triductor/lmd-triductor-const.h"
#include "lmd-triductor/lmd-triductor-line-status.h"
#include "lmd-triductor/lmd-triductor-mode.h"
#include "lmd-triductor/packet-mode.h"
#include "lmd-triductor/lmd-triductor-utils.h"
#include "lmd-triductor/triductor-command-ipc.h"
#include "lmd/lmd-api-module.h"
#include "lmd/module-mixins.h"
#include "lmd/power-supply.h"
#include "messaging/event-callbacks.h"
#include "messaging/event-thread.h"
#include "messaging/event-timer.h"
#include "messaging/message-handler-with-relay.h"
#include "socket/ethernet-frame-socket-fd.h"
#include "socket/socket-handler-monitor-if.h"
#include "socket/socket-handler.h"
#include "socket/socket-manager.h"
#include "socket/socket-utils.h"
#include "utils/stand-alone-logger.h"
#include "utils/test-result.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// ---- the board-support service ("BSP"), reached through the relay
//
// The blocking requests wait up to 15 s for the reply; a reply that is
// missing or of the wrong type logs "<request>: err: Bad Message Received"
// on the monitor log and reads as false, or as Unknown. The one-way ones
// (reset, Ethernet) are not answered.

extern const char* const BSP_NAME;

using kv::utils::message::MessageHandlerWithRelay;
using kvhw::powersupply::PowerState;
using kvhw::powersupply::PowerSupplyMode;

bool VDSLBoardSupportVcc3V3PowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode);
bool VDSLBoardSupportVcc1V2PowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode);
bool VDSLBoardSupportVcc12VPowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode);
PowerState VDSLBoardSupportVcc3V3PowerGetState(MessageHandlerWithRelay& handler);
PowerState VDSLBoardSupportVcc1V2PowerGetState(MessageHandlerWithRelay& handler);
PowerState VDSLBoardSupportVcc12VPowerGetState(MessageHandlerWithRelay& handler);
// hold true keeps the module in reset (off); false releases it.
void VDSLBoardSupportResetModule(MessageHandlerWithRelay& handler, bool hold);
void VDSLBoardSupportEnableEthernet(MessageHandlerWithRelay& handler, bool on);
bool VDSLBoardSupportTurnOffAllPower(MessageHandlerWithRelay& handler);

// The waits between the power steps, in ms. Tests shorten them; the counts
// of polls stay.
struct PowerTiming {
  unsigned railPollMs = 250;
  unsigned settleMs = 200;
  unsigned stepMs = 1000;
  unsigned resetHoldMs = 3000;
};

// Powers the module up, one step per call: the rails 3V3, 1V2 and 12V on,
// one at a time, five settle checks, reset release, the Ethernet port, and
// its registration with the network-interface manager. Lines go to
// standard output as "Module <name>: <text>".
class VDSLTriductorStarter {
 public:
  enum Step : unsigned { Ready = 0, SwitchingRailsOn, RailsSettling, ResetReleased, EthernetEnabled, Up, Failed };

  VDSLTriductorStarter(const std::string& name, bool debug, const PowerTiming& timing);
  virtual ~VDSLTriductorStarter() = default;

  virtual void StartModule();
  // One step; `delay` is the wait before the next. False when the
  // power-up failed (a rail fell out of On).
  virtual bool ContinueStart(MessageHandlerWithRelay& handler, unsigned& delay);
  virtual bool IsStarterUp() const { return step == Up; }
  virtual bool IsStarterErrored() const { return step == Failed; }
  // Any rail, asked 1V2, 3V3, 12V, reports Unknown.
  virtual bool IsPowerStateUnknown(MessageHandlerWithRelay& handler);
  void SetDebug(bool on);
  unsigned CurrentStep() const { return step; }

 private:
  // One pass over the rails: true once all three are On.
  bool ContinuePowerUp(MessageHandlerWithRelay& handler);
  void Print(const std::string& text) const;

  std::string name;
  bool debug;
  unsigned step;
  int counter;
  kv::utils::logging::StandAloneLogger logger;
  const PowerTiming& timing;
};

// Powers the module down, one step per call: the line off, the channels
// stopped, the Ethernet port off, reset, then the rails 12V, 1V2 and 3V3
// off.
class VDSLTriductorStopper {
 public:
  enum Step : unsigned { Begin = 0, StoppingChannels, EthernetDisabled, SwitchingRailsOff, Stopped };

  VDSLTriductorStopper(const std::string& name, bool debug, const PowerTiming& timing);
  virtual ~VDSLTriductorStopper() = default;

  virtual void StopModule();
  // One step; the wait before the next, 0 when finished.
  virtual unsigned ContinueStop(MessageHandlerWithRelay& handler, kv::socket::SocketManager& manager,
                                LineEnableApp& lineEnable);
  void SetDebug(bool on);
  unsigned CurrentStep() const { return step; }

 private:
  // One pass over the rails: true once all three are Off.
  bool ContinuePowerDown(MessageHandlerWithRelay& handler);
  void Print(const std::string& text) const;

  std::string name;
  bool debug;
  unsigned step;
  int counter;
  kv::utils::logging::StandAloneLogger logger;
  const PowerTiming& timing;
};

class Triductor : public kv::lmd::module::ModuleIf,
                  public kv::lmd::module::ModuleVDSLMixin,
                  public kv::socket::SocketHandlerMonitorIf,
                  public TriductorConst,
                  public TriductorModeIf {
 public:
  // main passes "DSL", "DSL", "ppp0", event thread 2 and the process's
  // message handler. Binds the command and notification endpoints; a bind
  // that fails is printed and thrown as zmq::error_t, leaving nothing
  // behind.
  Triductor(const std::string& name, const std::string& shortName, const std::string& packetInterfaceName,
            kv::utils::eThread::EventThread& thread, kv::utils::message::MessageHandlerWithRelay& handler);
  // Stops the channels, unbinds the command socket from the event thread
  // and closes both sockets. Runs on the driver's event thread.
  ~Triductor() override;
  Triductor(const Triductor&) = delete;
  Triductor& operator=(const Triductor&) = delete;

  // ---- the module driver contract (module commands 0 to 20, 24) ----

  const kv::lmd::module::ModuleConstIf& Constants() const override { return *this; }
  const std::string& Name() const override { return TriductorConst::Name(); }
  void Start() override;
  void Stop() override;
  // "Test Started" and TestResultNotKnown: the result of the first
  // power-up is published later.
  kv::orn::TestResult PostStart(std::string& text) override;
  void SetDebug(bool on) override;
  // "<name>: Module power is <state>" on standard output.
  void DumpState() const override;
  void ReconnectFd() override;
  // Packet index 0 only; false for any other.
  bool NotifyPacketSessionState(unsigned int index, bool up) override;
  void SetModuleMode(kv::lmd::ModuleMode mode) override;
  // Packet index 0 only; false for any other.
  bool ConfigurePacket(unsigned int index, const kv::lmd::PacketParameters& parameters) override;
  bool ConfigurePassthrough(const std::string& first, const std::string& second) override;
  bool GetStatistic(kv::lmd::Statistic id, std::string& value) const override;
  bool GetStatistic(kv::lmd::Statistic id, unsigned int& value) const override;
  bool GetStatistic(kv::lmd::Statistic id, int& value) const override;
  bool GetStatistic(kv::lmd::Statistic id, unsigned long long& value) const override;
  bool GetStatistic(kv::lmd::Statistic id, float& value) const override;
  bool GetStatistic(kv::lmd::Statistic id, bool& value) const override;
  int RequestPhysicalLayerStatus() const override;
  bool RequestDataLinkLayerStatus(unsigned int index, kv::orn::service_states& state) const override;
  bool RequestDataLinkLayerKey(unsigned int index, kv::orn::interface::interfaces& key) const override;
  void RequestModuleStatus(kv::lmd::ServiceStatus& status, std::string& text) const override;
  // Selection 0 only (its sets: ADSL, VDSL, capabilities). Converts the
  // sets (ConvertModulationAnnexCapability) and narrows the masks to what
  // the firmware mode allows; false when the selection or a set is refused.
  bool ConfigurePhysicalLayer(kv::lmd::PhysicalLayerSelection selection, const std::set<int>& adsl,
                              const std::set<int>& vdsl, const std::set<int>& capabilities) override;
  void SetSerial(const std::string& serial) override;

  // ---- the channels' observer ----

  void SocketHandlerConnectionStateChange(const kv::socket::SocketHandler* handler, bool connected,
                                          bool changed) override;
  void SocketHandlerUnexpectedTimeout(const kv::socket::SocketHandler* handler) override;

  // ---- the firmware mode (module commands 21 and 22) ----

  unsigned Mode() const override { return firmwareMode.Mode(); }
  bool Mode(unsigned mode) override { return firmwareMode.Mode(mode); }
  const FirmwareSelector& Selector() const { return firmwareMode.Selector(); }

  // ---- for the driver's applications ----
  //
  // The image upload's news that the chip's firmware runs: the
  // diagnostic-channel applications can start.
  void SetImageAsBeenUploaded();

  // The sequence number of the next control request: the last one plus 1,
  // modulo 65536; the first is 0.
  unsigned short NextControlSequence() { return controlSequence.Next(); }
  // The sequence number of the last control request, which its reply must
  // carry.
  unsigned short CurrentControlSequence() const { return controlSequence.Current(); }
  ControlSequence& GetControlSequence() { return controlSequence; }
  // The chip's software version, once read (it may be empty).
  void SetModuleSoftwareVersion(const std::string& version) {
    softwareVersion = version;
    softwareVersionRead = true;
  }
  kv::lmd::ModuleMode GetModuleMode() const { return moduleMode; }
  zmq::socket_t* GetNotificationZMQ() { return &notificationSocket; }
  // Nothing the driver learns from the chip needs clearing.
  void ClearDynamicInformation() {}

  // From the line-status poll: the line is up while its state is ShowTime.
  // A change of that, or of the framing, is passed on to packet mode.
  void SetLineStatus(const LineState& state, Layer2Framing framing);
  // Polls the line status now.
  void SetLineHasBeenConfigured() { lineStatus.StartMonitoring(); }
  // The last line state seen was ShowTime.
  bool LineUp() const { return lineUp; }
  // The records of the last line-status poll.
  const GetLineStatusApp& LineStatusApplication() const { return lineStatus; }
  const PacketMode& GetPacketMode() const { return packetMode; }

  kv::socket::SocketManager& GetSocketManager() { return socketManager; }
  kv::socket::SocketHandler& GetControlHandler() { return *controlHandler; }
  kv::socket::SocketHandler& GetDiagnosticHandler() { return *diagnosticHandler; }
  LineEnableApp& GetLineEnableApp() { return lineEnable; }
  LineConfigurationApp& GetLineConfigurationApp() { return lineConfiguration; }
  const std::string& ModuleSoftwareVersion() const { return softwareVersion; }

  // ---- the module state machine
  //
  // The power timer's callback: one step, then the timer re-armed with its
  // delay; at the end of a phase the state decides what follows.
  void PowerUpDownTimerCb();
  // One step of the phase the state runs; its delay, 0 at the end.
  unsigned ContinueModuleStateChange();
  unsigned ModuleState() const { return moduleState; }
  // The waits between power steps; tests shorten them before Start.
  void SetPowerTiming(const PowerTiming& t) { powerTiming = t; }
  // The waits of the line applications; tests shorten them.
  void SetLineTiming(const LineApplicationTiming& t);
  const LineApplicationTiming& GetLineTiming() const { return lineTiming; }

 private:
  // The module states of the power sequencing.
  enum : unsigned {
    kModuleOff = 0,
    kModuleOn = 1,
    kModulePoweringUp = 2,
    kModulePoweringDownRestartCancelled = 3,
    kModulePoweringDown = 4,
    kModuleRestarting = 5,
    kModulePoweringDownThenUp = 6,
    kModulePoweringUpThenDown = 7,
  };

  // 0 for the control channel, 1 for any other.
  int SocketIndex(const kv::socket::SocketHandler* handler) const;

  // For the board-support and interface requests, through its relay.
  kv::utils::message::MessageHandlerWithRelay& handler;
  zmq::context_t& context;
  kv::utils::eThread::EventThread& thread;
  // Read by reference by the socket manager and both socket handlers.
  bool debug;
  kv::socket::SocketManager socketManager;
  // Module state machine (power sequencing), 0 while stopped.
  unsigned moduleState;
  PowerTiming powerTiming;
  VDSLTriductorStarter starter;
  VDSLTriductorStopper stopper;
  kv::utils::eThread::EventCallbackTimer<Triductor> powerCallback;
  kv::utils::eThread::EventTimer* powerTimer;
  kv::socket::utils::EthernetFrameSocketFd controlChannel;
  kv::socket::utils::EthernetFrameSocketFd diagnosticChannel;
  kv::socket::utils::AllDataPacketiser controlPacketiser;
  kv::socket::utils::AllDataPacketiser diagnosticPacketiser;
  // Owned by the socket manager once registered with it.
  kv::socket::SocketHandler* controlHandler;
  kv::socket::SocketHandler* diagnosticHandler;
  LineApplicationTiming lineTiming;
  InitialImageUpload imageUpload;
  EssentialInformation essentialInformation;
  PacketMode packetMode;
  LineEnableApp lineEnable;
  LineConfigurationApp lineConfiguration;
  GetLineStatusApp lineStatus;
  SetDebugLevel debugLevel;
  SetSerialNumber serialNumber;
  EnableDebug enableDebug;
  zmq::socket_t commandSocket;
  TriductorCommandIPC commandServer;
  kv::utils::eThread::EventZMQCallback<TriductorCommandIPC> commandCallback;
  zmq::socket_t notificationSocket;
  // The firmware selector and the firmware mode.
  FirmwareMode firmwareMode;
  kv::lmd::ModuleMode moduleMode;
  bool lineUp;
  // The framing last passed on with the line state.
  Layer2Framing lineFraming;
  std::string softwareVersion;
  bool softwareVersionRead = false;
  kv::orn::TestResult postResult;
  ControlSequence controlSequence;
  kv::utils::logging::StandAloneLogger logger;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
