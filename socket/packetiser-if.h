#pragma once
// Cuts the bytes received on a link into packets.

#include <string>

namespace kv {
namespace socket {

class PacketiserIf {
 public:
  virtual ~PacketiserIf() = default;
  // Takes at most one packet off the front of rx (removing the bytes it
  // uses) into packet; complete tells whether packet holds a whole one.
  // more asks the engine to call again, and is set only when bytes were
  // removed from rx.
  virtual void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const = 0;
};

}  // namespace socket
}  // namespace kv
