/*
 * Tries each receive, send, accept or connect at once and falls back to a sliced poll when the
 * kernel would block. Reads, accept and TCP connect run under the read lock, writes under the
 * write lock, and the waits keep re-reading an atomic fd. Closing relies on this: after the last
 * flush and the TLS shutdown it stores -1 in fd, then takes both locks, which it gets once the
 * calls in progress have left. Code that needs several locks takes them in the order open, read,
 * write, so that two threads cannot deadlock. TCP traffic goes through the secure_ functions with
 * or without a context, while UDP uses udp_recv and sendto.
 */
#include "yal/tcpip/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "yal/os/interrupts.h"
#include "yal/tcpip/secure.h"

namespace yal {
namespace tcpip {

// The counters are plain longs, so they are read and changed inside the signal critical section.
// strace is atomic instead, because trace tests it without a guard.
long socket_instaces = 0;
long socket_opens = 0;
long socket_attaches = 0;
long socket_detaches = 0;
long socket_closes = 0;
std::atomic<bool> strace{false};

namespace {

// Bounds how late a wait notices that fd has become -1, and with it how long close and detach wait
// for other threads. A smaller value makes closing quicker at the price of more wakeups.
constexpr unsigned long slice_ms = 250;

// The standard allows the two codes to differ, so both are tested.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::string counted(const char* label, long count) { return label + std::to_string(count); }

// Takes the counter by reference so that the load happens under the guard; a by-value parameter
// would be read by the caller before the guard exists.
long current(const long& counter) {
  yal::os::interrupts_guard guard;
  return counter;
}

}  // namespace

// The new value is read before the guard ends, so two threads never get the same number. The
// constructors rely on that for instance.
long increment(long& counter) {
  yal::os::interrupts_guard guard;
  return ++counter;
}

// One guard covers both loads, so the two numbers belong to the same moment.
void socket_stats(int& opens, int& attaches) {
  yal::os::interrupts_guard guard;
  opens = static_cast<int>(socket_opens);
  attaches = static_cast<int>(socket_attaches);
}

void socket_trace(bool on) { strace = on; }

bool socket_nonblocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are fetched first and
  // kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// fd comes by reference because a copy would never show the -1 that another thread stores to end
// the wait.
bool socket_wait(const std::atomic<int>& fd, socket_waiter what, unsigned long usec) {
  if (fd.load() < 0) {
    errno = EBADF;
    return false;
  }
  short events;
  if (what == readable)
    events = POLLIN | POLLRDNORM;
  else if (what == writable)
    events = POLLOUT | POLLWRNORM;
  else
    events = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;

  // With usec 600000, ms is 600 and the slices are 250, 250 and 100. With usec 500, ms is 0, so
  // one slice of 250 ms runs and then the limit counts as reached.
  unsigned long ms = usec / 1000;
  for (;;) {
    int descriptor = fd.load();
    if (descriptor < 0) break;
    unsigned long slice = slice_ms;
    if (ms != 0) {
      slice = std::min(ms, slice_ms);
      ms -= slice;
    }
    pollfd p{descriptor, events, 0};
    int result = poll(&p, 1, static_cast<int>(slice));
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (result == 0) {
      // ms is 0 both for an endless wait and for a used-up limit; usec tells them apart.
      if (usec != 0 && ms == 0) {
        errno = EAGAIN;
        return false;
      }
      continue;
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return false;
    }
    // Tested before POLLHUP, so a descriptor that reports both gives EIO.
    if (p.revents & POLLERR) {
      errno = EIO;
      return false;
    }
    if (p.revents & POLLHUP) {
      errno = ENOTCONN;
      return false;
    }
    break;
  }
  // poll may report an event just as another thread closes the socket, so success also requires
  // that fd is still open.
  if (fd.load() >= 0) return true;
  errno = EBADF;
  return false;
}

int udp_recv(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf, int len, sockaddr* from,
             socklen_t* fromlen) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  // recvfrom overwrites the length with the size of the sender's address. The caller's room is
  // remembered and put back before each attempt.
  socklen_t room = fromlen ? *fromlen : 0;
  for (;;) {
    int descriptor = fd.load();
    if (descriptor < 0) {
      errno = EBADF;
      return -1;
    }
    if (fromlen) *fromlen = room;
    // MSG_DONTWAIT keeps the call from blocking whatever the descriptor's flags are; all waiting
    // is left to socket_wait, which notices a close.
    ssize_t result = recvfrom(descriptor, buf, static_cast<size_t>(len), MSG_DONTWAIT, from, fromlen);
    if (nonblocking || result >= 0) return static_cast<int>(result);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    // Each wait gets the full timeout again, so the limit applies to one wait and not to the whole
    // call.
    if (!socket_wait(fd, readable, timeout)) return -1;
  }
}

// When blocking, loops until everything is sent: if send takes 600 of 1000 bytes, the next round
// offers 400 from buf + 600. A failure after that returns -1, without telling how much has already
// gone out.
int tcp_send(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, const char* buf, int len) {
  if (len == 0) return 0;
  if (len < 0 || !buf) {
    errno = EINVAL;
    return -1;
  }
  int total = 0;
  while (total < len) {
    int descriptor = fd.load();
    if (descriptor < 0) {
      errno = EBADF;
      return -1;
    }
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into EPIPE instead of a
    // SIGPIPE that could end the process.
    ssize_t result = send(descriptor, buf + total, static_cast<size_t>(len - total), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A non-blocking caller gets the outcome of this single attempt, which may be fewer than len
    // bytes or -1 with EAGAIN.
    if (nonblocking) return static_cast<int>(result);
    if (result >= 0) {
      total += static_cast<int>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    if (!socket_wait(fd, writable, timeout)) return -1;
  }
  return total;
}

int tcp_recv(const std::atomic<int>& fd, bool nonblocking, unsigned long timeout, char* buf, int len) {
  if (len < 0 || (!buf && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    int descriptor = fd.load();
    if (descriptor < 0) {
      errno = EBADF;
      return -1;
    }
    ssize_t result = recv(descriptor, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    // Returns after the first successful receive, so the result may be shorter than len; it does
    // not loop to fill the buffer as tcp_send does to empty it.
    if (result >= 0 || nonblocking) return static_cast<int>(result);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    if (!socket_wait(fd, readable, timeout)) return -1;
  }
}

socket::socket() : socket(std::string("empty")) {}

// stream may be given the address of out because out is declared before it and is therefore
// already constructed.
socket::socket(const std::string& n) : stream(&out), name(n), instance(increment(socket_instaces)) {
  trace("socket::socket: ", -1, " idle");
}

socket::socket(const std::string& n, secure_context& c)
    : stream(&out), name(n), context(&c), instance(increment(socket_instaces)) {
  trace("socket::socket(secure) ", -1, " idle");
}

// A negative descriptor leaves the socket closed, ready for open or attach. No context is set, and
// family keeps its default af_inet.
socket::socket(const std::string& n, int descriptor, types t)
    : stream(&out), name(n), type(t), instance(increment(socket_instaces)) {
  long attaches = current(socket_attaches);
  if (descriptor >= 0) {
    socket_nonblocking(descriptor);
    fd = descriptor;
    // The stream gets pointers to tls and timeout, not copies, so a later set_recv_timeout also
    // applies to text sent with <<.
    out.attach(descriptor, &tls, &timeout);
    attaches = increment(socket_attaches);
  }
  trace("socket::socket: ", descriptor, counted(" a:", attaches));
}

socket::socket(const std::string& n, int descriptor, secure_context& c)
    : stream(&out), name(n), context(&c), instance(increment(socket_instaces)) {
  long attaches = current(socket_attaches);
  if (descriptor >= 0) {
    // take_over requires the read lock. If it throws, the destructor does not run for the
    // unfinished object, and the descriptor stays with the caller.
    yal::os::mutex_guard reading(read_lock);
    take_over(descriptor, default_wait_limit, "socket::socket(secure)");
    out.attach(descriptor, &tls, &timeout);
    attaches = increment(socket_attaches);
  }
  trace("socket::socket:(secure)", descriptor, counted(" a:", attaches));
}

socket::~socket() {
  trace("socket::~socket: ", fd);
  try {
    // During destruction the virtual call resolves to this class's close, not to an override in a
    // derived class.
    close();
  } catch (...) {
    // A destructor must not throw; close only fails when the signal
    // critical section cannot be entered.
  }
}

// The line is put together first and written in one piece, so that output of other threads does
// not land inside it. Instance 3 named empty on descriptor 7 gives "socket::open: empty[3:7] o:1"
// for the first open.
void socket::trace(const char* prefix, int descriptor, const std::string& suffix) const {
  if (!strace) return;
  std::ostringstream line;
  line << prefix << name << "[" << instance << ":" << descriptor << "]" << suffix << '\n';
  std::cout << line.str() << std::flush;
}

unsigned long socket::closing_limit() const {
  // Read once into a local, so the value tested is the value returned even if another thread
  // changes timeout in between.
  unsigned long t = timeout;
  return t ? t : default_wait_limit;
}

// With the read lock held: makes the descriptor the socket's, creates the
// TLS handle when there is a context and runs the handshake. On failure
// the socket is closed again and the descriptor left to the caller.
void socket::take_over(int descriptor, unsigned long handshake_usec, const char* where) {
  socket_nonblocking(descriptor);
  // Must come before the handshake, because secure_accept is given the member fd and not the plain
  // number.
  fd = descriptor;
  try {
    if (secure_open(context, descriptor, tls, where)) secure_accept(tls, fd, handshake_usec, where);
  } catch (...) {
    // Makes the socket count as closed again: a later open or attach is not refused, and close
    // will not close a descriptor that the caller still owns.
    fd = -1;
    secure_unlock_handle(tls);
    throw;
  }
}

void socket::open(connections f, types t) {
  yal::os::mutex_guard opening(open_lock);
  // The open lock is held for the whole method, so two threads cannot both find the socket closed
  // and each install a descriptor.
  if (fd >= 0) throw error("socket open", "instance already open");
  int descriptor = ::socket(f, t, 0);
  if (descriptor < 0) throw error("socket open");
  family = f;
  type = t;
  yal::os::mutex_guard reading(read_lock);
  socket_nonblocking(descriptor);
  if (t == tcp) {
    try {
      // Only prepares TLS; no handshake runs here, as there is no peer yet. fd is still -1 at this
      // point, so on failure the new descriptor has to be closed right here or it would leak.
      secure_open(context, descriptor, tls, "socket::open(secure)");
    } catch (...) {
      ::close(descriptor);
      throw;
    }
  }
  fd = descriptor;
  out.attach(descriptor, &tls, &timeout);
  // A failed write to an earlier peer leaves error bits in the ostream, and with them set every
  // later << would be ignored.
  stream.clear();
  trace("socket::open: ", descriptor, counted(" o:", increment(socket_opens)));
}

void socket::attach(int descriptor, types t, bool set_timeout, unsigned long usec) {
  yal::os::mutex_guard opening(open_lock);
  if (fd >= 0) throw error("socket::attach", "instance already open");
  if (descriptor < 0) throw error("socket::attach", EBADF);
  type = t;
  // Only set_timeout changes the socket's lasting limit. With set_timeout false and usec 2000000
  // the handshake gets two seconds, while later waits keep the earlier timeout.
  if (set_timeout) timeout = usec;
  {
    yal::os::mutex_guard reading(read_lock);
    if (t == tcp) {
      int one = 1;
      // With a low-water mark of 1, the first byte that arrives makes the socket readable. A
      // failure here is only reported and does not stop the attach.
      if (setsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0)
        std::cout << "setting SO_RCVLOWAT failed" << std::endl;
      unsigned long handshake = usec ? usec : timeout ? timeout.load() : default_wait_limit;
      take_over(descriptor, handshake, "socket::attach(secure)");
    } else {
      socket_nonblocking(descriptor);
      fd = descriptor;
    }
  }
  out.attach(descriptor, &tls, &timeout);
  stream.clear();
  trace("socket::attach: ", descriptor, counted(" a:", increment(socket_attaches)));
}

int socket::detach() {
  yal::os::mutex_guard opening(open_lock);
  int descriptor = fd;
  if (descriptor < 0) return -1;
  // The order matters: out.detach drops pending text, so the flush comes first, and the TLS
  // shutdown needs fd before it becomes -1.
  out.flush_before_close(closing_limit());
  out.detach();
  bool secure = type == tcp;
  if (secure) secure_disconnect(tls, fd, closing_limit(), "socket::detach(secure)");
  fd = -1;
  {
    // Whoever reads or writes notices within one wait slice and leaves.
    yal::os::mutex_guard reading(read_lock);
    // Both locks are released at once; getting them is enough, since calls that start later find
    // fd negative. Only after that may the TLS handle go, because a read or write in progress
    // could still be using it.
    yal::os::mutex_guard writing(write_lock);
  }
  if (secure) secure_unlock_handle(tls);
  trace("socket::detach: ", descriptor, counted(" d:", increment(socket_detaches)));
  return descriptor;
}

void socket::close() {
  yal::os::mutex_guard opening(open_lock);
  int descriptor = fd;
  // Makes a second close harmless, including the one from the destructor after an explicit close
  // or detach.
  if (descriptor < 0) return;
  trace("socket::closing: ", descriptor);
  out.flush_before_close(closing_limit());
  out.detach();
  bool secure = type == tcp;
  if (secure) secure_disconnect(tls, fd, closing_limit(), "socket::close(secure)");
  fd = -1;
  // The descriptor is closed only after every read and write of other
  // threads has left (each notices within one wait slice), so that none
  // of them can use its number once the system hands it out again.
  yal::os::mutex_guard reading(read_lock);
  // Unlike in detach, both locks stay held to the end of the method, so they also cover the
  // closing of the descriptor and the release of the TLS handle.
  yal::os::mutex_guard writing(write_lock);
  ::close(descriptor);
  if (secure) secure_unlock_handle(tls);
  trace("socket::close: ", descriptor, counted(" c:", increment(socket_closes)));
}

int socket::read(char* buf, int len) {
  // Tested before the lock is taken, so a close may still come in between. A UDP read then ends
  // with -1 and EBADF from udp_recv instead of this exception.
  if (fd < 0) throw error("socket::read", "instance closed");
  yal::os::mutex_guard reading(read_lock);
  int result;
  switch (type.load()) {
    case tcp:
      result = secure_recv(tls, fd, nonblocking, timeout, buf, len);
      break;
    case udp: {
      sockaddr_storage sender{};
      socklen_t length = 0;
      sockaddr* from = nullptr;
      // This overload receives the sender's address into local storage and drops it. For other
      // families recvfrom gets null for both address and length.
      connections f = family;
      if (f == af_unix || f == af_inet) {
        length = f == af_unix ? 110 : 16;
        sender.ss_family = static_cast<sa_family_t>(f);
        from = reinterpret_cast<sockaddr*>(&sender);
      }
      result = udp_recv(fd, nonblocking, timeout, buf, len, from, from ? &length : nullptr);
      break;
    }
    default:
      return -2;
  }
  if (result == 0) trace("socket::read: ", fd, " remote closed");
  return result;
}

int socket::read(unsigned char* buf, int len) { return read(reinterpret_cast<char*>(buf), len); }

int socket::read(char* buf, int len, address_base& from) {
  if (fd < 0) throw error("socket::read", "instance closed");
  yal::os::mutex_guard reading(read_lock);
  if (type != udp) throw error("socket::read", "not udp socket");
  int f = family;
  if (from.get_sockaddr_type() != f) throw error("socket::read", "address family mismatch");
  sockaddr_storage sender{};
  // Offers the kernel no more room than the caller's address object has, and no more than the
  // local storage holds.
  socklen_t room = std::min<socklen_t>(from.get_sockaddr_len(), sizeof sender);
  socklen_t length = room;
  int result = udp_recv(fd, nonblocking, timeout, buf, len, reinterpret_cast<sockaddr*>(&sender), &length);
  // The kernel reports the full address length even when it had to cut the address. With room for
  // 20 bytes and an address of 30, length comes back as 30 and min passes on 20.
  if (result >= 0 && room > 0) from.set_address(f, reinterpret_cast<sockaddr*>(&sender), std::min(length, room));
  if (result == 0) trace("socket::read: ", fd, " remote closed");
  return result;
}

int socket::read(unsigned char* buf, int len, address_base& from) {
  return read(reinterpret_cast<char*>(buf), len, from);
}

int socket::write(const char* buf, int len) {
  if (fd < 0) throw error("socket::write", "instance closed");
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  yal::os::mutex_guard writing(write_lock);
  if (type != tcp) {
    // fd is read again under the write lock. From here until the return, close cannot close the
    // descriptor, so its number cannot be reused during sendto.
    int descriptor = fd;
    if (descriptor < 0) {
      errno = EBADF;
      return -1;
    }
    return static_cast<int>(
        sendto(descriptor, buf, static_cast<size_t>(len), MSG_NOSIGNAL, peer.get_sockaddr(), peer.get_sockaddr_len()));
  }
  // Placed after the UDP branch on purpose: an empty datagram is a real message and is sent, while
  // zero bytes on a stream mean nothing to do.
  if (len == 0) return 0;
  return secure_send(tls, fd, nonblocking, timeout, buf, len, "socket::write");
}

int socket::write(const unsigned char* buf, int len) { return write(reinterpret_cast<const char*>(buf), len); }

// A null text counts as empty, so strlen is never called on it.
int socket::write(const char* text) { return write(text, text ? static_cast<int>(strlen(text)) : 0); }

int socket::write(const char* buf, int len, const address_base& to) {
  if (fd < 0) throw error("socket::write", "instance closed");
  if (type != udp) throw error("socket::write", "not udp socket");
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  yal::os::mutex_guard writing(write_lock);
  int descriptor = fd;
  if (descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(
      sendto(descriptor, buf, static_cast<size_t>(len), MSG_NOSIGNAL, to.get_sockaddr(), to.get_sockaddr_len()));
}

int socket::write(const unsigned char* buf, int len, const address_base& to) {
  return write(reinterpret_cast<const char*>(buf), len, to);
}

int socket::accept(address_base& from) {
  trace("socket::accept: ", fd);
  int f = family;
  if (from.get_sockaddr_type() != f) throw error("socket::accept", "address family mismatch");
  // Shared with the reads, and held during the waits too, so that closing waits until accept has
  // left.
  yal::os::mutex_guard reading(read_lock);
  for (;;) {
    int descriptor = fd;
    if (descriptor < 0) throw error("socket::accept", "instance closed");
    sockaddr_storage peer_address{};
    socklen_t length = sizeof peer_address;
    int connection = ::accept(descriptor, reinterpret_cast<sockaddr*>(&peer_address), &length);
    if (connection >= 0) {
      from.set_address(f, reinterpret_cast<sockaddr*>(&peer_address), length);
      return connection;
    }
    if (errno == EINTR) continue;
    // A connection may be gone again between poll and accept; the loop then simply waits once
    // more, with the full timeout.
    if (!would_block(errno) || nonblocking) return -1;
    if (!socket_wait(fd, readable, timeout)) {
      // Tells a close by another thread, which throws, from a timeout or other failure, which
      // returns -1 with errno set.
      if (fd < 0) throw error("socket::accept", "instance closed");
      return -1;
    }
  }
}

void socket::connect(const address_base& to) {
  if (fd < 0) throw error("socket::connect", "instance closed");
  if (type == udp) {
    // write reads peer under the same lock, so it never sees a half-changed address.
    yal::os::mutex_guard writing(write_lock);
    peer.set_address(to.get_sockaddr_type(), to.get_sockaddr(), to.get_sockaddr_len());
    return;
  }
  yal::os::mutex_guard reading(read_lock);
  for (;;) {
    int descriptor = fd;
    if (descriptor < 0) throw error("socket::connect", "instance closed");
    if (::connect(descriptor, to.get_sockaddr(), to.get_sockaddr_len()) == 0) return;
    int e = errno;
    // An interrupted connect goes on in the kernel. Calling again then gives EALREADY, which leads
    // to the wait below, or EISCONN, which counts as success.
    if (e == EINTR) continue;
    if (e == EISCONN) return;
    // In non-blocking mode a connection still in progress is thrown as EINPROGRESS; a later call
    // returns normally once it is established.
    if (nonblocking || (e != EINPROGRESS && e != EALREADY)) throw error("socket::connect", e);
    if (!socket_wait(fd, writable, timeout)) {
      e = errno;
      // A refused or unreachable peer shows as an error or hang-up on the
      // descriptor; the socket's pending error says which.
      int pending = 0;
      socklen_t length = sizeof pending;
      // For a refused connection socket_wait reports EIO, and SO_ERROR replaces it with
      // ECONNREFUSED. After a close by another thread, fd is negative and the EBADF of the wait is
      // kept.
      if (fd >= 0 && getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
        e = pending;
      throw error("socket::connect", e);
    }
    // Writable only means that the attempt has ended; a pending error of 0 is what confirms the
    // connection.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) throw error("socket::connect", errno);
    if (pending == 0) return;
    throw error("socket::connect", pending);
  }
}

void socket::bind(const address_base& local) {
  yal::os::mutex_guard reading(read_lock);
  for (;;) {
    int descriptor = fd;
    if (descriptor < 0) throw error("socket::bind", "instance closed");
    if (::bind(descriptor, local.get_sockaddr(), local.get_sockaddr_len()) == 0) return;
    // Saved at once, because later calls may overwrite errno before the error is thrown.
    int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) {
      if (socket_wait(fd, readable, timeout)) continue;
      e = errno;
      if (fd < 0) throw error("socket::bind", "instance closed");
    }
    throw error("socket::bind", e);
  }
}

void socket::listen(int backlog) {
  if (type == udp) throw error("socket::listen", "not tcp socket");
  yal::os::mutex_guard reading(read_lock);
  // Retries as bind does: EINTR repeats at once, EAGAIN repeats after a successful wait, and a
  // wait that fails throws its own errno unless the socket was closed.
  for (;;) {
    int descriptor = fd;
    if (descriptor < 0) throw error("socket::listen", "instance closed");
    if (::listen(descriptor, backlog) == 0) return;
    int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) {
      if (socket_wait(fd, readable, timeout)) continue;
      e = errno;
      if (fd < 0) throw error("socket::listen", "instance closed");
    }
    throw error("socket::listen", e);
  }
}

int socket::set_option(options opt, bool on) {
  // The open lock keeps the descriptor from being closed or replaced during the call. The read
  // lock is not used, so options can be set while another thread waits in a read.
  yal::os::mutex_guard opening(open_lock);
  if (fd < 0) throw error("socket::set_option", "instance closed");
  int value = on ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, opt, &value, sizeof value) != 0) throw error("socket::set_option");
  return 0;
}

void socket::set_nonblocking(bool on) {
  // udp_recv receives the flag by value, so a call already waiting there goes on waiting; the
  // change counts from the next call.
  nonblocking = on;
  int descriptor = fd;
  if (descriptor >= 0) socket_nonblocking(descriptor);
}

int socket::set_tcp_option(tcp_options opt, unsigned long value) {
  yal::os::mutex_guard opening(open_lock);
  if (fd < 0) throw error("socket::set_option", "instance closed");
  int v = static_cast<int>(value);
  if (setsockopt(fd, IPPROTO_TCP, opt, &v, sizeof v) != 0) throw error("socket::set_option");
  return 0;
}

int socket::set_linger(bool on, int seconds) {
  yal::os::mutex_guard opening(open_lock);
  if (fd < 0) throw error("socket::set_linger", "instance closed");
  // With on true and seconds 0, closing the descriptor discards unsent data and resets a TCP
  // connection instead of ending it in the normal way.
  linger l{on ? 1 : 0, seconds};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) throw error("socket::set_linger");
  return 0;
}

void socket::set_recv_timeout(unsigned long usec) {
  if (fd < 0) throw error("socket::set_recv_timeout", "instance closed");
  // A wait already running keeps the limit it was given; the next wait uses the new one.
  timeout = usec;
}

int socket::set_send_timeout(unsigned long usec) {
  yal::os::mutex_guard opening(open_lock);
  if (fd < 0) throw error("socket::set_send_timeout", "instance closed");
  timeval tv{};
  // Splits microseconds into the two fields of timeval: 2500000 becomes 2 seconds and 500000
  // microseconds.
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw error("socket::set_send_timeout");
  return 0;
}

}  // namespace tcpip
}  // namespace yal
