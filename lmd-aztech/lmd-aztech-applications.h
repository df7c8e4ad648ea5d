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

#include "socket/conversation-if.h"
#include "socket/socket-io.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

class Aztech;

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

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
