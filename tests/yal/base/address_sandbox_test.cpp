// Host names resolve through a private /etc/hosts, with no DNS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "yal/base/address.h"

namespace {

class AddressNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ofstream("/etc/nsswitch.conf") << "hosts: files\n";
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n"
                                   "10.20.30.40 kvhost\n"
                                   "2001:db8::5 kv6only\n"
                                   "fe80::1 kvdual\n"
                                   "10.9.9.9 kvdual\n";
  }
};

TEST_F(AddressNames, Lookups) {
  struct row {
    const char* text;
    bool valid;
    const char* addr_port;
  };
  const row rows[] = {
      {"kvhost:2023", true, "10.20.30.40:2023"},
      {" kvhost", true, "10.20.30.40"},
      {"localhost:80", true, "127.0.0.1:80"},
      {"kvdual:5", true, "10.9.9.9:5"},
      // Only an IPv6 address: not an IPv4 address, so not valid.
      {"kv6only:80", false, "0.0.0.0"},
      {"kv6only", false, "0.0.0.0"},
      // No such name: not valid, and the port is not kept.
      {"nosuchhost:8080", false, "0.0.0.0"},
      {"nosuchhost", false, "0.0.0.0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    yal::tcpip::address a(r.text);
    EXPECT_EQ(a.is_valid(), r.valid);
    EXPECT_EQ(a.get_addr_port_str(), r.addr_port);
  }
}

// Whatever addresses the interfaces have: here eth1 has only an IPv6
// link-local address, and no interface but loopback an IPv4 one.
TEST_F(AddressNames, IndependentOfTheInterfaceAddresses) {
  struct row {
    const char* setup;
    const char* text;
    const char* addr_port;
  };
  const row rows[] = {
      {"true", "127.0.0.1:2023", "127.0.0.1:2023"},
      {"true", "kvhost:1", "10.20.30.40:1"},
      {"ip -6 addr add 2001:db8::1/64 dev eth1 nodad", "10.255.255.253:2023", "10.255.255.253:2023"},
      {"ip addr add 192.0.2.1/24 dev eth1", "kvdual:5", "10.9.9.9:5"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.setup) + ", " + r.text);
    ASSERT_EQ(system(r.setup), 0);
    yal::tcpip::address a(r.text);
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(a.get_addr_port_str(), r.addr_port);
  }
  yal::tcpip::address v6("kv6only");
  EXPECT_FALSE(v6.is_valid());
}

TEST_F(AddressNames, FailedLookupClearsAnEarlierAddress) {
  yal::tcpip::address a("kvhost:2023");
  ASSERT_TRUE(a.is_valid());
  a.set_address("nosuchhost:99");
  EXPECT_FALSE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "0.0.0.0");
  EXPECT_EQ(a.get_port_str(), "");
}

}  // namespace
