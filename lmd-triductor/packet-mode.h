#pragma once
// Packet mode of the Triductor driver: the one data-link connection of the
// DSL module, bound to the control channel "TriControl".
//
// While packet mode is requested, the channel is up, the line is in
// ShowTime and a connection is configured, the chip is sent its connection
// record (conn_cfg) in an "EnableConnection" request: the record of a
// disabled connection first, then the wanted one. Once the chip has taken
// both, the host side comes up: a VLAN interface on "eth1" is registered
// with the network-interface manager and addressed, and by the connection
// protocol pppd is started on it (PPP over Ethernet, or PPP over ATM
// through the chip), the VLAN interface carries IP itself, or it joins the
// bridge. A 20 s monitor notices a pppd that has gone; when the PPP link
// comes up, its incoming traffic is shaped through ifb0.
//
// States: 0 idle, 1 configuring (the connection record is being sent),
// 2 pppd started and waiting for the PPP link, 3 up, 4 stopped with the
// disable request sent.
//
// The configuration comes from the router (module command 8) and is
// untrusted: no value of it changes what a pppd option, a shell command or
// a file does. The options file holds the PPP password and is readable by
// its owner only.
//
// Everything runs on the driver's event thread, which child processes and
// interface requests block until they end (up to 11 s for a pppd that does
// not stop, 15 s for an unanswered interface request).

#include <zmq.hpp>

#include <string>

#include "lmd-triductor/lmd-triductor-applications.h"
#include "lmd-triductor/lmd-triductor-const.h"
#include "lmd/packet-parameters.h"
#include "messaging/event-callbacks.h"
#include "messaging/event-thread.h"
#include "messaging/interface-types.h"
#include "messaging/message-handler-with-relay.h"
#include "socket/socket-application-if.h"
#include "socket/socket-handler.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

class Triductor;

constexpr char kPacketModeName[] = "PacketMode";
constexpr char kOptionsFileDirectory[] = "/tmp/ramdisk/";
constexpr char kIpUpDirectory[] = "/etc/ppp";
constexpr char kIpUpScript[] = "/etc/ppp/ip-up";
constexpr char kPppdLockFile[] = "/var/lock/LCK..ttyACM0";
constexpr char kPppdPath[] = "/sbin/pppd";
constexpr char kLoadIfbCommand[] = "modprobe ifb numifbs=1";
constexpr char kNoShapingName[] = "Could not get name so could not shape";

// The chip's connection record: 28 bytes, big-endian.
constexpr unsigned kConnCfgSize = kConnectionConfigSize;

// The conn_cfg of `p` on a line of `framing`, with the given VLAN id and
// tag flag.
std::string BuildConnCfg(const kv::lmd::PacketParameters& p, Layer2Framing framing, unsigned vlanId, bool tagged);

// The "EnableConnection" list for the connection of packet index `index`:
// the record of a disabled connection, then, when `p` is given, the record
// of `p`, both to parameter 1 + index. A VLAN id in `p` is sent tagged;
// without one, PTM sends 0 and ATM index + 1, untagged. The disabled record
// carries VLAN 0, untagged.
SetParameterListConversation::List ConnectionList(const kv::lmd::PacketParameters* p, Layer2Framing framing,
                                                  unsigned index);

// The VLAN id the host side uses: field 5 on PTM; on ATM field 5 when not 0,
// else index + 1.
unsigned NetworkVlanId(const kv::lmd::PacketParameters& p, Layer2Framing framing, unsigned index);

// Writes the pppd options file at `path` (mode 0600), naming `device`, the
// VLAN interface pppd runs on. False, after a line, when a value of `p`
// cannot be written as one pppd option (a line break, a local address that
// is not a dotted IPv4 address) or the file cannot be written.
bool WriteOptionsFile(const std::string& path, const kv::lmd::PacketParameters& p, const std::string& device,
                      bool debug);

// Makes `directory` (mode 0755) and writes the ip-up script `path` for the
// PPP interface `interfaceName`. False, after a line, on failure.
bool WriteIpUpScript(const std::string& directory, const std::string& path, const std::string& interfaceName);

// 1 to 15 letters, digits, '.', '_' and '-': a name that can stand in a
// shell command as one word, and that the kernel could have given.
bool PlainInterfaceName(const std::string& name);

// The seven shaping commands for the incoming traffic of `interfaceName`.
std::vector<std::string> ShapingCommands(const std::string& interfaceName);

