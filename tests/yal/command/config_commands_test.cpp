// The configuration agent's commands "write" and "version" in a real shell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "support/temp-dir.h"
#include "yal/acl/acl.h"
#include "yal/command/shell.h"
#include "yal/configs/agent.h"
#include "yal/configs/element.h"

namespace {

using testing::HasSubstr;
using yal::configs::agent;

// Fixture with a shell that writes to a string stream and a temporary directory for the agent's
// files. Each test builds its own agent on the shell, and its elements after the agent, so that
// they are destroyed first.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  ConfigCommandsTest() : sh(0, "/", out) { sh.environ_unset("PS1"); }

  std::string run(const std::string& line) {
    // Emptying the stream first means the result holds the output of this one command, which the
    // tests often compare in full.
    out.str("");
    sh.execute(line.c_str(), false);
    return out.str();
  }

  // Standard output while f runs.
  template <class F>
  static std::string stdout_of(F f) {
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    f();
    // The old buffer goes back before captured is destroyed; otherwise std::cout would be left
    // pointing at a dead buffer.
    std::cout.rdbuf(old);
    return captured.str();
  }

  kvtest::TempDir dir{"yal-cmds"};
  // Declared before sh because the shell is constructed with this stream and must be destroyed
  // before it.
  std::ostringstream out;
  yal::command::shell sh;
};

TEST_F(ConfigCommandsTest, WriteAndVersionInTheirDirectory) {
  agent store(sh, "/sys/config", dir / "cfg", 3, 50, false, false, false);
  yal::configs::element speed(store, "speed", "9600");
  EXPECT_EQ(run("/sys/config/version"), "Version : 0\nSize    : 0\n");
  EXPECT_EQ(run("/sys/config/write -x"), "error: unknown option: -x\n");
  EXPECT_EQ(run("/sys/config/write"), "configuration successfully written.\n");
  EXPECT_TRUE(kvtest::FileExists(dir / "cfg.1"));
  // Read back: the control record twice (it is still in the set before the
  // first read) and speed, 236 bytes each.
  EXPECT_EQ(run("/sys/config/version"), "Version : 1\nSize    : 708\n");
  EXPECT_EQ(run("ls /sys/config"), "total 2\nc version\nc write\n");
}

// Any shell user may run "write -e": the password digests it echoes are
// masked, their keys and lengths shown.
TEST_F(ConfigCommandsTest, EchoedWriteMasksTheDigests) {
  const std::string digest = "74c8d561a0de644cdc59c568eecdbcf6";
  agent store(sh, "/config", dir / "cfg", 3, 50, false, false, false);
  yal::configs::element secret(store, "uid-1", digest);
  yal::configs::element speed(store, "speed", "9600");
  yal::configs::element other(store, "uid-x", "shown");
  yal::acl::context guest;
  guest.uid = 99;
  guest.user_name = "guest";
  sh.set_auth_context(guest);
  std::string echoed = run("/config/write -e");
  EXPECT_THAT(echoed, HasSubstr("configuration successfully written."));
  EXPECT_EQ(echoed.find(digest), std::string::npos) << echoed;
  // The first eight characters are looked for as well, so a mask that left the start of the digest
  // readable would fail.
  EXPECT_EQ(echoed.find(digest.substr(0, 8)), std::string::npos);
  // One asterisk stands for each character of the digest, here 32 of them, after the key and its
  // separate field of four.
  EXPECT_THAT(echoed, HasSubstr(": uid-1 **** " + std::string(digest.size(), '*') + "\n"));
  EXPECT_THAT(echoed, HasSubstr(": speed "));
  EXPECT_THAT(echoed, HasSubstr(" 9600\n"));
  EXPECT_THAT(echoed, HasSubstr(" shown\n")) << "only uid-<n> holds a digest";
  EXPECT_NE(kvtest::ReadFile(dir / "cfg.1").find(digest), std::string::npos) << "stored as it is";
}

TEST_F(ConfigCommandsTest, CommandAccessList) {
  // The path has no leading slash here, yet the commands are found under /config.
  agent store(sh, "config", dir / "cfg", 3, 50, false, false, false);
  yal::acl::acl* admins = sh.create_acl();
  // Only uid 1 may execute. The shell's first context does not match, so both commands are refused
  // until set_auth_context switches to uid 1.
  admins->create_entry(yal::acl::tag_user, 1, yal::acl::perm_execute);
  store.set_command_acls(admins);
  EXPECT_EQ(run("/config/version"), "esh: version: Permission denied\n");
  EXPECT_EQ(run("/config/write"), "esh: write: Permission denied\n");
  yal::acl::context root;
  root.uid = 1;
  sh.set_auth_context(root);
  EXPECT_THAT(run("/config/version"), HasSubstr("Version : 0"));
}

TEST_F(ConfigCommandsTest, WithoutCommandPathTheAgentStillWorks) {
  yal::acl::acl* closed = sh.create_acl();
  // A list without entries on the root keeps the agent from creating its command directory.
  ASSERT_TRUE(sh.set_node_acl("/", closed));
  // The agent is built inside the captured call because its warning goes to std::cout, not to the
  // shell's stream. Setting access lists and writing must still work when there are no commands.
  std::string warning = stdout_of([&] {
    agent store(sh, "/cfg", dir / "cfg", 3, 50, false, false, false);
    yal::configs::element speed(store, "speed", "9600");
    store.set_command_acls(nullptr);
    EXPECT_TRUE(store.write(out, false, false));
  });
  EXPECT_EQ(warning, "yal-config: warning: cannot create command path: /cfg\n");
  EXPECT_TRUE(kvtest::FileExists(dir / "cfg.1"));
}

TEST_F(ConfigCommandsTest, DestroyedAgentLeavesTheShell) {
  {
    agent store(sh, "config", dir / "cfg", 3, 50, false, false, false);
    EXPECT_EQ(run("cd /bin"), "");
  }
  EXPECT_EQ(run("/config/version"), "esh: version: No such command\n");
  // The agent takes its two commands with it but leaves the empty directory, so the next agent has
  // to accept a path that already exists.
  EXPECT_EQ(run("ls /config"), "total 0\n");
  agent again(sh, "/config", dir / "cfg", 3, 50, false, false, false);
  EXPECT_THAT(run("/config/version"), HasSubstr("Version : 0"));
}

}  // namespace
