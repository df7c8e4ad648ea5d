// The serial-server shell commands in a real shell: help texts, status,
// the editing commands with their checks and messages, access rights, and
// the bridges they start and stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bridge-support.h"
#include "support/temp-dir.h"
#include "yal/acl/acl.h"
#include "yal/command/shell.h"
#include "yal/configs/agent.h"
#include "yal/serserver/config.h"
#include "yal/serserver/service.h"

namespace {

using bridgetest::connect_to;
using bridgetest::fd_guard;
using bridgetest::wait_until;
using bridgetest::write_all;
using testing::HasSubstr;
using testing::StartsWith;
using yal::serserver::config;
using yal::serserver::serserver_params;
using yal::serserver::server;

// The expected overview is assembled from parts, kTop, kSaveLine and kLower, because the middle
// part depends on how build() made the config. Help texts are compared whole with EXPECT_EQ, so
// blank lines and column spacing count.
const char* const kTop = R"(Serial Server help:

 help       : Command help. Try 'help <command>' for detailed help.

 status     : Display status of serial servers.

 enable     : Enable or disable a serial server.
 serial     : Edit serial port settings of a serial server.
 net        : Edit network settings of a serial server.
 options    : Set the options of a serial server.
 clear      : Clear the settings of a serial server.
)";
// Stands apart because the save command exists when the config has its own agent, build(true), and
// is missing when it shares the caller's, build(false).
const char* const kSaveLine = R"( save       : Save serial server settings to persistent storage.
)";
// The literal opens with a line break on purpose: it yields the empty line between the last
// command and restart, with or without kSaveLine before it.
const char* const kLower = R"(
 restart    : restart a serial server.

 Please remember to save any changes.

)";
const char* const kStatus = R"(Status help:

 status

 This command prints the current status of the serial servers.
 Each serial server takes its name from the serial port it is linked
 to.

   Enabled   : If yes, and the server has valid settings, the server will be run.

Serial Port Setup
   Baud         : Serial port baud rate.
   Bits         : The number of data bits.
   Stop Bits    : The number of stop bits.
   Parity       : Parity setting (none / odd/ even).
   Flow Control : Flow control setting (none/ RTS/CTS / XON/XOFF / both).

Network Setup
   Type         : Type of this serial server (Listen / Client).
   IP Address   : IP address this server listens for / connects to.
   IP Port      : IP port this server listens on / connects to.

Connection Information
   Server       : Is the server stopped or started.
   Status       : The current network connection status.
   Attempts     : For a Client trying to connect, counts attempts made.
   Restarts     : Once connected, counts the number of times the server has
                  automatically restarted the server due to dropped network
                  connection.
   From         : For a Listen server, the IP address that has connected.
   Port         : For a Listen server, the port that has connected.
   Ser bytes rx : For a connected server, bytes received from serial port.
   Net bytes rx : For a connected server, bytes received from network.

)";
const char* const kEnable = R"(Enable Setting help:

 enable <server name> <y/n>

 This command sets whether a server is enabled or disabled.
 <server name> : Name of server.
 <y/n>         : Valid options are: 'y' for yes (enabled).
                                    'n' for no (disabled).

 A server must have valid serial and network settings to be successfully
 started. Use the 'serial' and 'net' commands to set these.
 Settings must be stored using the 'save' command after any changes.

)";
// One line of this text ends in a space, after "are not specified, the". The comparison is exact,
// so an editor that strips trailing blanks would break the test.
const char* const kSerial = R"(Edit Serial Settings help:

 serial <server name> <baud rate> [<bits> <stop> <parity> <flow>]

 This command sets the parameters for the server's serial port.
 <server name> : Name of the server to edit.
 <baud rate>   : Baud rate for the serial port.
 <bits>        : The number of data bits for the serial port.
                 Valid range is 5 to 8.
 <stop>        : The number of stop bits for the serial port.
                 Valid range is 1 to 2.
 <parity>      : The parity to use with the serial port.
                 Valid options are: 'n' for none.
                                    'o' for odd.
                                    'e' for even.
 <flow>        : The flow control of the serial port.
                 Valid options are: 'n' for none.
                                    'h' for hardware (RTS/CTS).
                                    's' for software (XON/XOFF).
                                    'b' for both hardware and software.

 If the <bits>, <stop>, <parity> and <flow> are not specified, the 
 following defaults will be assumed:
  <bits> = 8, <stop> = 1, <parity> = none, <flow> = none

)";
const char* const kNet = R"(Edit Network Settings help:

 net <server name> <type> <ip> <port>

 This command sets the network parameters for the serial port.
 <server name> : Name of server to edit.
 <type>        : The type of the server.
                 To create a connection between two serial servers,
                 one must be set to Listen for connection, the other to
                 act as a Client which seeks a listening server.
                 Valid options are: 'l' for Listen.
                                    'c' for Client.
 <ip>          : The IP address for the network setup.
                 For a Listen type, this is the IP address that the
                 server will accept. Use 0.0.0.0 to accept any address.
                 For a Client type, this is the IP address the server
                 will connect to.
 <port>        : The IP Port to be used. Both the Listen and Client must
                 have the same port.

)";
const char* const kClear = R"(Clear Settings help:

 clear <server name>

 This command clears the settings for a serial server.
 <server name> : Name of server to clear.

)";
const char* const kSave = R"(Save Settings help:

 save

 This command commits the serial server settings to non-volatile memory.

)";
const char* const kRestart = R"(Retart Server help:

 restart <server name>

 This command restarts a server.
 <server name> : Name of server to restart.

)";
const char* const kOptions = R"(Options help:

 options <server name> [<option> <value>]

 This command displays and sets options for a server.
 <server name> : Name of server to stop.
 <option>      : Option to change.
 <value>       : New value for the option.

 The options available are:
  tba: When the server is setup to connect, this is the amount of time
       the server will wait between failed attempts.
 accept-new: When the server is a listen, if a client has already connected
             and another client connects, if accept-new is yes the new client
             will take over from the existing connection.

)";

