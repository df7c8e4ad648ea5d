// The socket relay on a running event thread, joining stream socketpairs
// whose far ends play the two devices, and a loopback TCP connection.

#include "socket/socket-relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine-fakes.h"
#include "socket/tcp-initiator-fd.h"

namespace kv_test {
namespace {

using kv::socket::SocketEndPoint;
using kv::socket::SocketRelay;
using std::chrono::milliseconds;

// Counting this prefix picks out asserts raised in socket-relay alone, while RelayRig::Asserts
// counts those from any source.
const char kRelayAssert[] = "ASSERT FAILED: \tsocket/socket-relay:";

// True when the far end of fd has closed (a read gives end of file).
bool SeesEndOfFile(int fd, int limitMs = 3000) {
  auto end = Clock::now() + milliseconds(limitMs);
  while (Clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    // The short poll lets the loop look at its deadline every 10 ms; an interrupted poll is simply
    // tried again.
    if (poll(&p, 1, 10) <= 0) continue;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    // A peer that closes with unread data can show up as a connection reset instead of a zero
    // read, so errors other than EAGAIN count as closed too.
    if (n < 0 && errno != EAGAIN) return true;
  }
  return false;
}

// Everything a device end receives until it holds `size` bytes or the
// limit has passed.
std::string ReceiveBytes(const FakeOpener& device, size_t size, int limitMs = 5000) {
  std::string all;
  auto end = Clock::now() + milliseconds(limitMs);
  while (all.size() < size && Clock::now() < end) all += device.Receive(50);
  // The result can be short after a timeout, or longer than `size`, because the last Receive is
  // not capped by what is still missing. Callers compare the whole string, so stray extra bytes
  // show up as well.
  return all;
}

// Repeatable pseudo-random bytes: the same seed gives the same string, so lost, repeated or
// reordered data shows up in a comparison. Seed 0 starts x at 1, the first step makes it
// 1103527590, and its top byte is 65, 'A'.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // The high byte is taken because the low bits of this kind of generator repeat after very few
    // steps.
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A relay "Port" on a running event thread, with a stream socketpair
// opener for each side. It is destroyed on its thread.
class RelayRig {
 public:
  explicit RelayRig(bool lfToCrlf = false) : relay(new SocketRelay("Port", lfToCrlf)) {}
  // This body runs before any member is destroyed, so the loop and both openers still exist while
  // the relay closes its sides. Left to the unique_ptr, the relay would be destroyed on the test's
  // thread instead.
  ~RelayRig() {
    loop.Run([this] { relay.reset(); });
  }

  // Both calls go in one task, so no other task runs between configuring and starting. The relay
  // gets bare pointers, so the openers have to outlive it.
  void Start(const kv::socket::RawFdIf* l, const kv::socket::RawFdIf* r) {
    loop.Run([&] {
      relay->Configure(l, r);
      relay->Start(&*loop);
    });
  }
  void Start() { Start(&left, &right); }
  int Status() { return Ask<int>([&] { return relay->RequestDataLinkLayerStatus(); }); }
  // Evaluates a question on the event thread, so that reading relay state does not race with its
  // socket handling. The answer is captured by reference, which relies on Run returning only after
  // the task has finished.
  template <class T>
  T Ask(std::function<T()> question) {
    T answer{};
    loop.Run([&] { answer = question(); });
    return answer;
  }
  size_t Asserts() { return out.Count("ASSERT FAILED"); }

