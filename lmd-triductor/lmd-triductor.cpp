/*
 * Runs a DSL module: powers it up and down step by step, opens its two frame channels, and answers
 * commands and status requests from what its applications have gathered. Start and Stop change
 * moduleState and, from a resting state, take the first step. After that PowerUpDownTimerCb
 * advances the starter or the stopper, arms the timer with the delay they return, and picks the
 * next state when that delay is 0. A finished power-up starts the channels, and
 * SetImageAsBeenUploaded lets the applications that need the firmware run. The line state given to
 * SetLineStatus goes on to packet mode and into the status answers.
 */
#include "lmd-triductor/lmd-triductor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "lmd/lmd-notifications.h"
#include "messaging/interface-messages.h"
#include "messaging/message-interpreter.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::socket::SocketHandler;
using kv::utils::message::Message;
using kvhw::powersupply::PowerStateOff;
using kvhw::powersupply::PowerStateOn;
using kvhw::powersupply::PowerStatePoweringDown;
using kvhw::powersupply::PowerStatePoweringUp;
using kvhw::powersupply::PowerStateUnknown;
using kvhw::powersupply::PowerSupplyOff;
using kvhw::powersupply::PowerSupplyOn;

const char* const BSP_NAME = "BSP";

namespace {

constexpr char kPowerTimerName[] = "TriductorPower";
constexpr char kStarterLoggerName[] = "TriModuleStarter";
constexpr char kStopperLoggerName[] = "TriModuleStopper";
constexpr char kBoardTarrow[] = "Tarrow";
constexpr char kBoardTriductor[] = "Triductor";

// Polls of the rails before a forced power cycle, and after one.
constexpr int kRailPolls = 120;
constexpr int kRailPollsAfterForcedCycle = 400;
// Settle checks with all rails On before the reset is released.
constexpr int kSettleChecks = 5;
// Power-down polls before giving up on the rails.
constexpr int kPowerDownPolls = 50;

// The Ethernet port to the module, as the network-interface manager knows it.
constexpr char kEthernetTitle[] = "VDSLBase";
constexpr char kAnyAddress[] = "0.0.0.0";
constexpr char kEthernetDevice[] = "eth1";

// Element 0 is the device and element 1 the request. Callers append an argument as element 2, so
// the order of the appends matters.
Message BoardRequest(const char* device, const char* request) {
  Message message;
  message.Header().SetDestination(BSP_NAME);
  message.AppendElement(device);
  message.AppendElement(request);
  return message;
}

// Sends and waits; false (after the logger's line) when no reply came or
// its element 0 is not a T.
template <class T>
bool AskBoard(MessageHandlerWithRelay& handler, const char* loggerName, const Message& request, T& value) {
  Message reply;
  // A lost reply and one of the wrong type give the same log line and result, so callers set
  // `value` to their fallback beforehand.
  if (handler.SendMessageExpectingReplyViaRelayBlocking(request, reply) && reply.GetElement(0, value)) return true;
  kv::utils::logging::StandAloneLogger(loggerName, kv::orn::log::writer, false).Error("Bad Message Received");
  return false;
}

bool SetRailMode(MessageHandlerWithRelay& handler, const char* loggerName, const char* request,
                 PowerSupplyMode mode) {
  Message message = BoardRequest(kBoardTarrow, request);
  message.AppendElement(static_cast<int>(mode));
  // Starts as false, so a request the board refused and one it did not answer look alike to the
  // caller.
  bool done = false;
  return AskBoard(handler, loggerName, message, done) && done;
}

// A missing reply or a number that ConvertPowerState refuses counts as PowerStateUnknown. The rail
// polls then simply wait for the next poll, but Start chooses a power-down first and the settle
// check fails the start.
PowerState GetRailState(MessageHandlerWithRelay& handler, const char* loggerName, const char* request) {
  int value = 0;
  PowerState state = PowerStateUnknown;
  if (AskBoard(handler, loggerName, BoardRequest(kBoardTarrow, request), value) &&
      kvhw::powersupply::ConvertPowerState(value, state))
    return state;
  return PowerStateUnknown;
}

void TellBoard(MessageHandlerWithRelay& handler, const char* loggerName, const char* device, const char* request,
               bool flag) {
  Message message = BoardRequest(device, request);
  message.AppendElement(flag);
  // No reply is read, so a true result of the send says nothing about the board having acted. The
  // starter and stopper follow such a request with a delay.
  if (!handler.SendMessageViaRelay(message))
    kv::utils::logging::StandAloneLogger(loggerName, kv::orn::log::writer, false).Error("Bad Message Received");
}

// The rails in the order the power-up switches them on.
enum Rail { Rail3V3, Rail1V2, Rail12V };

PowerState RailState(MessageHandlerWithRelay& handler, Rail rail) {
  // The default stands for Rail12V here and in SetRail. A rail added to the enum needs its own
  // case in both, or it would be handled as the 12 V supply.
  switch (rail) {
    case Rail3V3:
      return VDSLBoardSupportVcc3V3PowerGetState(handler);
    case Rail1V2:
      return VDSLBoardSupportVcc1V2PowerGetState(handler);
    default:
      return VDSLBoardSupportVcc12VPowerGetState(handler);
  }
}

bool SetRail(MessageHandlerWithRelay& handler, Rail rail, PowerSupplyMode mode) {
  switch (rail) {
    case Rail3V3:
      return VDSLBoardSupportVcc3V3PowerSetMode(handler, mode);
    case Rail1V2:
      return VDSLBoardSupportVcc1V2PowerSetMode(handler, mode);
    default:
      return VDSLBoardSupportVcc12VPowerSetMode(handler, mode);
  }
}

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
  // The copy below runs over the length of TRI_MAC, not of `mac`; a longer address would write
  // past the array, so a mismatch stops the build.
  static_assert(sizeof TRI_MAC == std::tuple_size<ChipAddress>::value, "a MAC address");
  ChipAddress mac;
  std::copy(std::begin(TRI_MAC), std::end(TRI_MAC), mac.begin());
  return mac;
}