// Printed by a command that was allowed to run but found no write right. A user without the
// execute right gets the shell's own "esh: ..." message instead.
const std::string kDenied = "error: Permission denied.\n";

// Fixture with a real shell, a config and two pseudo-terminals. A test calls build() first, then
// drives the commands through run() and compares their text, or looks behind them through port()
// and record().
class CommandsTest : public ::testing::Test {
 protected:
  // shell_out is declared before sh and so already exists when its reference is passed here. PS1
  // is the usual prompt variable; the exact comparisons leave no room for prompt text in the
  // output.
  CommandsTest() : sh(0, "/", shell_out) { sh.environ_unset("PS1"); }

  // A config with two ports on ptys, commands in /serserver: user 1 may
  // write, user 2 may only run them.
  void build(bool own_agent) {
    // With a path the config keeps its own records under the prefix "ss" and offers save.
    // Otherwise it works on the fixture's store, which the caller would have to save.
    if (own_agent)
      c.reset(new config((dir / "ss").c_str(), 3, 50, false));
    else
      c.reset(new config(*store));
    // The order of these calls fixes the indexes that port() and record() take: com1 is 0 and com2
    // is 1.
    c->add_serial_port("com1", line1.path().c_str(), 10);
    c->add_serial_port("com2", line2.path().c_str(), 10);
    c->read();
    yal::acl::acl* items = sh.create_acl();
    // Every other uid has no entry in this list, which the tests use with user 3 to be refused by
    // the shell itself.
    items->create_entry(yal::acl::tag_user, 1, yal::acl::perm_read | yal::acl::perm_write | yal::acl::perm_execute);
    items->create_entry(yal::acl::tag_user, 2, yal::acl::perm_read | yal::acl::perm_execute);
    c->register_commands(sh, "/serserver", nullptr, items);
    as_user(1);
  }
  // Takes effect for the commands run afterwards, so a test can change identity halfway. The
  // access entries are matched by uid; the name is just made up to go with it.
  void as_user(unsigned uid) {
    yal::acl::context who;
    who.uid = uid;
    who.user_name = "user" + std::to_string(uid);
    sh.set_auth_context(who);
  }
  // Runs one command and returns what it alone printed, since the buffer is emptied first. With
  // true as the second argument the shell's own complaints, such as "No such command", do not
  // appear; tests that want to see them call execute() with false.
  std::string run(const std::string& line) {
    shell_out.str("");
    sh.execute(("/serserver/" + line).c_str(), true);
    return shell_out.str();
  }
  // get_params() hands out the base settings type, while the bridge and the three records are
  // members of server, hence the cast. A reference is returned, so tests can also change settings
  // behind the commands' back.
  server& port(int index) { return *static_cast<server*>(c->get_params(index)); }
  // Gives the text now held in one of the port's three records, without a save. It is empty until
  // a command has updated that record. A name other than "global" or "ser" selects the network
  // record.
  std::string record(int index, const char* which) {
    server& s = port(index);
    // Copied into a string so that == compares characters; on the bare pointers it would compare
    // addresses.
    const std::string part = which;
    if (part == "global") return s.global.peek();
    if (part == "ser") return s.ser.peek();
    return s.net.peek();
  }
  // Makes com1 a listener on a free port.
  uint16_t listen_on_free_port() {
    // free_port() closes its probing socket before it returns, so the bridge can bind the number.
    // The port is only configured here; the caller still has to start it with enable or restart.
    const uint16_t p = bridgetest::free_port();
    EXPECT_EQ(run("net com1 l 0.0.0.0 " + std::to_string(p)), "");
    return p;
  }

