#pragma once
// The exception of the socket layer: the operation that failed, the reason
// and the system error number (0 when the reason is not a system error).
// Thrown by value.

#include <string>

namespace yal {
namespace tcpip {

struct error {
  std::string where;
  std::string what;
  int err;

  error(std::string where, std::string what);
  // The reason is the text of the current errno.
  explicit error(std::string where);
  // The reason is the text of code.
  error(std::string where, int code);
  error(const error& other) = default;
  error& operator=(const error& other) = default;
};

// The system's text for an error number (thread-safe strerror).
std::string error_text(int code);

}  // namespace tcpip
}  // namespace yal
