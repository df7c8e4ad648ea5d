/*
 * Drives the ADSL module: it switches the power through the board support service, prepares the
 * eth1 link, and reports status, statistics and power-on test results. Start and Stop set a goal
 * in moduleState, and PowerUpDownTimerCb then advances AztechStarter or AztechStopper one step per
 * timer tick until the sequencer returns 0, which settles the state or begins the opposite
 * sequence. Once the module runs, the socket manager carries the application traffic, and the
 * getters read what the line status and the packet stream have gathered. The command socket, the
 * power timer and the socket handler hang on one event thread, and the shared state takes no lock
 * here.
 */
#include "lmd-aztech/lmd-aztech.h"

#include <cstdio>

#include "lmd-aztech/lmd-aztech-applications.h"
#include "lmd/lmd-notifications.h"
#include "messaging/interface-messages.h"
#include "messaging/message.h"
#include "utils/kv-assert.h"
#include "utils/log-writer.h"
#include "yal/os/process.h"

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
  StatisticBytesRx = 18,
  StatisticPacketsRx = 19,
  StatisticBytesTx = 20,
  StatisticPacketsTx = 21,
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

using kv::utils::message::Message;
using kv::utils::message::MessageHandlerWithRelay;

const char kBoardSupportService[] = "BSP";
const char kStarterLogger[] = "AZTechStarter";
const char kBaseInterfaceTitle[] = "VDSLBase";

// Builds the two-element request that both the one-way sends and the power query use, so they
// differ only in the way they are sent.
Message BoardSupportRequest(const char* request) {
  Message message;
  message.Header().SetDestination(kBoardSupportService);
  message.AppendElement("DeprecatedModule");
  message.AppendElement(request);
  return message;
}

// One-way: nothing reports whether the request worked, so the sequencers poll
// BoardSupportModuleIsPowered afterwards.
void BoardSupportSend(MessageHandlerWithRelay& handler, const char* request) {
  handler.SendMessageViaRelay(BoardSupportRequest(request));
}

// The power query: element 0 of the reply, a bool. A reply without one,
// also no reply at all, counts as not powered.
bool BoardSupportModuleIsPowered(MessageHandlerWithRelay& handler) {
  kv::utils::logging::StandAloneLogger logger("BoardSupportModuleIsPowered", kv::orn::log::writer, false);
  Message reply;
  bool powered = false;
  // This blocks the calling thread, so a power step run from the timer holds up everything else on
  // the module's event thread until the call returns.
  handler.SendMessageExpectingReplyViaRelayBlocking(BoardSupportRequest("IsPowered"), reply);
  // The count is tested first, so element 0 is read only from a reply that has one.
  if (reply.ElementCount() < 1 || !reply.GetElement(0, powered)) {
    logger.Error("IsPowered - BAD MESSAGE RECEIVED");
    return false;
  }
  logger.Debug(powered ? "Module is powered on" : "Module is powered off");
  return powered;
}

}  // namespace

// ---- system commands

void LinkCommandRunner::Run(const std::string& command) const {
  // The optional watch callback sees the command text before the command is started; an empty one
  // is skipped.
  if (watch) watch(command);
  yal::os::process child(false);
  child.start(command.c_str());
}

void LinkCommandRunner::RepairLinkRouting() const {
  Run("ip route del 10.255.255.252/30 dev eth1.191");
  Run(std::string("arp -i eth1.255 -s ") + kLinkModuleAddress + " " + kModuleLinkMacAddress);
}

// ---- the power sequencers

AztechStarter::AztechStarter(const std::string& name, bool debug)
    : name(name), debug(debug), logger(kStarterLogger, kv::orn::log::writer, debug) {}

// Only rewinds the sequence; the first ContinueStart call does the work. Steps 1 and 2 mean a
// start is still under way, which is a caller error, while step 3, left by a failed power-up, is a
// valid place to restart from.
void AztechStarter::StartModule() {
  if (step == 1 || step == 2) KV_ASSERT_FAILED();
  step = 0;
  counter = 0;
}