const char* ModuleStateText(unsigned state) {
  // Indexed by moduleState, so the order of the texts must follow the state numbers that Start,
  // Stop and the timer callback use.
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
  // Room for "0x", eight digits and the terminator.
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
    // The constructor catches this to release what it owns, then lets its caller see the failure.
    throw;
  }
}

}  // namespace

// Many members receive a reference to this driver, or to the channels and packetisers, while it is
// still being built. The two channel handlers are plain pointers owned by the driver, also while
// they are registered with the socket manager; the destructor takes them back and deletes them.
Triductor::Triductor(const std::string& name, const std::string& shortName, const std::string& packetInterfaceName,
                     kv::utils::eThread::EventThread& thread,
                     kv::utils::message::MessageHandlerWithRelay& handler)
    : TriductorConst(name, shortName, packetInterfaceName),
      handler(handler),
      context(handler.ZMQContext()),
      thread(thread),
      debug(false),
      socketManager(kTriductorSocketManagerName, debug, thread),
      moduleState(0),
      starter(packetInterfaceName, debug, powerTiming),
      stopper(packetInterfaceName, debug, powerTiming),
      powerCallback(kPowerTimerName, this, &Triductor::PowerUpDownTimerCb),
      powerTimer(thread.TimerNew(powerCallback)),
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
      essentialInformation(*this),
      packetMode(*this, context, thread, packetInterfaceName, 0, handler),
      lineEnable(*this),
      lineConfiguration(*this, debug),
      lineStatus(*this, debug),
      debugLevel(*this, debug),
      serialNumber(*this, "", debug),
      enableDebug(*this, debug),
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
      postResult(kv::orn::TestResultNotKnown),
      logger(kLoggerName, kv::orn::log::writer, debug) {
  // A constructor that throws gets no destructor call, so the catch block has to delete the two
  // handlers and the timer itself.
  try {
    // With linger 0 a closing socket drops its unsent messages, so that shutting down the shared
    // ZeroMQ context does not wait for a peer that has gone.
    commandSocket.set(zmq::sockopt::linger, 0);
    notificationSocket.set(zmq::sockopt::linger, 0);
    BindEndpoint(Name(), commandSocket, GetEndpoints().CommandEndpoint());
    BindEndpoint(Name(), notificationSocket, GetEndpoints().NotificationEndpoint());
  } catch (...) {
    // Not yet the socket manager's.
    delete controlHandler;
    delete diagnosticHandler;
    thread.TimerDelete(powerTimer);
    throw;
  }
  // Registered only once both endpoints stand, so that a failed bind leaves
  // the event thread nothing of a driver that was never made.
  thread.ZMQBind(&commandSocket, &commandCallback);

  socketManager.RegisterSocketHandler(controlHandler);
  // debugLevel is absent here: like the diagnostic applications it is bound by
  // SetImageAsBeenUploaded.
  controlHandler->ApplicationBind(&imageUpload);
  controlHandler->ApplicationBind(&essentialInformation);
  controlHandler->ApplicationBind(&packetMode);
  controlHandler->ApplicationBind(&lineEnable);
  controlHandler->ApplicationBind(&lineStatus);
  controlHandler->ApplicationBind(&serialNumber);
  // "TriDiag" gets its applications after the firmware upload.
  socketManager.RegisterSocketHandler(diagnosticHandler);
}

