/*
 * Gives a port its default settings and edits the IPv4 address and port held together in one
 * address, converting the port between host and network order. Set the address before the port,
 * because set_dotted_address resets the port to 0.
 */
#include "yal/serserver/serserver-params.h"

#include <arpa/inet.h>

#include "yal/base/bauds.h"

namespace yal {
namespace serserver {

// speed is looked up from baud here, so code that changes baud later must set speed too.
serserver_params::serserver_params(const char* port_name, const char* port_device)
    : unavailable(false),
      enabled(false),
      listen(false),
      accept_new(false),
      tba(default_tba),
      name(port_name ? port_name : ""),
      device(port_device ? port_device : ""),
      baud(default_baud),
      speed(static_cast<int>(get_baud(default_baud))),
      bits(8),
      stop(1),
      parity(parity_none),
      flow(flow_none),
      started(0),
      state(state_not_connected),
      connected_since(0),
      attempts(0),
      restarts(0),
      net_bytes_rx(0),
      ser_bytes_rx(0),
      vmin(1),
      vtime(0),
      changed(false) {}

uint16_t address_port(const yal::tcpip::address& a) { return ntohs(a.get_sockaddr_in().sin_port); }

void set_address_port(yal::tcpip::address& a, uint16_t port) {
  sockaddr_in in = a.get_sockaddr_in();
  in.sin_port = htons(port);
  // Taken before set_address marks a as valid: after "a=;p=5000" the port reads 5000, yet
  // is_valid() stays false and the bridge won't start.
  bool valid = a.is_valid();
  a.set_address(AF_INET, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  // Any family but AF_INET keeps the bytes and clears the valid mark.
  if (!valid) a.set_address(AF_UNSPEC, reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

bool set_dotted_address(yal::tcpip::address& a, const char* text) {
  in_addr ip;
  // Parsing into a local leaves a untouched on failure.
  if (!text || inet_pton(AF_INET, text, &ip) != 1) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = ip;
  a.set_address(AF_INET, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return true;
}

}  // namespace serserver
}  // namespace yal
