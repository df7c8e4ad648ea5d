// Without a stream of their own, the set-parameter conversations write
// their lines to the monitor log: this listens on its socket
// "/tmp/monitor-log" (inside the sandbox).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lmd-triductor/lmd-triductor-applications.h"
#include "support/hex-bytes.h"

namespace {

using namespace kv::lmd::module::triductor;
using kvtest::Hex;

// A count is enough here, as one conversation is run and it must not succeed.
class Owner : public SetParameterConversationCb {
 public:
  void SetParameterSuccessCb(const kv::socket::ConversationIf*) override { ++successes; }
  int successes = 0;
};

TEST(SetParameterMonitorLog, RepliesThatAreNotAcknowledgementsAreReportedUnderTheConversationName) {
  const char* path = "/tmp/monitor-log";
  // A socket file left by an earlier run would make bind fail, as the path has to be free.
  unlink(path);
  // Datagrams keep message borders, so each recv returns one whole log line.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
  // After two seconds without a line recv gives up, and the comparison fails on an empty string
  // instead of hanging.
  timeval timeout = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto next = [fd] {
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  ControlSequence sequence;
  Owner owner;
  const unsigned char on = 1;
  // Lives on the stack, which is sound only because no reply here acknowledges the request: a
  // successful stop would make it delete itself. No stream is passed, so the lines go to the
  // monitor log.
  SetParameterConversation enable("EnableLine", sequence, owner, 10000, ParameterLineEnable, &on, 1);
  std::string tx;
  unsigned timeoutMs = 0;
  enable.ConversationStart(tx, timeoutMs);
  tx.clear();
  timeoutMs = 0;
  enable.ConversationProcessReply(Hex("08 00 01 00 03 00"), tx, timeoutMs);
  EXPECT_EQ(next(), "EnableLine: err: Reply with wrong sequence number, sent 0, received 3\n");
  // Sequence 0 matches this time, so acknowledgement 4 is taken as a refusal.
  enable.ConversationProcessReply(Hex("08 00 01 00 00 04"), tx, timeoutMs);
  EXPECT_EQ(next(), "EnableLine: err: Set of parameter 29 refused, acknowledgement 4\n");
  enable.ConversationStop(false);
  EXPECT_EQ(owner.successes, 0);

  close(fd);
  unlink(path);
}

}  // namespace
