#include <cstring>

#include "yal/tcpip/secure.h"
#include "yal/tcpip/socket.h"

namespace yal {
namespace tcpip {

namespace {

constexpr int buffer_size = 2048;
// The put area leaves the last byte of its buffer unused.
constexpr int put_size = buffer_size - 1;
// A chunk is sent as soon as it holds more than this; a CR and LF added
// to a full chunk still fit in the send buffer.
constexpr int chunk_limit = 2044;

}  // namespace

socket::outputter::outputter() : send_buffer(new char[buffer_size]), put_buffer(new char[buffer_size]) {
  setp(put_buffer, put_buffer + put_size);
}

socket::outputter::~outputter() {
  yal::os::mutex_guard hold(lock);
  delete[] send_buffer;
  delete[] put_buffer;
}

void socket::outputter::attach(int descriptor, secure_link* l, const std::atomic<unsigned long>* t) {
  yal::os::mutex_guard hold(lock);
  link = l;
  timeout = t;
  setp(put_buffer, put_buffer + put_size);
  fd = descriptor;
}

void socket::outputter::detach() {
  // First the descriptor, so that a flush waiting in another thread gives
  // up within one wait slice and lets go of the lock.
  fd = -1;
  yal::os::mutex_guard hold(lock);
  setp(put_buffer, put_buffer + put_size);
}

bool socket::outputter::flush_before_close(unsigned long usec) {
  if (!lock.trylock()) return false;
  int result = drain(usec);
  lock.unlock();
  return result == 0;
}

int socket::outputter::overflow(int c) {
  yal::os::mutex_guard hold(lock);
  if (fd < 0) return traits_type::eof();
  if (sync() != 0) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return sputc(traits_type::to_char_type(c));
}

int socket::outputter::sync() { return drain(timeout ? timeout->load() : 0); }

bool socket::outputter::send_chunk(int count, unsigned long usec) {
  try {
    return secure_send(*link, fd, false, usec, send_buffer, count, "socket::outputter::sync") == count;
  } catch (const error&) {
    return false;
  }
}

int socket::outputter::drain(unsigned long usec) {
  yal::os::mutex_guard hold(lock);
  if (fd < 0 || !link) return -1;
  char* begin = pbase();
  char* end = pptr();
  if (begin == end) return 0;

  int count = 0;
  // The first pending byte that has not gone out yet.
  char* unsent = begin;
  bool failed = false;
  for (char* p = begin; p != end; ++p) {
    if (translate && *p == '\n') send_buffer[count++] = '\r';
    send_buffer[count++] = *p;
    if (count > chunk_limit) {
      if (!send_chunk(count, usec)) {
        failed = true;
        break;
      }
      count = 0;
      unsent = p + 1;
    }
  }
  if (!failed && count > 0) failed = !send_chunk(count, usec);

  if (failed) {
    // What went out stays out; the rest stays pending for the next flush.
    long left = end - unsent;
    memmove(put_buffer, unsent, static_cast<size_t>(left));
    setp(put_buffer, put_buffer + put_size);
    pbump(static_cast<int>(left));
    return -1;
  }
  setp(put_buffer, put_buffer + put_size);
  return 0;
}

}  // namespace tcpip
}  // namespace yal
