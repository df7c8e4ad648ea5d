/*
 * Checks how the socket's output stream buffers text, turns line feeds into CR LF and cuts the
 * result into sends. The socket writes into one end of a local datagram pair, and the sizes of the
 * datagrams read from the other end show where the cuts fell. Text stays pending until a flush or
 * a full buffer pushes it out, so the tests look at the sink only after one of these.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "loopback.h"
#include "yal/tcpip/socket.h"

namespace {

using loopback::fd_guard;
using yal::tcpip::socket;

// The stream's sends land as datagrams on the other end of a datagram
// socket pair, so each chunk arrives on its own and its size shows.
struct chunk_sink {
  fd_guard ours;
  fd_guard theirs;
  chunk_sink() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  std::vector<std::string> chunks() {
    std::vector<std::string> got;
    std::vector<char> buf(8192);
    for (;;) {
      // Does not wait: what the stream sent is already queued, and an empty queue gives -1, which
      // ends the loop. The 8192 byte buffer is larger than any chunk expected here, so no datagram
      // is cut short.
      ssize_t r = ::recv(theirs.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0) break;
      got.emplace_back(buf.data(), static_cast<size_t>(r));
    }
    return got;
  }
};

std::vector<size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> s;
  for (const auto& c : chunks) s.push_back(c.size());
  return s;
}

TEST(SocketStream, TranslatesLineFeeds) {
  chunk_sink sink;
  socket s("stream", sink.ours.release(), yal::tcpip::tcp);
  s << "a\nb" << std::flush;
  std::vector<std::string> got = sink.chunks();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("a\r\nb", got[0]);
}

TEST(SocketStream, ChunksAreCutOnceTheyPass2044Bytes) {
  // A chunk ends once it holds more than 2044 bytes, and a CR LF pair is not split. With 2047 line
  // feeds, 1022 make 2044 bytes, which is not yet past the mark, so the 1023rd brings the chunk to
  // 2046. Two such chunks use 2046 line feeds and the last one makes 2 bytes.
  struct {
    std::string text;
    std::vector<size_t> chunks;
  } cases[] = {
      {std::string(2044, 'x'), {2044}},
      {std::string(2045, 'x'), {2045}},
      {std::string(2046, 'x'), {2045, 1}},
      {std::string(2044, 'x') + "\n", {2046}},
      {std::string(2047, '\n'), {2046, 2046, 2}},
  };
  for (const auto& c : cases) {
    chunk_sink sink;
    socket s("stream", sink.ours.release(), yal::tcpip::tcp);
    s.output_stream().write(c.text.data(), static_cast<std::streamsize>(c.text.size()));
    s << std::flush;
    EXPECT_EQ(c.chunks, sizes(sink.chunks())) << c.text.size();
  }
}

TEST(SocketStream, AFullPutAreaIsSentBeforeTheNextCharacter) {
  chunk_sink sink;
  socket s("stream", sink.ours.release(), yal::tcpip::tcp);
  // The first 2047 characters fill the put area; the 2048th forces them out as 2045 and 2, and
  // stays pending itself until the flush.
  std::string text(2048, 'y');
  s.output_stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_EQ(std::vector<size_t>({2045, 2}), sizes(sink.chunks())) << "2047 bytes pending at most";
  s << std::flush;
  EXPECT_EQ(std::vector<size_t>({1}), sizes(sink.chunks()));
}

TEST(SocketStream, StreamOfAClosedSocketRefuses) {
  socket s("closed");
  // Called on the buffer directly, this reports failure by its result and leaves the stream's
  // state alone, so the bad state checked below comes from the write.
  EXPECT_EQ(-1, s.output_stream().rdbuf()->pubsync());
  std::string text(2048, 'z');
  s.output_stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_TRUE(s.output_stream().bad()) << "the character past a full put area is refused";
}

// A flush that fails part way keeps only what has not gone out yet; the
// next flush does not send the first chunk again.
TEST(SocketStream, FailedFlushKeepsOnlyWhatWasNotSent) {
  chunk_sink sink;
  int ours = sink.ours.get();
  // Fill the peer's queue, then make room for exactly one datagram.
  int queued = 0;
  while (::send(ours, "q", 1, MSG_DONTWAIT) == 1) ++queued;
  ASSERT_GT(queued, 0);
  char one[8];
  ASSERT_EQ(1, ::recv(sink.theirs.get(), one, sizeof one, 0));

  socket s("stream", sink.ours.release(), yal::tcpip::tcp);
  // Nobody empties the queue during the flush, so the second chunk finds no room; the wait is
  // limited to 300 ms beforehand.
  s.set_recv_timeout(300000);
  std::string text(2047, '\n');
  s.output_stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  s.output_stream().flush();
  EXPECT_TRUE(s.output_stream().bad());

  std::vector<std::string> got = sink.chunks();
  // One filler datagram was taken out and one chunk took its place, so the count equals queued
  // again.
  ASSERT_EQ(static_cast<size_t>(queued), got.size());
  EXPECT_EQ(2046u, got.back().size()) << "the first chunk went out";

  // A stream in the bad state does not pass a flush on to its buffer, so the state is cleared
  // first.
  s.output_stream().clear();
  s.output_stream().flush();
  EXPECT_FALSE(s.output_stream().bad());
  // The first chunk carried 1023 of the 2047 line feeds. Of the 1024 left, 1023 make 2046 bytes
  // and the last makes 2.
  EXPECT_EQ(std::vector<size_t>({2046, 2}), sizes(sink.chunks())) << "1024 line feeds were left";
}

}  // namespace
