// The configuration agent: its files, their rotation and versions, plain
// and compressed forms, and how it treats files it cannot trust.

#include "yal/configs/agent.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/configs/element.h"

namespace {

using kvtest::CompressedFile;
using kvtest::ControlRecord;
using kvtest::GoodRecord;
using kvtest::PlainFile;
using kvtest::ReadFile;
using kvtest::Records;
using kvtest::WriteFile;
using testing::HasSubstr;
using testing::Not;
using yal::configs::agent;
using yal::configs::element;

const int record_size = element::record_size;

// An agent and three elements registered with it.
struct config {
  // The agent's fourth argument, false here, is the one that makes it create the directories of
  // base. The three defaults are what an element falls back to when no valid record supplies a
  // value.
  explicit config(const std::string& base, bool compressed = false, int files = 3, int max_lines = 50,
                  bool batch = false)
      : a(base, files, max_lines, false, batch, compressed),
        alpha(a, "alpha", "a0"),
        beta(a, "beta", ""),
        gamma(a, "gamma", "g0") {}

  std::vector<std::string> values() { return {alpha.peek(), beta.peek(), gamma.peek()}; }

  // The agent must come first: the elements register with it when they are built, and are
  // destroyed before it.
  agent a;
  element alpha;
  element beta;
  element gamma;
};

using values = std::vector<std::string>;
const values defaults = {"a0", "", "g0"};

// The records of a configuration with these values, in key order.
std::vector<std::string> records(int version, const values& v) {
  // v must hold three values, in the order of config::values(): alpha, beta, gamma.
  return {ControlRecord(version), GoodRecord("alpha", v[0]), GoodRecord("beta", v[1]), GoodRecord("gamma", v[2])};
}

std::string file_of(bool compressed, int version, const values& v) {
  return compressed ? CompressedFile(records(version, v)) : PlainFile(records(version, v));
}

// Returns the text of the first record, such as "ver=8", or an empty string if the content yields
// no record.
std::string version_in(const std::string& path) {
  std::vector<std::string> r = Records(ReadFile(path));
  return r.empty() ? std::string() : kvtest::ValueOf(r[0]);
}

// The parameter selects the compressed form, so each TEST_P below runs once with plain and once
// with compressed files.
class AgentTest : public ::testing::TestWithParam<bool> {
 protected:
  bool compressed() const { return GetParam(); }
  std::string base() const { return dir / "cfg"; }
  std::string file(int i) const { return base() + "." + std::to_string(i); }
  void put(int i, int version, const values& v) { WriteFile(file(i), file_of(compressed(), version, v)); }

  kvtest::TempDir dir{"yal-agent"};
  std::ostringstream log;
};

INSTANTIATE_TEST_SUITE_P(Forms, AgentTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Compressed" : "Plain"; });

TEST_P(AgentTest, WrittenFileHoldsTheControlRecordThenTheElementsInKeyOrder) {
  config c(base(), compressed());
  // The read finds nothing but is needed: it takes the control element out of the set. Without it
  // the written file would hold the control record twice.
  EXPECT_FALSE(c.a.read(log, false));
  c.alpha.set("one");
  c.gamma.set("three");
  ASSERT_TRUE(c.a.write(log, false, false)) << log.str();
  std::string written = ReadFile(file(1));
  EXPECT_EQ(Records(written), records(1, {"one", "", "three"}));
  if (compressed()) {
    ASSERT_TRUE(kvtest::IsCompressed(written));
    std::string raw = kvtest::RawRecords(written);
    unsigned long sum = 0;
    // The checksum is stored in bytes 4 to 7, highest byte first: 01 02 03 04 gives 0x01020304.
    // The cast stops a byte above 0x7F from being sign-extended into the sum.
    for (int k = 4; k < 8; ++k) sum = sum << 8 | static_cast<unsigned char>(written[k]);
    EXPECT_EQ(sum, kvtest::Adler(raw));
  } else {
    EXPECT_EQ(written, PlainFile(records(1, {"one", "", "three"})));
  }
  EXPECT_FALSE(c.a.modified(false, log));
  EXPECT_EQ(c.alpha.state(), yal::configs::element_committed);
}

TEST_P(AgentTest, RotationAfterReadingVersionSeven) {
  // With three files, the slot read is 1, so the writes go to 2 and then wrap round to 0, while
  // the version counts 7, 8, 9. File 1 would be next.
  put(1, 7, {"x", "y", "z"});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false)) << log.str();
  EXPECT_EQ(c.values(), (values{"x", "y", "z"}));
  EXPECT_EQ(c.a.version(), 7);

  c.alpha.set("x2");
  ASSERT_TRUE(c.a.write(log, false, false)) << log.str();
  EXPECT_EQ(version_in(file(2)), "ver=8");
  c.beta.set("y2");
  ASSERT_TRUE(c.a.write(log, false, false)) << log.str();
  EXPECT_EQ(version_in(file(0)), "ver=9");
  EXPECT_EQ(version_in(file(1)), "ver=7") << "the file read stays as it was";

  config again(base(), compressed());
  ASSERT_TRUE(again.a.read(log, false));
  EXPECT_EQ(again.values(), (values{"x2", "y2", "z"}));
  EXPECT_EQ(again.a.version(), 9);
}

TEST_P(AgentTest, EqualVersionsKeepTheLowerIndex) {
  put(0, 5, {"zero", "", ""});
  put(2, 5, {"two", "", ""});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(std::string(c.alpha.peek()), "zero");
  c.alpha.set("next");
  ASSERT_TRUE(c.a.write(log, false, false));
  // The write lands in slot 1, right after slot 0, which confirms that file 0 was the one chosen.
  // Had file 2 been taken, slot 0 would have been written.
  EXPECT_EQ(version_in(file(1)), "ver=6");
}

TEST_P(AgentTest, HighestVersionWinsAtAnyIndex) {
  put(0, 3, {"v3", "", ""});
  put(1, 9, {"v9", "", ""});
  put(2, 4, {"v4", "", ""});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(std::string(c.alpha.peek()), "v9");
  EXPECT_FALSE(c.a.required_multiple_read_attempts());
  c.alpha.set("v10");
  ASSERT_TRUE(c.a.write(log, false, false));
  // The slot follows the position of the file read, not the age of the others: file 2 with version
  // 4 is replaced although file 0 holds the older version 3.
  EXPECT_EQ(version_in(file(2)), "ver=10");
}

