// The serial-server shell commands: help, status, enable, serial, net,
// clear, save, restart and options.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "yal/acl/context.h"
#include "yal/base/bauds.h"
#include "yal/command/node.h"
#include "yal/command/shell.h"
#include "yal/serserver/config.h"
#include "yal/serserver/service.h"

namespace yal {
namespace serserver {

namespace {

// Lets a shell user view, edit, start and stop the servers held in servers_. register_commands()
// wraps the handlers in command items and puts them under one shell directory; each handler then
// receives an output stream and the words of the command line. The handlers that change settings
// check write permission, hold mutex_, find the server by name through get_serserver(), validate
// and store the values, and finish with update_elements(). The serial, net and clear commands also
// refuse, through run_check(), while the server's bridge runs. For status, the run-time fields are
// copied under the bridge's own lock, taken inside mutex_, and formatted from that copy.
const char* const help_top =
    "Serial Server help:\n"
    "\n"
    " help       : Command help. Try 'help <command>' for detailed help.\n"
    "\n"
    " status     : Display status of serial servers.\n"
    "\n"
    " enable     : Enable or disable a serial server.\n"
    " serial     : Edit serial port settings of a serial server.\n"
    " net        : Edit network settings of a serial server.\n"
    " options    : Set the options of a serial server.\n"
    " clear      : Clear the settings of a serial server.\n";
// Kept apart from the texts around it because help() prints it between them only when owns_agent_
// is set, the same condition under which the save command is registered.
const char* const help_save_line = " save       : Save serial server settings to persistent storage.\n";
const char* const help_lower =
    "\n"
    " restart    : restart a serial server.\n"
    "\n"
    " Please remember to save any changes.\n"
    "\n";
const char* const help_status =
    "Status help:\n"
    "\n"
    " status\n"
    "\n"
    " This command prints the current status of the serial servers.\n"
    " Each serial server takes its name from the serial port it is linked\n"
    " to.\n"
    "\n"
    "   Enabled   : If yes, and the server has valid settings, the server will be run.\n"
    "\n"
    "Serial Port Setup\n"
    "   Baud         : Serial port baud rate.\n"
    "   Bits         : The number of data bits.\n"
    "   Stop Bits    : The number of stop bits.\n"
    "   Parity       : Parity setting (none / odd/ even).\n"
    "   Flow Control : Flow control setting (none/ RTS/CTS / XON/XOFF / both).\n"
    "\n"
    "Network Setup\n"
    "   Type         : Type of this serial server (Listen / Client).\n"
    "   IP Address   : IP address this server listens for / connects to.\n"
    "   IP Port      : IP port this server listens on / connects to.\n"
    "\n"
    "Connection Information\n"
    "   Server       : Is the server stopped or started.\n"
    "   Status       : The current network connection status.\n"
    "   Attempts     : For a Client trying to connect, counts attempts made.\n"
    "   Restarts     : Once connected, counts the number of times the server has\n"
    "                  automatically restarted the server due to dropped network\n"
    "                  connection.\n"
    "   From         : For a Listen server, the IP address that has connected.\n"
    "   Port         : For a Listen server, the port that has connected.\n"
    "   Ser bytes rx : For a connected server, bytes received from serial port.\n"
    "   Net bytes rx : For a connected server, bytes received from network.\n"
    "\n";
const char* const help_enable =
    "Enable Setting help:\n"
    "\n"
    " enable <server name> <y/n>\n"
    "\n"
    " This command sets whether a server is enabled or disabled.\n"
    " <server name> : Name of server.\n"
    " <y/n>         : Valid options are: 'y' for yes (enabled).\n"
    "                                    'n' for no (disabled).\n"
    "\n"
    " A server must have valid serial and network settings to be successfully\n"
    " started. Use the 'serial' and 'net' commands to set these.\n"
    " Settings must be stored using the 'save' command after any changes.\n"
    "\n";
const char* const help_serial =
    "Edit Serial Settings help:\n"
    "\n"
    " serial <server name> <baud rate> [<bits> <stop> <parity> <flow>]\n"
    "\n"
    " This command sets the parameters for the server's serial port.\n"
    " <server name> : Name of the server to edit.\n"
    " <baud rate>   : Baud rate for the serial port.\n"
    " <bits>        : The number of data bits for the serial port.\n"
    "                 Valid range is 5 to 8.\n"
    " <stop>        : The number of stop bits for the serial port.\n"
    "                 Valid range is 1 to 2.\n"
    " <parity>      : The parity to use with the serial port.\n"
    "                 Valid options are: 'n' for none.\n"
    "                                    'o' for odd.\n"
    "                                    'e' for even.\n"
    " <flow>        : The flow control of the serial port.\n"
    "                 Valid options are: 'n' for none.\n"
    "                                    'h' for hardware (RTS/CTS).\n"
    "                                    's' for software (XON/XOFF).\n"
    "                                    'b' for both hardware and software.\n"
    "\n"
    " If the <bits>, <stop>, <parity> and <flow> are not specified, the \n"
    " following defaults will be assumed:\n"
    "  <bits> = 8, <stop> = 1, <parity> = none, <flow> = none\n"
    "\n";
const char* const help_net =
    "Edit Network Settings help:\n"
    "\n"
    " net <server name> <type> <ip> <port>\n"
    "\n"
    " This command sets the network parameters for the serial port.\n"
    " <server name> : Name of server to edit.\n"
    " <type>        : The type of the server.\n"
    "                 To create a connection between two serial servers,\n"
    "                 one must be set to Listen for connection, the other to\n"
    "                 act as a Client which seeks a listening server.\n"
    "                 Valid options are: 'l' for Listen.\n"
    "                                    'c' for Client.\n"
    " <ip>          : The IP address for the network setup.\n"
    "                 For a Listen type, this is the IP address that the\n"
    "                 server will accept. Use 0.0.0.0 to accept any address.\n"
    "                 For a Client type, this is the IP address the server\n"
    "                 will connect to.\n"
    " <port>        : The IP Port to be used. Both the Listen and Client must\n"
    "                 have the same port.\n"
    "\n";
const char* const help_clear =
    "Clear Settings help:\n"
    "\n"
    " clear <server name>\n"
    "\n"
    " This command clears the settings for a serial server.\n"
    " <server name> : Name of server to clear.\n"
    "\n";
// The topic loop in help() recognises this text by its pointer, not its content, to hold it back
// when owns_agent_ is false, so the topic table must keep using this very constant.
const char* const help_save =
    "Save Settings help:\n"
    "\n"
    " save\n"
    "\n"
    " This command commits the serial server settings to non-volatile memory.\n"
    "\n";
const char* const help_restart =
    "Retart Server help:\n"
    "\n"
    " restart <server name>\n"
    "\n"
    " This command restarts a server.\n"
    " <server name> : Name of server to restart.\n"
    "\n";
const char* const help_options =
    "Options help:\n"
    "\n"
    " options <server name> [<option> <value>]\n"
    "\n"
    " This command displays and sets options for a server.\n"
    " <server name> : Name of server to stop.\n"
    " <option>      : Option to change.\n"
    " <value>       : New value for the option.\n"
    "\n"
    " The options available are:\n"
    "  tba: When the server is setup to connect, this is the amount of time\n"
    "       the server will wait between failed attempts.\n"
    " accept-new: When the server is a listen, if a client has already connected\n"
    "             and another client connects, if accept-new is yes the new client\n"
    "             will take over from the existing connection.\n"
    "\n";

// One line of the option listing. The current value is not part of the row; print_options() pairs
// it with the row by position.
struct option_row {
  // The word the user types; options() compares it in full and with case, unlike the one-letter
  // arguments.
  const char* key;
  const char* description;
};

// The row order must match the values array in print_options(), which is read with the same index.
// A new option needs a row here, a value at the same position there and a branch in options(); a
// row without a value would make the listing read past the end of that array.
const option_row option_rows[] = {
    {"tba", "Time between attempts when connecting"},
    {"accept-new", "If listen, a new cnct takes over from old."},
    {"vmin", "Min bytes from serial port"},
    {"vtime", "Interbyte timeout (in 0.1s)"},
};

// The prefix "error: " is 7 characters long, and the follow-up lines the handlers print start with
// 7 spaces so that they line up under the message.
const char* const permission_denied = "error: Permission denied.";
const char* const insufficient_arguments = "error: Insufficient arguments.";
const char* const invalid_argument = "error: Invalid argument.";

// The first available port with that name; the list of valid names when
// there is none.
server* get_serserver(const char* name, std::vector<server*> servers, std::ostream& out) {
  // An unavailable server is treated as if it did not exist, both here and in the list of names
  // below. The vector is a copy but its elements are pointers, so the result still points at the
  // real server after the call; the callers hold mutex_ while they use it.
  for (server* s : servers)
    if (!s->unavailable && s->name == name) return s;
  out << invalid_argument << std::endl;
  out << "       Valid serial server names are: ";
  for (const server* s : servers)
    if (!s->unavailable) out << s->name << ' ';
  out << std::endl;
  return nullptr;
}

// True, with the refusal, when the named port's bridge runs.
bool run_check(const char* name, std::vector<server*> servers, std::ostream& out) {
  // An unknown name also gives false without any output, because the callers go on to
  // get_serserver(), which reports it. The callers hold mutex_.
  for (server* s : servers) {
    if (s->name != name) continue;
    // The order of the tests matters: a server may have no bridge yet, and is_started() may be
    // called only after that has been ruled out.
    if (s->unavailable || !s->bridge || !s->bridge->is_started()) return false;
    out << "error: Server " << name << " is currently started." << std::endl;
    out << "       Use 'enable " << name << " no' to stop the server before editing settings." << std::endl;
    return true;
  }
  return false;
}

// A signed decimal number as strtol reads it, held within int range.
int signed_number(const char* text) {
  // Text without digits reads as 0. Clamping instead of a bare cast keeps the callers' range
  // checks honest: with a 64-bit long, 4294967304 would typically be cut down to 8 and pass as a
  // number of data bits, whereas here it becomes INT_MAX and is refused.
  long n = std::strtol(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// Only the first character counts, in either case, so "y", "Yes" and "yellow" all match 'y'; an
// empty string matches nothing. The capital is computed from ASCII: for 'y', 121 - 97 + 65 = 89,
// which is 'Y'. The argument lower must be a lowercase letter.
bool is_letter(const char* text, char lower) {
  return text[0] == lower || text[0] == static_cast<char>(lower - 'a' + 'A');
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// One line of two label-value pairs (or one): each label right-aligned in
// 15 columns, each value left-aligned in 18.
class status_line {
 public:
  template <class T>
  status_line& pair(const char* label, const T& value) {
    // setw() holds for one insertion only while left and right persist, so both are set again for
    // each part. "Baud : " has 7 characters and gets 8 spaces in front; the value 9600 gets 14
    // behind. Text longer than its column is written whole and pushes the rest of the line to the
    // right.
    line_ << std::right << std::setw(15) << label << std::left << std::setw(18) << value;
    return *this;
  }
  std::string text() const { return line_.str(); }

 private:
  std::ostringstream line_;
};

// Even parity has no case of its own: whatever is neither none nor odd is shown as even.
const char* parity_text(int parity) {
  switch (parity) {
    case parity_none:
      return "none";
    case parity_odd:
      return "odd";
    default:
      return "even";
  }
}

const char* flow_text(int flow) {
  switch (flow) {
    case flow_none:
      return "none";
    case flow_rtscts:
      return "RTS/CTS";
    case flow_xonxoff:
      return "XON/XOFF";
    case flow_both:
      return "RTS/CTS,XON/XOFF";
    default:
      return "";
  }
}

// A client pausing between attempts and a listener without a connection read the same here; the
// Type line and the Attempts field of the status output tell them apart.
const char* state_text(int state) {
  switch (state) {
    case state_not_connected:
      return "not connected";
    case state_client_starting:
      return "trying...";
    case state_client_waiting:
    case state_listening:
      return "waiting...";
    case state_connected:
      return "connected";
    default:
      return "";
  }
}

// What the status command shows of a bridge's run-time fields, taken
// under the bridge's lock.
struct run_state {
  // These defaults are what a server without a bridge shows for the attempts, restarts and byte
  // counts, since running_state() then fills in only started and state.
  int started = 0;
  int state = state_not_connected;
  int attempts = 0;
  int restarts = 0;
  unsigned long ser_bytes_rx = 0;
  unsigned long net_bytes_rx = 0;
  yal::tcpip::address from;
};

run_state running_state(server& s) {
  run_state r;
  // Without a bridge there is no bridge lock to take, so the two fields are read directly.
  if (!s.bridge) {
    r.started = s.started;
    r.state = s.state;
    return r;
  }
  // Held only for the copying, so that the fields belong to one moment and the bridge is not kept
  // waiting while the text is formatted and written to the user's stream.
  yal::os::mutex_guard hold(s.bridge->get_mutex());
  r.started = s.started;
  r.state = s.state;
  r.attempts = s.attempts;
  r.restarts = s.restarts;
  r.ser_bytes_rx = s.ser_bytes_rx;
  r.net_bytes_rx = s.net_bytes_rx;
  r.from = s.from;
  return r;
}

void print_status(std::ostream& out, server& s) {
  // Run-time values come from this snapshot, while the settings are read straight from s. That
  // relies on the caller holding mutex_, under which the commands change them.
  const run_state r = running_state(s);
  std::ostringstream text;
  text << "SERIAL SERVER '" << s.name << "'\n";
  // Each line is built in a temporary status_line. pair() returns a reference to that temporary,
  // which lives only to the end of the full expression, so text() has to be called in the same
  // one.
  text << status_line().pair("Enabled : ", yes_no(s.enabled)).text() << "\n\n";
  text << "Serial Port Setup\n";
  text << status_line().pair("Baud : ", s.baud).pair("Bits : ", s.bits).text() << '\n';
  text << status_line().pair("Stop Bits : ", s.stop).pair("Parity : ", parity_text(s.parity)).text() << '\n';
  text << status_line().pair("Flow Control : ", flow_text(s.flow)).text() << "\n\n";
  text << "Network Setup\n";
  text << status_line().pair("Type : ", s.listen ? "Listen" : "Client").text() << '\n';
  text << status_line()
              .pair("IP Address : ", s.network_address.get_address_str())
              .pair("IP Port : ", s.network_address.get_port_str())
              .text()
       << "\n\n";
  text << "Connection Information\n";
  // A stopped server has no connection to describe, so the output ends after the Server line,
  // whatever state and counters the snapshot holds.
  if (!r.started) {
    text << status_line().pair("Server : ", "stopped").text() << "\n\n";
    out << text.str() << std::flush;
    return;
  }
  text << status_line().pair("Server : ", "started").text() << '\n';
  status_line network;
  network.pair("Network : ", state_text(r.state));
  // The second column depends on the state: attempts while a client is starting or waiting,
  // restarts once connected, and nothing for a listener still waiting or a server that is not
  // connected.
  if (r.state == state_client_starting || r.state == state_client_waiting) network.pair("Attempts : ", r.attempts);
  if (r.state == state_connected) network.pair("Restarts : ", r.restarts);
  text << network.text() << '\n';
  if (r.state == state_connected) {
    // The peer is shown only for a listener; for a client the other end is already given under
    // Network Setup.
    if (s.listen)
      text << status_line().pair("From : ", r.from.get_address_str()).pair("Port : ", r.from.get_port_str()).text()
           << '\n';
    text << status_line().pair("Ser bytes rx : ", r.ser_bytes_rx).pair("Net bytes rx : ", r.net_bytes_rx).text()
         << '\n';
  }
  out << text.str() << std::flush;
}

}  // namespace

void config::register_commands(yal::command::shell& sh, std::string path, yal::acl::acl* node_acl,
                               yal::acl::acl* item_acl) {
  // The items made by the first call mark the commands as registered, so a further call changes
  // nothing.
  if (!items_.empty()) return;
  struct entry {
    const char* label;
    command_item::handler member;
  };
  const entry entries[] = {
      {"help", &config::help},     {"status", &config::status},   {"enable", &config::enable},
      {"serial", &config::serial}, {"net", &config::net},         {"clear", &config::clear},
      {"save", &config::save},     {"restart", &config::restart}, {"options", &config::options},
  };
  for (const entry& e : entries) {
    // Without its own agent this object offers no save command at all; help() leaves out the
    // matching texts on the same condition.
    if (e.member == &config::save && !owns_agent_) continue;
    // items_ owns the item. It is given this object and the member to run, so the config must
    // outlive any use of the command from the shell.
    items_.emplace_back(new command_item(e.label, this, e.member, item_acl));
  }
  if (!sh.mknode(path.c_str(), true)) return;
  // Two access lists are in play: this one is for the directory, while item_acl went to the
  // individual commands above.
  sh.set_node_acl(path.c_str(), node_acl);
  // The absolute path, so that the items are found again whatever the
  // shell's working directory is by then.
  yal::command::node* dir;
  if (!sh.find(dir, path.c_str())) return;
  dir->get_path(command_path_);
  shell_ = &sh;
  // Only items that the shell accepted are noted in inserted_, as plain pointers. They stay valid
  // while items_ owns the objects, because these live on the heap and do not move when the vector
  // grows.
  for (const std::unique_ptr<command_item>& i : items_)
    if (sh.insert(*i, command_path_.c_str())) inserted_.push_back(i.get());
}

void config::help(std::ostream& out, yal::command::shell&, int argc, char** argv) {
  struct topic {
    const char* name;
    const char* text;
  };
  const topic topics[] = {
      {"status", help_status}, {"enable", help_enable}, {"serial", help_serial},   {"net", help_net},
      {"clear", help_clear},   {"save", help_save},     {"restart", help_restart}, {"options", help_options},
  };
  // argc counts the command word itself, so a topic is present from 2 on. An unknown topic, and
  // save without an agent, both leave the loop and end in the general help.
  if (argc >= 2) {
    for (const topic& t : topics) {
      if (std::strcmp(argv[1], t.name) != 0) continue;
      if (t.text == help_save && !owns_agent_) break;
      out << t.text << std::flush;
      return;
    }
  }
  out << help_top;
  if (owns_agent_) out << help_save_line;
  out << help_lower << std::flush;
}

void config::status(std::ostream& out, yal::command::shell&, int, char**) {
  // Held for the whole listing, output included. print_status() takes a bridge's lock inside it,
  // so the order is mutex_ first and the bridge's lock second; code that waits for mutex_ while
  // holding a bridge's lock could deadlock with this command.
  yal::os::mutex_guard guard(mutex_);
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]->unavailable) continue;
    print_status(out, *servers_[i]);
    if (i + 1 < servers_.size()) out << std::endl;
  }
}

void config::enable(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  if (argc < 3) {
    out << insufficient_arguments << std::endl << "       Try 'help enable'" << std::endl;
    return;
  }
  yal::os::mutex_guard guard(mutex_);
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) return;
  // Remembered because only the change from disabled to enabled starts the bridge; enabling a
  // server that is already enabled does not start it again, which is what restart is for.
  const bool was_enabled = s->enabled;
  if (is_letter(argv[2], 'y')) {
    s->enabled = true;
  } else if (is_letter(argv[2], 'n')) {
    s->enabled = false;
  } else {
    out << invalid_argument << std::endl
        << "       Must be 'y' for yes or 'n' for no." << std::endl
        << "       Try 'help enable'." << std::endl;
    return;
  }
  if (s->enabled && !was_enabled) {
    // ensure_bridge() has to come first: the server may have no bridge yet, and when that call
    // fails the || keeps start() from being reached. A failed start is reported but leaves the
    // server enabled.
    if (!ensure_bridge(*s) || !s->bridge->start())
      out << "error: Couldn't start serial server " << s->name << std::endl
          << "       Verify network and serial settings." << std::endl;
  } else if (!s->enabled && s->bridge && s->bridge->is_started()) {
    // This branch asks the bridge and not was_enabled, so a bridge found running is stopped even
    // if the server was already marked as disabled.
    s->bridge->stop();
  }
  // Also reached after a failed start, since the enabled flag has changed by then. The refusals
  // above return before it.
  update_elements();
}

void config::serial(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  yal::os::mutex_guard guard(mutex_);
  // Tested before the argument count, so a running server gets this refusal even for an incomplete
  // line. The test of argc protects argv[1].
  if (argc >= 2 && run_check(argv[1], servers_, out)) return;
  // Counting the command word, 3 means a baud rate alone and 7 means all settings. A partial list
  // of 4 to 6 words is refused, not filled up with defaults.
  if (argc != 3 && argc != 7) {
    out << insufficient_arguments << std::endl << "       Try 'help serial'." << std::endl;
    return;
  }
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) return;
  const char* const try_help = "       Try 'help serial'.";

