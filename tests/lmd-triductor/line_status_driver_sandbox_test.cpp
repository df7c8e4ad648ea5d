// The driver's own line-status poll on its control channel "TriControl",
// in raw Ethernet frames on the sandbox's veth eth1: a peer on eth1-peer
// plays the DSL chip and answers the GetVal requests it sees.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line-status-chip.h"
#include "support/hex-bytes.h"
#include "support/monitor-log.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::utils::eThread::SetClockOffsetMilliSeconds;
using kv_test::Clock;
using kv_test::WaitUntil;
using kvtest::ChipLine;
using kvtest::ChipRequest;
using std::chrono::milliseconds;

constexpr unsigned short kControlEtherType = 0x8889;
constexpr size_t kFrameHeader = 14;
const unsigned char kChipMac[6] = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};

// The chip on eth1-peer: answers each GetVal request on the control
// EtherType with the value of its line, unless told to keep quiet.
class ChipPeer {
 public:
  ChipPeer() : fd(socket(AF_PACKET, SOCK_RAW, htons(kControlEtherType))) {
    EXPECT_GE(fd, 0) << strerror(errno);
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kControlEtherType);
    address.sll_ifindex = static_cast<int>(if_nametoindex("eth1-peer"));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    worker = std::thread([this] { Run(); });
  }
  ~ChipPeer() {
    stop = true;
    worker.join();
    close(fd);
  }
  ChipPeer(const ChipPeer&) = delete;
  ChipPeer& operator=(const ChipPeer&) = delete;

  void SetLine(const ChipLine& value) {
    std::lock_guard<std::mutex> guard(m);
    line = value;
  }
  void Answer(bool on) { answering = on; }

  struct Seen {
    Clock::time_point when;
    ChipRequest request;
  };
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> guard(m);
    return seen;
  }
  size_t Count() { return Requests().size(); }

 private:
  void Run() {
    // Bounded by the test's own life; each wait is short.
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char frame[2048];
      const ssize_t n = recv(fd, frame, sizeof frame, 0);
      if (n <= static_cast<ssize_t>(kFrameHeader)) continue;
      const std::string bytes(frame, static_cast<size_t>(n));
      if (bytes.compare(0, 6, reinterpret_cast<const char*>(kChipMac), 6) != 0) continue;
      const ChipRequest request = kvtest::ReadRequest(bytes.substr(kFrameHeader));
      if (!request.ok && !request.set) continue;
      // The driver's other applications on the channel (the serial number's
      // write, the software version's read) are answered and not counted.
      const bool poll = request.ok && request.parameter != 32;
      std::string value;
      {
        std::lock_guard<std::mutex> guard(m);
        if (poll) seen.push_back({Clock::now(), request});
        value = line.Value(request.parameter);
      }
      if (!answering && poll) continue;
      // To the sender, from the chip.
      std::string reply = bytes.substr(6, 6) + std::string(reinterpret_cast<const char*>(kChipMac), 6) + "\x88\x89";
      reply += request.set ? kvtest::SetValReply(request.sequence)
                           : kvtest::GetValReply(request.sequence, request.parameter, value);
      if (send(fd, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size())) ADD_FAILURE() << "send";
    }
  }

  int fd;
  std::atomic<bool> stop{false};
  std::atomic<bool> answering{true};
  std::mutex m;
  ChipLine line;
  std::vector<Seen> seen;
  std::thread worker;
};

class LineStatusOnTheDriver : public testing::Test {
 protected:
  void SetUp() override {
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.connect("ipc:///var/run/triductor.notify.ipc");
    // The subscription takes a moment to reach the driver: publish the
    // state change of a stand-in channel until one arrives.
    subscriber.set(zmq::sockopt::rcvtimeo, 10);
    bool joined = false;
    for (int i = 0; i < 500 && !joined; ++i) {
      rig.driverLoop.Run([&] {
        kv::socket::SocketHandler standIn("marker", markerDebug, *rig.driverLoop, *rig.driver, false, false, false,
                                          markerPacketiser, markerChannel, nullptr, rig.context);
        rig.driver->SocketHandlerConnectionStateChange(&standIn, false, false);
      });
      zmq::message_t message;
      joined = subscriber.recv(message).has_value();
    }
    ASSERT_TRUE(joined) << "the subscriber never joined";
    subscriber.set(zmq::sockopt::rcvtimeo, 5000);
  }

  // The next notification that is not a channel's state change, as hex.
  std::string NextNotification() {
    for (int i = 0; i < 20; ++i) {
      zmq::message_t message;
      if (!subscriber.recv(message)) return "none";
      const std::string bytes = message.to_string();
      if (!bytes.empty() && bytes[0] != 2) return kvtest::ToHex(bytes);
    }
    return "none";
  }
  void TearDown() override { SetClockOffsetMilliSeconds(0); }

