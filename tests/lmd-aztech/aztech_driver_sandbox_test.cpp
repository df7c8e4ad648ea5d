// The Aztech driver as lmd-aztech builds it, inside the sandbox: its command
// endpoint "ipc:///var/run/aztech.ipc" answers the module commands (its own
// command 22 among them), its constants hand out the physical-layer
// catalogue, its notification endpoint publishes the channel's state, and
// its channel "AztechApp" opens to a stand-in for the module's control
// program (tests/fakes/aztech_module.py) that listens at
// 10.255.255.253:2023 in a network namespace of its own, reached over the
// sandbox's veth pair (eth1 <-> eth1-peer).
//
// The channel tests start the driver's socket manager directly; module
// commands 0 and 1, which power the module, are tested with the simulated
// module in aztech_power_sandbox_test.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech.h"
#include "lmd/module-mixins.h"
#include "messaging/event-loop-helpers.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/msgpack-wire.h"

#include "aztech-link-fixture.h"

namespace {

using kv::lmd::PhysicalLayerParameter;
using kv::lmd::module::ModuleConstIf;
using kv::lmd::module::ModuleUsesVlanInterfaceMixin;
using kv::lmd::module::aztech::Aztech;
using kv::lmd::module::aztech::AztechConst;
using kv::lmd::module::aztech::ExecuteRemoteCommand;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;
using aztech_test::BusHandler;
using aztech_test::Packer;
using aztech_test::RenderSequence;
using aztech_test::Shell;

const char kCommandEndpoint[] = "ipc:///var/run/aztech.ipc";
const char kNotificationEndpoint[] = "ipc:///var/run/aztech.notify.ipc";
using aztech_test::kModuleNamespace;

void PackSet(Packer& p, const std::set<int>& values) {
  p.pack_array(static_cast<uint32_t>(values.size()));
  for (int v : values) p.pack_int(v);
}

// The driver on its event thread, beside the bus handler on another, with
// a client on each of its endpoints.
class AztechDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    busLoop.Run([&] { handler = new BusHandler(*busLoop, context, ipc.Endpoint("ornEndpoint")); });
    driverLoop.Run([&] { driver = new Aztech("DSL", "DSL", *driverLoop, *handler, channel); });
    ASSERT_NE(driver, nullptr);
    clients.Connect(driverLoop, driver);
  }

  void TearDown() override {
    aztech_test::DeleteDriver(driverLoop, driver);
    busLoop.Run([&] { delete handler; });
  }

  std::string Ask(const std::function<void(Packer&)>& fill) { return clients.Ask(fill); }
  std::string AskRaw(const std::string& bytes) { return clients.AskRaw(bytes); }
  std::string Notification() { return clients.Notification(5000); }

  zmq::context_t context;
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  kv_test::IpcDir ipc;
  BusHandler* handler = nullptr;
  // The channel opener handed to the driver; null as in lmd-aztech.
  kv::socket::RawFdIf* channel = nullptr;
  Aztech* driver = nullptr;
  aztech_test::DriverClients clients{context};
};

// ---- the command endpoint

struct CommandCase {
  const char* what;
  std::function<void(Packer&)> request;
  const char* reply;
};