  // Declared first, so output is captured before the loop, openers and relay exist and until after
  // they are gone.
  CaptureStdout out;
  Loop loop;
  FakeOpener left{SOCK_STREAM, "left-dev"};
  FakeOpener right{SOCK_STREAM, "right-dev"};
  std::unique_ptr<SocketRelay> relay;
};

// Nothing is started here, so no event thread is needed. A relay without openers reports status 0.
TEST(SocketRelay, NamesItsEndpoints) {
  SocketRelay relay("Port", false);
  EXPECT_EQ(relay.Left().Name(), "PortLeft");
  EXPECT_EQ(relay.Right().Name(), "PortRight");
  EXPECT_EQ(relay.RequestDataLinkLayerStatus(), 0);
}

TEST(SocketRelay, CarriesBytesBothWays) {
  RelayRig rig;
  rig.Start();
  ASSERT_EQ(rig.Status(), 1);
  ASSERT_TRUE(rig.left.Send("hello\n"));
  EXPECT_EQ(ReceiveBytes(rig.right, 6), "hello\n");
  // The explicit length is needed because the text begins with a NUL, which would otherwise end
  // the string at once. The CR LF and the 0xff byte must pass unchanged.
  ASSERT_TRUE(rig.right.Send(std::string("\0\r\n\xff", 4)));
  EXPECT_EQ(ReceiveBytes(rig.left, 4), std::string("\0\r\n\xff", 4));

  // Much more than one read or one write, in both directions at once.
  const std::string toRight = Pattern(300000, 1);
  // A different seed and size make bytes that end up in the wrong direction visible.
  const std::string toLeft = Pattern(250000, 2);
  // The senders have their own threads so that this one can drain the far ends while sending is
  // still under way.
  std::thread leftDevice([&] { rig.left.Send(toRight); });
  std::thread rightDevice([&] { rig.right.Send(toLeft); });
  // The right end is drained completely before the left is read, so bytes waiting for the left
  // must not hold up those going right.
  const std::string atRight = ReceiveBytes(rig.right, toRight.size());
  const std::string atLeft = ReceiveBytes(rig.left, toLeft.size());
  leftDevice.join();
  rightDevice.join();
  // Comparing inside EXPECT_TRUE prints only the size on failure, not hundreds of kilobytes.
  EXPECT_TRUE(atRight == toRight) << atRight.size();
  EXPECT_TRUE(atLeft == toLeft) << atLeft.size();
  EXPECT_EQ(rig.left.Opens(), 1);
  EXPECT_EQ(rig.right.Opens(), 1);
  EXPECT_EQ(rig.Asserts(), 0u);
}

// Within a chunk, CR LF and LF CR each become one CR LF, a lone LF gains a CR, and a lone CR
// stays. So "\n\r\r" is read as the pair LF CR, giving "\r\n", followed by a lone "\r".
TEST(SocketRelay, ExpandsLineFeedsWhenAsked) {
  struct {
    std::vector<std::string> chunks;
    std::string written;
  } const cases[] = {
      {{"a\nb"}, "a\r\nb"},
      {{"\r\n"}, "\r\n"},
      {{"\n\r"}, "\r\n"},
      {{"\n\n"}, "\r\n\r\n"},
      {{"\n\r\n"}, "\r\n\r\n"},
      {{"\n\r\r"}, "\r\n\r"},
      {{"\r\n\r"}, "\r\n\r"},
      {{"\r\r\n"}, "\r\r\n"},
      {{"line\r\n", "next\n"}, "line\r\nnext\r\n"},
      // Each chunk starts afresh.
      {{"a\r", "\nb"}, "a\r\r\nb"},
      {{"a\n", "\rb"}, "a\r\n\rb"},
  };
  RelayRig rig(true);
  rig.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Handing chunks straight to the right side fixes their boundaries; a stream socket could
    // merge two sends into one read and change the expected result.
    rig.loop.Run([&] {
      for (const std::string& chunk : c.chunks)
        rig.relay->Right().DataFromRemote(chunk.data(), static_cast<unsigned>(chunk.size()));
    });
    EXPECT_EQ(ReceiveBytes(rig.right, c.written.size()), c.written);
    // Nothing may follow the expected bytes, and a leftover would otherwise spill into the next
    // case, since all cases share one rig.
    EXPECT_EQ(rig.right.Receive(20), "");
  }
  // Read on one side, expanded on the other.
  ASSERT_TRUE(rig.right.Send("x\ny"));
  EXPECT_EQ(ReceiveBytes(rig.left, 4), "x\r\ny");
}

// The input holds both a lone LF and an LF CR pair; with expansion on it would arrive as
// "a\r\nb\r\n".
TEST(SocketRelay, LeavesLineFeedsAloneByDefault) {
  RelayRig rig;
  rig.Start();
  ASSERT_TRUE(rig.left.Send("a\nb\n\r"));
  EXPECT_EQ(ReceiveBytes(rig.right, 5), "a\nb\n\r");
}

TEST(SocketRelay, DropsWhatASideThatIsClosedCannotTake) {
  RelayRig rig;
  // Set before Start so that the very first open fails and the right side begins closed.
  rig.right.FailOpens(FakeOpener::kAlways);
  rig.Start();
  EXPECT_EQ(rig.Status(), 2);
  const std::string dropped = "PortRight: dropping data, no fd\n";
  ASSERT_TRUE(rig.left.Send("lost"));
  // Waiting for the log line ensures that "lost" has been dropped before the side is opened
  // further down.
  ASSERT_TRUE(WaitUntil([&] { return rig.out.Count(dropped) == 1; }));
  // A side that streams on does not fill the log.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.left.Send("more lost bytes"));
  // The round trip and the pause give the relay time to read the burst before the lines are
  // counted.
  rig.loop.Run([] {});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(rig.out.Count(dropped), 1u);

  rig.right.FailOpens(0);
  // Configuring a side of a started relay opens it immediately, without waiting for the retry
  // time.
  rig.loop.Run([&] { rig.relay->Right().Configure(&rig.right); });
  EXPECT_EQ(rig.Status(), 1);
  // Data dropped while the side was closed is gone, not queued for the next link.
  EXPECT_EQ(rig.right.Receive(100), "");
  ASSERT_TRUE(rig.left.Send("after"));
  EXPECT_EQ(ReceiveBytes(rig.right, 5), "after");

  // Closed again, the first loss is told again.
  rig.loop.Run([&] { rig.relay->Right().Configure(nullptr); });
  ASSERT_TRUE(rig.left.Send("lost again"));
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count(dropped) == 2; }));
  EXPECT_EQ(rig.out.Count("PortLeft: dropping"), 0u);
}

