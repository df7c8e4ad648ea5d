// The agent's shell command handlers: options, help texts and what they
// print.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/configs/agent.h"
#include "yal/configs/element.h"

// The handlers take the shell that runs them but never use it, and this
// program links no shell: a stand-in of our own serves as the argument.
namespace yal {
namespace command {
// This compiles only as long as the included headers just declare shell; a header that defined it
// would make this a second definition.
class shell {};
}  // namespace command
}  // namespace yal

namespace {

using testing::HasSubstr;
using yal::configs::agent;
using yal::configs::element;

class AgentCommandsTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the directory, the agent with its files
  // in it, then the elements that register with the agent. Destruction runs backwards, so the
  // elements go before their agent.
  AgentCommandsTest()
      : store(dir / "cfg", 3, 50, false, false, false), alpha(store, "alpha", "a0"), beta(store, "beta", "") {}

  using handler = void (agent::*)(std::ostream&, yal::command::shell&, int, char**);

  // Builds an argument vector like that of main: writable words, a null pointer after the last,
  // and a count that leaves the null out. words is taken by value, so the pointers stay valid
  // during the call.
  std::string run(handler h, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::ostringstream out;
    (store.*h)(out, sh, static_cast<int>(words.size()), argv.data());
    return out.str();
  }

  std::string file(int i) const { return dir / ("cfg." + std::to_string(i)); }

  kvtest::TempDir dir{"yal-commands"};
  agent store;
  element alpha;
  element beta;
  yal::command::shell sh;
};

TEST_F(AgentCommandsTest, WriteStoresTheNextFile) {
  EXPECT_EQ(run(&agent::write_config, {"write"}), "configuration successfully written.\n");
  // The first write goes to file 1 and not to file 0, because a write takes the slot after the
  // current one.
  EXPECT_TRUE(kvtest::FileExists(file(1)));
  EXPECT_EQ(run(&agent::write_config, {"write", "-e"}), "no modifed records\nconfiguration successfully written.\n");
}

TEST_F(AgentCommandsTest, WriteOptions) {
  const std::string help =
      "usage: write -edh\n"
      "  -e : echo data to the console.\n"
      "  -d : dry run, do not write the file.\n"
      "  -h : help.\n";
  EXPECT_EQ(run(&agent::write_config, {"write", "-h"}), help);
  EXPECT_EQ(run(&agent::write_config, {"write", "-e", "-help"}), help) << "options are named by one character";
  EXPECT_EQ(run(&agent::write_config, {"write", "-x"}), "error: unknown option: -x\n");
  EXPECT_EQ(run(&agent::write_config, {"write", "-"}), "error: unknown option: -\n");
  EXPECT_FALSE(kvtest::FileExists(file(1))) << "neither help nor a bad option writes";
  // An element with a non-empty default counts as modified until it has been written.
  EXPECT_TRUE(alpha.modified());

  // The word without a dash is passed over. The number in the message is the file's index, and
  // alpha is record 2 because the control record comes first.
  std::string dry = run(&agent::write_config, {"write", "-d", "-e", "ignored"});
  EXPECT_THAT(dry, HasSubstr("Writing file version: 1 (" + file(1) + ")\n"));
  EXPECT_THAT(dry, HasSubstr("  2: alpha "));
  EXPECT_THAT(dry, HasSubstr("configuration write has failed\n")) << "the dry re-read finds no file";
  EXPECT_FALSE(kvtest::FileExists(file(1)));

  // The dry run left the changes pending: the real write stores them.
  EXPECT_EQ(run(&agent::write_config, {"write", "-e"}).find("no modifed records"), std::string::npos);
  ASSERT_TRUE(kvtest::FileExists(file(1)));
  // Index 0 is the control record, so the first element is at 1.
  EXPECT_EQ(kvtest::Records(kvtest::ReadFile(file(1)))[1], kvtest::GoodRecord("alpha", "a0"));
}

TEST_F(AgentCommandsTest, VersionAndSize) {
  EXPECT_EQ(run(&agent::show_version, {"version"}), "Version : 0\nSize    : 0\n");
  run(&agent::write_config, {"write"});
  EXPECT_EQ(run(&agent::show_version, {"version"}),
            "Version : 1\nSize    : " + std::to_string(kvtest::ReadFile(file(1)).size()) + "\n");
}

TEST_F(AgentCommandsTest, Show) {
  std::ostringstream ignored;
  // No file exists, so this read fails, but it still takes the control element out of the set.
  store.read(ignored, false);
  // Names are right-aligned in 33 columns: 29 blanks and beta, 28 and alpha, 19 and
  // config-control. The star marks a modified element; beta, with an empty default, has none.
  EXPECT_EQ(run(&agent::show_config, {"show", "beta"}), std::string(29, ' ') + "beta [u ] \n");
  // An unknown name only adds its message; what was shown for the names before it stays.
  EXPECT_EQ(run(&agent::show_config, {"show", "-f", "beta", "nope"}),
            std::string(29, ' ') + "beta [u ] \n" + std::string(29, ' ') + "data      \n" + std::string(26, ' ') +
                "default      \nerror: known configration element: 'nope'\n");
  // Without names everything is listed, and the control element comes first although it has left
  // the set.
  EXPECT_EQ(run(&agent::show_config, {"show"}), std::string(19, ' ') + "config-control [d*] ver=0\n" +
                                                    std::string(28, ' ') + "alpha [d*] a0\n" + std::string(29, ' ') +
                                                    "beta [u ] \n");
  EXPECT_EQ(run(&agent::show_config, {"show", "-h"}),
            "usage: show -fh\n  -f : full show of all the data in an element.\n  -h : help.\n");
  // The bad option ends the command before alpha is shown.
  EXPECT_EQ(run(&agent::show_config, {"show", "-q", "alpha"}), "error: unknown option: -q\n");
}

TEST_F(AgentCommandsTest, ListKeys) {
  EXPECT_EQ(run(&agent::list_keys, {"keys"}), "alpha\nbeta\nconfig-control\nTotal : 3 keys\n")
      << "the control element is still in the set";
  std::ostringstream ignored;
  store.read(ignored, false);
  // The failed read removed config-control from the set, so the total drops from 3 to 2.
  EXPECT_EQ(run(&agent::list_keys, {"keys"}), "alpha\nbeta\nTotal : 2 keys\n");
}

}  // namespace
