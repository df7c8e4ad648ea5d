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
#include "support/module-command-client.h"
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

// ---- statistics, from the records of the last poll ----

// n bytes where no two neighbours are equal, so that a field read at the
// wrong offset, or its halves swapped, shows.
std::string Pattern(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((seed + 37 * i) & 0xFF);
  return bytes;
}

// msgpack as the command server packs its replies, as hex.
std::string PackUnsigned(uint32_t value) {
  std::string bytes;
  if (value < 0x80) {
    bytes = std::string(1, static_cast<char>(value));
  } else if (value < 0x100) {
    bytes = "\xCC" + std::string(1, static_cast<char>(value));
  } else if (value < 0x10000) {
    bytes = std::string("\xCD") + std::string(2, '\0');
    kvtest::PutBE(bytes, 1, value, 2);
  } else {
    bytes = std::string("\xCE") + std::string(4, '\0');
    kvtest::PutBE(bytes, 1, value, 4);
  }
  return kvtest::ToHex(bytes);
}

std::string PackFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::string bytes = std::string("\xCA") + std::string(4, '\0');
  kvtest::PutBE(bytes, 1, bits, 4);
  return kvtest::ToHex(bytes);
}

std::string PackString(const std::string& text) {
  return kvtest::ToHex(std::string(1, static_cast<char>(0xA0 + text.size())) + text);
}

// A signed 32-bit value of the record, in tenths.
float Tenths(const std::string& record, size_t offset) {
  return static_cast<float>(static_cast<int32_t>(kvtest::GetBE(record, offset, 4))) / 10.0f;
}

struct StatisticRow {
  unsigned command;  // 10 string, 11 unsigned, 12 int, 13 u64, 14 float, 15 bool
  int statistic;
  std::string reply;  // hex
};

class Statistics : public LineStatusOnTheDriver {
 protected:
  // A line of patterned records, with the line status's enumerations valid.
  ChipLine PatternedLine(unsigned char modulation, unsigned char framing) {
    ChipLine line;
    line.lineState = 2;  // Training: nothing starts on the data link
    line.framing = framing;
    status = Pattern(239, 1);
    status[0] = 0x02;  // annex B
    status[1] = static_cast<char>(modulation);
    status[2] = 2;
    status[4] = 1;  // interleave
    status[21] = '\xFF';
    status[22] = '\x9C';
    // The flag at 179 is clear, the one at 175 is not.
    kvtest::PutBE(status, 179, 0, 4);
    stats = Pattern(100, 2);
    statsSht = Pattern(36, 3);
    atmTotals = Pattern(16, 4);
    ptm = Pattern(38, 5);
    line.values = {{16, status},        {10, std::string(1, static_cast<char>(framing))},
                   {12, "\x06\x7F\x7F\x7F"}, {17, stats},
                   {43, statsSht},      {19, atmTotals},
                   {41, ptm}};
    return line;
  }

  // The request of `command` for `statistic` on the command endpoint, as
  // hex.
  std::string Ask(unsigned command, int statistic) {
    std::string request = std::string(1, static_cast<char>(command));
    if (statistic < 128) {
      request += static_cast<char>(statistic);
    } else {
      request += "\xCC" + std::string(1, static_cast<char>(statistic));
    }
    return commands.Ask(kvtest::ToHex(request));
  }

  void Check(const std::vector<StatisticRow>& rows) {
    for (const StatisticRow& row : rows) {
      SCOPED_TRACE("command " + std::to_string(row.command) + ", statistic " + std::to_string(row.statistic));
      EXPECT_EQ(row.reply, Ask(row.command, row.statistic));
    }
  }

  // The rows of a line whose records are all in.
  std::vector<StatisticRow> RecordRows() const {
    std::vector<StatisticRow> rows = {
        {11, 16, "C3 " + PackUnsigned(static_cast<unsigned char>(status[3]))},
        {11, 22, "C3 " + PackUnsigned(kvtest::GetBE(status, 13, 4))},
        {11, 23, "C3 " + PackUnsigned(kvtest::GetBE(status, 17, 4))},
        {11, 24, "C3 " + PackUnsigned(kvtest::GetBE(status, 5, 4))},
        {11, 25, "C3 " + PackUnsigned(kvtest::GetBE(status, 9, 4))},
        {11, 103, "C3 " + PackUnsigned(static_cast<unsigned char>(ptm[16]))},
        {11, 104, "C3 " + PackUnsigned(static_cast<unsigned char>(ptm[17]))},
        {14, 26, "C3 CA C1 20 00 00"},  // FF 9C: -10.0
        {14, 27, "C3 " + PackFloat(static_cast<int16_t>(kvtest::GetBE(status, 23, 2)) / 10.0f)},
        {14, 34, "C3 " + PackFloat(Tenths(status, 121))},
        {14, 35, "C3 " + PackFloat(Tenths(status, 145))},
        {15, 36, "C3 C3"},
        {15, 37, "C3 C2"},
        {10, 13, "C3 " + PackString("ANNEX B")},
        {10, 17, "C3 " + PackString("Interleave")},
        {11, 50, "C2 00"},
        {12, 22, "C2 00"},
        {13, 22, "C2 00"},
        {10, 50, "C2 A0"},
        {14, 50, "C2 " + PackFloat(0.0f)},
        {15, 50, "C2 C2"},
    };
    for (int n = 38; n <= 49; ++n) rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(stats, 4 * (n - 38), 4))});
    for (int n = 54; n <= 66; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(stats, 4 * (n - 54 + 12), 4))});
    for (int n = 67; n <= 70; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(statsSht, 4 * (n - 67), 4))});
    for (int n = 71; n <= 72; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(statsSht, 4 * (n - 71 + 6), 4))});
    for (int n = 73; n <= 74; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(atmTotals, 4 * (n - 73 + 2), 4))});
    for (int n = 99; n <= 102; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(ptm, 4 * (n - 99), 4))});
    // 32-bit words at 18, 22, 26, 30 and 34, whose two halves differ.
    for (int n = 105; n <= 109; ++n)
      rows.push_back({11, n, "C3 " + PackUnsigned(kvtest::GetBE(ptm, 18 + 4 * (n - 105), 4))});
    return rows;
  }

  // The band figures 28 to 31 from the first or the second word of their
  // tables.
  std::vector<StatisticRow> BandRows(bool secondWord) const {
    std::vector<StatisticRow> rows;
    const size_t tables[] = {25, 49, 73, 97};
    for (int n = 28; n <= 31; ++n)
      rows.push_back({14, n, "C3 " + PackFloat(Tenths(status, tables[n - 28] + (secondWord ? 4 : 0)))});
    return rows;
  }

  std::string status, stats, statsSht, atmTotals, ptm;
  kvtest::ModuleCommandClient commands{"ipc:///var/run/triductor.ipc"};
};

