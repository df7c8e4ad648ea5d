#include "socket/socket-utils.h"

#include "utils/line-reader.h"

namespace kv {
namespace socket {
namespace utils {

void AllDataPacketiser::BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const {
  more = false;
  // Nothing buffered is no packet.
  complete = !rx.empty();
  packet.clear();
  packet.swap(rx);
}

void NewLinePacketiser::BuildPacket(std::string& rx, bool& complete, std::string& packet, bool& more) const {
  complete = false;
  more = false;
  if (rx.empty()) return;
  std::string line;
  if (!kv::orn::read_line(rx, line)) return;
  complete = more = !line.empty();
  packet.swap(line);
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
