// The network-interface-manager client: each request's elements byte for
// byte as the simulated "Interface" receives them, the replies it accepts,
// the bad-reply lines, and the interface numbering.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "handler-helpers.h"
#include "messaging/interface-messages.h"
#include "messaging/mac-address.h"

namespace kv_test {
namespace {

namespace ifm = kv::orn::interface::messages;
using kv::orn::interface::interface_class;
using kv::orn::interface::interfaces;

// Lets the tables name interfaces by plain number, including numbers the code is expected to
// refuse, such as -1 or 50.
interfaces If(int id) { return static_cast<interfaces>(id); }
const interface_class kClass5 = static_cast<interface_class>(5);

// A raw string's bytes in hex (fix raw: shorter than 32 bytes).
std::string S(const std::string& text) {
  // The msgpack header of a short raw string is 0xa0 plus its length, so "a" becomes a1 61 and 31
  // characters give bf. At 32 the sum reaches c0, which is no longer a string header, hence the
  // limit. The buffer holds exactly two digits and the terminator.
  char head[3];
  std::snprintf(head, sizeof head, "%02x", 0xa0 + static_cast<unsigned>(text.size()));
  return head + LowerHex(text.data(), text.size());
}

// Each test gets its own bus, loop and connected handler. The test body runs on the test's thread
// and calls the blocking requests from there, while the handler lives on the loop's thread.
class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is built on the loop's thread, and the next line already dereferences the
    // pointer, so Run has to finish the lambda before it returns.
    loop.Run([&] { handler = new TestRelayHandler(log, *loop, context, bus.Base()); });
    // The name bound here is the source that the bus records for each request. If this assertion
    // fails, the test body is skipped but TearDown still runs.
    ASSERT_TRUE(handler->Bind("lmd-test"));
    WaitUntilConnected(bus, loop, *handler, log);
  }
  void TearDown() override {
    // Deletion also happens on the loop's thread, and it has to come before the members are
    // destroyed, because the handler holds references to the log, the loop's thread and the
    // context.
    loop.Run([&] { delete handler; });
  }

  // Takes a JSON array of replies, each itself an array of elements: [[true, 7]] is one reply with
  // two elements.
  void Script(const std::string& replies) {
    bus.Call(R"({"cmd": "script", "service": "Interface", "replies": )" + replies + "}");
  }

  // Members are destroyed in reverse order, so the loop goes first, while the log, the context and
  // the bus that its callbacks may use still exist.
  kvtest::FakeBus bus;
  zmq::context_t context;
  EventLog log;
  Loop loop;
  TestRelayHandler* handler = nullptr;
};

// One client call with the elements it must put on the wire, each as the hex of its full msgpack
// encoding and in sending order, and the line it prints for an unusable reply, without the
// newline.
struct RequestCase {
  const char* name;
  std::function<bool(ifm::Relay&)> call;
  std::vector<std::string> elements;
  const char* badReply;
};

