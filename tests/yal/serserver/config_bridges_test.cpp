// A config running its ports' bridges: start, finalise, the error check,
// a bridge of the program's own, and tear-down while clients are
// connected.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "bridge-support.h"
#include "support/temp-dir.h"
#include "yal/serserver/config.h"
#include "yal/serserver/service.h"

namespace {

using bridgetest::closed_by_peer;
using bridgetest::connect_to;
using bridgetest::fd_guard;
using bridgetest::wait_until;
using bridgetest::write_all;
using yal::serserver::config;
using yal::serserver::serserver_params;
using yal::serserver::server;

// Each test adds ports on pseudo-terminal lines, starts the config and then acts as the network
// client against the ports' bridges. Members are destroyed in reverse order, so the config goes
// first, while the lines, the directory and the output capture still exist.
class ConfigBridgesTest : public ::testing::Test {
 protected:
  // Adds an enabled listener on the pty with a free port.
  serserver_params& add_listener(const char* name, bridgetest::pty_line& line, uint16_t* port = nullptr) {
    // A refused name yields -1, for which get_params returns null, so callers must pass a fresh,
    // valid name.
    int index = c->add_serial_port(name, line.path().c_str(), 10);
    serserver_params& p = *c->get_params(index);
    bridgetest::line_settings(p, line);
    const uint16_t chosen = bridgetest::free_port();
    bridgetest::set_network(p, true, "0.0.0.0", chosen);
    p.enabled = true;
    if (port) *port = chosen;
    return p;
  }
  // The cast holds because the config's ports are server objects. A port that was never started
  // has a null bridge and counts as not started.
  static bool started(serserver_params& p) {
    server& s = static_cast<server&>(p);
    return s.bridge && s.bridge->is_started();
  }