  // Comes first so that it is destroyed last: bridge threads may print until the config is gone,
  // and std::cout must not get its old buffer back before that.
  bridgetest::captured_output out;
  kvtest::TempDir dir{"yal-sercmds"};
  // Built for each test, but used only after build(false). It needs dir, which is therefore
  // declared above it.
  std::unique_ptr<yal::configs::agent> store{new yal::configs::agent(dir / "shared", 3, 50, false, false, false)};
  bridgetest::pty_line line1;
  bridgetest::pty_line line2;
  std::ostringstream shell_out;
  yal::command::shell sh;
  // Declared last so that it is destroyed first, while the shell holding its commands, the ptys
  // its bridges use and the store it may share still exist.
  std::unique_ptr<config> c;
};

TEST_F(CommandsTest, HelpTexts) {
  build(true);
  const std::string overview = std::string(kTop) + kSaveLine + kLower;
  EXPECT_EQ(run("help"), overview);
  EXPECT_EQ(run("help nothing"), overview);
  // Topics must match in full: "option" is not taken as short for "options" and gives the
  // overview, like any unknown word.
  EXPECT_EQ(run("help option"), overview);
  struct topic {
    const char* name;
    const char* text;
  };
  // The elements are spelled out as topic{...} because the loop has no other way to deduce the
  // type of the braced list.
  for (const topic& t :
       {topic{"status", kStatus}, topic{"enable", kEnable}, topic{"serial", kSerial}, topic{"net", kNet},
        topic{"clear", kClear}, topic{"save", kSave}, topic{"restart", kRestart}, topic{"options", kOptions}})
    EXPECT_EQ(run(std::string("help ") + t.name), t.text) << t.name;
  as_user(2);
  EXPECT_EQ(run("help enable"), kEnable) << "help needs no write right";
}

TEST_F(CommandsTest, WithTheCallersAgentThereIsNoSave) {
  build(false);
  const std::string overview = std::string(kTop) + kLower;
  EXPECT_EQ(run("help"), overview);
  EXPECT_EQ(run("help save"), overview);
  // The command was not registered, and run() silences the shell's message about that, so the
  // result is empty. The direct execute() below shows the message.
  EXPECT_EQ(run("save"), "");
  shell_out.str("");
  sh.execute("/serserver/save", false);
  EXPECT_EQ(shell_out.str(), "esh: save: No such command\n");
}

TEST_F(CommandsTest, SaveWritesTheRecords) {
  build(true);
  EXPECT_EQ(run("serial com1 115200"), "");
  EXPECT_EQ(run("save"), "Settings written sucessfully.\n");
  // The file name is the prefix given to the config in build(), "ss", with ".1" added.
  EXPECT_TRUE(kvtest::FileExists(dir / "ss.1"));
  as_user(2);
  EXPECT_EQ(run("save"), kDenied);
}

TEST_F(CommandsTest, StatusOfStoppedPorts) {
  build(true);
  // The defaults of a port nobody has configured. Each value is padded to 18 columns, so "stopped"
  // is followed by 11 spaces, and a port number that is not set shows as blanks.
  const std::string com1 =
      "SERIAL SERVER 'com1'\n"
      "     Enabled : no                \n"
      "\n"
      "Serial Port Setup\n"
      "        Baud : 19200                     Bits : 8                 \n"
      "   Stop Bits : 1                       Parity : none              \n"
      "Flow Control : none              \n"
      "\n"
      "Network Setup\n"
      "        Type : Client            \n"
      "  IP Address : 0.0.0.0                IP Port :                   \n"
      "\n"
      "Connection Information\n"
      "      Server : stopped           \n"
      "\n";
  // The two ports differ in nothing but their name, and the name line is not padded, so swapping
  // the four letters gives the second block.
  std::string com2 = com1;
  com2.replace(com2.find("com1"), 4, "com2");
  // Each block already ends with an empty line; the extra newline is a separator between blocks
  // and does not follow the last one.
  EXPECT_EQ(run("status"), com1 + "\n" + com2);
  as_user(2);
  EXPECT_EQ(run("status"), com1 + "\n" + com2) << "status needs no write right";

  // A port missing on this device is not shown; the line between stays.
  c->disable_serial_port("com2");
  EXPECT_EQ(run("status"), com1 + "\n");
}

