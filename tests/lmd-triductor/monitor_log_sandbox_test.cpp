// The packet checks write their error lines to the monitor log by default:
// this listens on its socket "/tmp/monitor-log" (inside the sandbox).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lmd-triductor/lmd-triductor-utils.h"
#include "support/hex-bytes.h"

namespace {

using namespace kv::lmd::module::triductor;
using kvtest::Hex;

// A datagram socket bound at the monitor log's path stands in for the log's reader. It is bound
// before the test body runs, so a line written by a check waits in the socket's queue until Next
// takes it, and lines come out in the order they were sent.
class MonitorLog : public testing::Test {
 protected:
  void SetUp() override {
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(kPath);
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, kPath, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    // With a limit of two seconds on recv, a missing line shows up as "" from Next instead of a
    // hang.
    timeval timeout = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
    unlink(kPath);
  }

  // The next datagram, or "" when none comes within the timeout.
  std::string Next() {
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  static constexpr const char* kPath = "/tmp/monitor-log";
  int fd = -1;
};

TEST_F(MonitorLog, ChecksReportUnderTheConversationName) {
  bool success = false;
  // Bytes 3 and 4 of the reply, 00 07, are the sequence number: 7 here, while the caller says it
  // sent 8.
  EXPECT_EQ(ParseSetReply("TriSetSerialNumber", Hex("08 00 01 00 07 00"), 8, success), ReplyNotAwaited);
  EXPECT_EQ(Next(), "TriSetSerialNumber: err: Reply with wrong sequence number, sent 8, received 7\n");

  unsigned char status[kLineStatusSize];
  // The sequence number 00 01 matches this time, so the check goes on to the length: the input has
  // ten bytes.
  EXPECT_EQ(ParseGetReply("GetLineStatus", Hex("06 00 05 00 01 00 00 00 0A 01"), 1, ParameterLineStatus, status,
                          kLineStatusSize),
            ReplyNotAwaited);
  EXPECT_EQ(Next(), "GetLineStatus: err: Get reply too small, length is 10 but expecting 248\n");

  api::ProfilePacket profile(false);
  // The same bytes pass as a ResyncPacket in the next test, so it is the type that fails here.
  EXPECT_FALSE(profile.ParseInputStream(Hex("23 74 72 23 00 01 00 11 00 00 00 01 00 00 00")));
  EXPECT_EQ(Next(), "ProfilePacket: err: Failed type validation\n");
}

TEST_F(MonitorLog, MatchedRepliesWriteNothing) {
  bool success = false;
  EXPECT_EQ(ParseSetReply("Quiet", Hex("08 00 01 00 07 00"), 7, success), ReplyMatched);
  api::ResyncPacket resync(true);
  EXPECT_TRUE(resync.ParseInputStream(Hex("23 74 72 23 00 01 00 11 00 00 00 01 00 00 00")));
  // The first line that arrives is the one of the packet that failed next.
  EXPECT_FALSE(resync.ParseInputStream("#TR#0123456789"));
  // Byte 1 is 'T' (54), while the packet accepted above has 't' (74) there.
  EXPECT_EQ(Next(), "ResyncPacket: err: Failed Magic validation on byte 1\n");
}

}  // namespace
