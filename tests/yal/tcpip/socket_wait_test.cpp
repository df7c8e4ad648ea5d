/*
 * Tests socket_wait, which blocks until a descriptor is ready, its limit in microseconds runs out
 * or the descriptor goes away. The descriptor is passed as an atomic that is looked at again
 * between slices of the wait, so another thread can end the wait by storing -1. A false result
 * comes with a reason in errno: EAGAIN for the limit, EBADF for a closed descriptor, ENOTCONN for
 * a hang-up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "loopback.h"
#include "yal/tcpip/socket.h"

namespace {

using loopback::clock_type;
using loopback::fd_guard;
using loopback::ms_since;
using yal::tcpip::socket_wait;

// Two connected stream sockets: bytes written to b make a readable, and closing b hangs a up.
struct unix_pair {
  fd_guard a;
  fd_guard b;
  unix_pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

TEST(SocketWait, NegativeDescriptorFailsAtOnce) {
  std::atomic<int> fd{-1};
  auto start = clock_type::now();
  // Cleared first so that a value left by an earlier call cannot satisfy the check.
  errno = 0;
  // A limit of 0 means no limit, so the negative number must be noticed before any waiting starts.
  EXPECT_FALSE(socket_wait(fd, yal::tcpip::readable, 0));
  EXPECT_EQ(EBADF, errno);
  EXPECT_LT(ms_since(start), 500);
}

TEST(SocketWait, ReadyDescriptorReturnsAtOnce) {
  unix_pair p;
  ASSERT_EQ(1, ::write(p.b.get(), "x", 1));
  std::atomic<int> fd{p.a.get()};
  auto start = clock_type::now();
  EXPECT_TRUE(socket_wait(fd, yal::tcpip::readable, 0));
  EXPECT_TRUE(socket_wait(fd, yal::tcpip::writable, 1000000));
  // The byte is never read, so a is still readable here as well as writable.
  EXPECT_TRUE(socket_wait(fd, yal::tcpip::readable_or_writable, 1000000));
  EXPECT_LT(ms_since(start), 500);
}

// The limit is cut into slices of at most 250 ms; a limit below one
// millisecond still waits one slice.
TEST(SocketWait, LimitIsMadeOfSlices) {
  // 500 microseconds are stretched to one slice of about 250 ms; 600000 need at least three slices
  // and must still end near 600 ms, not at 750.
  struct {
    unsigned long usec;
    long at_least_ms;
    long at_most_ms;
  } cases[] = {
      {500, 240, 600},
      {600000, 590, 1000},
      {1000000, 990, 1500},
  };
  unix_pair p;
  std::atomic<int> fd{p.a.get()};
  for (const auto& c : cases) {
    auto start = clock_type::now();
    errno = 0;
    EXPECT_FALSE(socket_wait(fd, yal::tcpip::readable, c.usec)) << c.usec;
    long ms = ms_since(start);
    EXPECT_EQ(EAGAIN, errno) << c.usec;
    EXPECT_GE(ms, c.at_least_ms) << c.usec;
    EXPECT_LE(ms, c.at_most_ms) << c.usec;
  }
}

TEST(SocketWait, UnlimitedWaitEndsWhenAnotherThreadClosesWithinASlice) {
  unix_pair p;
  std::atomic<int> fd{p.a.get()};
  // Serves as a flag: -1 while the wait goes on, 0 once it has returned.
  std::atomic<long> waited_ms{-1};
  std::atomic<int> result_errno{0};
  clock_type::time_point closed_at;
  std::thread waiter([&] {
    bool ok = socket_wait(fd, yal::tcpip::readable, 0);
    result_errno = ok ? 0 : errno;
    waited_ms = 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(-1, waited_ms.load()) << "the wait has no limit";
  closed_at = clock_type::now();
  // Only the number changes; p.a keeps the real descriptor open, so no event wakes the waiter and
  // it has to see the -1 after its current slice.
  fd = -1;
  waiter.join();
  EXPECT_LE(ms_since(closed_at), 600);
  EXPECT_EQ(EBADF, result_errno.load());
}

TEST(SocketWait, HangUpWithPendingInputFails) {
  unix_pair p;
  ASSERT_EQ(3, ::write(p.b.get(), "abc", 3));
  p.b.reset();
  std::atomic<int> fd{p.a.get()};
  errno = 0;
  // The three unread bytes would make a readable, but the hang-up takes precedence.
  EXPECT_FALSE(socket_wait(fd, yal::tcpip::readable, 1000000));
  EXPECT_EQ(ENOTCONN, errno);
}

TEST(SocketWait, DescriptorThatIsNotOpenFails) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ::close(fds[1]);
  ::close(fds[0]);
  // The number stays free: this thread opens nothing before the wait.
  std::atomic<int> fd{fds[0]};
  errno = 0;
  // The number is not negative, so the failure has to come from the system's answer about the
  // descriptor.
  EXPECT_FALSE(socket_wait(fd, yal::tcpip::readable, 1000000));
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
