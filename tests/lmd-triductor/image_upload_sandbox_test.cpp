// The firmware image upload, inside the sandbox: the image is a file the
// test writes under /etc behind the link "/etc/g2_cpe.bin".
//
// - By hand: an upload of the test's own, driven step by step on the
//   driver's event thread, shows every frame byte for byte and every
//   answer to a reply or a timeout, without waiting for the chip's
//   timeouts.
// - Over the wire: the driver's own upload on "TriControl" (eth1) against
//   a chip played by the test on eth1-peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "lmd-triductor/lmd-triductor-applications.h"
#include "lmd-triductor/lmd-triductor.h"
#include "messaging/event-loop-helpers.h"
#include "support/hex-bytes.h"
#include "support/monitor-log.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"

namespace {

using kv::lmd::module::triductor::BuildImageFrame;
using kv::lmd::module::triductor::InitialImageUpload;
using kv::lmd::module::triductor::kImageFrameFailed;
using kv::lmd::module::triductor::Triductor;
using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kv_test::CaptureStdout;
using kv_test::Loop;
using kvtest::Hex;
using kvtest::ToHex;

const char kLink[] = "/etc/g2_cpe.bin";
const char kImage[] = "/etc/vdsl_v120_g2_cpe.bin";
const char kNotificationEndpoint[] = "ipc:///var/run/triductor.notify.ipc";
const unsigned char kChipMac[6] = {6, 5, 4, 3, 2, 1};

const char kAccept[] = "03 FF FF FF FF 00";

// An image whose bytes do not repeat with any period a wrong offset could
// hide behind.
std::string ImageBytes(size_t size) {
  std::mt19937 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string U32(unsigned value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

// A boot-loader acknowledgement of code, with the byte behind it.
std::string Ack(unsigned code) { return "\x03" + U32(code) + std::string(1, '\0'); }

// The data frame the boot loader should get for [offset, offset + n).
std::string Frame(const std::string& image, unsigned offset, unsigned n) {
  return "\x02" + U32(offset) + U32(n) + image.substr(offset, n);
}

// Padded to the Ethernet minimum, as frames from the chip arrive.
std::string Padded(std::string payload) {
  if (payload.size() < 46) payload.resize(46, '\0');
  return payload;
}

// The descriptors of this process open on path.
std::vector<int> OpenOn(const std::string& path) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) fds.push_back(atoi(entry->d_name));
  }
  closedir(dir);
  return fds;
}

// What one step of the conversation gave back.
struct Step {
  CReply code = CReplyNotConsumed;
  std::string tx;
  unsigned timeout = 0;
  unsigned state = 0;

  bool Ends() const { return code == CReplySend && tx.empty() && timeout == 0; }
  bool Waits(unsigned ms) const { return code == CReplySend && tx.empty() && timeout == ms; }
  bool Sends(const std::string& bytes, unsigned ms) const {
    return code == CReplySend && tx == bytes && timeout == ms;
  }
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "code " << s.code << ", timeout " << s.timeout << ", state " << s.state << ", tx ["
             << ToHex(s.tx.substr(0, 16)) << (s.tx.size() > 16 ? " ..." : "") << "] (" << s.tx.size() << " bytes)";
}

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

