// The shell: parsing, lookup along PATH, permissions, the environment, the
// prompt and the built-in commands.

#include "yal/command/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "yal/acl/acl.h"
#include "yal/acl/users.h"
#include "yal/command/item.h"
#include "yal/command/node.h"

namespace {

using namespace yal::command;
using testing::ElementsAre;
using testing::HasSubstr;
using yal::acl::perm_execute;
using yal::acl::perm_read;
using yal::acl::perm_write;
using yal::acl::tag_group;
using yal::acl::tag_user;

// A command that records its words and runs an optional action.
class probe : public item {
 public:
  explicit probe(const std::string& label, std::function<void(std::ostream&, shell&)> action = nullptr)
      : item(label), action_(std::move(action)) {}
  void invoke(std::ostream& out, shell& sh, int argc, char** argv) override {
    // Replaces the words of the previous run with copies, argv[0] included, so tests can compare
    // them after execute() has returned.
    words.assign(argv, argv + argc);
    ++calls;
    if (action_) action_(out, sh);
  }
  std::vector<std::string> words;
  int calls = 0;

 private:
  std::function<void(std::ostream&, shell&)> action_;
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : sh(0, "/bin", out) {
    // A prompt follows a command that is not run in batch mode; without PS1 it is empty and stays
    // out of the compared output. The directory must exist before echo is inserted, and with /test
    // on PATH the bare name resolves to "/test/echo".
    sh.environ_unset("PS1");
    sh.mknode("/test", true);
    sh.insert(echo, "/test");
    sh.environ_set("PATH", "/bin:/test");
  }

  // Output of one line, without prompt.
  std::string run(const std::string& line) {
    out.str("");
    sh.execute(line.c_str(), false);
    return out.str();
  }

  std::ostringstream out;
  shell sh;
  probe echo{"echo"};
};

// Uses a shell of its own because the fixture's has been changed. ls without arguments lists the
// current directory, here the /bin given to the constructor.
TEST_F(ShellTest, FreshShellListsItsBuiltins) {
  std::ostringstream o;
  shell fresh(0, "/bin", o);
  fresh.environ_unset("PS1");
  EXPECT_TRUE(fresh.execute("ls", false));
  EXPECT_EQ(o.str(), "total 8\nc cd\nc exit\nc export\nc groups\nc ls\nc pwd\nc unset\nc whoami\n");
}

// Variables are not expanded: outside single quotes the dollar sign is dropped and the name stays,
// so $x gives "x". Single quotes keep dollars and backslashes as they are. Adjacent quoted and
// plain parts join into one word, empty quotes make an empty word, and an open quote ends with the
// line.
TEST_F(ShellTest, Words) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"echo a \"b c\" 'd e' f\\ g", {"/test/echo", "a", "b c", "d e", "f g"}},
      {"echo $x \"$y\" '$z'", {"/test/echo", "x", "y", "$z"}},
      {"  echo\t\ta  ", {"/test/echo", "a"}},
      {"echo \"\" ''", {"/test/echo", "", ""}},
      {"echo a\\nb \"c\\rd\" \"e\\\"f\"", {"/test/echo", "a\nb", "c\rd", "e\"f"}},
      {"echo 'it''s' \"open", {"/test/echo", "its", "open"}},
      {"echo 'a\\b'", {"/test/echo", "a\\b"}},
      {"e\"ch\"o x", {"/test/echo", "x"}},
  };
  for (const Case& c : cases) {
    // Without this, a case whose command did not run could be compared with words left over from
    // the case before.
    echo.words.clear();
    EXPECT_TRUE(sh.execute(c.line, true)) << c.line;
    EXPECT_EQ(echo.words, c.words) << c.line;
  }
}