  void StartChannels() {
    rig.driverLoop.Run([&] { rig.driver->GetSocketManager().Start(); });
  }

  bool LineUp() {
    return rig.OnDriver<bool>([&] { return rig.driver->LineUp(); });
  }

  // Waits until the chip has seen `n` requests.
  bool Seen(size_t n, milliseconds limit = milliseconds(3000)) {
    return WaitUntil([&] { return chip.Count() >= n; }, limit);
  }

  // Waits until the application holds the PTM statistics of `mark`.
  bool PollDone(uint32_t mark) {
    return WaitUntil([&] {
      return rig.OnDriver<bool>([&] {
        ptm_stats ptm{};
        return rig.driver->LineStatusApplication().GetPTMStats(ptm) && ptm.word0 == mark;
      });
    });
  }

  kvtest::MonitorLog log;
  kvtest::DriverOnThread rig;
  ChipPeer chip;
  zmq::socket_t subscriber{rig.context, zmq::socket_type::sub};
  const bool markerDebug = false;
  kv::socket::utils::AllDataPacketiser markerPacketiser;
  unsigned char markerMac[6] = {2, 0, 0, 0, 0, 1};
  kv::socket::utils::EthernetFrameSocketFd markerChannel{"eth1", markerMac, 0x88B5};
};

// The poll starts when the channel comes up and runs again every 5 s; each
// poll reads the seven parameters, and the line state reaches the driver.
TEST_F(LineStatusOnTheDriver, PollsEveryFiveSecondsAndTellsTheDriver) {
  ChipLine line;
  line.lineState = 3;
  line.mark = 1;
  chip.SetLine(line);
  rig.driverLoop.Run([&] { rig.driver->SetDebug(true); });
  StartChannels();
  ASSERT_TRUE(PollDone(1));
  EXPECT_TRUE(LineUp());
  std::vector<ChipPeer::Seen> requests = chip.Requests();
  ASSERT_EQ(7u, requests.size());
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(kvtest::kPollParameters[i], requests[i].request.parameter);
    // Behind the serial number's write and the software version's read.
    EXPECT_EQ(i + 2, requests[i].request.sequence);
  }
  EXPECT_NE(std::string::npos, log.Take().find("GetLineStatus: debug: line state ShowTime, sync down 100000"));

  line.lineState = 4;
  line.mark = 2;
  chip.SetLine(line);
  ASSERT_TRUE(Seen(8, milliseconds(8000)));
  ASSERT_TRUE(PollDone(2));
  EXPECT_FALSE(LineUp());
  requests = chip.Requests();
  ASSERT_EQ(14u, requests.size());
  EXPECT_EQ(16u, requests[7].request.parameter);
  EXPECT_EQ(9u, requests[7].request.sequence);
  const auto period = std::chrono::duration_cast<milliseconds>(requests[7].when - requests[0].when).count();
  EXPECT_GE(period, 4800);
  EXPECT_LE(period, 6500);
}

// The driver asks for a poll at once once the line has been configured.
TEST_F(LineStatusOnTheDriver, LineHasBeenConfiguredPollsNow) {
  ChipLine line;
  line.mark = 1;
  chip.SetLine(line);
  StartChannels();
  ASSERT_TRUE(PollDone(1));
  EXPECT_FALSE(LineUp());

  line.lineState = 3;
  line.mark = 2;
  chip.SetLine(line);
  const auto asked = Clock::now();
  rig.driverLoop.Run([&] { rig.driver->SetLineHasBeenConfigured(); });
  ASSERT_TRUE(PollDone(2));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count(), 2500);
  EXPECT_TRUE(LineUp());
}

// A chip that stops answering: the poll's timeout is published as the
// control channel's timeout notification, and the line state stays.
TEST_F(LineStatusOnTheDriver, UnansweredPollIsPublishedAsTimeout) {
  ChipLine line;
  line.lineState = 3;
  line.mark = 1;
  chip.SetLine(line);
  StartChannels();
  ASSERT_TRUE(PollDone(1));
  chip.Answer(false);

  SetClockOffsetMilliSeconds(GetLineStatusApp::kPeriodMs);
  rig.driverLoop.Run([] {});
  ASSERT_TRUE(Seen(8));
  SetClockOffsetMilliSeconds(GetLineStatusApp::kPeriodMs + GetLineStatusConversation::kReplyTimeoutMs);
  rig.driverLoop.Run([] {});
  EXPECT_EQ("03 00", NextNotification());
  EXPECT_TRUE(LineUp());
  EXPECT_EQ(8u, chip.Count());
}

// The driver made for a test goes while a poll still waits for its reply:
// the poll leaves the channel before the channel goes.
TEST_F(LineStatusOnTheDriver, DriverGoesWhileAPollWaits) {
  chip.Answer(false);
  StartChannels();
  ASSERT_TRUE(Seen(1));
}

}  // namespace