// The chip's end of "TriControl" on eth1-peer.
class Chip {
 public:
  Chip() : fd(socket(AF_PACKET, SOCK_RAW, htons(0x8889))) {
    EXPECT_GE(fd, 0) << strerror(errno);
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(0x8889);
    address.sll_ifindex = static_cast<int>(if_nametoindex("eth1-peer"));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
    index = address.sll_ifindex;
    ifreq request = {};
    std::strcpy(request.ifr_name, "eth1");
    EXPECT_EQ(0, ioctl(fd, SIOCGIFHWADDR, &request)) << strerror(errno);
    std::memcpy(hostMac, request.ifr_hwaddr.sa_data, 6);
  }
  ~Chip() { close(fd); }
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // The payload of the next frame from the host to the chip; empty when
  // none came within limitMs.
  std::string Receive(int limitMs) {
    const auto end = kv_test::Clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - kv_test::Clock::now()).count();
      pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::string();
      char frame[2048];
      sockaddr_ll from = {};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Our own frames to the host pass this socket too.
      if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (std::memcmp(frame, kChipMac, 6) != 0) continue;
      // The line-status poll's GetVal requests share the channel; this
      // chip leaves them unanswered.
      if (n > 14 && static_cast<unsigned char>(frame[14]) == 0x05) continue;
      // So do the serial number's writes (SetVal 62), which it leaves
      // unanswered too.
      if (n >= 23 && static_cast<unsigned char>(frame[14]) == 0x07 && static_cast<unsigned char>(frame[22]) == 62)
        continue;
      return std::string(frame + 14, static_cast<size_t>(n - 14));
    }
  }

  void Send(const std::string& payload) {
    std::string frame(reinterpret_cast<const char*>(hostMac), 6);
    frame.append(reinterpret_cast<const char*>(kChipMac), 6);
    frame += "\x88\x89";
    frame += Padded(payload);
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(0x8889);
    to.sll_ifindex = index;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, hostMac, 6);
    EXPECT_EQ(static_cast<ssize_t>(frame.size()),
              sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to))
        << strerror(errno);
  }

 private:
  int fd;
  int index = 0;
  unsigned char hostMac[6] = {};
};

class ImageUpload : public testing::Test {
 protected:
  void SetUp() override {
    unlink(kLink);
    unlink(kImage);
    busLoop.Run([&] { handler = new BusHandler(*busLoop, context, "ipc://" + busDir.path() + "/ornEndpoint"); });
    driverLoop.Run([&] {
      driver = new Triductor("DSL", "DSL", "ppp0", *driverLoop, *handler);
      upload.reset(new InitialImageUpload(*driver, kLink, true));
    });
    log.Take();
  }

  void TearDown() override {
    driverLoop.Run([&] {
      upload.reset();
      driver->GetSocketManager().Stop();
      delete driver;
    });
    busLoop.Run([&] { delete handler; });
    unlink(kLink);
    unlink(kImage);
  }