void AztechStarter::SetDebug(bool on) {
  debug = on;
  logger.SetDebug(on);
}

// The order matters: eth1 goes down before its MAC address changes, and it must be up again with
// fixed link settings before the VLANs are stacked on it. The sequence runs on each power-up, so
// "ip link add" can meet a VLAN that already exists; its failure does not stop the commands that
// follow.
void AztechStarter::SetUpHostLink(const LinkCommandRunner& commands) {
  commands.Run("ifconfig eth1 down");
  commands.Run(std::string("ip link set eth1 address ") + kHostLinkMacAddress);
  commands.Run("ifconfig eth1 0.0.0.0 up");
  commands.Run("ethtool -s eth1 autoneg off speed 100 duplex full");
  commands.Run("ip link add link eth1 name eth1.191 type vlan id 191");
  commands.Run("ip link set eth1.191 up");
  const std::string host = kLinkHostAddress;
  commands.Run("ip addr add " + host + "/30  dev eth1.191");
  // Adding the address above made the kernel install a connected route on eth1.191. It is removed
  // before eth1.255 gets the same address, so that module traffic leaves through eth1.255.
  commands.Run("ip route del 10.255.255.252/30  dev eth1.191");
  commands.Run("ip link add link eth1 name eth1.255 type vlan id 255");
  commands.Run("ip link set eth1.255 up");
  commands.Run("ip addr add " + host + "/30  dev eth1.255");
  commands.Run(std::string("arp -s ") + kLinkModuleAddress + " " + kModuleLinkMacAddress);
}

// Performs one step and returns the milliseconds to wait before the next call, or 0 when the
// sequence is over, whether it worked or not. The waits in timing must therefore be nonzero: a
// zero settle time after PowerOn would look like a finished start. A failed power-up is told apart
// by step 3, which stays until the next start.
unsigned AztechStarter::ContinueStart(MessageHandlerWithRelay& handler, const kv::socket::RawFdIf& opener,
                                      const LinkCommandRunner& commands, const PowerTiming& timing) {
  namespace im = kv::orn::interface::messages;
  switch (step) {
    case 3:
      // Being called again after a failure without StartModule is a caller error; the sequence
      // still recovers by starting from the beginning.
      KV_ASSERT_FAILED();
      step = 0;
      counter = 0;
      // fall through
    case 0:
      // The answer only affects the log. PowerOn is sent in either case, so the steps that follow
      // are the same for a module that was already on.
      if (BoardSupportModuleIsPowered(handler)) logger.Debug("Module is already powered");
      logger.Debug("Power up module");
      BoardSupportSend(handler, "PowerOn");
      counter = 0;
      step = 1;
      return timing.powerOnSettleMs;
    case 1:
      if (!BoardSupportModuleIsPowered(handler)) {
        // The counter is raised before the comparison, so powerPolls is the total number of
        // queries: with 3, the first two misses wait and the third gives up.
        if (++counter < timing.powerPolls) return timing.powerPollMs;
        logger.Error("Unable to power up module");
        step = 3;
        counter = 0;
        return 0;
      }
      SetUpHostLink(commands);
      // A failed registration is logged and the start goes on, since the port probe in step 2
      // decides whether the module can be reached.
      if (!im::RegisterEthernet(handler, kBaseInterfaceTitle, "eth1", kv::orn::interface::interfaces_dsl_module_ethernet,
                                kHostLinkMacAddress))
        logger.Error("Failed to register ADSL Ethernet base");
      logger.Debug("Attempting to start ethernet base");
      // The base interface is started with all-zero addresses because the IP addresses sit on the
      // VLAN interfaces set up above.
      im::StartStaticInterface(handler, kv::orn::interface::interfaces_dsl_module_ethernet, "0.0.0.0", "0.0.0.0",
                               "0.0.0.0");
      counter = 0;
      step = 2;
      return timing.linkSettleMs;
    case 2: {
      int err = 0;
      // A probe only: opening the port shows that the module's software is listening, and the
      // descriptor is closed at once so that it does not occupy the port. Descriptor 0 is valid,
      // hence the test for >= 0.
      const int fd = opener.OpenFd(err);
      if (fd >= 0) {
        opener.CloseFd(fd);
        logger.Debug("Module is ready");
        counter = 0;
        step = 0;
        return 0;
      }
      // Running out of tries ends in step 0, not step 3, because the power did come up. On the
      // first power-up the socket manager's POST then reports an unreachable port.
      if (++counter < timing.portTries) return timing.portRetryMs;
      logger.Debug("Unable to open connection to module");
      counter = 0;
      step = 0;
      return 0;
    }
    default:
      KV_ASSERT_FAILED();
      step = 0;
      return 0;
  }
}

