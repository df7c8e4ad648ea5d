/*
 * Runs the data connection of a DSL modem chip, from link settings to a working network interface.
 * Once the device is connected, the line is up, and the module is started and configured, it
 * queues a request with the connection record for the chip. When that request succeeds, a VLAN
 * interface is registered and then pppd, a static or DHCP setup, or a bridge membership is put on
 * it. One state field carries this along: kIdle, kConfiguring, kPppStarted or kUp, then kStopped
 * until the chip confirms the switch-off. Event methods change one condition each and compare
 * AbleToStart before and after, or test it afterwards, to choose between StartConnection and
 * StopConnection.
 */
#include "lmd-triductor/packet-mode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "lmd-triductor/lmd-triductor.h"
#include "lmd/lmd-api.h"
#include "messaging/interface-messages.h"
#include "utils/file-writer.h"
#include "utils/kv-assert.h"
#include "utils/process-utils.h"
#include "yal/os/process.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

namespace ifm = kv::orn::interface::messages;
using kv::lmd::PacketParameters;
using kv::orn::interface::interface_class;
using kv::orn::interface::interfaces;

namespace {

// Marks vlanInterface and dataInterface as not set; StopConnection skips the VLAN teardown on this
// value.
constexpr interfaces kNoInterface = static_cast<interfaces>(50);
constexpr interface_class kInterfaceClass = static_cast<interface_class>(5);
constexpr char kVlanTitle[] = "xDSL VLAN";
constexpr char kPppTitle[] = "xDSL PPP";
constexpr char kInterfaceEventFile[] = "/tmp/ifev";
constexpr char kResolverDirectory[] = "/var/run/";
// The PPPoE session through which the chip carries PPP over ATM.
constexpr char kPppoaSession[] = "rp_pppoe_sess 231:06:05:04:03:02:01";
// Holds the PPP password.
constexpr mode_t kOptionsFileMode = 0600;
// Holds the script pppd runs as root.
constexpr mode_t kIpUpDirectoryMode = 0755;

// conn_cfg byte values.
constexpr unsigned char kFramingAtm = 1;
constexpr unsigned char kFramingPtm = 2;
constexpr unsigned char kProtocolPppoa = 4;
constexpr unsigned char kProtocolIpoa = 3;
constexpr unsigned char kEncapsulationVcMux = 2;
constexpr unsigned char kEncapsulationLlc = 1;
// BuildConnCfg raises a lower VCI to this minimum, while a VPI at or above the limit below is
// written as 0.
constexpr unsigned kMinimumVci = 32;
constexpr unsigned kVpiLimit = 256;

// Connection protocols (parameter field 7).
constexpr int kPppoa = 0;
constexpr int kPppoe = 1;
constexpr int kRoutedIp = 2;
constexpr int kIpoa = 3;
constexpr int kBridge = 4;

// Writes the low n bytes of value, most significant first. With offset 25, value 258 and n 2, byte
// 25 becomes 1 and byte 26 becomes 2. The string must already reach offset + n, since nothing here
// extends it.
void PutBE(std::string& out, unsigned offset, unsigned value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[offset + i] = static_cast<char>(value >> (8 * (n - 1 - i)) & 0xFF);
}

// An "EnableConnection" request. One that its owner has let go of while it
// ran sends nothing more: it ends at the reply it waits for, frees itself
// once it has stopped, whatever the outcome, and tells nobody.
class ConnectionConversation : public SetParameterListConversation {
 public:
  using SetParameterListConversation::SetParameterListConversation;

  // Only sets a flag; the object must come from new, because ConversationStop later deletes it.
  // The caller has to drop its own pointer.
  void Abandon() { abandoned = true; }

  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override {
    if (abandoned) return kv::socket::CReplySend;
    return SetParameterListConversation::ConversationProcessReply(packet, tx, timeoutMs);
  }

