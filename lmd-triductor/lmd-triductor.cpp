#include "lmd-triductor/lmd-triductor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "lmd/lmd-notifications.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::SocketHandler;

namespace {

constexpr char kLoggerName[] = "Triductor";
constexpr char kPostStartText[] = "Test Started";
constexpr int kControlSocketIndex = 0;
constexpr int kDiagnosticSocketIndex = 1;

// Both channels are mandatory links of frames, without echo cancelling and
// without a conversation of their own at each open.
constexpr bool kChannelMandatory = true;
constexpr bool kChannelTextMode = false;
constexpr bool kChannelEchoCancel = false;

using ChipAddress = std::array<unsigned char, kv::socket::utils::EthernetFrameSocketFd::kMacLength>;

// The chip's address as a channel takes it; the channel keeps a copy.
ChipAddress ChipMac() {
  static_assert(sizeof TRI_MAC == std::tuple_size<ChipAddress>::value, "a MAC address");
  ChipAddress mac;
  std::copy(std::begin(TRI_MAC), std::end(TRI_MAC), mac.begin());
  return mac;
}

const char* ModuleStateText(unsigned state) {
  static const char* const texts[] = {
      "off",
      "on",
      "powering up",
      "powering down, restart cancelled",
      "powering down",
      "powering down to restart",
      "powering down, then up",
      "powering up, then down",
  };
  return state < sizeof texts / sizeof texts[0] ? texts[state] : "in an unknown state";
}

std::string Hex32(unsigned value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string Hex8(unsigned char value) {
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// Binds a socket of the driver; a failure is printed and thrown on.
void BindEndpoint(const std::string& name, zmq::socket_t& socket, const std::string& endpoint) {
  try {
    socket.bind(endpoint);
  } catch (const zmq::error_t& error) {
    std::cout << name << ": unable to bind " << endpoint << ": " << error.what() << std::endl;
    throw;
  }
}

}  // namespace

Triductor::Triductor(const std::string& name, const std::string& shortName, const std::string& packetInterfaceName,
                     kv::utils::eThread::EventThread& thread,
                     kv::utils::message::MessageHandlerWithRelay& handler)
    : TriductorConst(name, shortName, packetInterfaceName),
      handler(handler),
      context(handler.ZMQContext()),
      thread(thread),
      debug(false),
      socketManager(kTriductorSocketManagerName, debug, thread),
      // The power sequencing adds the starter and the stopper (named after
      // the packet interface), then the power timer "TriductorPower".
      moduleState(0),
      controlChannel(GetPacketStreamBaseInterfaceName(), ChipMac().data(), kControlEtherType),
      diagnosticChannel(GetPacketStreamBaseInterfaceName(), ChipMac().data(), kDiagnosticEtherType),
      controlPacketiser(),
      diagnosticPacketiser(),
      controlHandler(new SocketHandler(kControlChannelName, debug, thread, *this, kChannelMandatory,
                                       kChannelTextMode, kChannelEchoCancel, controlPacketiser, controlChannel,
                                       nullptr, context)),
      diagnosticHandler(new SocketHandler(kDiagnosticChannelName, debug, thread, *this, kChannelMandatory,
                                          kChannelTextMode, kChannelEchoCancel, diagnosticPacketiser,
                                          diagnosticChannel, nullptr, context)),
      imageUpload(*this, FirmwareSelector::ACTIVE_FIRMWARE_PATH, debug),
      // Essential information comes before packet mode; line enable and
      // line configuration after it, then the line status below, chip debug
      // level, serial number (empty), chip debug stream.
      packetMode(*this, context, thread, packetInterfaceName, 0, handler),
      lineStatus(*this, debug),
      commandSocket(context, zmq::socket_type::rep),
      commandServer(*this, *this),
      commandCallback(&commandServer, &kv::lmd::ModuleCommandIPC::ReceiveCommand),
      notificationSocket(context, zmq::socket_type::pub),
      firmwareMode(Name(), notificationSocket, debug),
      // The POST result (not known until the first power-up) comes with the
      // power sequencing.
      moduleMode(kv::lmd::ModuleModeNotConfigured),
      lineUp(false),
      lineFraming(PTM),
      logger(kLoggerName, kv::orn::log::writer, debug) {
  try {
    commandSocket.set(zmq::sockopt::linger, 0);
    notificationSocket.set(zmq::sockopt::linger, 0);
    BindEndpoint(Name(), commandSocket, GetEndpoints().CommandEndpoint());
    BindEndpoint(Name(), notificationSocket, GetEndpoints().NotificationEndpoint());
  } catch (...) {
    // Not yet the socket manager's.
    delete controlHandler;
    delete diagnosticHandler;
    throw;
  }
  // Registered only once both endpoints stand, so that a failed bind leaves
  // the event thread nothing of a driver that was never made.
  thread.ZMQBind(&commandSocket, &commandCallback);

  socketManager.RegisterSocketHandler(controlHandler);
  controlHandler->ApplicationBind(&imageUpload);
  // Essential information comes before packet mode and line enable after
  // it, all before the line status; the serial-number application after
  // it. "TriDiag" gets its applications after the firmware upload.
  controlHandler->ApplicationBind(&packetMode);
  controlHandler->ApplicationBind(&lineStatus);
  socketManager.RegisterSocketHandler(diagnosticHandler);
}

Triductor::~Triductor() {
  thread.ZMQUnbind(&commandSocket);
  // The handlers read the channels and packetisers, which go before the
  // socket manager: take the handlers back and delete them first. A handler
  // that still has work after one stop step is closed by its destructor.
  socketManager.Stop();
  socketManager.UnegisterSocketHandler(controlHandler);
  // A handler whose stop did not finish has not stopped its applications:
  // the upload and the line-status poll let go of it before it goes.
  if (controlHandler->State() != SocketHandler::kStopped) {
    controlHandler->ApplicationUnbind(&imageUpload);
    controlHandler->ApplicationUnbind(&packetMode);
    controlHandler->ApplicationUnbind(&lineStatus);
  }
  delete controlHandler;
  socketManager.UnegisterSocketHandler(diagnosticHandler);
  delete diagnosticHandler;
  // With no handler left this step ends the stop.
  socketManager.Stop();
}

// ---- module commands

// The module state machine and its power-up and power-down steps come here.
void Triductor::Start() {}

void Triductor::Stop() {
  // A line that comes back after the power cycle is a new ShowTime for
  // packet mode.
  lineUp = false;
  packetMode.NotifyLineStatus(false, lineFraming);
}

kv::orn::TestResult Triductor::PostStart(std::string& text) {
  text = kPostStartText;
  return kv::orn::TestResultNotKnown;
}

void Triductor::SetDebug(bool on) {
  debug = on;
  logger.SetDebug(on);
  firmwareMode.Selector().SetDebug(on);
  imageUpload.SetConvoDebug(on);
  lineStatus.SetConvoDebug(on);
  // The other applications' conversation debug, and the starter's and
  // stopper's flags and loggers, follow the switch here.
}

void Triductor::DumpState() const {
  std::cout << Name() << ": Module power is " << ModuleStateText(moduleState) << std::endl;
}

void Triductor::ReconnectFd() {}

bool Triductor::NotifyPacketSessionState(unsigned int index, bool up) {
  if (index != 0) return false;
  packetMode.NotifyPacketSessionState(up);
  return true;
}

void Triductor::SetModuleMode(kv::lmd::ModuleMode mode) {
  moduleMode = mode;
  if (mode == kv::lmd::ModuleModePacket) {
    // The line-enable application asks for the line on here.
    packetMode.StartPacketMode();
    return;
  }
  if (mode == kv::lmd::ModuleModeCircuitSwitchedData) KV_ASSERT_FAILED();
  packetMode.StopPacketMode();
  // The line-enable application asks for the line off here.
}

bool Triductor::ConfigurePacket(unsigned int index, const kv::lmd::PacketParameters& parameters) {
  if (index != 0) return false;
  packetMode.Configure(&debug, parameters);
  return true;
}

bool Triductor::ConfigurePassthrough(const std::string&, const std::string&) { return false; }

// ---- statistics, from the records of the last line-status poll

namespace {

// A signed tenth as the chip reports it.
float Tenths(uint32_t word) { return static_cast<float>(static_cast<int32_t>(word)) / 10.0f; }

// The band figure of statistics 28 to 31: the second word of the band
// table on a VDSL 2 or G.Vector line, the first on any other.
float BandFigure(const LineStatus& status, const uint32_t (&table)[6]) {
  const bool vdsl = status.modulationValid &&
                    (status.modulation == BndModulationVDSL2 || status.modulation == BndModulationGVector);
  return Tenths(table[vdsl ? 1 : 0]);
}

}  // namespace

bool Triductor::GetStatistic(kv::lmd::Statistic id, std::string& value) const {
  LineStatus status;
  Layer2Framing framing;
  VDSLProfileSettings profile;
  switch (static_cast<int>(id)) {
    case 0:
      // Until the chip's version is known the caller's text stands.
      if (softwareVersionRead) value = firmwareMode.Selector().FirmwareVersion();
      return true;
    case 12:
      if (!lineStatus.GetLineStatus(status) || !status.modulationValid) return false;
      value = BndModulationSettingsString(status.modulation);
      return true;
    case 13:
      if (!lineStatus.GetLineStatus(status) || !status.annexValid) return false;
      value = AnnexSettingsString(status.annex);
      return true;
    case 14:
      if (!lineStatus.GetLayer2Framing(framing) || framing != PTM || !lineStatus.GetVDSLProfile(profile))
        return false;
      value = VDSLProfileSettingsString(profile);
      return true;
    case 15:
      if (!lineStatus.GetLayer2Framing(framing)) return false;
      value = Layer2FramingString(framing);
      return true;
    case 17:
      if (!lineStatus.GetLineStatus(status) || !status.dataPathValid) return false;
      value = DataPathString(status.dataPath);
      return true;
    default:
      return false;
  }
}

bool Triductor::GetStatistic(kv::lmd::Statistic id, unsigned int& value) const {
  const int n = static_cast<int>(id);
  LineStatus status;
  if (n == 12 || n == 16 || (n >= 22 && n <= 25)) {
    if (!lineStatus.GetLineStatus(status)) return false;
    switch (n) {
      case 12:
        if (!status.modulationValid) return false;
        value = static_cast<unsigned>(status.modulation);
        return true;
      case 16:
        value = status.status;
        return true;
      case 22:
        value = status.syncRateDown;
        return true;
      case 23:
        value = status.syncRateUp;
        return true;
      case 24:
        value = status.rateWord5;
        return true;
      default:
        value = status.rateWord9;
        return true;
    }
  }
  if ((n >= 38 && n <= 49) || (n >= 54 && n <= 66)) {
    dsl_stats stats;
    if (!lineStatus.GetDSLStats(stats)) return false;
    value = stats.word[n <= 49 ? n - 38 : n - 54 + 12];
    return true;
  }
  if (n >= 67 && n <= 72) {
    dsl_stats_sht stats;
    if (!lineStatus.GetDSLStatsSHT(stats)) return false;
    value = stats.word[n <= 70 ? n - 67 : n - 71 + 6];
    return true;
  }
  if (n == 73 || n == 74) {
    atm_stats_total totals;
    if (!lineStatus.GetATMStatsTotal(totals)) return false;
    value = totals.word[n - 73 + 2];
    return true;
  }
  if (n >= 99 && n <= 109) {
    ptm_stats stats;
    if (!lineStatus.GetPTMStats(stats)) return false;
    const uint32_t words[] = {stats.word0,  stats.word4,  stats.word8,  stats.word12, stats.byte16, stats.byte17,
                              stats.word18, stats.word22, stats.word26, stats.word30, stats.word34};
    value = words[n - 99];
    return true;
  }
  return false;
}

bool Triductor::GetStatistic(kv::lmd::Statistic, int&) const { return false; }

bool Triductor::GetStatistic(kv::lmd::Statistic, unsigned long long&) const { return false; }

bool Triductor::GetStatistic(kv::lmd::Statistic id, float& value) const {
  LineStatus status;
  const int n = static_cast<int>(id);
  const bool known = (n >= 26 && n <= 31) || n == 34 || n == 35;
  if (!known || !lineStatus.GetLineStatus(status)) return false;
  switch (n) {
    case 26:
      value = static_cast<float>(status.value21) / 10.0f;
      return true;
    case 27:
      value = static_cast<float>(status.value23) / 10.0f;
      return true;
    case 28:
      value = BandFigure(status, status.bandTable25);
      return true;
    case 29:
      value = BandFigure(status, status.bandTable49);
      return true;
    case 30:
      value = BandFigure(status, status.bandTable73);
      return true;
    case 31:
      value = BandFigure(status, status.bandTable97);
      return true;
    case 34:
      value = Tenths(status.bandTable121[0]);
      return true;
    default:
      value = Tenths(status.bandTable145[0]);
      return true;
  }
}

bool Triductor::GetStatistic(kv::lmd::Statistic id, bool& value) const {
  LineStatus status;
  const int n = static_cast<int>(id);
  if ((n != 36 && n != 37) || !lineStatus.GetLineStatus(status)) return false;
  // The words at bytes 175 and 179 of the line status: the second and third
  // of the table at 171.
  value = status.table171[n == 36 ? 1 : 2] != 0;
  return true;
}

// ---- status, from the module state, the mode, the line and packet mode

namespace {

// The data-link key while no interface carries the data link.
constexpr int kNoDataLinkKey = 50;

}  // namespace

int Triductor::RequestPhysicalLayerStatus() const {
  switch (moduleState) {
    case kModuleOn:
      return moduleMode == kv::lmd::ModuleModePassthrough || lineUp ? 1 : 2;
    case kModulePoweringUp:
    case kModuleRestarting:
    case kModulePoweringDownThenUp:
      return 2;
    default:
      return 0;
  }
}

bool Triductor::RequestDataLinkLayerStatus(unsigned int index, kv::orn::service_states& state) const {
  if (index != 0) return false;
  state = kv::orn::service_not_up;
  switch (moduleMode) {
    case kv::lmd::ModuleModePacket:
      state = packetMode.RequestDataLinkLayerStatus();
      break;
    case kv::lmd::ModuleModeCircuitSwitchedData:
    case kv::lmd::ModuleModePassthrough:
      KV_ASSERT_FAILED();
      break;
    default:
      state = kv::orn::service_not_runnable;
      break;
  }
  return true;
}

bool Triductor::RequestDataLinkLayerKey(unsigned int index, kv::orn::interface::interfaces& key) const {
  if (index != 0) return false;
  key = static_cast<kv::orn::interface::interfaces>(kNoDataLinkKey);
  if (moduleMode == kv::lmd::ModuleModePacket) key = packetMode.RequestDataLinkLayerKey();
  return true;
}

void Triductor::RequestModuleStatus(kv::lmd::ServiceStatus& status, std::string& text) const {
  text.clear();
  switch (moduleState) {
    case kModuleOn:
      break;
    case kModulePoweringUp:
    case kModulePoweringDownThenUp:
      status = kv::lmd::ServiceStatusDown;
      text = "Powering up";
      return;
    case kModulePoweringDownRestartCancelled:
    case kModulePoweringDown:
    case kModulePoweringUpThenDown:
      status = kv::lmd::ServiceStatusDown;
      text = "Powering down";
      return;
    case kModuleRestarting:
      status = kv::lmd::ServiceStatusDown;
      text = "Restarting";
      return;
    default:
      status = kv::lmd::ServiceStatusDisabled;
      return;
  }
  switch (moduleMode) {
    case kv::lmd::ModuleModePacket:
      break;
    case kv::lmd::ModuleModeCircuitSwitchedData:
      status = kv::lmd::ServiceStatusFault;
      text = "CSD is not supported";
      return;
    case kv::lmd::ModuleModePassthrough:
      status = kv::lmd::ServiceStatusFault;
      text = "Passthrough is not supported";
      return;
    default:
      status = kv::lmd::ServiceStatusDown;
      text = "Mode not configured";
      return;
  }
  if (!lineUp) {
    LineStatus line;
    status = kv::lmd::ServiceStatusDown;
    if (!lineStatus.GetLineStatus(line)) {
      text = "Unknown";
    } else if (line.lineState == LineStateDisabled) {
      text = "Initialising";
    } else {
      text = LineStateString(line.lineState);
    }
    return;
  }
  switch (packetMode.RequestDataLinkLayerStatus()) {
    case kv::orn::service_not_runnable:
      status = kv::lmd::ServiceStatusDown;
      text = "Packet mode is disabled";
      return;
    case kv::orn::service_up:
      status = kv::lmd::ServiceStatusUp;
      return;
    case kv::orn::service_not_up:
      status = kv::lmd::ServiceStatusDown;
      text = "Packet mode is down";
      return;
    default:
      status = kv::lmd::ServiceStatusFault;
      text = "Unknown packet link status";
      return;
  }
}

bool Triductor::ConfigurePhysicalLayer(kv::lmd::PhysicalLayerSelection selection, const std::set<int>& adsl,
                                       const std::set<int>& vdsl, const std::set<int>& capabilities) {
  if (selection != kv::lmd::PhysicalLayerSelectionFirst) return KV_ASSERT_FAILED();
  unsigned maskA = 0;
  unsigned maskB = 0;
  unsigned char profile = 0;
  bool bitswap = false;
  bool seamlessRateAdaption = false;
  if (!ConvertModulationAnnexCapability("ConfigurePhysicalLayer", adsl, vdsl, capabilities, maskA, maskB, profile,
                                        bitswap, seamlessRateAdaption))
    return false;
  NarrowPhysicalLayerMasks(firmwareMode.Mode(), maskA, maskB);
  if (logger.ShowDebug())
    logger.Debug("line settings: mask A " + Hex32(maskA) + ", mask B " + Hex32(maskB) + ", profile " + Hex8(profile) +
                 ", bitswap " + std::to_string(bitswap) + ", seamless rate adaption " +
                 std::to_string(seamlessRateAdaption));
  // The line-configuration application takes the settings here, and runs
  // again when they changed.
  return true;
}

// The serial-number application takes the serial here and writes it to the
// chip 1 ms later.
void Triductor::SetSerial(const std::string&) {}

// ---- for the driver's applications

void Triductor::SetImageAsBeenUploaded() {
  // The chip-debug-stream application, then the line-configuration
  // application, are bound to "TriDiag" here; in module mode 1 the
  // line-enable application then asks for the line on, sent again even when
  // it was asked for before.
}

void Triductor::SetLineStatus(const LineState& state, Layer2Framing framing) {
  const bool up = state == LineStateShowTime;
  // The poll reads the framing after the line state: a framing that changes
  // at ShowTime must reach packet mode too.
  if (up == lineUp && framing == lineFraming) return;
  lineUp = up;
  lineFraming = framing;
  packetMode.NotifyLineStatus(lineUp, lineFraming);
}

// ---- the channels' observer

int Triductor::SocketIndex(const SocketHandler* handler) const {
  return handler == controlHandler ? kControlSocketIndex : kDiagnosticSocketIndex;
}

void Triductor::SocketHandlerConnectionStateChange(const SocketHandler* handler, bool connected, bool changed) {
  if (!KV_ASSERT(handler != nullptr)) return;
  kv::lmd::EncodeSocketStateChange(&notificationSocket, SocketIndex(handler), handler->Name(), connected, changed);
}

void Triductor::SocketHandlerUnexpectedTimeout(const SocketHandler* handler) {
  if (!KV_ASSERT(handler != nullptr)) return;
  kv::lmd::EncodeTimeoutError(&notificationSocket, SocketIndex(handler));
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
