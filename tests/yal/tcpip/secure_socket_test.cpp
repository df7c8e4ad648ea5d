/*
 * Runs the socket library's TLS side against a real peer over loopback TCP. The fixture connects a
 * pair of descriptors for each test: the server end goes to the code under test, while the client
 * end, where a test needs it, moves to a thread that plays either a TLS client or a raw sender.
 * What the client saw is left in the test's locals and compared after that thread is joined. Time
 * limits are given in microseconds and checked in milliseconds. Where opening TLS fails, the tests
 * also check who owns the descriptor afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "support/thread-watch.h"
#include "tls-test-peer.h"
#include "yal/tcpip/secure.h"
#include "yal/tcpip/secure-context.h"
#include "yal/tcpip/socket.h"

namespace {

using loopback::clock_type;
using loopback::fd_guard;
using loopback::ms_since;
using yal::tcpip::error;
using yal::tcpip::socket;

// The certificate is made once and shared by the suite; the context, the connection and the client
// thread are new for each test, because gtest builds a new fixture object each time.
class SecureSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert = new tls_test::certificate; }
  static void TearDownTestSuite() {
    delete cert;
    cert = nullptr;
  }

  void SetUp() override {
    SSL_CTX* ctx = cert->server_context();
    context.set_context(ctx);
    // Gives up the reference that server_context() returned. The tests use context long after
    // this, so they rely on it holding a reference of its own.
    SSL_CTX_free(ctx);
    loopback::tcp_pair p = loopback::connected_pair();
    client_fd = std::move(p.client);
    server_fd = std::move(p.server);
  }

  // Runs the client's part on its own thread.
  void run_client(std::function<void(tls_test::client&)> part) {
    // The thread takes client_fd away from the fixture, so a test can start only one client, and
    // must not touch client_fd afterwards. Starting another while this thread is still joinable
    // would end the process, since std::thread does not allow assignment over a joinable thread.
    client_thread = std::thread([this, part] {
      tls_test::client c(*cert, std::move(client_fd));
      part(c);
    });
  }
  // Runs a raw client's part on its own thread.
  void run_raw_client(std::function<void(int fd)> part) {
    client_thread = std::thread([this, part] {
      // The guard lives on the thread, so the client's end closes as soon as part returns.
      fd_guard fd = std::move(client_fd);
      part(fd.get());
    });
  }
  void TearDown() override {
    // Destroying a joinable std::thread calls std::terminate, so a client that the test did not
    // join is joined here.
    if (client_thread.joinable()) client_thread.join();
  }

  static tls_test::certificate* cert;
  yal::tcpip::secure_context context;
  fd_guard client_fd;
  fd_guard server_fd;
  std::thread client_thread;
};

tls_test::certificate* SecureSocket::cert = nullptr;

TEST_F(SecureSocket, HandshakeThenTrafficBothWaysAndACloseNotification) {
  std::atomic<bool> shook{false};
  std::string got_pong, got_lines;
  std::atomic<int> end_code{0};
  run_client([&](tls_test::client& c) {
    shook = c.handshake();
    c.send("ping");
    got_pong = c.receive(4);
    got_lines = c.receive(4);
    // Nothing follows the four bytes of the line text, so this receive runs into the end of the
    // session and leaves the reason in last_error.
    c.receive(1);
    end_code = c.last_error;
  });
  socket s("tls", server_fd.release(), context);
  ASSERT_GE(s.get_fd(), 0);
  char buf[16];
  int n = s.read(buf, sizeof buf);
  ASSERT_EQ(4, n);
  EXPECT_EQ("ping", std::string(buf, 4));
  EXPECT_EQ(4, s.write("pong"));
  // The line feed goes out as two bytes, so three characters become the four that the client's
  // second receive asks for.
  s << "a\nb" << std::flush;
  s.close();
  // got_pong and got_lines are plain strings written by the client thread; only the join makes it
  // right to read them here.
  client_thread.join();
  EXPECT_TRUE(shook.load());
  EXPECT_EQ("pong", got_pong);
  EXPECT_EQ("a\r\nb", got_lines);
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, end_code.load()) << "close sends the TLS close notification";
}

TEST_F(SecureSocket, AttachRunsTheHandshake) {
  std::string got;
  run_client([&](tls_test::client& c) {
    if (c.handshake()) got = c.receive(5);
  });
  socket s("tls", context);
  // The last argument limits the handshake, here to 10 s. By the time attach returns the session
  // is ready, so the write can follow at once.
  s.attach(server_fd.release(), yal::tcpip::tcp, true, 10000000);
  EXPECT_EQ(5, s.write("hello"));
  client_thread.join();
  EXPECT_EQ("hello", got);
}

// Lets a client that waits for `done` go, and waits until it has finished
// with it, however the test body ends.
struct client_release {
  std::atomic<bool>& done;
  std::thread& client;
  // The flag has to be set before the join, or the join would wait for a client that still waits
  // for the flag. Tests declare this guard after the flag and before the socket, so the socket is
  // destroyed first, while the client is still connected.
  ~client_release() {
    done = true;
    if (client.joinable()) client.join();
  }
};

TEST_F(SecureSocket, ReadWaitsItsTimeout) {
  std::atomic<bool> done{false};
  run_client([&](tls_test::client& c) {
    c.handshake();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  client_release let_go{done, client_thread};
  socket s("tls", context);
  // The limit given to attach also stays as the wait of later reads: 300000 is 300 ms, and the
  // check below allows 10 ms less for rounding.
  s.attach(server_fd.release(), yal::tcpip::tcp, true, 300000);
  char buf[8];
  auto start = clock_type::now();
  EXPECT_EQ(-1, s.read(buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GE(ms_since(start), 290);
}

// Garbage in place of a handshake ends the handshake; the broken session
// then reads as ended and refuses writes.
TEST_F(SecureSocket, GarbageInsteadOfAHandshake) {
  run_raw_client([](int fd) {
    const char text[] = "GET / HTTP/1.0\r\n\r\n";
    ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
    char buf[256];
    // Reading on until the server closes keeps the client's end open, so the result comes from the
    // garbage and not from a vanished peer.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  socket s("tls", context);
  auto start = clock_type::now();
  s.attach(server_fd.release(), yal::tcpip::tcp, true, 10000000);
  char buf[8];
  EXPECT_EQ(0, s.read(buf, sizeof buf));
  EXPECT_EQ(-1, s.write("x"));
  EXPECT_EQ(EPIPE, errno);
  EXPECT_LT(ms_since(start), 5000);
  s.close();
}

// A client that goes before the handshake costs one clean result: an
// orderly end makes a session that reads as ended; a reset is an error
// from attach, which leaves the socket closed and the descriptor to the
// caller.
TEST_F(SecureSocket, ClientThatConnectsAndVanishes) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    loopback::tcp_pair p = loopback::connected_pair();
    // The linger option must be set before the close in the next line, which is what sends the
    // reset.
    if (reset) loopback::reset_on_close(p.client.get());
    p.client.reset();
    socket s("tls", context);
    // The number is kept in a plain int because a failed attach leaves the descriptor to this
    // test, which then has to close it.
    int fd = p.server.release();
    auto start = clock_type::now();
    try {
      s.attach(fd, yal::tcpip::tcp, true, 10000000);
      EXPECT_FALSE(reset) << "attached";
      char buf[8];
      EXPECT_EQ(0, s.read(buf, sizeof buf));
    } catch (const error& e) {
      EXPECT_TRUE(reset) << e.what;
      EXPECT_EQ("socket::attach(secure)", e.where);
      EXPECT_EQ(ECONNRESET, e.err);
      EXPECT_EQ(-1, s.get_fd());
      // fcntl with F_GETFD gives -1 for a closed descriptor, so any other result shows that attach
      // did not close it.
      EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "the descriptor is still the caller's";
      ::close(fd);
    }
    EXPECT_LT(ms_since(start), 5000);
  }
}

// No client thread is started. client_fd stays open in the fixture, so the server sees silence
// rather than an end of the connection.
TEST_F(SecureSocket, SilentClientRunsTheHandshakeOutOfTime) {
  socket s("tls", context);
  int fd = server_fd.release();
  auto start = clock_type::now();
  try {
    s.attach(fd, yal::tcpip::tcp, true, 300000);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ("socket::attach(secure)", e.where);
    EXPECT_EQ(EAGAIN, e.err);
  }
  long ms = ms_since(start);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(-1, s.get_fd());
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  ::close(fd);
}

// A client that sends its hello a byte at a time cannot stretch the
// handshake past its limit.
TEST_F(SecureSocket, TricklingClientRunsTheHandshakeOutOfTime) {
  std::atomic<bool> stop{false};
  run_raw_client([&](int fd) {
    const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    // The bytes repeat from the start after the eleventh. Forty sends at 100 ms apart last about 4
    // s, well beyond the 800 ms limit, so data is still arriving when the handshake has to give
    // up.
    for (size_t i = 0; !stop && i < 40; ++i) {
      ::send(fd, &hello[i % sizeof hello], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  socket s("tls", context);
  int fd = server_fd.release();
  auto start = clock_type::now();
  EXPECT_THROW(s.attach(fd, yal::tcpip::tcp, true, 800000), error);
  long ms = ms_since(start);
  EXPECT_GE(ms, 750);
  EXPECT_LT(ms, 6000);
  // Ends the trickle early; otherwise the join in TearDown could wait for the rest of the forty
  // sends.
  stop = true;
  ::close(fd);
}

TEST_F(SecureSocket, ConstructorBoundsTheHandshakeOfASilentClient) {
  int fd = server_fd.release();
  auto start = clock_type::now();
  try {
    // This constructor takes no limit, so default_wait_limit applies. When it throws there is no
    // socket object, and the descriptor remains the test's to close.
    socket s("tls", fd, context);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ("socket::socket(secure)", e.where);
    EXPECT_EQ(EAGAIN, e.err);
  }
  long ms = ms_since(start);
  // Dividing by 1000 turns the limit's microseconds into the milliseconds of ms_since.
  EXPECT_GE(ms, static_cast<long>(yal::tcpip::default_wait_limit / 1000) - 10);
  EXPECT_LT(ms, static_cast<long>(yal::tcpip::default_wait_limit / 1000) + 6000);
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  ::close(fd);
}

// As with plain TCP: the reader is asleep in its wait before the close,
// and close returns once it has left the read.
TEST_F(SecureSocket, CloseFromAnotherThreadEndsATlsRead) {
  std::atomic<bool> done{false};
  run_client([&](tls_test::client& c) {
    c.handshake();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  client_release let_go{done, client_thread};
  socket s("tls", context);
  s.attach(server_fd.release(), yal::tcpip::tcp, true, 10000000);
  // Replaces the 10 s left by attach, because the read must be ended by the close and not by its
  // own wait running out.
  s.set_recv_timeout(0);
  kvtest::ThreadWatch watch;
  std::atomic<bool> left{false};
  std::atomic<int> ended_with{0};
  std::thread reader([&] {
    char buf[8];
    // Called on the reader's own thread, just before the read, so that the watch follows this
    // thread and not the one that closes.
    watch.Here();
    try {
      s.read(buf, sizeof buf);
      // The read may report the close by its return value or by an exception; both paths store the
      // error code, so the check for EBADF covers either.
      ended_with = errno;
    } catch (const error& e) {
      ended_with = e.err;
    }
    left = true;
  });
  EXPECT_TRUE(watch.WaitUntilAsleep(10000)) << "the read never waited";
  // The reader must still be inside the read after another 400 ms; a short sleep on the way into
  // it would not be enough.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(left.load());
  auto start = clock_type::now();
  s.close();
  long close_ms = ms_since(start);
  EXPECT_FALSE(watch.Asleep()) << "close returns after the reader has left";
  reader.join();
  EXPECT_TRUE(left.load());
  EXPECT_EQ(EBADF, ended_with.load()) << "the read ended by the close";
  EXPECT_LT(close_ms, 5000);
  done = true;
}

// The client resets only after a byte from the server has shown that the
// server's handshake is over too: a reset that lands during the handshake
// is an error from attach instead (see ClientThatConnectsAndVanishes).
TEST_F(SecureSocket, WriteToAResetPeerFailsWithoutASignal) {
  std::atomic<bool> shook{false};
  std::string got;
  run_client([&](tls_test::client& c) {
    shook = c.handshake();
    if (shook) got = c.receive(1);
    // This only sets the option. The reset is sent when the client object, which owns the
    // descriptor, goes away at the end of its thread.
    loopback::reset_on_close(c.fd());
  });
  socket s("tls", context);
  s.attach(server_fd.release(), yal::tcpip::tcp, true, 1000000);
  EXPECT_EQ(1, s.write("!"));
  client_thread.join();
  ASSERT_TRUE(shook.load());
  ASSERT_EQ("!", got);
  // The join shows that the client has finished; the pause gives its reset time to reach the
  // server's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<char> data(1 << 18, 'x');
  int result = 0;
  // Up to eight writes of 262144 bytes, stopping at the first failure, since an early write might
  // still be accepted. A thrown error counts as -1. An unhandled SIGPIPE would end the whole test
  // process, so reaching the check shows that none was raised.
  for (int i = 0; i < 8 && result >= 0; ++i) {
    try {
      result = s.write(data.data(), static_cast<int>(data.size()));
    } catch (const error&) {
      result = -1;
    }
  }
  EXPECT_EQ(-1, result);
  s.close();
}

TEST_F(SecureSocket, DetachEndsTlsAndHandsBackTheDescriptor) {
  std::atomic<int> end_code{0};
  run_client([&](tls_test::client& c) {
    c.handshake();
    c.receive(1);
    end_code = c.last_error;
  });
  socket s("tls", context);
  int fd = server_fd.release();
  s.attach(fd, yal::tcpip::tcp, true, 10000000);
  EXPECT_EQ(fd, s.detach());
  // The client finishes while fd is still open, so the end it saw was the TLS notification from
  // detach and not the close of the connection.
  client_thread.join();
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, end_code.load());
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  ::close(fd);
}

TEST_F(SecureSocket, ContextWithoutAnSslContextRefusesToOpen) {
  yal::tcpip::secure_context empty;
  socket s("tls", empty);
  try {
    s.open();
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ("socket::open(secure)", e.where);
    EXPECT_EQ("cannot create a secure handle", e.what);
  }
  EXPECT_EQ(-1, s.get_fd());
  // The same socket object is used again after its failed open, still with the empty context.
  s.open(yal::tcpip::af_inet, yal::tcpip::udp);
  EXPECT_GE(s.get_fd(), 0) << "a UDP socket carries no TLS";
}

// A handshake limit of 0 means no limit: a client that starts its
// handshake late is still served.
TEST_F(SecureSocket, HandshakeWithoutALimitWaitsForALateClient) {
  std::atomic<bool> shook{false};
  run_client([&](tls_test::client& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shook = c.handshake();
  });
  yal::tcpip::secure_link link;
  // A copy of the number for the calls below, which work without a socket object; server_fd still
  // owns the descriptor and closes it.
  std::atomic<int> fd{server_fd.get()};
  ASSERT_NE(nullptr, yal::tcpip::secure_open(&context, fd, link, "test"));
  EXPECT_NO_THROW(yal::tcpip::secure_accept(link, fd, 0, "test"));
  client_thread.join();
  EXPECT_TRUE(shook.load());
  yal::tcpip::secure_unlock_handle(link);
}

TEST_F(SecureSocket, LastReferenceFreesTheHandle) {
  yal::tcpip::secure_link link;
  link.handle = SSL_new(context.get_context());
  // The count is set by hand to stand for one owner. Locking raises it to 2, the first unlock
  // brings it back to 1 and keeps the handle, and the second frees the handle and clears the
  // pointer.
  link.count = 1;
  EXPECT_EQ(link.handle, yal::tcpip::secure_lock_handle(link));
  EXPECT_EQ(2, link.count);
  yal::tcpip::secure_unlock_handle(link);
  EXPECT_NE(nullptr, link.handle);
  yal::tcpip::secure_unlock_handle(link);
  EXPECT_EQ(nullptr, link.handle) << "freed with the last reference";

  link.handle = SSL_new(context.get_context());
  link.count = 0;
  yal::tcpip::secure_unlock_handle(link);
  EXPECT_EQ(nullptr, link.handle) << "a count of 0 frees at the next release";
  // With the handle already gone, locking yields null, which tells a caller that there is no
  // session to use.
  EXPECT_EQ(nullptr, yal::tcpip::secure_lock_handle(link));
}

}  // namespace