  // strtoul() reports overflow only through errno and does not clear it on success, so an old
  // ERANGE would otherwise refuse a good rate.
  errno = 0;
  // Kept in the wide type for the check below: where long has 64 bits, 4294976896 is 2^32 + 9600
  // and would turn into 9600 if it were narrowed first.
  const unsigned long rate = std::strtoul(argv[2], nullptr, 10);
  // A rate beyond 32 bits must not wrap onto a listed one.
  const uint32_t code = (errno == ERANGE || rate > UINT32_MAX) ? 0 : get_baud(static_cast<unsigned>(rate));
  if (code == 0) {
    out << "error: Invalid baud rate." << std::endl << try_help << std::endl;
    return;
  }
  // The rate is kept twice, as the plain number that status shows and as the code from get_baud().
  // Both must change together, as they also do in clear().
  s->baud = static_cast<int>(rate);
  s->speed = static_cast<int>(code);

  if (argc == 3) {
    s->bits = 8;
    s->stop = 1;
    s->parity = parity_none;
    s->flow = flow_none;
    update_elements();
    return;
  }

  // Text that is not a number reads as 0 and so fails the range check, as it does for the stop
  // bits below.
  const int bits = signed_number(argv[3]);
  if (bits < 5 || bits > 8) {
    out << invalid_argument << std::endl
        << "       Valid range for bits is 5 to 8." << std::endl
        << try_help << std::endl;
    return;
  }
  s->bits = bits;