// A line beyond the limits runs cut to them, after the message.
TEST_F(ShellTest, OverlongLinesAndTooManyWordsRunTruncated) {
  // "echo " takes 5 of the 255 characters kept, so 250 of the 295 x remain.
  std::string line = "echo " + std::string(295, 'x');
  EXPECT_EQ(run(line), "esh: truncating the command to 255characters\n");
  EXPECT_EQ(echo.calls, 1);
  EXPECT_THAT(echo.words, ElementsAre("/test/echo", std::string(250, 'x')));

  // The 8 characters up to and including the opening quote leave room for 247 y. The closing quote
  // and the word b fall beyond the cut.
  line = "echo a \"" + std::string(280, 'y') + "\" b";
  EXPECT_EQ(run(line), "esh: truncating the command to 255characters\n");
  EXPECT_THAT(echo.words, ElementsAre("/test/echo", "a", std::string(247, 'y'))) << "an open quote ends with the cut";

  std::string exact = "echo " + std::string(250, 'x');
  EXPECT_EQ(run(exact), "") << "255 characters run";
  EXPECT_EQ(echo.calls, 3);
  EXPECT_EQ(echo.words[1].size(), 250u);

  std::string words = "echo";
  // The command name counts as a word: echo and w1 to w19 make 20, and "extra" is the 21st.
  for (int i = 1; i < 21; ++i) words += " w" + std::to_string(i);
  words += " extra";
  EXPECT_EQ(run(words), "esh: truncating the number of arguements to 20\n");
  EXPECT_EQ(echo.calls, 4);
  ASSERT_EQ(echo.words.size(), 20u);
  EXPECT_EQ(echo.words[19], "w19") << "the 21st word and everything after it are dropped";

  // The cut comes before the lookup, so the second message shows the shortened name of 255
  // characters.
  EXPECT_EQ(run(std::string(300, 'z')), "esh: truncating the command to 255characters\nesh: " + std::string(255, 'z') +
                                            ": No such command\n");
  out.str("");
  EXPECT_TRUE(sh.execute(words.c_str(), true)) << "batch mode runs it too";
  EXPECT_EQ(out.str(), "esh: truncating the number of arguements to 20\n");
  EXPECT_EQ(echo.calls, 5);
}

TEST_F(ShellTest, ControlCharactersAreRefused) {
  // The characters sit in a plain word, inside the command name, in single quotes and in double
  // quotes: quoting does not exempt them.
  for (const char* line : {"echo a\x1b[2Jb", "ec\x01ho", "echo '\x7f'", "echo \"\x03\""}) {
    EXPECT_EQ(run(line), "esh: refusing a command with control characters\n") << line;
  }
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(run("echo a\r\n"), "") << "line ends are white space";
  EXPECT_THAT(echo.words, ElementsAre("/test/echo", "a"));
}

TEST_F(ShellTest, LookupAndMessages) {
  EXPECT_EQ(run("nothing here"), "esh: nothing: No such command\n");
  out.str("");
  EXPECT_FALSE(sh.execute("nothing", true));
  EXPECT_EQ(out.str(), "") << "batch mode prints nothing of its own";

  sh.environ_set("SHELL", "mysh");
  EXPECT_EQ(run("nothing"), "mysh: nothing: No such command\n");
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("   "), "");

  sh.environ_set("CWD", "/");
  // A name with a slash is resolved from CWD and not searched along PATH. With CWD at / it reaches
  // /bin/pwd; from /test it would need /test/bin/pwd, and the message then shows just the last
  // part of the name.
  EXPECT_EQ(run("bin/pwd"), "/\n") << "bin relative to CWD";
  sh.environ_set("CWD", "/test");
  EXPECT_EQ(run("bin/pwd"), "mysh: pwd: No such command\n") << "only /test/bin is searched";
  EXPECT_EQ(run("/test/echo"), "");
  EXPECT_EQ(echo.words[0], "/test/echo");
  EXPECT_EQ(run("../test/echo x"), "");
  // argv[0] keeps the path as typed, without resolving the "..".
  EXPECT_EQ(echo.words[0], "../test/echo");

  sh.environ_set("PATH", "::/nowhere:test");
  sh.environ_set("CWD", "/");
  EXPECT_EQ(run("echo"), "") << "empty and missing entries are skipped, relative ones start at CWD";
  // For a command found along PATH, argv[0] is the entry as written there plus the name, so the
  // relative entry "test" gives a relative path.
  EXPECT_EQ(echo.words[0], "test/echo");
  // Counts the commands that ran: bin/pwd once, echo by absolute and by relative path, and echo
  // along PATH. Failed lookups and empty lines add nothing.
  EXPECT_EQ(sh.command_count(), 4);
}

