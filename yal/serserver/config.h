#pragma once
// The set of serial-server ports and the configuration agent that stores
// their settings. Each port has three records, under the keys
// "serserver<name>global", "serserver<name>net" and "serserver<name>ser".
//
// read() takes the stored values as they are (a tba below 10 becomes 10);
// a port whose values its bridge cannot use stays stopped, with a line,
// and the next save writes the values back unchanged.
//
// The config owns every port's bridge, the ones it creates and the ones
// given to insert_custom_server: it stops and deletes each bridge before
// the port's settings go.
//
// register_commands offers the ports to a shell administrator through the
// commands help, status, enable, serial, net, clear, save (only with an
// agent of the config's own), restart and options. The shell must outlive
// the config, which takes its commands out of the shell when it goes.

#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "yal/command/item.h"
#include "yal/configs/agent.h"
#include "yal/os/mutex.h"
#include "yal/serserver/serserver-params.h"
#include "yal/serserver/server.h"

namespace yal {
namespace acl {
class acl;
}
namespace command {
class shell;
}

namespace serserver {

class config {
 public:
  // Longest port name whose three keys fit a record key whole.
  static const int max_name_length = 17;

  // Stores the records with the caller's agent, which must outlive the
  // config.
  explicit config(yal::configs::agent& agent);
  // Stores the records with an agent of its own: plain files, one record
  // per write.
  config(const char* file_base, int files, int max_lines, bool create_dir);
  // Takes the commands out of the shell and waits until none of them runs
  // any more (the shell's reader may be inside one), then stops and
  // deletes each port's bridge and then the port, and then, when owned,
  // the agent. Not to be called from one of the config's own commands.
  ~config();
  config(const config&) = delete;
  config& operator=(const config&) = delete;

  // Adds a port with default settings and registers its three elements
  // (global, net, ser) with the agent; ports are added before the agent
  // reads its files. Returns the port's index, or -1 with a line when the
  // name is empty, longer than max_name_length or already taken.
  // Set-up only: takes no lock.
  int add_serial_port(const char* name, const char* device, int priority);
  int server_count() const { return static_cast<int>(servers_.size()); }
  // The settings of the port at index; null for an index out of range.
  serserver_params* get_params(int index);
  // Marks the first port with that name as not present on this device.
  void disable_serial_port(const char* name);
  // Puts s, made with new and built on this port's settings, as the bridge
  // of the first port with that name; the config then owns it. False, and
  // s stays the caller's, when no port has the name, the port already has
  // a bridge, or s is null.
  bool insert_custom_server(const char* name, service* s);
  // True when some available, enabled port is not connected.
  bool servers_in_error();

  // Loads the settings from the element values; an owned agent first
  // reads its newest valid file.
  void read();
  // Writes the settings into the element values. The files are written
  // only by the agent's write.
  void update_elements();
  // Starts the bridge of every available, enabled port, creating it when
  // the port has none, and writes "serserver: initialised" with the names
  // of the ports that started.
  void start();
  // Writes the settings into the elements, restarts or stops each port
  // whose changed flag is set and clears the flag, then starts every
  // available, enabled port whose bridge is not running.
  void finalise();

  // Creates the nine command items, each with item_acl, makes the
  // directory path (with its parents) and gives it node_acl, and inserts
  // the items there. When the directory cannot be made the items stay out
  // of the shell. Only the first call registers.
  void register_commands(yal::command::shell& sh, std::string path, yal::acl::acl* node_acl, yal::acl::acl* item_acl);
  // The command handlers; argv[0] is the command's name.
  void help(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void status(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void enable(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void serial(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void net(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void clear(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void save(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void restart(std::ostream& out, yal::command::shell& sh, int argc, char** argv);
  void options(std::ostream& out, yal::command::shell& sh, int argc, char** argv);

  yal::configs::agent& get_agent() { return *agent_; }
  bool owns_agent() const { return owns_agent_; }
  // Guards the server list and the settings.
  yal::os::mutex& get_mutex() { return mutex_; }

 private:
  // A command item that counts its runs, so that the config can wait for
  // them when it goes: the shell runs a command after letting go of its
  // tree, so taking the item out of the shell does not wait for it.
  class command_item : public yal::command::item_handler<config> {
   public:
    command_item(const std::string& label, config* owner, handler member, yal::acl::acl* access)
        : item_handler(label, owner, member, access), owner_(owner) {}
    void invoke(std::ostream& out, yal::command::shell& sh, int argc, char** argv) override;

   private:
    config* owner_;
  };

  server* find_server(const char* name);
  // Creates the port's bridge when it has none; false, with a line, when
  // its threads cannot be started.
  bool ensure_bridge(server& s);
  void print_options(std::ostream& out, const server& s);

  std::vector<std::unique_ptr<command_item>> items_;
  // The shell and absolute directory the items were inserted in.
  yal::command::shell* shell_ = nullptr;
  std::string command_path_;
  std::vector<command_item*> inserted_;
  // Commands running now, guarded by commands_lock_.
  int commands_running_ = 0;
  std::mutex commands_lock_;
  std::condition_variable commands_done_;
  std::vector<server*> servers_;
  yal::configs::agent* agent_;
  bool owns_agent_;
  yal::os::mutex mutex_;
};

}  // namespace serserver
}  // namespace yal