TEST_F(AztechDriverTest, AnswersTheModuleCommandsOfAFreshDriver) {
  const std::vector<CommandCase> cases = {
      {"driver command 22", [](Packer& p) { p.pack_int(22); }, "true 2"},
      {"command 21 is the shared server's", [](Packer& p) { p.pack_int(21).pack_int(1); }, "false"},
      {"self-test", [](Packer& p) { p.pack_int(2); }, "true 2 \"Test Started\""},
      {"debug on", [](Packer& p) { p.pack_int(3).pack_true(); }, "true"},
      {"debug off", [](Packer& p) { p.pack_int(3).pack_false(); }, "true"},
      {"dump state", [](Packer& p) { p.pack_int(4); }, "true"},
      {"reconnect a stopped channel", [](Packer& p) { p.pack_int(5); }, "true"},
      {"session state of index 0", [](Packer& p) { p.pack_int(6).pack_unsigned_int(0).pack_true(); }, "true"},
      {"session state of index 1", [](Packer& p) { p.pack_int(6).pack_unsigned_int(1).pack_true(); }, "false"},
      {"packet parameters of index 0", [](Packer& p) { p.pack_int(8).pack_unsigned_int(0).pack_array(0); },
       "true"},
      {"packet parameters of index 1", [](Packer& p) { p.pack_int(8).pack_unsigned_int(1).pack_array(0); },
       "false"},
      {"pass-through", [](Packer& p) {
         p.pack_int(9);
         kv::utils::msgpack::PackString(p, std::string("a"));
         kv::utils::msgpack::PackString(p, std::string("b"));
       },
       "false"},
      {"software version before the module told it", [](Packer& p) { p.pack_int(10).pack_int(0); },
       "true \"0.00\""},
      {"link type", [](Packer& p) { p.pack_int(10).pack_int(15); }, "true \"ATM\""},
      {"an unknown string statistic", [](Packer& p) { p.pack_int(10).pack_int(1); }, "false \"\""},
      {"unsigned statistic 1", [](Packer& p) { p.pack_int(11).pack_int(1); }, "false 0"},
      {"signed statistics", [](Packer& p) { p.pack_int(12).pack_int(0); }, "false 0"},
      {"float statistic 109", [](Packer& p) { p.pack_int(14).pack_int(109); }, "false 0"},
      {"physical layer", [](Packer& p) { p.pack_int(16); }, "true 0"},
      {"data link of index 0", [](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }, "true 0"},
      {"data link of index 1", [](Packer& p) { p.pack_int(17).pack_unsigned_int(1); }, "false 2"},
      {"data link key of index 0", [](Packer& p) { p.pack_int(18).pack_unsigned_int(0); }, "true 50"},
      {"data link key of index 1", [](Packer& p) { p.pack_int(18).pack_unsigned_int(1); }, "false 50"},
      {"module status", [](Packer& p) { p.pack_int(19); }, "true 1 \"Unknown state\""},
      {"fast poll is not a capability", [](Packer& p) { p.pack_int(23).pack_true(); }, "false"},
      {"SMS is not a capability", [](Packer& p) { p.pack_int(26); }, "false"},
      {"GPS is not a capability", [](Packer& p) { p.pack_int(31); }, "false"},
  };
  CaptureStdout out;
  for (const CommandCase& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.what;
  EXPECT_EQ(out.Count("Module DSL does not support fastpoll"), 1u);
  EXPECT_EQ(out.Count("Module DSL does not support SMS"), 1u);
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u) << out.Text();
}

TEST_F(AztechDriverTest, ModuleModeDecidesTheDataLinkKeyAndState) {
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(1); }), "true");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(18).pack_unsigned_int(0); }), "true 52");
  // No session is configured: packet mode is not runnable.
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 0");
  // The module has not been powered: its status stays unknown.
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(19); }), "true 1 \"Unknown state\"");

  CaptureStdout out;
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(3); }), "true");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(18).pack_unsigned_int(0); }), "true 50");
  // Pass-through has no data link of its own: a soft assertion, and "not up".
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 2");
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
  // A mode outside the enumeration is refused by the server.
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(4); }), "false");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(0); }), "true");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 0");
}

