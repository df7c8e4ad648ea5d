// Long values spread over several elements of an agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/configs/agent.h"
#include "yal/configs/long-string.h"

namespace {

using testing::HasSubstr;
using yal::configs::agent;
using yal::configs::long_string;

// The letters run a to z and repeat. Since 196 leaves 14 when divided by 26, the second part of a
// long value starts with 'o' and not 'a', so parts joined in the wrong order or cut at the wrong
// place change the text.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// The members depend on their order: dir must exist before store takes its path from it, and log
// before the constructor's read() writes to it. On destruction store goes first, while the
// directory object is still there.
class LongStringTest : public ::testing::Test {
 protected:
  LongStringTest() : store(dir / "cfg", 2, 20, false, false, false) { store.read(log, false); }

  kvtest::TempDir dir{"yal-long"};
  std::ostringstream log;
  agent store;
};

// The length is exactly 2 * 196, the edge where a count rounded up too far would add an empty
// motd2. The parts are numbered from 0 and motdmeta records how many there are.
TEST_F(LongStringTest, ValueOf392CharactersTakesTwoParts) {
  long_string text(store, "motd");
  const std::string value = pattern(392);
  text.set(value);
  EXPECT_TRUE(text.finalise());
  ASSERT_NE(store.get("motd0"), nullptr);
  ASSERT_NE(store.get("motd1"), nullptr);
  EXPECT_EQ(store.get("motd2"), nullptr);
  EXPECT_EQ(std::string(store.get("motd0")->peek()), value.substr(0, 196));
  EXPECT_EQ(std::string(store.get("motd1")->peek()), value.substr(196));
  EXPECT_STREQ(store.get("motdmeta")->peek(), "n=2;");
}

// finalise() without any set() still writes the count, so a reader can tell an empty value by
// "n=0;".
TEST_F(LongStringTest, EmptyValueStoresNoPart) {
  long_string text(store, "motd");
  EXPECT_TRUE(text.finalise());
  EXPECT_EQ(store.get("motd0"), nullptr);
  EXPECT_STREQ(store.get("motdmeta")->peek(), "n=0;");
}

// 500 characters need three parts (196 + 196 + 108), 10 need one. The second finalise() must drop
// the surplus parts, or old text would stay in the agent behind the new value.
TEST_F(LongStringTest, FinaliseReplacesTheParts) {
  long_string text(store, "motd");
  text.set(pattern(500));
  text.finalise();
  text.set(pattern(10));
  text.finalise();
  EXPECT_EQ(std::string(store.get("motd0")->peek()), pattern(10));
  EXPECT_EQ(store.get("motd1"), nullptr);
  EXPECT_STREQ(store.get("motdmeta")->peek(), "n=1;");
}

// The long string owns its elements: its destructor has to take the meta element and the parts out
// of the agent again.
TEST_F(LongStringTest, PartsLeaveTheAgentWithTheLongString) {
  int lines = store.get_lines();
  {
    long_string text(store, "motd");
    text.set(pattern(600));
    text.finalise();
    // 600 characters make three full parts and one of 12, which is four lines, and the meta
    // element is the fifth.
    EXPECT_EQ(store.get_lines(), lines + 5);
  }
  EXPECT_EQ(store.get_lines(), lines);
}

// 450 characters are stored as 196 + 196 + 58 and read back by a second agent on the same path.
TEST_F(LongStringTest, ThroughTheFiles) {
  const std::string value = pattern(450);
  {
    long_string text(store, "motd");
    text.set(value);
    text.finalise();
    ASSERT_TRUE(store.write(log, false, false)) << log.str();
  }

  agent reader(dir / "cfg", 2, 20, false, false, false);
  long_string text(reader, "motd");
  testing::internal::CaptureStdout();
  // Reading takes two passes. The first fills motdmeta, update() then creates as many part
  // elements as it counts, and the second read has elements to put the parts into. Only then can
  // import() join them.
  ASSERT_TRUE(reader.read(log, false)) << log.str();
  text.update(false);
  ASSERT_TRUE(reader.read(log, false)) << log.str();
  text.import();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.get(), value);

  // A repeated update() with an unchanged count must find the parts already there. Four of the
  // five lines are the elements; the other one is the agent's own.
  text.update(false);
  EXPECT_EQ(reader.get_lines(), 5) << "meta and three parts, no second set of parts";
}

