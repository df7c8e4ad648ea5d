// Serial channels on a pseudo-terminal. A pty refuses the modem-control
// requests, so a recording stand-in answers them where a test needs lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "socket/serial-socket-fd.h"
#include "utils/modem-lines.h"
#include "utils/stdout-capture.h"

namespace {

using kv::socket::utils::SerialSocketFd;
using kv::socket::utils::SerialSocketWithControlFd;
using Clock = std::chrono::steady_clock;

// Opens serial channels on a pseudo-terminal and checks the terminal settings, the traffic, the
// error numbers and the modem-control calls that result. The Pty fixture holds both ends of the
// pair, and its SetUp routes control requests to FakeModemControl, which answers from and records
// into the FakeLine that `line` points to. A test prepares that FakeLine, usually opens a channel
// through Open, and then looks at the recorded calls or the master end. Each recorded call carries
// its time, so the handshake test can check the pauses as well as the order.
struct LineCall {
  unsigned long request;
  int bits;
  Clock::time_point at;

  // Leaves the time out, so that an expected call made by Call, which has no real time, equals a
  // recorded one.
  bool operator==(const LineCall& other) const { return request == other.request && bits == other.bits; }
};

std::ostream& operator<<(std::ostream& out, const LineCall& call) {
  const char* name = call.request == TIOCMGET   ? "GET"
                     : call.request == TIOCMBIS ? "BIS"
                     : call.request == TIOCMBIC ? "BIC"
                                                : "?";
  return out << name << " " << call.bits;
}

LineCall Call(unsigned long request, int bits) { return {request, bits, {}}; }

// The stand-in for the line: TIOCMGET reports `reported`; every request is
// recorded with its time. While the device is held in reset (DTR dropped)
// it may chatter on the line.
struct FakeLine {
  std::vector<LineCall> calls;
  int reported = 0;
  bool fail = false;
  int master = -1;
  std::string chatterOnReset;
};
FakeLine* line = nullptr;

int FakeModemControl(int, unsigned long request, int& bits) {
  // For TIOCMGET `bits` is an output, so the reported state is recorded in its place. Recording
  // comes before the failure check, so refused requests are listed too.
  line->calls.push_back({request, request == TIOCMGET ? line->reported : bits, Clock::now()});
  if (line->fail) {
    errno = ENOTTY;
    return -1;
  }
  if (request == TIOCMGET) bits = line->reported;
  // The chatter is written before the request returns, so it is sent while DTR is still down.
  // Clearing RTS alone does not trigger it.
  if (request == TIOCMBIC && (bits & TIOCM_DTR) != 0 && !line->chatterOnReset.empty()) {
    EXPECT_EQ(write(line->master, line->chatterOnReset.data(), line->chatterOnReset.size()),
              static_cast<ssize_t>(line->chatterOnReset.size()));
  }
  return 0;
}

// Needs a non-blocking descriptor and consumes the byte it finds. An error other than EAGAIN
// counts as pending, so a broken descriptor cannot pass for an empty line.
bool Pending(int fd) {
  char byte;
  ssize_t n = read(fd, &byte, 1);
  return n > 0 || (n < 0 && errno != EAGAIN);
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    // No echo from the far end, so the master reads only what is written.
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    fake.master = master;
    line = &fake;
    kv::orn::set_modem_control(FakeModemControl);
  }

  void TearDown() override {
    kv::orn::set_modem_control(nullptr);
    line = nullptr;
    for (int fd : opened) {
      // Tests that close a channel themselves leave its number in `opened`, hence the check.
      if (IsOpen(fd)) close(fd);
    }
    close(slave);
    close(master);
  }

  // ASSERT cannot be used in a function that returns a value, so the caller must check the
  // descriptor before going on.
  int Open(const SerialSocketFd& opener) {
    int err = 0;
    int fd = opener.OpenFd(err);
    EXPECT_GE(fd, 0) << strerror(err);
    if (fd >= 0) opened.push_back(fd);
    return fd;
  }

  // The calls after open_serial's own raising of DTR.
  std::vector<LineCall> HandshakeCalls() const {
    std::vector<LineCall> calls = fake.calls;
    EXPECT_FALSE(calls.empty());
    // An empty record has already failed the test above; this keeps front() and erase() off an
    // empty vector.
    if (!calls.empty()) {
      EXPECT_EQ(calls.front(), Call(TIOCMBIS, TIOCM_DTR));
      calls.erase(calls.begin());
    }
    return calls;
  }