  // The image file and the link to it, as the firmware selection leaves
  // them.
  std::string WriteImage(size_t size) {
    const std::string bytes = ImageBytes(size);
    {
      std::ofstream out(kImage, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    unlink(kLink);
    EXPECT_EQ(0, symlink(kImage, kLink)) << strerror(errno);
    return bytes;
  }

  // ---- the test's own upload, one step at a time on the driver's thread

  Step Start() {
    Step s;
    driverLoop.Run([&] {
      upload->ConversationStart(s.tx, s.timeout);
      s.code = CReplySend;
      s.state = upload->State();
    });
    return s;
  }
  Step Reply(const std::string& packet) {
    Step s;
    driverLoop.Run([&] {
      s.code = upload->ConversationProcessReply(packet, s.tx, s.timeout);
      s.state = upload->State();
    });
    return s;
  }
  Step Timeout() {
    Step s;
    driverLoop.Run([&] {
      s.code = upload->ConversationTimeout(s.tx, s.timeout);
      s.state = upload->State();
    });
    return s;
  }
  void Stop(bool error = false) {
    driverLoop.Run([&] { upload->ConversationStop(error); });
  }
  unsigned short Sequence() {
    unsigned short sequence = 0;
    driverLoop.Run([&] { sequence = driver->CurrentControlSequence(); });
    return sequence;
  }
  // The probe that carries the driver's current sequence number.
  std::string Probe() {
    const unsigned short sequence = Sequence();
    return Hex("07 00 05") + static_cast<char>(sequence >> 8) + static_cast<char>(sequence & 0xFF) +
           Hex("00 00 00 3F 01");
  }

  // An upload of an image of `size` bytes taken up to its first data
  // frame; the image bytes.
  std::string UploadUntilFirstFrame(size_t size) {
    const std::string image = WriteImage(size);
    EXPECT_EQ(InitialImageUpload::kProbeSent, Start().state);
    EXPECT_EQ(InitialImageUpload::kUploadRequestSent, Timeout().state);
    const Step first = Reply(Hex(kAccept));
    EXPECT_TRUE(first.Sends(Frame(image, 0, std::min<unsigned>(1488, size)), 10000)) << first;
    EXPECT_EQ(InitialImageUpload::kSendingData, first.state);
    return image;
  }

  // Monitor-log lines since the last call, kept for Lines().
  std::string Lines() {
    seen += log.Take();
    return seen;
  }
  bool Logged(const std::string& line) { return Lines().find(line + "\n") != std::string::npos; }
  bool WaitForLine(const std::string& line, int limitMs) {
    return kv_test::WaitUntil([&] { return Logged(line); }, std::chrono::milliseconds(limitMs));
  }
  void ForgetLines() {
    Lines();
    seen.clear();
  }

  zmq::context_t context{1};
  kvtest::TempDir busDir{"kv-upload"};
  kvtest::MonitorLog log;
  std::string seen;
  Loop busLoop;
  Loop driverLoop;
  BusHandler* handler = nullptr;
  Triductor* driver = nullptr;
  std::unique_ptr<InitialImageUpload> upload;
};

// ---- by hand

// 3000 bytes go as frames of 1488, 1488 and 24 bytes at 0, 1488 and 2976;
// the acknowledgement 3000 ends the upload after 1 s.
TEST_F(ImageUpload, ImageSentInFramesOf1488Bytes) {
  const std::string image = WriteImage(3000);

  const Step probe = Start();
  EXPECT_TRUE(probe.Sends(Hex("07 00 05 00 00 00 00 00 3F 01"), 10000)) << probe;  // the driver's first sequence
  EXPECT_EQ(InitialImageUpload::kProbeSent, probe.state);
  // The image stays open for the run, and no command the driver runs
  // inherits it.
  const std::vector<int> open = OpenOn(kImage);
  ASSERT_EQ(1u, open.size());
  EXPECT_NE(0, fcntl(open[0], F_GETFD) & FD_CLOEXEC);

  const Step request = Timeout();
  EXPECT_TRUE(request.Sends(Hex("01 00 00 00 0B B8"), 10000)) << request;
  EXPECT_EQ(InitialImageUpload::kUploadRequestSent, request.state);

  struct Row {
    const char* ack;
    const char* header;  // of the frame sent in answer
    unsigned offset;
    unsigned count;
  };
  const Row rows[] = {
      {kAccept, "02 00 00 00 00 00 00 05 D0", 0, 1488},
      {"03 00 00 05 D0 00", "02 00 00 05 D0 00 00 05 D0", 1488, 1488},
      {"03 00 00 0B A0 00", "02 00 00 0B A0 00 00 00 18", 2976, 24},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ack);
    const Step step = Reply(Hex(row.ack));
    EXPECT_TRUE(step.Sends(Hex(row.header) + image.substr(row.offset, row.count), 10000)) << step;
    EXPECT_EQ(InitialImageUpload::kSendingData, step.state);
  }

  const Step last = Reply(Hex("03 00 00 0B B8 00"));
  EXPECT_TRUE(last.Waits(1000)) << last;
  EXPECT_EQ(InitialImageUpload::kFinished, last.state);
  // While it settles, packets are left to the channel's other listeners.
  EXPECT_EQ(CReplyNotConsumed, Reply(Hex("03 00 00 0B B8 00")).code);
  EXPECT_FALSE(Logged("TriImageUpload: debug: Upload of /etc/g2_cpe.bin complete"));

  const Step settled = Timeout();
  EXPECT_TRUE(settled.Ends()) << settled;
  EXPECT_EQ(InitialImageUpload::kIdle, settled.state);
  EXPECT_TRUE(Logged("TriImageUpload: debug: Upload of /etc/g2_cpe.bin complete")) << Lines();
  // Not consumed once idle either.
  EXPECT_EQ(CReplyNotConsumed, Reply(Hex("03 00 00 0B B8 00")).code);

  Stop();
  EXPECT_TRUE(OpenOn(kImage).empty());
  EXPECT_EQ(std::string::npos, Lines().find(": err: ")) << Lines();
}

// Each size is cut into frames of at most 1488 bytes; the acknowledgement
// of the whole size finishes it.
TEST_F(ImageUpload, FramesOfEachSize) {
  struct Row {
    unsigned size;
    std::vector<std::pair<unsigned, unsigned>> frames;  // offset, count
  };
  const Row rows[] = {
      {1, {{0, 1}}},
      {1487, {{0, 1487}}},
      {1488, {{0, 1488}}},
      {1489, {{0, 1488}, {1488, 1}}},
      {2976, {{0, 1488}, {1488, 1488}}},
      {4000, {{0, 1488}, {1488, 1488}, {2976, 1024}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string image = WriteImage(row.size);
    Start();
    EXPECT_TRUE(Timeout().Sends("\x01" + std::string(1, '\0') + U32(row.size), 10000));
    std::string ack = Hex(kAccept);
    for (const auto& frame : row.frames) {
      const Step step = Reply(ack);
      EXPECT_TRUE(step.Sends(Frame(image, frame.first, frame.second), 10000)) << step;
      ack = Ack(frame.first + frame.second);
    }
    const Step last = Reply(ack);
    EXPECT_TRUE(last.Waits(1000)) << last;
    EXPECT_TRUE(Timeout().Ends());
    Stop();
  }
}

// Firmware that runs answers the probe: no upload.
TEST_F(ImageUpload, ProbeReplies) {
  struct Row {
    const char* what;
    const char* reply;  // with sequence 0, the probe's
    bool running;       // the driver is told, and the run ends
    bool waits;         // not the awaited reply: wait 10 s more
    const char* line;
  };
  const Row rows[] = {
      {"acknowledged", "08 00 01 00 00 00", true, false, "TriImageUpload: debug: Firmware is running"},
      {"refused by the firmware", "08 00 01 00 00 01", true, false, "TriImageUpload: debug: Firmware is running"},
      {"another sequence number", "08 00 01 00 01 00", false, true,
       "TriInitialImageUpload: err: Reply with wrong sequence number, sent 0, received 1"},
      {"a boot-loader acknowledgement", kAccept, false, true,
       "TriInitialImageUpload: err: Set reply's TLV length too small, length is 65535 but expecting 1"},
      {"too short", "08 00 01", false, true,
       "TriInitialImageUpload: err: Set reply too small, length is 3 but expecting 6"},
      {"a packet of another type", "06 00 01 00 00 00", false, false,
       "TriInitialImageUpload: err: Unexected reply type, received 6"},
  };
  WriteImage(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ForgetLines();
    // Every run takes the next sequence number; the replies carry 0.
    driverLoop.Run([&] {
      while (driver->CurrentControlSequence() != 0xFFFF) driver->NextControlSequence();
    });
    EXPECT_TRUE(Start().Sends(Probe(), 10000));
    // As the replies come over Ethernet: padded, unless too short for it.
    const std::string reply = Hex(row.reply);
    const Step step = Reply(reply.size() < 6 ? reply : Padded(reply));
    if (row.waits) {
      EXPECT_TRUE(step.Waits(10000)) << step;
      EXPECT_EQ(InitialImageUpload::kProbeSent, step.state);
    } else {
      EXPECT_TRUE(step.Ends()) << step;
      EXPECT_EQ(InitialImageUpload::kIdle, step.state);
    }
    EXPECT_TRUE(Logged(row.line)) << Lines();
    EXPECT_EQ(row.running, Logged("TriImageUpload: debug: Firmware is running"));
    Stop();
  }
}

TEST_F(ImageUpload, UploadRequestRefused) {
  struct Row {
    const char* what;
    const char* reply;
    std::vector<const char*> lines;
  };
  const Row rows[] = {
      {"too short", "03 FF FF FF FF", {"TriImageUpload: err: Sent Upload Request: Reply packet too small"}},
      {"code 0",
       "03 00 00 00 00 00",
       {"TriImageUpload: err: Request not accecpted reply type 3, code 0x0",
        "TriImageUpload: err: Expecting 3 / 0xffffffff"}},
      {"a late reply to the probe",
       "08 00 01 00 00 00",
       {"TriImageUpload: err: Request not accecpted reply type 8, code 0x10000",
        "TriImageUpload: err: Expecting 3 / 0xffffffff"}},
  };
  WriteImage(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ForgetLines();
    Start();
    Timeout();
    const Step step = Reply(Hex(row.reply));
    EXPECT_TRUE(step.Ends()) << step;
    EXPECT_EQ(InitialImageUpload::kIdle, step.state);
    for (const char* line : row.lines) EXPECT_TRUE(Logged(line)) << Lines();
    Stop();
    // The next run starts over with the probe.
    EXPECT_TRUE(Start().Sends(Probe(), 10000));
    Stop();
  }
}

// Replies to the data frames, after the frames at 0 and 1488 of a 3000-byte
// image have gone.
TEST_F(ImageUpload, DataPhaseReplies) {
  enum Outcome { Resends, Settles, Fails, Waits };
  struct Row {
    const char* what;
    std::string reply;
    Outcome outcome;
    const char* line;  // or ""
  };
  const Row rows[] = {
      {"acknowledged short of what was sent", Ack(1488), Resends,
       "TriImageUpload: info: Acked to 1488, expecting 2976"},
      {"acknowledged back to the start", Ack(0), Resends, "TriImageUpload: info: Acked to 0, expecting 2976"},
      {"complete", Ack(0xFFFFFFF9), Settles, ""},
      {"the whole image, beyond what was sent", Ack(3000), Settles,
       "TriImageUpload: info: Acked to 3000, expecting 2976"},
      {"beyond the image", Ack(3001), Fails, "TriImageUpload: err: Unexpected ACK code, code bb9"},
      {"an error code", Ack(0xFFFFFFF0), Fails, "TriImageUpload: err: Unexpected ACK code, code fffffff0"},
      {"the accept code", Ack(0xFFFFFFFF), Fails, "TriImageUpload: err: Unexpected ACK code, code ffffffff"},
      {"another packet", Hex("05 01 02 03 04 00"), Waits,
       "TriImageUpload: err: Unexpected packet  type 5, code 1020304"},
      {"too short", Hex("03 00 00 0B"), Fails, "TriImageUpload: err: Sent Data: Reply packet too small"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string image = UploadUntilFirstFrame(3000);
    EXPECT_TRUE(Reply(Ack(1488)).Sends(Frame(image, 1488, 1488), 10000));
    ForgetLines();
    const Step step = Reply(row.reply);
    switch (row.outcome) {
      case Resends: {
        const unsigned from = row.reply == Ack(0) ? 0 : 1488;
        EXPECT_TRUE(step.Sends(Frame(image, from, 1488), 10000)) << step;
        EXPECT_EQ(InitialImageUpload::kSendingData, step.state);
        unsigned sent = 0, acked = 0;
        driverLoop.Run([&] {
          sent = upload->SentOffset();
          acked = upload->AckedOffset();
        });
        EXPECT_EQ(from + 1488, sent);
        EXPECT_EQ(from, acked);
        break;
      }
      case Settles:
        EXPECT_TRUE(step.Waits(1000)) << step;
        EXPECT_EQ(InitialImageUpload::kFinished, step.state);
        EXPECT_TRUE(Timeout().Ends());
        EXPECT_TRUE(Logged("TriImageUpload: debug: Upload of /etc/g2_cpe.bin complete"));
        break;
      case Fails:
        EXPECT_TRUE(step.Ends()) << step;
        EXPECT_EQ(InitialImageUpload::kIdle, step.state);
        break;
      case Waits:
        EXPECT_TRUE(step.Waits(10000)) << step;
        EXPECT_EQ(InitialImageUpload::kSendingData, step.state);
        break;
    }
    if (*row.line) {
      EXPECT_TRUE(Logged(row.line)) << Lines();
    }
    if (row.outcome != Resends && row.outcome != Settles) {
      EXPECT_EQ(std::string::npos, Lines().find(": info: ")) << Lines();
    }
    Stop();
  }
}

// A boot loader that falls silent leaves an unexpected timeout to the
// engine; a run that failed starts over with the probe.
TEST_F(ImageUpload, TimeoutsAfterTheProbe) {
  WriteImage(3000);
  Start();
  Step step = Timeout();
  EXPECT_EQ(InitialImageUpload::kUploadRequestSent, step.state);
  EXPECT_EQ(CReplyNotConsumed, Timeout().code);  // no answer to the upload request
  Stop(false);
  EXPECT_TRUE(OpenOn(kImage).empty());

  UploadUntilFirstFrame(3000);
  step = Timeout();  // no answer to a data frame
  EXPECT_EQ(CReplyNotConsumed, step.code);
  EXPECT_TRUE(step.tx.empty());
  EXPECT_EQ(0u, step.timeout);
  Stop(false);
  EXPECT_TRUE(Start().Sends(Probe(), 10000));
  Stop(true);  // the link closed under it
  EXPECT_TRUE(OpenOn(kImage).empty());
}

// An image that cannot be uploaded is refused with a line, on every
// attempt, before anything is sent; the probe's sequence number is not
// taken.
TEST_F(ImageUpload, ImagesRefused) {
  struct Row {
    const char* what;
    std::function<void()> make;
    const char* line;
  };
  const auto sparse = [](off_t size) {
    return [size] {
      int fd = open(kImage, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << strerror(errno);
      ASSERT_EQ(0, ftruncate(fd, size)) << strerror(errno);
      close(fd);
      ASSERT_EQ(0, symlink(kImage, kLink));
    };
  };
  const Row rows[] = {
      {"no link", [] {}, "TriImageUpload: err: Unable to open file /etc/g2_cpe.bin"},
      {"a link to nothing", [] { ASSERT_EQ(0, symlink(kImage, kLink)); },
       "TriImageUpload: err: Unable to open file /etc/g2_cpe.bin"},
      {"an empty file", sparse(0), "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is empty"},
      {"a FIFO",
       [] {
         ASSERT_EQ(0, mkfifo(kImage, 0644)) << strerror(errno);
         ASSERT_EQ(0, symlink(kImage, kLink));
       },
       "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is not a regular file"},
      {"a directory",
       [] {
         ASSERT_EQ(0, mkdir(kImage, 0755));
         ASSERT_EQ(0, symlink(kImage, kLink));
       },
       "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is not a regular file"},
      {"a device", [] { ASSERT_EQ(0, symlink("/dev/zero", kLink)); },
       "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is not a regular file"},
      {"as large as the complete code", sparse(0xFFFFFFF9),
       "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is too large, 4294967289 bytes"},
      {"larger than its size field", sparse(0x100000000 + 3000),
       "TriImageUpload: err: Upload file (/etc/g2_cpe.bin) is too large, 4294970296 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(kLink);
    unlink(kImage);
    rmdir(kImage);
    row.make();
    for (int attempt = 0; attempt < 2; ++attempt) {
      ForgetLines();
      const unsigned short sequence = Sequence();
      const Step step = Start();
      EXPECT_TRUE(step.Ends()) << step;
      EXPECT_EQ(InitialImageUpload::kIdle, step.state);
      EXPECT_EQ(sequence, Sequence());
      EXPECT_TRUE(Logged(row.line)) << Lines();
      EXPECT_TRUE(OpenOn(kImage).empty());
      Stop();
    }
  }
  unlink(kImage);
  rmdir(kImage);
}

// The largest image the boot loader's codes leave room for is announced as
// it is.
TEST_F(ImageUpload, LargestImage) {
  int fd = open(kImage, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 0xFFFFFFF8));
  close(fd);
  ASSERT_EQ(0, symlink(kImage, kLink));
  EXPECT_TRUE(Start().Sends(Probe(), 10000));
  EXPECT_TRUE(Timeout().Sends(Hex("01 00 FF FF FF F8"), 10000));
  const Step first = Reply(Hex(kAccept));
  EXPECT_TRUE(first.Sends(Hex("02 00 00 00 00 00 00 05 D0") + std::string(1488, '\0'), 10000)) << first;
  // The last frame, from an offset near the top of the range.
  const Step last = Reply(Ack(0xFFFFFFF8 - 8));
  EXPECT_TRUE(last.Sends(Hex("02 FF FF FF F0 00 00 00 08") + std::string(8, '\0'), 10000)) << last;
  EXPECT_TRUE(Reply(Ack(0xFFFFFFF8)).Waits(1000));
  Stop();
}

// The image changes under a running upload: frames never carry more than
// the size announced, and a file cut short ends the run.
TEST_F(ImageUpload, ImageChangedDuringTheUpload) {
  struct Row {
    const char* what;
    off_t newSize;
    std::string expected;  // the answer to the acknowledgement of 1488
    bool fails;
  };
  const std::string image = ImageBytes(3000);
  const Row rows[] = {
      {"grown", 5000, "", false},
      {"cut inside the next frame", 2000, Frame(image, 1488, 512), false},
      {"cut before the next frame", 1000, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(image, UploadUntilFirstFrame(3000));
    ASSERT_EQ(0, truncate(kImage, row.newSize));
    ForgetLines();
    CaptureStdout out;
    const Step step = Reply(Ack(1488));
    if (row.fails) {
      EXPECT_TRUE(step.Ends()) << step;
      EXPECT_TRUE(Logged("TriImageUpload: err: BuildImageFrame: File ends at offset 1488, expecting 3000 bytes"))
          << Lines();
      EXPECT_EQ(1u, out.Count("ASSERT FAILED")) << out.Text();
      EXPECT_NE(std::string::npos, out.Text().find("lmd-triductor/lmd-triductor-applications:")) << out.Text();
    } else if (!row.expected.empty()) {
      EXPECT_TRUE(step.Sends(row.expected, 10000)) << step;
    } else {
      EXPECT_TRUE(step.Sends(Frame(image, 1488, 1488), 10000)) << step;
      EXPECT_TRUE(Reply(Ack(2976)).Sends(Frame(image, 2976, 24), 10000));
      EXPECT_TRUE(Reply(Ack(3000)).Waits(1000));
    }
    Stop();
  }
}

TEST_F(ImageUpload, FrameReadError) {
  WriteImage(100);
  std::ostringstream lines;
  kv::utils::logging::StandAloneLogger logger("TriImageUpload", lines, false);
  const int fd = open(kImage, O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string tx = "left over";
  unsigned timeout = 7;
  EXPECT_EQ(kImageFrameFailed, BuildImageFrame(logger, fd, 0, 100, tx, timeout));
  close(fd);
  EXPECT_TRUE(tx.empty());
  EXPECT_EQ("TriImageUpload: err: BuildImageFrame: Problem reading file - Bad file descriptor\n", lines.str());
}

// ---- over the wire

class ImageUploadOnTheChannel : public ImageUpload {
 protected:
  void StartChannels() {
    driverLoop.Run([&] {
      driver->SetDebug(true);
      driver->GetSocketManager().Start();
    });
  }
};

TEST_F(ImageUploadOnTheChannel, RunningFirmwareAnswersTheProbe) {
  WriteImage(3000);
  Chip chip;
  CaptureStdout out;
  StartChannels();
  const std::string probe = chip.Receive(5000);
  ASSERT_EQ("07 00 05 00 00 00 00 00 3F 01", ToHex(probe));
  chip.Send(Hex("08 00 01 00 00 00"));
  EXPECT_TRUE(WaitForLine("TriImageUpload: debug: Firmware is running", 5000)) << Lines();
  EXPECT_EQ("", ToHex(chip.Receive(300)));
}

// Nothing answers the probe, so the boot loader gets the image; it asks
// for one frame again on the way.
TEST_F(ImageUploadOnTheChannel, BootLoaderTakesTheImage) {
  const std::string image = WriteImage(4000);
  Chip chip;
  CaptureStdout out;
  StartChannels();
  ASSERT_EQ("07 00 05 00 00 00 00 00 3F 01", ToHex(chip.Receive(5000)));
  const auto probed = kv_test::Clock::now();
  ASSERT_EQ("01 00 00 00 0F A0", ToHex(chip.Receive(15000)));
  EXPECT_GE(kv_test::Clock::now() - probed, std::chrono::milliseconds(9000));
  chip.Send(Hex(kAccept));

  std::string received(image.size(), '\0');
  bool askedAgain = false;
  std::vector<std::string> headers;
  for (int frames = 0; frames < 10; ++frames) {
    const std::string frame = chip.Receive(5000);
    ASSERT_GE(frame.size(), 10u) << ToHex(frame);
    headers.push_back(ToHex(frame.substr(0, 9)));
    const unsigned offset = static_cast<unsigned char>(frame[1]) << 24 | static_cast<unsigned char>(frame[2]) << 16 |
                            static_cast<unsigned char>(frame[3]) << 8 | static_cast<unsigned char>(frame[4]);
    const unsigned count = static_cast<unsigned char>(frame[7]) << 8 | static_cast<unsigned char>(frame[8]);
    ASSERT_EQ(9 + count, frame.size());
    ASSERT_LE(offset + count, image.size());
    received.replace(offset, count, frame.substr(9));
    if (offset == 1488 && !askedAgain) {
      askedAgain = true;
      chip.Send(Ack(1488));
      continue;
    }
    chip.Send(Ack(offset + count));
    if (offset + count == image.size()) break;
  }
  EXPECT_EQ((std::vector<std::string>{"02 00 00 00 00 00 00 05 D0", "02 00 00 05 D0 00 00 05 D0",
                                      "02 00 00 05 D0 00 00 05 D0", "02 00 00 0B A0 00 00 04 00"}),
            headers);
  EXPECT_TRUE(received == image);
  const auto acked = kv_test::Clock::now();
  EXPECT_TRUE(WaitForLine("TriImageUpload: debug: Upload of /etc/g2_cpe.bin complete", 5000)) << Lines();
  EXPECT_GE(kv_test::Clock::now() - acked, std::chrono::milliseconds(900));
  EXPECT_TRUE(Logged("TriImageUpload: info: Acked to 1488, expecting 2976")) << Lines();
  EXPECT_EQ("", ToHex(chip.Receive(300)));
}

// A boot loader that takes the request and then falls silent: the driver
// publishes the control channel's timeout.
TEST_F(ImageUploadOnTheChannel, SilentBootLoader) {
  WriteImage(3000);
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.set(zmq::sockopt::subscribe, "\x03");
  subscriber.set(zmq::sockopt::rcvtimeo, 15000);
  subscriber.connect(kNotificationEndpoint);
  Chip chip;
  CaptureStdout out;
  StartChannels();
  ASSERT_EQ("07 00 05 00 00 00 00 00 3F 01", ToHex(chip.Receive(5000)));
  ASSERT_EQ("01 00 00 00 0B B8", ToHex(chip.Receive(15000)));
  chip.Send(Hex(kAccept));
  ASSERT_EQ("02 00 00 00 00 00 00 05 D0", ToHex(chip.Receive(5000).substr(0, 9)));
  zmq::message_t message;
  ASSERT_TRUE(subscriber.recv(message));
  EXPECT_EQ("03 00", ToHex(message.to_string()));
  EXPECT_NE(std::string::npos, out.Text().find("SocketIO TriControl: unexpected timeout running TriInitialImageUpload"))
      << out.Text();
  EXPECT_FALSE(Logged("TriImageUpload: debug: Upload of /etc/g2_cpe.bin complete"));
}

// The driver goes while its upload waits for the chip; the sanitiser build
// sees that nothing of it is touched afterwards.
TEST_F(ImageUploadOnTheChannel, DriverGoesDuringTheUpload) {
  WriteImage(3000);
  Chip chip;
  CaptureStdout out;
  StartChannels();
  ASSERT_EQ("07 00 05 00 00 00 00 00 3F 01", ToHex(chip.Receive(5000)));
  EXPECT_EQ(1u, OpenOn(kImage).size());
  driverLoop.Run([&] {
    upload.reset();
    delete driver;
    driver = new Triductor("DSL", "DSL", "ppp0", *driverLoop, *handler);
  });
  EXPECT_TRUE(OpenOn(kImage).empty());
}

}  // namespace