// A long value imported from an exported file is not yet saved; walking
// its part count must not take it back to the stored one.
TEST_F(LongStringTest, ImportedValueSurvivesAWriteAndARestart) {
  // 400 characters give three parts, the last with 8 characters, whereas the value saved in store
  // beforehand needs just one. The two counts must differ for a fallback to the stored one to
  // show.
  const std::string value = pattern(400);
  const std::string exported = dir / "exported";
  {
    agent source(dir / "source", 2, 20, false, false, false);
    long_string text(source, "motd");
    text.set(value);
    text.finalise();
    ASSERT_TRUE(source.write(log, false, false)) << log.str();
    ASSERT_TRUE(source.export_config(exported.c_str(), false, log, false, false)) << log.str();
  }
  {
    long_string text(store, "motd");
    text.set("short");
    text.finalise();
    ASSERT_TRUE(store.write(log, false, false)) << log.str();

    testing::internal::CaptureStdout();
    ASSERT_TRUE(store.import_config(exported.c_str(), log, false)) << log.str();
    // At this point motdmeta holds the imported "n=3;" while its saved copy is still "n=1;".
    // update() walks the unsaved value to create the missing parts, and the second import fills
    // them.
    text.update(false);
    ASSERT_TRUE(store.import_config(exported.c_str(), log, false)) << log.str();
    testing::internal::GetCapturedStdout();
    text.import();
    ASSERT_EQ(text.get(), value);
    EXPECT_STREQ(store.get("motdmeta")->peek(), "n=3;");
    ASSERT_TRUE(store.write(log, false, false)) << log.str();
  }

  agent reader(dir / "cfg", 2, 20, false, false, false);
  long_string text(reader, "motd");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(reader.read(log, false)) << log.str();
  text.update(false);
  ASSERT_TRUE(reader.read(log, false)) << log.str();
  testing::internal::GetCapturedStdout();
  text.import();
  // The length is compared first, as a value cut to its first part would show up here as 196.
  EXPECT_EQ(text.get().size(), 400u);
  EXPECT_EQ(text.get(), value);
}

// The count is found between other tokens. With motd1 absent, import() keeps what it has joined so
// far and does not skip ahead to motd2, which would give "firstthird".
TEST_F(LongStringTest, ImportStopsAtTheFirstMissingPart) {
  long_string text(store, "motd");
  store.get("motdmeta")->set("x=1;n=3;y=2");
  yal::configs::element part0(store, "motd0", "first");
  yal::configs::element part2(store, "motd2", "third");
  text.import();
  EXPECT_EQ(text.get(), "first");
}

// The three counts are one too large for a 64-bit integer, a negative one and one just above the
// limit of 20. Each must be refused with a message, without adding parts or changing the meta
// value.
TEST_F(LongStringTest, PartCountFromTheFileIsBounded) {
  const char* counts[] = {"n=99999999999999999999;", "n=-3;", "n=21;"};
  for (const char* count : counts) {
    SCOPED_TRACE(count);
    long_string text(store, "big");
    yal::configs::element* meta = store.get("bigmeta");
    meta->set(count);
    meta->commit();
    // Taken after the long string has added its meta element, so that only parts created by
    // update() could alter it.
    int lines = store.get_lines();
    testing::internal::CaptureStdout();
    text.update(false);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("yal-config: bigmeta: part count out of range"));
    EXPECT_EQ(store.get_lines(), lines);
    EXPECT_STREQ(meta->peek(), count);
  }

  // The limit itself is accepted: 20 parts are numbered 0 to 19.
  long_string text(store, "ok");
  store.get("okmeta")->set("n=20;");
  store.get("okmeta")->commit();
  text.update(false);
  EXPECT_NE(store.get("ok19"), nullptr);
}

// No import() follows here, so update(true) itself has to replace the text. "q=5;" has a number
// but not under the code n, and counts as no parts.
TEST_F(LongStringTest, MetaWithoutCountMeansNoParts) {
  long_string text(store, "motd");
  text.set("stale");
  store.get("motdmeta")->set("q=5;");
  store.get("motdmeta")->commit();
  text.update(true);
  EXPECT_EQ(text.get(), "");
}

}  // namespace