// Integers take the shortest msgpack form: 52 is the single byte 34, 200 is cc c8, 300 is cd 01 2c
// and 0x80000000 is ce 80 00 00 00, so it must not turn negative. The byte c3 is true.
std::vector<RequestCase> Requests() {
  const std::string id52 = "34";
  return {
      {"GetInterfaceName", [](ifm::Relay& h) { std::string n; return ifm::GetInterfaceName(h, If(52), n); },
       {S("GetInterfaceName"), id52}, "Interfaces: Get Interface Name - BAD MESSAGE RECIEVED"},
      {"RekeyInterface", [](ifm::Relay& h) { return ifm::RekeyInterface(h, If(52), If(53)); },
       {S("RekeyInterface"), id52, "35"}, "Interfaces: Rekey Interface - BAD MESSAGE RECIEVED"},
      {"RegisterBasicInterface", [](ifm::Relay& h) { return ifm::RegisterBasicInterface(h, "a", "b", If(20), kClass5); },
       {S("RegisterBasicInterface"), "14", S("a"), S("b"), "05"},
       "Interfaces: Register Basic Interface - BAD MESSAGE RECIEVED"},
      {"DeleteInterface", [](ifm::Relay& h) { return ifm::DeleteInterface(h, If(52)); },
       {S("DeleteInterface"), id52}, "Interfaces: Delete Interface - BAD MESSAGE RECIEVED"},
      {"RegisterEthernet without a link address",
       [](ifm::Relay& h) { return ifm::RegisterEthernet(h, "VDSLBase", "eth1", If(52), ""); },
       {S("RegisterEthernet"), id52, S("VDSLBase"), S("eth1"), "c3"},
       "Interfaces: Register Ethernet - BAD MESSAGE RECIEVED"},
      {"RegisterEthernet with a link address",
       [](ifm::Relay& h) { return ifm::RegisterEthernet(h, "VDSLBase", "eth1", If(52), "00:11:22:33:44:55"); },
       {S("RegisterEthernet"), id52, S("VDSLBase"), S("eth1"), "c3", S("00:11:22:33:44:55")},
       "Interfaces: Register Ethernet - BAD MESSAGE RECIEVED"},
      {"DisableInterface", [](ifm::Relay& h) { return ifm::DisableInterface(h, If(52)); },
       {S("SetMode"), id52, S("om_disabled")}, "Interfaces: Disable Interface - BAD MESSAGE RECIEVED"},
      {"StartStaticInterface",
       [](ifm::Relay& h) { return ifm::StartStaticInterface(h, If(52), "0.0.0.0", "0.0.0.0", "0.0.0.0"); },
       {S("SetMode"), id52, S("om_static_ip"), "c3", S("0.0.0.0"), S("0.0.0.0"), S("0.0.0.0")},
       "Interfaces: Start Static Interface - BAD MESSAGE RECIEVED"},
      {"StartStaticP2PInterface",
       [](ifm::Relay& h) { return ifm::StartStaticP2PInterface(h, If(52), "10.0.0.1", "10.0.0.2"); },
       {S("SetMode"), id52, S("om_static_ip"), "c3", S("10.0.0.1"), S("255.255.255.255"), S("10.0.0.2"), "c3"},
       "Interfaces: Start Static Interface - BAD MESSAGE RECIEVED"},
      {"StartDHCPInterface without text", [](ifm::Relay& h) { return ifm::StartDHCPInterface(h, If(52), ""); },
       {S("SetMode"), id52, S("om_dhcp")}, "Interfaces: Start DHCP Interface - BAD MESSAGE RECIEVED"},
      {"StartDHCPInterface with text", [](ifm::Relay& h) { return ifm::StartDHCPInterface(h, If(52), "host"); },
       {S("SetMode"), id52, S("om_dhcp"), S("host")}, "Interfaces: Start DHCP Interface - BAD MESSAGE RECIEVED"},
      {"RegisterVLAN", [](ifm::Relay& h) { return ifm::RegisterVLAN(h, "eth1.300", If(40), 300, If(52), kClass5); },
       {S("RegisterVLAN"), "28", S("eth1.300"), "cd012c", id52, "05"}, "Register VLAN - BAD MESSAGE RECIEVED"},
      {"RegisterVLAN above 2^31",
       [](ifm::Relay& h) { return ifm::RegisterVLAN(h, "v", If(40), 0x80000000u, If(52), kClass5); },
       {S("RegisterVLAN"), "28", S("v"), "ce80000000", id52, "05"}, "Register VLAN - BAD MESSAGE RECIEVED"},
      {"AddInterfaceToBridge", [](ifm::Relay& h) { return ifm::AddInterfaceToBridge(h, If(52), If(200)); },
       {S("AddInterfaceToBridge"), id52, "ccc8"}, "Interfaces: Add Interface To Bridge - BAD MESSAGE RECIEVED"},
      {"RemoveInterfaceFromBridge", [](ifm::Relay& h) { return ifm::RemoveInterfaceFromBridge(h, If(52), If(200)); },
       {S("RemoveInterfaceFromBridge"), id52, "ccc8"},
       "Interfaces: Remove Interface From Bridge - BAD MESSAGE RECIEVED"},
  };
}

TEST_F(InterfaceTest, EachRequestsElementsAsTheManagerReceivesThem) {
  // With no scripted replies, each request gets the default. GetInterfaceName needs the string
  // after the boolean; the other calls must tolerate it as a surplus element.
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": [true, "eth1"]})");
  for (const RequestCase& c : Requests()) {
    SCOPED_TRACE(c.name);
    // Drops the record of the previous case, so that the count of one below covers this request
    // alone.
    bus.Clear();
    CaptureStdout out;
    EXPECT_TRUE(c.call(*handler));
    std::vector<kvtest::BusRecord> records = bus.RecordList("Interface");
    // Must be fatal, since the following lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].elementsHex, c.elements);
    EXPECT_EQ(records[0].source, "lmd-test");
    EXPECT_NE(records[0].correlator, 0u);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST_F(InterfaceTest, EachRequestPrintsItsBadReplyLine) {
  // An empty reply lacks even the leading boolean that each call needs, so one default makes the
  // whole table fail.
  bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": []})");
  for (const RequestCase& c : Requests()) {
    SCOPED_TRACE(c.name);
    CaptureStdout out;
    EXPECT_FALSE(c.call(*handler));
    // Comparing the whole output also proves that the line is printed once and nothing else with
    // it.
    EXPECT_EQ(out.Text(), std::string(c.badReply) + "\n");
  }
}

