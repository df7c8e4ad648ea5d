// The TCP client channel against listeners on loopback.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "socket/tcp-initiator-fd.h"

namespace {

using kv::socket::utils::TCPInitiatorFd;

// A listening socket on 127.0.0.1 and a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Accept() const { return accept(fd, nullptr, nullptr); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  unsigned short port = 0;

 private:
  int fd = -1;
};

unsigned OpenFds() {
  unsigned count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

TEST(TCPOpener, IsNamedAfterHostAndPort) {
  EXPECT_EQ(TCPInitiatorFd("10.255.255.253", 2023).Name(), "10.255.255.253:2023");
  EXPECT_EQ(TCPInitiatorFd("127.0.0.1", 65535).Name(), "127.0.0.1:65535");
  EXPECT_EQ(TCPInitiatorFd("", 1).Name(), ":1");
}

TEST(TCPOpener, ConnectsReadsWritesAndCloses) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  TCPInitiatorFd opener("127.0.0.1", listener.port);
  int err = 0;
  int fd = opener.OpenFd(err);
  ASSERT_GE(fd, 0) << strerror(err);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  // Blocking: the engine chooses when to make it non-blocking.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // A child command must not hold the connection open.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(opener.Write(fd, "request", 7), 7);
  char buffer[16];
  ASSERT_EQ(read(peer, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "request");
  ASSERT_EQ(write(peer, "reply", 5), 5);
  EXPECT_EQ(opener.Read(fd, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "reply");

  opener.CloseFd(fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(read(peer, buffer, sizeof buffer), 0);
  // The far end closing shows as end of file.
  int again = opener.OpenFd(err);
  ASSERT_GE(again, 0);
  int peer2 = listener.Accept();
  close(peer2);
  EXPECT_EQ(opener.Read(again, buffer, sizeof buffer), 0);
  opener.CloseFd(again);
  close(peer);
}

TEST(TCPOpener, FailedConnectsGiveTheErrorAndKeepNoSocket) {
  unsigned short closedPort;
  {
    Listener listener;
    closedPort = listener.port;
  }
  const struct {
    const char* host;
    unsigned short port;
    int err;
  } cases[] = {
      {"127.0.0.1", closedPort, ECONNREFUSED},
      // Not a dotted address: inet_addr gives 255.255.255.255.
      {"localhost", closedPort, ENETUNREACH},
      {"", closedPort, ENETUNREACH},
  };
  for (const auto& c : cases) {
    unsigned before = OpenFds();
    int err = 0;
    EXPECT_EQ(TCPInitiatorFd(c.host, c.port).OpenFd(err), -1) << c.host;
    EXPECT_EQ(err, c.err) << c.host << ": " << strerror(err);
    EXPECT_EQ(OpenFds(), before) << c.host;
  }
  TCPInitiatorFd("127.0.0.1", 1).CloseFd(-1);
}

// A listener whose accept queue is full drops every further SYN: the
// connect gets no answer and must give up by itself, well before the
// kernel's own connect timeout of about two minutes.
TEST(TCPOpener, GivesUpAConnectThatGetsNoAnswer) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  TCPInitiatorFd opener("127.0.0.1", ntohs(address.sin_port));
  int err = 0;
  const int queued = opener.OpenFd(err);
  ASSERT_GE(queued, 0) << strerror(err);

  const unsigned before = OpenFds();
  // The attempt runs apart, so that a connect without a limit fails the
  // test instead of holding it for minutes.
  auto result = std::make_shared<std::promise<std::pair<int, int>>>();
  std::future<std::pair<int, int>> outcome = result->get_future();
  std::thread([opener, result] {
    int error = 0;
    const int got = opener.OpenFd(error);
    result->set_value({got, error});
  }).detach();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the connect was not given up";
  const std::pair<int, int> got = outcome.get();
  EXPECT_EQ(got.first, -1);
  EXPECT_EQ(got.second, ETIMEDOUT) << strerror(got.second);
  EXPECT_EQ(OpenFds(), before);
  close(queued);
  close(fd);
}

}  // namespace
