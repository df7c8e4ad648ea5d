/*
 * Moves bytes from a writer to a reader through one linear buffer: the held bytes lie between
 * read_offset and write_offset, and count is the distance between them. The pipe mutex guards this
 * state, while each side also holds its own wait mutex for its whole call, so that its error flag
 * has one waiter at a time. A side that cannot go on sleeps in wait_for() until the other side, or
 * a control call such as flush() or terminate(), signals its condition.
 */
#include "yal/os/pipe.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace yal {
namespace os {
namespace pipe {

namespace {

unsigned long usec_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000000 -
  // 800000 = 200000.
  long long usec = (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000;
  return usec > 0 ? static_cast<unsigned long>(usec) : 0;
}

}  // namespace

simplex::simplex(int sz) : size(0) {
  if (sz != 0) resize(sz);
}

simplex::~simplex() {
  terminate();
  // A woken waiter lets go of the pipe mutex before its wait mutex, so
  // once both wait mutexes are free nobody is inside the pipe any more.
  reader_wait.lock();
  reader_wait.unlock();
  writer_wait.lock();
  writer_wait.unlock();
  delete[] buffer;
}

// The side waits on its condition with the pipe mutex itself, so a signal
// given under that mutex cannot fall between the check and the wait.
template <class Ready>
bool simplex::wait_for(event::condition& cond, const errors& error, unsigned long usec, Ready ready) {
  unsigned flush_mark = flushes;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!ready() && error == none && flushes == flush_mark) {
    unsigned long left = 0;
    if (usec != 0) {
      unsigned long spent = usec_since(start);
      if (spent >= usec) return false;
      // spent is below usec here, so left is at least 1 and cannot become 0, the value passed when
      // there is no limit.
      left = usec - spent;
    }
    cond.wait(left, &pipe_mutex);
  }
  return true;
}

int simplex::read(void* dst, int n) {
  mutex_guard side(reader_wait);
  mutex_guard guard(pipe_mutex);
  if (!buffer) throw no_buffer;
  if (n <= 0) return 0;
  if (count == 0) {
    if (!reader_blocking) return 0;
    if (ended) throw terminated;
    // An interrupt given while no reader waited is dropped here; ended is tested first, so that a
    // termination is not lost the same way.
    reader_error = none;
    bool woken = wait_for(data, reader_error, reader_timeout, [this] { return count > 0; });
    if (reader_error != none) throw reader_error;
    if (!woken) return 0;
  }
  unsigned k = std::min(static_cast<unsigned>(n), count);
  if (k > 0) {
    memcpy(dst, buffer + read_offset, k);
    count -= k;
    read_offset += k;
  }
  space.signal();
  return static_cast<int>(k);
}

int simplex::write(const void* src, int n) {
  mutex_guard side(writer_wait);
  mutex_guard guard(pipe_mutex);
  if (!buffer) throw no_buffer;
  if (n <= 0) return 0;
  const unsigned char* from = static_cast<const unsigned char*>(src);
  const unsigned total = static_cast<unsigned>(n);
  unsigned stored = 0;
  for (;;) {
    // Read anew on each round, since resize() may replace the buffer while the writer waits.
    const unsigned capacity = static_cast<unsigned>(size);
    unsigned free = capacity - count;
    if (free > 0 && stored < total) {
      unsigned chunk = std::min(total - stored, free);
      // With a size of 10 and bytes 6 to 8 held, a chunk of 4 would run past the end (9 + 4 > 10);
      // compacting first puts write_offset at 3.
      if (write_offset + chunk > capacity) compact();
      memcpy(buffer + write_offset, from + stored, chunk);
      write_offset += chunk;
      count += chunk;
      stored += chunk;
      data.signal();
    }
    if (!writer_blocking || stored == total) return static_cast<int>(stored);
    if (ended) throw terminated;
    writer_error = none;
    // Each wait gets the full timeout, and a single free byte ends it, so a write larger than the
    // buffer goes in piece by piece.
    bool woken = wait_for(space, writer_error, writer_timeout,
                          [this] { return count < static_cast<unsigned>(size); });
    if (writer_error != none) throw writer_error;
    if (!woken) return static_cast<int>(stored);
  }
}

void simplex::compact() {
  if (read_offset != 0 && count != 0) memmove(buffer, buffer + read_offset, count);
  read_offset = 0;
  write_offset = count;
}

void simplex::resize(int sz) {
  mutex_guard guard(pipe_mutex);
  unsigned capacity = sz > 0 ? static_cast<unsigned>(sz) : 0;
  // Held bytes are kept from the oldest on: with 8 held and room for 5, the last 3 are dropped.
  // Allocating before the delete leaves the pipe as it was if new throws.
  unsigned keep = std::min(count, capacity);
  unsigned char* fresh = capacity ? new unsigned char[capacity] : nullptr;
  if (keep) memcpy(fresh, buffer + read_offset, keep);
  delete[] buffer;
  buffer = fresh;
  size = static_cast<int>(capacity);
  count = keep;
  read_offset = 0;
  write_offset = keep;
  space.signal();
}

void simplex::flush() {
  mutex_guard guard(pipe_mutex);
  if (!buffer) throw no_buffer;
  count = read_offset = write_offset = 0;
  ++flushes;
  data.signal();
  space.signal();
}

void simplex::terminate() {
  mutex_guard guard(pipe_mutex);
  ended = true;
  writer_error = reader_error = terminated;
  data.signal();
  space.signal();
}

void simplex::interrupt_reader() {
  mutex_guard guard(pipe_mutex);
  reader_error = interrupted;
  data.signal();
}

void simplex::interrupt_writer() {
  mutex_guard guard(pipe_mutex);
  writer_error = interrupted;
  space.signal();
}

void simplex::set_reader(bool blocking, unsigned long usec) {
  mutex_guard guard(pipe_mutex);
  reader_blocking = blocking;
  reader_timeout = usec;
}

void simplex::set_writer(bool blocking, unsigned long usec) {
  mutex_guard guard(pipe_mutex);
  writer_blocking = blocking;
  writer_timeout = usec;
}

int simplex::byte_count() const {
  mutex_guard guard(pipe_mutex);
  return static_cast<int>(count);
}

}  // namespace pipe
}  // namespace os
}  // namespace yal
