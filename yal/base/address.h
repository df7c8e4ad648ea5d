#pragma once
// Socket addresses. address_base holds a copy of any sockaddr; address is
// an IPv4 socket address that also parses and prints the text form
// "host[:port]".

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace yal {
namespace tcpip {

class address_base {
 public:
  address_base() = default;
  // Copies are deep: each object owns its own copy of the address bytes.
  address_base(const address_base& other);
  address_base& operator=(const address_base& other);
  virtual ~address_base();

  // Keeps a copy of len bytes of sa with its family; a buffer of the same
  // length is reused.
  virtual void set_address(int family, const sockaddr* sa, unsigned len);
  // The copy, null before the first set_address.
  virtual const sockaddr* get_sockaddr() const;
  virtual unsigned get_sockaddr_len() const;
  virtual int get_sockaddr_type() const;

 private:
  unsigned char* copy = nullptr;
  uint32_t length = 0;
  int32_t family = 0;
};

class address : public address_base {
 public:
  // 0.0.0.0 without a port, not valid.
  address();
  // Parses text as set_address(const char*) does.
  explicit address(const std::string& text);

  // Takes the 16 bytes of a sockaddr_in when family is AF_INET; any other
  // family keeps the address and makes it not valid.
  void set_address(int family, const sockaddr* sa, unsigned len) override;
  const sockaddr* get_sockaddr() const override;
  unsigned get_sockaddr_len() const override { return sizeof(sockaddr_in); }
  int get_sockaddr_type() const override { return AF_INET; }

  // Parses "host[:port]": a host name or dotted address, looked up by
  // name, and an optional decimal port. Valid only when the lookup gave an
  // IPv4 address.
  void set_address(const char* text);
  bool is_valid() const { return valid; }
  const sockaddr_in& get_sockaddr_in() const { return in; }

  // Dotted decimal.
  std::string get_address_str() const;
  // The port, empty when no port is set (0).
  std::string get_port_str() const;
  // The dotted address, then ":<port>" when a port is set.
  std::string get_addr_port_str() const;
  // The network part under a prefix length of 0 to 32; empty for any
  // other length.
  std::string get_network_id_str(int prefix) const;

 private:
  bool valid = false;
  sockaddr_in in;
};

// The prefix length of the address read as a netmask: the one bits before
// the first zero bit.
int get_prefix(const address& mask);

}  // namespace tcpip
}  // namespace yal
