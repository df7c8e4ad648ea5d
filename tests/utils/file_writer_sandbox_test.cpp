// FileWriter against real files in the sandbox's private /tmp and its /dev/full.

#include "utils/file-writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kv::orn::FileWriter;
using testing::HasSubstr;

// Checks FileWriter from the outside: the tests open a writer, write, and then compare the bytes
// in the file, its permission bits and the messages on standard output. The fixture swaps the
// buffer of std::cout for a string stream, and Printed hands over what has gathered there since it
// was last called. Two rules run through the tests: the first failure is printed once and turns
// later writes into nothing, and a new Open clears that state.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits too, so a comparison with
// 0755 also fails when one of those is set.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test works in a fresh directory and sees what the writer prints.
class FileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/file-writer.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    path = dir + "/out";
    // TearDown has to put the old buffer back while printed still exists; std::cout would
    // otherwise go on writing to a destroyed stream.
    saved = std::cout.rdbuf(printed.rdbuf());
  }
  void TearDown() override {
    std::cout.rdbuf(saved);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Empties the stream as it reads, so a later check for "" speaks of new output alone.
  std::string Printed() {
    std::string text = printed.str();
    printed.str("");
    return text;
  }

  std::string dir;
  std::string path;
  std::stringstream printed;
  std::streambuf* saved = nullptr;
};

TEST_F(FileWriterTest, WritesLinesFormattedTextAndBinary) {
  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  w.WriteLine("first");
  w.Write("second ");
  w.WriteFormattedLine("%d-%s", 42, "x");
  w.WriteFormatted("[%05u]", 7u);
  // The length of 3 carries the zero byte through; taken as a C string, the data would end after
  // "a".
  w.WriteBinary("a\0b", 3);
  w.Close();
  EXPECT_FALSE(w.Error());
  EXPECT_EQ(ReadAll(path), "first\nsecond 42-x\n[00007]a" + std::string(1, '\0') + "b");
  EXPECT_EQ(Printed(), "");
}

TEST_F(FileWriterTest, WriteBeforeOpenReportsOnceThenStaysQuiet) {
  FileWriter w("Owner", path, false);
  w.WriteLine("one");
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "Owner: error writing file " + path + " : file not opened\n");
  w.WriteLine("two");
  w.WriteFormattedLine("%s", "three");
  // The source does not exist, so a copy that went ahead in spite of the earlier error would print
  // a second message about opening it.
  w.CopyFromFile(path.c_str());
  EXPECT_EQ(Printed(), "");
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file is not touched";
}

TEST_F(FileWriterTest, FailedOpenReportsAndLaterWritesDoNothing) {
  std::string missing = dir + "/no-such-dir/out";
  FileWriter w("PacketMode", missing, false);
  EXPECT_FALSE(w.Open(true));
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "PacketMode: error opening file " + missing + " : No such file or directory\n");
  w.WriteLine("ignored");
  EXPECT_EQ(Printed(), "");
}

TEST_F(FileWriterTest, OpenClearsTheErrorOfAnEarlierAttempt) {
  FileWriter w("Owner", path, false);
  w.Write("too early");
  ASSERT_TRUE(w.Error());
  ASSERT_TRUE(w.Open(true));
  EXPECT_FALSE(w.Error());
  w.WriteLine("now");
  w.Close();
  EXPECT_EQ(ReadAll(path), "now\n");
}

TEST_F(FileWriterTest, OpenOnAnOpenWriterReportsAndReopens) {
  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  w.WriteLine("old");
  Printed();
  // The second Open reports the misuse but still succeeds, and it truncates: "old" is gone and the
  // file ends up with "new" alone.
  ASSERT_TRUE(w.Open(true));
  EXPECT_THAT(Printed(), HasSubstr("ASSERT FAILED: \tutils/file-writer:"));
  w.WriteLine("new");
  w.Close();
  EXPECT_EQ(ReadAll(path), "new\n");
}

TEST_F(FileWriterTest, OpenWithoutTruncateOverwritesFromTheStart) {
  WriteAll(path, "0123456789");
  FileWriter w("Owner", path, false);
  // Without truncation the ten characters stay and writing begins at offset 0: "ab" replaces "01"
  // and "23456789" remains.
  ASSERT_TRUE(w.Open(false));
  w.Write("ab");
  w.Close();
  EXPECT_EQ(ReadAll(path), "ab23456789");
}

// The length counts the text put through "%s"; the newline that WriteFormattedLine adds is not
// part of it.
struct FormattedCase {
  unsigned length;
  bool fits;
};

class FormattedLimitTest : public FileWriterTest, public testing::WithParamInterface<FormattedCase> {};

// Text that does not fit the 400-character buffer is refused whole: a cut
// line in a script or configuration file must not pass as written.
TEST_P(FormattedLimitTest, TextBeyondTheBufferIsAnError) {
  const FormattedCase& c = GetParam();
  std::string text(c.length, 'x');
  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  w.WriteFormattedLine("%s", text.c_str());
  // Shows both outcomes: this line follows a text that fits, and is dropped after a refused one,
  // which leaves the file empty.
  w.WriteLine("after");
  w.Close();
  if (c.fits) {
    EXPECT_FALSE(w.Error());
    EXPECT_EQ(ReadAll(path), text + "\nafter\n");
    EXPECT_EQ(Printed(), "");
  } else {
    EXPECT_TRUE(w.Error());
    EXPECT_EQ(ReadAll(path), "");
    EXPECT_EQ(Printed(), "Owner: error writing file " + path + " : formatted text longer than 399 characters\n");
  }
}

