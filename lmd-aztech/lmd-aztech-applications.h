#pragma once
// The applications that read the Aztech module, and its firmware upgrade.
//
// EssentialInformation makes the module's base MAC address the board's
// factory DSL MAC address and reads the module's firmware version, which
// decides whether the driver upgrades the firmware. PeriodicInformation
// polls the module's line report "adsl info --show" every 15 seconds into a
// LineStatus record, logs line-sync changes, and then hands the module's
// network status to the packet-session tracking.
//
// The firmware upgrade. PrepareUpgradeFile checks an image
// file (a 128-byte header with a magic number and an MD5 digest, then the
// module firmware) and stages its payload in the RAM disk;
// UpgradeModuleConversation then serves the staged payload with a
// temporary TFTP daemon under inetd and has the module fetch and flash it
// with its own tftp command. The module restarts with the new firmware and
// stops answering; the conversation's timeout reopens the link and its stop
// removes the daemon and the staged payload.

#include <string>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech-const.h"
#include "lmd/packet-parameters.h"
#include "messaging/interface-types.h"
#include "messaging/message-handler-with-relay.h"
#include "socket/conversation-if.h"
#include "socket/socket-io.h"
#include "socket/socket-utils.h"
#include "utils/counter-64bit.h"
#include "yal/base/address.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

class Aztech;
class LinkCommandRunner;

// The line state of the module's report, line 1.
enum LineState : int {
  LineStateIdle = 0,
  LineStateHandshake = 1,
  LineStateTraining = 2,
  LineStateShowTime = 3,
  LineStateNoSignal = 4,
  LineStateCRCError = 5,
  LineStateDisabled = 6,
};
bool ValidateLineState(int value);
bool ConvertLineState(int value, LineState& state);
// "Idle", "Handshake", "Training", "ShowTime", "No Signal", "CRC Error",
// "Disabled"; "UNKNOWN" after a failed assertion.
std::string LineStateString(LineState state);

// The data path of the module's report, line 5.
enum DataPath : int {
  DataPathFast = 0,
  DataPathInterleave = 1,
};
bool ValidateDataPath(int value);
bool ConvertDataPath(int value, DataPath& path);
// "Interleave" for DataPathInterleave, "Fast" for every other value.
std::string DataPathString(DataPath path);

// The parsed line report; the driver's statistics read it.
struct LineStatus {
  static constexpr unsigned kTextColumns = 24;
  static constexpr unsigned kNumberColumns = 29;

  LineStatus() { Clear(); }
  void Clear();

  unsigned char line3Number;
  LineState lineState;
  BndModulationSettings modulation;
  AnnexSettings annex;
  DataPath dataPath;
  unsigned syncDown;
  unsigned syncUp;
  float line12[2];
  float line11[2];
  float line10[2];
  unsigned line13[2];
  // Line 6: the first flag from its second word, the second from its
  // first.
  bool line6First;
  bool line6Second;
  // Two per line: lines 16 to 19, then 21 to 28.
  std::string textColumns[kTextColumns];
  // Two per line: lines 30 to 34 and 36 to 40; line 41's first; two per
  // line: 42 and 44 to 46.
  unsigned numberColumns[kNumberColumns];
};

// Runs on every connect and then every 20 seconds while connected: the MAC
// check ("cat /proc/nvram/BaseMacAddr", the echo that corrects it), then the
// version request 'v'. It never reports success to its base.
class EssentialInformation : public kv::socket::ConversationIf, public kv::socket::utils::RunUntilSuccessApplication {
 public:
  static constexpr unsigned kPeriodMs = 20000;
  static constexpr unsigned kTimeoutMs = 20000;

  // Reads the factory DSL MAC address; all zero when unknown.
  explicit EssentialInformation(Aztech& driver);
  ~EssentialInformation() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "EssentialInformation".
  const std::string& Name() const override { return name; }

 private:
  Aztech& driver;
  std::string name;
  unsigned step = 0;
  std::string reply;
  unsigned char mac[6];
};

// Polls the line report every 15 seconds, then the network status.
class PeriodicInformation : public kv::socket::utils::PeriodicApplication, public kv::socket::ConversationIf {
 public:
  static constexpr unsigned kPeriodMs = 15000;
  static constexpr unsigned kTimeoutMs = 20000;

  explicit PeriodicInformation(Aztech& driver);
  ~PeriodicInformation() override = default;

  // "PeriodicInformation".
  const std::string& Name() const override { return name; }
  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;

  // One report line, numbered by the line number.
  void ParseADSLInfo(const std::string& line);
  // One line of the network status, for the packet-session tracking.
  void ParseWANStatus(const std::string& line);

  const LineStatus& GetLineStatus() const { return lineStatus; }
  void ClearLineStatus() { lineStatus.Clear(); }

 private:
  // Parses the complete lines of the reply text; with moreToCome a line end
  // at its very end waits for the next packet.
  void ParseLines(bool moreToCome);
  void ParseLine(const std::string& line);