TEST_F(CommandsTest, StatusShowsTheSettingsAsSet) {
  build(true);
  EXPECT_EQ(run("serial com2 9600 7 2 o b"), "");
  EXPECT_EQ(run("net com2 l 192.0.2.1 4001"), "");
  // Set directly because the enable command would also start the bridge, and a started port
  // refuses the serial commands further down.
  port(1).enabled = true;
  const std::string status = run("status");
  EXPECT_THAT(status, HasSubstr("SERIAL SERVER 'com2'\n"
                                "     Enabled : yes               \n"
                                "\n"
                                "Serial Port Setup\n"
                                "        Baud : 9600                      Bits : 7                 \n"
                                "   Stop Bits : 2                       Parity : odd               \n"
                                "Flow Control : RTS/CTS,XON/XOFF  \n"
                                "\n"
                                "Network Setup\n"
                                "        Type : Listen            \n"
                                "  IP Address : 192.0.2.1              IP Port : 4001              \n"));
  EXPECT_EQ(run("serial com2 9600 8 1 e h"), "");
  EXPECT_THAT(run("status"), HasSubstr("Parity : even              \nFlow Control : RTS/CTS           \n"));
  EXPECT_EQ(run("serial com2 9600 8 1 n s"), "");
  EXPECT_THAT(run("status"), HasSubstr("Flow Control : XON/XOFF          \n"));
}

TEST_F(CommandsTest, StatusOfAConnectedListener) {
  build(true);
  const uint16_t p = listen_on_free_port();
  EXPECT_EQ(run("enable com1 y"), "");
  // Without a client there are no From, Port or byte lines. Matching on into the com2 heading
  // proves that nothing else was printed in between.
  EXPECT_THAT(run("status"), HasSubstr("      Server : started           \n"
                                       "     Network : waiting...        \n"
                                       "\n"
                                       "SERIAL SERVER 'com2'"));
  // The connection can be complete on this side before the bridge has accepted it, so the results
  // are polled for below instead of being checked at once.
  fd_guard client = connect_to(p);
  ASSERT_GE(client.get(), 0);
  // Four bytes go in from the network and three from the serial side. The different lengths show
  // that the two counters are not swapped.
  ASSERT_TRUE(write_all(client.get(), "four"));
  ASSERT_TRUE(write_all(line1.master(), "abc"));
  ASSERT_TRUE(wait_until(
      [&] { return run("status").find("Ser bytes rx : 3                 Net bytes rx : 4") != std::string::npos; }));
  // The status names the peer's port, which is the client's own ephemeral one and differs from run
  // to run. The padding below is computed from its length: five digits get 13 spaces.
  const std::string from_port = std::to_string(bridgetest::local_port(client.get()));
  EXPECT_THAT(run("status"), HasSubstr("Connection Information\n"
                                       "      Server : started           \n"
                                       "     Network : connected             Restarts : 0                 \n"
                                       "        From : 127.0.0.1                 Port : " +
                                       from_port + std::string(18 - from_port.size(), ' ') +
                                       "\n"
                                       "Ser bytes rx : 3                 Net bytes rx : 4                 \n"
                                       "\n"
                                       "SERIAL SERVER 'com2'"));
}

TEST_F(CommandsTest, StatusOfAClientTryingToConnect) {
  build(true);
  // Nothing listens on this port, so each attempt on the loopback is refused at once and the count
  // can grow.
  EXPECT_EQ(run("net com1 c 127.0.0.1 " + std::to_string(bridgetest::free_port())), "");
  // Shortens the pause between attempts from the default 30, so that a second attempt falls within
  // the 15000 ms allowed below.
  port(0).tba = 1;
  EXPECT_EQ(run("enable com1 y"), "");
  ASSERT_TRUE(wait_until([&] { return run("status").find("Attempts : 2") != std::string::npos; }, 15000));
  // The counter may have moved on since the wait ended, so the number is left out of the match.
  EXPECT_THAT(run("status"), HasSubstr("     Network : waiting...            Attempts : "));
}

TEST_F(CommandsTest, EnableStartsAndStopsTheBridge) {
  build(true);
  EXPECT_EQ(run("enable com1"), "error: Insufficient arguments.\n       Try 'help enable'\n");
  EXPECT_EQ(run("enable com1 maybe"),
            "error: Invalid argument.\n"
            "       Must be 'y' for yes or 'n' for no.\n"
            "       Try 'help enable'.\n");
  EXPECT_FALSE(port(0).enabled);
  EXPECT_EQ(run("enable com1 n"), "") << "a stopped port stays stopped";
  // The port has no network settings yet, so the bridge cannot start. The capital letter shows
  // that case does not matter.
  EXPECT_EQ(run("enable com1 Y"),
            "error: Couldn't start serial server com1\n"
            "       Verify network and serial settings.\n");
  EXPECT_TRUE(port(0).enabled) << "enabled all the same";
  // In this record e is the enabled flag, t the tba option and a accept-new. The failed start has
  // updated it all the same.
  EXPECT_EQ(record(0, "global"), "e=1;t=30;a=0");
  EXPECT_EQ(run("enable com1 n"), "");

  const uint16_t p = listen_on_free_port();
  EXPECT_EQ(run("enable com1 yes"), "");
  // The bridge is null until a port is first started, and the lines below dereference it, so the
  // test must stop here if it is missing.
  ASSERT_NE(port(0).bridge, nullptr);
  EXPECT_TRUE(port(0).bridge->is_started());
  fd_guard client = connect_to(p);
  ASSERT_GE(client.get(), 0);
  // Being started is what locks the settings, not being enabled: StatusShowsTheSettingsAsSet edits
  // a port that is enabled but has no running bridge.
  EXPECT_EQ(run("serial com1 9600"),
            "error: Server com1 is currently started.\n"
            "       Use 'enable com1 no' to stop the server before editing settings.\n");
  EXPECT_EQ(run("net com1 c 127.0.0.1 1"),
            "error: Server com1 is currently started.\n"
            "       Use 'enable com1 no' to stop the server before editing settings.\n");
  EXPECT_EQ(run("enable com1 N"), "");
  // Stopping keeps the bridge object, so the pointer can still be followed here.
  EXPECT_FALSE(port(0).bridge->is_started());
  EXPECT_TRUE(bridgetest::closed_by_peer(client.get()));
  EXPECT_EQ(record(0, "global"), "e=0;t=30;a=0");
}

