// fdostream over pipes: what reaches the descriptor, and how a descriptor
// that takes less than it is given shows on the stream.

#include "utils/fdostream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using kv::orn::fdostream;

class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  }
  ~Pipe() {
    CloseRead();
    if (fds[1] >= 0) close(fds[1]);
  }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  std::string Drain() {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char block[4096];
    ssize_t n;
    while ((n = read(fds[0], block, sizeof(block))) > 0) text.append(block, static_cast<size_t>(n));
    return text;
  }

 private:
  int fds[2] = {-1, -1};
};

TEST(FdOstream, WritesFormattedOutputAndLeavesTheDescriptorOpen) {
  Pipe p;
  {
    fdostream out(p.WriteEnd());
    out << "vpi=" << 8 << ' ' << std::hex << 255 << std::dec << '\n';
    out.write("x\0y", 3);
    out.put('!');
    out << std::endl;
    EXPECT_TRUE(out.good());
  }
  EXPECT_EQ(p.Drain(), "vpi=8 ff\nx" + std::string(1, '\0') + "y!\n");
  EXPECT_NE(fcntl(p.WriteEnd(), F_GETFD), -1) << "the stream must not close its descriptor";
}

TEST(FdOstream, FailedWritesSetTheBadState) {
  fdostream single(-1);
  single.put('a');
  EXPECT_TRUE(single.bad());

  fdostream block(-1);
  block << "some text";
  EXPECT_TRUE(block.bad());
}

TEST(FdOstream, ClosedReaderSetsTheBadState) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  Pipe p;
  p.CloseRead();
  fdostream out(p.WriteEnd());
  out << "lost";
  EXPECT_TRUE(out.bad());
  sigaction(SIGPIPE, &old, nullptr);
}

// A descriptor that takes only part of a block is not retried: the stream
// reports the shortfall as its bad state.
TEST(FdOstream, ShortWriteSetsTheBadState) {
  Pipe p;
  ASSERT_EQ(fcntl(p.WriteEnd(), F_SETFL, O_NONBLOCK), 0);
  int capacity = fcntl(p.WriteEnd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string block(static_cast<size_t>(capacity) * 2, 'q');
  fdostream out(p.WriteEnd());
  out << block;
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(p.Drain().size(), static_cast<size_t>(capacity));
}

}  // namespace
