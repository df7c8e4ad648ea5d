#include "yal/serserver/config.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "yal/base/bauds.h"
#include "yal/command/shell.h"
#include "yal/os/error.h"
#include "yal/serserver/service.h"

namespace yal {
namespace serserver {

namespace {

using yal::configs::element;

std::string record_key(const std::string& name, const char* part) { return "serserver" + name + part; }

// Stored text as a log line may show it: printable characters only, cut
// short.
std::string shown(const char* text) {
  const std::size_t longest = 24;
  std::string out;
  for (std::size_t i = 0; text[i]; ++i) {
    if (i == longest) return out + "...";
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return out;
}

// A stored number as the records give it: decimal, read as an unsigned
// long and kept in an int as it was written.
int number(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 10)); }

// One token code of a record and what its text sets.
struct setting {
  char code;
  void (*take)(serserver_params& p, const char* text);
};

const setting global_settings[] = {
    {'a', [](serserver_params& p, const char* t) { p.accept_new = number(t) != 0; }},
    {'e', [](serserver_params& p, const char* t) { p.enabled = number(t) != 0; }},
    {'t',
     [](serserver_params& p, const char* t) {
       const int n = number(t);
       p.tba = n < serserver_params::min_tba ? serserver_params::min_tba : n;
     }},
};

// Values are kept as stored, also those the bridge cannot use: it refuses
// to start with them (and clamps vmin and vtime), and the next save writes
// them back unchanged.
const setting ser_settings[] = {
    {'b',
     [](serserver_params& p, const char* t) {
       p.baud = number(t);
       p.speed = static_cast<int>(get_baud(static_cast<unsigned>(p.baud)));
     }},
    {'d', [](serserver_params& p, const char* t) { p.bits = number(t); }},
    {'f', [](serserver_params& p, const char* t) { p.flow = number(t); }},
    {'m', [](serserver_params& p, const char* t) { p.vmin = number(t); }},
    {'p', [](serserver_params& p, const char* t) { p.parity = number(t); }},
    {'s', [](serserver_params& p, const char* t) { p.stop = number(t); }},
    {'t', [](serserver_params& p, const char* t) { p.vtime = number(t); }},
};

const setting net_settings[] = {
    // The address also resets the port: the values written here always
    // carry the port after the address. An empty text is a port without an
    // address. Dotted decimal only, as this system writes it: reading the
    // records never waits on a name lookup.
    {'a',
     [](serserver_params& p, const char* t) {
       p.network_address = yal::tcpip::address();
       if (*t && !set_dotted_address(p.network_address, t))
         std::cout << "serserver " << p.name << ": bad stored IP address '" << shown(t) << "', using none"
                   << std::endl;
     }},
    {'l', [](serserver_params& p, const char* t) { p.listen = number(t) != 0; }},
    {'p',
     [](serserver_params& p, const char* t) {
       set_address_port(p.network_address, static_cast<uint16_t>(std::strtoul(t, nullptr, 10) & 0xffff));
     }},
};

// Applies the tokens of one element in their order; codes without a
// setting are skipped. A malformed token ends the walk, with a line.
template <std::size_t n>
void read_element(serserver_params& p, element& e, const char* part, const setting (&settings)[n]) {
  char* cursor = nullptr;
  char* next = nullptr;
  // Every token takes at least two characters of the value.
  for (int count = 0; count < element::value_size; ++count) {
    bool more = cursor ? next != nullptr : e.peek()[0] != '\0';
    char code = yal::configs::tokenise_element(e, ';', cursor, next, 0);
    if (!code) {
      if (more)
        std::cout << "serserver " << p.name << ": malformed stored " << part << " settings, the rest is ignored"
                  << std::endl;
      return;
    }
    for (const setting& s : settings) {
      if (s.code != code) continue;
      s.take(p, cursor);
      break;
    }
  }
}

}  // namespace

config::config(yal::configs::agent& a) : agent_(&a), owns_agent_(false) {}

config::config(const char* file_base, int files, int max_lines, bool create_dir)
    : agent_(new yal::configs::agent(file_base ? file_base : "", files, max_lines, create_dir, false, false)),
      owns_agent_(true) {}

config::~config() {
  // No command may reach the config while it goes.
  for (command_item* i : inserted_) shell_->erase(*i, command_path_.c_str());
  inserted_.clear();
  {
    std::unique_lock<std::mutex> hold(commands_lock_);
    commands_done_.wait(hold, [this] { return commands_running_ == 0; });
  }
  // A bridge's threads use the port's settings; the servers' elements
  // leave the agent, so they go before it.
  for (server* s : servers_) {
    if (s->bridge) {
      s->bridge->stop();
      delete s->bridge;
      s->bridge = nullptr;
    }
    delete s;
  }
  servers_.clear();
  if (owns_agent_) delete agent_;
}

void config::command_item::invoke(std::ostream& out, yal::command::shell& sh, int argc, char** argv) {
  struct running {
    explicit running(config& c) : c(c) {
      std::lock_guard<std::mutex> hold(c.commands_lock_);
      ++c.commands_running_;
    }
    ~running() {
      std::lock_guard<std::mutex> hold(c.commands_lock_);
      if (--c.commands_running_ == 0) c.commands_done_.notify_all();
    }
    config& c;
  } counted(*owner_);
  item_handler::invoke(out, sh, argc, argv);
}

int config::add_serial_port(const char* name, const char* device, int priority) {
  const char* refusal = nullptr;
  if (!name || !*name)
    refusal = "no name";
  else if (std::strlen(name) > static_cast<std::size_t>(max_name_length))
    refusal = "name longer than 17 characters";
  else if (find_server(name))
    refusal = "name already taken";
  if (refusal) {
    std::cout << "serserver: cannot add serial port '" << shown(name ? name : "") << "': " << refusal << std::endl;
    return -1;
  }
  server* s = new server(name, device, priority);
  s->global.insert(*agent_, record_key(s->name, "global").c_str(), "");
  s->net.insert(*agent_, record_key(s->name, "net").c_str(), "");
  s->ser.insert(*agent_, record_key(s->name, "ser").c_str(), "");
  servers_.push_back(s);
  return server_count() - 1;
}

serserver_params* config::get_params(int index) {
  if (index < 0 || index >= server_count()) return nullptr;
  return servers_[static_cast<std::size_t>(index)];
}

server* config::find_server(const char* name) {
  if (!name) return nullptr;
  for (server* s : servers_)
    if (s->name == name) return s;
  return nullptr;
}

void config::disable_serial_port(const char* name) {
  yal::os::mutex_guard guard(mutex_);
  if (server* s = find_server(name)) s->unavailable = true;
}

bool config::insert_custom_server(const char* name, service* bridge) {
  yal::os::mutex_guard guard(mutex_);
  server* s = find_server(name);
  if (!s || s->bridge || !bridge) return false;
  s->bridge = bridge;
  return true;
}

bool config::servers_in_error() {
  yal::os::mutex_guard guard(mutex_);
  for (server* s : servers_) {
    if (s->unavailable || !s->enabled) continue;
    int state = state_not_connected;
    if (s->bridge) {
      yal::os::mutex_guard running(s->bridge->get_mutex());
      state = s->state;
    } else {
      state = s->state;
    }
    if (state != state_connected) return true;
  }
  return false;
}

void config::read() {
  if (owns_agent_) agent_->read(std::cout, false);
  yal::os::mutex_guard guard(mutex_);
  for (server* s : servers_) {
    read_element(*s, s->global, "global", global_settings);
    read_element(*s, s->ser, "ser", ser_settings);
    read_element(*s, s->net, "net", net_settings);
  }
}

void config::update_elements() {
  yal::os::mutex_guard guard(mutex_);
  for (server* s : servers_) {
    s->global.formatted_set("e=%d;t=%d;a=%d", s->enabled ? 1 : 0, s->tba, s->accept_new ? 1 : 0);
    s->ser.formatted_set("b=%d;d=%d;s=%d;p=%d;f=%d;t=%d;m=%d", s->baud, s->bits, s->stop, s->parity, s->flow, s->vtime,
                         s->vmin);
    // An address that was never set (or was refused) stays without one:
    // written as 0.0.0.0 it would come back as a valid "any" address.
    const std::string address = s->network_address.is_valid() ? s->network_address.get_address_str() : "";
    s->net.formatted_set("l=%d;a=%s;p=%d", s->listen ? 1 : 0, address.c_str(),
                         static_cast<int>(address_port(s->network_address)));
  }
}

bool config::ensure_bridge(server& s) {
  if (s.bridge) return true;
  try {
    s.bridge = new service(s, s.priority);
  } catch (const yal::os::error& e) {
    std::cout << "serserver " << s.name << ": cannot create the bridge: " << e.operation << ": " << e.reason
              << std::endl;
    return false;
  }
  return true;
}

void config::start() {
  yal::os::mutex_guard guard(mutex_);
  std::string started;
  for (server* s : servers_) {
    if (s->unavailable || !s->enabled || !ensure_bridge(*s)) continue;
    if (!s->bridge->start()) continue;
    if (!started.empty()) started += ", ";
    started += s->name + " started";
  }
  std::cout << "serserver: initialised";
  if (!started.empty()) std::cout << ": " << started;
  std::cout << std::endl;
}

void config::finalise() {
  yal::os::mutex_guard guard(mutex_);
  update_elements();
  for (server* s : servers_) {
    if (!s->changed) continue;
    s->changed = false;
    if (s->enabled && !s->unavailable) {
      if (s->bridge)
        s->bridge->stop();
      else if (!ensure_bridge(*s))
        continue;
      s->bridge->start();
    } else if (s->bridge) {
      s->bridge->stop();
    }
  }
  for (server* s : servers_) {
    if (s->unavailable || !s->enabled) continue;
    if (s->bridge && s->bridge->is_started()) continue;
    if (ensure_bridge(*s)) s->bridge->start();
  }
}

}  // namespace serserver
}  // namespace yal
