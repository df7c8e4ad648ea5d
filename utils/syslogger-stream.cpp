#include "utils/syslogger-stream.h"

#include <syslog.h>

#include <ostream>

#include "utils/log-writer.h"

namespace kv {
namespace orn {

SysloggerStream::SysloggerStream(const char* ident, const char* n) : name(n), lock(false) {
  openlog(ident, LOG_NDELAY, LOG_USER);
  log::init();
}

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
    if (it->second.index == 0) lines.erase(it);
  }
  if (secondary) secondary->pubsync();
  return 0;
}

void SysloggerStream::ProcessCharacter(char c) {
  yal::os::mutex_guard guard(lock);
  Line& line = lines[std::this_thread::get_id()];
  line.mirror.push_back(c);
  if (c != '\n') {
    line.buffer[line.index++] = c;
    if (line.index < kLineMax) return;
  } else if (line.index == 0) {
    Mirror(line);
    lines.erase(std::this_thread::get_id());
    return;
  }
  FlushLine(line);
  lines.erase(std::this_thread::get_id());
}

void SysloggerStream::FlushLine(Line& line) {
  line.buffer[line.index] = '\0';
  syslog(LOG_NOTICE, "%s", line.buffer);
  if (log::enabled(log::source_stdout)) log::writer << name << ": " << line.buffer << std::endl;
  line.index = 0;
  Mirror(line);
}

void SysloggerStream::Mirror(Line& line) {
  if (secondary && !line.mirror.empty()) secondary->sputn(line.mirror.data(), static_cast<std::streamsize>(line.mirror.size()));
  line.mirror.clear();
}

}  // namespace orn
}  // namespace kv