// The relay's status is 0 while either side lacks an opener, 1 when both are open, and 2 when both
// have openers but are not both open.
TEST(SocketRelay, ReportsTheStateOfBothSides) {
  RelayRig rig;
  EXPECT_EQ(rig.Status(), 0);
  // Configured, not started.
  rig.loop.Run([&] { rig.relay->Configure(&rig.left, &rig.right); });
  EXPECT_EQ(rig.Status(), 2);
  // Configuring before Start only stores the opener; nothing is opened yet.
  EXPECT_EQ(rig.left.Opens(), 0);
  rig.loop.Run([&] { rig.relay->Start(&*rig.loop); });
  EXPECT_EQ(rig.Status(), 1);
  EXPECT_EQ(rig.Ask<int>([&] { return rig.relay->Left().RequestDataLinkLayerStatus(); }), 1);
  // One side without an opener.
  rig.loop.Run([&] { rig.relay->Right().Configure(nullptr); });
  EXPECT_EQ(rig.Status(), 0);
  EXPECT_EQ(rig.Ask<int>([&] { return rig.relay->Right().RequestDataLinkLayerStatus(); }), 0);
  // Both configured, one failing to open.
  rig.right.FailOpens(FakeOpener::kAlways);
  rig.loop.Run([&] { rig.relay->Right().Configure(&rig.right); });
  EXPECT_EQ(rig.Status(), 2);
  EXPECT_EQ(rig.out.Count("PortRight: failed to open right-dev: Connection refused\n"), 1u);
  rig.loop.Run([&] { rig.relay->Stop(); });
  // Stop keeps the openers, so the status is 2 and not 0.
  EXPECT_EQ(rig.Status(), 2);
  EXPECT_EQ(rig.Asserts(), 0u);
}

TEST(SocketRelay, ConfiguringOneNullOpenerClosesBothSides) {
  RelayRig rig;
  rig.Start();
  // Both descriptors are fetched while the links are up, so the checks below watch exactly these
  // connections.
  const int leftDevice = rig.left.Peer();
  const int rightDevice = rig.right.Peer();
  rig.loop.Run([&] { rig.relay->Configure(&rig.left, nullptr); });
  EXPECT_TRUE(SeesEndOfFile(leftDevice));
  EXPECT_TRUE(SeesEndOfFile(rightDevice));
  EXPECT_EQ(rig.Status(), 0);
  // The left side was given a valid opener, yet it reports 0: a null on either side leaves the
  // whole pair unconfigured.
  EXPECT_EQ(rig.Ask<int>([&] { return rig.relay->Left().RequestDataLinkLayerStatus(); }), 0);
  EXPECT_EQ(rig.left.Opens(), 1);
  // Configured again, both open.
  rig.loop.Run([&] { rig.relay->Configure(&rig.left, &rig.right); });
  EXPECT_EQ(rig.Status(), 1);
  ASSERT_TRUE(rig.left.Send("again"));
  EXPECT_EQ(ReceiveBytes(rig.right, 5), "again");
}

