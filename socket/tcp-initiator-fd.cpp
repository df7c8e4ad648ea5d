#include "socket/tcp-initiator-fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kv {
namespace socket {
namespace utils {

TCPInitiatorFd::TCPInitiatorFd(const std::string& host, unsigned short port)
    : name(host + ":" + std::to_string(port)), host(host), port(port) {}

int TCPInitiatorFd::OpenFd(int& err) const {
  // Close-on-exec, so that a child command cannot keep the connection open
  // after the channel has closed it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr(host.c_str());
  // The connect runs non-blocking and is given up after kConnectLimitMs:
  // a peer that answers no SYN must not hold the calling event thread for
  // the kernel's connect time.
  const int flags = fcntl(fd, F_GETFL);
  int result = flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ? errno : 0;
  if (result == 0 && connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      struct pollfd ready = {fd, POLLOUT, 0};
      int n;
      do {
        n = poll(&ready, 1, kConnectLimitMs);
      } while (n < 0 && errno == EINTR);
      socklen_t size = sizeof result;
      if (n == 0)
        result = ETIMEDOUT;
      else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0)
        result = errno;
    }
  }
  if (result == 0 && fcntl(fd, F_SETFL, flags) != 0) result = errno;
  if (result != 0) {
    err = result;
    close(fd);
    return -1;
  }
  return fd;
}

void TCPInitiatorFd::CloseFd(int fd) const {
  if (fd >= 0) close(fd);
}

int TCPInitiatorFd::Write(int fd, const void* data, unsigned length) const {
  return static_cast<int>(write(fd, data, length));
}

int TCPInitiatorFd::Read(int fd, void* buffer, unsigned length) const {
  return static_cast<int>(read(fd, buffer, length));
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