Triductor::~Triductor() {
  // The timer and the command socket go first, so that the event thread starts no power step and
  // no command while the rest is taken apart.
  thread.TimerDelete(powerTimer);
  thread.ZMQUnbind(&commandSocket);
  // The handlers read the channels and packetisers, which go before the
  // socket manager: take the handlers back and delete them first. A handler
  // that still has work after one stop step is closed by its destructor.
  socketManager.Stop();
  socketManager.UnegisterSocketHandler(controlHandler);
  // A handler whose stop did not finish has not stopped its applications:
  // the upload and the line-status poll let go of it before it goes.
  if (controlHandler->State() != SocketHandler::kStopped) {
    // The list type is spelled out because the addresses have different class types, from which a
    // plain braced list could not be deduced.
    for (kv::socket::SocketApplicationIf* app : std::initializer_list<kv::socket::SocketApplicationIf*>{
             &imageUpload, &essentialInformation, &packetMode, &lineEnable, &lineStatus, &serialNumber,
             &debugLevel})
      controlHandler->ApplicationUnbind(app);
  }
  delete controlHandler;
  socketManager.UnegisterSocketHandler(diagnosticHandler);
  if (diagnosticHandler->State() != SocketHandler::kStopped) {
    diagnosticHandler->ApplicationUnbind(&enableDebug);
    diagnosticHandler->ApplicationUnbind(&lineConfiguration);
  }
  delete diagnosticHandler;
  // With no handler left this step ends the stop.
  socketManager.Stop();
}

// ---- module commands

void Triductor::Start() {
  // A sequence under way is not broken off; only its goal changes. From 3 or 4 the power-down goes
  // on and is followed by a power-up (5 or 6), and from 7 the pending stop is dropped and the
  // power-up carries on as 2. In 1, 2, 5 and 6 the module is up or already heading there, so
  // nothing changes.
  switch (moduleState) {
    case 0:
      // With a rail in an unknown state the module is first taken down in full, so that the
      // power-up begins from known rails. State 5 brings the power-up afterwards.
      if (starter.IsPowerStateUnknown(handler)) {
        moduleState = 5;
        stopper.StopModule();
      } else {
        moduleState = 2;
        starter.StartModule();
      }
      // Takes the first step at once and arms the timer for the next one.
      PowerUpDownTimerCb();
      break;
    case 3:
      moduleState = 5;
      break;
    case 4:
      moduleState = 6;
      break;
    case 7:
      moduleState = 2;
      break;
    default:
      break;
  }
}

// The mirror of Start. A power-up under way runs to its end first: 2 becomes 7, and the callback
// then begins the power-down. States 5 and 6 lose their restart and become 3 and 4. States 0, 3, 4
// and 7 already end in off and are left alone.
void Triductor::Stop() {
  // The line goes with the power, whatever state the power is in; a line
  // that comes back after the power cycle is a new ShowTime for packet
  // mode.
  lineUp = false;
  lineStatus.ForgetLineState();
  packetMode.NotifyLineStatus(false, lineFraming);
  switch (moduleState) {
    case 1:
      moduleState = 4;
      stopper.StopModule();
      PowerUpDownTimerCb();
      break;
    case 2:
      moduleState = 7;
      break;
    case 5:
      moduleState = 3;
      break;
    case 6:
      moduleState = 4;
      break;
    default:
      break;
  }
}

// Takes one step of the current sequence. It is both the timer's callback and the way Start and
// Stop begin a sequence, so the switch below must leave a resting state (0 or 1) or start the next
// sequence.
void Triductor::PowerUpDownTimerCb() {
  const unsigned delay = ContinueModuleStateChange();
  powerTimer->SetTimeout(delay, false);
  // A delay of 0 means that the starter or stopper has finished; moduleState then says what
  // follows. It is read after the step because a failed start changes it there.
  if (delay != 0) return;
  switch (moduleState) {
    case 2:
      // Published once in the life of the process, by the first power-up
      // that completes.
      if (postResult == kv::orn::TestResultNotKnown) {
        std::string text;
        kv::orn::TestResult result = kv::orn::TestResultNotKnown;
        if (!starter.IsStarterUp()) {
          result = kv::orn::TestResultFailed;
          text = "Unable to power up";
        }
        // Checked even when the power-up failed; if both checks fail, the text of this later one
        // is published.
        if (!socketManager.POST()) {
          result = kv::orn::TestResultFailed;
          text = "Unable to connect to the control port";
        }
        if (result == kv::orn::TestResultNotKnown) result = kv::orn::TestResultPassed;
        // Stored so that later power-ups skip this block.
        postResult = result;
        kv::lmd::EncodePostStatusChange(&notificationSocket, result, text);
      }
      // The channels start only with the module powered and its Ethernet enabled; the stopper
      // takes these down in the opposite order.
      socketManager.Start();
      moduleState = 1;
      break;
    case 3:
    case 4:
      moduleState = 0;
      break;
    case 5:
    case 6:
      // The power-down is complete and a restart is wanted. The nested call runs under state 2,
      // takes the starter's first step and arms the timer.
      moduleState = 2;
      starter.StartModule();
      PowerUpDownTimerCb();
      break;
    case 7:
      // The power-up is complete but a stop came in meanwhile: go straight into the power-down,
      // without starting the channels.
      moduleState = 4;
      stopper.StopModule();
      PowerUpDownTimerCb();
      break;
    default:
      KV_ASSERT_FAILED();
      break;
  }
}