TEST_F(ShellTest, ExecutePermissions) {
  yal::acl::context alice;
  alice.uid = 7;
  alice.gids = {5};
  alice.user_name = "alice";
  sh.set_auth_context(alice);

  yal::acl::acl* others = sh.create_acl();
  others->create_entry(tag_user, 8, perm_execute);
  yal::acl::acl* group5 = sh.create_acl();
  group5->create_entry(tag_group, 5, perm_execute | perm_write);

  // Allowed because echo has no list yet. The new list names only user 8, so alice, user 7, loses
  // execute and also the write permission she would need to replace it.
  ASSERT_TRUE(sh.set_item_acl("/test/echo", others));
  EXPECT_EQ(run("echo"), "esh: echo: Permission denied\n");
  EXPECT_FALSE(sh.set_item_acl("/test/echo", group5)) << "alice may not write the item's list";
  // Set on the item itself, which does not ask for alice's permission as the shell's set_item_acl
  // does. The entry for group 5 then lets her in, since 5 is among her gids.
  echo.set_acl(group5);
  EXPECT_EQ(run("echo"), "");
  EXPECT_EQ(echo.calls, 1);

  // echo still grants alice execute through group 5, so the refusal that follows comes from the
  // directory alone.
  ASSERT_TRUE(sh.set_node_acl("/test", others));
  EXPECT_EQ(run("echo"), "esh: echo: Permission denied\n") << "the directory needs execute too";
  EXPECT_FALSE(sh.set_node_acl("/test", nullptr)) << "alice may not write the directory";
  EXPECT_FALSE(sh.set_item_acl("/test/nothing", nullptr));
  EXPECT_FALSE(sh.set_node_acl("/nowhere", nullptr));
}

// A closed directory guards everything below it, at any depth.
TEST_F(ShellTest, ClosedDirectoryGuardsItsWholeSubtree) {
  probe cmd("cmd");
  ASSERT_TRUE(sh.mknode("/a/b/c", true));
  ASSERT_TRUE(sh.insert(cmd, "/a/b/c"));
  yal::acl::context alice;
  alice.uid = 7;
  alice.user_name = "alice";
  sh.set_auth_context(alice);
  yal::acl::acl* closed = sh.create_acl();

  struct check {
    const char* line;
    const char* refused;
  };
  const check checks[] = {
      {"/a/b/c/cmd", "esh: cmd: Permission denied\n"},
      {"cd /a/b/c", "/bin/cd: /a/b/c: Permission denied\n"},
      {"ls /a/b/c", "/bin/ls: /a/b/c: Permission denied\n"},
      {"ls /a/b/c/cmd", "/bin/ls: /a/b/c/cmd: Permission denied\n"},
  };
  for (const char* depth : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(depth);
    node* guarded;
    ASSERT_TRUE(sh.find(guarded, depth));
    // Goes to the node directly. Through set_node_acl alice could close the directory but not
    // reopen it, because the empty list gives her no write permission.
    guarded->set_acl(closed);
    for (const check& c : checks) {
      sh.environ_set("CWD", "/bin");
      EXPECT_EQ(run(c.line), c.refused) << c.line;
    }
    EXPECT_EQ(sh.environ_get("CWD"), "/bin");
    EXPECT_EQ(cmd.calls, 0);
    guarded->set_acl(nullptr);
  }

  // With the lists removed the same kinds of command succeed, so the refusals above came from the
  // closed directory and not from the paths.
  EXPECT_EQ(run("/a/b/c/cmd"), "");
  EXPECT_EQ(cmd.calls, 1);
  EXPECT_EQ(run("ls /a/b/c"), "total 1\nc cmd\n");
  EXPECT_EQ(run("cd /a/b/c"), "");
  EXPECT_EQ(sh.environ_get("CWD"), "/a/b/c");
  // cmd is a local while the shell belongs to the fixture, so it is taken out of the tree before
  // it goes out of scope.
  EXPECT_TRUE(sh.erase(cmd, "/a/b/c"));
}

