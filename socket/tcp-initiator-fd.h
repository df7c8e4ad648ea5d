#pragma once
// A TCP client channel to a dotted IPv4 address and port. The connect
// blocks the calling thread until the connection is up or refused, for at
// most kConnectLimitMs (then it fails with ETIMEDOUT).

#include <string>

#include "socket/raw-fd-if.h"

namespace kv {
namespace socket {
namespace utils {

class TCPInitiatorFd : public RawFdIf {
 public:
  static constexpr int kConnectLimitMs = 1000;

  TCPInitiatorFd(const std::string& host, unsigned short port);

  // A connected, blocking socket.
  int OpenFd(int& err) const override;
  void CloseFd(int fd) const override;
  int Write(int fd, const void* data, unsigned length) const override;
  int Read(int fd, void* buffer, unsigned length) const override;
  // "<host>:<port>".
  const std::string& Name() const override { return name; }

 private:
  std::string name;
  std::string host;
  unsigned short port;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