  const int stop = signed_number(argv[4]);
  if (stop < 1 || stop > 2) {
    out << invalid_argument << std::endl
        << "       Valid range for stop is 1 to 2." << std::endl
        << try_help << std::endl;
    return;
  }
  s->stop = stop;

  if (is_letter(argv[5], 'n')) {
    s->parity = parity_none;
  } else if (is_letter(argv[5], 'o')) {
    s->parity = parity_odd;
  } else if (is_letter(argv[5], 'e')) {
    s->parity = parity_even;
  } else {
    out << invalid_argument << std::endl
        << "       Parity must be 'n' for none, 'e' for even or 'o' for odd." << std::endl
        << try_help << std::endl;
    return;
  }

  if (is_letter(argv[6], 'n')) {
    s->flow = flow_none;
  } else if (is_letter(argv[6], 'h')) {
    s->flow = flow_rtscts;
  } else if (is_letter(argv[6], 's')) {
    s->flow = flow_xonxoff;
  } else if (is_letter(argv[6], 'b')) {
    s->flow = flow_both;
  } else {
    out << invalid_argument << std::endl
        << "       Flow control must be 'n' for none or 'h' for RTS/CTS, 's' for XON/XOFF or 'b' for both." << std::endl
        << try_help << std::endl;
    return;
  }
  update_elements();
}