TEST(SocketRelay, RetriesAFailedOpenEveryTenSeconds) {
  RelayRig rig;
  rig.right.FailOpens(FakeOpener::kAlways);
  rig.Start();
  const std::string failure = "PortRight: failed to open right-dev: Connection refused\n";
  EXPECT_EQ(rig.out.Count(failure), 1u);
  // The failed open must not be repeated before the retry interval has passed.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(rig.out.Count(failure), 1u);

  // Shifting the clock by one interval replaces a real ten-second wait, and the empty task gives
  // the event thread a turn under the new time.
  SetClockOffsetMilliSeconds(SocketEndPoint::kReopenRetryMs);
  rig.loop.Run([] {});
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count(failure) == 2; }));

  rig.right.FailOpens(0);
  SetClockOffsetMilliSeconds(2 * SocketEndPoint::kReopenRetryMs);
  rig.loop.Run([] {});
  EXPECT_TRUE(WaitUntil([&] { return rig.Status() == 1; }));
  EXPECT_EQ(rig.out.Count(failure), 2u);
  // Failed attempts count as opens: the first one, the failed retry, and the retry that succeeded.
  EXPECT_EQ(rig.right.Opens(), 3);
  EXPECT_EQ(rig.left.Opens(), 1);
  ASSERT_TRUE(rig.left.Send("through"));
  EXPECT_EQ(ReceiveBytes(rig.right, 7), "through");
}

TEST(SocketRelay, ASideThatClosesIsOpenedAgain) {
  RelayRig rig;
  rig.Start();
  rig.left.HangUp();
  // The new far end is awaited along with the open count, because the next Send needs it.
  ASSERT_TRUE(WaitUntil([&] { return rig.left.Opens() == 2 && rig.left.Peer() >= 0; }));
  EXPECT_EQ(rig.Status(), 1);
  EXPECT_EQ(rig.right.Opens(), 1);
  ASSERT_TRUE(rig.left.Send("new link"));
  EXPECT_EQ(ReceiveBytes(rig.right, 8), "new link");
  ASSERT_TRUE(rig.right.Send("answer"));
  EXPECT_EQ(ReceiveBytes(rig.left, 6), "answer");

  // While the side is away, what the other side sends is dropped.
  rig.right.FailOpens(FakeOpener::kAlways);
  // Opens are made to fail before the hang-up, since the relay reopens a closed side at once and
  // would otherwise succeed.
  rig.right.HangUp();
  ASSERT_TRUE(WaitUntil([&] { return rig.out.Count("PortRight: failed to open") == 1; }));
  ASSERT_TRUE(rig.left.Send("nobody"));
  EXPECT_TRUE(WaitUntil([&] { return rig.out.Count("PortRight: dropping data, no fd") == 1; }));
  EXPECT_EQ(rig.Asserts(), 0u);
}

