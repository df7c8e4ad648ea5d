#pragma once
// A consumer of the packets that no conversation took (unsolicited
// messages of the device).

#include <string>

namespace kv {
namespace socket {

class NotificationIf {
 public:
  // True when the packet was consumed.
  virtual bool NotificationNotify(const std::string& packet) = 0;
  virtual const std::string& Name() const = 0;

 protected:
  // Targets are never deleted through this interface.
  ~NotificationIf() = default;
};

}  // namespace socket
}  // namespace kv