void config::net(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  // Dotted decimal or a host name, with a port after a colon that the port
  // argument then replaces. A name lookup may wait on a name server: it
  // runs here, before the lock is taken, and never on a bridge's thread.
  yal::tcpip::address parsed;
  // With any other argument count parsed stays unset, which does no harm because the count is
  // refused below before parsed is looked at.
  if (argc == 5) parsed.set_address(argv[3]);
  yal::os::mutex_guard guard(mutex_);
  if (argc >= 2 && run_check(argv[1], servers_, out)) return;
  if (argc != 5) {
    out << insufficient_arguments << std::endl << "       Try 'help net'." << std::endl;
    return;
  }
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) return;
  if (is_letter(argv[2], 'l')) {
    s->listen = true;
  } else if (is_letter(argv[2], 'c')) {
    s->listen = false;
  } else {
    out << invalid_argument << std::endl
        << "       Type must be 'c' for Client or 'l' for Listen" << std::endl
        << "       Try 'help net'" << std::endl;
    return;
  }
  // A failed parse is reported only here, after the server name and the type have been accepted,
  // although the parsing itself ran before the lock.
  if (!parsed.is_valid()) {
    out << invalid_argument << std::endl
        << "       IP address must be in decimal dotted notation." << std::endl
        << "       Try 'help net'" << std::endl;
    return;
  }
  // The whole address is copied first and the port set afterwards; the other way round, the copy
  // would overwrite the port argument with the port held in parsed.
  s->network_address = parsed;
  errno = 0;
  // Checked as unsigned long before the cast to 16 bits, so 65536 is refused and does not become
  // 0. A minus sign is caught as well: strtoul() turns "-1" into the largest unsigned long,
  // without ERANGE.
  const unsigned long port = std::strtoul(argv[4], nullptr, 10);
  if (errno == ERANGE || port > 65535) {
    out << invalid_argument << std::endl
        << "       Valid range for IP port is 0 to " << 65535 << "." << std::endl
        << "       Try 'help net'" << std::endl;
    return;
  }
  set_address_port(s->network_address, static_cast<uint16_t>(port));
  update_elements();
}