TEST_F(AztechDriverTest, RefusesBrokenRequestsAndKeepsServing) {
  CaptureStdout out;
  EXPECT_EQ(AskRaw(std::string()), "false");
  EXPECT_EQ(AskRaw(std::string("\xc1\xc1", 2)), "false");
  EXPECT_EQ(AskRaw(std::string(300, '\x16')), "false");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(39); }), "false");
  clients.client.send(zmq::str_buffer("\x16"), zmq::send_flags::sndmore);
  clients.client.send(zmq::str_buffer("\x16"), zmq::send_flags::none);
  zmq::message_t reply;
  ASSERT_TRUE(clients.client.recv(reply));
  EXPECT_EQ(RenderSequence(reply.to_string()), "false");
  EXPECT_EQ(out.Count("Module DSL: bad command received"), 5u) << out.Text();
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(22); }), "true 2");
}

// ---- the catalogue

TEST_F(AztechDriverTest, ConstantsHandOutTheCatalogueOfTheModule) {
  const ModuleConstIf& constants = driver->Constants();
  const AztechConst reference("DSL", "DSL");
  EXPECT_EQ(constants.Name(), "DSL");
  EXPECT_EQ(constants.ServiceName(), "lmd-aztech");
  EXPECT_EQ(constants.GetEndpoints().CommandEndpoint(), kCommandEndpoint);
  EXPECT_EQ(constants.GetEndpoints().NotificationEndpoint(), kNotificationEndpoint);
  for (int selection = 0; selection < 3; ++selection) {
    std::vector<PhysicalLayerParameter> offered, expected;
    constants.GetAllPhysicalLayerParameters(selection, offered);
    reference.GetAllPhysicalLayerParameters(selection, expected);
    ASSERT_FALSE(offered.empty()) << selection;
    ASSERT_EQ(offered.size(), expected.size()) << selection;
    for (size_t i = 0; i < offered.size(); ++i) {
      EXPECT_EQ(offered[i].Value(), expected[i].Value());
      EXPECT_EQ(offered[i].Title(), expected[i].Title());
    }
    EXPECT_EQ(constants.PhysicalLayerSelectTitle(selection), reference.PhysicalLayerSelectTitle(selection));
  }
  // The command server finds the VLAN naming of the packet stream on the
  // driver itself.
  kv::lmd::module::ModuleIf* module = driver;
  auto* vlan = dynamic_cast<ModuleUsesVlanInterfaceMixin*>(module);
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(vlan->GetPacketStreamBaseInterfaceName(), "eth1");
  EXPECT_EQ(vlan->GetPacketStreamVlanName(0), "eth1.1");
}

TEST_F(AztechDriverTest, TakesEveryCatalogueSettingOnTheCommandEndpoint) {
  kv::lmd::PhysicalLayerSelection selection;
  std::set<int> modulation, annex, capability;
  driver->Constants().GetPhysicalLayerDefaults(selection, modulation, annex, capability);
  auto configure = [&](int sel, const std::set<int>& m, const std::set<int>& a, const std::set<int>& c) {
    return Ask([&](Packer& p) {
      p.pack_int(20).pack_int(sel);
      PackSet(p, m);
      PackSet(p, a);
      PackSet(p, c);
    });
  };
  EXPECT_EQ(configure(selection, modulation, annex, capability), "true");

  std::vector<PhysicalLayerParameter> entries;
  driver->Constants().GetAllPhysicalLayerParameters(0, entries);
  for (const PhysicalLayerParameter& e : entries)
    EXPECT_EQ(configure(0, {e.Value()}, {2}, {}), "true") << e.Title();
  driver->Constants().GetAllPhysicalLayerParameters(1, entries);
  for (const PhysicalLayerParameter& e : entries)
    EXPECT_EQ(configure(0, {5}, {e.Value()}, {}), "true") << e.Title();
  driver->Constants().GetAllPhysicalLayerParameters(2, entries);
  for (const PhysicalLayerParameter& e : entries)
    EXPECT_EQ(configure(0, modulation, annex, {e.Value()}), "true") << e.Title();

  CaptureStdout out;
  // G.992.4 is not offered and is refused; so is a line without modulation.
  EXPECT_EQ(configure(0, {4}, {2}, {}), "false");
  EXPECT_EQ(configure(0, {}, {2}, {}), "false");
  // Annex M only goes with ADSL2 and ADSL2+.
  EXPECT_EQ(configure(0, {1}, {1}, {}), "false");
  EXPECT_EQ(out.Count("ASSERT FAILED"), 0u);
  // The module has one selection only.
  EXPECT_EQ(configure(1, modulation, annex, capability), "false");
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
}

