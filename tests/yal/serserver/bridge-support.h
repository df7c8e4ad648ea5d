#pragma once
// Plumbing for the bridge tests: a pseudo-terminal standing in for the
// serial line, loopback TCP peers, bounded reads and waits, and a capture
// of standard output that the bridge's threads may write to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include "yal/os/mutex.h"
#include "yal/serserver/serserver-params.h"
#include "yal/serserver/service.h"

namespace bridgetest {

// Closes the descriptor it holds.
class fd_guard {
 public:
  explicit fd_guard(int fd = -1) : fd_(fd) {}
  ~fd_guard() { reset(); }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  fd_guard(fd_guard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  fd_guard& operator=(fd_guard&& other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// True once pred holds, looking every 10 ms for at most ms.
inline bool wait_until(const std::function<bool()>& pred, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads until n bytes came, the peer closed or nothing came for ms.
inline std::string read_some(int fd, std::size_t n, int ms = 5000) {
  std::string text;
  char buf[4096];
  while (text.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - text.size()));
    if (r <= 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  return text;
}

// Writes all of text; false when the descriptor refuses.
inline bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// True when the peer has closed the connection (or reset it) within ms.
inline bool closed_by_peer(int fd, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c;
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r <= 0) return true;
  }
}

// A pseudo-terminal: the test holds the master, the bridge opens the slave
// by its path. The test keeps a slave descriptor open as well, so that the
// line stays up while the bridge closes and reopens it.
class pty_line {
 public:
  pty_line() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    master_.reset(master);
    slave_.reset(slave);
    path_ = name;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  int master() const { return master_.get(); }
  const std::string& path() const { return path_; }
  // The line as the bridge set it up.
  termios settings() const {
    termios t{};
    tcgetattr(slave_.get(), &t);
    return t;
  }
  void hang_up() {
    master_.reset();
    slave_.reset();
  }

 private:
  fd_guard master_;
  fd_guard slave_;
  std::string path_;
};

inline sockaddr_in loopback_address(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A listening socket on an ephemeral loopback port.
inline fd_guard tcp_listener(uint16_t* port) {
  fd_guard fd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd.get(), 8);
  *port = local_port(fd.get());
  return fd;
}

// A loopback port that nothing listens on right now.
inline uint16_t free_port() {
  uint16_t port = 0;
  fd_guard l = tcp_listener(&port);
  return port;
}

// The next connection on a listener, or -1 after ms.
inline fd_guard accept_within(int listener, int ms = 10000) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return fd_guard();
  return fd_guard(::accept(listener, nullptr, nullptr));
}

// A client connected to a loopback port from the address from; -1 when
// refused.
inline fd_guard connect_to(uint16_t port, const char* from = "127.0.0.1") {
  fd_guard fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local = loopback_address(0, from);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd_guard();
  return fd;
}

// Settings of a port on the pty: 9600 baud, 8N1, no flow control.
inline void line_settings(yal::serserver::serserver_params& p, const pty_line& line) {
  p.device = line.path();
  p.baud = 9600;
  p.speed = B9600;
}

inline void set_network(yal::serserver::serserver_params& p, bool listen, const char* ip, uint16_t port) {
  p.listen = listen;
  yal::serserver::set_dotted_address(p.network_address, ip);
  yal::serserver::set_address_port(p.network_address, port);
}

// A field of the settings read under the bridge's lock.
template <class T>
T locked(yal::serserver::service& s, const T& field) {
  yal::os::mutex_guard hold(s.get_mutex());
  return field;
}

// Standard output while the object lives; safe against the bridge's
// threads writing meanwhile.
class captured_output {
 public:
  captured_output() : previous_(std::cout.rdbuf(&buffer_)) {}
  ~captured_output() { std::cout.rdbuf(previous_); }
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;
  std::string text() { return buffer_.text(); }

 private:
  class locked_buffer : public std::streambuf {
   public:
    std::string text() {
      std::lock_guard<std::mutex> hold(lock_);
      return text_;
    }

   protected:
    int overflow(int c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::lock_guard<std::mutex> hold(lock_);
      text_ += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> hold(lock_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    std::mutex lock_;
    std::string text_;
  };

  locked_buffer buffer_;
  std::streambuf* previous_;
};

}  // namespace bridgetest