void config::clear(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  if (argc < 2) {
    out << "error: You must specify a serial server." << std::endl << "       Try 'help clear'" << std::endl;
    return;
  }
  yal::os::mutex_guard guard(mutex_);
  // A started server is refused here, so its settings are not reset under a running bridge; the
  // user has to disable it first.
  if (run_check(argv[1], servers_, out)) return;
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) {
    out << "       Try 'help clear'" << std::endl;
    return;
  }
  if (s->bridge) s->bridge->stop();
  // Resets the serial and network settings and the enabled flag. The values set by the options
  // command (tba, accept_new, vmin and vtime) are left as they are.
  s->baud = serserver_params::default_baud;
  s->speed = static_cast<int>(get_baud(serserver_params::default_baud));
  s->bits = 8;
  s->stop = 1;
  s->parity = parity_none;
  s->flow = flow_none;
  s->enabled = false;
  s->listen = false;
  set_dotted_address(s->network_address, "0.0.0.0");
  update_elements();
}

void config::save(std::ostream& out, yal::command::shell& sh, int, char**) {
  // Saving counts as a change and needs write permission. The command is in the shell only if
  // owns_agent_ was set when register_commands() ran.
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  if (agent_->write(std::cout, false, false))
    out << "Settings written sucessfully." << std::endl;
  else
    out << "Error writing settings." << std::endl;
}

