#pragma once
// The settings of one serial-server port: how its bridge reaches the
// network and the serial line, and the run-time state and counters the
// bridge keeps in them.

#include <cstdint>
#include <string>

#include "yal/base/address.h"

namespace yal {
namespace serserver {

// Connection state of a port's bridge.
enum connection_state : int {
  state_not_connected = 0,
  state_client_starting = 1,
  state_client_waiting = 2,
  state_listening = 3,
  state_connected = 4,
};

enum parity_setting : int { parity_none = 0, parity_odd = 1, parity_even = 2 };

enum flow_setting : int { flow_none = 0, flow_rtscts = 1, flow_xonxoff = 2, flow_both = 3 };

class serserver_params {
 public:
  static const int default_tba = 30;
  // Shorter intervals between connection attempts are raised to this.
  static const int min_tba = 10;
  // Longest interval the options command takes.
  static const int max_tba = 86400;
  static const int default_baud = 19200;

  // Disabled client with empty addresses, 19200 baud 8N1 without flow
  // control, tba 30, vmin 1, vtime 0; nothing running, counters 0.
  serserver_params(const char* name, const char* device);

  // The port does not exist on this device: hidden and never started.
  bool unavailable;
  bool enabled;
  // True: the bridge listens for a TCP client; false: it connects to a
  // remote listener.
  bool listen;
  // A new client takes over from a connected one.
  bool accept_new;
  // Client: the remote listener. Listener: the port it listens on and the
  // one address it accepts (0.0.0.0 for any).
  yal::tcpip::address network_address;
  // Seconds between the connection attempts of a client.
  int tba;
  // The peer of the last accepted connection.
  yal::tcpip::address from;
  std::string name;
  std::string device;
  int baud;
  // The termios speed code of baud, 0 when the table has no such rate.
  int speed;
  int bits;
  int stop;
  int parity;
  int flow;
  // 1 while the bridge runs.
  int started;
  int state;
  // uptime() seconds at the last connection.
  unsigned long connected_since;
  int attempts;
  int restarts;
  unsigned long net_bytes_rx;
  unsigned long ser_bytes_rx;
  // Minimum byte count of one serial read, and the inter-byte timeout in
  // tenths of a second.
  int vmin;
  int vtime;
  // Set by whoever edits the settings outside the shell commands; the
  // config's finalise applies and clears it.
  bool changed;
};

// The port of an IPv4 address in host order.
uint16_t address_port(const yal::tcpip::address& a);
// Replaces the port and keeps the IP address and whether it is valid.
void set_address_port(yal::tcpip::address& a, uint16_t port);
// Takes a dotted-decimal IPv4 address with port 0 and makes a valid;
// false, with a left as it was, for any other text. Never looks up names.
bool set_dotted_address(yal::tcpip::address& a, const char* text);

}  // namespace serserver
}  // namespace yal
