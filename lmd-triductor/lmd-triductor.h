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
#include "messaging/event-callbacks.h"
#include "messaging/event-thread.h"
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
  // The counter itself, for the set-parameter conversations.
  ControlSequence& Sequence() { return controlSequence; }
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
  kv::socket::utils::EthernetFrameSocketFd controlChannel;
  kv::socket::utils::EthernetFrameSocketFd diagnosticChannel;
  kv::socket::utils::AllDataPacketiser controlPacketiser;
  kv::socket::utils::AllDataPacketiser diagnosticPacketiser;
  // Owned by the socket manager once registered with it.
  kv::socket::SocketHandler* controlHandler;
  kv::socket::SocketHandler* diagnosticHandler;
  InitialImageUpload imageUpload;
  PacketMode packetMode;
  GetLineStatusApp lineStatus;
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
  ControlSequence controlSequence;
  kv::utils::logging::StandAloneLogger logger;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