void config::restart(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  if (argc < 2) {
    out << "error: You must specify a serial server to restart." << std::endl;
    return;
  }
  yal::os::mutex_guard guard(mutex_);
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) return;
  // A server that is already stopped skips this step and is simply started. The enabled flag is
  // neither read nor changed here, and since no setting changes, update_elements() is not called.
  if (s->bridge && s->bridge->is_started()) s->bridge->stop();
  if (!ensure_bridge(*s) || !s->bridge->start())
    out << "error: Couldn't restart serial server " << s->name << std::endl;
}

void config::print_options(std::ostream& out, const server& s) {
  // Formatting into a local stream keeps std::left, which persists, from altering the caller's
  // stream, and lets the listing go out in one piece.
  std::ostringstream text;
  text << "SERIAL SERVER '" << s.name << "'\n";
  text << "Key        Value     Description\n";
  // Same order as option_rows: tba, accept-new, vmin, vtime. All values become strings so that one
  // loop can print them.
  const std::string values[] = {std::to_string(s.tba), yes_no(s.accept_new), std::to_string(s.vmin),
                                std::to_string(s.vtime)};
  for (std::size_t i = 0; i < sizeof option_rows / sizeof option_rows[0]; ++i)
    text << std::left << std::setw(12) << option_rows[i].key << std::setw(10) << values[i] << option_rows[i].description
         << '\n';
  out << text.str() << std::flush;
}