// Removes the pppd lock file at `path`: at once with `force`; otherwise only
// when it cannot be read or is empty, printing "<name>: removing pppd lock
// file". A lock file holding data is kept.
void ClearLockFile(const std::string& name, bool force, const char* path = kPppdLockFile);

class PacketMode : public kv::socket::SocketApplicationIf, public SetParameterConversationCb {
 public:
  static constexpr unsigned kMonitorPeriodMs = 20000;
  static constexpr unsigned kReplyTimeoutMs = 10000;

  static constexpr unsigned kIdle = 0;
  static constexpr unsigned kConfiguring = 1;
  static constexpr unsigned kPppStarted = 2;
  static constexpr unsigned kUp = 3;
  static constexpr unsigned kStopped = 4;

  // The driver passes "ppp0" and packet index 0. Stops a pppd left from an
  // earlier run, removes its lock file and loads the ifb driver.
  PacketMode(Triductor& driver, zmq::context_t& context, kv::utils::eThread::EventThread& thread,
             const std::string& interfaceName, unsigned index, kv::utils::message::MessageHandlerWithRelay& relay);
  // Stops pppd. The handler must have let go of packet mode first.
  ~PacketMode() override;
  PacketMode(const PacketMode&) = delete;
  PacketMode& operator=(const PacketMode&) = delete;

  // ---- from the driver ----

  // Module mode 1 starts packet mode, any other stops it.
  void StartPacketMode();
  void StopPacketMode();
  // The line state (up in ShowTime) and its framing.
  void NotifyLineStatus(bool lineUp, Layer2Framing framing);
  // The configuration of module command 8; `debug` is the driver's flag.
  void Configure(const bool* debug, const kv::lmd::PacketParameters& p);
  // The PPP link came up (or went down: nothing to do, the monitor sees a
  // pppd that ends).
  void NotifyPacketSessionState(bool up);
  // 0 not runnable, 1 up, 2 otherwise.
  kv::orn::service_states RequestDataLinkLayerStatus() const;
  // The interface that carries the data link; 50 while none does.
  kv::orn::interface::interfaces RequestDataLinkLayerKey() const { return dataInterface; }

  // Handler, channel connected, packet mode requested, line up, configured
  // and a connection wanted.
  bool AbleToStart() const;
  unsigned State() const { return state; }

  // ---- from the handler ----

  void ApplicationStart(kv::socket::SocketHandler* handler) override;
  void DeviceConnected() override;
  void DevicePrepareDisconnect() override;
  void DeviceDisconnected() override;
  void ApplicationStop() override;
  const std::string& Name() const override { return name; }

  void SetParameterSuccessCb(const kv::socket::ConversationIf* conversation) override;

 private:
  void StartConnection();
  void StopConnection();
  void StartNetworkLayer();
  void MonitorTimerCb();
  // Queues a new "EnableConnection" request as the connection conversation,
  // with `p` or, when null, only the disable record.
  void QueueConnectionRequest(const kv::lmd::PacketParameters* p);
  // Lets go of the connection conversation: freed now when it is not
  // running, else once it has stopped.
  void ReleaseConnectionConversation();
  void ArmMonitor(unsigned ms);
  // Stops a pppd of this connection: without waiting, then with waiting.
  void StopPppd();
  // The line of the pppd command as it stands in the process table.
  std::string PppdCommand() const;
  std::string OptionsFilePath() const;
  bool PppProtocol() const;

  kv::utils::eThread::EventCallbackTimer<PacketMode> monitorCallback;
  kv::utils::eThread::EventTimer* monitorTimer = nullptr;
  unsigned monitorPeriod = kMonitorPeriodMs;
  Triductor& driver;
  std::string name;
  std::string interfaceName;
  unsigned index;
  kv::orn::interface::interfaces baseInterface;
  kv::orn::interface::interfaces vlanInterface;
  kv::orn::interface::interfaces dataInterface;
  const bool* debugSource = nullptr;
  bool debug = false;
  bool configured = false;
  kv::lmd::PacketParameters parameters;
  kv::socket::SocketHandler* handler = nullptr;
  SetParameterListConversation* connectionConversation = nullptr;
  bool lineUp = false;
  Layer2Framing framing = PTM;
  bool started = false;
  bool connected = false;
  unsigned state = kIdle;
  kv::utils::message::MessageHandlerWithRelay& relay;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
