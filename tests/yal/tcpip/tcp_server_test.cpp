/*
 * Runs yal::tcpip::tcp_server through a small subclass and real loopback clients. open starts or
 * reuses a listener thread, which passes each accepted descriptor with the peer's address to
 * accept, calls accept_again while idle and survives exceptions from the subclass. close ends the
 * listening but keeps the thread for the next open; destruction ends the thread too. The tests
 * follow this cycle through normal service, failed starts, a broken listening socket, a shortage
 * of descriptors and TLS clients.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../utils/stdout-capture.h"
#include "loopback.h"
#include "tls-test-peer.h"
#include "yal/os/thread.h"
#include "yal/tcpip/secure-context.h"
#include "yal/tcpip/socket.h"
#include "yal/tcpip/tcp-server.h"

namespace {

using loopback::clock_type;
using loopback::fd_guard;
using loopback::ms_since;
using yal::tcpip::address;

constexpr int stack = 256 * 1024;

// Counts the calls of the virtual hooks and forwards connections to on_accept. That function runs
// on the listener thread, so tests replace it before they open the server.
class test_server : public yal::tcpip::tcp_server {
 public:
  test_server() : tcp_server("tsrv", 8) {}
  // Closes while the overrides and on_accept still exist: once this body is done, the hooks would
  // resolve to the base class. Exceptions are swallowed because one leaving a destructor ends the
  // process.
  ~test_server() override {
    try {
      close();
    } catch (...) {
    }
  }

  // With the default port 0 the system picks a port at each open, so tests ask port() again after
  // reopening.
  void open_loopback(uint16_t port = 0) { open(50, stack, loopback::address(port), true, true); }
  uint16_t port() const { return loopback::local_port(listening_socket().get_fd()); }
  bool listening() const { return listening_socket().get_fd() >= 0; }
  int listening_fd() const { return listening_socket().get_fd(); }

  // Takes over the descriptor; by default greets the client and closes.
  std::function<void(int fd, address& peer)> on_accept = [](int fd, address&) {
    // The socket owns fd from here on and closes it when the function returns, which is the end of
    // stream for the client.
    yal::tcpip::socket s("conn", fd, yal::tcpip::tcp);
    s.write("hello\n");
  };
  // Atomic because the listener thread counts while the test thread reads.
  std::atomic<int> accepts{0};
  std::atomic<int> agains{0};
  std::atomic<int> close_alls{0};

 protected:
  void accept(int fd, address& peer) override {
    // Counted before on_accept runs, so a connection that makes it throw is included, and a client
    // that has its greeting is already counted.
    ++accepts;
    on_accept(fd, peer);
  }
  void accept_again() override { ++agains; }
  void close_all() override { ++close_alls; }
};

// Connects, reads the greeting and returns it.
std::string greeting(uint16_t port) {
  fd_guard c = loopback::connect_to(port);
  if (c.get() < 0) return "<refused>";
  return loopback::read_bytes(c.get(), 6);
}

TEST(TcpServer, ServesSeveralClientsAtOnce) {
  test_server server;
  server.open_loopback();
  ASSERT_TRUE(server.listening());
  uint16_t port = server.port();
  std::vector<std::string> got(6);
  std::vector<std::thread> clients;
  // i is copied because the loop goes on changing it; each thread writes only its own element of
  // got, so no lock is needed.
  for (size_t i = 0; i < got.size(); ++i) clients.emplace_back([&, i] { got[i] = greeting(port); });
  for (auto& t : clients) t.join();
  for (const auto& g : got) EXPECT_EQ("hello\n", g);
  EXPECT_EQ(6, server.accepts.load());
}

TEST(TcpServer, PeerAddressIsHandedToTheSubclass) {
  test_server server;
  std::promise<std::string> peer_text;
  std::future<std::string> seen = peer_text.get_future();
  // A promise takes one value only, which suits the single client of this test.
  server.on_accept = [&](int fd, address& peer) {
    peer_text.set_value(peer.get_addr_port_str());
    ::close(fd);
  };
  server.open_loopback();
  fd_guard c = loopback::connect_to(server.port());
  // Returns when the server closes the descriptor, which happens after the address has been
  // stored.
  loopback::read_bytes(c.get(), 1);
  // A bounded wait first, because get() alone would block for ever if the hook never ran.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ("127.0.0.1:" + std::to_string(loopback::local_port(c.get())), seen.get());
}

TEST(TcpServer, ClientsThatConnectAndVanishDoNotStopTheServer) {
  test_server server;
  server.open_loopback();
  uint16_t port = server.port();
  for (int i = 0; i < 6; ++i) {
    fd_guard c = loopback::connect_to(port);
    // Rounds 1, 3 and 5 end with a reset, the others with an orderly close, so the listener meets
    // both kinds of vanished client.
    if (i % 2) loopback::reset_on_close(c.get());
  }
  EXPECT_EQ("hello\n", greeting(port));
  EXPECT_TRUE(server.listening());
}

TEST(TcpServer, AcceptAgainRunsAboutEveryHalfSecondWhileIdle) {
  test_server server;
  server.open_loopback();
  // The listener may have been idle already, so calls made before the measurement are subtracted.
  int before = server.agains;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  int calls = server.agains - before;
  // 2100 ms hold four half seconds; 3 to 6 leave room for a late start and scheduling.
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, 6);
}

TEST(TcpServer, CloseOfANeverOpenedServerDoesNothing) {
  test_server server;
  server.close();
  EXPECT_EQ(0, server.close_alls.load());
}

TEST(TcpServer, ReopenReusesTheListenerThread) {
  test_server server;
  // The count covers the whole process, so only its growth matters: one thread for the first open,
  // none for the second.
  unsigned created = yal::os::thread_created;
  server.open_loopback();
  uint16_t first = server.port();
  EXPECT_EQ("hello\n", greeting(first));
  EXPECT_EQ(created + 1, yal::os::thread_created.load());

  server.close();
  EXPECT_EQ(1, server.close_alls.load());
  EXPECT_FALSE(server.listening());
  // The thread lives on after close, but the port must refuse clients.
  EXPECT_EQ("<refused>", greeting(first));

  server.open_loopback();
  ASSERT_TRUE(server.listening());
  EXPECT_EQ("hello\n", greeting(server.port()));
  EXPECT_EQ(created + 1, yal::os::thread_created.load()) << "no second thread";
}

TEST(TcpServer, OpenWhileListeningDoesNothing) {
  test_server server;
  server.open_loopback();
  uint16_t port = server.port();
  server.open_loopback();
  // The second open asks for port 0 again and would normally get another port, so the unchanged
  // number shows that the listening socket was left alone.
  EXPECT_EQ(port, server.port());
  EXPECT_EQ("hello\n", greeting(port));
}

TEST(TcpServer, AnExceptionFromTheSubclassCostsOnlyThatConnection) {
  test_server server;
  std::atomic<int> n{0};
  server.on_accept = [&](int fd, address&) {
    // n++ yields 0 for the first connection only. The throw comes before a socket takes over fd,
    // so closing it falls to the server.
    if (n++ == 0) throw std::runtime_error("refused");
    yal::tcpip::socket s("conn", fd, yal::tcpip::tcp);
    s.write("hello\n");
  };
  server.open_loopback();
  fd_guard first = loopback::connect_to(server.port());
  char c;
  // A result of 0 is an orderly end of stream; a descriptor left open would keep this call
  // waiting.
  EXPECT_EQ(0, ::recv(first.get(), &c, 1, 0)) << "the descriptor was closed";
  EXPECT_EQ("hello\n", greeting(server.port()));
}

// An accept error that leaves the listening socket unusable (here the
// socket shut down under the listener) is reported with the port; the
// server stays closed until it is opened again.
TEST(TcpServer, AFatalAcceptErrorIsReportedWithThePort) {
  test_server server;
  std::string text;
  uint16_t port;
  {
    StdoutCapture out;
    server.open_loopback();
    ASSERT_TRUE(server.listening());
    port = server.port();
    // The descriptor stays open and only stops accepting, so the listener has to learn of it from
    // its failing accept.
    ASSERT_EQ(0, ::shutdown(server.listening_fd(), SHUT_RD));
    // The listener reacts on its own thread, so its state is polled for up to five seconds.
    const clock_type::time_point start = clock_type::now();
    while (server.listening() && ms_since(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = out.Text();
  }
  EXPECT_FALSE(server.listening());
  EXPECT_NE(std::string::npos, text.find("yal::tcpip::tcp_server tsrv: accept on port " + std::to_string(port) +
                                         " failed: "))
      << text;
  EXPECT_NE(std::string::npos, text.find("; the listening socket is closed.\n")) << text;

  server.open_loopback();
  ASSERT_TRUE(server.listening());
  EXPECT_EQ("hello\n", greeting(server.port()));
}

// Without a free descriptor the connection waits in the queue; the server
// keeps listening and takes it once descriptors are there again.
TEST(TcpServer, ADescriptorShortageOnlyDelaysTheConnection) {
  test_server server;
  server.open_loopback();
  ASSERT_TRUE(server.listening());
  // The client's descriptor is made first, and connects once none is
  // left.
  fd_guard client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(client.get(), 0);
  const sockaddr_in to = loopback::socket_address(server.port());
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  {
    // The lowest free descriptor as the limit: no new one can be made. The
    // threads of earlier tests may still be closing descriptors, which would
    // open a hole below the limit: wait until the table has settled.
    int lowest_free = -1;
    // dup returns the lowest free number. The same answer twice, 100 ms apart, counts as settled;
    // 30 rounds limit the wait to about three seconds.
    for (int tries = 0; tries < 30; ++tries) {
      const int before = ::dup(0);
      ASSERT_GE(before, 0);
      ::close(before);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lowest_free = ::dup(0);
      ASSERT_GE(lowest_free, 0);
      ::close(lowest_free);
      if (lowest_free == before) break;
    }
    rlimit shortage = saved;
    // The limit is one above the highest number allowed: if 9 is the lowest free, 0 to 8 remain
    // permitted and all are taken, so accept has no number to use.
    shortage.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &shortage));
    // Needs no new descriptor, and the kernel completes the connection in the queue without the
    // server's accept.
    const int connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Long enough for the listener to try and fail at least once before the limit is lifted.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Read before the limit is lifted: the listener may accept at once
    // after that.
    const int acceptedMeanwhile = server.accepts.load();
    // The limit is restored before connected is checked, because a failing ASSERT returns at once
    // and would leave the shortage to the following tests.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_EQ(0, connected);
    EXPECT_EQ(0, acceptedMeanwhile) << "nothing could be accepted meanwhile";
  }
  EXPECT_TRUE(server.listening());
  EXPECT_EQ("hello\n", loopback::read_bytes(client.get(), 6));
  EXPECT_EQ(1, server.accepts.load());
}

TEST(TcpServer, APortInUseIsReportedAndALaterOpenStartsAfresh) {
  uint16_t port;
  // Held to the end of the test, so the port stays occupied.
  fd_guard taken = loopback::listener(&port);
  test_server server;
  std::string text;
  {
    StdoutCapture out;
    server.open(50, stack, loopback::address(port), false, true);
    // Read as soon as open returns, so the bind must have been tried and its error printed by
    // then.
    text = out.Text();
  }
  EXPECT_NE(std::string::npos, text.find("Error - Where: socket::bind What: Address already in use\n")) << text;
  EXPECT_FALSE(server.listening());

  server.open_loopback();
  ASSERT_TRUE(server.listening());
  EXPECT_EQ("hello\n", greeting(server.port()));
}

TEST(TcpServer, AListenerThatCannotStartIsReportedAndALaterOpenStartsIt) {
  test_server server;
  std::string text;
  {
    StdoutCapture out;
    // The first argument is 0 instead of the 50 used by open_loopback, and with it the listener is
    // not started.
    server.open(0, stack, loopback::address(0), true, true);
    text = out.Text();
  }
  // Compared as a whole: this line is all that may be printed.
  EXPECT_EQ("Open not inserted \n", text);
  EXPECT_FALSE(server.listening());
  server.close();
  EXPECT_EQ(0, server.close_alls.load()) << "never started";

  server.open_loopback();
  ASSERT_TRUE(server.listening());
  EXPECT_EQ("hello\n", greeting(server.port()));
}

TEST(TcpServer, DestructionEndsTheListener) {
  // Held by pointer so that the test can choose and time the moment of destruction.
  auto server = std::make_unique<test_server>();
  server->open_loopback();
  // Kept in a variable because the server can no longer be asked once it is gone.
  uint16_t port = server->port();
  EXPECT_EQ("hello\n", greeting(port));
  auto start = clock_type::now();
  server.reset();
  EXPECT_LT(ms_since(start), 2000);
  EXPECT_EQ("<refused>", greeting(port));
}

TEST(TcpServer, DestructionOfAnIdleServerEndsTheListener) {
  auto server = std::make_unique<test_server>();
  server->open_loopback();
  server->close();
  auto start = clock_type::now();
  // The thread is alive but has no listening socket, so destruction must wake it from its idle
  // wait rather than from an accept.
  server.reset();
  EXPECT_LT(ms_since(start), 2000);
}

// A TLS service on the server: each connection gets its handshake (bounded
// at one second) and an echo of one line. A client that connects and says
// nothing holds the listener no longer than that.
TEST(TcpServer, ServesTlsClientsAndOutlastsASilentOne) {
  tls_test::certificate cert;
  SSL_CTX* ctx = cert.server_context();
  yal::tcpip::secure_context context(ctx);
  // SSL_CTX is reference counted, so this gives up only the test's own reference; context has to
  // hold one for the connections below.
  SSL_CTX_free(ctx);

  test_server server;
  std::atomic<int> refused{0};
  server.on_accept = [&](int fd, address&) {
    yal::tcpip::socket s("tls", context);
    try {
      // The handshake happens inside attach, limited to 1000000 microseconds. It runs on the
      // listener thread, so later clients wait in the queue meanwhile.
      s.attach(fd, yal::tcpip::tcp, true, 1000000);
    } catch (const yal::tcpip::error&) {
      ++refused;
      // Passed on after counting, so the server treats it like any other exception from the
      // subclass and goes on listening.
      throw;
    }
    char buf[64];
    int n = s.read(buf, sizeof buf);
    if (n > 0) s.write(buf, n);
  };
  server.open_loopback();
  uint16_t port = server.port();

  // Connects before the others and so stands first in the queue: the three TLS clients are served
  // only after its second has run out.
  fd_guard silent = loopback::connect_to(port);
  std::vector<std::string> got(3);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] {
      tls_test::client c(cert, loopback::connect_to(port));
      std::string line = "line " + std::to_string(i);
      // A failed handshake or send leaves got[i] empty, which the comparison below reports for
      // that client.
      if (c.handshake() && c.send(line)) got[i] = c.receive(line.size());
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ("line " + std::to_string(i), got[i]);
  // The silent client was dealt with before the others got their echo, so the count is final here
  // without more waiting.
  EXPECT_EQ(1, refused.load()) << "the silent client ran out of time";
  EXPECT_TRUE(server.listening());
}

}  // namespace