// ---- notifications

TEST_F(AztechDriverTest, PublishesTimeoutsWithTheSocketIndex) {
  driverLoop.Run([&] { driver->SocketHandlerUnexpectedTimeout(&driver->GetSocketHandler()); });
  EXPECT_EQ(Notification(), "3 0");
  driverLoop.Run([&] { driver->SocketHandlerUnexpectedTimeout(nullptr); });
  EXPECT_EQ(Notification(), "3 1");
}

// ---- the channel to the module

class AztechChannelTest : public AztechDriverTest {
 protected:
  // The module's side of the link in a namespace of its own, for the
  // whole suite; put back afterwards, so the sandbox's veth pair is as it
  // was.
  static void SetUpTestSuite() {
    // Only inside the sandbox: never touch the machine's own interfaces.
    if (if_nametoindex("eth1-peer") == 0) return;
    const std::string ns = kModuleNamespace;
    networkReady = Shell("ip netns add " + ns) && Shell("ip link set eth1-peer netns " + ns) &&
                   Shell("ip -n " + ns + " link set lo up") &&
                   Shell("ip -n " + ns + " addr add 10.255.255.253/30 dev eth1-peer") &&
                   Shell("ip -n " + ns + " link set eth1-peer up") &&
                   Shell("ip addr add 10.255.255.254/30 dev eth1");
  }

  static void TearDownTestSuite() {
    const std::string ns = kModuleNamespace;
    Shell("ip -n " + ns + " link set eth1-peer netns 1 2>/dev/null");
    Shell("ip netns del " + ns + " 2>/dev/null");
    Shell("ip addr flush dev eth1 2>/dev/null");
    Shell("ip addr flush dev eth1-peer 2>/dev/null");
    Shell("ip link set eth1-peer up 2>/dev/null");
    networkReady = false;
  }

  void SetUp() override {
    ASSERT_TRUE(networkReady) << "the module namespace needs the sandbox: run inside tests/sandbox/run";
    record = ipc.Endpoint("module.record").substr(6);
    AztechDriverTest::SetUp();
  }

  void TearDown() override {
    AztechDriverTest::TearDown();
    StopModule();
  }

  // Starts the stand-in module in its namespace and waits until it listens.
  void StartModule() {
    module = aztech_test::StartSimulatedModule({"--host", "10.255.255.253", "--port", "2023", "--record", record});
    ASSERT_GT(module, 0);
    ASSERT_TRUE(WaitFor("listen")) << Record();
  }

  void StopModule() { aztech_test::StopSimulatedModule(module); }