  void ConversationStop(bool error) override {
    if (abandoned) {
      // The base class is not called, so it cannot report to an owner that has moved on. No member
      // may be touched after this.
      delete this;
      return;
    }
    SetParameterListConversation::ConversationStop(error);
  }

 private:
  bool abandoned = false;
};

// A NUL would end the value early; a line break would start an option of
// its own.
bool HasLineBreak(const std::string& text) {
  // The NUL is searched for as a single character, because a C string argument would end before
  // it.
  return text.find_first_of("\r\n", 0, 2) != std::string::npos || text.find('\0') != std::string::npos;
}

// `text` in double quotes, a backslash before each backslash and quote:
// pppd reads it back as one word.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool DottedIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Refuses, with a line, a value that cannot stand in the options file.
bool Writable(const char* field, const std::string& value) {
  if (!HasLineBreak(value)) return true;
  std::cout << kPacketModeName << ": the " << field << " holds a line break: options file not written" << std::endl;
  return false;
}

void RunAndWait(const std::string& command) {
  yal::os::process child(false);
  // The outcome is not handed back, so callers carry on whether or not the command worked.
  child.start(command.c_str());
}

}  // namespace

// ---- conn_cfg

std::string BuildConnCfg(const PacketParameters& p, Layer2Framing framing, unsigned vlanId, bool tagged) {
  // The record starts zeroed, so what is not set below reads as 0: the cell rates, VPI and VCI
  // under PTM, an out-of-range service category, and byte 21 throughout.
  std::string out(kConnCfgSize, '\0');
  unsigned char type = 0;
  if (p.connectionType != kv::lmd::PacketLinkConnectionNone) {
    // An unknown connection type trips the assertion but is still encoded as switched on.
    if (p.connectionType != kv::lmd::PacketLinkConnectionWanted) KV_ASSERT_FAILED();
    type = 1;
  }
  out[0] = static_cast<char>(type);
  const bool atm = framing == ATM;
  out[1] = static_cast<char>(atm ? kFramingAtm : kFramingPtm);
  // Only PPPoA and IPoA get a value of their own; PPPoE, routed IP and bridging leave 0 here.
  unsigned char protocol = 0;
  if (p.protocol == kPppoa) protocol = kProtocolPppoa;
  if (p.protocol == kIpoa) protocol = kProtocolIpoa;
  out[2] = static_cast<char>(protocol);
  out[3] = static_cast<char>(p.encapsulation == 1 ? kEncapsulationVcMux : kEncapsulationLlc);
  // Shifted by one so that 0 can mean no valid category: 0 to 4 are stored as 1 to 5.
  if (p.atmServiceCategory >= 0 && p.atmServiceCategory <= 4) out[4] = static_cast<char>(p.atmServiceCategory + 1);
  if (atm) {
    PutBE(out, 5, p.peakCellRate, 4);
    PutBE(out, 9, p.sustainableCellRate, 4);
    PutBE(out, 13, p.maxBurstSize, 4);
    PutBE(out, 17, p.atmTrafficValue4, 4);
    // A VPI of 300 is written as 0 rather than cut to its low byte, 44. A VCI of 5 becomes 32 on
    // the next line.
    out[22] = static_cast<char>(p.vpi < kVpiLimit ? p.vpi : 0);
    PutBE(out, 23, p.vci < kMinimumVci ? kMinimumVci : p.vci, 2);
  }
  PutBE(out, 25, vlanId, 2);
  out[27] = static_cast<char>(tagged ? 1 : 0);
  return out;
}

