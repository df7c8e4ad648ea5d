#include "socket/socket-opener-factory.h"

#include <limits>

#include "socket/serial-socket-fd.h"
#include "socket/tcp-initiator-fd.h"
#include "yal/base/bauds.h"

namespace kv {
namespace socket {
namespace utils {

namespace {

// A number made only of decimal digits, no larger than limit. Signs,
// spaces, trailing text and values that would wrap are refused, so that no
// text names another rate or port than the one it spells.
bool ParseDecimal(const std::string& text, unsigned long limit, unsigned long& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

RawFdIf* SocketOpenerFactory(const std::string& spec) {
  std::string::size_type colon = spec.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string head = spec.substr(0, colon);
  std::string number = spec.substr(colon + 1);
  unsigned long value = 0;
  if (!head.empty() && head[0] == '/') {
    if (!ParseDecimal(number, std::numeric_limits<unsigned>::max(), value)) return nullptr;
    uint32_t code = yal::serserver::get_baud(static_cast<unsigned>(value));
    if (code == 0) return nullptr;
    return new SerialSocketFd(head, code);
  }
  if (!ParseDecimal(number, std::numeric_limits<unsigned short>::max(), value) || value == 0) return nullptr;
  return new TCPInitiatorFd(head, static_cast<unsigned short>(value));
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