// Returns the milliseconds until the next step, 0 when the sequence has ended. States 2 and 7
// drive the starter and 3 to 6 the stopper; a call in state 0 or 1 is an assertion.
unsigned Triductor::ContinueModuleStateChange() {
  switch (moduleState) {
    case 2:
    case 7: {
      unsigned delay = 0;
      // False means a failed start, not a finished one; a finished start returns true with delay
      // 0. With no stop pending a failure leads from 2 to 6 and back to 2, and this repeats
      // without a limit until a start succeeds or Stop is called.
      if (starter.ContinueStart(handler, delay)) return delay;
      // The rails did not come up: power down, then try again, unless a
      // stop is pending, which the power-down completes.
      moduleState = moduleState == 7 ? 4 : 6;
      stopper.StopModule();
      return powerTiming.stepMs;
    }
    case 3:
    case 4:
    case 5:
    case 6:
      return stopper.ContinueStop(handler, socketManager, lineEnable);
    default:
      KV_ASSERT_FAILED();
      return 0;
  }
}

kv::orn::TestResult Triductor::PostStart(std::string& text) {
  // Gives no verdict. The result is published as a notification by the first completed power-up.
  text = kPostStartText;
  return kv::orn::TestResultNotKnown;
}

void Triductor::SetDebug(bool on) {
  // The parts below took a copy of the flag when they were constructed, so changing the field
  // alone would not reach them.
  debug = on;
  logger.SetDebug(on);
  firmwareMode.Selector().SetDebug(on);
  imageUpload.SetConvoDebug(on);
  lineConfiguration.SetConvoDebug(on);
  lineStatus.SetConvoDebug(on);
  debugLevel.SetConvoDebug(on);
  serialNumber.SetConvoDebug(on);
  enableDebug.SetConvoDebug(on);
  starter.SetDebug(on);
  stopper.SetDebug(on);
}

void Triductor::DumpState() const {
  std::cout << Name() << ": Module power is " << ModuleStateText(moduleState) << std::endl;
}

void Triductor::ReconnectFd() {}

bool Triductor::NotifyPacketSessionState(unsigned int index, bool up) {
  // The driver has a single packet link, number 0; the other calls that take an index refuse the
  // rest in the same way.
  if (index != 0) return false;
  packetMode.NotifyPacketSessionState(up);
  return true;
}

void Triductor::SetModuleMode(kv::lmd::ModuleMode mode) {
  // Stored before the line is asked for, and kept for later: SetImageAsBeenUploaded reads it to
  // ask for the line again once the firmware is in place.
  moduleMode = mode;
  if (mode == kv::lmd::ModuleModePacket) {
    lineEnable.RequestLineStatus(true, false);
    packetMode.StartPacketMode();
    return;
  }
  // Circuit-switched data is an assertion but is then handled like the other modes: packet mode
  // stops before the line is released, the reverse of the order above.
  if (mode == kv::lmd::ModuleModeCircuitSwitchedData) KV_ASSERT_FAILED();
  packetMode.StopPacketMode();
  lineEnable.RequestLineStatus(false, false);
}

bool Triductor::ConfigurePacket(unsigned int index, const kv::lmd::PacketParameters& parameters) {
  if (index != 0) return false;
  // Passes the address of the driver's flag, not its present value.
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
  // The modulation counts only when it is marked valid; otherwise the first word of the table is
  // used.
  const bool vdsl = status.modulationValid &&
                    (status.modulation == BndModulationVDSL2 || status.modulation == BndModulationGVector);
  return Tenths(table[vdsl ? 1 : 0]);
}

}  // namespace