// Separates a refusal from a malformed reply: [false] gives false silently, while [1] and ["true"]
// give false with the bad-reply line because neither is converted to a boolean. Elements after the
// boolean are ignored.
TEST_F(InterfaceTest, LeadingBoolReplies) {
  struct Case {
    const char* reply;
    bool result;
    bool badLine;
  };
  const std::vector<Case> cases = {
      {"[true]", true, false},     {"[true, 7]", true, false}, {"[false]", false, false},
      {"[1]", false, true},        {"[]", false, true},        {R"(["true"])", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Script(std::string("[") + c.reply + "]");
    CaptureStdout out;
    EXPECT_EQ(ifm::DeleteInterface(*handler, If(52)), c.result);
    EXPECT_EQ(out.Text(), c.badLine ? "Interfaces: Delete Interface - BAD MESSAGE RECIEVED\n" : "");
  }
}

// Both elements must be present, in order and of the right type. The name is written even when the
// boolean is false, so [false, "none"] returns false yet stores "none"; a malformed reply leaves
// the caller's string alone.
TEST_F(InterfaceTest, GetInterfaceNameNeedsABoolAndAString) {
  struct Case {
    const char* reply;
    bool result;
    const char* name;
    bool badLine;
  };
  const std::vector<Case> cases = {
      {R"([true, "ppp0"])", true, "ppp0", false},
      {R"([false, "none"])", false, "none", false},
      {"[true]", false, "unchanged", true},
      {"[false]", false, "unchanged", true},
      {"[true, 7]", false, "unchanged", true},
      {R"(["ppp0", true])", false, "unchanged", true},
      {"[]", false, "unchanged", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The outer brackets turn the case's elements into a script of a single reply, used up by the
    // one request below.
    Script(std::string("[") + c.reply + "]");
    CaptureStdout out;
    std::string name = "unchanged";
    EXPECT_EQ(ifm::GetInterfaceName(*handler, If(52), name), c.result);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(out.Text(), c.badLine ? "Interfaces: Get Interface Name - BAD MESSAGE RECIEVED\n" : "");
  }
}

TEST_F(InterfaceTest, OnTheHandlersOwnThreadARequestIsRefusedAtOnce) {
  CaptureStdout out;
  // Starts as true so that the false expected below can only come from the call.
  bool result = true;
  loop.Run([&] { result = ifm::DeleteInterface(*handler, If(52)); });
  EXPECT_FALSE(result);
  // The refusal prints the same line as a bad reply although no reply was involved. Counting the
  // line, instead of comparing the whole output, leaves room for other text.
  EXPECT_EQ(out.Count("Interfaces: Delete Interface - BAD MESSAGE RECIEVED"), 1u);
  // The request must not reach the bus at all, so a caller on this thread gets false without any
  // effect on the manager.
  EXPECT_TRUE(bus.RecordList("Interface").empty());
}

TEST_F(InterfaceTest, WithNoManagerARequestFailsAfterFifteenSeconds) {
  // Without the service nobody answers, so the call can end only by its own timeout.
  bus.Call(R"({"cmd": "remove", "service": "Interface"})");
  CaptureStdout out;
  const auto start = Clock::now();
  EXPECT_FALSE(ifm::RegisterEthernet(*handler, "VDSLBase", "eth1", If(52), ""));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The lower bound shows that the call really waited, with half a second of tolerance; the upper
  // bound leaves five seconds for a slow machine.
  EXPECT_GE(seconds, 14.5);
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(out.Text(), "Interfaces: Register Ethernet - BAD MESSAGE RECIEVED\n");
}

// An offset may not lead out of the base's range: 15 + 4 gives 19, but 15 + 5 is refused although
// 20 is itself a valid base. Bases such as 0, 50 and 201 are refused even with offset 0. The
// number 200 is both the last of the range from 100 and the base for 201 to 205.
TEST(InterfaceNumbering, OffsetsWithinEachClass) {
  struct Case {
    int base;
    unsigned offset;
    int id;  // 0: refused
  };
  const std::vector<Case> cases = {
      {15, 0, 15},  {15, 4, 19},  {15, 5, 0},    {20, 0, 20},   {20, 9, 29},  {20, 10, 0},
      {30, 9, 39},  {30, 10, 0},  {40, 9, 49},   {40, 10, 0},   {52, 0, 52},  {52, 7, 59},
      {52, 8, 0},   {100, 0, 100}, {100, 100, 200}, {100, 101, 0}, {200, 1, 201}, {200, 5, 205},
      {200, 6, 0},  {50, 0, 0},   {0, 0, 0},     {-1, 1, 0},    {201, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + "+" + std::to_string(c.offset));
    // A marker that no case yields, to show that a refusal leaves the output argument untouched.
    interfaces id = If(-7);
    EXPECT_EQ(kv::orn::interface::InterfaceOffset(If(c.base), c.offset, id), c.id != 0);
    EXPECT_EQ(static_cast<int>(id), c.id != 0 ? c.id : -7);
  }
}

// Interface 100 has the key 7 and maps back from it, while other numbers such as 101 are their own
// key. Since 7 also unmaps to 7, unmapping is not one to one.
TEST(InterfaceNumbering, MappingKeys) {
  EXPECT_EQ(kv::orn::interface::UnMapInterfaces(If(100)), 7);
  EXPECT_EQ(kv::orn::interface::UnMapInterfaces(If(7)), 7);
  EXPECT_EQ(kv::orn::interface::UnMapInterfaces(If(101)), 101);
  struct Case {
    int key;
    int id;
    bool printed;
  };
  // Keys 8 and 14 are returned unchanged but reported as unknown; 0, 15 and 100 are returned
  // unchanged in silence. Only 1 and 7 change, to 40 and 100.
  const std::vector<Case> cases = {{0, 0, false},  {1, 40, false}, {7, 100, false}, {8, 8, true},
                                   {14, 14, true}, {15, 15, false}, {100, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CaptureStdout out;
    EXPECT_EQ(static_cast<int>(kv::orn::interface::ReMapInterfaces(c.key, "f.cpp", "Fn")), c.id);
    EXPECT_EQ(out.Text(), c.printed ? "IFACES: file: f.cpp, function Fn is mapping unknown key " +
                                          std::to_string(c.key) + "\n"
                                    : "");
  }
}

// Pins the numbers, so reordering the enumerators fails here. Note that "not up" is 2, hence a
// state used as a plain condition would count it as true.
TEST(InterfaceNumbering, ServiceStates) {
  EXPECT_EQ(static_cast<int>(kv::orn::service_not_runnable), 0);
  EXPECT_EQ(static_cast<int>(kv::orn::service_up), 1);
  EXPECT_EQ(static_cast<int>(kv::orn::service_not_up), 2);
}

TEST(MacAddress, SetFromTextAndIncrement) {
  using kv::orn::interface::MacAddress;
  MacAddress mac;
  const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(mac.Address(), zero, 6), 0);
  struct Case {
    const char* text;
    bool accepted;
  };
  // Six pairs of hex digits in either case, separated by colons, are required; text after the
  // sixth pair is ignored. A blank does not stand in for a digit.
  const std::vector<Case> cases = {{"00:1a:2B:3c:4d:5e", true}, {"00:1a:2B:3c:4d:5e:trailing", true},
                                   {"00:1a:2B:3c:4d:5", false}, {"00-1a-2B-3c-4d-5e", false},
                                   {"0g:1a:2B:3c:4d:5e", false}, {" 0:1a:2B:3c:4d:5e", false}};
  const unsigned char parsed[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MacAddress m;
    // A recognisable earlier address, to show that rejected text changes none of the bytes.
    const unsigned char before[6] = {1, 2, 3, 4, 5, 6};
    m.Set(before);
    EXPECT_EQ(m.Set(std::string(c.text)), c.accepted);
    EXPECT_EQ(std::memcmp(m.Address(), c.accepted ? parsed : before, 6), 0);
  }
  // The last byte is the least significant: adding one to ff ff at the end clears both and carries
  // into the fourth byte.
  const unsigned char carry[6] = {0x00, 0x00, 0x00, 0x00, 0xff, 0xff};
  const unsigned char carried[6] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  mac.Set(carry);
  EXPECT_TRUE(mac.Increment());
  EXPECT_EQ(std::memcmp(mac.Address(), carried, 6), 0);
  // The highest address wraps round to all zeros, and Increment still reports success.
  const unsigned char top[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  mac.Set(top);
  EXPECT_TRUE(mac.Increment());
  EXPECT_EQ(std::memcmp(mac.Address(), zero, 6), 0);
}

}  // namespace
}  // namespace kv_test