TEST_F(ShellTest, TreeChangesNeedWrite) {
  yal::acl::context bob;
  bob.uid = 9;
  sh.set_auth_context(bob);
  yal::acl::acl* readonly = sh.create_acl();
  readonly->create_entry(tag_user, 9, perm_read | perm_execute);
  // bob may read and enter /test but not change it, so the insertion and the new subdirectory
  // below are refused. The root has no list, which is why he can still create /a.
  ASSERT_TRUE(sh.set_node_acl("/test", readonly));

  probe other("other");
  EXPECT_FALSE(sh.insert(other, "/test"));
  EXPECT_FALSE(sh.mknode("/test/sub", true));
  EXPECT_TRUE(sh.mknode("/a/b/c", true));
  EXPECT_TRUE(sh.mknode("/a/b", false)) << "an existing directory";
  EXPECT_FALSE(sh.mknode("/a/x", false)) << "nothing is created without create_parents";
  node* n;
  EXPECT_FALSE(sh.find(n, "/a/x"));
  EXPECT_TRUE(sh.insert(other, "/a/b/c"));
  EXPECT_FALSE(sh.insert(other, "/a/b/c")) << "label taken";
  EXPECT_FALSE(sh.mknode("/a//b", true));
  EXPECT_FALSE(sh.mknode("/../x", true)) << "nothing above the root";
  // Directories are created while the path is walked: d is made first, ".." steps back to /a, and
  // e is made there. Both exist afterwards.
  EXPECT_TRUE(sh.mknode("/a/./d/../e", true));
  EXPECT_TRUE(sh.find(n, "/a/d"));
  EXPECT_TRUE(sh.find(n, "/a/e"));
  EXPECT_FALSE(sh.find(n, "/a//e"));
  EXPECT_TRUE(sh.find(n, "/"));
  EXPECT_TRUE(sh.erase(other, "/a/b/c"));
  EXPECT_FALSE(sh.find(n, "/a/b/c/other"));
}

TEST_F(ShellTest, AccessAllowedAnswersForTheRunningCommand) {
  yal::acl::context alice;
  alice.uid = 7;
  sh.set_auth_context(alice);
  yal::acl::acl* list = sh.create_acl();
  list->create_entry(tag_user, 7, perm_execute);

  std::vector<bool> answers;
  probe check("check", [&](std::ostream&, shell& s) {
    answers.push_back(s.access_allowed(perm_execute));
    answers.push_back(s.access_allowed(perm_write));
  });
  sh.insert(check, "/test");
  EXPECT_FALSE(sh.access_allowed(perm_execute)) << "no command is running";
  sh.execute("check", true);
  check.set_acl(list);
  sh.execute("check", true);
  // The first pair comes from the run without a list, where both permissions are granted. The
  // second comes from the run with a list that grants alice execute but not write.
  EXPECT_THAT(answers, ElementsAre(true, true, true, false));
}

TEST_F(ShellTest, AccessAllowedIsNotLentByAnotherThread) {
  yal::acl::context alice;
  alice.uid = 7;
  sh.set_auth_context(alice);
  yal::acl::acl* list = sh.create_acl();
  list->create_entry(tag_user, 7, perm_execute);

  std::atomic<int> stage(0);
  // Starts as true so that the test fails if guarded never gets to ask.
  bool allowed = true;
  // The stages force an overlap: guarded sets 1 and waits, open sees 1 and sets 2, and guarded
  // asks only then. open has no list, so a shell that kept one running command for both threads
  // could answer from open and grant write. Both commands must actually run, or the other one
  // would spin forever.
  probe guarded("guarded", [&](std::ostream&, shell& s) {
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    allowed = s.access_allowed(perm_write);
  });
  guarded.set_acl(list);
  probe open("open", [&](std::ostream&, shell&) {
    while (stage != 1) std::this_thread::yield();
    stage = 2;
  });
  sh.insert(guarded, "/test");
  sh.insert(open, "/test");
  std::thread other([&] { sh.execute("open", true); });
  sh.execute("guarded", true);
  other.join();
  EXPECT_FALSE(allowed) << "the open command running meanwhile must not grant write";
}