TEST_P(AgentTest, VersionZeroIsNeverChosen) {
  // The file itself is well formed. An agent starts at version 0, and a file has to be above that
  // to count as a configuration.
  put(0, 0, {"zero", "", ""});
  config c(base(), compressed());
  EXPECT_FALSE(c.a.read(log, true));
  EXPECT_THAT(log.str(), HasSubstr("no valid configuration found"));
  EXPECT_EQ(c.values(), defaults);
}

TEST_P(AgentTest, AllFilesMissing) {
  config c(base(), compressed());
  EXPECT_FALSE(c.a.read(log, false));
  std::string expected;
  // Each file gets three attempts before the next one is tried, so three missing files give nine
  // messages.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      expected += "yal-config: Failed to read version from file " + std::to_string(i) + " during attempt " +
                  std::to_string(k) + "\n";
  EXPECT_EQ(log.str(), expected);
  EXPECT_TRUE(c.a.required_multiple_read_attempts());

  std::ostringstream echoed;
  EXPECT_FALSE(c.a.read(echoed, true));
  EXPECT_THAT(echoed.str(), HasSubstr("reading configurations: " + base() + "\n"));
  EXPECT_THAT(echoed.str(),
              HasSubstr("reading config: " + file(0) + ": read open failed: No such file or directory\n"));
  EXPECT_THAT(echoed.str(), HasSubstr("no valid configuration found\n"));

  // All three files are needed here, since a single missing one would be retried and set the flag
  // again.
  put(0, 1, defaults);
  put(1, 2, defaults);
  put(2, 3, defaults);
  EXPECT_TRUE(c.a.read(log, false));
  EXPECT_FALSE(c.a.required_multiple_read_attempts()) << "cleared by a read without retries";
}

TEST_P(AgentTest, MoreRecordsThanAllowed) {
  // The control record counts as well, so three elements make four records and the fourth exceeds
  // the limit of 3.
  WriteFile(file(0), file_of(compressed(), 1, {"a", "b", "c"}));
  config c(base(), compressed(), 3, 3);
  EXPECT_FALSE(c.a.read(log, false));
  EXPECT_THAT(log.str(), HasSubstr(":4: too many lines\n"));
  if (!compressed()) {
    EXPECT_THAT(log.str(), HasSubstr("yal-config: " + file(0) + ":4: too many lines\n"));
  }
  // The records within the limit are not used either: the file is refused as a whole.
  EXPECT_EQ(c.values(), defaults);

  config enough(base(), compressed(), 3, 4);
  EXPECT_TRUE(enough.a.read(log, false));
}

TEST_P(AgentTest, NothingModifiedWritesNothing) {
  put(0, 4, {"a", "b", "c"});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  std::ostringstream echoed;
  // Having nothing to store is a success, and the version and the slot stay as they are.
  EXPECT_TRUE(c.a.write(echoed, true, false));
  EXPECT_EQ(echoed.str(), "no modifed records\n");
  EXPECT_FALSE(kvtest::FileExists(file(1)));
}

TEST_P(AgentTest, DryWritePrintsTheRecordsAndLeavesTheFilesAlone) {
  put(0, 4, {"a", "b", "c"});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  c.beta.set("new");
  std::ostringstream echoed;
  // File 0 at version 4 was read, so the write is meant for slot 1 with version 5. The number
  // printed after "file version" is the slot; the version shows up in the control record's line.
  EXPECT_FALSE(c.a.write(echoed, true, true)) << "the dry re-read finds no file 1";
  EXPECT_EQ(echoed.str(),
            "1 modifed record(s)\n"
            "Writing file version: 1 (" +
                file(1) +
                ")\n"
                "  1: config-control " +
                ControlRecord(5).substr(34, 10) +
                "\n"
                "  2: alpha " +
                GoodRecord("alpha", "a").substr(34, 6) +
                "\n"
                "  3: beta " +
                GoodRecord("beta", "new").substr(34, 8) +
                "\n"
                "  4: gamma " +
                GoodRecord("gamma", "c").substr(34, 6) +
                "\n"
                "Reading file: " +
                file(1) +
                "\n"
                "reading config: " +
                file(1) +
                ": read open failed: No such file or directory\n"
                "reading the config file failed\n");
  EXPECT_FALSE(kvtest::FileExists(file(1)));
  EXPECT_TRUE(c.beta.modified()) << "a dry run saves nothing";
  EXPECT_STREQ(c.beta.saved(), "b");
  EXPECT_EQ(c.a.version(), 4);

  // The next write stores the change, in the slot and with the version the
  // dry run showed.
  c.gamma.set("more");
  // beta was left pending by the dry run, so this write stores both new and more.
  ASSERT_TRUE(c.a.write(log, false, false));
  EXPECT_EQ(version_in(file(1)), "ver=5");
  config fresh(base(), compressed());
  ASSERT_TRUE(fresh.a.read(log, false));
  EXPECT_EQ(fresh.values(), (values{"a", "new", "more"}));
}

TEST_P(AgentTest, ReadEchoShowsEveryRecord) {
  put(0, 1, {"a", "", "c"});
  // One file only, so that no messages about missing files mix with the listing.
  config c(base(), compressed(), 1);
  std::ostringstream echoed;
  ASSERT_TRUE(c.a.read(echoed, true));
  const std::string end = compressed() ? "\n" : " \n";
  std::string listing = "  1: config-control " + ControlRecord(1).substr(34, 10) + end + "  2: alpha " +
                        GoodRecord("alpha", "a").substr(34, 6) + end + "  3: beta " +
                        GoodRecord("beta", "").substr(34, 5) + end + "  4: gamma " +
                        GoodRecord("gamma", "c").substr(34, 6) + end;
  // The listing is expected twice, because one read goes through the file two times.
  EXPECT_EQ(echoed.str(), "reading configurations: " + base() + "\n" + listing + listing);
}

