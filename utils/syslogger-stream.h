#pragma once
// A stream buffer that main installs under standard output. Each text line
// becomes a syslog record (notice, LOG_USER) of at most 127 characters, is
// copied to the monitor log as "<name>: <line>", and every character is
// mirrored to the standard output that was there before.

#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>

#include "utils/thread-end.h"
#include "yal/os/mutex.h"

namespace kv {
namespace orn {

class SysloggerStream : public std::streambuf, private ThreadEndListener {
 public:
  static constexpr unsigned kLineMax = 127;
  static constexpr size_t kMirrorMax = 4096;

  SysloggerStream(const char* ident, const char* name);
  ~SysloggerStream() override;

  void SetSecondaryOutputStream(std::streambuf& secondary);

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  // One line under construction per writing thread, with the characters
  // not yet mirrored, so that concurrent writers never tear a line. The
  // lock guards the map and the secondary.
  struct Line {
    char buffer[128];
    unsigned index = 0;
    std::string mirror;
  };
  void ProcessCharacter(char c);
  void FlushLine(Line& line);
  void Mirror(Line& line);
  // A thread's unfinished line is logged, and ended on the secondary, when
  // the thread ends.
  void ThreadEnded(std::thread::id thread) override;

  std::string name;
  yal::os::mutex lock;
  std::unordered_map<std::thread::id, Line> lines;
  std::streambuf* secondary = nullptr;
};

}  // namespace orn
}  // namespace kv