TEST_F(ShellTest, Prompt) {
  yal::acl::context alice;
  alice.user_name = "alice";
  sh.set_auth_context(alice);
  sh.environ_set("CWD", "/test");
  // \W gives the last part of CWD, but "/test" stays whole because its only slash is the leading
  // one. \$ prints nothing, \! shows the command count, still 0 here, and a lone backslash at the
  // end is dropped.
  struct Case {
    const char* ps1;
    std::string shown;
  } cases[] = {
      {"\\u:\\w", "alice:/test"}, {"\\W\\$ ", "/test "}, {"[\\s \\t \\! \\\\]", "[esh now 0 \\]"},
      {"a\\nb", "a\nb"},          {"end\\", "end"},
  };
  for (const Case& c : cases) {
    out.str("");
    sh.formatted_out(c.ps1);
    EXPECT_EQ(out.str(), c.shown) << c.ps1;
  }
  out.str("");
  sh.formatted_out(std::string(300, 'p').c_str());
  EXPECT_EQ(out.str(), std::string(255, 'p'));

  sh.environ_set("PS1", "\\#> ");
  out.str("");
  sh.execute("echo", false);
  // The prompt is printed after the command has run and been counted, so \# already shows 1.
  EXPECT_EQ(out.str(), "1> ");
  sh.environ_set("CWD", "/");
  out.str("");
  sh.formatted_out("\\W");
  EXPECT_EQ(out.str(), "/");
  // CWD is set as a plain variable, without checking that the directory exists; /test/sub does
  // not.
  sh.environ_set("CWD", "/test/sub");
  out.str("");
  sh.formatted_out("\\W");
  EXPECT_EQ(out.str(), "sub");
}

// A slash in first position does not separate, so "/bin" comes back whole while "/bin/ls" gives
// "ls". A trailing slash leaves an empty name, and null is returned as null.
TEST(ShellBasenameTest, Cases) {
  EXPECT_STREQ(shell::basename("/bin/ls"), "ls");
  EXPECT_STREQ(shell::basename("/bin"), "/bin");
  EXPECT_STREQ(shell::basename("/"), "/");
  EXPECT_STREQ(shell::basename("ls"), "ls");
  EXPECT_STREQ(shell::basename("a/"), "");
  EXPECT_EQ(shell::basename(nullptr), nullptr);
}

TEST(ShellInstancesTest, PpidIsTheInstanceNumber) {
  std::ostringstream o;
  shell first(0, "/", o);
  shell second(0, "/", o);
  // Copying a shell takes a new instance number too, so the copy is two after the first.
  shell copy(first);
  EXPECT_EQ(second.instance(), first.instance() + 1);
  EXPECT_EQ(copy.instance(), first.instance() + 2);
  char expected[16];
  // PPID is left-aligned and padded with spaces to 8 characters. The number depends on how many
  // shells the process has made before, so the literal text below is compared only when it is 2.
  std::snprintf(expected, sizeof expected, "%-8d", second.instance());
  EXPECT_EQ(second.environ_get("PPID"), expected);
  if (second.instance() == 2) {
    EXPECT_EQ(second.environ_get("PPID"), "2       ");
  }
}

TEST_F(ShellTest, CopiesShareTheTree) {
  shell copy(sh);
  std::ostringstream o;
  copy.redirect(o);
  copy.environ_set("CWD", "/test");
  EXPECT_EQ(sh.environ_get("CWD"), "/bin") << "the environment is the copy's own";
  probe late("late");
  ASSERT_TRUE(copy.mknode("/late", true));
  ASSERT_TRUE(copy.insert(late, "/late"));
  EXPECT_TRUE(sh.execute("/late/late", true)) << "the first shell sees the copy's additions";
  EXPECT_EQ(late.calls, 1);
}