TEST_P(AgentTest, UnknownKeysAreReportedOnStandardOutput) {
  WriteFile(file(0), compressed()
                         ? CompressedFile({ControlRecord(1), GoodRecord("alpha", "a"), GoodRecord("zeta", "z")})
                         : PlainFile({ControlRecord(1), GoodRecord("alpha", "a"), GoodRecord("zeta", "z")}));
  config c(base(), compressed(), 1);
  // The message goes to standard output and not to the stream given to read, so it has to be
  // captured there. Each capture must be collected before the next one starts.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(c.a.read(log, true));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr(":3 unknown key: 'zeta'\n"));
  if (!compressed()) {
    EXPECT_THAT(printed, HasSubstr("yal-config: " + file(0) + ":3 unknown key: 'zeta'\n"));
  }
  EXPECT_EQ(std::string(c.alpha.peek()), "a");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only with echo";
}

TEST_P(AgentTest, BadChecksumFailsOnlyItsElement) {
  std::vector<std::string> r = records(3, {"a", "b", "c"});
  // r[2] is the record of beta and offset 34 its first checksum digit. Flipping the lowest bit
  // always gives a different character, so the stored checksum no longer fits the value.
  r[2][34] ^= 1;
  WriteFile(file(0), compressed() ? CompressedFile(r) : PlainFile(r));
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  // beta falls back to its empty default, while alpha and gamma are taken from the same file.
  EXPECT_EQ(c.values(), (values{"a", "", "c"}));
  EXPECT_EQ(c.beta.state(), yal::configs::element_corrupt);
}

TEST_P(AgentTest, ControlRecordTwiceBeforeTheFirstReadOrWrite) {
  // There is no read before this write, so config-control is still among the elements. It is
  // written once at the head and once in key order, after alpha and beta, which makes index 3 and
  // five records in all.
  config c(base(), compressed());
  c.alpha.set("first");
  ASSERT_TRUE(c.a.write(log, false, false)) << log.str();
  std::vector<std::string> r = Records(ReadFile(file(1)));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(kvtest::KeyOf(r[0]), "config-control");
  EXPECT_EQ(kvtest::KeyOf(r[3]), "config-control");
  EXPECT_EQ(r[0], r[3]);

  // The first temporary control element took it out of the set.
  c.alpha.set("second");
  ASSERT_TRUE(c.a.write(log, false, false));
  EXPECT_EQ(Records(ReadFile(file(2))), records(2, {"second", "", "g0"}));

  config reader(base(), compressed());
  ASSERT_TRUE(reader.a.read(log, false));
  EXPECT_EQ(std::string(reader.alpha.peek()), "second");
}

TEST_P(AgentTest, ImportSetsValuesOnly) {
  put(0, 2, {"stored-a", "stored-b", "stored-g"});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  std::string other = dir / "import";
  WriteFile(other, compressed() ? CompressedFile({ControlRecord(40), GoodRecord("beta", "imported")})
                                : PlainFile({ControlRecord(40), GoodRecord("beta", "imported")}));
  ASSERT_TRUE(c.a.import_config(other.c_str(), log, false)) << log.str();
  // alpha has no record in the import and goes back to its default a0, not to stored-a. An import
  // replaces the current values of all elements, not just of those it names.
  EXPECT_EQ(c.values(), (values{"a0", "imported", "g0"}));
  // The saved copies still describe the agent's own file, which is why alpha and beta now count as
  // modified and the next write stores them.
  EXPECT_STREQ(c.beta.saved(), "stored-b");
  EXPECT_TRUE(c.alpha.modified());
  EXPECT_TRUE(c.beta.modified());
  EXPECT_EQ(c.beta.state(), yal::configs::element_changed);
  EXPECT_EQ(c.a.version(), 2) << "the imported control record is not the agent's";

  ASSERT_TRUE(c.a.write(log, false, false));
  // The version continues from the agent's own 2 to 3; the 40 of the imported file leaves no
  // trace.
  EXPECT_EQ(Records(ReadFile(file(1))), records(3, {"a0", "imported", "g0"}));
}

TEST_P(AgentTest, ImportOfAnUnreadableFileChangesNothing) {
  config c(base(), compressed());
  c.alpha.set("kept");
  std::string other = dir / "import";
  WriteFile(other, "garbage that is no configuration");
  // A successful import resets the elements it has no record for, so a failed one must be
  // recognised before any value is touched; otherwise kept would be lost.
  EXPECT_FALSE(c.a.import_config(other.c_str(), log, false));
  EXPECT_FALSE(c.a.import_config((dir / "missing").c_str(), log, false));
  EXPECT_STREQ(c.alpha.peek(), "kept");
}

TEST_P(AgentTest, ExportLeavesTheChangesToTheNextWrite) {
  put(0, 2, {"a", "b", "c"});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  c.alpha.set("changed");
  std::string other = dir / "export";
  // The second argument asks for compression. With false the export takes the agent's own form, as
  // the check of IsCompressed below shows.
  ASSERT_TRUE(c.a.export_config(other.c_str(), false, log, false, false)) << log.str();
  // An export repeats what was last stored, at version 2, and takes neither the pending change nor
  // a new version number.
  EXPECT_EQ(Records(ReadFile(other)), records(2, {"a", "b", "c"})) << "the saved copies";
  EXPECT_EQ(kvtest::IsCompressed(ReadFile(other)), compressed());
  EXPECT_TRUE(c.alpha.modified());
  EXPECT_STREQ(c.alpha.saved(), "a");

  ASSERT_TRUE(c.a.write(log, false, false));
  EXPECT_EQ(Records(ReadFile(file(1))), records(3, {"changed", "b", "c"}));
}

TEST(AgentExport, CompressedOnRequest) {
  kvtest::TempDir dir("yal-agent");
  config c(dir / "cfg");
  std::ostringstream log;
  std::string other = dir / "export";
  ASSERT_TRUE(c.a.export_config(other.c_str(), true, log, false, false));
  EXPECT_TRUE(kvtest::IsCompressed(ReadFile(other)));
  std::ostringstream echoed;
  std::string dry = dir / "dry";
  // Unlike a dry write, a dry export succeeds, although it leaves no file either.
  ASSERT_TRUE(c.a.export_config(dry.c_str(), true, echoed, true, true));
  EXPECT_FALSE(kvtest::FileExists(dry));
  EXPECT_THAT(echoed.str(), HasSubstr("  2: alpha "));
}