TEST_F(Statistics, BeforeTheFirstPollEveryRecordStatisticIsFalse) {
  chip.Answer(false);
  StartChannels();
  ASSERT_TRUE(Seen(1));
  std::vector<StatisticRow> rows = {
      {10, 12, "C2 A0"}, {10, 13, "C2 A0"}, {10, 14, "C2 A0"}, {10, 15, "C2 A0"}, {10, 17, "C2 A0"},
      {11, 12, "C2 00"}, {11, 16, "C2 00"}, {11, 22, "C2 00"}, {11, 38, "C2 00"}, {11, 67, "C2 00"},
      {11, 73, "C2 00"}, {11, 99, "C2 00"}, {11, 105, "C2 00"},
      {14, 26, "C2 " + PackFloat(0.0f)}, {14, 28, "C2 " + PackFloat(0.0f)},
      {15, 36, "C2 C2"},
      // The data link, on a driver without a module mode: index 0 only.
      {17, 0, "C3 00"}, {17, 1, "C2 02"}, {17, 2, "C2 02"}, {17, 50, "C2 02"},
      {18, 0, "C3 32"}, {18, 1, "C2 32"}, {18, 2, "C2 32"}, {18, 50, "C2 32"},
  };
  Check(rows);
}

// A line of patterned records on the chip: every statistic of its records,
// the band figures from the words the modulation picks, and the line's own
// titles.
TEST_F(Statistics, EveryStatisticOfALine) {
  const struct {
    const char* what;
    unsigned char modulation;
    unsigned char framing;
    bool secondBandWord;
    std::vector<StatisticRow> own;
  } lines[] = {
      {"VDSL 2 on PTM", 6, 2, true,
       {{11, 12, "C3 06"},
        {10, 12, "C3 " + PackString("VDSL 2")},
        {10, 14, "C3 " + PackString("PROFILE 17A")},
        {10, 15, "C3 " + PackString("PTM")}}},
      {"ADSL 2+ on ATM", 5, 1, false,
       {{11, 12, "C3 05"},
        {10, 12, "C3 " + PackString("ADSL 2+")},
        {10, 14, "C2 A0"},  // no profile on an ATM line
        {10, 15, "C3 " + PackString("ATM")}}},
  };
  bool started = false;
  uint32_t mark = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.what);
    ChipLine chipLine = PatternedLine(line.modulation, line.framing);
    // Tells this line's poll from the one before.
    chipLine.values[41][0] = static_cast<char>(++mark);
    ptm[0] = static_cast<char>(mark);
    chip.SetLine(chipLine);
    if (!started) {
      StartChannels();
      started = true;
    } else {
      rig.driverLoop.Run([&] { rig.driver->SetLineHasBeenConfigured(); });
    }
    ASSERT_TRUE(WaitUntil([&] { return Ask(11, 99) == "C3 " + PackUnsigned(kvtest::GetBE(ptm, 0, 4)); }));
    std::vector<StatisticRow> rows = RecordRows();
    for (const StatisticRow& row : BandRows(line.secondBandWord)) rows.push_back(row);
    rows.insert(rows.end(), line.own.begin(), line.own.end());
    Check(rows);
  }
}

// Statistic 0 keeps the caller's text until the chip's version is known,
// then names the image selected.
TEST_F(Statistics, TheFirmwareTitleOnceTheVersionIsKnown) {
  EXPECT_EQ("C3 A0", Ask(10, 0));
  // A chip whose version is all NULs has still been read.
  rig.driverLoop.Run([&] { rig.driver->SetModuleSoftwareVersion(""); });
  EXPECT_EQ("C3 " + PackString("DSL V1.2.0"), Ask(10, 0));
  EXPECT_EQ("C3", commands.Ask("15 02"));
  EXPECT_EQ("C3 " + PackString("DSL V1.1.0"), Ask(10, 0));
  unlink(FirmwareSelector::ACTIVE_FIRMWARE_PATH);
}

}  // namespace