  void MasterWrites(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The master end blocks when nothing is waiting, so `count` must not exceed what has been
  // written to the line.
  std::string MasterReads(size_t count) {
    std::string got;
    char buffer[256];
    for (int tries = 0; tries < 100 && got.size() < count; ++tries) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  int master = -1;
  int slave = -1;
  std::string path;
  FakeLine fake;
  std::vector<int> opened;
};

TEST(SerialName, IsTheFileNamePartOfThePath) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/dev/ttyS0", "ttyS0"},
      {"/dev/serial/by-id/usb-modem-if00", "usb-modem-if00"},
      {"ttyUSB2", "ttyUSB2"},
      {"/dev/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerialSocketFd(c.path, 0).Name(), c.name) << c.path;
    EXPECT_EQ(SerialSocketWithControlFd(c.path, 0).Name(), c.name) << c.path;
  }
  SerialSocketFd opener("/dev/ttyS0", 0);
  // The name must follow the new path, not stay as it was at construction.
  opener.SetPath("/dev/ttyUSB1", B9600);
  EXPECT_EQ(opener.Name(), "ttyUSB1");
}

TEST(SerialOpen, FailuresGiveTheErrorNumber) {
  const struct {
    const char* path;
    unsigned speedCode;
    int err;
  } cases[] = {
      {"", 0, ENOKEY},
      {"/dev/kv-no-such-tty", 0, ENOENT},
      {"/dev/null", 0, ENOTTY},
  };
  for (const auto& c : cases) {
    int err = 0;
    EXPECT_EQ(SerialSocketFd(c.path, c.speedCode).OpenFd(err), -1) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    // Reset, so that the number left by the first class cannot satisfy the check on the second.
    err = 0;
    EXPECT_EQ(SerialSocketWithControlFd(c.path, c.speedCode).OpenFd(err), -1) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
}

TEST_F(Pty, ASpeedCodeThatIsNoneIsRefused) {
  int err = 0;
  // The path is a working pty, so the refusal can only come from the speed code.
  EXPECT_EQ(SerialSocketFd(path, 12345).OpenFd(err), -1);
  EXPECT_EQ(err, EINVAL);
}

TEST_F(Pty, OpensRawEightBitsNoParityOneStopBitNonBlocking) {
  // A speed code of 0 selects 19200; the others are used as they are.
  const struct {
    unsigned speedCode;
    speed_t speed;
  } cases[] = {
      {0, B19200},
      {B9600, B9600},
      {B115200, B115200},
  };
  for (const auto& c : cases) {
    SerialSocketFd opener(path, c.speedCode);
    int fd = Open(opener);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.speedCode;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.speedCode;
    // The mask takes in the whole size field and the parity, stop-bit and flow-control flags, so
    // equality with CS8 alone also proves those flags are off.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    opener.CloseFd(fd);
    EXPECT_FALSE(IsOpen(fd));
  }
}

TEST_F(Pty, OpenDiscardsPendingInputThenReadsAndWritesTheLine) {
  // Waiting on the line before the channel is opened; the open itself must throw it away.
  MasterWrites(std::string(200, 's'));
  SerialSocketFd opener(path, 0);
  int fd = Open(opener);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Pending(fd));

  MasterWrites("fresh");
  char buffer[16];
  EXPECT_EQ(opener.Read(fd, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "fresh");
  // The five bytes have been read, so the next read must report EAGAIN at once instead of
  // blocking.
  errno = 0;
  EXPECT_EQ(opener.Read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);

  EXPECT_EQ(opener.Write(fd, "AT\r", 3), 3);
  EXPECT_EQ(MasterReads(3), "AT\r");
  // The plain opener may raise DTR once at most; any further request would mean it ran a
  // handshake.
  EXPECT_TRUE(fake.calls.empty() || fake.calls == std::vector<LineCall>{Call(TIOCMBIS, TIOCM_DTR)});
}

TEST_F(Pty, CloseOfANegativeFdDoesNothing) {
  SerialSocketFd(path, 0).CloseFd(-1);
  SerialSocketWithControlFd(path, 0).CloseFd(-1);
  // Closing a valid descriptor of the second class does move the lines, so an empty record shows
  // that the negative one is caught first.
  EXPECT_TRUE(fake.calls.empty());
}

// How the handshake treats each state of the lines it finds.
TEST_F(Pty, HandshakeSetsDTRClearsRTSThenPulsesDTR) {
  const int dtr = TIOCM_DTR;
  const int rts = TIOCM_RTS;
  const struct {
    int reported;
    std::vector<LineCall> first;  // before the pulse
    std::string messages;
  } cases[] = {
      {rts, {Call(TIOCMBIS, dtr), Call(TIOCMBIC, rts)},
       "Setting the DTR control line\nClearing the RTS control line\n"},
      {0, {Call(TIOCMBIS, dtr)}, "Setting the DTR control line\n"},
      {dtr | rts, {Call(TIOCMBIC, rts)}, "Clearing the RTS control line\n"},
      {dtr, {}, ""},
      {dtr | TIOCM_CTS | TIOCM_CAR, {}, ""},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    fake.reported = c.reported;
    SerialSocketWithControlFd opener(path, 0);
    StdoutCapture out;
    Clock::time_point start = Clock::now();
    int fd = Open(opener);
    Clock::time_point end = Clock::now();
    ASSERT_GE(fd, 0);

    // For `rts` the full list is GET, BIS DTR, BIC RTS, BIC DTR, BIS DTR. For `dtr`, where nothing
    // needs correcting, it is GET, BIC DTR, BIS DTR.
    std::vector<LineCall> expected = {Call(TIOCMGET, c.reported)};
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    expected.push_back(Call(TIOCMBIC, dtr));
    expected.push_back(Call(TIOCMBIS, dtr));
    std::vector<LineCall> calls = HandshakeCalls();
    ASSERT_EQ(calls, expected) << c.reported;

    std::string messages;
    std::string name = opener.Name();
    for (const char* m : {"Setting the DTR control line\n", "Clearing the RTS control line\n"}) {
      if (c.messages.find(m) != std::string::npos) messages += name + ": " + m;
    }
    EXPECT_EQ(out.Text(), messages) << c.reported;

    using std::chrono::milliseconds;
    // The pulse is the last two calls, whatever corrections came before it.
    const LineCall& drop = calls[calls.size() - 2];
    const LineCall& raise = calls.back();
    if (!c.first.empty()) {
      // Call 0 is the GET, so the index `first.size()` is the last correction: with two
      // corrections that is call 2, and the drop is call 3.
      EXPECT_GE(drop.at - calls[c.first.size()].at, milliseconds(40)) << c.reported;
    }
    EXPECT_GE(raise.at - drop.at, milliseconds(100)) << c.reported;
    EXPECT_GE(end - raise.at, milliseconds(40)) << c.reported;
    // The pauses add up to 40 + 100 + 40 = 180 ms, or 140 without the one after the corrections.
    // Only lower bounds are checked, so a slow machine does not fail the test.
    EXPECT_GE(end - start, milliseconds(c.first.empty() ? 140 : 180)) << c.reported;
  }
}

TEST_F(Pty, HandshakeDiscardsWhatTheDeviceSaysWhileItWakes) {
  // With DTR up and RTS down nothing needs correcting, and the handshake goes straight to the
  // pulse that sets off the chatter.
  fake.reported = TIOCM_DTR;
  fake.chatterOnReset = "\r\nBOOT v1.0\r\n";
  MasterWrites("stale");
  SerialSocketWithControlFd opener(path, 0);
  int fd = Open(opener);
  ASSERT_GE(fd, 0);
  // "stale" was there before the open and the boot text came during the pulse, so input must be
  // discarded after DTR has dropped, not just at the start.
  EXPECT_FALSE(Pending(fd));
}

TEST_F(Pty, HandshakeGoesOnWhenTheLinesCannotBeReached) {
  // The pty itself refuses every modem-control request.
  kv::orn::set_modem_control(nullptr);
  SerialSocketWithControlFd opener(path, 0);
  StdoutCapture out;
  int fd = Open(opener);
  ASSERT_GE(fd, 0);
  const std::string name = opener.Name();
  // With the state unknown no correction is reported; the failures are those of the GET and of the
  // two halves of the pulse, in that order, and the open still succeeds.
  EXPECT_EQ(out.Text(), name + ": failed to get control lines \n" + name + ": failed to clear control lines \n" +
                            name + ": failed to assert control lines \n");
  EXPECT_EQ(opener.Write(fd, "x", 1), 1);
  EXPECT_EQ(MasterReads(1), "x");
}

TEST_F(Pty, CloseLeavesDTRUpAndRTSDown) {
  fake.reported = TIOCM_DTR;
  SerialSocketWithControlFd opener(path, 0);
  int fd = Open(opener);
  ASSERT_GE(fd, 0);
  // Forgets the calls of the open, so that only those of the close are compared.
  fake.calls.clear();
  opener.CloseFd(fd);
  EXPECT_EQ(fake.calls, (std::vector<LineCall>{Call(TIOCMBIS, TIOCM_DTR), Call(TIOCMBIC, TIOCM_RTS)}));
  EXPECT_FALSE(IsOpen(fd));
}

TEST_F(Pty, ControlLinesMapOntoTheModemBits) {
  SerialSocketWithControlFd opener(path, 0);
  int fd = slave;
  const struct {
    int reported;
    unsigned lines;
  } reads[] = {
      {0, 0}, {TIOCM_DTR, 1}, {TIOCM_RTS, 2}, {TIOCM_DTR | TIOCM_RTS, 3}, {TIOCM_RTS | TIOCM_CTS | TIOCM_RNG, 2},
  };
  for (const auto& r : reads) {
    fake.reported = r.reported;
    // 99 is no expected result, so the call must write its answer even when that is 0.
    unsigned lines = 99;
    EXPECT_TRUE(opener.GetControlLine(fd, lines));
    // Bit 1 is DTR and bit 2 is RTS; other modem bits are dropped, so RTS with CTS and RNG reads
    // as 2.
    EXPECT_EQ(lines, r.lines) << r.reported;
  }

  const struct {
    unsigned mask;
    int bits;
  } writes[] = {{0, 0}, {1, TIOCM_DTR}, {2, TIOCM_RTS}, {3, TIOCM_DTR | TIOCM_RTS}};
  // A mask of 0 is valid and still makes a request, with no bits in it.
  for (const auto& w : writes) {
    fake.calls.clear();
    EXPECT_TRUE(opener.AssertControlLines(fd, w.mask));
    EXPECT_TRUE(opener.ClearControlLines(fd, w.mask));
    EXPECT_EQ(fake.calls, (std::vector<LineCall>{Call(TIOCMBIS, w.bits), Call(TIOCMBIC, w.bits)})) << w.mask;
  }
}

TEST_F(Pty, BadMasksAndNegativeFdsAreRefused) {
  SerialSocketWithControlFd opener(path, 0);
  {
    StdoutCapture out;
    EXPECT_FALSE(opener.AssertControlLines(slave, 4));
    // 7 includes both known lines, yet the one unknown bit has the whole mask refused.
    EXPECT_FALSE(opener.ClearControlLines(slave, 7));
    std::string text = out.Text();
    // The first message must open the output and a second must follow it, one for each refused
    // mask.
    EXPECT_EQ(text.find("ASSERT FAILED"), 0u) << text;
    EXPECT_NE(text.find("ASSERT FAILED", 1), std::string::npos) << text;
  }
  // A new capture, so that the assertion messages above do not count: a negative descriptor is
  // refused without a word.
  StdoutCapture out;
  unsigned lines = 0;
  EXPECT_FALSE(opener.GetControlLine(-1, lines));
  EXPECT_FALSE(opener.AssertControlLines(-1, 1));
  EXPECT_FALSE(opener.ClearControlLines(-1, 1));
  EXPECT_EQ(out.Text(), "");
  // Covers the bad masks too: none of the refused calls reached the line.
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Pty, FailedControlRequestsArePrinted) {
  // Every request now returns -1 with ENOTTY; each method must return false and print its own
  // message.
  fake.fail = true;
  SerialSocketWithControlFd opener(path, 0);
  StdoutCapture out;
  unsigned lines = 0;
  EXPECT_FALSE(opener.GetControlLine(slave, lines));
  EXPECT_FALSE(opener.AssertControlLines(slave, 1));
  EXPECT_FALSE(opener.ClearControlLines(slave, 2));
  const std::string name = opener.Name();
  EXPECT_EQ(out.Text(), name + ": failed to get control lines \n" + name + ": failed to assert control lines \n" +
                            name + ": failed to clear control lines \n");
}

}  // namespace
