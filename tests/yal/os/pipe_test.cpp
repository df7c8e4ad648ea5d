/*
 * Checks the byte pipe of yal::os::pipe: how many bytes reads and writes move, how long they wait,
 * and what interrupt, flush, terminate and resize do to a waiting or later call. A call that
 * should block runs on a side, which keeps its count or error, while the test thread acts on the
 * same pipe and then joins before it reads the outcome. Calls that should throw at once go through
 * expect_throw on the test thread itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "yal/os/delay.h"
#include "yal/os/pipe.h"

namespace {

namespace pipe = yal::os::pipe;
using clock_type = std::chrono::steady_clock;

// Runs a pipe operation on a thread and keeps its result or the error it
// threw.
class side {
 public:
  explicit side(std::function<int()> op)
      : t_([this, op] {
          try {
            result = op();
          } catch (pipe::errors e) {
            error = e;
          }
          // Set after the result or error, so whoever sees done finds the outcome stored. An
          // exception of another type would leave the thread function and end the program.
          done = true;
        }) {}
  // Destroying a std::thread that is still joinable ends the program. The join waits for as long
  // as the operation stays blocked.
  ~side() {
    if (t_.joinable()) t_.join();
  }
  void join() { t_.join(); }

  std::atomic<bool> done{false};
  // Stays -1 when the operation throws, so an error cannot be mistaken for a count of 0.
  std::atomic<int> result{-1};
  std::atomic<int> error{pipe::none};

 private:
  // Must stay the last member: the thread starts as soon as it is built and writes to the atomics
  // above.
  std::thread t_;
};

// Gives a started side time to reach its wait, so that a done flag still false afterwards points
// to a blocked call.
void settle() { yal::os::delay(50000); }

// Repeats an action until the side has returned: a wake-up given before
// the side started to wait is not kept, so one alone may come too early.
void repeat_until_done(side& s, const std::function<void()>& action) {
  while (!s.done) {
    action();
    yal::os::delay(5000);
  }
}

// There is no time limit, so n has to be a count at which the pipe comes to rest.
void wait_for_count(pipe::simplex& p, int n) {
  while (p.byte_count() != n) yal::os::delay(1000);
}

// A call that returns normally gives pipe::none, so a missing throw shows up as a mismatch with
// the expected error.
int expect_throw(const std::function<int()>& op) {
  try {
    op();
  } catch (pipe::errors e) {
    return e;
  }
  return pipe::none;
}

TEST(Pipe, WithoutABuffer) {
  pipe::simplex p(0);
  char c = 0;
  EXPECT_EQ(expect_throw([&] { return p.read(&c, 1); }), pipe::no_buffer);
  EXPECT_EQ(expect_throw([&] { return p.write("x", 1); }), pipe::no_buffer);
  EXPECT_EQ(expect_throw([&] {
              p.flush();
              return 0;
            }),
            pipe::no_buffer);
  p.resize(4);
  // With 4 bytes of room, a writer left at its default setting stores "abcd" and returns without
  // waiting for the rest.
  EXPECT_EQ(p.write("abcdef", 6), 4);
}

TEST(Pipe, NonBlockingWriterStoresWhatFits) {
  pipe::simplex p(8);
  EXPECT_EQ(p.write("0123456789ab", 12), 8);
  EXPECT_EQ(p.byte_count(), 8);
  EXPECT_EQ(p.write("x", 1), 0);
  EXPECT_EQ(p.write("x", 0), 0);
  char out[16] = {};
  EXPECT_EQ(p.read(out, 16), 8);
  EXPECT_EQ(std::string(out, 8), "01234567");
}

TEST(Pipe, BlockingWriterWaitsForSpace) {
  pipe::simplex p(8);
  p.set_writer(true, 0);
  side writer([&] { return p.write("0123456789ab", 12); });
  wait_for_count(p, 8);
  settle();
  EXPECT_FALSE(writer.done);
  char out[16] = {};
  // Takes "01234" and leaves "567". That frees enough room for the "89ab" the writer still holds,
  // so its call ends with all 12 bytes and 3 + 4 = 7 are left to read.
  EXPECT_EQ(p.read(out, 5), 5);
  writer.join();
  EXPECT_EQ(writer.result, 12);
  EXPECT_EQ(p.read(out, 16), 7);
  EXPECT_EQ(std::string(out, 7), "56789ab");
}

TEST(Pipe, HeldBytesMoveToTheStart) {
  pipe::simplex p(8);
  ASSERT_EQ(p.write("ABCDEFGH", 8), 8);
  char out[16] = {};
  ASSERT_EQ(p.read(out, 6), 6);
  // Two bytes are held, so 6 of the 8 places are free. All 5 new bytes must go in with one call,
  // although the pipe had been filled to its end.
  EXPECT_EQ(p.write("12345", 5), 5);
  EXPECT_EQ(p.byte_count(), 7);
  EXPECT_EQ(p.read(out, 16), 7);
  EXPECT_EQ(std::string(out, 7), "GH12345");
}

TEST(Pipe, ReaderModes) {
  pipe::simplex p(8);
  char out[4];
  p.set_reader(false, 0);
  EXPECT_EQ(p.read(out, 4), 0);

  // The limit is in microseconds: 100000 is 100 ms. Running out of time gives a count of 0 and no
  // error.
  p.set_reader(true, 100000);
  auto start = clock_type::now();
  EXPECT_EQ(p.read(out, 4), 0);
  auto took = clock_type::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(95));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(Pipe, WriterTimeoutReturnsWhatWasStored) {
  pipe::simplex p(4);
  p.set_writer(true, 100000);
  auto start = clock_type::now();
  EXPECT_EQ(p.write("abcdef", 6), 4);
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(95));
}

TEST(Pipe, BlockedReaderWokenByData) {
  pipe::simplex p(8);
  char out[8] = {};
  side reader([&] { return p.read(out, 8); });
  settle();
  EXPECT_FALSE(reader.done);
  EXPECT_EQ(p.write("hi", 2), 2);
  reader.join();
  // The reader asked for 8 bytes but returns with the 2 that came: a blocking read waits for some
  // data, not for the full count.
  EXPECT_EQ(reader.result, 2);
  EXPECT_EQ(std::string(out, 2), "hi");
}

TEST(Pipe, InterruptsWakeTheWaitingSide) {
  pipe::simplex p(2);
  char out[4];
  {
    side reader([&] { return p.read(out, 4); });
    repeat_until_done(reader, [&] { p.interrupt_reader(); });
    reader.join();
    EXPECT_EQ(reader.error, pipe::interrupted);
  }
  // The error is cleared when the side waits again.
  p.set_reader(true, 20000);
  EXPECT_EQ(p.read(out, 4), 0);

  p.set_writer(true, 0);
  {
    side writer([&] { return p.write("abcd", 4); });
    repeat_until_done(writer, [&] { p.interrupt_writer(); });
    writer.join();
    EXPECT_EQ(writer.error, pipe::interrupted);
  }
  // "ab" was stored before the writer had to wait. The interrupt does not take it back, and the
  // writer gets the error instead of the count.
  EXPECT_EQ(p.byte_count(), 2);
}

TEST(Pipe, FlushWakesBothSides) {
  pipe::simplex p(4);
  char out[4];
  {
    side reader([&] { return p.read(out, 4); });
    repeat_until_done(reader, [&] { p.flush(); });
    reader.join();
    // Unlike an interrupt, a flush ends the waiting read as an ordinary return with no bytes.
    EXPECT_EQ(reader.result, 0);
    EXPECT_EQ(reader.error, pipe::none);
  }
  p.set_writer(true, 0);
  ASSERT_EQ(p.write("abcd", 4), 4);
  {
    side writer([&] { return p.write("efgh", 4); });
    settle();
    EXPECT_FALSE(writer.done);
    // One flush is enough here: it drops "abcd", and a writer that was not yet waiting would
    // simply find the room free.
    p.flush();
    writer.join();
    EXPECT_EQ(writer.result, 4);
  }
  EXPECT_EQ(p.read(out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "efgh");
}

TEST(Pipe, TerminateEndsEveryLaterWait) {
  pipe::simplex p(2);
  char out[4];
  {
    side reader([&] { return p.read(out, 4); });
    settle();
    p.terminate();
    reader.join();
    EXPECT_EQ(reader.error, pipe::terminated);
  }
  EXPECT_EQ(expect_throw([&] { return p.read(out, 4); }), pipe::terminated);
  p.set_writer(true, 0);
  // "ab" still fits into the pipe; the error comes when the writer would have to wait for room for
  // "c".
  EXPECT_EQ(expect_throw([&] { return p.write("abc", 3); }), pipe::terminated);
  // What is held can still be read, without waiting.
  EXPECT_EQ(p.read(out, 4), 2);
  // Non-blocking sides do not wait and see no error.
  p.set_reader(false, 0);
  EXPECT_EQ(p.read(out, 4), 0);
}

TEST(Pipe, ResizeKeepsTheHeldBytes) {
  pipe::simplex p(8);
  ASSERT_EQ(p.write("ABCDEFGH", 8), 8);
  char out[16] = {};
  ASSERT_EQ(p.read(out, 3), 3);
  p.resize(16);
  EXPECT_EQ(p.write("12345678", 8), 8);
  EXPECT_EQ(p.read(out, 16), 13);
  EXPECT_EQ(std::string(out, 13), "DEFGH12345678");
  ASSERT_EQ(p.write("abcdef", 6), 6);
  // Shrinking keeps the oldest bytes: of the 6 held, "abcd" stays and "ef" is lost.
  p.resize(4);
  EXPECT_EQ(p.read(out, 16), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
}

// A reader and a writer pass a long numbered byte stream through a small
// pipe in chunks of changing sizes, both blocking without time limits. A
// lost wake-up would leave both asleep: the watchdog then ends the pipe.
TEST(Pipe, StressWithWatchdog) {
  const int total = 200000;
  // Chunks grow to 13 bytes for the writer, so a write of more than 7 cannot finish until the
  // reader has taken something.
  pipe::simplex p(7);
  p.set_writer(true, 0);
  p.set_reader(true, 0);
  std::atomic<int> written{0};
  std::atomic<int> read_count{0};
  std::atomic<bool> corrupt{false};
  std::atomic<int> writer_error{pipe::none}, reader_error{pipe::none};

  std::thread writer([&] {
    unsigned char chunk[13];
    int sent = 0;
    int size = 1;
    try {
      while (sent < total) {
        int n = std::min(size, total - sent);
        // The value depends only on the position in the stream, so a lost, doubled or shifted byte
        // shows unless the shift is a multiple of 251.
        for (int i = 0; i < n; ++i) chunk[i] = static_cast<unsigned char>((sent + i) % 251);
        int stored = p.write(chunk, n);
        if (stored != n) break;
        sent += n;
        written = sent;
        // Runs from 1 to 13 and back to 1, which keeps n within the chunk array.
        size = size % 13 + 1;
      }
    } catch (pipe::errors e) {
      writer_error = e;
    }
  });
  std::thread reader([&] {
    unsigned char chunk[11];
    int got = 0;
    int size = 3;
    try {
      while (got < total) {
        // May return fewer bytes than asked, so the check and the position go by n, not by size.
        int n = p.read(chunk, size);
        for (int i = 0; i < n; ++i)
          if (chunk[i] != static_cast<unsigned char>((got + i) % 251)) corrupt = true;
        got += n;
        read_count = got;
        size = size % 11 + 1;
      }
    } catch (pipe::errors e) {
      reader_error = e;
    }
  });

  auto deadline = clock_type::now() + std::chrono::seconds(60);
  int last = -1;
  auto last_progress = clock_type::now();
  while (read_count < total && clock_type::now() < deadline) {
    yal::os::delay(10000);
    if (read_count != last) {
      last = read_count;
      last_progress = clock_type::now();
    } else if (clock_type::now() - last_progress > std::chrono::seconds(5)) {
      break;
    }
  }
  bool finished = read_count == total;
  // Wakes whichever side is still asleep; without it the joins below could wait for ever.
  if (!finished) p.terminate();
  writer.join();
  reader.join();
  EXPECT_TRUE(finished) << "stalled at " << read_count << " read, " << written << " written";
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(writer_error, pipe::none);
  EXPECT_EQ(reader_error, pipe::none);
}

TEST(Pipe, BadCounts) {
  pipe::simplex p(4);
  char out[4];
  // Negative counts move nothing and return 0 at once, even for a reader that would otherwise
  // block on the empty pipe.
  EXPECT_EQ(p.write("ab", -3), 0);
  EXPECT_EQ(p.read(out, -1), 0);
  EXPECT_EQ(p.byte_count(), 0);
  pipe::simplex negative(-5);
  EXPECT_EQ(expect_throw([&] { return negative.write("a", 1); }), pipe::no_buffer);
}

}  // namespace
