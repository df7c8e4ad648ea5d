#pragma once
// Loopback plumbing for the socket tests: raw descriptors on 127.0.0.1
// with ephemeral ports, owned by small guards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "yal/base/address.h"

namespace loopback {

using clock_type = std::chrono::steady_clock;

inline long ms_since(clock_type::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// Closes the descriptor it holds.
class fd_guard {
 public:
  explicit fd_guard(int fd = -1) : fd_(fd) {}
  ~fd_guard() { reset(); }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  fd_guard(fd_guard&& other) noexcept : fd_(other.release()) {}
  fd_guard& operator=(fd_guard&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline sockaddr_in socket_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline yal::tcpip::address address(uint16_t port) {
  return yal::tcpip::address("127.0.0.1:" + std::to_string(port));
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening TCP socket on an ephemeral loopback port.
inline fd_guard listener(uint16_t* port) {
  fd_guard fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = socket_address(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 16);
  *port = local_port(fd.get());
  return fd;
}

// Receive and send waits of a plain blocking descriptor, so that a test
// peer can never hang a test.
inline void bound_waits(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking client connected to a loopback port; -1 when refused.
inline fd_guard connect_to(uint16_t port) {
  fd_guard fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = socket_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd_guard();
  bound_waits(fd.get(), 5000);
  return fd;
}

// Both ends of one loopback TCP connection.
struct tcp_pair {
  fd_guard client;
  fd_guard server;
};

inline tcp_pair connected_pair() {
  uint16_t port = 0;
  fd_guard l = listener(&port);
  tcp_pair p;
  p.client = connect_to(port);
  p.server.reset(::accept(l.get(), nullptr, nullptr));
  return p;
}

// Makes close() of fd send a reset instead of an orderly end.
inline void reset_on_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads until n bytes came, the peer closed or a wait of the descriptor
// ran out.
inline std::string read_bytes(int fd, size_t n) {
  std::string text;
  char buf[4096];
  while (text.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - text.size()), 0);
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  return text;
}

}  // namespace loopback