// The list opens with a switched-off record for the same connection, so the chip drops what it had
// before the new record arrives. A null p yields just that first record, which is how
// StopConnection asks for a shutdown.
SetParameterListConversation::List ConnectionList(const PacketParameters* p, Layer2Framing framing, unsigned index) {
  SetParameterListConversation::List list;
  const unsigned parameter = ParameterConnectionConfig + index;
  PacketParameters disabled;
  disabled.SetToDisabled();
  const std::string off = BuildConnCfg(disabled, framing, 0, false);
  SetParameterListConversation::CopyInData(parameter, off.data(), kConnCfgSize, list);
  if (p) {
    unsigned vlanId = p->vlanId;
    // Taken before vlanId is replaced, so the record's last byte tells a configured VLAN from one
    // made up here. With index 0 and no configured VLAN, ATM uses ID 1 and PTM uses ID 0, both
    // untagged.
    const bool tagged = vlanId != 0;
    if (!tagged) vlanId = framing == PTM ? 0 : index + 1;
    const std::string on = BuildConnCfg(*p, framing, vlanId, tagged);
    SetParameterListConversation::CopyInData(parameter, on.data(), kConnCfgSize, list);
  }
  return list;
}

// Has to give the same ID as ConnectionList, or the host would register a different VLAN from the
// one the chip uses. For index 2 on ATM, no configured VLAN gives 3, and a configured 7 stays 7.
unsigned NetworkVlanId(const PacketParameters& p, Layer2Framing framing, unsigned index) {
  if (framing == PTM || p.vlanId != 0) return p.vlanId;
  return index + 1;
}

// ---- files

bool WriteOptionsFile(const std::string& path, const PacketParameters& p, const std::string& device, bool debug) {
  // These checks run before the file is opened, so a refused value leaves an existing options file
  // as it was.
  if (!Writable("service name", p.pppoeServiceName) || !Writable("user name", p.pppUserName) ||
      !Writable("password", p.pppPassword))
    return false;
  if (p.pppFixedLocalAddress && !DottedIpv4(p.staticAddress)) {
    std::cout << kPacketModeName << ": the local address is not an IPv4 address: options file not written"
              << std::endl;
    return false;
  }
  kv::orn::FileWriter file(kPacketModeName, path, false);
  if (!file.Open(true)) return false;
  // Set before any line is written, as the password follows further down.
  file.SetMode(kOptionsFileMode);
  file.WriteLine("#");
  file.WriteLine("# Options file for pppd");
  file.WriteLine("#");
  // The plugin has to be loaded first: the device name and the rp_pppoe options after it are
  // understood only through the plugin.
  file.WriteLine("plugin /lib/pppd/2.4.8/rp-pppoe.so");
  file.WriteLine(device.c_str());
  if (p.protocol == kPppoa) file.WriteLine(kPppoaSession);
  if (!p.pppoeServiceName.empty()) file.WriteFormattedLine("rp_pppoe_service %s", Quoted(p.pppoeServiceName).c_str());
  file.WriteLine("");
  if (p.pppFixedLocalAddress) {
    file.WriteFormattedLine("%s:", p.staticAddress.c_str());
    file.WriteLine("");
  }
  file.WriteLine("usepeerdns    # use the DNS servers from the remote network");
  // pppd itself redials after a lost session, waiting 5 seconds, so its process normally outlives
  // a dropped link. MonitorTimerCb relies on this when it looks for the process.
  file.WriteLine("persist");
  file.WriteLine("holdoff 5");
  file.WriteLine("noauth");
  // Without a fixed address the peer decides the local one. With a fixed one this is left out, so
  // pppd holds to the address given above.
  if (!p.pppFixedLocalAddress) file.WriteLine("ipcp-accept-local");
  file.WriteLine("ipcp-accept-remote");
  file.WriteLine("ipcp-max-failure 20");
  file.WriteLine("lcp-echo-interval 30");
  // With an echo each 30 seconds, three unanswered ones end the session after roughly 90 seconds.
  file.WriteLine("lcp-echo-failure 3");
  file.WriteFormattedLine("mtu %u", static_cast<unsigned>(p.pppMtu));
  // The refuse options limit how pppd will authenticate itself to the peer; the Any case and
  // unknown values refuse nothing.
  switch (p.pppAuthentication) {
    case kv::lmd::PacketModeAuthenticationPAP:
      file.WriteLine("refuse-chap");
      break;
    case kv::lmd::PacketModeAuthenticationCHAP:
      file.WriteLine("refuse-pap");
      break;
    case kv::lmd::PacketModeAuthenticationAny:
      break;
    case kv::lmd::PacketModeAuthenticationMSCHAP:
      file.WriteLine("refuse-pap");
      file.WriteLine("refuse-chap");
      break;
    default:
      break;
  }
  // Depends on the order of the enumeration: a method added outside PAP to MSCHAP would get no
  // user and password lines.
  if (p.pppAuthentication >= kv::lmd::PacketModeAuthenticationPAP &&
      p.pppAuthentication <= kv::lmd::PacketModeAuthenticationMSCHAP) {
    file.WriteFormattedLine("user %s", Quoted(p.pppUserName).c_str());
    file.WriteFormattedLine("password %s", Quoted(p.pppPassword).c_str());
  }
  if (debug) {
    file.WriteLine("rp_pppoe_verbose 1");
    file.WriteLine("debug");
  }
  const bool written = !file.Error();
  file.Close();
  return written;
}