// Each row injects a write result and errno on the right side. An error or a zero result is logged
// and reopens the side, while EINTR and EAGAIN are retried silently on the same descriptor.
TEST(SocketRelay, WriteResults) {
  struct {
    const char* what;
    int result;
    int err;
    const char* line;
    bool reopens;
  } const cases[] = {
      {"error", -1, EIO, "SocketEndPoint PortRight: write error: Input/output error\n", true},
      {"end of file", 0, 0, "SocketIOEndPoint PortRight: write error, EOF \n", true},
      {"interrupted", -1, EINTR, nullptr, false},
      {"full", -1, EAGAIN, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case starts the open and log counts from zero.
    RelayRig rig;
    rig.Start();
    rig.right.FailWrite(c.result, c.err);
    ASSERT_TRUE(rig.left.Send("kept"));
    if (c.reopens) {
      ASSERT_TRUE(WaitUntil([&] { return rig.right.Opens() == 2; }));
      // Only the reopening cases have a line, so the null ones never reach Count.
      EXPECT_EQ(rig.out.Count(c.line), 1u);
    }
    // The bytes stay buffered for the side, also across its reopen.
    EXPECT_EQ(ReceiveBytes(rig.right, 4), "kept");
    EXPECT_EQ(rig.right.Opens(), c.reopens ? 2 : 1);
    EXPECT_EQ(rig.out.Count("write error"), c.reopens ? 1u : 0u);
    EXPECT_EQ(rig.Asserts(), 0u);
  }
}

TEST(SocketRelay, ASlowSideHoldsTheFastOneBack) {
  RelayRig rig;
  rig.Start();
  // Far more than the socket buffers and the relay's buffer together.
  const std::string bytes = Pattern(6 * 1024 * 1024, 3);
  // Atomic because this thread reads the progress while the writer is still updating it.
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    const int device = rig.left.Peer();
    // A send may take only part of the block, so the position advances by what was accepted. Once
    // the buffers are full, send blocks, and that is the stall being measured.
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = send(device, bytes.data() + at, std::min<size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      sent = at;
    }
  });
  // The right device reads nothing for a while: the writer stalls, and the
  // relay holds no more than its limit for the right side.
  std::this_thread::sleep_for(milliseconds(300));
  const size_t stalled = sent.load();
  std::this_thread::sleep_for(milliseconds(200));
  // An unchanged count shows that the writer has stalled, and the next check rules out that it had
  // merely finished.
  EXPECT_EQ(sent.load(), stalled);
  EXPECT_LT(stalled, bytes.size());
  const size_t pending = rig.Ask<size_t>([&] { return rig.relay->Right().TxPending(); });
  EXPECT_GE(pending, SocketEndPoint::kTxHoldLimit);
  // The pending bytes may exceed the hold limit by at most two reads.
  EXPECT_LE(pending, SocketEndPoint::kTxHoldLimit + 2 * SocketEndPoint::kReadSize);
  // The event thread still serves its other work.
  rig.loop.Run([] {});

  const std::string received = ReceiveBytes(rig.right, bytes.size(), 30000);
  // Joined only after the right side has been drained; earlier, the writer would still be blocked
  // in send and the join would not return.
  writer.join();
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
  EXPECT_EQ(rig.left.Opens(), 1);
  EXPECT_EQ(rig.right.Opens(), 1);
  EXPECT_EQ(rig.out.Count("write error"), 0u);
}

