#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "yal/base/address.h"

namespace {

using yal::tcpip::address;
using yal::tcpip::address_base;

sockaddr_in ipv4(const char* dotted, uint16_t port) {
  sockaddr_in sa;
  // The padding bytes must be zero too, because the tests compare whole structures with memcmp.
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &sa.sin_addr);
  return sa;
}

TEST(Address, TextForms) {
  struct row {
    const char* text;
    bool valid;
    const char* addr;
    const char* port;
    const char* addr_port;
  };
  // A port is reduced to 16 bits: 70000 - 65536 = 4464. A missing or non-numeric port leaves the
  // address valid with an empty port string, but a port with no address before it is not valid and
  // is dropped.
  const row rows[] = {
      {"  10.0.0.1:8080", true, "10.0.0.1", "8080", "10.0.0.1:8080"},
      {"10.0.0.1", true, "10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1:", true, "10.0.0.1", "", "10.0.0.1"},
      {"10.0.0.1:70000", true, "10.0.0.1", "4464", "10.0.0.1:4464"},
      {"10.0.0.1:abc", true, "10.0.0.1", "", "10.0.0.1"},
      {"\t\n192.168.1.77:22", true, "192.168.1.77", "22", "192.168.1.77:22"},
      {"10.255.255.253:2023", true, "10.255.255.253", "2023", "10.255.255.253:2023"},
      {"", false, "0.0.0.0", "", "0.0.0.0"},
      {"   ", false, "0.0.0.0", "", "0.0.0.0"},
      {":80", false, "0.0.0.0", "", "0.0.0.0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "'");
    address a(r.text);
    EXPECT_EQ(a.is_valid(), r.valid);
    EXPECT_EQ(a.get_address_str(), r.addr);
    EXPECT_EQ(a.get_port_str(), r.port);
    EXPECT_EQ(a.get_addr_port_str(), r.addr_port);
    EXPECT_EQ(a.get_sockaddr_in().sin_family, AF_INET);
  }
}

TEST(Address, ParsingAgainClearsTheOldValue) {
  address a("10.0.0.1:8080");
  ASSERT_TRUE(a.is_valid());
  a.set_address("   ");
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "0.0.0.0");
  a.set_address(nullptr);
  EXPECT_FALSE(a.is_valid());
}

TEST(Address, SocketAddressForms) {
  address a;
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "0.0.0.0");
  EXPECT_EQ(a.get_sockaddr_len(), 16u);
  EXPECT_EQ(a.get_sockaddr_type(), AF_INET);

  sockaddr_in peer = ipv4("172.16.0.9", 5000);
  // A length of 0 is accepted here, so for AF_INET the family alone decides.
  a.set_address(AF_INET, reinterpret_cast<sockaddr*>(&peer), 0);
  EXPECT_TRUE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "172.16.0.9:5000");
  EXPECT_EQ(memcmp(a.get_sockaddr(), &peer, sizeof peer), 0);

  sockaddr_in6 six;
  memset(&six, 0, sizeof six);
  six.sin6_family = AF_INET6;
  a.set_address(AF_INET6, reinterpret_cast<sockaddr*>(&six), sizeof six);
  // The refused IPv6 address clears only the validity; the text below still shows the earlier
  // peer.
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "172.16.0.9:5000");
  // The inherited copy is not used by an IPv4 address.
  EXPECT_EQ(a.address_base::get_sockaddr(), nullptr);
}

TEST(Address, NetworkPart) {
  address a("192.168.1.77");
  struct row {
    int prefix;
    const char* net;
  };
  const row rows[] = {{24, "192.168.1.0"}, {0, "0.0.0.0"},  {32, "192.168.1.77"}, {16, "192.168.0.0"},
                      {1, "128.0.0.0"},     {30, "192.168.1.76"}, {33, ""},       {-1, ""}};
  // Prefix 30 keeps the top six bits of the last byte, so 77 (01001101) becomes 76 (01001100).
  // Prefixes outside 0 to 32 give an empty string.
  for (const row& r : rows) EXPECT_EQ(a.get_network_id_str(r.prefix), r.net) << r.prefix;
}

