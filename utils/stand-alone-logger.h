#pragma once
// A named per-component logger writing "<name>: <level>: <text>" lines;
// debug lines only while its debug switch is on.

#include <ostream>
#include <string>

namespace kv {
namespace utils {
namespace logging {

// 0 is the least severe; the numbering runs opposite to syslog's own.
// Levels arrive as numbers from outside, so every int is a valid value of
// the type and the text of an invalid one is "UnknownLevel".
enum SyslogLevel : int {
  LevelDebug = 0,
  LevelInfo = 1,
  LevelNotice = 2,
  LevelWarning = 3,
  LevelError = 4,
  LevelCritical = 5,
  LevelAlert = 6,
  LevelEmergency = 7,
};

bool ValidateSyslogLevel(int value);
bool ConvertSyslogLevel(int value, SyslogLevel& level);
std::string ConvertSyslogLevelToString(SyslogLevel level);

class StandAloneLogger {
 public:
  StandAloneLogger(const std::string& name, std::ostream& out, bool debug);

  void SetDebug(bool on) { debug = on; }
  bool ShowDebug() const { return debug; }
  const std::string& Name() const { return name; }

  void Log(SyslogLevel level, const std::string& text);
  void Emergency(const std::string& text) { Log(LevelEmergency, text); }
  void Alert(const std::string& text) { Log(LevelAlert, text); }
  void Critical(const std::string& text) { Log(LevelCritical, text); }
  void Error(const std::string& text) { Log(LevelError, text); }
  void Warning(const std::string& text) { Log(LevelWarning, text); }
  void Notice(const std::string& text) { Log(LevelNotice, text); }
  void Info(const std::string& text) { Log(LevelInfo, text); }
  void Debug(const std::string& text) { Log(LevelDebug, text); }

 private:
  std::string name;
  std::ostream& out;
  bool debug;
};

}  // namespace logging
}  // namespace utils
}  // namespace kv