bool WriteIpUpScript(const std::string& directory, const std::string& path, const std::string& interfaceName) {
  if (mkdir(directory.c_str(), kIpUpDirectoryMode) != 0) {
    struct stat st;
    // An existing path is accepted only if it is a real directory. lstat does not follow links, so
    // a symbolic link to a directory is refused.
    if (errno != EEXIST || lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::cout << kPacketModeName << ": cannot make the directory " << directory << std::endl;
      return false;
    }
  }
  // Also when it existed, or the umask narrowed it: pppd runs what it holds.
  if (chmod(directory.c_str(), kIpUpDirectoryMode) != 0) {
    std::cout << kPacketModeName << ": cannot set the mode of " << directory << ": " << strerror(errno) << std::endl;
    return false;
  }
  const std::string resolver = kResolverDirectory + interfaceName + ".resolv";
  kv::orn::FileWriter file(kPacketModeName, path, true);
  if (!file.Open(true)) return false;
  file.WriteLine("#!/bin/sh");
  file.WriteLine("");
  file.WriteFormattedLine("echo 1 > %s.%s", kInterfaceEventFile, interfaceName.c_str());
  // Empties the file of earlier servers, leaving one blank line, before the next lines append.
  // DNS1 and DNS2 are expanded when pppd runs the script; it sets them because the options file
  // asks for usepeerdns. For ppp0 the file is /var/run/ppp0.resolv.
  file.WriteFormattedLine("echo  > %s", resolver.c_str());
  file.WriteFormattedLine("if [ -n \"$DNS1\" ]; then echo \"nameserver $DNS1\" >> %s; fi", resolver.c_str());
  file.WriteFormattedLine("if [ -n \"$DNS2\" ]; then echo \"nameserver $DNS2\" >> %s; fi", resolver.c_str());
  file.WriteFormattedLine("/sbin/ifconfig %s txqueuelen 25", interfaceName.c_str());
  file.WriteLine("sh /etc/ip-up");
  const bool written = !file.Error();
  file.Close();
  return written;
}

// The name goes unquoted into the commands of ShapingCommands, so only characters without shell
// meaning are let through. Linux allows 15 characters plus the closing NUL. "ppp0.2" passes; an
// empty name or "ppp 0" does not.
bool PlainInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Shapes received traffic, which Linux can queue properly only on the way out. Arriving IPv4
// packets are redirected to ifb0 and shaped as they leave it. The order matters: ifb0 must be up
// before the redirect, the root queue must exist before its classes, and 1:1 before 1:10. The
// filter's zero mask matches each IPv4 packet, and "default 10" sends them to class 1:10, with 20
// Mbit/s assured and up to 50 when available.
std::vector<std::string> ShapingCommands(const std::string& n) {
  return {
      "ip addr flush dev ifb0",
      "ip link set dev ifb0 up",
      "tc qdisc add dev " + n + " handle ffff: ingress",
      "tc filter add dev " + n + " parent ffff: protocol ip u32 match u32 0 0" +
          " action mirred egress redirect dev ifb0",
      std::string("tc qdisc add dev ifb0") + " root handle 1: htb default 10",
      std::string("tc class add dev ifb0") + " parent 1: classid 1:1 htb rate 20mbit ceil 50mbit burst 12k cburst 15k",
      std::string("tc class add dev ifb0") +
          " parent 1:1 classid 1:10 htb rate 20mbit ceil 50mbit burst 12k cburst 15k",
  };
}