  bridgetest::captured_output out;
  kvtest::TempDir dir{"yal-serbridges"};
  bridgetest::pty_line line1;
  bridgetest::pty_line line2;
  std::unique_ptr<config> c{new config((dir / "ss").c_str(), 3, 50, false)};
};

TEST_F(ConfigBridgesTest, StartRunsTheEnabledPortsAndNamesThem) {
  add_listener("com1", line1);
  add_listener("com2", line2);
  serserver_params& off = add_listener("com3", line1);
  off.enabled = false;
  // com4 stays enabled, so only its being unavailable keeps it from starting. com3 and com4 can
  // reuse the two lines because neither may run.
  serserver_params& absent = add_listener("com4", line2);
  c->disable_serial_port("com4");
  c->start();
  EXPECT_EQ(out.text(), "serserver: initialised: com1 started, com2 started\n");
  EXPECT_TRUE(started(*c->get_params(0)));
  EXPECT_TRUE(started(*c->get_params(1)));
  EXPECT_FALSE(started(off));
  EXPECT_FALSE(started(absent));
}

TEST_F(ConfigBridgesTest, StartWithNothingToRunSaysSo) {
  serserver_params& p = add_listener("com1", line1);
  p.enabled = false;
  serserver_params& bad = add_listener("com2", line2);
  // com2 is still enabled here; a network port of 0 is enough to leave it out of the start.
  yal::serserver::set_address_port(bad.network_address, 0);
  c->start();
  EXPECT_EQ(out.text(), "serserver: initialised\n");
}

TEST_F(ConfigBridgesTest, FinaliseAppliesChangedSettings) {
  serserver_params& a = add_listener("com1", line1);
  serserver_params& b = add_listener("com2", line2);
  c->start();
  ASSERT_TRUE(started(a));
  ASSERT_TRUE(started(b));

  // A new port for a, b switched off.
  const uint16_t moved = bridgetest::free_port();
  // The running bridge still listens on the old port until finalise applies the change.
  yal::serserver::set_address_port(a.network_address, moved);
  a.changed = true;
  b.enabled = false;
  b.changed = true;
  c->finalise();
  EXPECT_FALSE(a.changed);
  EXPECT_FALSE(b.changed);
  EXPECT_TRUE(started(a));
  EXPECT_FALSE(started(b));
  fd_guard client = connect_to(moved);
  ASSERT_GE(client.get(), 0) << "com1 listens on its new port";
  // finalise also writes the settings into the elements: the new port for com1, and e=0 for com2
  // with its tba still at the default 30.
  EXPECT_STREQ(static_cast<server&>(a).net.peek(), ("l=1;a=0.0.0.0;p=" + std::to_string(moved)).c_str());
  EXPECT_STREQ(static_cast<server&>(b).global.peek(), "e=0;t=30;a=0");

  // Enabled again without the flag: finalise starts what is not running.
  b.enabled = true;
  c->finalise();
  EXPECT_TRUE(started(b));
}

TEST_F(ConfigBridgesTest, ServersInErrorWhileAnEnabledPortIsNotConnected) {
  uint16_t port = 0;
  serserver_params& p = add_listener("com1", line1, &port);
  p.enabled = false;
  EXPECT_FALSE(c->servers_in_error()) << "no port enabled";
  p.enabled = true;
  c->start();
  EXPECT_TRUE(c->servers_in_error());
  // A listener counts as in error until a client is connected. The state follows some time after
  // the connect, hence the polling.
  fd_guard client = connect_to(port);
  ASSERT_TRUE(wait_until([&] { return !c->servers_in_error(); }));
  client.reset();
  EXPECT_TRUE(wait_until([&] { return c->servers_in_error(); }));
}

TEST_F(ConfigBridgesTest, TearDownWithConnectedClientsEndsThem) {
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  add_listener("com1", line1, &port1);
  add_listener("com2", line2, &port2);
  c->start();
  fd_guard client1 = connect_to(port1);
  fd_guard client2 = connect_to(port2);
  // No error means both enabled ports are connected, so the tear-down below meets two live
  // clients.
  ASSERT_TRUE(wait_until([&] { return !c->servers_in_error(); }));
  ASSERT_TRUE(write_all(client1.get(), "bye"));
  c.reset();
  EXPECT_TRUE(closed_by_peer(client1.get()));
  EXPECT_TRUE(closed_by_peer(client2.get()));
}

// A bridge of the program's own that counts its line opens and its end.
class counted_bridge : public yal::serserver::service {
 public:
  // The count of ends lives outside the object, so it can still be read after the bridge has been
  // deleted.
  counted_bridge(serserver_params& p, std::atomic<int>& ends) : service(p, 10), ends_(ends) {}
  ~counted_bridge() override { ++ends_; }
  std::atomic<int> opens{0};

 protected:
  int do_open(const char* path, int flags) override {
    // The open is counted before it is passed on, so a failing open counts too.
    ++opens;
    return service::do_open(path, flags);
  }

 private:
  std::atomic<int>& ends_;
};

TEST_F(ConfigBridgesTest, ACustomBridgeRunsThePortAndBelongsToTheConfig) {
  uint16_t port = 0;
  serserver_params& p = add_listener("com1", line1, &port);
  std::atomic<int> ends{0};
  counted_bridge* own = new counted_bridge(p, ends);
  ASSERT_TRUE(c->insert_custom_server("com1", own));
  std::atomic<int> spare_ends{0};
  serserver_params other("other", "");
  // The spare is a local object, so a refusal must leave it with the caller: a config that kept it
  // would delete something not made with new. Its counter and parameters are declared first and so
  // outlive it.
  counted_bridge spare(other, spare_ends);
  EXPECT_FALSE(c->insert_custom_server("com1", &spare)) << "the port has a bridge";
  EXPECT_FALSE(c->insert_custom_server("com9", &spare));
  EXPECT_FALSE(c->insert_custom_server("com1", nullptr));

  c->start();
  EXPECT_EQ(out.text(), "serserver: initialised: com1 started\n");
  fd_guard client = connect_to(port);
  // One open through the override shows that start used the inserted bridge and did not make
  // another. The pointer may be used only until the config is reset.
  ASSERT_TRUE(wait_until([&] { return own->opens == 1; }));
  c.reset();
  EXPECT_EQ(ends, 1) << "the config deleted the bridge it was given";
  EXPECT_TRUE(closed_by_peer(client.get()));
  EXPECT_EQ(spare_ends, 0);
}

}  // namespace