TEST(Address, PrefixOfANetmask) {
  struct row {
    const char* mask;
    int prefix;
  };
  const row rows[] = {{"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},
                      {"255.0.255.0", 8},    {"255.255.255.252", 30}, {"128.0.0.0", 1}};
  for (const row& r : rows) EXPECT_EQ(yal::tcpip::get_prefix(address(r.mask)), r.prefix) << r.mask;
}

TEST(AddressBase, KeepsACopyAndReusesTheBuffer) {
  address_base b;
  EXPECT_EQ(b.get_sockaddr(), nullptr);
  EXPECT_EQ(b.get_sockaddr_len(), 0u);
  EXPECT_EQ(b.get_sockaddr_type(), 0);

  sockaddr_in one = ipv4("1.2.3.4", 10);
  b.set_address(AF_INET, reinterpret_cast<sockaddr*>(&one), sizeof one);
  const sockaddr* first = b.get_sockaddr();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(static_cast<const void*>(first), static_cast<const void*>(&one));
  sockaddr_in two = ipv4("5.6.7.8", 20);
  b.set_address(AF_INET, reinterpret_cast<sockaddr*>(&two), sizeof two);
  // An address of the same size goes into the buffer already held, so the pointer stays the same
  // while the bytes change.
  EXPECT_EQ(b.get_sockaddr(), first);
  EXPECT_EQ(memcmp(b.get_sockaddr(), &two, sizeof two), 0);

  sockaddr_in6 six;
  memset(&six, 0x5a, sizeof six);
  b.set_address(AF_INET6, reinterpret_cast<sockaddr*>(&six), sizeof six);
  EXPECT_EQ(b.get_sockaddr_len(), sizeof six);
  EXPECT_EQ(b.get_sockaddr_type(), AF_INET6);
  EXPECT_EQ(memcmp(b.get_sockaddr(), &six, sizeof six), 0);
}

TEST(AddressBase, CopiesAreDeep) {
  sockaddr_in one = ipv4("1.2.3.4", 10);
  auto* b = new address_base;
  b->set_address(AF_INET, reinterpret_cast<sockaddr*>(&one), sizeof one);
  address_base copy(*b);
  address_base assigned;
  assigned = *b;
  address_base empty;
  address_base from_empty(empty);
  // The source is deleted before its copies are read, so a copy that shared its buffer would fail
  // here.
  delete b;
  for (const address_base* c : {&copy, &assigned}) {
    ASSERT_NE(c->get_sockaddr(), nullptr);
    EXPECT_EQ(c->get_sockaddr_len(), sizeof one);
    EXPECT_EQ(c->get_sockaddr_type(), AF_INET);
    EXPECT_EQ(memcmp(c->get_sockaddr(), &one, sizeof one), 0);
  }
  EXPECT_NE(copy.get_sockaddr(), assigned.get_sockaddr());
  // Going through a reference makes this a self-assignment, which must keep the bytes.
  const address_base& same = assigned;
  assigned = same;
  EXPECT_EQ(memcmp(assigned.get_sockaddr(), &one, sizeof one), 0);
  assigned = empty;
  EXPECT_EQ(assigned.get_sockaddr(), nullptr);
  EXPECT_EQ(from_empty.get_sockaddr_len(), 0u);

  address a("10.1.1.1:7");
  address other = a;
  EXPECT_TRUE(other.is_valid());
  EXPECT_EQ(other.get_addr_port_str(), "10.1.1.1:7");
  // The copy must point at its own structure, not at the one inside a.
  EXPECT_EQ(other.get_sockaddr(), reinterpret_cast<const sockaddr*>(&other.get_sockaddr_in()));
}

}  // namespace