void ClearLockFile(const std::string& name, bool force, const char* path) {
  if (force) {
    unlink(path);
    return;
  }
  // Without force, a file holding at least one byte is kept and an empty one is removed. One that
  // cannot be opened is left alone, which includes a symbolic link because of O_NOFOLLOW. A read
  // that fails counts as empty.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char first;
  const bool holdsData = read(fd, &first, 1) == 1;
  close(fd);
  if (holdsData) return;
  std::cout << name << ": removing pppd lock file" << std::endl;
  unlink(path);
}

// ---- PacketMode

PacketMode::PacketMode(Triductor& d, zmq::context_t&, kv::utils::eThread::EventThread&,
                       const std::string& packetInterfaceName, unsigned packetIndex,
                       kv::utils::message::MessageHandlerWithRelay& r)
    : monitorCallback("MonitorPacketMode", this, &PacketMode::MonitorTimerCb),
      driver(d),
      name(kPacketModeName),
      interfaceName(packetInterfaceName),
      index(packetIndex),
      baseInterface(kv::orn::interface::interfaces_dsl_module_ethernet),
      vlanInterface(kNoInterface),
      dataInterface(kNoInterface),
      relay(r) {
  // Ends a pppd still running with this options file from an earlier run. It goes before the
  // forced lock removal, so the lock is not taken from under a running daemon.
  StopPppd();
  ClearLockFile(name, true);
  RunAndWait(kLoadIfbCommand);
}

PacketMode::~PacketMode() {
  // The owner is expected to have called ApplicationStop already; if not, it is done here so the
  // timer and the queued request do not outlive this object.
  if (handler) {
    KV_ASSERT_FAILED();
    ApplicationStop();
  }
  // Held after a run that failed.
  delete connectionConversation;
  StopPppd();
}

// Used to start pppd and also to find it again for killing and checking. Any change to the text
// must apply to all of these, or a running daemon is no longer recognised.
std::string PacketMode::PppdCommand() const { return std::string(kPppdPath) + " file " + OptionsFilePath(); }

std::string PacketMode::OptionsFilePath() const { return kOptionsFileDirectory + std::string("options.") + interfaceName; }

bool PacketMode::PppProtocol() const { return parameters.protocol == kPppoa || parameters.protocol == kPppoe; }

void PacketMode::StopPppd() {
  const std::string command = PppdCommand();
  kv::orn::kill_process(command.c_str(), false, name.c_str(), debug);
  kv::orn::kill_process(command.c_str(), true, name.c_str(), debug);
}

// The single gate for a connection. Callers that change one of these conditions take the answer
// before the change as well, to see whether it made a difference.
bool PacketMode::AbleToStart() const {
  return handler != nullptr && connected && started && lineUp && configured &&
         parameters.connectionType != kv::lmd::PacketLinkConnectionNone;
}

kv::orn::service_states PacketMode::RequestDataLinkLayerStatus() const {
  if (!AbleToStart()) return kv::orn::service_not_runnable;
  // A started pppd still counts as not up; only NotifyPacketSessionState moves a PPP link to kUp.
  return state == kUp ? kv::orn::service_up : kv::orn::service_not_up;
}

void PacketMode::StartPacketMode() {
  if (started) return;
  started = true;
  if (AbleToStart()) StartConnection();
}

void PacketMode::StopPacketMode() {
  if (!started) return;
  // Must be asked before started is cleared, since AbleToStart is false from then on.
  const bool wasRunnable = AbleToStart();
  started = false;
  if (wasRunnable) StopConnection();
}