// The lengths stand on both sides of the limit: 399 characters and the terminating zero fill the
// 400-character buffer, while 400 characters would need 401. Length 0 checks that an empty text
// still gives its newline.
INSTANTIATE_TEST_SUITE_P(Lengths, FormattedLimitTest,
                         testing::Values(FormattedCase{0, true}, FormattedCase{398, true}, FormattedCase{399, true},
                                         FormattedCase{400, false}, FormattedCase{500, false}));

TEST_F(FileWriterTest, FullDeviceReportsTheFirstFailureOnly) {
  FileWriter w("DSL", "/dev/full", false);
  // /dev/full can be opened but fails writes with ENOSPC. The error is expected straight after
  // WriteLine, so text held back until Close would fail this test.
  ASSERT_TRUE(w.Open(true));
  w.WriteLine("line");
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "DSL: error writing file /dev/full : No space left on device\n");
  w.WriteLine("more");
  w.WriteFormattedLine("%d", 1);
  EXPECT_EQ(Printed(), "");
}

// The daemons write fixed names in shared directories as root: a link
// planted at the name must not send the writing elsewhere.
TEST_F(FileWriterTest, RefusesToWriteThroughASymbolicLink) {
  const std::string target = dir + "/target";
  // The link dangles, so the target can come into being only by a write through the link; its
  // absence at the end is the proof.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  FileWriter w("DSL", path, false);
  EXPECT_FALSE(w.Open(true));
  w.WriteLine("line");
  EXPECT_EQ(Printed(), "DSL: error opening file " + path + " : " + strerror(ELOOP) + "\n");
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "written through the link";
}

// Scripts such as "/etc/ppp/ip-up" are run by root: executable means 0755,
// never writable by group or others, whatever the umask.
TEST_F(FileWriterTest, ExecutableModeUnderRestrictiveUmask) {
  // Under this mask a file created with 0755 would end up as 0700, so creating the script with the
  // right mode is not enough to reach the 0755 expected below. The plain file keeps what the mask
  // leaves, 0700.
  mode_t old = umask(077);
  FileWriter script("PacketMode", path, true);
  // EXPECT and not ASSERT up to the second umask call: leaving the test early would keep the mask
  // of 077 for the tests that follow.
  EXPECT_TRUE(script.Open(true));
  script.WriteLine("#!/bin/sh");
  script.Close();

  std::string plainPath = dir + "/plain";
  FileWriter plain("PacketMode", plainPath, false);
  EXPECT_TRUE(plain.Open(true));
  plain.Close();

  std::string existing = dir + "/existing";
  WriteAll(existing, "old");
  // A creation mode has no effect on a file that already exists, so this case shows that Open also
  // corrects old permissions: 0666 gains the execute bits and loses write for group and others.
  chmod(existing.c_str(), 0666);
  FileWriter again("PacketMode", existing, true);
  EXPECT_TRUE(again.Open(true));
  again.Close();
  umask(old);

  EXPECT_EQ(Mode(path), 0755u);
  EXPECT_EQ(Mode(plainPath), 0700u);
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Printed(), "");
}

TEST_F(FileWriterTest, CopyFromFileAppendsTheWholeSource) {
  std::string source = dir + "/source";
  std::string contents;
  for (int i = 0; i < 1000; ++i) contents += static_cast<char>('a' + i % 26);
  // The zero byte in the middle shows that the copy goes by byte count: 1000 letters, the zero and
  // "tail" make 1005 bytes that must all arrive.
  contents += '\0';
  contents += "tail";
  WriteAll(source, contents);

  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  w.Write("head:");
  w.CopyFromFile(source.c_str());
  w.Write(":end");
  w.Close();
  EXPECT_FALSE(w.Error());
  EXPECT_EQ(ReadAll(path), "head:" + contents + ":end");
}

TEST_F(FileWriterTest, CopyFromAnEmptySourceWritesNothing) {
  std::string source = dir + "/empty";
  WriteAll(source, "");
  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  // Reading zero bytes at once is the end of the source and not an error, so nothing may be
  // printed.
  w.CopyFromFile(source.c_str());
  w.Close();
  EXPECT_FALSE(w.Error());
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_EQ(Printed(), "");
}

TEST_F(FileWriterTest, CopyFromUnreadableSourcesReports) {
  std::string missing = dir + "/missing";
  FileWriter w("Owner", path, false);
  ASSERT_TRUE(w.Open(true));
  w.CopyFromFile(missing.c_str());
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "Owner: error opening file " + missing + " : No such file or directory\n");

  // The missing source left an error behind; without the new Open the next copy would stay quiet
  // and its message could not be checked.
  w.Close();
  ASSERT_TRUE(w.Open(true));
  // A directory can be opened for reading, but read then fails with EISDIR, which brings out the
  // reading message instead of the opening one.
  w.CopyFromFile(dir.c_str());
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "Owner: error reading file " + dir + " : Is a directory\n");
}

TEST_F(FileWriterTest, CopyToAFullDeviceStopsAtTheFirstFailure) {
  std::string source = dir + "/source";
  // However many writes the 5000 bytes are split into, one message is all that may appear.
  WriteAll(source, std::string(5000, 'z'));
  FileWriter w("Owner", "/dev/full", false);
  ASSERT_TRUE(w.Open(true));
  w.CopyFromFile(source.c_str());
  EXPECT_TRUE(w.Error());
  EXPECT_EQ(Printed(), "Owner: error writing file /dev/full : No space left on device\n");
}

}  // namespace
