// Serial-server ports and their settings: defaults, registration of the
// three records, the values written for them and round trips through the
// configuration files.

#include "yal/serserver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/base/bauds.h"
#include "yal/serserver/service.h"

namespace {

using testing::HasSubstr;
using yal::configs::agent;
using yal::serserver::config;
using yal::serserver::serserver_params;
using yal::serserver::server;

// Standard output, kept for the test while it runs.
class captured_output {
 public:
  // rdbuf installs the new buffer and returns the old one. out_ must be declared before previous_,
  // because members are initialised in that order and the buffer has to exist first. Captures may
  // nest, as long as they end in reverse order.
  captured_output() : previous_(std::cout.rdbuf(out_.rdbuf())) {}
  // The old buffer goes back before out_ is destroyed; otherwise std::cout would keep a pointer to
  // a dead buffer.
  ~captured_output() { std::cout.rdbuf(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* previous_;
};

// The stored settings of a port, in one comparable line.
std::string stored_settings(const serserver_params& p) {
  std::ostringstream s;
  // Run-time fields such as state and the byte counts are left out, as they are not stored. speed
  // has no entry of its own in the element values, so comparing it shows that it is set again from
  // the baud rate. valid is needed because an unset address and the any address both print as
  // 0.0.0.0.
  s << "enabled=" << p.enabled << " tba=" << p.tba << " accept_new=" << p.accept_new << " baud=" << p.baud
    << " speed=" << p.speed << " bits=" << p.bits << " stop=" << p.stop << " parity=" << p.parity
    << " flow=" << p.flow << " vtime=" << p.vtime << " vmin=" << p.vmin << " listen=" << p.listen
    << " address=" << p.network_address.get_address_str() << " port=" << yal::serserver::address_port(p.network_address)
    << " valid=" << p.network_address.is_valid();
  return s.str();
}

// The result of get_params is dereferenced unchecked, so the index must belong to an added port.
server& server_of(config& c, int index) { return *static_cast<server*>(c.get_params(index)); }

TEST(SerserverParams, Defaults) {
  serserver_params p("com1", "/dev/ttyS0");
  EXPECT_EQ(p.name, "com1");
  EXPECT_EQ(p.device, "/dev/ttyS0");
  EXPECT_FALSE(p.unavailable);
  EXPECT_FALSE(p.enabled);
  EXPECT_FALSE(p.listen);
  EXPECT_FALSE(p.accept_new);
  // An unset address already has the IPv4 family and prints like the any address; only is_valid
  // tells the two apart.
  for (const yal::tcpip::address* a : {&p.network_address, &p.from}) {
    EXPECT_FALSE(a->is_valid());
    EXPECT_EQ(a->get_sockaddr_in().sin_family, AF_INET);
    EXPECT_EQ(a->get_address_str(), "0.0.0.0");
    EXPECT_EQ(yal::serserver::address_port(*a), 0);
  }
  EXPECT_EQ(p.tba, 30);
  EXPECT_EQ(p.baud, 19200);
  EXPECT_EQ(p.speed, static_cast<int>(yal::serserver::get_baud(19200)));
  // If get_baud gave 0 for an unknown rate, the comparison above could pass with 0 on both sides;
  // this check rules that out.
  EXPECT_NE(p.speed, 0);
  EXPECT_EQ(p.bits, 8);
  EXPECT_EQ(p.stop, 1);
  EXPECT_EQ(p.parity, yal::serserver::parity_none);
  EXPECT_EQ(p.flow, yal::serserver::flow_none);
  EXPECT_EQ(p.started, 0);
  EXPECT_EQ(p.state, yal::serserver::state_not_connected);
  EXPECT_EQ(p.connected_since, 0ul);
  EXPECT_EQ(p.attempts, 0);
  EXPECT_EQ(p.restarts, 0);
  EXPECT_EQ(p.net_bytes_rx, 0ul);
  EXPECT_EQ(p.ser_bytes_rx, 0ul);
  EXPECT_EQ(p.vmin, 1);
  EXPECT_EQ(p.vtime, 0);
  EXPECT_FALSE(p.changed);

  // Null must become an empty string here, since building a std::string straight from a null
  // pointer is undefined.
  serserver_params unnamed(nullptr, nullptr);
  EXPECT_EQ(unnamed.name, "");
  EXPECT_EQ(unnamed.device, "");
}

TEST(SerserverParams, PortAndDottedAddressHelpers) {
  yal::tcpip::address a;
  yal::serserver::set_address_port(a, 4001);
  EXPECT_EQ(yal::serserver::address_port(a), 4001);
  EXPECT_FALSE(a.is_valid()) << "a port alone does not make an address";

  // Setting the address puts the port back to 0, so code that needs both must set the address
  // first and the port second. Here 4001 is lost and 65535, set afterwards, stays.
  ASSERT_TRUE(yal::serserver::set_dotted_address(a, "192.0.2.7"));
  EXPECT_TRUE(a.is_valid());
  EXPECT_EQ(a.get_address_str(), "192.0.2.7");
  EXPECT_EQ(yal::serserver::address_port(a), 0) << "the address resets the port";
  yal::serserver::set_address_port(a, 65535);
  EXPECT_TRUE(a.is_valid());
  EXPECT_EQ(a.get_addr_port_str(), "192.0.2.7:65535");

  // A refused text must leave the old value whole, port included. The cases cover empty text, a
  // host name, three parts only, a port suffix, a leading space, a part above 255 and an IPv6
  // address.
  for (const char* bad : {"", "localhost", "192.0.2", "192.0.2.7:80", " 192.0.2.7", "192.0.2.256", "::1"}) {
    EXPECT_FALSE(yal::serserver::set_dotted_address(a, bad)) << bad;
    EXPECT_EQ(a.get_addr_port_str(), "192.0.2.7:65535") << bad;
  }
  EXPECT_FALSE(yal::serserver::set_dotted_address(a, nullptr));
}

TEST(SerserverServer, StartsWithoutBridgeOrRecords) {
  server s("com2", "/dev/ttyS1", 7);
  EXPECT_EQ(s.bridge, nullptr);
  EXPECT_EQ(s.priority, 7);
  EXPECT_EQ(s.name, "com2");
  // Before registration an element has version -1 and an empty key; adding the port to a config is
  // what gives it a key.
  for (const yal::configs::element* e : {&s.global, &s.ser, &s.net}) {
    EXPECT_EQ(e->version(), -1) << "not registered";
    EXPECT_STREQ(e->key(), "");
  }
}

// out is declared last and so destroyed first, which restores standard output before the temporary
// directory goes.
class SerserverConfigTest : public ::testing::Test {
 protected:
  // This is a prefix and not a file name: the agent adds a number, as in ss.0.
  std::string base() const { return dir / "ss"; }

  kvtest::TempDir dir{"yal-serserver"};
  captured_output out;
};

TEST_F(SerserverConfigTest, PortsRegisterTheirThreeRecords) {
  agent store(base(), 3, 50, false, false, false);
  // The agent may hold lines of its own, so the counts below are taken relative to this one.
  const int lines = store.get_lines();
  {
    // The inner block ends the config while the agent still lives, so the removal of its records
    // can be checked afterwards.
    config c(store);
    EXPECT_FALSE(c.owns_agent());
    EXPECT_EQ(&c.get_agent(), &store);
    EXPECT_EQ(c.add_serial_port("com1", "/dev/ttyS0", 5), 0);
    EXPECT_EQ(c.add_serial_port("com2", "/dev/ttyS1", 6), 1);
    EXPECT_EQ(c.server_count(), 2);
    EXPECT_EQ(store.get_lines(), lines + 6) << "three records per port";
    for (const char* key :
         {"serservercom1global", "serservercom1net", "serservercom1ser", "serservercom2global", "serservercom2net",
          "serservercom2ser"}) {
      yal::configs::element* e = store.get(key);
      ASSERT_NE(e, nullptr) << key;
      EXPECT_STREQ(e->default_value(), "") << key;
    }
    // The agent hands back the very element inside the server object, not a copy. That is why the
    // config has to take its records out before its ports go away.
    EXPECT_EQ(&server_of(c, 0).global, store.get("serservercom1global"));
    EXPECT_EQ(&server_of(c, 1).ser, store.get("serservercom2ser"));
    EXPECT_EQ(server_of(c, 1).priority, 6);
    EXPECT_EQ(server_of(c, 1).device, "/dev/ttyS1");
  }
  EXPECT_EQ(store.get_lines(), lines) << "the records leave the caller's agent with the config";
  EXPECT_EQ(store.get("serservercom1global"), nullptr);
}

TEST_F(SerserverConfigTest, NamesThatCannotKeepWholeKeysAreRefused) {
  config c(base().c_str(), 3, 50, false);
  const int lines = c.get_agent().get_lines();
  // The longest key is made with the suffix global: 9 characters of serserver, 17 of the name and
  // 6 of the suffix make 32. The suffixes net and ser are shorter, so global sets the limit, and a
  // name of 18 would need 33.
  const std::string longest(17, 'p');
  EXPECT_EQ(c.add_serial_port(longest.c_str(), "/dev/ttyS0", 0), 0);
  EXPECT_NE(c.get_agent().get(("serserver" + longest + "global").c_str()), nullptr) << "a whole 32-character key";

  struct refused {
    const char* name;
    const char* reason;
  };
  const std::string too_long(18, 'q');
  for (const refused& r : {refused{too_long.c_str(), "name longer than 17 characters"},
                           refused{longest.c_str(), "name already taken"}, refused{"", "no name"},
                           refused{nullptr, "no name"}}) {
    // This inner capture holds the message of one refusal alone; the fixture's capture takes over
    // again when it ends.
    captured_output line;
    EXPECT_EQ(c.add_serial_port(r.name, "/dev/ttyS1", 0), -1) << (r.name ? r.name : "(null)");
    EXPECT_THAT(line.text(), HasSubstr(std::string("serserver: cannot add serial port '") + (r.name ? r.name : "") +
                                       "': " + r.reason + "\n"));
  }
  EXPECT_EQ(c.server_count(), 1);
  // Only the first name was accepted, so three records were added; a refused port must leave no
  // record behind.
  EXPECT_EQ(c.get_agent().get_lines(), lines + 3);
}

TEST_F(SerserverConfigTest, GetParamsIsNullOutOfRange) {
  config c(base().c_str(), 3, 50, false);
  // With no ports even index 0 is out of range. With two ports the valid indexes are 0 and 1, so
  // both -1 and the count itself give null.
  EXPECT_EQ(c.get_params(0), nullptr);
  c.add_serial_port("com1", "/dev/ttyS0", 0);
  c.add_serial_port("com2", "/dev/ttyS1", 0);
  ASSERT_NE(c.get_params(1), nullptr);
  EXPECT_EQ(c.get_params(1)->name, "com2");
  EXPECT_EQ(c.get_params(-1), nullptr);
  EXPECT_EQ(c.get_params(2), nullptr);
}

TEST_F(SerserverConfigTest, DisableMarksOnlyTheNamedPort) {
  config c(base().c_str(), 3, 50, false);
  c.add_serial_port("com1", "/dev/ttyS0", 0);
  c.add_serial_port("com2", "/dev/ttyS1", 0);
  c.disable_serial_port("com2");
  // Unknown and null names are ignored, without touching the other ports.
  c.disable_serial_port("com9");
  c.disable_serial_port(nullptr);
  EXPECT_FALSE(c.get_params(0)->unavailable);
  EXPECT_TRUE(c.get_params(1)->unavailable);
}

TEST_F(SerserverConfigTest, CustomBridgeOnlyOnANamedPortWithoutOne) {
  config c(base().c_str(), 3, 50, false);
  c.add_serial_port("com1", "/dev/ttyS0", 0);
  // The config takes the bridge it accepts; the refused one stays here.
  auto* bridge = new yal::serserver::service(*c.get_params(0), 10);
  // The parameters are declared before the bridge built on them, so they outlive it.
  serserver_params elsewhere("com2", "/dev/ttyS1");
  std::unique_ptr<yal::serserver::service> refused(new yal::serserver::service(elsewhere, 10));
  auto* other = refused.get();
  // A refusal leaves the bridge with the caller, so the same pointer can be offered again below.
  // Only the call that returns true hands it over.
  EXPECT_FALSE(c.insert_custom_server("com9", bridge));
  EXPECT_FALSE(c.insert_custom_server("com1", nullptr));
  EXPECT_EQ(server_of(c, 0).bridge, nullptr);
  EXPECT_TRUE(c.insert_custom_server("com1", bridge));
  // The port keeps its first bridge. The second one remains with its unique_ptr, which deletes it
  // at the end of the test.
  EXPECT_FALSE(c.insert_custom_server("com1", other));
  EXPECT_EQ(server_of(c, 0).bridge, bridge);
}

TEST_F(SerserverConfigTest, ServersInError) {
  struct port {
    bool unavailable;
    bool enabled;
    int state;
  };
  struct row {
    const char* what;
    std::vector<port> ports;
    bool in_error;
  };
  using namespace yal::serserver;
  // A config is in error when at least one port is enabled, not unavailable and in a state other
  // than connected. One connected port does not make up for another that is listening, and a
  // failing port stops counting once it is unavailable.
  const row rows[] = {
      {"no ports", {}, false},
      {"none enabled", {{false, false, state_not_connected}, {false, false, state_listening}}, false},
      {"every enabled port connected", {{false, true, state_connected}, {false, false, state_not_connected}}, false},
      {"an enabled listener without client", {{false, true, state_connected}, {false, true, state_listening}}, true},
      {"an enabled client waiting", {{false, true, state_client_waiting}}, true},
      {"an enabled client starting", {{false, true, state_client_starting}}, true},
      {"an enabled port stopped", {{false, true, state_not_connected}}, true},
      {"the only failing port is unavailable", {{true, true, state_not_connected}, {false, true, state_connected}},
       false},
  };
  for (const row& r : rows) {
    config c(base().c_str(), 3, 50, false);
    for (std::size_t i = 0; i < r.ports.size(); ++i) {
      std::string name = "p" + std::to_string(i);
      ASSERT_EQ(c.add_serial_port(name.c_str(), "/dev/null", 0), static_cast<int>(i));
      serserver_params& p = *c.get_params(static_cast<int>(i));
      // The fields are set directly and nothing is started, so the result depends on these three
      // values alone.
      p.unavailable = r.ports[i].unavailable;
      p.enabled = r.ports[i].enabled;
      p.state = r.ports[i].state;
    }
    EXPECT_EQ(c.servers_in_error(), r.in_error) << r.what;
  }
}

TEST_F(SerserverConfigTest, ValuesWrittenIntoTheElements) {
  struct row {
    const char* what;
    // The edits are lambdas without captures, which is what lets them convert to a plain function
    // pointer.
    void (*edit)(serserver_params& p);
    const char* global;
    const char* ser;
    const char* net;
  };
  using namespace yal::serserver;
  // global holds enabled, tba and accept_new; ser holds baud, bits, stop, parity, flow, vtime and
  // vmin; net holds listen, address and port. The letter t therefore means tba in global but vtime
  // in ser, and p means parity in ser but the port in net.
  const row rows[] = {
      {"defaults, without an address", [](serserver_params&) {}, "e=1;t=30;a=0", "b=19200;d=8;s=1;p=0;f=0;t=0;m=1",
       "l=0;a=;p=0"},
      {"a port without an address",
       [](serserver_params& p) {
         p.listen = true;
         set_address_port(p.network_address, 4001);
       },
       "e=1;t=30;a=0", "b=19200;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=;p=4001"},
      {"listener on 4001 for any address",
       [](serserver_params& p) {
         p.listen = true;
         // The address comes before the port because setting it resets the port to 0.
         set_dotted_address(p.network_address, "0.0.0.0");
         set_address_port(p.network_address, 4001);
       },
       "e=1;t=30;a=0", "b=19200;d=8;s=1;p=0;f=0;t=0;m=1", "l=1;a=0.0.0.0;p=4001"},
      {"client of 192.0.2.9:65535, 7E2 both flows, accept new, tba 45",
       [](serserver_params& p) {
         set_dotted_address(p.network_address, "192.0.2.9");
         set_address_port(p.network_address, 65535);
         p.bits = 7;
         p.stop = 2;
         // Even parity is written as p=2 and both flows as f=3; these numbers end up in the files,
         // so changing the enum values would change the meaning of saved settings.
         p.parity = parity_even;
         p.flow = flow_both;
         p.accept_new = true;
         p.tba = 45;
         // speed is left alone here: the value written after b= comes from baud.
         p.baud = 115200;
       },
       "e=1;t=45;a=1", "b=115200;d=7;s=2;p=2;f=3;t=0;m=1", "l=0;a=192.0.2.9;p=65535"},
      {"vmin and vtime as set, unclamped",
       [](serserver_params& p) {
         // Writing applies no limits, so out-of-range values appear in the element as they were
         // set.
         p.vmin = -3;
         p.vtime = 300;
       },
       "e=1;t=30;a=0", "b=19200;d=8;s=1;p=0;f=0;t=300;m=-3", "l=0;a=;p=0"},
  };
  for (const row& r : rows) {
    config c(base().c_str(), 3, 50, false);
    c.add_serial_port("com1", "/dev/ttyS0", 0);
    serserver_params& p = *c.get_params(0);
    // Enabled before the edit, so each row expects e=1 even though a new port starts disabled.
    p.enabled = true;
    r.edit(p);
    c.update_elements();
    server& s = server_of(c, 0);
    EXPECT_STREQ(s.global.peek(), r.global) << r.what;
    EXPECT_STREQ(s.ser.peek(), r.ser) << r.what;
    EXPECT_STREQ(s.net.peek(), r.net) << r.what;
  }
}

TEST_F(SerserverConfigTest, PortWithoutRecordsKeepsItsDefaults) {
  config c(base().c_str(), 3, 50, false);
  c.add_serial_port("com1", "/dev/ttyS0", 0);
  // Nothing has been saved under this base, so the elements are still empty. Reading an empty
  // value must keep the defaults and must not be reported as a bad record.
  c.read();
  serserver_params& p = *c.get_params(0);
  EXPECT_EQ(stored_settings(p), stored_settings(serserver_params("com1", "/dev/ttyS0")));
  EXPECT_THAT(out.text(), testing::Not(HasSubstr("serserver")));
}

// Settings of two ports that differ from the defaults in every stored field.
void edit_ports(config& c) {
  using namespace yal::serserver;
  // The ports are taken by index, so the config must already have at least three, in the order the
  // round-trip tests add them.
  serserver_params& a = *c.get_params(0);
  a.enabled = true;
  a.listen = true;
  a.accept_new = true;
  a.tba = 12;
  set_dotted_address(a.network_address, "0.0.0.0");
  set_address_port(a.network_address, 4001);
  a.baud = 9600;
  // speed has to be set by hand together with baud. The reader works it out from the rate, so
  // leaving the old one here would make the settings before and after differ.
  a.speed = static_cast<int>(get_baud(9600));
  a.bits = 7;
  a.stop = 2;
  a.parity = parity_odd;
  a.flow = flow_xonxoff;
  a.vmin = 0;
  // 300 does not fit in one byte; a round trip that cut it down would give 44.
  a.vtime = 300;
  serserver_params& b = *c.get_params(1);
  b.enabled = true;
  set_dotted_address(b.network_address, "198.51.100.20");
  set_address_port(b.network_address, 2101);
  b.tba = 86400;
  b.baud = 460800;
  b.speed = static_cast<int>(get_baud(460800));
  b.bits = 5;
  b.parity = parity_even;
  b.flow = flow_both;
  b.vmin = 10;
  b.vtime = 5;
  // A listener port with no address: it must not come back as "any".
  serserver_params& none = *c.get_params(2);
  none.listen = true;
  set_address_port(none.network_address, 4003);
}

// With own, the config makes its agent and loads the files in its read. With the caller kinds the
// test makes the agent and has to load it before the config reads; the two differ only in the
// compression flag.
enum class store_kind { own, caller_plain, caller_compressed };

// Each test runs once per kind of store. One side writes the files and a second, fresh side reads
// them, so nothing can carry over in memory.
class SerserverRoundTripTest : public SerserverConfigTest, public testing::WithParamInterface<store_kind> {
 protected:
  // A config on the files of base(), with the two ports added.
  struct side {
    side(store_kind kind, const std::string& base) {
      if (kind == store_kind::own) {
        c.reset(new config(base.c_str(), 3, 50, false));
      } else {
        // The agent must exist before the config, which registers its ports' records in it.
        store.reset(new agent(base, 3, 50, false, false, kind == store_kind::caller_compressed));
        c.reset(new config(*store));
      }
      c->add_serial_port("com1", "/dev/ttyS0", 0);
      c->add_serial_port("com2", "/dev/ttyS1", 0);
      c->add_serial_port("com3", "/dev/ttyS2", 0);
    }
    // The agent goes after the config, whose elements it holds.
    std::unique_ptr<agent> store;
    std::unique_ptr<config> c;
  };

  // Writes the ports as edit_ports leaves them into the files of base().
  void save_edited_ports() {
    side writer(GetParam(), base());
    edit_ports(*writer.c);
    // Edits live only in the parameters until update_elements copies them into the element values.
    // The agent writes those values, so without this call the edits would be missing from the
    // files.
    writer.c->update_elements();
    std::ostringstream log;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(writer.c->get_agent().write(log, false, false)) << log.str();
  }

  void load(side& s) {
    // Only a caller's agent is loaded here. Without this step the config's read would find empty
    // elements and keep the defaults, because it does not load an agent it does not own.
    if (s.store) {
      ASSERT_TRUE(s.store->read(std::cout, false));
    }
    s.c->read();
  }
};

TEST_P(SerserverRoundTripTest, SettingsComeBackFromTheFiles) {
  std::vector<std::string> before;
  {
    side writer(GetParam(), base());
    edit_ports(*writer.c);
    writer.c->update_elements();
    std::ostringstream log;
    ASSERT_TRUE(writer.c->get_agent().write(log, false, false)) << log.str();
    // The settings are noted while the writer lives; the block then ends it before the reader
    // opens the same files.
    for (int i = 0; i < 3; ++i) before.push_back(stored_settings(*writer.c->get_params(i)));
  }
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i)
    if (kvtest::FileExists(base() + "." + std::to_string(i))) written.push_back(base() + "." + std::to_string(i));
  // One write must leave exactly one of the three numbered files, whichever number it has.
  ASSERT_EQ(written.size(), 1u);
  std::vector<std::string> keys;
  for (const std::string& r : kvtest::Records(kvtest::ReadFile(written[0])))
    if (kvtest::KeyOf(r).compare(0, 9, "serserver") == 0) keys.push_back(kvtest::KeyOf(r));
  EXPECT_EQ(keys, (std::vector<std::string>{"serservercom1global", "serservercom1net",
                                            "serservercom1ser", "serservercom2global", "serservercom2net",
                                            "serservercom2ser", "serservercom3global", "serservercom3net",
                                            "serservercom3ser"}));

  side reader(GetParam(), base());
  load(reader);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored_settings(*reader.c->get_params(i)), before[i]) << i;
  EXPECT_FALSE(reader.c->get_params(2)->network_address.is_valid());
  EXPECT_EQ(reader.c->get_params(0)->speed, static_cast<int>(yal::serserver::get_baud(9600)));
  EXPECT_THAT(out.text(), testing::Not(HasSubstr("serserver"))) << "nothing this system writes is refused";

