/*
 * Drives the TCP side of yal::tcpip::socket over loopback, with raw descriptors and plain system
 * calls at the far end so that results are checked independently of the class. Most connection
 * tests build a connected pair, hand the server end to a socket and watch the client end; others
 * go through open, bind, listen, accept or connect. Failures of setup calls arrive as a thrown
 * error with where, what and err, while read and write return -1 and leave the reason in errno.
 * Tracing and the counters are shared by the whole process, so tests compare differences and
 * switch tracing off again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../utils/stdout-capture.h"
#include "loopback.h"
#include "support/thread-watch.h"
#include "yal/tcpip/socket.h"

namespace {

using loopback::clock_type;
using loopback::fd_guard;
using loopback::ms_since;
using yal::tcpip::error;
using yal::tcpip::socket;

// Runs op and returns the error it threw; fails the test when it did not.
error thrown(const std::function<void()>& op) {
  try {
    op();
  } catch (const error& e) {
    return e;
  }
  // ADD_FAILURE does not end the test, so the blank error returned next lets the caller's
  // comparisons run on and fail as well.
  ADD_FAILURE() << "no error thrown";
  return error("", "");
}

// Our socket on the server end of a loopback connection, the raw client
// on the other.
struct connection {
  // Members are destroyed in reverse order, so the server socket closes before the raw client
  // does.
  fd_guard client;
  socket server{"srv"};
  connection() {
    loopback::tcp_pair p = loopback::connected_pair();
    client = std::move(p.client);
    // release() gives up the guard's ownership; with get() both the guard and the socket would
    // close the same descriptor.
    server.attach(p.server.release(), yal::tcpip::tcp);
  }
};

TEST(SocketTcp, OpenTwiceThrowsCloseAndDetachOfAClosedSocketDoNothing) {
  socket s("twice");
  s.open();
  EXPECT_GE(s.get_fd(), 0);
  error e = thrown([&] { s.open(); });
  EXPECT_EQ("socket open", e.where);
  EXPECT_EQ("instance already open", e.what);
  // err is 0 because the class itself refuses the second open and no system call has failed.
  EXPECT_EQ(0, e.err);
  s.close();
  EXPECT_EQ(-1, s.get_fd());
  s.close();
  // After the close there is no descriptor to hand out, and detach says so with -1 instead of
  // throwing.
  EXPECT_EQ(-1, s.detach());
  s.open();
  EXPECT_GE(s.get_fd(), 0) << "a closed socket opens again";
}

TEST(SocketTcp, OperationsOnAClosedSocketThrow) {
  socket s("closed");
  char buf[4];
  // Port 1 is never contacted: the closed state has to be noticed before the address is used.
  yal::tcpip::address any = loopback::address(1);
  // Pairs each call with the name its error must carry. The names are not always those of the
  // methods: set_tcp_option reports itself as socket::set_option.
  struct {
    const char* where;
    std::function<void()> op;
  } cases[] = {
      {"socket::read", [&] { s.read(buf, 4); }},
      {"socket::write", [&] { s.write("x", 1); }},
      {"socket::accept", [&] { s.accept(any); }},
      {"socket::connect", [&] { s.connect(any); }},
      {"socket::bind", [&] { s.bind(any); }},
      {"socket::listen", [&] { s.listen(1); }},
      {"socket::set_option", [&] { s.set_option(yal::tcpip::keep_alive, true); }},
      {"socket::set_option", [&] { s.set_tcp_option(yal::tcpip::no_delay, 1); }},
      {"socket::set_linger", [&] { s.set_linger(true, 1); }},
      {"socket::set_recv_timeout", [&] { s.set_recv_timeout(1); }},
      {"socket::set_send_timeout", [&] { s.set_send_timeout(1); }},
  };
  for (const auto& c : cases) {
    error e = thrown(c.op);
    EXPECT_EQ(c.where, e.where);
    EXPECT_EQ("instance closed", e.what) << c.where;
  }
}

TEST(SocketTcp, AttachAndDetach) {
  loopback::tcp_pair p = loopback::connected_pair();
  int fd = p.server.release();
  // The counters cover sockets of earlier tests too, so only the growth from these starting values
  // is checked.
  int opens = 0, attaches = 0;
  yal::tcpip::socket_stats(opens, attaches);
  long detaches = yal::tcpip::socket_detaches;

  socket s("att");
  s.attach(fd, yal::tcpip::tcp, true, 300000);
  EXPECT_EQ(fd, s.get_fd());
  // The caller passed an ordinary descriptor; attach itself switches it to non-blocking.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int attaches_after = 0;
  yal::tcpip::socket_stats(opens, attaches_after);
  EXPECT_EQ(attaches + 1, attaches_after);

  // The refused attach must leave the held descriptor alone, which the detach below confirms by
  // returning the same fd.
  error again = thrown([&] { s.attach(fd, yal::tcpip::tcp); });
  EXPECT_EQ("socket::attach", again.where);
  EXPECT_EQ("instance already open", again.what);

  EXPECT_EQ(fd, s.detach());
  EXPECT_EQ(-1, s.get_fd());
  EXPECT_EQ(detaches + 1, yal::tcpip::socket_detaches);
  // The descriptor is the caller's again, still open.
  EXPECT_EQ(1, ::send(fd, "z", 1, MSG_NOSIGNAL));
  EXPECT_EQ("z", loopback::read_bytes(p.client.get(), 1));
  ::close(fd);

  // The socket is closed again at this point, so the error can only come from the negative
  // descriptor, not from the already open check.
  error bad = thrown([&] { s.attach(-1, yal::tcpip::tcp); });
  EXPECT_EQ("socket::attach", bad.where);
  EXPECT_EQ(-1, s.get_fd());
}

TEST(SocketTcp, ConstructorTakesOverADescriptor) {
  loopback::tcp_pair p = loopback::connected_pair();
  int fd = p.server.release();
  // Construction with a descriptor has the effect of attach, including the switch to non-blocking,
  // so no open may follow.
  socket s("ctor", fd, yal::tcpip::tcp);
  EXPECT_EQ(fd, s.get_fd());
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(5, s.write("hello"));
  EXPECT_EQ("hello", loopback::read_bytes(p.client.get(), 5));
}

TEST(SocketTcp, ReadsAndWritesBothWays) {
  connection c;
  EXPECT_EQ(5, c.server.write("hello", 5));
  EXPECT_EQ("hello", loopback::read_bytes(c.client.get(), 5));
  ASSERT_EQ(3, ::send(c.client.get(), "abc", 3, 0));
  unsigned char buf[16];
  // Three bytes into a buffer of 16: read returns what has arrived and does not wait for the
  // buffer to fill.
  EXPECT_EQ(3, c.server.read(buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
}

TEST(SocketTcp, ReadOfAClosedConnectionReturnsZeroAndTracesIt) {
  connection c;
  // Closing the client without a reset is an orderly end of stream, which read reports as 0, not
  // as an error.
  c.client.reset();
  char buf[8];
  yal::tcpip::socket_trace(true);
  StdoutCapture out;
  int result = c.server.read(buf, sizeof buf);
  // Switched off before the checks, since tracing left on would spill into later tests, above all
  // the one that expects no output.
  yal::tcpip::socket_trace(false);
  EXPECT_EQ(0, result);
  EXPECT_NE(std::string::npos, out.Text().find("socket::read: srv[")) << out.Text();
  EXPECT_NE(std::string::npos, out.Text().find("] remote closed\n")) << out.Text();
}

TEST(SocketTcp, TraceLinesNameTheSocketItsInstanceAndDescriptor) {
  yal::tcpip::socket_trace(true);
  std::string text;
  long instance;
  int fd;
  long opens;
  {
    // The capture encloses the block of the socket, so the lines printed by its destructor are
    // caught before the text is copied.
    StdoutCapture out;
    {
      socket s("probe");
      // The counter is read right after the construction, while its value is still the number
      // given to this socket.
      instance = yal::tcpip::socket_instaces;
      s.open();
      fd = s.get_fd();
      opens = yal::tcpip::socket_opens;
    }
    text = out.Text();
  }
  yal::tcpip::socket_trace(false);
  // With instance 12 and descriptor 7 the prefix is "probe[12:", completed to "probe[12:-1]"
  // before the open and "probe[12:7]" after it.
  std::string id = "probe[" + std::to_string(instance) + ":";
  EXPECT_NE(std::string::npos, text.find("socket::socket: " + id + "-1] idle\n")) << text;
  EXPECT_NE(std::string::npos, text.find("socket::open: " + id + std::to_string(fd) + "] o:" + std::to_string(opens)))
      << text;
  // The destructor, closing and close lines all carry the old descriptor number, so it has to be
  // kept for the trace until the close is done.
  EXPECT_NE(std::string::npos, text.find("socket::~socket: " + id + std::to_string(fd) + "]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("socket::closing: " + id + std::to_string(fd) + "]\n")) << text;
  EXPECT_NE(std::string::npos, text.find("socket::close: " + id + std::to_string(fd) + "] c:")) << text;
}

TEST(SocketTcp, NoTraceLinesWhenTracingIsOff) {
  StdoutCapture out;
  {
    socket s("quiet");
    s.open();
  }
  EXPECT_EQ("", out.Text());
}

TEST(SocketTcp, WriteOfNothingMakesNoSystemCall) {
  connection c;
  loopback::reset_on_close(c.client.get());
  c.client.reset();
  // Gives the reset time to reach the server end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A real send on the reset connection would fail, so a result of 0 shows that the empty write
  // returned before it.
  EXPECT_EQ(0, c.server.write("", 0));
}

// A peer that resets must cost the writer an error, not the process a
// SIGPIPE.
TEST(SocketTcp, WriteToAResetPeerFailsWithoutASignal) {
  connection c;
  c.server.set_recv_timeout(1000000);
  loopback::reset_on_close(c.client.get());
  c.client.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<char> data(1 << 20, 'x');
  int result = 0;
  // One write may still succeed before the reset is noticed, so up to four of 1 MiB are tried and
  // the loop stops at the first negative result.
  for (int i = 0; i < 4 && result >= 0; ++i) result = c.server.write(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(-1, result);
  // Which error appears depends on the step that meets the reset first, so several are accepted.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == EIO) << strerror(errno);
}

TEST(SocketTcp, WriteSendsTheWholeBufferToASlowReader) {
  connection c;
  // 4 MiB are 4194304 bytes, at least 64 receives of 65536 bytes with a pause after each. The
  // writer outruns the reader and has to wait for room and continue after partial sends.
  const size_t size = 4 << 20;
  std::string data(size, '\0');
  // The period of 23 does not divide the usual block sizes. A lost block of 65536 bytes would
  // shift the letters by 9, because 65536 % 23 is 9, and the comparison would show it.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    while (received.size() < size) {
      ssize_t r = ::recv(c.client.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      received.append(buf, static_cast<size_t>(r));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(static_cast<int>(size), c.server.write(data.data(), static_cast<int>(size)));
  // The reader thread alone appends to received, so the string may be read here only after the
  // join.
  reader.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(received == data) << received.size();
}

TEST(SocketTcp, ConnectRefusedThrowsThePeersError) {
  uint16_t port;
  {
    // The listener closes at the end of this block and leaves a port number on which nobody
    // listens.
    fd_guard l = loopback::listener(&port);
  }
  socket s("refused");
  s.open();
  error e = thrown([&] { s.connect(loopback::address(port)); });
  EXPECT_EQ("socket::connect", e.where);
  EXPECT_EQ(ECONNREFUSED, e.err);
  EXPECT_EQ(strerror(ECONNREFUSED), e.what);
}

TEST(SocketTcp, ConnectAndTalkToAListener) {
  uint16_t port;
  fd_guard l = loopback::listener(&port);
  socket s("client");
  s.open();
  s.connect(loopback::address(port));
  // The kernel completes the connection in the listener's queue, so connect returns before this
  // accept and one thread is enough.
  fd_guard peer(::accept(l.get(), nullptr, nullptr));
  // Bounds the waits of the raw end, so a lost message fails the test instead of hanging it.
  loopback::bound_waits(peer.get(), 5000);
  EXPECT_EQ(4, s.write("ping"));
  EXPECT_EQ("ping", loopback::read_bytes(peer.get(), 4));
}

TEST(SocketTcp, NonblockingFlagDecidesWhetherReadsWait) {
  connection c;
  char buf[4];
  c.server.set_nonblocking(true);
  auto start = clock_type::now();
  EXPECT_EQ(-1, c.server.read(buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_LT(ms_since(start), 500);

  // Clearing the flag changes only how the class behaves: the descriptor stays non-blocking, and
  // read does the waiting itself.
  c.server.set_nonblocking(false);
  EXPECT_TRUE(fcntl(c.server.get_fd(), F_GETFL) & O_NONBLOCK) << "the descriptor stays non-blocking";
  c.server.set_recv_timeout(300000);
  start = clock_type::now();
  EXPECT_EQ(-1, c.server.read(buf, sizeof buf));
  EXPECT_EQ(EAGAIN, errno);
  // The timeout is in microseconds, so 300000 are 300 ms; 10 ms of slack allow for rounding of the
  // clock.
  EXPECT_GE(ms_since(start), 290);
}

// The reader is asleep in its wait before the socket is closed, and close
// returns only once the reader has left the read: the reader may still be
// on its way out of the thread then, but never asleep in the wait again.
TEST(SocketTcp, CloseFromAnotherThreadEndsABlockedRead) {
  connection c;
  kvtest::ThreadWatch watch;
  // No byte is ever sent, so the reader cannot produce 1, and the value means that read has not
  // returned.
  std::atomic<int> result{1};
  std::atomic<int> result_errno{0};
  std::thread reader([&] {
    char buf[8];
    watch.Here();
    int r = c.server.read(buf, sizeof buf);
    // errno belongs to the reading thread, so it is copied there, before another call can change
    // it.
    result_errno = errno;
    result = r;
  });
  EXPECT_TRUE(watch.WaitUntilAsleep(10000)) << "the read never waited";
  // Longer than one wait slice of at most 250 ms, so a read that gave up after its first slice
  // would be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(1, result.load()) << "the read waits without limit";
  auto start = clock_type::now();
  c.server.close();
  long close_ms = ms_since(start);
  EXPECT_FALSE(watch.Asleep()) << "close returns after the reader has left";
  reader.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(EBADF, result_errno.load());
  EXPECT_LT(close_ms, 3000) << "the reader notices the close within one wait slice";
}

TEST(SocketTcp, AcceptWaitsItsTimeoutAndHandsOverConnections) {
  socket s("listen");
  s.open();
  s.set_option(yal::tcpip::reuse_address, true);
  s.bind(loopback::address(0));
  s.listen(4);
  // accept takes its limit from the receive timeout, as read does.
  s.set_recv_timeout(300000);
  // Binding to port 0 lets the system choose, so the real port is asked for afterwards.
  uint16_t port = loopback::local_port(s.get_fd());

  yal::tcpip::address from;
  auto start = clock_type::now();
  EXPECT_EQ(-1, s.accept(from));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GE(ms_since(start), 290);

  fd_guard client = loopback::connect_to(port);
  // accept returns a bare descriptor that the caller owns, hence the guard.
  fd_guard accepted(s.accept(from));
  ASSERT_GE(accepted.get(), 0);
  EXPECT_TRUE(from.is_valid());
  EXPECT_EQ("127.0.0.1", from.get_address_str());
  EXPECT_EQ(loopback::local_port(client.get()), ntohs(from.get_sockaddr_in().sin_port));

  // A plain address_base does not match the socket's family, and accept must refuse it rather than
  // wait for a client.
  yal::tcpip::address_base other;
  error e = thrown([&] { s.accept(other); });
  EXPECT_EQ("address family mismatch", e.what);
}

TEST(SocketTcp, CloseFromAnotherThreadEndsAnAccept) {
  socket s("listen");
  s.open();
  s.bind(loopback::address(0));
  s.listen(4);
  kvtest::ThreadWatch watch;
  std::atomic<bool> threw{false};
  std::thread acceptor([&] {
    yal::tcpip::address from;
    watch.Here();
    try {
      s.accept(from);
    } catch (const error& e) {
      // A closed socket ends accept with an exception, where a blocked read returns -1 with EBADF.
      // Another error, or a normal return, leaves the flag false.
      threw = e.what == "instance closed";
    }
  });
  EXPECT_TRUE(watch.WaitUntilAsleep(10000)) << "the accept never waited";
  s.close();
  acceptor.join();
  EXPECT_TRUE(threw.load());
}

TEST(SocketTcp, BindToAPortInUseThrowsTheSystemError) {
  uint16_t port;
  fd_guard l = loopback::listener(&port);
  socket s("bind");
  s.open();
  error e = thrown([&] { s.bind(loopback::address(port)); });
  EXPECT_EQ("socket::bind", e.where);
  EXPECT_EQ(EADDRINUSE, e.err);
  EXPECT_EQ(strerror(EADDRINUSE), e.what);
}

TEST(SocketTcp, OptionsReachTheDescriptor) {
  socket s("opts");
  s.open();
  EXPECT_EQ(0, s.set_option(yal::tcpip::keep_alive, true));
  EXPECT_EQ(0, s.set_tcp_option(yal::tcpip::no_delay, 1));
  EXPECT_EQ(0, s.set_linger(true, 3));
  EXPECT_EQ(0, s.set_send_timeout(1500000));
  int value = 0;
  // getsockopt overwrites the length with the size it stored, so it is set anew before each call.
  socklen_t len = sizeof value;
  getsockopt(s.get_fd(), SOL_SOCKET, SO_KEEPALIVE, &value, &len);
  EXPECT_EQ(1, value);
  linger l{};
  len = sizeof l;
  getsockopt(s.get_fd(), SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(1, l.l_onoff);
  EXPECT_EQ(3, l.l_linger);
  timeval tv{};
  len = sizeof tv;
  getsockopt(s.get_fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  // 1500000 microseconds are split into 1 second and 500000 microseconds.
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_EQ(500000, tv.tv_usec);
}

TEST(SocketTcp, StreamSendsLinesWithCarriageReturns) {
  connection c;
  c.server << "a\nb" << 42 << std::endl;
  // The six characters "a\nb42\n" become eight, since each of the two newlines gains a carriage
  // return; endl also flushes them out.
  EXPECT_EQ("a\r\nb42\r\n", loopback::read_bytes(c.client.get(), 8));
}

// Text left pending while a socket was closed is not sent to its next
// peer.
TEST(SocketTcp, StreamDropsWhatAnEarlierPeerLeftPending) {
  socket s("reuse");
  s.output_stream() << "stale";
  // Syncing the buffer directly returns the failure without setting the stream's bad state, which
  // would swallow the later "fresh".
  EXPECT_EQ(-1, s.output_stream().rdbuf()->pubsync());
  loopback::tcp_pair p = loopback::connected_pair();
  s.attach(p.server.release(), yal::tcpip::tcp);
  s << "fresh" << std::flush;
  // "stale" has five letters too, so text left over from before the attach would be exactly what
  // this read returns.
  EXPECT_EQ("fresh", loopback::read_bytes(p.client.get(), 5));
}

}  // namespace
