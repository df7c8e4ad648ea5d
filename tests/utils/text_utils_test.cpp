#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "utils/file-utils.h"
#include "utils/line-reader.h"
#include "utils/rate-limit.h"
#include "utils/text-utils.h"
#include "yal/os/delay.h"

namespace {

TEST(Escape, TerminalStringEscapesShellCharacters) {
  EXPECT_EQ(kv::orn::EscapeTerminalString("a$b;c"), "a\\$b\\;c");
  EXPECT_EQ(kv::orn::EscapeTerminalString("`$&*()|\\;\"'<>"), "\\`\\$\\&\\*\\(\\)\\|\\\\\\;\\\"\\'\\<\\>");
  EXPECT_EQ(kv::orn::EscapeTerminalString("plain text-1.2_x"), "plain text-1.2_x");
  EXPECT_EQ(kv::orn::EscapeTerminalString(""), "");
}

TEST(Escape, CustomListUsesTheGivenSetAndCharacter) {
  const std::set<char> set{'a', '%'};
  EXPECT_EQ(kv::orn::EscapeStringCustomList("banana%", set, '%'), "b%an%an%a%%");
  EXPECT_EQ(kv::orn::EscapeStringCustomList("xyz", {}, '\\'), "xyz");
}

// What the shell makes of an escaped text: it must print the text as one
// argument and run nothing else.
std::string ShellEcho(const std::string& escaped) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::string command = "printf '[%s]' " + escaped;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

TEST(Escape, NoCharacterStartsASecondShellCommand) {
  struct Case {
    const char* text;
    const char* printed;  // one printf argument per word
  } cases[] = {
      {"a$b;c", "[a$b;c]"},
      {"x;printf SECOND", "[x;printf][SECOND]"},
      {"x\nprintf SECOND", "[xprintf][SECOND]"},
      {"x\r\nprintf SECOND", "[x\rprintf][SECOND]"},
      {"x&&printf SECOND", "[x&&printf][SECOND]"},
      {"x|printf SECOND", "[x|printf][SECOND]"},
      {"$(printf SECOND)", "[$(printf][SECOND)]"},
      {"`printf SECOND`", "[`printf][SECOND`]"},
      {"x' ; printf SECOND '", "[x'][;][printf][SECOND][']"},
      {"x\" ; printf SECOND \"", "[x\"][;][printf][SECOND][\"]"},
      {"a\\", "[a\\]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellEcho(kv::orn::EscapeTerminalString(c.text)), c.printed) << c.text;
  }
}

struct PhoneCase {
  const char* text;
  bool valid;
  int start;  // -1: not written
};

class Phone : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(Phone, Validates) {
  unsigned int start = 999;
  EXPECT_EQ(kv::orn::ValidatePhoneNumber(GetParam().text, &start), GetParam().valid) << GetParam().text;
  EXPECT_EQ(start, GetParam().start < 0 ? 999u : static_cast<unsigned int>(GetParam().start)) << GetParam().text;
  EXPECT_EQ(kv::orn::ValidatePhoneNumber(GetParam().text, nullptr), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, Phone,
                         ::testing::Values(PhoneCase{"+123 ", true, 0}, PhoneCase{"  12", true, 2},
                                           PhoneCase{"12a", false, 0}, PhoneCase{"", false, -1},
                                           PhoneCase{"   ", false, -1}, PhoneCase{"+", false, 0},
                                           PhoneCase{"++1", false, 0}, PhoneCase{"1+2", false, 0},
                                           PhoneCase{"12 3", false, 0}, PhoneCase{"\t0044 \r\n", true, 1},
                                           PhoneCase{" +", false, 1}));

TEST(LowerCase, CopyAndInPlace) {
  EXPECT_EQ(kv::orn::ToLowerCase("AbC-\xC9z"), "abc-\xC9z");
  std::string text = "MiXeD 1";
  kv::orn::ReplaceLowerCase(text);
  EXPECT_EQ(text, "mixed 1");
}

TEST(CalculateCheck, Rfc1071Example) {
  // RFC 1071, 3: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2 in network
  // order, so the checksum, stored in host order, reads 22 0d.
  const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  unsigned short check = kv::orn::CalculateCheck(data, sizeof data);
  unsigned char bytes[2];
  memcpy(bytes, &check, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x22);
  EXPECT_EQ(bytes[1], 0x0d);

  // The data with its checksum appended checks to 0.
  unsigned char withCheck[10];
  memcpy(withCheck, data, sizeof data);
  memcpy(withCheck + 8, &check, 2);
  EXPECT_EQ(kv::orn::CalculateCheck(withCheck, sizeof withCheck), 0);
}

TEST(CalculateCheck, OddLengthAndEdges) {
  const unsigned char odd[] = {0x01, 0x02, 0x03};
  uint16_t first;
  memcpy(&first, odd, 2);
  uint32_t sum = first + 0x03u;
  sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(kv::orn::CalculateCheck(odd, 3), static_cast<unsigned short>(~sum));
  EXPECT_EQ(kv::orn::CalculateCheck(odd, 0), 0xffff);
  EXPECT_EQ(kv::orn::CalculateCheck(nullptr, 5), 0xffff);
  std::vector<unsigned char> ones(100000, 0xff);  // many carries
  EXPECT_EQ(kv::orn::CalculateCheck(ones.data(), static_cast<unsigned int>(ones.size())), 0);
}

// Every field of a comma list as parse_comma_delim_string finds it.
std::vector<std::string> CommaFields(const std::string& text, std::vector<unsigned int>* nexts = nullptr) {
  std::vector<std::string> fields;
  unsigned int start = 0;
  for (int i = 0; i < 100; ++i) {
    unsigned int next = 12345;
    int length = kv::orn::parse_comma_delim_string(text, start, next);
    if (length < 0) break;
    fields.push_back(text.substr(start, static_cast<size_t>(length)));
    if (nexts != nullptr) nexts->push_back(next);
    start = next;
  }
  return fields;
}

struct CommaCase {
  const char* text;
  std::vector<std::string> fields;
  std::vector<unsigned int> nexts;
};

class CommaList : public ::testing::TestWithParam<CommaCase> {};

TEST_P(CommaList, LocatesFields) {
  std::vector<unsigned int> nexts;
  EXPECT_EQ(CommaFields(GetParam().text, &nexts), GetParam().fields) << GetParam().text;
  EXPECT_EQ(nexts, GetParam().nexts) << GetParam().text;
}

constexpr unsigned int kNpos = ~0u;

INSTANTIATE_TEST_SUITE_P(
    Table, CommaList,
    ::testing::Values(CommaCase{"a,b", {"a", "b"}, {2, kNpos}}, CommaCase{" a , b ", {"a ", "b "}, {4, kNpos}},
                      CommaCase{"\"x,y\",z", {"x,y", "z"}, {6, kNpos}}, CommaCase{"\"q\"", {"q"}, {3}},
                      CommaCase{"\"q\"  ,", {"q"}, {6}}, CommaCase{"\"open", {"open"}, {5}},
                      CommaCase{"a,", {"a"}, {2}}, CommaCase{",b", {"", "b"}, {1, kNpos}},
                      CommaCase{"", {}, {}}, CommaCase{"   ", {}, {}}, CommaCase{"a,  ", {"a"}, {2}}));

TEST(CommaList, StartOutsideTheText) {
  const std::string text = "abc";
  unsigned int next = 7;
  unsigned int start = kNpos;
  EXPECT_EQ(kv::orn::parse_comma_delim_string(text, start, next), -1);
  start = 3;
  EXPECT_EQ(kv::orn::parse_comma_delim_string(text, start, next), -1);
  EXPECT_EQ(next, 7u);
}

TEST(CommaList, Integers) {
  const std::string text = "12, -3 ,x,4294967296";
  unsigned int start = 0;
  unsigned int next = 0;
  std::vector<int> values;
  int value = 0;
  for (int i = 0; i < 10 && kv::orn::parse_comma_delim_integer(text, start, next, value); ++i) {
    values.push_back(value);
    start = next;
  }
  EXPECT_EQ(values, (std::vector<int>{12, -3, 0, -1}));
}

struct LineCase {
  std::string buffer;
  bool taken;
  std::string line;
  std::string rest;
};

class ReadLineBuffer : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineBuffer, TakesOneLine) {
  std::string buffer = GetParam().buffer;
  std::string line = "untouched";
  EXPECT_EQ(kv::orn::read_line(buffer, line), GetParam().taken);
  EXPECT_EQ(line, GetParam().taken ? GetParam().line : "untouched");
  EXPECT_EQ(buffer, GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadLineBuffer,
                         ::testing::Values(LineCase{"abc\r\ndef", true, "abc", "def"},
                                           LineCase{"abc", false, "", "abc"},
                                           LineCase{"abc\n\rdef", true, "abc", "def"},
                                           LineCase{"abc\n\ndef", true, "abc", "\ndef"},
                                           LineCase{"abc\r\rdef", true, "abc", "\rdef"},
                                           LineCase{"abc\r", true, "abc", ""}, LineCase{"\n", true, "", ""},
                                           LineCase{std::string("\0\0ab\n", 5), true, "ab", ""},
                                           LineCase{std::string("\0\0ab", 4), false, "", "ab"},
                                           LineCase{std::string("a\0b\nc", 5), true, std::string("a\0b", 3), "c"},
                                           LineCase{"", false, "", ""}));

// Text arriving in pieces, cut at every offset, gives the same lines as
// the whole text: a CR LF pair split across two pieces is one line end.
TEST(ReadLinePieces, EveryCutGivesTheSameLines) {
  const std::string text = "abc\r\ndef\n\rgh\r\n\r\nij\nk";
  const std::vector<std::string> whole = {"abc", "def", "gh", "", "ij", "k"};
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string buffer;
    std::string line;
    std::vector<std::string> lines;
    buffer = text.substr(0, cut);
    while (kv::orn::read_line(buffer, line, true)) lines.push_back(line);
    buffer += text.substr(cut);
    while (kv::orn::read_line(buffer, line, false)) lines.push_back(line);
    lines.push_back(buffer);
    EXPECT_EQ(lines, whole);
  }
  std::string buffer = "abc\r";
  std::string line;
  EXPECT_FALSE(kv::orn::read_line(buffer, line, true));
  EXPECT_EQ(buffer, "abc\r");
  EXPECT_TRUE(kv::orn::read_line(buffer, line, false));
  EXPECT_EQ(line, "abc");
}

TEST(ReadLineStream, LinesAndAPartialTail) {
  std::istringstream in(std::string("\0one\r\ntwo\n\rthree\n\nfour", 22));
  std::string line;
  std::vector<std::string> lines;
  while (kv::orn::read_line(in, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", ""}));
  EXPECT_EQ(line, "");
  // The partial line was given back to the stream.
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "four");
}

TEST(ReadLineStream, PartialLineCompletesWhenMoreArrives) {
  std::stringstream io;
  io << "par";
  std::string line = "x";
  EXPECT_FALSE(kv::orn::read_line(io, line));
  EXPECT_EQ(line, "");
  io.clear();
  io.seekp(0, std::ios_base::end);
  io << "tial\r";
  EXPECT_TRUE(kv::orn::read_line(io, line));
  EXPECT_EQ(line, "partial");
  EXPECT_FALSE(kv::orn::read_line_until_eof(io, line));
}

TEST(ReadLineStream, UntilEof) {
  std::istringstream in("a\nb\n");
  std::string line;
  std::vector<std::string> lines;
  while (kv::orn::read_line_until_eof(in, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

struct SplitCase {
  const char* path;
  const char* directory;
  const char* file;
};

TEST(Paths, SplitIntoDirectoryAndFileName) {
  const SplitCase cases[] = {{"/dev/ttyUSB0", "/dev", "ttyUSB0"}, {"ttyS1", "", "ttyS1"}, {"/a", "", "a"},
                             {"a/b/", "a/b", ""},                 {"", "", ""},           {"x/y/z", "x/y", "z"}};
  for (const auto& c : cases) {
    std::string directory = "old";
    std::string file = "old";
    kv::orn::SplitIntoDirectoryAndFileName(c.path, directory, file);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
  std::string same = "/etc/name";
  std::string file;
  kv::orn::SplitIntoDirectoryAndFileName(same, same, file);
  EXPECT_EQ(same, "/etc");
  EXPECT_EQ(file, "name");
}

TEST(Paths, IsPathBelowCurrentDirectory) {
  const struct {
    const char* path;
    bool below;
  } cases[] = {{"a/../b", true},   {"../a", false}, {"a/../../b", false}, {"/etc", false}, {"~x", false},
               {"", false},        {"a", true},     {"./a//b/", true},    {".", true},     {"..", false},
               {"a/b/../..", true}, {"a/b/../../..", false}, {"...", true}, {"a/..b", true}};
  for (const auto& c : cases) EXPECT_EQ(kv::orn::IsPathBelowCurrentDirectory(c.path), c.below) << c.path;
}

TEST(RateLimit, DefaultAllowsTenAnHour) {
  kv::orn::rate_limit limit;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.can_event()) << i;
  EXPECT_FALSE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
}

TEST(RateLimit, ZeroMaximumIsUnlimited) {
  kv::orn::rate_limit limit(3600, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limit.can_event());
}

TEST(RateLimit, AllowsAgainOnceTheWindowHasPassed) {
  kv::orn::rate_limit limit(1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
  // The window of one second ends within two seconds of uptime.
  bool allowed = false;
  for (int i = 0; i < 40 && !allowed; ++i) {
    yal::os::delay(100000);
    allowed = limit.can_event();
  }
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(limit.can_event());
  EXPECT_TRUE(limit.can_event());
  EXPECT_FALSE(limit.can_event());
}

}  // namespace
