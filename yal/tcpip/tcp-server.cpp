#include "yal/tcpip/tcp-server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>

#include "yal/os/delay.h"

namespace yal {
namespace tcpip {

namespace {

constexpr unsigned long step_usec = 250000;
constexpr int step_count = 50;
constexpr unsigned long accept_wait_usec = 500000;

// Failures of one incoming connection, or a shortage of descriptors or
// memory, that leave the listening socket itself sound.
bool passing_failure(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

tcp_server::tcp_server(const std::string& n, int b) : name(n), backlog(b), listen_socket(n) {}

tcp_server::~tcp_server() {
  {
    yal::os::mutex_guard hold(state);
    stopping = true;
  }
  try {
    listen_socket.close();
  } catch (...) {
    // The listener stops all the same.
  }
  {
    yal::os::mutex_guard hold(state);
    wake.signal();
  }
  yal::os::thread_erased(thread, step_usec, std::numeric_limits<unsigned>::max());
}

void tcp_server::wait_for_listener() {
  for (int i = 0; i < step_count && !waiting; ++i) {
    state.unlock();
    try {
      yal::os::delay(step_usec);
    } catch (...) {
      state.lock();
      throw;
    }
    state.lock();
  }
}

void tcp_server::open(int priority, int stack, const address& local, bool reuse, bool keepalive) {
  if (!started) {
    try {
      thread.bind(this, &tcp_server::listener);
      thread.insert(name, priority, stack, 0);
      started = true;
      try {
        yal::os::mutex_guard hold(state);
        wait_for_listener();
      } catch (...) {
        std::cout << "Open closed loops" << std::endl;
      }
    } catch (...) {
      std::cout << "Open not inserted " << std::endl;
    }
  }

  // The state lock is held until the socket listens: the listener, woken
  // early, sees it only then.
  yal::os::mutex_guard hold(state);
  if (!waiting) return;
  bool opened = false;
  try {
    listen_socket.open(af_inet, tcp);
    opened = true;
    listen_socket.set_option(reuse_address, reuse);
    listen_socket.bind(local);
    listen_socket.set_option(keep_alive, keepalive);
    listen_socket.listen(backlog);
    listen_socket.set_recv_timeout(accept_wait_usec);
    // The listener has its socket; until it waits again, a second open
    // finds it busy.
    waiting = false;
    wake.signal();
    return;
  } catch (const error& e) {
    std::cout << "Error - Where: " << e.where << " What: " << e.what << std::endl;
  } catch (...) {
    std::cout << "Open listen_socket" << std::endl;
  }
  // A socket that could not be set up is closed, so that the next open
  // starts afresh.
  if (!opened) return;
  try {
    listen_socket.close();
  } catch (...) {
    std::cout << "Open listen_socket" << std::endl;
  }
}

void tcp_server::close() {
  if (!started) return;
  close_all();
  listen_socket.close();
  yal::os::mutex_guard hold(state);
  wait_for_listener();
}

void tcp_server::accept_again() {}

void tcp_server::set_timeout(unsigned long usec) { listen_socket.set_recv_timeout(usec); }

YAL_OS_PASSES_FORCED_UNWIND void tcp_server::listener() {
  try {
    for (;;) {
      {
        yal::os::mutex_guard hold(state);
        waiting = true;
        while (listen_socket.get_fd() == -1 && !stopping) {
          // Set again on every pass: a socket handed over and closed before
          // this thread woke leaves it waiting once more.
          waiting = true;
          wake.wait(0, &state);
        }
        waiting = false;
      }
      if (stopping) return;
      serve();
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const error& e) {
    std::cout << "yal::tcpip::tcp_server: tcp error: " << e.where << ": " << e.what << " (" << e.err << ")"
              << std::endl;
  } catch (...) {
    std::cout << "yal::tcpip::tcp_server: UHE" << std::endl;
  }
  std::cout << "yal::tcpip::tcp_server: finished." << std::endl;
}

YAL_OS_PASSES_FORCED_UNWIND void tcp_server::serve() {
  while (listen_socket.get_fd() >= 0 && !stopping) {
    address peer;
    int fd;
    int e;
    try {
      fd = listen_socket.accept(peer);
      e = errno;
    } catch (const error& failure) {
      // Thrown for a socket closed meanwhile, which is no fault.
      if (listen_socket.get_fd() >= 0) give_up(failure.what);
      return;
    }
    if (fd >= 0) {
      if (stopping) {
        ::close(fd);
        return;
      }
      try {
        accept(fd, peer);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        ::close(fd);
      }
      continue;
    }
    if (listen_socket.get_fd() < 0) return;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      accept_again();
      continue;
    }
    if (passing_failure(e)) {
      // The connection queued stays queued while descriptors are short;
      // a pause keeps the listener from spinning on it.
      if (shortage(e)) yal::os::delay(step_usec);
      continue;
    }
    give_up(std::strerror(e));
    return;
  }
}

void tcp_server::give_up(const std::string& why) {
  const int fd = listen_socket.get_fd();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool known = fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  std::cout << "yal::tcpip::tcp_server " << name << ": accept on port ";
  if (known)
    std::cout << ntohs(local.sin_port);
  else
    std::cout << "?";
  std::cout << " failed: " << why << "; the listening socket is closed." << std::endl;
  listen_socket.close();
}

}  // namespace tcpip
}  // namespace yal