void config::options(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  if (argc < 2) {
    out << "error: You must specify a serial server to change." << std::endl;
    return;
  }
  // The bridges take these settings at their start under this lock.
  yal::os::mutex_guard guard(mutex_);
  // Unlike serial and net, there is no run_check() here, so options can be changed while the
  // bridge runs.
  server* s = get_serserver(argv[1], servers_, out);
  if (!s) return;
  if (argc == 2) {
    print_options(out, *s);
    return;
  }
  if (argc == 3) {
    out << insufficient_arguments << std::endl << "       Try 'help option'" << std::endl;
    return;
  }
  // Asked only now, so that a user without write permission can still list the options with the
  // two-word form above.
  if (!sh.access_allowed(yal::acl::perm_write)) {
    out << permission_denied << std::endl;
    return;
  }
  const char* option = argv[2];
  const char* value = argv[3];
  if (std::strcmp(option, "tba") == 0) {
    const int tba = signed_number(value);
    if (tba > serserver_params::max_tba) {
      out << invalid_argument << std::endl
          << "       Valid range for tba is 1 to " << serserver_params::max_tba << "." << std::endl
          << "       Try 'help options'." << std::endl;
      return;
    }
    // The two ends are handled differently: a value above max_tba is refused, but one below 1 is
    // replaced by 5. So "0", "-3" and text without digits all store 5.
    s->tba = tba < 1 ? 5 : tba;
  } else if (std::strcmp(option, "accept-new") == 0) {
    if (is_letter(value, 'y')) {
      s->accept_new = true;
    } else if (is_letter(value, 'n')) {
      s->accept_new = false;
    } else {
      out << "error: Valid options are 'y' or 'n'." << std::endl;
      return;
    }
  } else if (std::strcmp(option, "vmin") == 0) {
    s->vmin = signed_number(value);
  } else if (std::strcmp(option, "vtime") == 0) {
    s->vtime = signed_number(value);
  }
  update_elements();
  // Shows the resulting values, so the user sees what was stored, for instance the 5 that replaced
  // a tba of 0.
  print_options(out, *s);
}

}  // namespace serserver
}  // namespace yal
