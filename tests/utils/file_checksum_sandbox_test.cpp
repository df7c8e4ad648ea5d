// SHA-1 file checks with the real sha1sum, run directly (no process
// starter listens in the sandbox). Their check lists and outputs go under
// /tmp/ramdisk and must not stay there.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "stdout-capture.h"
#include "utils/file-checksum.h"

namespace {

using kv::orn::utils::File;

// Runs File against real files in /tmp and checks both its answers and what it leaves behind. Each
// test starts from the three files that SetUp writes, and TearDown demands an empty /tmp/ramdisk
// and no "injected" file, so a leftover check list or a file name run by a shell fails the test
// even when the returned value was right. The tables pair a path with a digest and are checked row
// by row.
const char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const char kAbcDigest[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Blanks, quotes and shell syntax that must reach sha1sum as one name; run
// as commands, they would make "injected" in the working directory, /tmp.
const char kAwkwardPath[] = "/tmp/it's a \"name\" $(touch injected); `touch injected` #x";

// An unopenable directory gives an empty list, the same answer as a directory with nothing in it.
std::vector<std::string> RamdiskEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir("/tmp/ramdisk");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path);
  out << contents;
}

class FileChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chdir("/tmp"), 0);
    unlink("/tmp/proc-skt");
    WriteFile("/tmp/abc", "abc");
    WriteFile("/tmp/empty", "");
    WriteFile(kAwkwardPath, "abc");
  }
  void TearDown() override {
    EXPECT_TRUE(RamdiskEntries().empty());
    EXPECT_NE(access("/tmp/injected", F_OK), 0) << "a file name ran as a command";
    unlink("/tmp/abc");
    unlink("/tmp/empty");
    unlink(kAwkwardPath);
  }
};

TEST_F(FileChecks, ValidateFile) {
  struct Case {
    const char* path;
    const char* digest;
    bool valid;
  } cases[] = {
      {"/tmp/abc", kAbcDigest, true},
      {"/tmp/empty", kEmptyDigest, true},
      {kAwkwardPath, kAbcDigest, true},
      {"/tmp/abc", kEmptyDigest, false},
      {"/tmp/abc", "not a digest", false},
      {"/tmp/missing", kAbcDigest, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File(c.path, c.digest).ValidateFile(), c.valid) << c.path << " " << c.digest;
    // Looked at after each row and not just in TearDown, so that a failure names the path whose
    // files stayed behind.
    EXPECT_TRUE(RamdiskEntries().empty()) << c.path;
  }
}

TEST_F(FileChecks, ChecksumExistingFile) {
  struct Case {
    const char* path;
    const char* digest;  // null: no digest
  } cases[] = {
      {"/tmp/abc", kAbcDigest},
      {"/tmp/empty", kEmptyDigest},
      {kAwkwardPath, kAbcDigest},
      {"/tmp/missing", nullptr},
  };
  for (const Case& c : cases) {
    // The marker shows that a failed checksum leaves the caller's string alone: for /tmp/missing
    // the call returns false and digest still reads "untouched".
    std::string digest = "untouched";
    EXPECT_EQ(File(c.path, "").ChecksumExistingFile(digest), c.digest != nullptr) << c.path;
    EXPECT_EQ(digest, c.digest != nullptr ? c.digest : "untouched") << c.path;
    EXPECT_TRUE(RamdiskEntries().empty()) << c.path;
  }
}

TEST_F(FileChecks, CheckListThatCannotBeWrittenFails) {
  ASSERT_EQ(rmdir("/tmp/ramdisk"), 0);
  StdoutCapture out;
  bool valid = File("/tmp/abc", kAbcDigest).ValidateFile();
  // The text is taken and the directory made again before anything is judged; a fatal check ahead
  // of the mkdir would leave later tests without /tmp/ramdisk.
  std::string text = out.Text();
  ASSERT_EQ(mkdir("/tmp/ramdisk", 0755), 0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(text.rfind("File: error opening file /tmp/ramdisk/", 0), 0u) << text;
}

TEST_F(FileChecks, PathTooLongForTheCheckListFails) {
  // The path has 5 + 200 + 1 + 200 = 406 characters, while each part stays below the usual limit
  // of 255 for one name.
  std::string path = "/tmp/" + std::string(200, 'd') + "/" + std::string(200, 'f');
  StdoutCapture out;
  EXPECT_FALSE(File(path, kAbcDigest).ValidateFile());
  EXPECT_NE(out.Text().find("File: error writing file"), std::string::npos) << out.Text();
}

}  // namespace
