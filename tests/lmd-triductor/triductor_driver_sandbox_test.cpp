// The Triductor driver as main builds it, inside the sandbox: its command
// endpoint "ipc:///var/run/triductor.ipc" asked with a REQ socket, its
// notification endpoint "ipc:///var/run/triductor.notify.ipc" read with a
// SUB socket, and its two channels on the veth eth1, whose other end
// eth1-peer stands in for the DSL chip.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "lmd-triductor/lmd-triductor.h"
#include "messaging/event-loop-helpers.h"
#include "socket/ethernet-frame-socket-fd.h"
#include "socket/socket-utils.h"
#include "support/hex-bytes.h"
#include "support/monitor-log.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"

namespace {

using kv::lmd::module::triductor::Triductor;
using kv::socket::CReply;
using kv::socket::SocketHandler;
using kv_test::CaptureStdout;
using kv_test::Loop;
using kvtest::Hex;
using kvtest::ToHex;

const char kCommandEndpoint[] = "ipc:///var/run/triductor.ipc";
const char kNotificationEndpoint[] = "ipc:///var/run/triductor.notify.ipc";
const char kCommandPath[] = "/run/triductor.ipc";
const char kNotificationPath[] = "/run/triductor.notify.ipc";
const char kLink[] = "/etc/g2_cpe.bin";
const char kChipMac[] = "06 05 04 03 02 01";

// Socket state changes as published: kind 2, index, name, connected, changed.
const char kControlUp[] = "02 00 AA 54 72 69 43 6F 6E 74 72 6F 6C C3 C3";
const char kControlDown[] = "02 00 AA 54 72 69 43 6F 6E 74 72 6F 6C C2 C3";
const char kDiagnosticUp[] = "02 01 A7 54 72 69 44 69 61 67 C3 C3";
const char kDiagnosticDown[] = "02 01 A7 54 72 69 44 69 61 67 C2 C3";
const char kRestart[] = "04";

// Command 20 with the driver's defaults: selection 0, ADSL {4, 10}, VDSL
// {0, 1, 2, 10, 12, 13}, capabilities {0, 1}.
const char kDefaultSettings[] = "14 00 92 04 0A 96 00 01 02 0A 0C 0D 92 00 01";

// The lines of the driver's own logger among `lines`.
std::string DriverLines(const std::string& lines) {
  std::string out;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    end = end == std::string::npos ? lines.size() : end + 1;
    if (lines.compare(at, 11, "Triductor: ") == 0) out += lines.substr(at, end - at);
    at = end;
  }
  return out;
}

// Frames of one EtherType arriving on eth1-peer: the chip's end of a channel.
class ChipSide {
 public:
  explicit ChipSide(unsigned short etherType) : fd(socket(AF_PACKET, SOCK_RAW, htons(etherType))) {
    EXPECT_GE(fd, 0) << strerror(errno);
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(etherType);
    address.sll_ifindex = static_cast<int>(if_nametoindex("eth1-peer"));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~ChipSide() { close(fd); }
  ChipSide(const ChipSide&) = delete;
  ChipSide& operator=(const ChipSide&) = delete;

  // The next whole frame as hex; empty when none came within 5 s.
  std::string Receive() {
    char frame[2048];
    const ssize_t n = recv(fd, frame, sizeof frame, 0);
    return n <= 0 ? std::string() : ToHex(std::string(frame, static_cast<size_t>(n)));
  }

  // Answers the frame given as hex with payload, from the chip's address.
  void Reply(const std::string& frameHex, const std::string& payload) {
    const std::string request = Hex(frameHex);
    std::string reply = request.substr(6, 6) + request.substr(0, 6) + request.substr(12, 2) + payload;
    reply.resize(std::max<size_t>(reply.size(), 60), '\0');
    EXPECT_EQ(static_cast<ssize_t>(reply.size()), send(fd, reply.data(), reply.size(), 0)) << strerror(errno);
  }

 private:
  int fd;
};

// One request on a channel, whose reply never comes: its timeout is not
// handled, which the engine reports as unexpected.
class UnansweredRequest : public kv::socket::ConversationIf {
 public:
  UnansweredRequest(const std::string& name, const std::string& request) : name(name), request(request) {}