TEST_F(ShellTest, Builtins) {
  EXPECT_EQ(run("pwd"), "/bin\n");
  EXPECT_EQ(run("cd /test"), "");
  EXPECT_EQ(run("pwd"), "/test\n");
  EXPECT_EQ(run("cd ."), "");
  EXPECT_EQ(run("pwd"), "/test\n");
  EXPECT_EQ(run("cd"), "");
  EXPECT_EQ(run("pwd"), "/bin\n") << "cd without argument goes HOME";
  EXPECT_EQ(run("cd /"), "");
  EXPECT_EQ(run("cd .."), "/bin/cd: ..: No such directory\n");
  EXPECT_EQ(run("cd nowhere"), "/bin/cd: nowhere: No such directory\n");

  EXPECT_EQ(run("ls /test"), "total 1\nc echo\n");
  // Commands named as arguments are listed one per line without a total. bin/ls resolves because
  // the cd above left CWD at /.
  EXPECT_EQ(run("ls /test/echo bin/ls"), "c echo\nc ls\n");
  EXPECT_EQ(run("ls /test/none"), "/bin/ls: /test/none: No such command or directory\n");
  EXPECT_EQ(run("ls /"), "total 2\nd bin\nd test\n");
  EXPECT_EQ(run("ls"), "total 2\nd bin\nd test\n") << "CWD is /";

  // The value starts after the first equals sign, so B becomes "x=y". A word without one is
  // ignored.
  EXPECT_EQ(run("export A=1 B=x=y junk"), "");
  EXPECT_EQ(sh.environ_get("B"), "x=y");
  EXPECT_EQ(run("unset A junk"), "");
  // The variables come sorted by name. A is gone, and PS1 is missing because the fixture removed
  // it.
  EXPECT_EQ(run("export"),
            "B=x=y\nCWD=/\nHOME=/bin\nPATH=/bin:/test\nPPID=" + sh.environ_get("PPID") + "\nSHELL=esh\n");
  EXPECT_EQ(sh.environ_get("NEW"), "");
  EXPECT_THAT(run("export"), HasSubstr("\nNEW=\n")) << "reading a variable creates it";

  yal::acl::create_group(5, "staff", "Staff");
  yal::acl::create_group(6, "ops");
  yal::acl::context alice;
  alice.uid = 7;
  // The output follows this order, not the numeric one. Group 5 appears by its third argument,
  // "Staff", group 6, created without one, as "ops", and 99, which was not created, is skipped.
  alice.gids = {6, 5, 99};
  alice.user_name = "alice";
  sh.set_auth_context(alice);
  EXPECT_EQ(sh.environ_get("USER"), "alice");
  EXPECT_EQ(run("whoami"), "alice\n");
  EXPECT_EQ(run("groups"), "ops Staff \n");
  // The groups are shared by the whole process, so they are removed before other tests run.
  yal::acl::groups.clear();

  // exit leaves execute() as an exception, in batch mode as well. The second run catches it to
  // look at the code.
  EXPECT_THROW(sh.execute("exit", true), shell_exit);
  try {
    sh.execute("exit", true);
  } catch (const shell_exit& e) {
    EXPECT_EQ(e.code, 0);
  }
}

TEST_F(ShellTest, BuiltinPermissions) {
  yal::acl::context bob;
  bob.uid = 9;
  sh.set_auth_context(bob);
  yal::acl::acl* none = sh.create_acl();
  yal::acl::acl* exec = sh.create_acl();
  exec->create_entry(tag_user, 9, perm_execute);
  sh.mknode("/locked", true);
  sh.mknode("/hidden", true);
  sh.set_node_acl("/locked", exec);
  sh.set_node_acl("/hidden", none);

  EXPECT_EQ(run("cd /hidden"), "/bin/cd: /hidden: Permission denied\n");
  // Entering a directory takes execute, which bob has on /locked, while listing it takes read,
  // which he lacks.
  EXPECT_EQ(run("cd /locked"), "");
  EXPECT_EQ(run("ls /locked"), "/bin/ls: /locked: Permission denied\n") << "no read";
  // /locked and /hidden are missing from the total too, so the count does not reveal them.
  EXPECT_EQ(run("ls /"), "total 2\nd bin\nd test\n") << "directories without read are not listed";
  probe secret("secret");
  sh.set_auth_context(yal::acl::context());
  sh.set_node_acl("/hidden", nullptr);
  sh.insert(secret, "/hidden");
  sh.set_node_acl("/hidden", none);
  sh.set_auth_context(bob);
  EXPECT_EQ(run("ls /hidden/secret"), "/bin/ls: /hidden/secret: Permission denied\n");
}

}  // namespace