TEST(SocketRelay, AFloodIntoAClosedSideLeavesTheThreadFree) {
  RelayRig rig;
  rig.right.FailOpens(FakeOpener::kAlways);
  rig.Start();
  std::atomic<bool> flooding{true};
  const int device = rig.left.Peer();
  std::thread flood([&] {
    // The sends do not wait and their results are ignored, so the thread keeps pushing and notices
    // promptly when the flag is cleared.
    const std::string chunk(4096, 'f');
    while (flooding) send(device, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 5; ++i) {
    auto before = Clock::now();
    // Times an empty task's round trip. A relay that kept reading until the flooded socket was
    // empty might never get back to its queue.
    rig.loop.Run([] {});
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - before).count(), 2000);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(rig.out.Count("PortRight: dropping data, no fd"), 1u);
}

// A listening socket on 127.0.0.1 and a port of the system's choice.
class Listener {
 public:
  // The zeroed address asks for port 0, so bind lets the system choose and getsockname reads the
  // choice back. If any step fails, port stays 0, which the test checks.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  // Closes only the listening socket; connections returned by Accept belong to the caller.
  ~Listener() { close(fd); }
  // The next connection, or -1 after the limit.
  int Accept(int limitMs = 3000) const {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return -1;
    return accept(fd, nullptr, nullptr);
  }

  unsigned short port = 0;

 private:
  int fd = -1;
};

// The counterpart of ReceiveBytes for a plain descriptor. It also stops early on end of file or an
// error, and may return more than `size` because it reads up to 4096 bytes at a time.
std::string ReceiveFrom(int fd, size_t size, int limitMs = 5000) {
  std::string all;
  auto end = Clock::now() + milliseconds(limitMs);
  char buffer[4096];
  while (all.size() < size && Clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

TEST(SocketRelay, JoinsADeviceAndALoopbackTcpConnection) {
  // As in the programs: a write to a closed connection is an error, not
  // a signal.
  signal(SIGPIPE, SIG_IGN);
  Listener server;
  ASSERT_NE(server.port, 0);
  // Declared before the rig so that it is destroyed after the relay that points to it.
  kv::socket::utils::TCPInitiatorFd tcp("127.0.0.1", server.port);
  RelayRig rig(true);
  rig.Start(&rig.left, &tcp);
  // Start can return before this call because the kernel completes the connection in the listen
  // backlog.
  int connection = server.Accept();
  ASSERT_GE(connection, 0);
  EXPECT_EQ(rig.Status(), 1);

  ASSERT_TRUE(rig.left.Send("AT\n"));
  EXPECT_EQ(ReceiveFrom(connection, 4), "AT\r\n");
  // The CR LF is already a pair, so expansion leaves the length alone. It sits near the start,
  // away from later chunk boundaries, where a split between CR and LF would add a second CR.
  const std::string reply = "OK\r\n" + std::string(5000, 'r');
  ASSERT_EQ(send(connection, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(ReceiveBytes(rig.left, reply.size()), reply);

  // The server hangs up: the relay connects again at once.
  close(connection);
  connection = server.Accept();
  ASSERT_GE(connection, 0);
  // The server can accept before the relay has marked the side open, and data sent in that gap
  // could be dropped.
  EXPECT_TRUE(WaitUntil([&] { return rig.Status() == 1; }));
  ASSERT_TRUE(rig.left.Send("again\n"));
  EXPECT_EQ(ReceiveFrom(connection, 7), "again\r\n");
  close(connection);
  EXPECT_EQ(rig.Asserts(), 0u);
}

// An endpoint outside a relay has no opposite side. Start logs one assert but carries on, so the
// endpoint opens and reports status 1.
TEST(SocketEndPoint, StartWithoutAPeerIsAMisuse) {
  CaptureStdout out;
  Loop loop;
  FakeOpener opener(SOCK_STREAM, "dev");
  std::unique_ptr<SocketEndPoint> lonely(new SocketEndPoint("Lonely", false));
  loop.Run([&] {
    lonely->Configure(&opener);
    lonely->Start(&*loop);
  });
  EXPECT_EQ(out.Count(kRelayAssert), 1u);
  EXPECT_EQ(lonely->RequestDataLinkLayerStatus(), 1);
  // What it reads goes nowhere.
  ASSERT_TRUE(opener.Send("nowhere"));
  // Gives the event thread a turn; the final assert count shows that reading without a peer raises
  // no further assert.
  loop.Run([] {});
  const int device = opener.Peer();
  // Destroyed on the event thread, like the relay in RelayRig, and this alone must close the
  // descriptor.
  loop.Run([&] { lonely.reset(); });
  EXPECT_TRUE(SeesEndOfFile(device));
  EXPECT_EQ(out.Count(kRelayAssert), 1u);
}

TEST(SocketRelay, StopClosesBothSidesAndAStartOpensThemAgain) {
  RelayRig rig;
  rig.Start();
  const int leftDevice = rig.left.Peer();
  const int rightDevice = rig.right.Peer();
  // The second Stop finds both sides already closed and must do nothing.
  rig.loop.Run([&] {
    rig.relay->Stop();
    rig.relay->Stop();
  });
  EXPECT_TRUE(SeesEndOfFile(leftDevice));
  EXPECT_TRUE(SeesEndOfFile(rightDevice));
  EXPECT_EQ(rig.Status(), 2);
  // The openers survived Stop, so Start needs no new Configure.
  rig.loop.Run([&] { rig.relay->Start(&*rig.loop); });
  EXPECT_EQ(rig.Status(), 1);
  EXPECT_EQ(rig.left.Opens(), 2);
  ASSERT_TRUE(rig.right.Send("back"));
  EXPECT_EQ(ReceiveBytes(rig.left, 4), "back");
  // Starting twice is a misuse that changes nothing.
  rig.loop.Run([&] { rig.relay->Left().Start(&*rig.loop); });
  EXPECT_EQ(rig.out.Count(kRelayAssert), 1u);
  // The count stays at 2, so the refused Start did not replace the working link.
  EXPECT_EQ(rig.left.Opens(), 2);
}

}  // namespace
}  // namespace kv_test
