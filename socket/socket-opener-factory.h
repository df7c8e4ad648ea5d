#pragma once
// Channel openers from their text forms:
//   "<device path>:<bit rate>"  a serial line (the path starts with '/');
//   "<host>:<port>"             a TCP connection to a dotted IPv4 address.

#include <string>

#include "socket/raw-fd-if.h"

namespace kv {
namespace socket {
namespace utils {

// A new opener that the caller owns, or null when the text is not one of
// the forms above, the bit rate is not a known one, or the port is not
// 1 to 65535. Numbers are plain decimal digits.
RawFdIf* SocketOpenerFactory(const std::string& spec);

}  // namespace utils
}  // namespace socket
}  // namespace kv