AztechStopper::AztechStopper(const std::string& name, bool debug)
    : name(name), debug(debug), logger(kStarterLogger, kv::orn::log::writer, debug) {}

// Only rewinds the sequence. Any step other than 0 means that a stop is still under way, which is
// a caller error.
void AztechStopper::StopModule() {
  if (step != 0) KV_ASSERT_FAILED();
  step = 0;
  counter = 0;
}

void AztechStopper::SetDebug(bool on) {
  debug = on;
  logger.SetDebug(on);
}

// Follows the same contract as ContinueStart: one step per call, with the wait in milliseconds
// returned and 0 at the end. No step marks a failure here, so after the last poll the caller goes
// on just as it does after a confirmed power-off.
unsigned AztechStopper::ContinueStop(MessageHandlerWithRelay& handler, kv::socket::SocketManager& manager,
                                     const PowerTiming& timing) {
  switch (step) {
    case 0:
      logger.Debug(BoardSupportModuleIsPowered(handler) ? "Preparing to stop the module" : "Stopping the module");
      step = 1;
      // fall through
    case 1: {
      // The socket manager has to finish before the power goes. While it asks for more time, step
      // stays 1 and the next call asks again, so PowerOff is sent only once Stop has returned 0.
      const unsigned wait = manager.Stop();
      if (wait != 0) return wait;
      BoardSupportSend(handler, "PowerOff");
      counter = 0;
      step = 2;
      return timing.powerPollMs;
    }
    case 2:
      if (BoardSupportModuleIsPowered(handler)) {
        // Counts as in ContinueStart: powerPolls is the total number of queries, including the one
        // that gives up.
        if (++counter < timing.powerPolls) return timing.powerPollMs;
        logger.Error("Unable to power down module");
        counter = 0;
        step = 0;
        return 0;
      }
      logger.Debug("Stopping module");
      step = 0;
      return 0;
    default:
      KV_ASSERT_FAILED();
      return 0;
  }
}