TEST_F(CommandsTest, UnknownPortNamesListTheValidOnes) {
  build(true);
  c->disable_serial_port("com2");
  // Each name in the list is followed by a space, the last one too. com2 is absent because it was
  // disabled above, although port(1) still reaches its settings.
  const std::string lookup =
      "error: Invalid argument.\n"
      "       Valid serial server names are: com1 \n";
  EXPECT_EQ(run("enable com2 y"), lookup) << "a port missing on this device has no commands";
  EXPECT_EQ(run("serial com9 9600"), lookup);
  EXPECT_EQ(run("net com9 l 0.0.0.0 1"), lookup);
  EXPECT_EQ(run("restart com9"), lookup);
  EXPECT_EQ(run("options com9"), lookup);
  // clear prints the same lookup error as the others and adds a hint line of its own.
  EXPECT_EQ(run("clear com9"), lookup + "       Try 'help clear'\n");
  EXPECT_FALSE(port(1).enabled);
}

TEST_F(CommandsTest, SerialChecksEachValueInTurn) {
  build(true);
  const std::string insufficient = "error: Insufficient arguments.\n       Try 'help serial'.\n";
  EXPECT_EQ(run("serial"), insufficient);
  EXPECT_EQ(run("serial com1"), insufficient);
  // The four optional values come together or not at all; giving just the bits counts as too few
  // arguments.
  EXPECT_EQ(run("serial com1 9600 8"), insufficient);
  const std::string bad_baud = "error: Invalid baud rate.\n       Try 'help serial'.\n";
  // The last value is 2^32 + 19200: cut to 32 bits it would become the valid rate 19200, so it
  // shows that the number is checked before it is narrowed. 1800 is a rate termios knows but this
  // command does not accept.
  for (const char* rate : {"1800", "0", "fast", "-1", "4294986496"})
    EXPECT_EQ(run(std::string("serial com1 ") + rate), bad_baud) << rate;
  EXPECT_EQ(port(0).baud, 19200);

  struct refusal {
    const char* args;
    const char* lines;
  };
  // Each row fails at one value, and the rows move along the order of checking: bits, stop,
  // parity, flow. A message about a later value thus shows that the earlier ones passed.
  for (const refusal& r : {
           refusal{"9 1 n n", "       Valid range for bits is 5 to 8.\n"},
           refusal{"4 1 n n", "       Valid range for bits is 5 to 8.\n"},
           refusal{"7 3 n n", "       Valid range for stop is 1 to 2.\n"},
           refusal{"7 2 x n", "       Parity must be 'n' for none, 'e' for even or 'o' for odd.\n"},
           refusal{"7 2 e q",
                   "       Flow control must be 'n' for none or 'h' for RTS/CTS, 's' for XON/XOFF or 'b' for "
                   "both.\n"},
       })
    EXPECT_EQ(run(std::string("serial com1 38400 ") + r.args),
              std::string("error: Invalid argument.\n") + r.lines + "       Try 'help serial'.\n")
        << r.args;
  // The values before the refused one are taken; the records wait.
  EXPECT_EQ(port(0).baud, 38400);
  // These come from the last row, "7 2 e q": bits, stop and parity were stored before the q was
  // refused.
  EXPECT_EQ(port(0).bits, 7);
  EXPECT_EQ(port(0).stop, 2);
  EXPECT_EQ(port(0).parity, yal::serserver::parity_even);
  EXPECT_EQ(record(0, "ser"), "");

  // The numbers are the stored codes. Parity is 0 for none, 1 for odd and 2 for even; flow is 0
  // for none, 1 for hardware, 2 for software and 3 for both. Capitals and the whole word "none"
  // are accepted as well.
  struct accepted {
    const char* args;
    int parity;
    int flow;
  };
  for (const accepted& a : {accepted{"5 1 N H", 0, 1}, accepted{"6 2 o s", 1, 2}, accepted{"8 1 E b", 2, 3},
                            accepted{"8 1 none none", 0, 0}}) {
    EXPECT_EQ(run(std::string("serial com1 57600 ") + a.args), "") << a.args;
    EXPECT_EQ(port(0).parity, a.parity) << a.args;
    EXPECT_EQ(port(0).flow, a.flow) << a.args;
  }
  EXPECT_EQ(run("serial com1 115200 6 2 o s"), "");
  // The keys follow the command's order: b baud, d data bits, s stop bits, p parity, f flow. The
  // last two, t and m, hold the vtime and vmin options, still at their defaults here.
  EXPECT_EQ(record(0, "ser"), "b=115200;d=6;s=2;p=1;f=2;t=0;m=1");
  // Leaving out the four values does not keep the earlier 6 2 o s; they go back to their defaults.
  EXPECT_EQ(run("serial com1 4800"), "");
  EXPECT_EQ(record(0, "ser"), "b=4800;d=8;s=1;p=0;f=0;t=0;m=1") << "three words give 8N1 without flow control";
}

