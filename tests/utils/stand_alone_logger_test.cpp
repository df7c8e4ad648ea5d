// Named loggers and the syslog level enumeration.

#include <gtest/gtest.h>

#include <sstream>

#include "utils/stand-alone-logger.h"

namespace {

using namespace kv::utils::logging;

TEST(StandAloneLogger, EachOperationWritesItsLevel) {
  std::ostringstream out;
  // The last argument turns debug output on; without it the "h" line would be missing.
  StandAloneLogger logger("X", out, true);
  logger.Emergency("a");
  logger.Alert("b");
  logger.Critical("c");
  logger.Error("d");
  logger.Warning("e");
  logger.Notice("f");
  logger.Info("g");
  logger.Debug("h");
  EXPECT_EQ(out.str(),
            "X: emerg: a\nX: alert: b\nX: crit: c\nX: err: d\nX: warning: e\n"
            "X: notice: f\nX: info: g\nX: debug: h\n");
}

TEST(StandAloneLogger, DebugOnlyWhileTheSwitchIsOn) {
  std::ostringstream out;
  StandAloneLogger logger("Triductor", out, false);
  EXPECT_FALSE(logger.ShowDebug());
  logger.Debug("hidden");
  logger.Info("x");
  EXPECT_EQ(out.str(), "Triductor: info: x\n");
  logger.SetDebug(true);
  EXPECT_TRUE(logger.ShowDebug());
  // Goes through Log to show that the switch governs the general call as well as Debug.
  logger.Log(LevelDebug, "shown");
  EXPECT_EQ(out.str(), "Triductor: info: x\nTriductor: debug: shown\n");
}

TEST(SyslogLevel, ValidationConversionAndTexts) {
  const char* texts[] = {"debug", "info", "notice", "warning", "err", "crit", "alert", "emerg"};
  // The index is the enumerator's value, from 0 for debug up to 7 for emerg. That is the reverse
  // of the numbering in syslog itself, where 0 is emerg.
  for (int v = 0; v < 8; ++v) {
    EXPECT_TRUE(ValidateSyslogLevel(v));
    // Starts from a value that differs from the expected one for all but the last v, so a
    // conversion that stored nothing would show.
    SyslogLevel level = LevelEmergency;
    EXPECT_TRUE(ConvertSyslogLevel(v, level));
    EXPECT_EQ(level, static_cast<SyslogLevel>(v));
    EXPECT_EQ(ConvertSyslogLevelToString(level), texts[v]);
  }
  // Covers both neighbours of the range 0 to 7 and the smallest int, written as a subtraction
  // because 2147483648 does not fit an int.
  for (int v : {-1, 8, 255, -2147483647 - 1}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ValidateSyslogLevel(v));
    SyslogLevel level = LevelNotice;
    EXPECT_FALSE(ConvertSyslogLevel(v, level));
    EXPECT_EQ(level, LevelNotice) << "left alone";
    EXPECT_EQ(ConvertSyslogLevelToString(static_cast<SyslogLevel>(v)), "UnknownLevel");
  }
}

TEST(StandAloneLogger, UnknownLevelStillWritesALine) {
  std::ostringstream out;
  StandAloneLogger logger("L", out, false);
  // An out-of-range level is not subject to the debug switch, which is off here.
  logger.Log(static_cast<SyslogLevel>(9), "odd");
  EXPECT_EQ(out.str(), "L: UnknownLevel: odd\n");
}

}  // namespace
