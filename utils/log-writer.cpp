#include "utils/log-writer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace kv {
namespace orn {
namespace log {

nvlogger nvl;
std::ostream writer(&nvl);
uint32_t en_sources = 1;

nvlogger::nvlogger(const char* p) : lines_lock(false), mutex(false), path(p) {
  memset(&address, 0, sizeof address);
}

nvlogger::~nvlogger() {
  StopListening();
  if (fd >= 0) close(fd);
}

int nvlogger::overflow(int c) {
  if (c != traits_type::eof()) process_character(static_cast<char>(c));
  return 0;
}

int nvlogger::sync() { return 0; }

void nvlogger::process_character(char c) {
  char out[128];
  size_t out_length = 0;
  {
    yal::os::mutex_guard guard(lines_lock);
    auto it = lines.find(std::this_thread::get_id());
    if (it == lines.end()) {
      if (c == '\n') return;  // an empty line is dropped
      it = lines.emplace(std::this_thread::get_id(), Line()).first;
      WatchThreadEnd();
    }
    Line& line = it->second;
    if (c != '\n') {
      line.buffer[line.index++] = c;
      if (line.index < kLineMax) return;
      line.buffer[line.index++] = '\n';
    } else {
      if (line.index == 0) return;
      line.buffer[line.index++] = '\n';
    }
    out_length = line.index;
    memcpy(out, line.buffer, out_length);
    lines.erase(it);
  }
  log_message(out, out_length);
}

void nvlogger::ThreadEnded(std::thread::id thread) {
  char out[128];
  size_t out_length = 0;
  {
    yal::os::mutex_guard guard(lines_lock);
    auto it = lines.find(thread);
    if (it == lines.end()) return;
    Line& line = it->second;
    line.buffer[line.index++] = '\n';
    out_length = line.index;
    memcpy(out, line.buffer, out_length);
    lines.erase(it);
  }
  log_message(out, out_length);
}

// A reader that falls behind is waited for a little while its queue is
// full; one that has stopped reading must not hold up every thread that
// logs, so after a send has timed out lines are sent without waiting (and
// dropped while the queue stays full) until one gets through again.
void nvlogger::log_message(const char* text, size_t length) {
  yal::os::mutex_guard guard(mutex);
  if (fd < 0) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct timeval wait_for_reader = {0, kReaderWaitMicroseconds};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait_for_reader, sizeof wait_for_reader);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  }
  socklen_t length_of_address = static_cast<socklen_t>(strlen(address.sun_path) + 2);
  int flags = MSG_NOSIGNAL | (reader_stalled ? MSG_DONTWAIT : 0);
  if (sendto(fd, text, length, flags, reinterpret_cast<struct sockaddr*>(&address), length_of_address) < 0) {
    if (errno == EAGAIN) reader_stalled = true;
    close(fd);
    fd = -1;
  } else {
    reader_stalled = false;
  }
}

void init() {}

void set_mask(unsigned long mask) { en_sources = static_cast<uint32_t>(mask); }

bool enabled(sources s) {
  unsigned bit = static_cast<unsigned>(s);
  if (bit > 31) bit = 31;
  return (en_sources >> bit) & 1U;
}

std::ostream& get_stream(bool to_stdout) { return to_stdout ? std::cout : writer; }

}  // namespace log
}  // namespace orn
}  // namespace kv
