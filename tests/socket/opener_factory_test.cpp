// Channel openers from their text forms.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "socket/serial-socket-fd.h"
#include "socket/socket-opener-factory.h"
#include "socket/tcp-initiator-fd.h"

namespace {

using kv::socket::RawFdIf;
using kv::socket::utils::SerialSocketFd;
using kv::socket::utils::SerialSocketWithControlFd;
using kv::socket::utils::SocketOpenerFactory;
using kv::socket::utils::TCPInitiatorFd;

// Checks how SocketOpenerFactory turns a text into a channel opener, first by the type and name of
// the result and then by opening it. One table pairs each text with the kind expected, where kNone
// stands for a null return. The other two tests use a pseudo-terminal and a loopback listener, so
// that the rate and the port taken from the text show up in a real channel.
enum Kind { kNone, kSerial, kTCP };

TEST(SocketOpenerFactory, TextForms) {
  const struct {
    const char* spec;
    Kind kind;
    const char* name;
  } cases[] = {
      {"/dev/ttyS1:115200", kSerial, "ttyS1"},
      {"/dev/ttyUSB0:9600", kSerial, "ttyUSB0"},
      {"/dev/serial/by-id/usb-modem:300", kSerial, "usb-modem"},
      {"/ttyS0:19200", kSerial, "ttyS0"},
      {"/dev/ttyS1:1800", kNone, ""},  // not a listed rate
      {"/dev/ttyS1:0", kNone, ""},
      {"/dev/ttyS1", kNone, ""},
      {"/dev/ttyS1:", kNone, ""},
      {"/dev/ttyS1:fast", kNone, ""},
      {"/dev/tty:S1:9600", kNone, ""},  // split at the first ':'
      {"/dev/ttyS1:9600baud", kNone, ""},
      {"/dev/ttyS1: 9600", kNone, ""},
      {"/dev/ttyS1:+9600", kNone, ""},
      {"/dev/ttyS1:4294976896", kNone, ""},  // 2^32 + 9600
      {"10.255.255.253:2023", kTCP, "10.255.255.253:2023"},
      {"127.0.0.1:1", kTCP, "127.0.0.1:1"},
      {"127.0.0.1:65535", kTCP, "127.0.0.1:65535"},
      {"127.0.0.1:00023", kTCP, "127.0.0.1:23"},
      {":2023", kTCP, ":2023"},
      {"module:2023", kTCP, "module:2023"},
      {"10.0.0.1:0", kNone, ""},
      {"10.0.0.1:65536", kNone, ""},
      {"10.0.0.1:65559", kNone, ""},  // 65536 + 23
      {"10.0.0.1:-1", kNone, ""},
      {"10.0.0.1:", kNone, ""},
      {"10.0.0.1:2023x", kNone, ""},
      {"10.0.0.1:20:23", kNone, ""},
      {"10.0.0.1", kNone, ""},
      {"", kNone, ""},
      {"dev/ttyS1:9600", kTCP, "dev/ttyS1:9600"},  // not a path, so a host
  };
  for (const auto& c : cases) {
    std::unique_ptr<RawFdIf> opener(SocketOpenerFactory(c.spec));
    switch (c.kind) {
      case kNone:
        EXPECT_EQ(opener, nullptr) << c.spec;
        break;
      case kSerial:
        // An ASSERT, since the lines below dereference the opener.
        ASSERT_NE(opener, nullptr) << c.spec;
        EXPECT_NE(dynamic_cast<SerialSocketFd*>(opener.get()), nullptr) << c.spec;
        // The class with control lines derives from SerialSocketFd, so the cast above would
        // succeed for it too; this one rules it out.
        EXPECT_EQ(dynamic_cast<SerialSocketWithControlFd*>(opener.get()), nullptr) << c.spec;
        EXPECT_EQ(opener->Name(), c.name) << c.spec;
        break;
      case kTCP:
        ASSERT_NE(opener, nullptr) << c.spec;
        EXPECT_NE(dynamic_cast<TCPInitiatorFd*>(opener.get()), nullptr) << c.spec;
        EXPECT_EQ(opener->Name(), c.name) << c.spec;
        break;
    }
  }
}

TEST(SocketOpenerFactory, TheSerialOpenerRunsAtTheGivenRate) {
  int master;
  int slave;
  char path[64];
  ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
  const struct {
    const char* rate;
    speed_t speed;
  } cases[] = {{"115200", B115200}, {"9600", B9600}, {"300", B300}};
  for (const auto& c : cases) {
    // The pty's path begins with '/', so with the rate appended the text takes the serial form.
    std::unique_ptr<RawFdIf> opener(SocketOpenerFactory(std::string(path) + ":" + c.rate));
    ASSERT_NE(opener, nullptr);
    int err = 0;
    int fd = opener->OpenFd(err);
    ASSERT_GE(fd, 0) << strerror(err);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // The three rates differ, so a setting left on the pty by the pass before cannot satisfy this
    // check.
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
    opener->CloseFd(fd);
  }
  close(slave);
  close(master);
}

TEST(SocketOpenerFactory, TheTCPOpenerConnectsToTheGivenPort) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, so the kernel picks a free one; getsockname below reads it
  // back for the opener's text.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  std::unique_ptr<RawFdIf> opener(SocketOpenerFactory("127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
  ASSERT_NE(opener, nullptr);
  int err = 0;
  // The kernel completes a connection to a listening socket before accept is called, so one thread
  // can open first and accept afterwards.
  int fd = opener->OpenFd(err);
  ASSERT_GE(fd, 0) << strerror(err);
  int peer = accept(listener, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  opener->CloseFd(fd);
  close(peer);
  close(listener);
}

}  // namespace