  void ConversationStart(std::string& tx, unsigned& timeoutMs) override {
    tx = request;
    timeoutMs = 50;
  }
  CReply ConversationProcessReply(const std::string&, std::string&, unsigned&) override {
    return kv::socket::CReplyNotConsumed;
  }
  CReply ConversationTimeout(std::string&, unsigned&) override { return kv::socket::CReplyNotConsumed; }
  void ConversationStop(bool) override {}
  const std::string& Name() const override { return name; }

 private:
  std::string name;
  std::string request;
};

// The process's bus handler, as main has one: replies go to their callbacks.
class BusHandler : public kv::utils::message::MessageHandlerWithRelay {
 public:
  BusHandler(kv::utils::eThread::EventThread& thread, zmq::context_t& context, const std::string& base)
      : MessageHandlerWithRelay(false, thread, context, base) {}

  void ProcessMessage(kv::utils::message::ReplyCallbackIf* callback,
                      const kv::utils::message::Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

class TriductorDriver : public testing::Test {
 protected:
  void SetUp() override {
    unlink(kLink);
    log.Take();
    busLoop.Run([&] {
      handler = new BusHandler(*busLoop, context, "ipc://" + busDir.path() + "/ornEndpoint");
    });
    ASSERT_TRUE(Build());
    ConnectClient();

    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.connect(kNotificationEndpoint);
    // The subscription takes a moment to reach the publisher: mark until a
    // marker arrives, then read up to the last one.
    subscriber.set(zmq::sockopt::rcvtimeo, 10);
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
      Mark();
      zmq::message_t message;
      joined = subscriber.recv(message).has_value();
    }
    ASSERT_TRUE(joined) << "the subscriber never joined";
    subscriber.set(zmq::sockopt::rcvtimeo, 5000);
    Published();
  }

  void TearDown() override {
    if (driver) {
      driverLoop.Run([&] {
        driver->GetSocketManager().Stop();
        delete driver;
      });
    }
    busLoop.Run([&] { delete handler; });
    unlink(kLink);
  }

  // Makes the driver on its event thread, as main does; false when the
  // constructor threw.
  bool Build() {
    bool built = false;
    driverLoop.Run([&] {
      try {
        driver = new Triductor("DSL", "DSL", "ppp0", *driverLoop, *handler);
        built = true;
      } catch (const zmq::error_t&) {
        driver = nullptr;
      }
    });
    return built;
  }

  // A new REQ socket on the command endpoint. One that was connected to an
  // earlier driver may not have seen that driver's socket close yet, and
  // would hand its next request to the closing socket, which drops it.
  void ConnectClient() {
    client = zmq::socket_t(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 5000);
    client.set(zmq::sockopt::req_relaxed, 1);
    client.set(zmq::sockopt::req_correlate, 1);
    client.connect(kCommandEndpoint);
  }

  // Sends the request given as hex to the command endpoint; the reply as
  // hex, or "no reply".
  std::string Ask(const std::string& request) {
    client.send(zmq::buffer(Hex(request)), zmq::send_flags::none);
    zmq::message_t reply;
    if (!client.recv(reply)) return "no reply";
    return ToHex(reply.to_string());
  }

  // The notifications published since the last call, as hex. A marker
  // published through the driver after them ends the reading, so that
  // "nothing" is a sure answer.
  std::vector<std::string> Published() {
    const std::string marker = Mark();
    std::vector<std::string> messages;
    for (;;) {
      zmq::message_t message;
      if (!subscriber.recv(message)) {
        ADD_FAILURE() << "the marker did not arrive";
        return messages;
      }
      const std::string bytes = message.to_string();
      if (bytes.find(marker) != std::string::npos) return messages;
      if (bytes.find("marker ") != std::string::npos) continue;
      messages.push_back(ToHex(bytes));
    }
  }

  // Collects notifications until all of `wanted` have come, at most 5 s.
  std::vector<std::string> PublishedUntil(const std::vector<std::string>& wanted) {
    std::vector<std::string> all;
    const auto end = kv_test::Clock::now() + std::chrono::seconds(5);
    for (;;) {
      for (const std::string& m : Published()) all.push_back(m);
      bool complete = true;
      for (const std::string& w : wanted)
        if (std::find(all.begin(), all.end(), w) == all.end()) complete = false;
      if (complete || kv_test::Clock::now() > end) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Publishes, through the driver's observer, the state change of a
  // stand-in handler named "marker <n>"; returns the name.
  std::string Mark() {
    const std::string name = "marker " + std::to_string(++markers);
    driverLoop.Run([&] {
      SocketHandler stand_in(name, markerDebug, *driverLoop, *driver, false, false, false, markerPacketiser,
                             markerChannel, nullptr, context);
      driver->SocketHandlerConnectionStateChange(&stand_in, false, false);
    });
    return name;
  }

  void StartChannels() {
    driverLoop.Run([&] { driver->GetSocketManager().Start(); });
    const std::vector<std::string> up = PublishedUntil({kControlUp, kDiagnosticUp});
    EXPECT_EQ(2u, up.size());
    EXPECT_NE(std::find(up.begin(), up.end(), kControlUp), up.end());
    EXPECT_NE(std::find(up.begin(), up.end(), kDiagnosticUp), up.end());
  }

  // The line-status poll starts on "TriControl" as soon as it is up, and no
  // chip answers it here: once its request is out, the clock is moved past
  // its reply timeout, which ends it and is published as the channel's
  // timeout. The channels are then the test's.
  //
  // Before it come the serial number's write (SetVal 62, empty) and the
  // software version's read (GetVal 32): the chip answers both, so that
  // they succeed and stay quiet.
  void EndFirstPoll(ChipSide& control) {
    std::string frame = control.Receive();
    ASSERT_GE(frame.size(), 36u) << frame;
    EXPECT_EQ("88 89 07 00 04 00 00 00 00 00 3E", frame.substr(36));
    control.Reply(frame, Hex("08 00 01 00 00 00"));
    frame = control.Receive();
    ASSERT_GE(frame.size(), 36u) << frame;
    EXPECT_EQ("88 89 05 00 04 00 01 00 00 00 20", frame.substr(36));
    control.Reply(frame, Hex("06 00 2C 00 01 00 00 00 20 54") + std::string(39, '\0'));
    frame = control.Receive();
    ASSERT_GE(frame.size(), 36u) << frame;
    EXPECT_EQ(kChipMac, frame.substr(0, 17));
    EXPECT_EQ("88 89 05 00 04 00 02 00 00 00 10", frame.substr(36));
    kv::utils::eThread::SetClockOffsetMilliSeconds(10000);
    driverLoop.Run([] {});
    EXPECT_EQ(std::vector<std::string>{"03 00"}, PublishedUntil({"03 00"}));
  }

  zmq::context_t context{1};
  kvtest::TempDir busDir{"kv-tridrv"};
  kvtest::MonitorLog log;
  Loop busLoop;
  Loop driverLoop;
  BusHandler* handler = nullptr;
  Triductor* driver = nullptr;
  zmq::socket_t client{context, zmq::socket_type::req};
  zmq::socket_t subscriber{context, zmq::socket_type::sub};
  unsigned markers = 0;
  const bool markerDebug = false;
  kv::socket::utils::AllDataPacketiser markerPacketiser;
  unsigned char markerMac[6] = {2, 0, 0, 0, 0, 1};
  kv::socket::utils::EthernetFrameSocketFd markerChannel{"eth1", markerMac, 0x88B5};
  UnansweredRequest controlRequest{"control probe", "control probe"};
  UnansweredRequest diagnosticRequest{"diagnostic probe", "diagnostic probe"};
};

TEST_F(TriductorDriver, ModuleCommandsOfTheDriver) {
  struct Row {
    const char* what;
    const char* request;
    const char* reply;
    const char* printed;  // everything the command prints
  };
  const Row rows[] = {
      {"firmware mode of a new driver", "16", "C3 00", ""},
      {"self test", "02", "C3 02 AC 54 65 73 74 20 53 74 61 72 74 65 64", ""},
      {"state", "04", "C3", "DSL: Module power is off\n"},
      {"session of packet index 0", "06 00 C3", "C3", ""},
      {"session of packet index 1", "06 01 C3", "C2", ""},
      {"session down of packet index 1", "06 01 C2", "C2", ""},
      {"packet index 0", "08 00 90", "C3", ""},
      {"packet index 1", "08 01 90", "C2", ""},
      {"passthrough", "09 A1 61 A1 62", "C2", ""},
      {"serial number, a VDSL capability", "18 A6 41 42 43 31 32 33", "C3", ""},
      {"reconnect", "05", "C3", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureStdout out;
    EXPECT_EQ(row.reply, Ask(row.request));
    EXPECT_EQ(row.printed, out.Text());
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(TriductorDriver, ModuleModeIsKept) {
  struct Row {
    const char* request;
    kv::lmd::ModuleMode mode;
    bool assertion;  // circuit-switched data is not a mode of this module
  };
  const Row rows[] = {
      {"07 01", kv::lmd::ModuleModePacket, false},
      {"07 02", kv::lmd::ModuleModeCircuitSwitchedData, true},
      {"07 03", kv::lmd::ModuleModePassthrough, false},
      {"07 00", kv::lmd::ModuleModeNotConfigured, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    CaptureStdout out;
    EXPECT_EQ("C3", Ask(row.request));
    kv::lmd::ModuleMode mode = kv::lmd::ModuleModeNotConfigured;
    driverLoop.Run([&] { mode = driver->GetModuleMode(); });
    EXPECT_EQ(row.mode, mode);
    EXPECT_EQ(row.assertion, out.Text().find("ASSERT FAILED") != std::string::npos) << out.Text();
  }
}

// Command 20 after command 21 of each firmware mode: the settings the line
// configuration gets are narrowed to the modulations the mode allows.
TEST_F(TriductorDriver, PhysicalLayerSettingsNarrowedByTheFirmwareMode) {
  EXPECT_EQ("C3", Ask("03 C3"));  // debug on: the settings are logged
  log.Take();
  struct Row {
    unsigned mode;
    const char* setMode;
    const char* masks;  // as logged
    bool restart;
  };
  const Row rows[] = {
      {0, "15 00", "mask A 0x00000400, mask B 0x00010007", false},  // ADSL and VDSL
      {1, "15 01", "mask A 0x00000000, mask B 0x00000007", false},  // VDSL only
      {2, "15 02", "mask A 0x00000400, mask B 0x00010000", true},   // ADSL only, ADSL image
      {3, "15 03", "mask A 0x00000000, mask B 0x00000007", false},  // VDSL only, ADSL image
      {7, "15 07", "mask A 0x00000400, mask B 0x00010007", false},  // kept, narrows nothing
      {0, "15 00", "mask A 0x00000400, mask B 0x00010007", true},   // back to the VDSL image
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("mode " + std::to_string(row.mode));
    EXPECT_EQ("C3", Ask(row.setMode));
    EXPECT_EQ(row.restart ? std::vector<std::string>{kRestart} : std::vector<std::string>{}, Published());
    char mode[8];
    snprintf(mode, sizeof mode, "C3 %02X", row.mode);
    EXPECT_EQ(mode, Ask("16"));
    EXPECT_EQ("C3", Ask(kDefaultSettings));
    EXPECT_EQ(std::string("Triductor: debug: line settings: ") + row.masks +
                  ", profile 0xd0, bitswap 1, seamless rate adaption 1\n",
              DriverLines(log.Take()));
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(TriductorDriver, PhysicalLayerSettingsRefused) {
  EXPECT_EQ("C3", Ask("03 C3"));
  log.Take();
  struct Row {
    const char* what;
    const char* request;
    const char* printed;
  };
  const Row rows[] = {
      {"selection 1", "14 01 90 90 90", "ASSERT FAILED"},
      {"a G.Vector annex", "14 00 90 92 03 0A 90", "Failed VDSL Capabilities\nFailed ModulationAnnex Conversions\n"},
      {"a VDSL annex without a profile", "14 00 90 91 00 90", "VDSL Profile is required\n"},
      {"an ADSL value out of range", "14 00 91 0E 90 90", "Failed ADSL Capabilities\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CaptureStdout out;
    EXPECT_EQ("C2", Ask(row.request));
    EXPECT_NE(std::string::npos, out.Text().find(row.printed)) << out.Text();
    EXPECT_EQ("", DriverLines(log.Take()));
  }
}

TEST_F(TriductorDriver, SettingsAreNotLoggedWithDebugOff) {
  EXPECT_EQ("C3", Ask(kDefaultSettings));
  EXPECT_EQ("C3", Ask("03 C3"));
  EXPECT_EQ("C3", Ask("03 C2"));
  EXPECT_EQ("C3", Ask(kDefaultSettings));
  EXPECT_EQ("", DriverLines(log.Take()));
}

// Both channels open on eth1 when the socket manager starts, and close
// when it stops; each change is published with the channel's index and
// name.
TEST_F(TriductorDriver, ChannelStateChangesPublishedWithTheirIndex) {
  ChipSide control(0x8889);
  StartChannels();
  EndFirstPoll(control);
  unsigned delay = 1;
  driverLoop.Run([&] { delay = driver->GetSocketManager().Stop(); });
  EXPECT_EQ(0u, delay);
  const std::vector<std::string> down = PublishedUntil({kControlDown, kDiagnosticDown});
  EXPECT_EQ(2u, down.size());
  EXPECT_NE(std::find(down.begin(), down.end(), kControlDown), down.end());
  EXPECT_NE(std::find(down.begin(), down.end(), kDiagnosticDown), down.end());
}

// A request on each channel reaches the chip's address in a frame of the
// channel's EtherType; its unanswered timeout is published with the
// channel's index.
TEST_F(TriductorDriver, ChannelFramesAndUnexpectedTimeouts) {
  ChipSide control(0x8889);
  StartChannels();
  EndFirstPoll(control);
  struct Row {
    const char* what;
    unsigned short etherType;
    UnansweredRequest* request;
    bool control;
    const char* typeHex;
    const char* timeout;
  };
  const Row rows[] = {
      {"TriControl", 0x8889, &controlRequest, true, "88 89", "03 00"},
      {"TriDiag", 0x888A, &diagnosticRequest, false, "88 8A", "03 01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChipSide chip(row.etherType);
    bool queued = false;
    driverLoop.Run([&] {
      SocketHandler& channel = row.control ? driver->GetControlHandler() : driver->GetDiagnosticHandler();
      queued = channel.GetSocketIO()->ConversationAppend(row.request, kv::socket::SocketIOPriorityNormal);
    });
    ASSERT_TRUE(queued);
    const std::string frame = chip.Receive();
    ASSERT_GE(frame.size(), std::string("00 00 00 00 00 00 00 00 00 00 00 00 00 00").size()) << frame;
    EXPECT_EQ(kChipMac, frame.substr(0, 17));
    EXPECT_EQ(row.typeHex, frame.substr(36, 5));
    EXPECT_EQ(ToHex(row.request->Name()), frame.substr(42));
    EXPECT_EQ(std::vector<std::string>{row.timeout}, PublishedUntil({row.timeout}));
  }
}

// An endpoint that cannot be bound is printed and thrown; the driver leaves
// nothing behind (the sanitiser build checks the leaks), and a driver made
// afterwards binds both.
TEST_F(TriductorDriver, EndpointThatCannotBeBound) {
  driverLoop.Run([&] {
    delete driver;
    driver = nullptr;
  });
  for (const char* path : {kCommandPath, kNotificationPath}) {
    SCOPED_TRACE(path);
    unlink(path);  // left by the endpoint's last socket
    ASSERT_EQ(0, mkdir(path, 0755)) << strerror(errno);
    CaptureStdout out;
    EXPECT_FALSE(Build());
    const std::string endpoint = std::string("ipc:///var/run/") + (path + std::strlen("/run/"));
    EXPECT_NE(std::string::npos, out.Text().find("DSL: unable to bind " + endpoint + ": ")) << out.Text();
    EXPECT_EQ(0, rmdir(path));
  }
  ASSERT_TRUE(Build());
  ConnectClient();
  EXPECT_EQ("C3 00", Ask("16"));
}

}  // namespace
