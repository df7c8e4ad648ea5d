// Shell escaping of the process-starter unit, and its stats before any
// process object exists. No process object is made here: that would start
// the client's connection attempts on the machine's "/tmp/proc-skt".

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "utils/process-starter.h"

namespace {

using kv::orn::EscapeShellCharacters;

// What the shell passes to printf '[%s]' for the words of text.
std::string ShellWords(const std::string& text) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::string command = "printf '[%s]' " + text;
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string words;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) words.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return words;
}

TEST(EscapeShellCharacters, BackslashBeforeEachSpecialCharacter) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"a b$c", "a\\ b\\$c"},
      {"$|;&()'\\\"`#<> \t", "\\$\\|\\;\\&\\(\\)\\'\\\\\\\"\\`\\#\\<\\>\\ \\\t"},
      {"plain-text_1.2/x*?~!%=", "plain-text_1.2/x*?~!%="},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeShellCharacters(c.text), c.escaped) << c.text;
  EXPECT_EQ(EscapeShellCharacters(nullptr), "");
}

TEST(EscapeShellCharacters, TextStaysOneShellWord) {
  const char* texts[] = {
      "a b\tc",
      "x; printf SECOND",
      "$(printf SECOND) `printf SECOND`",
      "it's \"quoted\" \\ #not a comment",
      "a|b&c<d>e",
  };
  for (const char* text : texts) EXPECT_EQ(ShellWords(EscapeShellCharacters(text)), "[" + std::string(text) + "]");
}

TEST(ProcessStats, NothingBeforeAnyProcessObject) {
  std::ostringstream out;
  kv::orn::process_stats(out);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
