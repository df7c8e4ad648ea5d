#include "socket/tcp-initiator-fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) != 0) {
    err = errno;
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