  Aztech& driver;
  std::string name;
  unsigned phase = 0;
  std::string reply;
  unsigned lineNumber = 0;
  bool syncReportPending = false;
  LineStatus lineStatus;
};

// The image file's layout.
constexpr unsigned kUpgradeHeaderSize = 128;
constexpr unsigned kUpgradeMagicSize = 6;
// The digest sits in the header's last 16 bytes and covers the header
// bytes before it and the whole payload.
constexpr unsigned kUpgradeDigestOffset = 112;
constexpr unsigned kUpgradeDigestSize = 16;
// The largest image accepted: the payload is staged in the RAM disk.
constexpr unsigned long long kUpgradeMaxFileSize = 64ull * 1024 * 1024;
// The conversation's wait for the module while it fetches and flashes.
constexpr unsigned kUpgradeTimeoutMs = 120000;

// Checks the image at path and stages its payload; true when the upgrade
// conversation was queued on io. A refused file leaves nothing staged.
bool PrepareUpgradeFile(Aztech& driver, kv::socket::SocketIO& io, const std::string& path);
// Deletes the staged payload.
void ClearUpgradeFile();

// Created with new by PrepareUpgradeFile; deletes itself in
// ConversationStop.
class UpgradeModuleConversation : public kv::socket::ConversationIf {
 public:
  explicit UpgradeModuleConversation(Aztech& driver);
  ~UpgradeModuleConversation() override = default;

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override;
  kv::socket::CReply ConversationProcessReply(const std::string& packet, std::string& tx,
                                              unsigned& timeoutMs) override;
  kv::socket::CReply ConversationTimeout(std::string& tx, unsigned& timeoutMs) override;
  void ConversationStop(bool error) override;
  // "UpgradeModule".
  const std::string& Name() const override { return name; }

 private:
  std::string name;
  Aztech& driver;
  std::string collected;
};

// The module-side peer address of point-to-point sessions.
extern const char* const kSessionPeerAddress;

// "/var/run/<interface>.resolv": the DNS servers of the session on it.
std::string LocalPacketDNSFile(const std::string& interface);
// The module's name of the session's interface: "ppp_0_<vpi>_<vci>_1" for
// PPP over ATM or Ethernet, "ipa_0_<vpi>_<vci>" for IP over ATM,
// "nas_0_<vpi>_<vci>" for the others.
std::string ModulePacketInterfaceName(const kv::lmd::PacketParameters& parameters);

// The packet session the module runs, as its network status reports it:
// the host side of the session on eth1, the data-link state, the traffic
// counters and the DNS retrieval on every session change. Lives on the
// driver's event thread.
class AztechPacketStream {
 public:
  AztechPacketStream(Aztech& driver, kv::utils::message::MessageHandlerWithRelay& handler);
  ~AztechPacketStream();
  AztechPacketStream(const AztechPacketStream&) = delete;
  AztechPacketStream& operator=(const AztechPacketStream&) = delete;

  // One line of the module's network status: "<interface> <up> <local
  // address> <bytes rx> <packets rx> <bytes tx> <packets tx>". Lines of
  // another interface, shorter ones and ones whose address is not a dotted
  // IPv4 address change nothing.
  void ParseLineStatus(const std::string& line);
  // 0 unless a packet session is configured; then 1 up, 2 down.
  kv::orn::service_states RequestDataLinkLayerStatus() const;
  unsigned long long BytesRx() const { return bytesRx.total; }
  unsigned long long PacketsRx() const { return packetsRx.total; }
  unsigned long long BytesTx() const { return bytesTx.total; }
  unsigned long long PacketsTx() const { return packetsTx.total; }
  // The session is over for the router (new parameters, or the module was
  // powered down): a session still up is taken down as a down report
  // would, then the counters are zeroed.
  void ResetConnectedStatus();

  const kv::lmd::PacketParameters& Parameters() const { return parameters; }
  void SetParameters(const kv::lmd::PacketParameters& p) { parameters = p; }
  bool SessionUp() const { return sessionUp; }

 private:
  bool PointToPoint() const;
  void SessionDown();
  void ZeroCounters();
  void RemovePeerAddress();

  Aztech& driver;
  kv::lmd::PacketParameters parameters;
  bool sessionUp = false;
  yal::tcpip::address localAddress;
  kv::orn::Counter64BitSetFrom32Bit bytesRx, packetsRx, bytesTx, packetsTx;
  kv::utils::message::MessageHandlerWithRelay& handler;
};

// Reads the session's DNS servers from the module into the interface's
// resolver file, flags the change for the interface manager, and takes
// itself out of the application set (and deletes itself) once it has run.
class RetriveDNSParameters : public ExecuteRemoteCommand {
 public:
  RetriveDNSParameters(const std::string& interface, const kv::lmd::PacketParameters& parameters,
                       kv::socket::utils::RunUntilSuccessApplicationSet& set, const LinkCommandRunner& commands);
  void ConversationStop(bool error) override;

 private:
  std::string interface;
  kv::socket::utils::RunUntilSuccessApplicationSet& set;
  const LinkCommandRunner& commands;
};

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
