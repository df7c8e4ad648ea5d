/*
 * Holds socket addresses in two ways: the base class keeps a heap copy of whatever sockaddr bytes
 * it is given, while the IPv4 class keeps a sockaddr_in of its own and overrides the accessors, so
 * the inherited buffer stays unused there. Text goes through the resolver into that structure, and
 * the printing functions read it back. Address and port are stored in network byte order, so
 * masking and port printing convert first. Printing does not look at the valid flag, so a failed
 * parse prints as 0.0.0.0.
 */
#include "yal/base/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace yal {
namespace tcpip {

address_base::address_base(const address_base& other) : length(other.length), family(other.family) {
  if (other.copy) {
    copy = new unsigned char[length];
    memcpy(copy, other.copy, length);
  }
}

address_base& address_base::operator=(const address_base& other) {
  if (this == &other) return *this;
  // The new buffer is filled before the old one is freed, so a failed allocation leaves this
  // object as it was.
  unsigned char* fresh = nullptr;
  if (other.copy) {
    fresh = new unsigned char[other.length];
    memcpy(fresh, other.copy, other.length);
  }
  delete[] copy;
  copy = fresh;
  length = other.length;
  family = other.family;
  return *this;
}

address_base::~address_base() { delete[] copy; }

void address_base::set_address(int fam, const sockaddr* sa, unsigned len) {
  if (len != length) {
    delete[] copy;
    copy = len ? new unsigned char[len] : nullptr;
    length = len;
  }
  family = fam;
  if (len) memcpy(copy, sa, len);
}

const sockaddr* address_base::get_sockaddr() const { return reinterpret_cast<const sockaddr*>(copy); }

unsigned address_base::get_sockaddr_len() const { return length; }

int address_base::get_sockaddr_type() const { return family; }

namespace {

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::string();
  return text;
}

}  // namespace

address::address() {
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
}

address::address(const std::string& text) : address() { set_address(text.c_str()); }

// The length is not looked at: for AF_INET, sa must point to a whole sockaddr_in.
void address::set_address(int fam, const sockaddr* sa, unsigned) {
  if (fam != AF_INET) {
    valid = false;
    return;
  }
  memcpy(&in, sa, sizeof in);
  valid = true;
}

const sockaddr* address::get_sockaddr() const { return reinterpret_cast<const sockaddr*>(&in); }

void address::set_address(const char* text) {
  in.sin_addr.s_addr = 0;
  in.sin_port = 0;
  valid = false;
  if (!text) return;
  while (*text && isspace(static_cast<unsigned char>(*text))) ++text;
  if (!*text) return;

  std::string rest(text);
  std::string::size_type colon = rest.find(':');
  std::string host = rest.substr(0, colon);

  // Only IPv4 is asked for. Without hints the lookup would add
  // AI_ADDRCONFIG and AI_V4MAPPED: on a host whose only non-loopback
  // addresses are IPv6 (link-local ones count) even a dotted IPv4 address
  // would come back as an IPv6 one.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      in.sin_addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      valid = true;
      break;
    }
  }
  freeaddrinfo(found);
  // A name with no IPv4 address gives no address, not 0.0.0.0.
  if (!valid) return;

  if (colon != std::string::npos) {
    unsigned long port = strtoul(rest.c_str() + colon + 1, nullptr, 10);
    in.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
  }
}

std::string address::get_address_str() const { return dotted(in.sin_addr); }

std::string address::get_port_str() const {
  if (in.sin_port == 0) return std::string();
  char text[16];
  snprintf(text, sizeof text, "%d", ntohs(in.sin_port));
  return text;
}

std::string address::get_addr_port_str() const {
  std::string text = get_address_str();
  if (in.sin_port != 0) {
    char port[16];
    snprintf(port, sizeof port, ":%d", ntohs(in.sin_port));
    text += port;
  }
  return text;
}

std::string address::get_network_id_str(int prefix) const {
  // The cast turns a negative prefix into a huge value, so one comparison refuses both ends.
  if (static_cast<unsigned>(prefix) > 32) return std::string();
  uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
  in_addr net;
  net.s_addr = in.sin_addr.s_addr & htonl(mask);
  return dotted(net);
}

int get_prefix(const address& mask) {
  uint32_t bits = ntohl(mask.get_sockaddr_in().sin_addr.s_addr);
  int n = 0;
  while (n < 32 && (bits & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace tcpip
}  // namespace yal