// There is one overload per value type, and the id picks the source. False means that the id has
// no value of this type or that the data is not available yet; `value` is then left as it was.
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
      // A VDSL profile is reported only with PTM framing; on any other framing the statistic does
      // not exist, even if a profile was read.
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
  // These ids share one record, so it is fetched once. Id 12 exists as a number here and as text
  // in the overload above.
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
    // Two runs of ids cover the 25 words without a gap: 38 to 49 are words 0 to 11, and 54 to 66
    // are words 12 to 24. Id 54, for example, gives 54 - 54 + 12 = 12.
    value = stats.word[n <= 49 ? n - 38 : n - 54 + 12];
    return true;
  }
  if (n >= 67 && n <= 72) {
    dsl_stats_sht stats;
    if (!lineStatus.GetDSLStatsSHT(stats)) return false;
    // Ids 67 to 70 are words 0 to 3, and 71 and 72 are words 6 and 7; words 4 and 5 are skipped.
    value = stats.word[n <= 70 ? n - 67 : n - 71 + 6];
    return true;
  }
  if (n == 73 || n == 74) {
    atm_stats_total totals;
    if (!lineStatus.GetATMStatsTotal(totals)) return false;
    // Ids 73 and 74 are words 2 and 3; the first two words have no id here.
    value = totals.word[n - 73 + 2];
    return true;
  }
  if (n >= 99 && n <= 109) {
    ptm_stats stats;
    if (!lineStatus.GetPTMStats(stats)) return false;
    // The record mixes 32-bit words and single bytes, so it is spread into an array of equal
    // elements first. Its order is the order of ids 99 to 109: 99 is word0, 103 is byte16 and 109
    // is word34.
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
  // Filters the ids before the switch, which is why its default can stand for 35 alone. An id
  // added to the switch has to be added here too.
  const bool known = (n >= 26 && n <= 31) || n == 34 || n == 35;
  if (!known || !lineStatus.GetLineStatus(status)) return false;
  switch (n) {
    case 26:
      // Divided as it is, without the signed reading that Tenths applies: 123 becomes 12.3.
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
  // Id 36 reads the second word of the table and 37 the third; any non-zero word is true.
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

// Gives 1 for a module that is on with its line up, or on in passthrough mode, where the line
// state is not looked at. It gives 2 while the module is on without a line or on its way up,
// restarts included, and 0 otherwise. A power-up that is to be followed by a power-down already
// counts as 0.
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
  // The answer that stands if the mode is one of the two that end in the assertion below; the call
  // still returns true for them, because the index was valid.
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
  // Set first, so that the key has a defined value in the modes without packet data.
  key = static_cast<kv::orn::interface::interfaces>(kNoDataLinkKey);
  if (moduleMode == kv::lmd::ModuleModePacket) key = packetMode.RequestDataLinkLayerKey();
  return true;
}

// Looks from the bottom up: power, mode, line, packet link. The first layer that is not ready
// decides both status and text, so a later text implies that the earlier layers are in order. The
// text stays empty for an enabled link that is up and for a module that is off.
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
    // "Unknown" means that no line status is held, which differs from a status that was read and
    // says the line is disabled.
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
  // A single selection is supported; for any other the assertion's own result is returned and
  // nothing is configured.
  if (selection != kv::lmd::PhysicalLayerSelectionFirst) return KV_ASSERT_FAILED();
  unsigned maskA = 0;
  unsigned maskB = 0;
  unsigned char profile = 0;
  bool bitswap = false;
  bool seamlessRateAdaption = false;
  // Turns the three sets into two masks, a profile and two flags. If the conversion fails, the
  // settings held so far stay in force.
  if (!ConvertModulationAnnexCapability("ConfigurePhysicalLayer", adsl, vdsl, capabilities, maskA, maskB, profile,
                                        bitswap, seamlessRateAdaption))
    return false;
  // Uses the firmware mode held at this moment, and must come before ConfigureSettings, which is
  // given the narrowed masks.
  NarrowPhysicalLayerMasks(firmwareMode.Mode(), maskA, maskB);
  // The test spares the string building when debug output is off.
  if (logger.ShowDebug())
    logger.Debug("line settings: mask A " + Hex32(maskA) + ", mask B " + Hex32(maskB) + ", profile " + Hex8(profile) +
                 ", bitswap " + std::to_string(bitswap) + ", seamless rate adaption " +
                 std::to_string(seamlessRateAdaption));
  // The conversation with the chip is started again only when ConfigureSettings returns true. The
  // result below is true either way: it says that the settings could be converted, not that the
  // chip has them.
  if (lineConfiguration.ConfigureSettings(maskA, maskB, profile, bitswap, seamlessRateAdaption))
    lineConfiguration.RestartTheConversation();
  return true;
}

void Triductor::SetSerial(const std::string& serial) {
  // The number has to be stored before the restart, so that the new conversation sends it and not
  // the old one.
  serialNumber.SetSerial(serial);
  serialNumber.RestartTheConversation();
}

// ---- for the driver's applications