  std::string Record() {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool WaitFor(const std::string& line, int limitMs = 10000) {
    return WaitUntil([&] { return ("\n" + Record()).find("\n" + line + "\n") != std::string::npos; },
                     std::chrono::milliseconds(limitMs));
  }

  static bool networkReady;
  std::string record;
  pid_t module = -1;
  // Outlives the driver, which may still hold it when a check fails.
  ExecuteRemoteCommand command{"adsl info --show"};
};

bool AztechChannelTest::networkReady = false;

TEST_F(AztechChannelTest, SelfTestOfTheChannelNeedsTheModulePort) {
  bool passed = true;
  CaptureStdout out;
  driverLoop.Run([&] { passed = driver->GetSocketManager().POST(); });
  EXPECT_FALSE(passed);
  EXPECT_EQ(out.Count("SocketIO AztechApp: POST failed"), 1u) << out.Text();

  StartModule();
  driverLoop.Run([&] { passed = driver->GetSocketManager().POST(); });
  EXPECT_TRUE(passed);
  EXPECT_TRUE(WaitFor("connect 1"));
  EXPECT_TRUE(WaitFor("close 1"));
}

TEST_F(AztechChannelTest, ChannelOpensToTheModuleAndCarriesItsPackets) {
  StartModule();
  driverLoop.Run([&] { driver->GetSocketManager().Start(); });
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  ASSERT_TRUE(WaitFor("connect 1")) << Record();

  // A command queued behind the initial conversation runs over the channel
  // well before that conversation's 10 s wait would end: the module's hello
  // ended it. The command's final packet ends the command.
  bool queued = false;
  driverLoop.Run([&] {
    queued = driver->GetSocketHandler().GetSocketIO()->ConversationAppend(&command,
                                                                          kv::socket::SocketIOPriorityNormal);
  });
  ASSERT_TRUE(queued);
  EXPECT_TRUE(WaitFor("rx 1 6300116164736c20696e666f202d2d73686f7700", 5000)) << Record();
  EXPECT_TRUE(WaitUntil([&] {
    bool busy = true;
    driverLoop.Run([&] { busy = driver->GetSocketHandler().GetSocketIO()->ConversationQueued(&command); });
    return !busy;
  }));

  // Module command 5 reopens the channel.
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(5); }), "true");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" false true");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  EXPECT_TRUE(WaitFor("close 1"));
  EXPECT_TRUE(WaitFor("connect 2"));

  // The information requests of the new connect run; the stop waits for
  // the running one, which the module answers.
  unsigned next = 1;
  EXPECT_TRUE(WaitUntil([&] {
    driverLoop.Run([&] { next = driver->GetSocketManager().Stop(); });
    return next == 0;
  }));
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" false true");
  EXPECT_TRUE(WaitFor("close 2"));
  // The hello ended the initial conversation before its version request:
  // the first request is the essential information's MAC read.
  const std::string record = Record();
  const std::string::size_type first = record.find("rx 1 ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(record.compare(first, record.find('\n', first) - first,
                           "rx 1 63001c636174202f70726f632f6e7672616d2f426173654d61634164647200"),
            0)
      << record;
}

// A channel opener handed to the driver replaces its own TCP opener: here
// one to a listener on loopback.
class AztechOwnOpenerTest : public AztechDriverTest {
 protected:
  void SetUp() override {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listenFd, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listenFd, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    opener.reset(new kv::socket::utils::TCPInitiatorFd("127.0.0.1", ntohs(address.sin_port)));
    channel = opener.get();
    AztechDriverTest::SetUp();
  }
  void TearDown() override {
    AztechDriverTest::TearDown();
    if (listenFd >= 0) close(listenFd);
  }

  int listenFd = -1;
  std::unique_ptr<kv::socket::utils::TCPInitiatorFd> opener;
};

TEST_F(AztechOwnOpenerTest, ChannelGoesThroughTheGivenOpener) {
  driverLoop.Run([&] { driver->GetSocketManager().Start(); });
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  pollfd ready = {listenFd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  const int peer = accept(listenFd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "h\0\0", 3), 3);
  // The information requests of the connect are answered with final
  // packets, so that the running one ends and the channel can stop.
  unsigned next = 1;
  ASSERT_TRUE(WaitUntil([&] {
    pollfd request = {peer, POLLIN, 0};
    char buffer[256];
    if (poll(&request, 1, 0) == 1 && read(peer, buffer, sizeof buffer) > 0 && write(peer, "f\0\0", 3) != 3)
      return false;
    driverLoop.Run([&] { next = driver->GetSocketManager().Stop(); });
    return next == 0;
  }));
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" false true");
  // The peer sees the close (a reset when the hello was still unread).
  char byte;
  const ssize_t got = read(peer, &byte, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
  close(peer);
}

}  // namespace