void PacketMode::NotifyLineStatus(bool up, Layer2Framing lineFraming) {
  // Before the start, the line state is only recorded; StartPacketMode acts on it later.
  if (!started) {
    lineUp = up;
    framing = lineFraming;
    return;
  }
  if (up == lineUp && lineFraming == framing) return;
  const bool wasRunnable = AbleToStart();
  const bool framingChanged = lineFraming != framing;
  lineUp = up;
  framing = lineFraming;
  const bool runnable = AbleToStart();
  if (runnable != wasRunnable) {
    if (runnable) {
      StartConnection();
    } else {
      StopConnection();
    }
  } else if (runnable && framingChanged) {
    // The record the chip has, the VLAN and the pppd device all follow the
    // framing: build the connection again on the new one.
    StopConnection();
    // Replaces the switch-off request that StopConnection has just queued. Nothing is lost,
    // because the new list begins with a switch-off record too.
    StartConnection();
  }
}

void PacketMode::Configure(const bool* debugFlag, const PacketParameters& p) {
  // The pointer is kept and read again in StartNetworkLayer, so the flag must live as long as this
  // object uses it.
  debugSource = debugFlag;
  if (debugSource) debug = *debugSource;
  const bool wasConfigured = configured;
  configured = true;
  // The first configuration counts even when it equals the defaults: it
  // makes the connection runnable.
  if (wasConfigured && p == parameters) return;
  parameters = p;
  if (AbleToStart()) {
    StartConnection();
  } else {
    StopConnection();
  }
}

void PacketMode::NotifyPacketSessionState(bool up) {
  // Only an up report has an effect; a down report leaves the state as it is.
  if (!up || !AbleToStart()) return;
  // A late report after a stop, or before pppd runs, shapes nothing.
  if (state != kPppStarted && state != kUp) return;
  state = kUp;
  std::string device;
  // The state is already kUp here, so a missing or unusual name costs the shaping but not the
  // connection.
  if (!ifm::GetInterfaceName(relay, dataInterface, device) || !PlainInterfaceName(device)) {
    std::cout << kNoShapingName << std::endl;
    return;
  }
  for (const std::string& command : ShapingCommands(device)) RunAndWait(command);
}

// ---- the connection

void PacketMode::ArmMonitor(unsigned ms) {
  // Zero milliseconds disarms the timer. Before ApplicationStart and after ApplicationStop there
  // is no timer, and the call does nothing.
  if (monitorTimer) monitorTimer->SetTimeout(ms, ms != 0);
}

// Gives up the current request in one of three ways. A running one is abandoned and deletes itself
// later, as the engine still uses it. A queued one is taken out of the queue and then deleted.
// Without a handler it is simply deleted. The member is cleared first, so a late success report no
// longer matches it.
void PacketMode::ReleaseConnectionConversation() {
  SetParameterListConversation* conversation = connectionConversation;
  connectionConversation = nullptr;
  if (!conversation) return;
  kv::socket::SocketIO* engine = handler ? handler->GetSocketIO() : nullptr;
  if (engine && engine->ConversationRunning(conversation)) {
    // The cast holds because QueueConnectionRequest, the only place that sets the pointer, creates
    // just this type.
    static_cast<ConnectionConversation*>(conversation)->Abandon();
    engine->ConversationRemoveQueued(conversation);
    return;
  }
  if (engine) engine->ConversationRemoveQueued(conversation);
  delete conversation;
}

// Keeps at most one owned request by releasing the previous one first. The handler must be set: it
// is used unchecked, so both callers test it.
void PacketMode::QueueConnectionRequest(const PacketParameters* p) {
  ReleaseConnectionConversation();
  auto* conversation = new ConnectionConversation("EnableConnection", driver.GetControlSequence(), *this, kReplyTimeoutMs,
                                                  ConnectionList(p, framing, index));
  if (!handler->GetSocketIO()->ConversationAppend(conversation, kv::socket::SocketIOPriorityNormal)) {
    // The handler is stopping and takes no new requests.
    delete conversation;
    return;
  }
  connectionConversation = conversation;
}