TEST_F(CommandsTest, NetTakesTypeAddressAndPort) {
  build(true);
  const std::string insufficient = "error: Insufficient arguments.\n       Try 'help net'.\n";
  EXPECT_EQ(run("net com1 l 0.0.0.0"), insufficient);
  // A word too many gets the same message as one too few, since the command takes exactly four.
  EXPECT_EQ(run("net com1 l 0.0.0.0 1 2"), insufficient);
  EXPECT_EQ(run("net com1 x 0.0.0.0 4001"),
            "error: Invalid argument.\n"
            "       Type must be 'c' for Client or 'l' for Listen\n"
            "       Try 'help net'\n");
  EXPECT_FALSE(port(0).listen);
  // Names, and addresses that are no address, are in the sandbox test:
  // their lookups must not leave the machine.

  EXPECT_EQ(run("net com1 c 192.0.2.9 65536"),
            "error: Invalid argument.\n"
            "       Valid range for IP port is 0 to 65535.\n"
            "       Try 'help net'\n");
  EXPECT_FALSE(port(0).listen);
  // The address was stored before the port was refused. No port has been set, so the text is the
  // bare address.
  EXPECT_EQ(port(0).network_address.get_addr_port_str(), "192.0.2.9");
  EXPECT_TRUE(port(0).network_address.is_valid());
  EXPECT_EQ(record(0, "net"), "") << "the records are not updated";

  EXPECT_EQ(run("net com1 L 0.0.0.0 4001"), "");
  EXPECT_EQ(record(0, "net"), "l=1;a=0.0.0.0;p=4001");
  // A whole word works for the type too, and 65535 is the highest port the check lets through.
  EXPECT_EQ(run("net com1 client 192.0.2.9 65535"), "");
  EXPECT_EQ(record(0, "net"), "l=0;a=192.0.2.9;p=65535");
}

TEST_F(CommandsTest, ClearResetsTheLineAndNetworkSettings) {
  build(true);
  EXPECT_EQ(run("clear"), "error: You must specify a serial server.\n       Try 'help clear'\n");
  EXPECT_EQ(run("serial com1 115200 7 2 e h"), "");
  EXPECT_EQ(run("net com1 l 192.0.2.1 4001"), "");
  // A successful options command prints the whole table, so only its heading is compared: 20
  // characters and the newline.
  EXPECT_EQ(run("options com1 tba 60").substr(0, 21), "SERIAL SERVER 'com1'\n");
  // Set directly, so that no bridge runs and clear has an enabled flag to reset.
  port(0).enabled = true;
  EXPECT_EQ(run("clear com1"), "");
  server& s = port(0);
  EXPECT_EQ(s.baud, 19200);
  EXPECT_EQ(s.bits, 8);
  EXPECT_EQ(s.stop, 1);
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.flow, 0);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.listen);
  EXPECT_EQ(s.tba, 60) << "the options stay";
  // clear updates the three records at once, without a save. In the global one the enabled flag
  // drops to 0 while t keeps the 60 set above.
  EXPECT_EQ(record(0, "net"), "l=0;a=0.0.0.0;p=0");
  EXPECT_EQ(record(0, "ser"), "b=19200;d=8;s=1;p=0;f=0;t=0;m=1");
  EXPECT_EQ(record(0, "global"), "e=0;t=60;a=0");
}