void Triductor::SetLineTiming(const LineApplicationTiming& t) {
  // The settings conversation alone retries at the long period; the other four use the short one.
  lineTiming = t;
  essentialInformation.SetRetryPeriod(t.shortPeriodMs);
  serialNumber.SetRetryPeriod(t.shortPeriodMs);
  debugLevel.SetRetryPeriod(t.shortPeriodMs);
  enableDebug.SetRetryPeriod(t.shortPeriodMs);
  lineConfiguration.SetRetryPeriod(t.longPeriodMs);
}

namespace {

// Bound once; after a later upload (a new power-up) it runs again at once
// for the new firmware instead of waiting for its period.
void BindOrRestart(SocketHandler& handler, kv::socket::utils::RunUntilSuccessApplication& app) {
  if (handler.ApplicationBound(&app))
    app.RestartTheConversation();
  else
    handler.ApplicationBind(&app);
}

}  // namespace

// Runs after each firmware upload. The applications handled here talk to the running firmware, so
// on the first upload they are bound and on later ones restarted, since a freshly loaded chip has
// to be given everything again.
void Triductor::SetImageAsBeenUploaded() {
  BindOrRestart(*diagnosticHandler, enableDebug);
  BindOrRestart(*diagnosticHandler, lineConfiguration);
  BindOrRestart(*controlHandler, debugLevel);
  // A packet mode chosen before the upload is applied now. In other modes the line is not asked
  // for.
  if (moduleMode == kv::lmd::ModuleModePacket) lineEnable.RequestLineStatus(true, true);
}

void Triductor::SetLineStatus(const LineState& state, Layer2Framing framing) {
  // Any state other than ShowTime counts as down, so changes between two training states are not
  // passed on.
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
  // Any pointer that is not the control handler counts as the diagnostic one, so the observers
  // below rule out null before they ask.
  return handler == controlHandler ? kControlSocketIndex : kDiagnosticSocketIndex;
}

void Triductor::SocketHandlerConnectionStateChange(const SocketHandler* handler, bool connected, bool changed) {
  if (!KV_ASSERT(handler != nullptr)) return;
  // Subscribers tell the two channels apart by this index: 0 is control, 1 is diagnostic.
  kv::lmd::EncodeSocketStateChange(&notificationSocket, SocketIndex(handler), handler->Name(), connected, changed);
}

void Triductor::SocketHandlerUnexpectedTimeout(const SocketHandler* handler) {
  if (!KV_ASSERT(handler != nullptr)) return;
  kv::lmd::EncodeTimeoutError(&notificationSocket, SocketIndex(handler));
}

// ---- the board-support requests

bool VDSLBoardSupportVcc3V3PowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode) {
  // The result is the board's answer to the request, not the state of the rail. The starter and
  // stopper ignore it and poll the rail instead.
  return SetRailMode(handler, "TarrowSet3V3Mode", "3V3PowerSetMode", mode);
}

bool VDSLBoardSupportVcc1V2PowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode) {
  return SetRailMode(handler, "TarrowSet1V2Mode", "1V2PowerSetMode", mode);
}

bool VDSLBoardSupportVcc12VPowerSetMode(MessageHandlerWithRelay& handler, PowerSupplyMode mode) {
  return SetRailMode(handler, "TarrowSet12VMode", "12VPowerSetMode", mode);
}

PowerState VDSLBoardSupportVcc3V3PowerGetState(MessageHandlerWithRelay& handler) {
  return GetRailState(handler, "TarrowGet3V3State", "3V3PowerGetState");
}

PowerState VDSLBoardSupportVcc1V2PowerGetState(MessageHandlerWithRelay& handler) {
  return GetRailState(handler, "TarrowGet1V2State", "1V2PowerGetState");
}

PowerState VDSLBoardSupportVcc12VPowerGetState(MessageHandlerWithRelay& handler) {
  return GetRailState(handler, "TarrowGet12VState", "12VPowerGetState");
}

void VDSLBoardSupportResetModule(MessageHandlerWithRelay& handler, bool hold) {
  // True holds the chip in reset and false releases it. Unlike the rail requests, this one is
  // addressed to the Triductor device.
  TellBoard(handler, "TarrowResetModule", kBoardTriductor, "ResetModule", hold);
}

void VDSLBoardSupportEnableEthernet(MessageHandlerWithRelay& handler, bool on) {
  TellBoard(handler, "TarrowEnableEthernet", kBoardTarrow, "EnableEthernet", on);
}

bool VDSLBoardSupportTurnOffAllPower(MessageHandlerWithRelay& handler) {
  // The starter's last resort for rails that do not come up; false also covers a missing reply.
  bool done = false;
  return AskBoard(handler, "TarrowTurnOffAllPower", BoardRequest(kBoardTarrow, "TurnOffAllPower"), done) && done;
}