// Only queues the request and returns. The interfaces and pppd follow in StartNetworkLayer, once
// SetParameterSuccessCb reports that the chip took the record.
void PacketMode::StartConnection() {
  if (!handler) {
    KV_ASSERT_FAILED();
    return;
  }
  QueueConnectionRequest(&parameters);
  state = kConfiguring;
  ArmMonitor(monitorPeriod);
}

// Undoes StartNetworkLayer in reverse: first pppd or the bridge membership, then the VLAN beneath
// it. It ends in kStopped, and the success of the switch-off request leads to kIdle. Called again
// in kStopped, it skips the interface teardown but queues the switch-off anew.
void PacketMode::StopConnection() {
  ArmMonitor(0);
  if (state == kIdle) return;
  if (state == kPppStarted || state == kUp) {
    if (PppProtocol()) {
      StopPppd();
    } else if (parameters.protocol == kBridge) {
      // The same choice as when the interface was added, so it must be made before vlanInterface
      // is reset below.
      ifm::RemoveInterfaceFromBridge(relay, vlanInterface != kNoInterface ? vlanInterface : baseInterface,
                                     kv::orn::interface::interfaces_bridge);
    }
    if (vlanInterface != kNoInterface) {
      ifm::DisableInterface(relay, vlanInterface);
      ifm::DeleteInterface(relay, vlanInterface);
      vlanInterface = kNoInterface;
    }
    dataInterface = kNoInterface;
  }
  ReleaseConnectionConversation();
  if (handler) QueueConnectionRequest(nullptr);
  // Done whatever the protocol: Configure may already have stored a non-PPP one, and then the
  // check above passes over a running pppd. The lock file is looked at only after the daemon has
  // been stopped.
  StopPppd();
  ClearLockFile(name, false);
  state = kStopped;
}

void PacketMode::StartNetworkLayer() {
  if (!handler || state != kConfiguring) {
    KV_ASSERT_FAILED();
    return;
  }
  if (debugSource) debug = *debugSource;
  // Configure can start a connection again without stopping the old one, so a pppd from the
  // previous settings may still be running here.
  kv::orn::kill_process(PppdCommand().c_str(), true, name.c_str(), debug);
  ClearLockFile(name, false);

  const unsigned vlanId = NetworkVlanId(parameters, framing, index);
  interfaces vlan = kNoInterface;
  kv::orn::interface::InterfaceOffset(baseInterface, 1, vlan);
  // If registration is refused, vlanInterface is not changed, and a bridge uses the base interface
  // when no VLAN is set.
  if (ifm::RegisterVLAN(relay, kVlanTitle, vlan, vlanId, baseInterface, kInterfaceClass)) {
    vlanInterface = vlan;
    if (parameters.ipAddressMode == kv::lmd::DSLIPAddressStatic) {
      // Only these two protocols carry IP directly on the VLAN; for the others no address is
      // passed on.
      const bool routed = parameters.protocol == kRoutedIp || parameters.protocol == kIpoa;
      ifm::StartStaticInterface(relay, vlanInterface, routed ? parameters.staticAddress : std::string(),
                                routed ? parameters.staticNetmask : std::string(),
                                routed ? parameters.staticThirdAddress : std::string());
    } else if (parameters.ipAddressMode == kv::lmd::DSLIPAddressDHCP) {
      ifm::StartDHCPInterface(relay, vlanInterface, parameters.dhcpOption);
    }
  }

  switch (parameters.protocol) {
    case kPppoa:
    case kPppoe: {
      const bool options =
          WriteOptionsFile(OptionsFilePath(), parameters, driver.GetPacketStreamVlanName(vlanId), debug);
      // Both files are needed before pppd starts. Each result is kept separately, so the script is
      // written even if the options file failed.
      const bool script = WriteIpUpScript(kIpUpDirectory, kIpUpScript, interfaceName);
      // Reported twice: the files, and the link left without pppd.
      if (!KV_ASSERT(options && script)) {
        KV_ASSERT_FAILED();
        // The state stays kConfiguring, so the link reports not up and a later session report is
        // ignored.
        return;
      }
      // The ampersand puts pppd in the background, so this call does not last as long as the
      // session.
      RunAndWait(PppdCommand() + " &");
      interfaces ppp = kNoInterface;
      kv::orn::interface::InterfaceOffset(baseInterface, 2, ppp);
      dataInterface = ppp;
      ifm::RegisterBasicInterface(relay, kPppTitle, interfaceName, dataInterface, kInterfaceClass);
      state = kPppStarted;
      break;
    }
    case kRoutedIp:
    case kIpoa:
      // There is no session to wait for, so the link counts as up at once, unlike PPP.
      dataInterface = vlanInterface;
      state = kUp;
      break;
    case kBridge:
      ifm::AddInterfaceToBridge(relay, vlanInterface != kNoInterface ? vlanInterface : baseInterface,
                                kv::orn::interface::interfaces_bridge);
      dataInterface = kv::orn::interface::interfaces_bridge;
      state = kUp;
      break;
    default:
      return;
  }
  ArmMonitor(monitorPeriod);
}

