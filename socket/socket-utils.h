#pragma once
// General building blocks for device links: the two general packetisers.

#include <string>

#include "socket/packetiser-if.h"

namespace kv {
namespace socket {
namespace utils {

// Each read is one packet: whatever the read returned, several device
// packets run together included.
class AllDataPacketiser : public PacketiserIf {
 public:
  void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const override;
};

// One text line per call (kv::orn::read_line: the line ends at CR or LF,
// a CR LF or LF CR pair is one end, leading NULs are dropped). A partial
// line stays buffered. An empty line is taken off and ends the cutting:
// the lines behind it are cut at the next call.
class NewLinePacketiser : public PacketiserIf {
 public:
  void BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const override;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
