/*
 * Gathers characters into one line per writing thread, then sends each line to syslog, to the
 * monitor log when that source is enabled, and to a secondary stream buffer. No put area is set,
 * so characters arrive one by one through overflow. One lock covers all of this; FlushLine and
 * Mirror rely on their callers holding it.
 */
#include "utils/syslogger-stream.h"

#include <syslog.h>

#include <ostream>

#include "utils/log-writer.h"

namespace kv {
namespace orn {

SysloggerStream::SysloggerStream(const char* ident, const char* n) : name(n), lock(false) {
  // openlog may keep the pointer instead of a copy, so ident must stay valid while syslog is in
  // use.
  openlog(ident, LOG_NDELAY, LOG_USER);
  log::init();
}

SysloggerStream::~SysloggerStream() { StopListening(); }

void SysloggerStream::SetSecondaryOutputStream(std::streambuf& s) {
  yal::os::mutex_guard guard(lock);
  secondary = &s;
}

int SysloggerStream::overflow(int c) {
  if (c != traits_type::eof()) ProcessCharacter(static_cast<char>(c));
  return 0;
}

int SysloggerStream::sync() {
  yal::os::mutex_guard guard(lock);
  auto it = lines.find(std::this_thread::get_id());
  if (it != lines.end()) {
    Mirror(it->second);
    // A flush mirrors pending characters but makes no syslog record, so an entry with buffered
    // text stays until its line ends.
    if (it->second.index == 0) lines.erase(it);
  }
  if (secondary) secondary->pubsync();
  return 0;
}

// A line longer than 127 characters becomes several records, but reaches
// the secondary whole at its newline, so that no other thread's line lands
// inside it there either (up to kMirrorMax pending characters).
void SysloggerStream::ProcessCharacter(char c) {
  yal::os::mutex_guard guard(lock);
  const std::thread::id self = std::this_thread::get_id();
  auto found = lines.find(self);
  if (found == lines.end()) {
    found = lines.emplace(self, Line()).first;
    WatchThreadEnd();
  }
  Line& line = found->second;
  line.mirror.push_back(c);
  if (c != '\n') {
    line.buffer[line.index++] = c;
    // Index 127 is left for the terminator. A line of 200 characters gives records of 127 and 73.
    if (line.index >= kLineMax) FlushLine(line);
    if (line.mirror.size() >= kMirrorMax) Mirror(line);
    if (line.index == 0 && line.mirror.empty()) lines.erase(self);
    return;
  }
  // A blank line, or one of exactly 127 characters, has nothing left here and adds no empty
  // record.
  if (line.index > 0) FlushLine(line);
  Mirror(line);
  lines.erase(self);
}

void SysloggerStream::ThreadEnded(std::thread::id thread) {
  yal::os::mutex_guard guard(lock);
  auto it = lines.find(thread);
  if (it == lines.end()) return;
  if (it->second.index > 0) FlushLine(it->second);
  it->second.mirror.push_back('\n');
  Mirror(it->second);
  if (secondary) secondary->pubsync();
  lines.erase(it);
}

void SysloggerStream::FlushLine(Line& line) {
  line.buffer[line.index] = '\0';
  syslog(LOG_NOTICE, "%s", line.buffer);
  if (log::enabled(log::source_stdout)) log::writer << name << ": " << line.buffer << std::endl;
  line.index = 0;
}

void SysloggerStream::Mirror(Line& line) {
  if (secondary && !line.mirror.empty()) secondary->sputn(line.mirror.data(), static_cast<std::streamsize>(line.mirror.size()));
  line.mirror.clear();
}

}  // namespace orn
}  // namespace kv