// ---- VDSLTriductorStarter

VDSLTriductorStarter::VDSLTriductorStarter(const std::string& name, bool debug, const PowerTiming& timing)
    : name(name),
      debug(debug),
      step(Ready),
      counter(0),
      logger(kStarterLoggerName, kv::orn::log::writer, debug),
      timing(timing) {}

void VDSLTriductorStarter::SetDebug(bool on) {
  debug = on;
  logger.SetDebug(on);
}

void VDSLTriductorStarter::Print(const std::string& text) const {
  std::cout << "Module " << name << text << std::endl;
}

void VDSLTriductorStarter::StartModule() {
  // Only arms the sequence; ContinueStart does the work. A start still in progress is an
  // assertion, and the sequence then begins again from the top.
  if (step != Ready && step != Up && step != Failed) KV_ASSERT_FAILED();
  step = Ready;
}

bool VDSLTriductorStarter::IsPowerStateUnknown(MessageHandlerWithRelay& handler) {
  // One unknown rail is enough, and the remaining ones are then not asked. Each question waits for
  // the board's reply.
  return VDSLBoardSupportVcc1V2PowerGetState(handler) == PowerStateUnknown ||
         VDSLBoardSupportVcc3V3PowerGetState(handler) == PowerStateUnknown ||
         VDSLBoardSupportVcc12VPowerGetState(handler) == PowerStateUnknown;
}

bool VDSLTriductorStarter::ContinuePowerUp(MessageHandlerWithRelay& handler) {
  // A call switches at most one rail and returns at the first that is not On, so a rail is touched
  // only once those before it report On. From all rails off, the first poll switches 3.3 V on,
  // later polls wait for it, then 1.2 V follows, then 12 V. Since each poll starts at the first
  // rail, one that drops out again is switched on again.
  for (Rail rail : {Rail3V3, Rail1V2, Rail12V}) {
    switch (RailState(handler, rail)) {
      case PowerStateUnknown:
      case PowerStatePoweringUp:
      case PowerStatePoweringDown:
        return false;
      case PowerStateOff:
        // The result can be ignored: if the request was lost, the next poll finds the rail still
        // off and asks again.
        SetRail(handler, rail, PowerSupplyOn);
        return false;
      case PowerStateOn:
        break;
      default:
        KV_ASSERT_FAILED();
        return true;
    }
  }
  return true;
}

bool VDSLTriductorStarter::ContinueStart(MessageHandlerWithRelay& handler, unsigned& delay) {
  // The contract with the driver: true with a delay means call again after it, true with delay 0
  // means the module is up, and false means the start failed and the power has to come down.
  delay = 0;
  switch (step) {
    case Failed:
      KV_ASSERT_FAILED();
      // Started again as from the beginning.
      [[fallthrough]];
    case Ready:
      if (debug) Print(": power up");
      counter = kRailPolls;
      step = SwitchingRailsOn;
      [[fallthrough]];
    case SwitchingRailsOn:
      if (!ContinuePowerUp(handler)) {
        // The 120th poll without all rails On cuts all power, after which the polls switch the
        // rails on again in order. From then on the cut comes after 400 further polls; this step
        // does not give up by itself.
        if (--counter == 0) {
          Print(VDSLBoardSupportTurnOffAllPower(handler) ? ": forcing a power cycle"
                                                         : ": unable to force a power cycle");
          counter = kRailPollsAfterForcedCycle;
        }
        delay = timing.railPollMs;
        return true;
      }
      counter = kSettleChecks;
      step = RailsSettling;
      [[fallthrough]];
    case RailsSettling:
      // All three rails must report On at each settle check. A single other state, even from one
      // unanswered request, fails the start.
      if (VDSLBoardSupportVcc1V2PowerGetState(handler) != PowerStateOn ||
          VDSLBoardSupportVcc3V3PowerGetState(handler) != PowerStateOn ||
          VDSLBoardSupportVcc12VPowerGetState(handler) != PowerStateOn) {
        Print(": cannot start ignition");
        step = Failed;
        return false;
      }
      // Counts 5 down to -1: the first five checks each wait settleMs, and the sixth goes on to
      // release the reset.
      if (--counter >= 0) {
        delay = timing.settleMs;
        return true;
      }
      if (debug) Print(": module ignition");
      // The chip leaves reset only after the supplies have proved stable; Ethernet follows one
      // step later.
      VDSLBoardSupportResetModule(handler, false);
      step = ResetReleased;
      delay = timing.stepMs;
      return true;
    case ResetReleased:
      if (debug) Print(": starting ethernet");
      VDSLBoardSupportEnableEthernet(handler, true);
      step = EthernetEnabled;
      delay = timing.stepMs;
      return true;
    case EthernetEnabled: {
      if (debug) Print(": enabling ethernet");
      namespace ifm = kv::orn::interface;
      // A failure to register or start the interface is printed but does not fail the start; the
      // sequence goes on to Up either way.
      if (!ifm::messages::RegisterEthernet(handler, kEthernetTitle, kEthernetDevice,
                                           ifm::interfaces_dsl_module_ethernet, std::string()))
        Print(": Failed to register VDSL Ethernet Base");
      const bool started = ifm::messages::StartStaticInterface(handler, ifm::interfaces_dsl_module_ethernet,
                                                               kAnyAddress, kAnyAddress, kAnyAddress);
      if (debug) Print(std::string(": Starting Ethernet: ") + (started ? "1" : "0"));
      // Still returns a delay, so the end of the start is reported by the next call, through the
      // case below.
      step = Up;
      delay = timing.stepMs;
      return true;
    }
    // The delay is still 0 here, which tells the driver that the power-up is complete.
    case Up:
      return true;
    default:
      KV_ASSERT_FAILED();
      step = Ready;
      return true;
  }
}

