#include "yal/tcpip/error.h"

#include <cerrno>
#include <cstring>

namespace yal {
namespace tcpip {

std::string error_text(int code) {
  char buffer[128];
  // The GNU strerror_r returns the text, in buffer or a static string.
  return strerror_r(code, buffer, sizeof buffer);
}

error::error(std::string w, std::string why) : where(std::move(w)), what(std::move(why)), err(0) {}

error::error(std::string w) : error(std::move(w), errno) {}

error::error(std::string w, int code) : where(std::move(w)), what(error_text(code)), err(code) {}

}  // namespace tcpip
}  // namespace yal