  // Reading leaves the element values as they were loaded.
  server& s = server_of(*reader.c, 1);
  EXPECT_STREQ(s.net.peek(), "l=0;a=198.51.100.20;p=2101");
  // Loading must not mark an element as modified, and neither must the update below, which writes
  // back equal values. Otherwise merely reading the settings would look like a change to save.
  EXPECT_FALSE(s.net.modified());
  reader.c->update_elements();
  EXPECT_FALSE(s.global.modified());
  EXPECT_FALSE(s.ser.modified());
  EXPECT_FALSE(s.net.modified());
}

TEST_P(SerserverRoundTripTest, ReadingTwiceGivesTheSameSettings) {
  save_edited_ports();
  side reader(GetParam(), base());
  load(reader);
  std::string once = stored_settings(*reader.c->get_params(0));
  // With an own agent this loads the file a second time; with a caller's agent it only goes
  // through the loaded elements again. Both must give the same result.
  reader.c->read();
  EXPECT_EQ(stored_settings(*reader.c->get_params(0)), once);
}

// An edit that is not saved yet: reading the elements again gives the
// edit, and the element values keep it too.
TEST_P(SerserverRoundTripTest, ReadingAfterAnUnsavedEditKeepsTheEdit) {
  save_edited_ports();
  side s(GetParam(), base());
  load(s);
  serserver_params& p = *s.c->get_params(0);
  ASSERT_EQ(p.baud, 9600);
  p.baud = 38400;
  p.speed = static_cast<int>(yal::serserver::get_baud(38400));
  p.tba = 77;
  // This moves the edit into the elements but not into the files, which is the state the test is
  // about.
  s.c->update_elements();
  server& port = server_of(*s.c, 0);
  // Copies are kept, since the text behind peek belongs to the element and may change in the read
  // below.
  const std::string ser = port.ser.peek();
  const std::string global = port.global.peek();
  ASSERT_EQ(ser.compare(0, 8, "b=38400;"), 0) << ser;

  s.c->read();
  if (GetParam() == store_kind::own) {
    // An own agent loads the saved file first: settings and elements are
    // both the saved ones again.
    EXPECT_EQ(p.baud, 9600);
    EXPECT_EQ(p.tba, 12);
    EXPECT_EQ(std::string(port.ser.peek()).compare(0, 7, "b=9600;"), 0) << port.ser.peek();
    // These are the values edit_ports saved for the first port: enabled, tba 12 and accept_new
    // set. The edited tba of 77 is gone.
    EXPECT_EQ(std::string(port.global.peek()), "e=1;t=12;a=1");
    return;
  }
  // The config does not reload a caller's agent, so its read takes the values update_elements left
  // there: 38400 and 77, not the saved 9600 and 12.
  EXPECT_EQ(p.baud, 38400);
  EXPECT_EQ(p.tba, 77);
  EXPECT_EQ(port.ser.peek(), ser) << "the element keeps the edit";
  EXPECT_EQ(port.global.peek(), global);
}

// Three tests over three kinds of store make nine runs.
INSTANTIATE_TEST_SUITE_P(Stores, SerserverRoundTripTest,
                         testing::Values(store_kind::own, store_kind::caller_plain, store_kind::caller_compressed));

}  // namespace
