#pragma once
// The Aztech module's firmware upgrade. PrepareUpgradeFile checks an image
// file (a 128-byte header with a magic number and an MD5 digest, then the
// module firmware) and stages its payload in the RAM disk;
// UpgradeModuleConversation then serves the staged payload with a
// temporary TFTP daemon under inetd and has the module fetch and flash it
// with its own tftp command. The module restarts with the new firmware and
// stops answering; the conversation's timeout reopens the link and its stop
// removes the daemon and the staged payload.

#include <string>

#include "lmd-aztech/lmd-aztech-api.h"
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