void PacketMode::MonitorTimerCb() {
  if (!AbleToStart()) return;
  switch (state) {
    case kPppStarted:
    case kUp:
      // A process count of zero means pppd has ended, not merely lost its session, so the
      // interfaces built for it are taken down.
      if (PppProtocol() && kv::orn::check_process(PppdCommand().c_str()) == 0) StopConnection();
      break;
    case kConfiguring:
      break;
    default:
      // StopConnection disarms the timer before it leaves a running state, so a tick in kIdle or
      // kStopped is unexpected.
      KV_ASSERT_FAILED();
      break;
  }
}

void PacketMode::SetParameterSuccessCb(const kv::socket::ConversationIf* conversation) {
  if (conversation == nullptr || conversation != connectionConversation) return;
  // It frees itself when this returns: nothing below may reach it.
  connectionConversation = nullptr;
  // The state tells which request has finished: a start in kConfiguring, a switch-off in kStopped.
  if (state == kConfiguring) {
    StartNetworkLayer();
  } else if (state == kStopped) {
    state = kIdle;
  }
}

// ---- the handler's calls

void PacketMode::ApplicationStart(kv::socket::SocketHandler* h) {
  if (!h) {
    KV_ASSERT_FAILED();
    return;
  }
  if (monitorTimer || state != kIdle) {
    KV_ASSERT_FAILED();
    state = kIdle;
  }
  connected = false;
  if (monitorTimer && handler) handler->GetEventThread().TimerDelete(monitorTimer);
  handler = h;
  if (!monitorTimer) monitorTimer = handler->GetEventThread().TimerNew(monitorCallback);
}

void PacketMode::DeviceConnected() {
  connected = true;
  if (AbleToStart()) {
    StartConnection();
  } else {
    StopConnection();
  }
}

void PacketMode::DevicePrepareDisconnect() {
  // Taken before connected is cleared, for the same reason as in StopPacketMode.
  const bool wasRunnable = AbleToStart();
  connected = false;
  if (wasRunnable) StopConnection();
}

void PacketMode::DeviceDisconnected() {
  connected = false;
  StopConnection();
  // StopConnection leaves kStopped to wait for the chip's confirmation. A device that is gone
  // cannot send it, so the state is set directly, as ApplicationStart expects kIdle.
  state = kIdle;
}

void PacketMode::ApplicationStop() {
  // The stopped engine would keep it queued for a handler packet mode no
  // longer knows of.
  ReleaseConnectionConversation();
  if (handler && monitorTimer) handler->GetEventThread().TimerDelete(monitorTimer);
  monitorTimer = nullptr;
  // Cleared last, because releasing the request and deleting the timer both go through the
  // handler.
  handler = nullptr;
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