TEST_P(AgentTest, BatchWritesEchoEachRecordAsUnloaded) {
  agent a(base(), 3, 400, false, true, compressed());
  // Elements are held by pointer because they register with the agent and must keep their address
  // while the vector grows. The vector is declared after the agent, so they are destroyed first.
  std::vector<std::unique_ptr<element>> many;
  for (int i = 0; i < 250; ++i) {
    char key[16];
    // The zero padding makes the key order equal to the numeric order; with "k10" and "k2" the
    // records would not follow i.
    std::snprintf(key, sizeof key, "k%03d", i);
    many.emplace_back(new element(a, key, ""));
    many.back()->set(("value of " + std::string(key)).c_str());
  }
  // Takes the control element out of the set, so that the file gets 1 + 250 = 251 records and not
  // 252.
  ASSERT_FALSE(a.read(log, false));
  std::ostringstream echoed;
  ASSERT_TRUE(a.write(echoed, true, false)) << echoed.str();
  for (int i = 0; i < 250; ++i) {
    char number[8];
    // Records are numbered from 1 and the control record is the first, so element i is on line i +
    // 2.
    std::snprintf(number, sizeof number, "%3d", i + 2);
    std::string value = many[i]->peek();
    std::string line = std::string(number) + ": " + many[i]->key() + " " +
                       GoodRecord(many[i]->key(), value).substr(34, 5 + value.size()) + "\n";
    EXPECT_THAT(echoed.str(), HasSubstr(line));
  }
  std::vector<std::string> r = Records(ReadFile(file(1)));
  ASSERT_EQ(r.size(), 251u);
  EXPECT_EQ(r[0], ControlRecord(1));
  for (int i = 0; i < 250; ++i) EXPECT_EQ(r[i + 1], GoodRecord(many[i]->key(), many[i]->peek()));

  // This agent does not use batch mode, so the file must be readable independently of how it was
  // written.
  agent b(base(), 3, 400, false, false, compressed());
  std::vector<std::unique_ptr<element>> copies;
  for (int i = 0; i < 250; ++i) copies.emplace_back(new element(b, many[i]->key(), ""));
  ASSERT_TRUE(b.read(log, false));
  for (int i = 0; i < 250; ++i) EXPECT_STREQ(copies[i]->peek(), many[i]->peek());
}

struct version_case {
  const char* control;
  bool newer;  // chosen over a file at version 6
  int version;
};

TEST_P(AgentTest, VersionTexts) {
  // The number follows C notation, so 0x10 is 16 and 010 is 8, and text around it is ignored. A
  // missing, negative or too large number counts as version 0; 2147483647 is the largest accepted.
  const version_case cases[] = {
      {"ver=7", true, 7},           {"ver=0x10", true, 16},
      {"ver=010", true, 8},         {"x ver=9 y", true, 9},
      {"ver=6", false, 6},          {"ver=abc", false, 0},
      {"ver=", false, 0},           {"version", false, 0},
      {"ver=-1", false, 0},         {"ver=99999999999", false, 0},
      {"ver=2147483648", false, 0}, {"ver=2147483647", true, INT_MAX},
  };
  for (const version_case& v : cases) {
    SCOPED_TRACE(v.control);
    std::vector<std::string> older = records(6, {"old", "", ""});
    std::vector<std::string> newer = records(0, {"new", "", ""});
    // The control record is rebuilt with a matching checksum, so only its text decides whether the
    // file is chosen. With ver=6 both files are equal and the lower index wins.
    newer[0] = GoodRecord("config-control", v.control);
    WriteFile(file(0), compressed() ? CompressedFile(older) : PlainFile(older));
    WriteFile(file(1), compressed() ? CompressedFile(newer) : PlainFile(newer));
    config c(base(), compressed(), 2);
    ASSERT_TRUE(c.a.read(log, false));
    EXPECT_EQ(std::string(c.alpha.peek()), v.newer ? "new" : "old");
    if (v.newer) {
      EXPECT_EQ(c.a.version(), v.version);
    }
  }
}

TEST_P(AgentTest, HighestVersionDoesNotOverflow) {
  put(0, INT_MAX, {"top", "", ""});
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  c.alpha.set("after");
  ASSERT_TRUE(c.a.write(log, false, false));
  // One more than INT_MAX cannot be represented, so the version stays where it is while the slot
  // still moves on to file 1.
  EXPECT_EQ(version_in(file(1)), "ver=2147483647");
}

TEST_P(AgentTest, IncompleteLastRecordIsDropped) {
  std::string raw = PlainFile(records(2, {"a", "b", "c"}));
  // Removes 100 bytes from the last record, that of gamma. The 136 bytes left of it are what the
  // message reports, and gamma keeps its default.
  raw.resize(raw.size() - 100);
  if (compressed()) {
    // The shortened records are passed as one piece, so the compressed stream itself is complete
    // and only its content ends early.
    std::vector<std::string> pieces = {raw};
    WriteFile(file(0), CompressedFile(pieces));
  } else {
    WriteFile(file(0), raw);
  }
  config c(base(), compressed());
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(c.values(), (values{"a", "b", "g0"}));
  EXPECT_THAT(log.str(), HasSubstr(":4: incomplete record of 136 bytes dropped\n"));
}

TEST_P(AgentTest, ShowAndModified) {
  config c(base(), compressed());
  ASSERT_FALSE(c.a.read(log, false));
  c.alpha.set("x");
  // The commit makes x the saved value, so the later set gives the pair x -> y. gamma is committed
  // and beta untouched, and neither is listed.
  c.alpha.commit();
  c.alpha.set("y");
  c.gamma.commit();
  std::ostringstream out;
  EXPECT_TRUE(c.a.modified(true, out));
  EXPECT_EQ(out.str(), std::string(28, ' ') + "alpha :: x -> y\n");
  out.str("");
  c.a.show("nothing", false, out);
  EXPECT_EQ(out.str(), "error: known configration element: 'nothing'\n");
  out.str("");
  c.a.show("alpha", false, out);
  EXPECT_EQ(out.str(), std::string(28, ' ') + "alpha [v*] y\n");
  out.str("");
  c.a.show(false, out);
  EXPECT_EQ(out.str(), std::string(19, ' ') + "config-control [d*] ver=0\n" + std::string(28, ' ') + "alpha [v*] y\n" +
                           std::string(29, ' ') + "beta [u ] \n" + std::string(28, ' ') + "gamma [c ] g0\n");
  c.alpha.commit();
  // The commit of alpha removes the last difference. The control element does not count, since the
  // read above took it out of the set.
  EXPECT_FALSE(c.a.modified(false, out));
}

