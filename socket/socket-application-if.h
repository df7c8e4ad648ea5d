#pragma once
// A long-lived user of one socket handler's link (periodic polls,
// run-until-success set-ups, packet mode). The handler drives it.

#include <string>

namespace kv {
namespace socket {

class SocketHandler;

class SocketApplicationIf {
 public:
  virtual ~SocketApplicationIf() = default;
  // Bound to a started handler, or its handler started.
  virtual void ApplicationStart(SocketHandler* handler) = 0;
  virtual void DeviceConnected() = 0;
  // The handler begins to stop; the link is still up.
  virtual void DevicePrepareDisconnect() = 0;
  virtual void DeviceDisconnected() = 0;
  // Unbound, or the handler stopped.
  virtual void ApplicationStop() = 0;
  virtual const std::string& Name() const = 0;
};

}  // namespace socket
}  // namespace kv
