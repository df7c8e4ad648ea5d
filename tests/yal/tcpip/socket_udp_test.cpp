/*
 * Checks the datagram side of yal::tcpip::socket against a raw UDP socket on loopback. bound_udp
 * holds the socket under test and udp_peer the other end; each binds to a port chosen by the
 * system, and both have bounded waits so that a lost datagram fails a test instead of hanging it.
 * The tests cover sending to a remembered peer, reading with and without the sender's address, the
 * receive timeout, and the errors for calls that do not fit the protocol or address family.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "loopback.h"
#include "yal/tcpip/socket.h"

namespace {

using loopback::clock_type;
using loopback::fd_guard;
using loopback::ms_since;
using yal::tcpip::error;
using yal::tcpip::socket;

// Runs op and returns a copy of the error it threw. Without one it records a failure that does not
// end the test, and a blank error lets the caller's comparisons go on.
error thrown(const std::function<void()>& op) {
  try {
    op();
  } catch (const error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return error("", "");
}

// A raw UDP socket bound to an ephemeral loopback port.
struct udp_peer {
  fd_guard fd{::socket(AF_INET, SOCK_DGRAM, 0)};
  uint16_t port = 0;
  udp_peer() {
    sockaddr_in a = loopback::socket_address(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    port = loopback::local_port(fd.get());
    loopback::bound_waits(fd.get(), 2000);
  }
  std::string receive() {
    char buf[256];
    ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
    return r < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(r));
  }
  void send_to(uint16_t to, const std::string& text) {
    sockaddr_in a = loopback::socket_address(to);
    ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

struct bound_udp {
  socket s{"udp"};
  uint16_t port = 0;
  bound_udp() {
    s.open(yal::tcpip::af_inet, yal::tcpip::udp);
    s.bind(loopback::address(0));
    port = loopback::local_port(s.get_fd());
    // Two seconds, in microseconds.
    s.set_recv_timeout(2000000);
  }
};

TEST(SocketUdp, ConnectOnlyChoosesThePeerOfLaterWrites) {
  udp_peer peer;
  socket s("udp");
  s.open(yal::tcpip::af_inet, yal::tcpip::udp);
  // Without a peer the write returns -1 and does not throw.
  EXPECT_EQ(-1, s.write("early", 5)) << "no peer yet";

  s.connect(loopback::address(peer.port));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // getpeername fails on a socket the system has not connected, so a failure here shows that
  // connect only stored the address.
  EXPECT_NE(0, getpeername(s.get_fd(), reinterpret_cast<sockaddr*>(&a), &len)) << "no system connect";

  EXPECT_EQ(5, s.write("hello", 5));
  EXPECT_EQ("hello", peer.receive());
  EXPECT_EQ(3, s.write("abc"));
  EXPECT_EQ("abc", peer.receive());
}

TEST(SocketUdp, ReadStoresTheSender) {
  bound_udp u;
  udp_peer peer;
  peer.send_to(u.port, "datagram");
  char buf[64];
  yal::tcpip::address from;
  EXPECT_EQ(8, u.s.read(buf, sizeof buf, from));
  // read adds no terminating zero, so the length is given explicitly.
  EXPECT_EQ("datagram", std::string(buf, 8));
  EXPECT_TRUE(from.is_valid());
  EXPECT_EQ("127.0.0.1:" + std::to_string(peer.port), from.get_addr_port_str());

  // The address filled in by read serves unchanged as the destination of the reply; no connect is
  // needed.
  u.s.write("back", 4, from);
  EXPECT_EQ("back", peer.receive());
}

TEST(SocketUdp, ReadWithoutTheSender) {
  bound_udp u;
  udp_peer peer;
  peer.send_to(u.port, "one");
  peer.send_to(u.port, "two");
  unsigned char buf[64];
  // Both datagrams may be queued already, yet the result is 3 and not 6: one read takes one
  // datagram, however much room is left.
  EXPECT_EQ(3, u.s.read(buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "one", 3));
  EXPECT_EQ(3, u.s.read(reinterpret_cast<char*>(buf), sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "two", 3));
}

TEST(SocketUdp, ReadWaitsItsTimeout) {
  bound_udp u;
  u.s.set_recv_timeout(300000);
  char buf[8];
  yal::tcpip::address from;
  auto start = clock_type::now();
  EXPECT_EQ(-1, u.s.read(buf, sizeof buf, from));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GE(ms_since(start), 290);
  // Staying below 2000 ms shows that the new 300 ms limit replaced the two seconds set by
  // bound_udp.
  EXPECT_LT(ms_since(start), 2000);
}

TEST(SocketUdp, DatagramOperationsOnOtherSocketsAndFamiliesThrow) {
  bound_udp u;
  socket t("tcp");
  t.open();
  char buf[8];
  yal::tcpip::address from;
  yal::tcpip::address_base unset;
  // The first two rows use a TCP socket that is open but not connected, so the protocol is what
  // must be reported. The third passes an address of no matching family.
  struct {
    std::function<void()> op;
    const char* where;
    const char* what;
  } cases[] = {
      {[&] { t.read(buf, 8, from); }, "socket::read", "not udp socket"},
      {[&] { t.write(buf, 8, from); }, "socket::write", "not udp socket"},
      {[&] { u.s.read(buf, 8, unset); }, "socket::read", "address family mismatch"},
      {[&] { u.s.listen(1); }, "socket::listen", "not tcp socket"},
  };
  for (const auto& c : cases) {
    error e = thrown(c.op);
    EXPECT_EQ(c.where, e.where);
    EXPECT_EQ(c.what, e.what) << c.where;
  }
}

}  // namespace
