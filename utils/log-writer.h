#pragma once
// The monitor log: every line written to kv::orn::log::writer becomes one
// datagram (at most 126 characters and a newline) on the local socket
// "/tmp/monitor-log". A source mask decides whether standard output is
// copied there too.

#include <sys/un.h>

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <thread>
#include <unordered_map>

#include "utils/thread-end.h"
#include "yal/os/mutex.h"

namespace kv {
namespace orn {
namespace log {

// Source 0 is the copy of standard output; enabled() takes any number.
enum sources : unsigned { source_stdout = 0 };

class nvlogger : public std::streambuf, private ThreadEndListener {
 public:
  static constexpr unsigned kLineMax = 126;

  explicit nvlogger(const char* path = "/tmp/monitor-log");
  ~nvlogger() override;

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  struct Line {
    char buffer[128];
    unsigned index = 0;
  };
  void process_character(char c);
  void log_message(const char* text, size_t length);
  // A thread's unfinished line is sent when the thread ends.
  void ThreadEnded(std::thread::id thread) override;

  // Lines are kept per writing thread, so that lines of several threads
  // never mix; lines_lock guards the map, mutex guards the socket.
  yal::os::mutex lines_lock;
  std::unordered_map<std::thread::id, Line> lines;
  yal::os::mutex mutex;
  int fd = -1;
  static constexpr long kReaderWaitMicroseconds = 50000;
  bool reader_stalled = false;
  struct sockaddr_un address;
  const char* path;
};

extern nvlogger nvl;
extern std::ostream writer;
extern uint32_t en_sources;

void init();
void set_mask(unsigned long mask);
bool enabled(sources s);
std::ostream& get_stream(bool to_stdout);

}  // namespace log
}  // namespace orn
}  // namespace kv