TEST_F(CommandsTest, RestartRunsThePortWhateverItsEnabledSetting) {
  build(true);
  EXPECT_EQ(run("restart"), "error: You must specify a serial server to restart.\n");
  // Without network settings there is nothing to run, the same situation in which enable fails to
  // start the port.
  EXPECT_EQ(run("restart com1"), "error: Couldn't restart serial server com1\n");
  const uint16_t p = listen_on_free_port();
  EXPECT_EQ(run("restart com1"), "");
  EXPECT_TRUE(port(0).bridge->is_started());
  EXPECT_FALSE(port(0).enabled);
  fd_guard client = connect_to(p);
  // The bridge must have taken the client before the next restart, otherwise the close seen below
  // would not be that of an established connection. The state is changed by the bridge's thread,
  // so it is read under its lock.
  ASSERT_TRUE(wait_until(
      [&] { return bridgetest::locked(*port(0).bridge, port(0).state) == yal::serserver::state_connected; }));
  EXPECT_EQ(run("restart com1"), "");
  EXPECT_TRUE(bridgetest::closed_by_peer(client.get())) << "a restart ends the connection";
  EXPECT_TRUE(port(0).bridge->is_started());
}

TEST_F(CommandsTest, OptionsShowAndSet) {
  build(true);
  // In the rows the key takes 12 columns and the value 10, as in "tba" with 9 spaces and "30" with
  // 8. The heading starts its Value column one place earlier.
  const std::string table =
      "SERIAL SERVER 'com1'\n"
      "Key        Value     Description\n"
      "tba         30        Time between attempts when connecting\n"
      "accept-new  no        If listen, a new cnct takes over from old.\n"
      "vmin        1         Min bytes from serial port\n"
      "vtime       0         Interbyte timeout (in 0.1s)\n";
  EXPECT_EQ(run("options"), "error: You must specify a serial server to change.\n");
  EXPECT_EQ(run("options com1"), table);
  EXPECT_EQ(run("options com1 tba"), "error: Insufficient arguments.\n       Try 'help option'\n");
  EXPECT_EQ(run("options com1 colour red"), table) << "an unknown option changes nothing";

  // Zero and negative numbers are not refused; both end up as 5.
  EXPECT_THAT(run("options com1 tba 0"), HasSubstr("\ntba         5         Time"));
  EXPECT_EQ(port(0).tba, 5);
  EXPECT_THAT(run("options com1 tba -3"), HasSubstr("\ntba         5         Time"));
  EXPECT_THAT(run("options com1 tba 86400"), HasSubstr("\ntba         86400     Time"));
  // 86400 was accepted just above, so the upper limit is inclusive. A refused value leaves the
  // earlier one in place.
  EXPECT_EQ(run("options com1 tba 86401"),
            "error: Invalid argument.\n"
            "       Valid range for tba is 1 to 86400.\n"
            "       Try 'help options'.\n");
  // This number does not fit in 32 bits and must still be reported as out of range.
  EXPECT_EQ(run("options com1 tba 99999999999999"),
            "error: Invalid argument.\n"
            "       Valid range for tba is 1 to 86400.\n"
            "       Try 'help options'.\n");
  EXPECT_EQ(port(0).tba, 86400);

  EXPECT_EQ(run("options com1 accept-new maybe"), "error: Valid options are 'y' or 'n'.\n");
  EXPECT_THAT(run("options com1 accept-new yes"), HasSubstr("\naccept-new  yes       If"));
  EXPECT_THAT(run("options com1 vmin 0"), HasSubstr("\nvmin        0         Min"));
  EXPECT_THAT(run("options com1 vtime 300"), HasSubstr("\nvtime       300       Inter"));
  // The options are split over two records: tba and accept-new go to the global one as t and a,
  // vtime and vmin to the serial one as t and m.
  EXPECT_EQ(record(0, "global"), "e=0;t=86400;a=1");
  EXPECT_EQ(record(0, "ser"), "b=19200;d=8;s=1;p=0;f=0;t=300;m=0");

  as_user(2);
  EXPECT_THAT(run("options com1"), StartsWith("SERIAL SERVER 'com1'\n")) << "showing needs no write right";
  // The same command needs the write right as soon as it is given something to change.
  EXPECT_EQ(run("options com1 tba 40"), kDenied);
  EXPECT_EQ(port(0).tba, 86400);
}

TEST_F(CommandsTest, WithoutWriteRightEditingIsRefused) {
  build(true);
  as_user(2);
  // The bare "enable", "serial", "clear" and "restart" are in the list to show that the right is
  // checked before the arguments: with the right they would report what is missing.
  for (const char* line : {"enable com1 y", "enable", "serial com1 9600", "serial", "net com1 l 0.0.0.0 4001",
                           "clear com1", "clear", "save", "restart com1", "restart", "options com1 vmin 4"})
    EXPECT_EQ(run(line), kDenied) << line;
  EXPECT_FALSE(port(0).enabled);
  EXPECT_EQ(port(0).baud, 19200);
  EXPECT_FALSE(port(0).listen);
  EXPECT_EQ(port(0).vmin, 1);
  // Still null, so the refused enable and restart did not start anything.
  EXPECT_EQ(port(0).bridge, nullptr);

  // An identity the list does not name cannot run them at all.
  as_user(3);
  // User 3 is stopped by the shell before the command runs, so the message is the shell's own and
  // needs execute() with false to be seen.
  shell_out.str("");
  sh.execute("/serserver/status", false);
  EXPECT_EQ(shell_out.str(), "esh: status: Permission denied\n");
}

