#pragma once
// What the I/O engine reports to the owner of its link.

#include <string>

namespace kv {
namespace socket {

class SocketIOManagerIf {
 public:
  virtual ~SocketIOManagerIf() = default;
  // Extra diagnostic lines of the link and its engine.
  virtual bool ExtendedDebug() const = 0;
  // A packet that no conversation consumed.
  virtual void DistributeNotification(const std::string& packet) = 0;
  // The link opened or closed; changed is true on every open and close.
  virtual void SetSocketIOStateChange(bool connected, bool changed) = 0;
  // A conversation did not handle its timeout.
  virtual void SetSocketIOUnexpectedTimeout() = 0;
};

}  // namespace socket
}  // namespace kv