// Builds and binds everything but leaves the power alone: the timer is created without a timeout,
// and the first sequence begins with Start or Stop. A null channel selects the TCP opener for
// kModuleAddress and kModulePort; the same opener serves both the starter's port probe and the
// socket handler.
Aztech::Aztech(const std::string& name, const std::string& shortName, kv::utils::eThread::EventThread& thread,
               kv::utils::message::MessageHandlerWithRelay& handler, kv::socket::RawFdIf* channel)
    : AztechConst(name, shortName),
      handler(handler),
      context(handler.ZMQContext()),
      thread(thread),
      commandSocket(context, zmq::socket_type::rep),
      commandServer(*this),
      commandCallback(&commandServer, &AztechCommandIPC::ReceiveCommand),
      notificationSocket(context, zmq::socket_type::pub),
      tcpOpener(kModuleAddress, kModulePort),
      opener(channel ? *channel : tcpOpener),
      applicationSet("AztechAppToSuccess", kApplicationSetPeriodMs, kv::socket::SocketIOPriorityNormal),
      essentialInformation(*this),
      periodicInformation(*this),
      configureModule(*this),
      socketManager("AztechSM", debug, thread),
      starter(shortName, debug),
      stopper(shortName, debug),
      powerTimerCallback("AztechPower", this, &Aztech::PowerUpDownTimerCb),
      powerTimer(thread.TimerNew(powerTimerCallback)),
      socketHandler(new kv::socket::SocketHandler("AztechApp", debug, thread, *this, true, false, false, packetiser,
                                                  opener, &portResetConversation,
                                                  context)),
      packetStream(*this, handler) {
  // From here the manager owns the handler, also when a bind below throws.
  socketManager.RegisterSocketHandler(socketHandler);
  // A staged upgrade image left by an earlier run would refuse every
  // upgrade; a resolver file left by an earlier run names a session that
  // is gone.
  ClearUpgradeFile();
  std::remove(LocalPacketDNSFile(GetPacketStreamBaseInterfaceName()).c_str());
  // With zero linger, closing a socket drops its unsent messages. Otherwise a peer that has gone
  // away could keep the ZeroMQ context from terminating.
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

// The event thread must let go of the command socket and the timer before the members are
// destroyed, because both lead back into this object. The socket handler is not deleted here since
// the manager owns it.
Aztech::~Aztech() {
  thread.ZMQUnbind(&commandSocket);
  thread.TimerDelete(powerTimer);
}

// ---- power state machine

void Aztech::Start() {
  // Only a module that is off or in an unknown state starts a sequence here. During a transition
  // just the goal changes, because the timer is already stepping the sequencer and a second call
  // would advance it too early. A module that is running or powering up needs nothing.
  switch (moduleState) {
    case ModuleStateUnknown:
      // Nothing is known of the module: a power cycle.
      moduleState = ModuleStatePoweringDownThenUp;
      stopper.StopModule();
      // Takes the first step directly instead of waiting for the timer. The callback picks the
      // sequencer from moduleState, so the state must be set before this call.
      PowerUpDownTimerCb();
      break;
    case ModuleStateOff:
      moduleState = ModuleStatePoweringUp;
      starter.StartModule();
      PowerUpDownTimerCb();
      break;
    case ModuleStatePoweringDown:
    case ModuleStatePoweringDownThenUp:
      moduleState = ModuleStatePoweringDownThenUp;
      break;
    // The start sequence is still in progress, so dropping the pending power-down is enough to let
    // it finish as a normal start.
    case ModuleStatePoweringUpThenDown:
      moduleState = ModuleStatePoweringUp;
      break;
    default:
      break;
  }
}

void Aztech::Stop() {
  // Mirrors Start. An unknown state also gets the full stop sequence, as the module may have
  // power. A start in progress is not cut short: it runs to its end and PowerUpDownTimerCb then
  // begins the stop.
  switch (moduleState) {
    case ModuleStateUnknown:
    case ModuleStateRunning:
      moduleState = ModuleStatePoweringDown;
      stopper.StopModule();
      PowerUpDownTimerCb();
      break;
    case ModuleStatePoweringUp:
      moduleState = ModuleStatePoweringUpThenDown;
      break;
    case ModuleStatePoweringDownThenUp:
      moduleState = ModuleStatePoweringDown;
      break;
    default:
      break;
  }
}

// The states with a follow-up share a sequencer with the plain ones; the goal matters only when
// the sequence has ended. Resting states have no next step, so being called in one is a caller
// error.
unsigned Aztech::ContinueModuleStateChange() {
  switch (moduleState) {
    case ModuleStatePoweringUp:
    case ModuleStatePoweringUpThenDown:
      return starter.ContinueStart(handler, opener, commands, timing);
    case ModuleStatePoweringDown:
    case ModuleStatePoweringDownThenUp:
      return stopper.ContinueStop(handler, socketManager, timing);
    case ModuleStateUnknown:
    case ModuleStateOff:
    case ModuleStateRunning:
      KV_ASSERT_FAILED();
      return 0;
    default:
      KV_ASSERT_FAILED();
      return 0;
  }
}

// Takes one step and rearms the timer. Example from the unknown state: when the stopper returns 0
// in PoweringDownThenUp, the state becomes PoweringUp and the nested call sends PowerOn and arms
// the timer with powerOnSettleMs.
void Aztech::PowerUpDownTimerCb() {
  const unsigned next = ContinueModuleStateChange();
  // Set before the switch, because a nested call below arms the timer for the next sequence and
  // setting 0 after it would overwrite that wait.
  powerTimer->SetTimeout(next, false);
  if (next != 0) return;
  switch (moduleState) {
    case ModuleStatePoweringUp:
      // The test runs once per process, at the end of the first power-up that is still wanted;
      // later power cycles keep the stored result. It comes before the socket manager is started.
      // If both checks fail, the text of the connection failure replaces that of the power
      // failure.
      if (postResult == kv::orn::TestResultNotKnown) {
        std::string text;
        if (starter.IsStarterErrored()) {
          postResult = kv::orn::TestResultFailed;
          text = "Unable to power up";
        }
        if (!socketManager.POST()) {
          postResult = kv::orn::TestResultFailed;
          text = "Unable to connect to the application port";
        }
        if (postResult == kv::orn::TestResultNotKnown) postResult = kv::orn::TestResultPassed;
        EncodePostStatusChange(&notificationSocket, postResult, text);
      }
      // In passthrough the application channel stays closed; SetModuleMode opens it when that mode
      // is left. The state becomes running even after a failed test, so a later Stop still takes
      // the module through the stop sequence.
      if (moduleMode != ModuleModePassthrough) socketManager.Start();
      moduleState = ModuleStateRunning;
      break;
    case ModuleStatePoweringDown:
      // Whatever session the module ran is gone with its power.
      packetStream.ResetConnectedStatus();
      moduleState = ModuleStateOff;
      break;
    case ModuleStatePoweringDownThenUp:
      packetStream.ResetConnectedStatus();
      moduleState = ModuleStatePoweringUp;
      starter.StartModule();
      PowerUpDownTimerCb();
      break;
    case ModuleStatePoweringUpThenDown:
      moduleState = ModuleStatePoweringDown;
      // The start that just ended is neither tested nor connected, since its result is no longer
      // wanted.
      stopper.StopModule();
      PowerUpDownTimerCb();
      break;
    case ModuleStateUnknown:
    case ModuleStateOff:
    case ModuleStateRunning:
      KV_ASSERT_FAILED();
      break;
    default:
      KV_ASSERT_FAILED();
      break;
  }
}

// ---- module interface

kv::orn::TestResult Aztech::PostStart(std::string& text) {
  // Starts nothing itself: the test is part of the first power-up and its result goes out on the
  // notification socket. Asking is valid only before that power-up and while no result exists.
  const bool stateAllowsTest = moduleState == ModuleStateUnknown || moduleState == ModuleStateOff;
  if (!stateAllowsTest || postResult != kv::orn::TestResultNotKnown) KV_ASSERT_FAILED();
  text = "Test Started";
  return kv::orn::TestResultNotKnown;
}

void Aztech::SetDebug(bool on) {
  debug = on;
  starter.SetDebug(on);
  stopper.SetDebug(on);
}

void Aztech::ReconnectFd() { socketHandler->GetSocketIO()->ReconnectFd(); }

bool Aztech::NotifyPacketSessionState(unsigned int index, bool) {
  // Runs for each call, on session up and down alike and before the index is judged. The return
  // value only says whether the index names the single packet session, 0.
  commands.RepairLinkRouting();
  return index == 0;
}

void Aztech::SetPacketSessionStateChange(unsigned, bool up) {
  // The packet stream's address is the key, so at most one DNS retrieval is pending per session.
  // RemoveIdentifier hands back the old conversation to be deleted, and deleting null is harmless
  // when there was none. Without this, a retrieval from an earlier session could still deliver its
  // servers.
  delete applicationSet.RemoveIdentifier(&packetStream);
  const std::string base = GetPacketStreamBaseInterfaceName();
  if (up)
    applicationSet.AddConversation(
        &packetStream, new RetriveDNSParameters(base, packetStream.Parameters(), applicationSet, commands));
  else
    std::remove(LocalPacketDNSFile(base).c_str());
}

void Aztech::SetModuleMode(ModuleMode mode) {
  // Compares with the old mode, so it must come before the assignment. A power-up in passthrough
  // skipped the socket manager, which has to be started now. In any other power state nothing is
  // needed, because the end of the power-up looks at the new mode itself.
  if (mode != moduleMode && moduleMode == ModuleModePassthrough && moduleState == ModuleStateRunning)
    socketManager.Start();
  moduleMode = mode;
  if (mode == ModuleModePacket)
    configureModule.StartPacketMode();
  else
    configureModule.StopPacketMode();
}

// The module has one packet link, so only index 0 is accepted; other indexes change nothing.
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
  // The overloads share a contract: the type of value selects the form, and false means the id has
  // no such form and leaves value untouched. Modulation, for one, is available both as text and as
  // a number.
  const LineStatus& line = GetLineStatus();
  const int n = static_cast<int>(id);
  switch (n) {
    case StatisticSoftwareVersion: {
      char text[24];
      // The version is held as one number with two decimal places: 1203 gives "12.03". The padding
      // keeps 1203 distinct from 1230.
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
      // Id 72 gives 21 + 72 - 71 = 22.
      value = line.numberColumns[21 + n - StatisticLine42First];
      return true;
    default:
      if (n >= StatisticNumberColumnsFirst && n <= StatisticNumberColumnsLast) {
        value = line.numberColumns[n - StatisticNumberColumnsFirst];
        return true;
      }
      if (n >= StatisticLines44To46First && n <= StatisticLines44To46Last) {
        // Id 65 gives 23 + 65 - 60 = 28, the last column used here.
        value = line.numberColumns[23 + n - StatisticLines44To46First];
        return true;
      }
      return false;
  }
}

bool Aztech::GetStatistic(Statistic, int&) const { return false; }

// The traffic counters come from the packet stream, not from the line report.
bool Aztech::GetStatistic(Statistic id, unsigned long long& value) const {
  switch (static_cast<int>(id)) {
    case StatisticBytesRx:
      value = packetStream.BytesRx();
      return true;
    case StatisticPacketsRx:
      value = packetStream.PacketsRx();
      return true;
    case StatisticBytesTx:
      value = packetStream.BytesTx();
      return true;
    case StatisticPacketsTx:
      value = packetStream.PacketsTx();
      return true;
    default:
      return false;
  }
}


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

void Aztech::ParseNetworkStatusLine(const std::string& line) { packetStream.ParseLineStatus(line); }

// ---- status

service_states Aztech::PacketLinkStatus() const { return packetStream.RequestDataLinkLayerStatus(); }

// Show time is the DSL state in which training is complete and the line carries data.
bool Aztech::LineInShowTime() const { return GetLineStatus().lineState == LineStateShowTime; }

// Transitions are judged by their goal: PoweringDownThenUp counts as not up yet, while
// PoweringUpThenDown falls to the default and counts as not runnable.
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

// The power state is not consulted. The link still reads as down after a power-off because
// PowerUpDownTimerCb resets the packet stream's connected status.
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
  // Outside packet mode the call still succeeds and yields the placeholder id.
  key = moduleMode == ModuleModePacket ? kv::orn::interface::interfaces_dsl_module_ethernet : kNoPacketLinkKey;
  return true;
}

void Aztech::RequestModuleStatus(ServiceStatus& status, std::string& text) const {
  // Checks run from the outside in: power, upgrade, mode, packet link. The first one that is not
  // in order decides the answer, and later ones are not looked at. Transitions show their goal, so
  // PoweringDownThenUp already reads "Powering up".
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
  // Considered only while the module is running, and ahead of the mode, so an upgrade hides
  // whatever the packet link reports.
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
  // The name is read from the handler below, so a null pointer must leave here.
  if (!KV_ASSERT(h != nullptr)) return;
  EncodeSocketStateChange(&notificationSocket, SocketIndex(h), h->Name(), connected, changed);
}

void Aztech::SocketHandlerUnexpectedTimeout(const kv::socket::SocketHandler* h) {
  // Only the pointer value is compared to find the index, so the handler is not dereferenced.
  EncodeTimeoutError(&notificationSocket, SocketIndex(h));
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