TEST_P(AgentTest, GetFindsTheControlElementAndTheOthers) {
  config c(base(), compressed());
  ASSERT_NE(c.a.get("config-control"), nullptr);
  EXPECT_STREQ(c.a.get("config-control")->peek(), "ver=0");
  EXPECT_EQ(c.a.get("beta"), &c.beta);
  EXPECT_EQ(c.a.get("delta"), nullptr);
  EXPECT_EQ(c.a.get_lines(), 5) << "three elements, the control element still in the set, plus one";
  // Even a read that finds no file takes the control element out, leaving three elements plus one
  // for the control record.
  c.a.read(log, false);
  EXPECT_EQ(c.a.get_lines(), 4);
}

// The file-1 configuration is newer than the file-0 one. Each case damages
// file 1; the agent must either read it, taking no record it cannot
// check, or fall back to file 0 as a whole.
class DamagedFileTest : public AgentTest {
 protected:
  // The values of file 0, of file 1 and the defaults all differ, so a result shows for each
  // element where it came from, and a mixture of the two files cannot pass unnoticed.
  const values older = {"old-alpha", "old-beta", "old-gamma"};
  const values newer = {"new-alpha", "new-beta", "new-gamma"};

  void SetUp() override { put(0, 1, older); }

  // Reads after file 1 was replaced by data; returns the values read.
  values read_with(const std::string& data, std::string* messages = nullptr) {
    WriteFile(file(1), data);
    // A new agent for each damaged file, so that no value from an earlier read remains. File 0 is
    // always intact, which is why the read has to succeed whatever data holds.
    config c(base(), compressed(), 2);
    std::ostringstream out;
    EXPECT_TRUE(c.a.read(out, false)) << out.str();
    if (messages) *messages = out.str();
    return c.values();
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, DamagedFileTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Compressed" : "Plain"; });

// Whether damage at offset o of a record with a key and value of these
// lengths reaches what the record is checked by: the key and its NUL, the
// checksum digits, the value and its NUL.
bool significant(int o, std::size_t key_length, std::size_t value_length) {
  // For alpha with the value new-alpha, offsets 0 to 5, 34 to 37 and 39 to 48 count. The separator
  // at 38 and the padding behind each NUL can change without being noticed.
  return o <= static_cast<int>(key_length) || (o >= 34 && o <= 37) ||
         (o >= 39 && o <= 39 + static_cast<int>(value_length));
}

TEST_P(DamagedFileTest, CorruptedAtEveryByte) {
  const std::string good = file_of(compressed(), 2, newer);
  const std::vector<std::string> keys = {"config-control", "alpha", "beta", "gamma"};
  const std::vector<std::string> texts = {"ver=2", newer[0], newer[1], newer[2]};
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string data = good;
    // Inverting all bits guarantees that the byte really changes.
    data[at] = static_cast<char>(data[at] ^ 0xFF);
    std::string messages;
    values got = read_with(data, &messages);
    if (compressed()) {
      // These four bytes hold the checksum of the compressed form. A mismatch there is only
      // reported and the records are still used; damage anywhere else makes the agent fall back to
      // file 0.
      if (at >= 4 && at < 8) {
        EXPECT_EQ(got, newer);
        EXPECT_THAT(messages, HasSubstr(" checksum failed.\n"));
      } else {
        EXPECT_EQ(got, older);
      }
      continue;
    }
    // Splits the position into a record number and an offset inside it: 2 * record_size + 34 is
    // the first checksum digit of record 2, beta.
    int r = static_cast<int>(at) / record_size;
    int o = static_cast<int>(at) % record_size;
    values expected = newer;
    if (significant(o, keys[r].size(), texts[r].size())) {
      // Without a valid control record the file has no version and file 0 is used. A damaged
      // element record costs only that element, and r - 1 skips the control record, which has no
      // entry in the values.
      if (r == 0)
        expected = older;
      else
        expected[r - 1] = defaults[r - 1];
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_P(DamagedFileTest, TruncatedAtEveryLength) {
  const std::string good = file_of(compressed(), 2, newer);
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::string messages;
    values got = read_with(good.substr(0, length), &messages);
    if (compressed()) {
      EXPECT_EQ(got, older);
      continue;
    }
    // Whole records are read; a file with no element record is no file.
    std::size_t whole = length / record_size;
    values expected = older;
    // Control record and one element are the minimum. With three whole records alpha and beta are
    // new and gamma has its default, not its value from file 0.
    if (whole >= 2) {
      expected = defaults;
      for (std::size_t k = 1; k < whole; ++k) expected[k - 1] = newer[k - 1];
    }
    EXPECT_EQ(got, expected);
    // The message is expected only from 8 bytes on, and not where the cut falls exactly between
    // two records.
    if (length >= 8 && length % record_size != 0) {
      EXPECT_THAT(messages, HasSubstr("incomplete record of " + std::to_string(length % record_size) + " bytes"));
    }
  }
}

TEST_P(DamagedFileTest, ForeignContent) {
  // Contents with NUL bytes need an explicit length, or the string would end at the first one.
  const std::string cases[] = {
      std::string(),
      std::string(7, '\0'),
      std::string(record_size * 4, '\0'),
      std::string(record_size * 4, '\xFF'),
      std::string(5000, 'A'),
      "\xDC\xBA\x22\x88\xFF\xFF\xFF\xFF",
      std::string("\xDC\xBA\x22\x88\xFF\xFF\xFF\xFF", 8) + std::string(3000, 'z'),
      std::string("\xDC\xBA\x22\x88\0\0\0\0", 8) + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8),
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    EXPECT_EQ(read_with(data), older);
  }
}

TEST_P(DamagedFileTest, RecordsOfAnotherConfiguration) {
  // The plain file has the higher version, but no record the agent knows, so it does not count.
  // The compressed one is accepted on the strength of its complete stream and leaves every element
  // at its default.
  EXPECT_EQ(read_with(PlainFile({ControlRecord(9), GoodRecord("unrelated", "x")})), older);
  EXPECT_EQ(read_with(CompressedFile({ControlRecord(9), GoodRecord("unrelated", "x")})), (values{"a0", "", "g0"}))
      << "a complete compressed stream is a valid file";
}

TEST(AgentCompressed, HeaderWithoutChecksumStillReads) {
  kvtest::TempDir dir("yal-agent");
  WriteFile(dir / "cfg.0", CompressedFile(records(3, {"a", "b", "c"}), false));
  config c(dir / "cfg", true, 1);
  std::ostringstream log;
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(c.values(), (values{"a", "b", "c"}));
  // The pattern has to match the whole log, so nothing but this message may appear. It may repeat,
  // since the file is gone through more than once.
  EXPECT_THAT(log.str(), testing::MatchesRegex("(yal-config: [0-9]+ checksum failed.\n)+"));
}

TEST(AgentCompressed, BytesAfterTheStreamAreIgnored) {
  kvtest::TempDir dir("yal-agent");
  WriteFile(dir / "cfg.0", CompressedFile(records(3, {"a", "b", "c"})) + std::string(5000, 'T'));
  config c(dir / "cfg", true, 1);
  std::ostringstream log;
  ASSERT_TRUE(c.a.read(log, false));
  EXPECT_EQ(c.values(), (values{"a", "b", "c"}));
  EXPECT_EQ(log.str(), "");
}

TEST(AgentCompressed, BrokenStreamIsReported) {
  kvtest::TempDir dir("yal-agent");
  std::string data = CompressedFile(records(3, {"a", "b", "c"}));
  // Byte 12 lies behind the 8 bytes of the header, so the compressed stream itself is damaged.
  // With a single file there is nothing to fall back to, and the read fails after attempts 0, 1
  // and 2.
  data[12] ^= 0x55;
  WriteFile(dir / "cfg.0", data);
  config c(dir / "cfg", true, 1);
  std::ostringstream log;
  EXPECT_FALSE(c.a.read(log, false));
  EXPECT_THAT(log.str(), HasSubstr(" decompression failed: "));
  EXPECT_THAT(log.str(), HasSubstr("yal-config: Failed to read version from file 0 during attempt 2\n"));
}

TEST(AgentCompressed, PlainAgentReadsCompressedFilesAndTheOtherWayRound) {
  kvtest::TempDir dir("yal-agent");
  std::ostringstream log;
  WriteFile(dir / "cfg.0", CompressedFile(records(3, {"a", "b", "c"})));
  WriteFile(dir / "cfg.1", PlainFile(records(4, {"A", "B", "C"})));
  // The compressed setting only decides how files are written; when reading, each file's own
  // content tells its form. So either agent can take over files left by the other.
  config plain(dir / "cfg", false);
  ASSERT_TRUE(plain.a.read(log, false));
  EXPECT_EQ(plain.values(), (values{"A", "B", "C"}));
  config packed(dir / "cfg", true);
  ASSERT_TRUE(packed.a.read(log, false));
  packed.alpha.set("z");
  ASSERT_TRUE(packed.a.write(log, false, false));
  EXPECT_TRUE(kvtest::IsCompressed(ReadFile(dir / "cfg.2")));
}

TEST(AgentDirectories, CreatesTheDirectoriesOfTheFileBase) {
  kvtest::TempDir dir("yal-agent");
  std::string base = dir / "one/two/cfg";
  agent a(base, 2, 10, true, false, false);
  struct stat st;
  // Checked before any write: the directories are made when the agent is constructed.
  ASSERT_EQ(stat((dir / "one/two").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(kvtest::FileExists(base)) << "the last component is the file prefix";
  element e(a, "key", "v");
  std::ostringstream log;
  EXPECT_TRUE(a.write(log, false, false)) << log.str();
  EXPECT_TRUE(kvtest::FileExists(base + ".1"));
}

// The files hold password digests: whatever the umask, only their owner
// reads them.
TEST(AgentDirectories, FilesAndDirectoriesAreTheOwnersOnly) {
  kvtest::TempDir dir("yal-agent");
  // With a mask of 0 the modes asked for arrive unchanged, so a mode that is too wide cannot be
  // hidden by the environment. The mask belongs to the whole process and must be put back; the
  // checks before that are EXPECTs, as a failed ASSERT would return without doing so.
  mode_t old_mask = umask(0);
  std::string base = dir / "one/two/cfg";
  std::string exported = dir / "exported";
  {
    agent a(base, 2, 10, true, false, false);
    element e(a, "uid-1", "digest");
    std::ostringstream log;
    EXPECT_TRUE(a.write(log, false, false)) << log.str();
    EXPECT_TRUE(a.export_config(exported.c_str(), false, log, false, false)) << log.str();
  }
  umask(old_mask);
  const std::pair<std::string, mode_t> expected[] = {
      {dir / "one", 0700}, {dir / "one/two", 0700}, {base + ".1", 0600}, {exported, 0600}};
  for (const auto& e : expected) {
    struct stat st;
    ASSERT_EQ(stat(e.first.c_str(), &st), 0) << e.first;
    // The mask 07777 includes the set-user, set-group and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, e.second) << e.first;
  }
}

TEST(AgentDirectories, UncreatablePathIsReportedAndTheAgentStaysUsable) {
  kvtest::TempDir dir("yal-agent");
  // A regular file stands where a directory is needed, so creating the path fails for any user,
  // whatever the permissions.
  WriteFile(dir / "file", "x");
  std::string base = dir / "file/sub/cfg";
  testing::internal::CaptureStdout();
  agent a(base, 2, 10, true, false, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "yal-config: warning: cannot create file base path: " + base + "\n");
  element e(a, "key", "v");
  std::ostringstream log;
  EXPECT_FALSE(a.read(log, false));
  EXPECT_FALSE(a.write(log, false, false));
  EXPECT_THAT(log.str(), HasSubstr("yal-config: " + base + ".1: write open failed: Not a directory\n"));
  EXPECT_TRUE(e.modified()) << "kept for the next write";
}

// Files kept in memory behind the I/O hooks, with writes that can be made
// to fail.
class memory_agent : public agent {
 public:
  memory_agent(int files, bool compressed, bool batch = false)
      : agent("mem/cfg", files, 50, false, batch, compressed) {}

  // Like open, it fails with ENOENT for a missing file unless O_CREAT is given. errno must be set
  // because the agent puts its text in the messages. Descriptors count up and are not reused, so a
  // stale one is not mistaken for a newer file.
  int do_open(const char* path, int flags, unsigned int) override {
    ++opens;
    if (!(flags & O_CREAT) && !files.count(path)) {
      errno = ENOENT;
      return -1;
    }
    if (flags & O_TRUNC) files[path].clear();
    handles[next_fd] = {path, 0};
    return next_fd++;
  }
  // Closing a descriptor twice gives -1, and one left open stays in handles, where the tests look
  // for it.
  int do_close(int fd) override { return handles.erase(fd) ? 0 : -1; }
  int do_read(int fd, char* buffer, int length) override {
    // at() throws for a descriptor that is not open, so the use of a closed file does not go
    // unnoticed.
    handle& h = handles.at(fd);
    const std::string& data = files[h.path];
    if (h.at >= data.size()) return 0;
    int n = static_cast<int>(std::min<std::size_t>(length, data.size() - h.at));
    data.copy(buffer, n, h.at);
    h.at += n;
    return n;
  }
  int do_write(int fd, char* buffer, int length) override {
    handle& h = handles.at(fd);
    // Imitates a disk that fills up. With a limit of 100 and 80 bytes written, a write of 50
    // stores 20 and returns 20; the next one fails with ENOSPC.
    if (fail_writes_after >= 0 && written + length > fail_writes_after) {
      int room = fail_writes_after - written;
      if (room <= 0) {
        errno = ENOSPC;
        return -1;
      }
      length = room;
    }
    std::string& data = files[h.path];
    // Growing first lets the replacement below overwrite existing bytes after a seek back, as well
    // as append at the end.
    if (data.size() < h.at + length) data.resize(h.at + length);
    data.replace(h.at, length, buffer, length);
    h.at += length;
    written += length;
    return length;
  }
  int do_fsync(int) override { return 0; }
  long do_lseek(int fd, long offset, int whence) override {
    // Only absolute positions are supported; another whence is refused.
    if (whence != SEEK_SET) return -1;
    handles.at(fd).at = offset;
    return offset;
  }

  struct handle {
    std::string path;
    std::size_t at;
  };
  // Contents by path, kept after the file is closed, so they can be inspected or handed to another
  // agent.
  std::map<std::string, std::string> files;
  std::map<int, handle> handles;
  int next_fd = 100;
  int opens = 0;
  // Counts the bytes over all files. A test that sets a limit later must reset it to 0, or earlier
  // writes use up the limit.
  int written = 0;
  // A negative value means no limit.
  int fail_writes_after = -1;
};

std::string version_in_memory(memory_agent& m, const std::string& path) {
  std::vector<std::string> r = Records(m.files[path]);
  return r.empty() ? std::string() : kvtest::ValueOf(r[0]);
}

TEST_P(AgentTest, HooksCarryTheAgentsOwnFiles) {
  memory_agent m(3, compressed());
  element e(m, "key", "");
  std::ostringstream log;
  e.set("in memory");
  ASSERT_TRUE(m.write(log, false, false)) << log.str();
  ASSERT_EQ(m.files.count("mem/cfg.1"), 1u);
  // No read came first, so the control element is written a second time among the elements, ahead
  // of key.
  EXPECT_EQ(Records(m.files["mem/cfg.1"]),
            (std::vector<std::string>{ControlRecord(1), GoodRecord("config-control", "ver=1"),
                                      GoodRecord("key", "in memory")}));
  EXPECT_TRUE(m.handles.empty()) << "every file closed";
  EXPECT_EQ(m.size_on_disk(), static_cast<int>(m.files["mem/cfg.1"].size())) << "from the read-back";

  e.set("changed");
  ASSERT_TRUE(m.read(log, false));
  EXPECT_STREQ(e.peek(), "in memory");
  EXPECT_EQ(m.size_on_disk(), static_cast<int>(m.files["mem/cfg.1"].size()));
  // Nothing by the name of the base may appear on the real disk; all access went through the
  // hooks.
  EXPECT_FALSE(kvtest::FileExists("mem"));
}

TEST_P(AgentTest, FailedWriteKeepsTheChangesForTheNextOne) {
  memory_agent m(3, compressed());
  element e(m, "key", "");
  element other(m, "other", "");
  std::ostringstream log;
  // Takes the control element out of the set, so that the retry below produces exactly three
  // records.
  ASSERT_FALSE(m.read(log, false));
  e.set("first");
  // The very first write fails: that is the header of a compressed file, or record 1 of a plain
  // one.
  m.fail_writes_after = 0;
  EXPECT_FALSE(m.write(log, false, false));
  EXPECT_THAT(log.str(),
              HasSubstr(compressed() ? "yal-config: mem/cfg.1: write header failed: No space left on device\n"
                                     : "yal-config: mem/cfg.1:1 write failed: No space left on device\n"));
  EXPECT_TRUE(m.handles.empty()) << "closed on the error path";
  EXPECT_TRUE(e.modified());
  EXPECT_FALSE(other.modified());

  EXPECT_EQ(m.version(), 0) << "not bumped by a failed write";

  m.fail_writes_after = -1;
  log.str("");
  ASSERT_TRUE(m.write(log, false, false)) << log.str();
  EXPECT_EQ(Records(m.files["mem/cfg.1"]),
            (std::vector<std::string>{ControlRecord(1), GoodRecord("key", "first"), GoodRecord("other", "")}))
      << "the retry takes the slot and the version the failed write tried";
  EXPECT_EQ(m.files.count("mem/cfg.2"), 0u);
}

// The step of 37 puts the cut at many different places: before the first byte, inside each record
// and close to the ends of records.
TEST(AgentHooks, WriteCutShortKeepsThePreviousFileTheNewest) {
  // The second file is three records long.
  for (int limit = 0; limit < 3 * record_size; limit += 37) {
    SCOPED_TRACE(limit);
    memory_agent m(3, false);
    element e(m, "key", "");
    element other(m, "other", "");
    std::ostringstream log;
    m.read(log, false);
    e.set("good");
    other.set("good");
    ASSERT_TRUE(m.write(log, false, false));
    e.set("lost");
    other.set("lost");
    // Starts the count afresh, so that limit applies to the second file alone.
    m.written = 0;
    m.fail_writes_after = limit;
    EXPECT_FALSE(m.write(log, false, false));
    EXPECT_THAT(log.str(), HasSubstr(" write failed: "));
    // A cut file could hold a valid control record with the higher version and some whole
    // elements, and would then win over the good one. Emptying it prevents that.
    EXPECT_EQ(m.files["mem/cfg.2"], "") << "what the failed write left is emptied";

    // Even a file cut after its control record and a whole element record
    // does not read as the newest.
    ASSERT_TRUE(m.read(log, false));
    EXPECT_STREQ(e.peek(), "good");
    EXPECT_STREQ(other.peek(), "good");
  }
}

// The values of alpha, beta and gamma that another agent reads from the
// files of m.
values read_by_another(const memory_agent& m) {
  // Works on a copy of the files with empty defaults, so it neither disturbs m nor hides a missing
  // record. A plain agent is enough for both forms, since reading goes by the content.
  memory_agent other(3, false);
  other.files = m.files;
  element alpha(other, "alpha", "");
  element beta(other, "beta", "");
  element gamma(other, "gamma", "");
  std::ostringstream log;
  EXPECT_TRUE(other.read(log, false)) << log.str();
  return {alpha.peek(), beta.peek(), gamma.peek()};
}

// Writes that fail in a row, then one that succeeds: the last good file
// stays readable all along, and the good write ends up in the slot the
// first failure tried.
struct failures_case {
  // How many writes fail before the good one.
  int failures;
  // Bytes written before the failure, in a plain and in a compressed file.
  int plain_after;
  int compressed_after;
  bool batch;
};

// files + 1 failures are more than there are slots. If each failure moved on to the next slot, the
// third would reach file 1 and destroy the only good copy.
TEST_P(AgentTest, FailedWritesInARowKeepTheLastGoodFile) {
  const int files = 3;
  const failures_case cases[] = {
      {1, 0, 0, false},
      {2, 0, 0, false},
      {files, 0, 0, false},
      {files + 1, 0, 0, false},
      {1, 2 * record_size, 8, false},
      {files, 2 * record_size, 8, false},
      {files + 1, 3 * record_size + 10, 20, false},
      {files + 1, 300, 20, true},
  };
  for (const failures_case& c : cases) {
    const int fail_after = compressed() ? c.compressed_after : c.plain_after;
    SCOPED_TRACE(testing::Message() << c.failures << " failures after " << fail_after << " bytes"
                                    << (c.batch ? ", batch" : ""));
    memory_agent m(files, compressed(), c.batch);
    element alpha(m, "alpha", "");
    element beta(m, "beta", "");
    element gamma(m, "gamma", "");
    std::ostringstream log;
    m.read(log, false);
    alpha.set("good");
    beta.set("good");
    gamma.set("good");
    // The good state is version 1 in file 1, so all failing writes aim at file 2.
    ASSERT_TRUE(m.write(log, false, false)) << log.str();

    for (int i = 0; i < c.failures; ++i) {
      alpha.set(("try " + std::to_string(i)).c_str());
      beta.set("lost");
      m.written = 0;
      m.fail_writes_after = fail_after;
      EXPECT_FALSE(m.write(log, false, false));
      // Lifts the limit, so that the checks and the final write are not affected by it.
      m.fail_writes_after = -1;
      EXPECT_EQ(m.version(), 1);

      EXPECT_EQ(read_by_another(m), (values{"good", "good", "good"}));
    }

    gamma.set("last");
    ASSERT_TRUE(m.write(log, false, false)) << log.str();
    EXPECT_EQ(m.version(), 2);
    EXPECT_EQ(version_in_memory(m, "mem/cfg.2"), "ver=2");
    // The final write also stores what the failed ones left pending. After four failures alpha is
    // "try 3", beta is lost, and only gamma was set just before.
    EXPECT_EQ(read_by_another(m), (values{"try " + std::to_string(c.failures - 1), "lost", "last"}));
    EXPECT_FALSE(m.modified(false, log));
  }
}

// Every reader refuses a file of more than max_lines records, so a writer
// must not make one.
TEST_P(AgentTest, WriteBeyondMaxLinesIsRefusedBeforeAnyFileIsOpened) {
  {
    agent a(base(), 3, 3, false, false, compressed());
    element alpha(a, "alpha", "");
    element beta(a, "beta", "");
    // Without this read the control element would be written twice, and the two elements would
    // already make four records.
    a.read(log, false);
    alpha.set("good");
    beta.set("good");
    ASSERT_TRUE(a.write(log, false, false)) << "three records: the limit";
    // Registering a third element brings the count to four, one more than the limit, although no
    // value of gamma was set.
    element gamma(a, "gamma", "");
    for (int i = 0; i < 3; ++i) {
      log.str("");
      alpha.set(("more " + std::to_string(i)).c_str());
      EXPECT_FALSE(a.write(log, false, false));
      // The message names file 2 each time: a refused write does not advance the slot.
      EXPECT_EQ(log.str(), "yal-config: " + file(2) + ": 4 records, a file holds at most 3\n");
      EXPECT_TRUE(alpha.modified());
    }
    EXPECT_FALSE(kvtest::FileExists(file(2)));
    // Slot 0 would come after slot 2, so its absence shows that the repeated attempts did not
    // rotate.
    EXPECT_FALSE(kvtest::FileExists(file(0)));
    log.str("");
    std::string exported = dir / "exported";
    // The limit holds for an export too, as the exported file has to be readable by an import.
    EXPECT_FALSE(a.export_config(exported.c_str(), false, log, false, false));
    EXPECT_EQ(log.str(), "yal-config: " + exported + ": 4 records, a file holds at most 3\n");
    EXPECT_FALSE(kvtest::FileExists(exported));
  }
  agent fresh(base(), 3, 3, false, false, compressed());
  element alpha(fresh, "alpha", "");
  element beta(fresh, "beta", "");
  element gamma(fresh, "gamma", "g0");
  // The file from the first write is still the newest and readable, even for an agent that has
  // gamma registered and finds no record for it.
  ASSERT_TRUE(fresh.read(log, false)) << log.str();
  EXPECT_STREQ(alpha.peek(), "good");
  EXPECT_STREQ(beta.peek(), "good");
}

}  // namespace