TEST_F(CommandsTest, TheCommandsLeaveTheShellWithTheConfig) {
  build(true);
  EXPECT_THAT(run("status"), StartsWith("SERIAL SERVER"));
  // Destroying the config takes its commands out of the shell, which lives on. The directory
  // itself stays and is empty, as the listing below shows.
  c.reset();
  shell_out.str("");
  sh.execute("/serserver/status", false);
  EXPECT_EQ(shell_out.str(), "esh: status: No such command\n");
  shell_out.str("");
  sh.execute("ls /serserver", false);
  EXPECT_EQ(shell_out.str(), "total 0\n");
}

// An output stream that holds its writer at the first character until
// released, so that a command can be caught while it runs.
class held_output {
 public:
  // Passing the address is fine at this point because buffer_ is declared before stream and is
  // already constructed.
  held_output() : stream(&buffer_) {}
  // True once a writer waits, within ms.
  bool wait_for_writer(int ms) {
    // The wait gives up the lock while it sleeps, so the writer can get in to set entered. On a
    // timeout the result is the flag's value at that moment.
    std::unique_lock<std::mutex> hold(buffer_.lock);
    return buffer_.changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return buffer_.entered; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(buffer_.lock);
    // The flag stays set, so the writer blocked now and every later character pass without
    // waiting.
    buffer_.released = true;
    buffer_.changed.notify_all();
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(buffer_.lock);
    return buffer_.text;
  }

 private:
  // No put area is ever set up, so the stream hands over each character through overflow(), and
  // the first one is enough to stop the writer.
  struct held_buffer : std::streambuf {
    int overflow(int c) override {
      // An eof argument carries no character, so it neither counts as a writer nor blocks.
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      std::unique_lock<std::mutex> hold(lock);
      // Announced before the wait below, under the same lock, so that wait_for_writer() returns
      // while the writer is still held.
      entered = true;
      changed.notify_all();
      // Waiting releases the lock, which lets release() and text() in. If release() came earlier,
      // the predicate already holds and the writer goes straight on.
      changed.wait(hold, [this] { return released; });
      text += static_cast<char>(c);
      return c;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::string text;
  };
  held_buffer buffer_;

 public:
  // Declared after buffer_ so that it is created later and destroyed earlier than the buffer it
  // writes to.
  std::ostream stream;
};

// The shell's reader may be inside a command when the config goes: the
// config waits until the command is done with it.
TEST_F(CommandsTest, TheConfigWaitsForACommandThatRuns) {
  build(true);
  held_output held;
  sh.redirect(held.stream);
  // The status command runs on its own thread because it blocks at its first character until
  // release().
  std::thread reader([&] { sh.execute("/serserver/status", true); });
  // The destroyer may start only once the command is certainly inside; otherwise the config could
  // go first and the test would prove nothing.
  ASSERT_TRUE(held.wait_for_writer(5000));
  std::atomic<bool> gone{false};
  std::thread destroyer([&] {
    c.reset();
    // Set after reset() has returned, so it tells when the destruction ended, not when it began.
    gone = true;
  });
  // Gives the destroyer time to finish if it did not wait. A config that went too early would have
  // set gone by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gone.load()) << "the config went while its command ran";
  // Must come before the joins: the reader waits for this release and the destroyer waits for the
  // reader's command.
  held.release();
  reader.join();
  destroyer.join();
  // held ends with this test body while the shell outlives it, so the shell must let go of the
  // stream first.
  sh.redirect(shell_out);
  EXPECT_TRUE(gone.load());
  EXPECT_THAT(held.text(), StartsWith("SERIAL SERVER 'com1'"));
  // The second port's block was printed after the release, with the destruction already requested,
  // so the command still had the whole config to work on.
  EXPECT_THAT(held.text(), HasSubstr("SERIAL SERVER 'com2'"));
}

TEST_F(CommandsTest, WithoutTheirDirectoryTheCommandsStayOut) {
  // This list gets no entries and is put on the root directory, so the commands' directory cannot
  // be made there. The test does not use build(), which would register the commands before the
  // root is closed.
  yal::acl::acl* closed = sh.create_acl();
  ASSERT_TRUE(sh.set_node_acl("/", closed));
  c.reset(new config((dir / "ss").c_str(), 3, 50, false));
  c->add_serial_port("com1", line1.path().c_str(), 10);
  // Registration has to cope with the refused directory quietly; the shell then simply does not
  // know the command.
  c->register_commands(sh, "/serserver", nullptr, nullptr);
  shell_out.str("");
  sh.execute("/serserver/status", false);
  EXPECT_EQ(shell_out.str(), "esh: status: No such command\n");
}

}  // namespace
