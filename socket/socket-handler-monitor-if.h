#pragma once
// The observer of a socket handler's link: the module driver.

#include <string>

namespace kv {
namespace socket {

class SocketHandler;

class SocketHandlerMonitorIf {
 public:
  // The link opened or closed (changed is true on every open and close).
  virtual void SocketHandlerConnectionStateChange(const SocketHandler* handler, bool connected, bool changed) = 0;
  // A conversation on the link did not handle its timeout.
  virtual void SocketHandlerUnexpectedTimeout(const SocketHandler* handler) = 0;
  virtual const std::string& Name() const = 0;
  virtual ~SocketHandlerMonitorIf() = default;
};

}  // namespace socket
}  // namespace kv
