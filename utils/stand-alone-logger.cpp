/*
 * Converts numeric levels to checked values and texts, and writes levelled lines to a stream the
 * caller supplies.
 */
#include "utils/stand-alone-logger.h"

namespace kv {
namespace utils {
namespace logging {

bool ValidateSyslogLevel(int value) { return value >= 0 && value <= 7; }

bool ConvertSyslogLevel(int value, SyslogLevel& level) {
  if (!ValidateSyslogLevel(value)) return false;
  level = static_cast<SyslogLevel>(value);
  return true;
}

std::string ConvertSyslogLevelToString(SyslogLevel level) {
  // Indexed by the level's number, so the order must follow SyslogLevel: 3 gives "warning".
  static const char* const texts[] = {"debug", "info", "notice", "warning", "err", "crit", "alert", "emerg"};
  int v = static_cast<int>(level);
  return ValidateSyslogLevel(v) ? texts[v] : "UnknownLevel";
}

// Only a reference to the stream is kept, so it must outlive the logger.
StandAloneLogger::StandAloneLogger(const std::string& n, std::ostream& o, bool d) : name(n), out(o), debug(d) {}

void StandAloneLogger::Log(SyslogLevel level, const std::string& text) {
  if (level == LevelDebug && !debug) return;
  out << name << ": " << ConvertSyslogLevelToString(level) << ": " << text << std::endl;
}

}  // namespace logging
}  // namespace utils
}  // namespace kv