// ---- VDSLTriductorStopper

VDSLTriductorStopper::VDSLTriductorStopper(const std::string& name, bool debug, const PowerTiming& timing)
    : name(name),
      debug(debug),
      step(Stopped),
      counter(0),
      logger(kStopperLoggerName, kv::orn::log::writer, debug),
      timing(timing) {}

void VDSLTriductorStopper::SetDebug(bool on) {
  debug = on;
  logger.SetDebug(on);
}

void VDSLTriductorStopper::Print(const std::string& text) const {
  std::cout << "Module " << name << text << std::endl;
}

void VDSLTriductorStopper::StopModule() {
  // Only arms the sequence, and expects the previous one to have reached Stopped, whether cleanly
  // or by giving up.
  if (step != Stopped) KV_ASSERT_FAILED();
  step = Begin;
}

bool VDSLTriductorStopper::ContinuePowerDown(MessageHandlerWithRelay& handler) {
  // The reverse of the power-up order, so 3.3 V goes last. As there, a call switches at most one
  // rail and waits until it reports Off before it touches the next.
  for (Rail rail : {Rail12V, Rail1V2, Rail3V3}) {
    switch (RailState(handler, rail)) {
      case PowerStateUnknown:
      case PowerStatePoweringDown:
        return false;
      // No rail should be rising during a power-down; after the assertion it is polled again like
      // one still in transition.
      case PowerStatePoweringUp:
        KV_ASSERT_FAILED();
        return false;
      case PowerStateOn:
        SetRail(handler, rail, PowerSupplyOff);
        return false;
      case PowerStateOff:
        break;
      default:
        KV_ASSERT_FAILED();
        return true;
    }
  }
  return true;
}

unsigned VDSLTriductorStopper::ContinueStop(MessageHandlerWithRelay& handler, kv::socket::SocketManager& manager,
                                            LineEnableApp& lineEnable) {
  // Returns the milliseconds until the next call, and 0 once stopped. The order is channels,
  // Ethernet, reset, rails, so that nothing is cut off while the layer above still uses it.
  switch (step) {
    case Begin:
      if (debug) Print(": preparing to be stopped");
      step = StoppingChannels;
      [[fallthrough]];
    case StoppingChannels: {
      // Repeated on each pass through this step. It comes before the manager's stop because the
      // line request belongs to an application on the control channel.
      lineEnable.RequestLineStatus(false, false);
      const unsigned delay = manager.Stop();
      // The socket manager sets the pace: this step is entered again until it returns 0, and
      // Ethernet stays enabled until then.
      if (delay != 0) return delay;
      VDSLBoardSupportEnableEthernet(handler, false);
      step = EthernetDisabled;
      return timing.stepMs;
    }
    case EthernetDisabled:
      if (debug) Print(": Disable VDSL");
      // The chip is held in reset for resetHoldMs before the first rail is switched off.
      VDSLBoardSupportResetModule(handler, true);
      counter = kPowerDownPolls;
      step = SwitchingRailsOff;
      return timing.resetHoldMs;
    case SwitchingRailsOff:
      if (ContinuePowerDown(handler)) {
        if (debug) Print(": stopped");
        step = Stopped;
        return 0;
      }
      // After 50 polls without all rails Off the stop is ended with a message and reported like a
      // normal one, so that a stuck rail cannot hold the driver in a power-down for good. A later
      // Start reads the rails afresh.
      if (--counter != 0) return timing.stepMs;
      Print(": stopped, in an unknown power state");
      step = Stopped;
      return 0;
    case Stopped:
      KV_ASSERT_FAILED();
      return 0;
    default:
      KV_ASSERT_FAILED();
      return 0;
  }
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
