// The net command with host names and "ip:port" texts. It runs in the
// sandbox, whose network namespace keeps name lookups that /etc/hosts
// does not answer from leaving the machine.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "bridge-support.h"
#include "support/temp-dir.h"
#include "yal/command/shell.h"
#include "yal/serserver/config.h"

namespace {

using yal::serserver::config;
using yal::serserver::server;

// Sends net commands through a real shell and looks at both places a command changes: the live
// settings, through address() and port(), and the text record, through port().net.peek().
class NetNamesTest : public ::testing::Test {
 protected:
  NetNamesTest() : sh(0, "/", shell_out) {
    // The tests compare the shell's whole output with exact texts, so the prompt variable is
    // removed first.
    sh.environ_unset("PS1");
    c.add_serial_port("com1", "/dev/null", 10);
    c.register_commands(sh, "/serserver", nullptr, nullptr);
  }
  std::string run(const std::string& line) {
    // Emptied first, so the result holds just this command's output. An empty result means the
    // command was accepted without a word.
    shell_out.str("");
    sh.execute(("/serserver/" + line).c_str(), true);
    return shell_out.str();
  }
  server& port() { return *static_cast<server*>(c.get_params(0)); }
  std::string address() { return port().network_address.get_addr_port_str(); }

  bridgetest::captured_output out;
  kvtest::TempDir dir{"yal-sernames"};
  std::ostringstream shell_out;
  yal::command::shell sh;
  // Stays below dir, since members are built in this order and the path comes from dir.
  config c{(dir / "ss").c_str(), 3, 50, false};
};

TEST_F(NetNamesTest, NamesAndAddressesWithAPort) {
  struct row {
    const char* text;
    const char* port;
    const char* address;
    const char* record;
  };
  for (const row& r : {row{"localhost", "4001", "127.0.0.1:4001", "l=0;a=127.0.0.1;p=4001"},
                       row{"localhost:23", "4001", "127.0.0.1:4001", "l=0;a=127.0.0.1;p=4001"},
                       row{"192.0.2.1:80", "4002", "192.0.2.1:4002", "l=0;a=192.0.2.1;p=4002"},
                       row{"192.0.2.1", "0", "192.0.2.1", "l=0;a=192.0.2.1;p=0"}}) {
    EXPECT_EQ(run(std::string("net com1 c ") + r.text + " " + r.port), "") << r.text;
    EXPECT_EQ(address(), r.address) << r.text;
    EXPECT_TRUE(port().network_address.is_valid()) << r.text;
    EXPECT_STREQ(port().net.peek(), r.record) << r.text;
  }
}

// The port of the address text stays when the port argument is refused.
TEST_F(NetNamesTest, TheAddressTextsPortStaysWhenThePortIsRefused) {
  // Type and address are applied before the port is checked, and the refusal does not undo them.
  EXPECT_EQ(run("net com1 l 192.0.2.1:80 65536"),
            "error: Invalid argument.\n"
            "       Valid range for IP port is 0 to 65535.\n"
            "       Try 'help net'\n");
  EXPECT_EQ(address(), "192.0.2.1:80");
  EXPECT_TRUE(port().listen);
}

TEST_F(NetNamesTest, ANameThatDoesNotResolveIsRefused) {
  ASSERT_EQ(run("net com1 c 192.0.2.9 4001"), "");
  for (const char* bad : {"no-such-host.invalid", "300.1.1.1", ":80"}) {
    EXPECT_EQ(run(std::string("net com1 l ") + bad + " 4001"),
              "error: Invalid argument.\n"
              "       IP address must be in decimal dotted notation.\n"
              "       Try 'help net'\n")
        << bad;
    // The live type has changed although the command failed, while the record checked below still
    // says l=0 from the first command.
    EXPECT_TRUE(port().listen) << "the type was taken before the address was refused";
    EXPECT_EQ(address(), "192.0.2.9:4001") << "the address stays as it was";
    EXPECT_STREQ(port().net.peek(), "l=0;a=192.0.2.9;p=4001") << "the records are not updated";
  }
}

}  // namespace
