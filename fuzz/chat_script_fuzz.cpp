// Feeds arbitrary modem lines and timeouts to a chat script and to the AT
// error classification. The first byte chooses the script's options; the
// rest is cut into lines at LF, and a line that is a single 0x01 byte
// stands for an expired wait.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "socket/at-error-codes.h"
#include "socket/chat-script.h"

namespace {

const unsigned kStepMs = 1000;
const std::vector<std::string> kExpected = {"", "OK", "+CSQ:", "", "CONNECT"};
const std::vector<std::string> kRequests = {"ATZ\r", "AT+CSQ\r", "", "ATD1\r", ""};

bool Sendable(const std::string& tx) {
  if (tx.empty() || tx == "AT\r") return true;
  for (const std::string& r : kRequests)
    if (tx == r) return true;
  return false;
}

void Check(kv::socket::CReply code, const std::string& tx, unsigned timeoutMs) {
  if (code != kv::socket::CReplyNotConsumed && code != kv::socket::CReplySend) __builtin_trap();
  if (code == kv::socket::CReplyNotConsumed && (!tx.empty() || timeoutMs != 0)) __builtin_trap();
  if (!Sendable(tx)) __builtin_trap();
  if (timeoutMs != 0 && timeoutMs != kStepMs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Soft assertions and error lines go to standard output; keep it quiet.
  static const bool quiet = [] {
    std::cout.setstate(std::ios::badbit);
    return true;
  }();
  (void)quiet;
  const uint8_t control = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool poke = (control & 4) != 0;
  kv::socket::utils::ChatScript chat(false, "fuzz", (control & 1) != 0, kExpected, kRequests, kStepMs,
                                     poke ? "AT\r" : "", poke ? "OK" : "", (control >> 4) & 3, (control & 2) != 0);
  std::string tx;
  unsigned timeoutMs = 0;
  chat.ConversationStart(tx, timeoutMs);
  Check(kv::socket::CReplySend, tx, timeoutMs);

  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;

    const kv::atDriver::ErrorCode code(line);
    if (code.IsError() != kv::atDriver::ParseStandardErrorStrings("fuzz", (control & 8) != 0, line)) __builtin_trap();
    if (!kv::atDriver::ValidateErrorTypeEnum(code.ErrorType())) __builtin_trap();
    if (code.IsError() == code.ErrorReport().empty()) __builtin_trap();

    tx = "junk";
    timeoutMs = 77;
    kv::socket::CReply reply = line == "\x01" ? chat.ConversationTimeout(tx, timeoutMs)
                                              : chat.ConversationProcessReply(line, tx, timeoutMs);
    Check(reply, tx, timeoutMs);
  }
  chat.ConversationStop((control & 64) != 0);
  return 0;
}
