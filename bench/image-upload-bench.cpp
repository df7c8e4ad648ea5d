// The firmware upload over the sandbox's veth pair: the driver's own image
// upload on its control channel "TriControl" (eth1) beside a bare
// stop-and-wait sender of the same frames, both against one small
// boot-loader responder on eth1-peer.
//
// The responder takes the upload request and the data frames as the chip's
// boot loader does and acknowledges each frame with the offset it expects
// next. Each upload is timed by the responder, from the upload request to
// the acknowledgement of the last byte, so that neither the driver's probe
// nor its settling second after the last acknowledgement counts. The
// driver's 10 s wait for an answer to its probe is skipped with the event
// threads' clock offset.
//
// Runs inside tests/sandbox/run (it writes the image under /etc and binds
// the driver's endpoints under /var/run):
//   image-upload-bench [rounds]
// Rounds alternate the two senders; the median of the rounds is shown.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lmd-triductor/line-status-chip.h"
#include "support/packet-stand-ins.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kControlEtherType = 0x8889;
constexpr size_t kHeader = 14;
constexpr size_t kMinimumFrame = 60;
constexpr unsigned kFrameData = 1488;
const unsigned char kChipMac[6] = {0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
const char kImagePath[] = "/etc/vdsl_v120_g2_cpe.bin";
const char kLinkPath[] = "/etc/g2_cpe.bin";

uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void PutBe32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// An AF_PACKET socket of the control EtherType bound to one interface.
int ControlSocket(const char* interfaceName, int& index) {
  index = static_cast<int>(if_nametoindex(interfaceName));
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kControlEtherType));
  if (fd < 0 || index == 0) return -1;
  sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kControlEtherType);
  address.sll_ifindex = index;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendFrame(int fd, int index, const unsigned char* to, const unsigned char* from, const unsigned char* payload,
               size_t length) {
  unsigned char frame[kHeader + kFrameData + 16] = {};
  std::memcpy(frame, to, 6);
  std::memcpy(frame + 6, from, 6);
  frame[12] = kControlEtherType >> 8;
  frame[13] = kControlEtherType & 0xFF;
  std::memcpy(frame + kHeader, payload, length);
  const size_t size = std::max(kHeader + length, kMinimumFrame);
  sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(kControlEtherType);
  address.sll_ifindex = index;
  return sendto(fd, frame, size, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
         static_cast<ssize_t>(size);
}

// One upload as the responder saw it.
struct Upload {
  bool done = false;
  bool intact = false;  // the bytes received are the image
  unsigned frames = 0;  // data frames taken
  double seconds = 0;   // upload request to the last acknowledgement
};

// The chip's boot loader on eth1-peer, on a thread of its own. Silent to
// everything but the upload request and the data frames.
class BootLoader {
 public:
  explicit BootLoader(const std::string& image) : image(image) {
    fd = ControlSocket("eth1-peer", index);
    if (fd >= 0) worker = std::thread([this] { Run(); });
  }
  ~BootLoader() {
    stop = true;
    if (worker.joinable()) worker.join();
    if (fd >= 0) close(fd);
  }
  BootLoader(const BootLoader&) = delete;
  BootLoader& operator=(const BootLoader&) = delete;

  bool Ok() const { return fd >= 0; }

  // Forgets the last upload.
  void Reset() {
    std::lock_guard<std::mutex> guard(m);
    result = Upload();
    probes = 0;
    requested = false;
  }
  unsigned Probes() {
    std::lock_guard<std::mutex> guard(m);
    return probes;
  }
  bool Requested() {
    std::lock_guard<std::mutex> guard(m);
    return requested;
  }
  // The upload once its last byte is acknowledged; not done after `limit`.
  Upload Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(m);
    finished.wait_for(lock, limit, [&] { return result.done; });
    return result;
  }

 private:
  void Run() {
    std::vector<unsigned char> received;
    uint32_t size = 0;
    uint32_t expected = 0;
    unsigned frames = 0;
    Clock::time_point start;
    unsigned char frame[2048];
    while (!stop) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      sockaddr_ll from = {};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= static_cast<ssize_t>(kHeader) || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (std::memcmp(frame, kChipMac, 6) != 0) continue;
      const unsigned char* payload = frame + kHeader;
      const size_t length = static_cast<size_t>(n) - kHeader;
      unsigned char ack[6] = {0x03, 0, 0, 0, 0, 0};
      if (payload[0] == 0x07) {
        std::lock_guard<std::mutex> guard(m);
        ++probes;
        continue;
      }
      if (payload[0] == 0x01 && length >= 6) {
        start = Clock::now();
        size = Be32(payload + 2);
        expected = 0;
        frames = 0;
        received.assign(size, 0);
        {
          std::lock_guard<std::mutex> guard(m);
          requested = true;
        }
        PutBe32(ack + 1, 0xFFFFFFFF);
      } else if (payload[0] == 0x02 && length >= 9) {
        const uint32_t offset = Be32(payload + 1);
        const uint32_t count = Be32(payload + 5);
        if (offset == expected && count <= kFrameData && 9 + count <= length && offset + count <= size) {
          std::memcpy(received.data() + offset, payload + 9, count);
          expected += count;
          ++frames;
        }
        PutBe32(ack + 1, expected);
      } else {
        continue;
      }
      if (!SendFrame(fd, index, frame + 6, kChipMac, ack, sizeof ack)) continue;
      if (payload[0] == 0x02 && expected == size) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::lock_guard<std::mutex> guard(m);
        result.done = true;
        result.frames = frames;
        result.seconds = seconds;
        result.intact = received.size() == image.size() && std::memcmp(received.data(), image.data(), size) == 0;
        finished.notify_all();
      }
    }
  }

  const std::string& image;
  int fd = -1;
  int index = 0;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable finished;
  Upload result;
  unsigned probes = 0;
  bool requested = false;
  std::thread worker;
};

// The driver, made as main makes it, uploads the image once its control
// channel comes up.
Upload DriverUpload(BootLoader& bootLoader) {
  bootLoader.Reset();
  kvtest::DriverOnThread rig;
  rig.driverLoop.Run([&] { rig.driver->GetSocketManager().Start(); });
  for (int i = 0; i < 500 && bootLoader.Probes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The probe goes unanswered: its 10 s wait, then the upload request.
  kv::utils::eThread::SetClockOffsetMilliSeconds(kv::lmd::module::triductor::InitialImageUpload::kReplyTimeoutMs);
  for (int i = 0; i < 500 && !bootLoader.Requested(); ++i) {
    rig.driverLoop.Run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Upload upload = bootLoader.Wait(std::chrono::seconds(120));
  // The settling second, so that the driver goes with its upload finished.
  using kv::lmd::module::triductor::InitialImageUpload;
  kv::utils::eThread::SetClockOffsetMilliSeconds(InitialImageUpload::kReplyTimeoutMs + InitialImageUpload::kSettleMs);
  for (int i = 0; i < 5; ++i) {
    rig.driverLoop.Run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return upload;
}

// The same frames from a plain socket on eth1: each frame sent once the
// last one is acknowledged, from the offset the acknowledgement names.
Upload BareUpload(BootLoader& bootLoader, const std::string& image) {
  bootLoader.Reset();
  int index = 0;
  const int fd = ControlSocket("eth1", index);
  if (fd < 0) return Upload();
  unsigned char ourMac[6] = {};
  ifreq request = {};
  std::strcpy(request.ifr_name, "eth1");
  if (ioctl(fd, SIOCGIFHWADDR, &request) == 0) std::memcpy(ourMac, request.ifr_hwaddr.sa_data, 6);
  const int file = open(kLinkPath, O_RDONLY | O_CLOEXEC);

  // The acknowledgement code of the next frame from the chip; false when
  // none comes within a second.
  auto awaitAck = [&](uint32_t& code) {
    unsigned char frame[2048];
    for (int tries = 0; tries < 1000; ++tries) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) return false;
      const ssize_t n = recv(fd, frame, sizeof frame, 0);
      if (n < static_cast<ssize_t>(kHeader + 5) || std::memcmp(frame + 6, kChipMac, 6) != 0) continue;
      if (frame[kHeader] != 0x03) continue;
      code = Be32(frame + kHeader + 1);
      return true;
    }
    return false;
  };

  unsigned char payload[9 + kFrameData];
  payload[0] = 0x01;
  payload[1] = 0x00;
  PutBe32(payload + 2, static_cast<uint32_t>(image.size()));
  uint32_t code = 0;
  bool ok = file >= 0 && SendFrame(fd, index, kChipMac, ourMac, payload, 6) && awaitAck(code) && code == 0xFFFFFFFF;
  uint32_t offset = 0;
  while (ok && offset < image.size()) {
    const ssize_t n = pread(file, payload + 9, kFrameData, offset);
    if (n <= 0) break;
    payload[0] = 0x02;
    PutBe32(payload + 1, offset);
    PutBe32(payload + 5, static_cast<uint32_t>(n));
    ok = SendFrame(fd, index, kChipMac, ourMac, payload, 9 + static_cast<size_t>(n)) && awaitAck(code) &&
         code <= image.size();
    offset = code;
  }
  if (file >= 0) close(file);
  close(fd);
  return bootLoader.Wait(std::chrono::seconds(5));
}

std::string ImageOf(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

bool WriteImage(const std::string& bytes) {
  {
    std::ofstream out(kImagePath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  unlink(kLinkPath);
  return symlink(kImagePath, kLinkPath) == 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (if_nametoindex("eth1") == 0 || if_nametoindex("eth1-peer") == 0) {
    std::fprintf(stderr, "image-upload-bench: needs the sandbox's eth1 and eth1-peer (tests/sandbox/run)\n");
    return 2;
  }
  std::printf("%-8s %-22s %7s %10s %8s %8s\n", "image", "sender", "frames", "frames/s", "MB/s", "ratio");
  bool allGood = true;
  for (const size_t size : {size_t(64) << 10, size_t(4) << 20}) {
    const std::string image = ImageOf(size);
    if (!WriteImage(image)) {
      std::fprintf(stderr, "image-upload-bench: cannot write %s\n", kImagePath);
      return 1;
    }
    BootLoader bootLoader(image);
    if (!bootLoader.Ok()) {
      std::fprintf(stderr, "image-upload-bench: no socket on eth1-peer\n");
      return 1;
    }
    std::vector<double> driverSeconds, bareSeconds;
    unsigned frames = 0;
    for (int round = 0; round < rounds; ++round) {
      const Upload driver = DriverUpload(bootLoader);
      const Upload bare = BareUpload(bootLoader, image);
      if (!driver.done || !driver.intact || !bare.done || !bare.intact) {
        std::fprintf(stderr, "image-upload-bench: %zu bytes: driver %s, bare %s\n", size,
                     driver.done ? (driver.intact ? "ok" : "corrupt") : "unfinished",
                     bare.done ? (bare.intact ? "ok" : "corrupt") : "unfinished");
        allGood = false;
        break;
      }
      frames = driver.frames;
      driverSeconds.push_back(driver.seconds);
      bareSeconds.push_back(bare.seconds);
    }
    if (driverSeconds.empty()) continue;
    const double driver = Median(driverSeconds);
    const double bare = Median(bareSeconds);
    const std::string label = std::to_string(size >> 10) + " KiB";
    std::printf("%-8s %-22s %7u %10.0f %8.2f %8s\n", label.c_str(), "lmd-triductor upload", frames, frames / driver,
                size / driver / 1e6, "");
    std::printf("%-8s %-22s %7u %10.0f %8.2f %8.2f\n", label.c_str(), "bare stop-and-wait", frames, frames / bare,
                size / bare / 1e6, bare / driver);
  }
  std::printf("ratio: the driver's rate over the bare sender's; median of %d rounds\n", rounds);
  unlink(kLinkPath);
  unlink(kImagePath);
  return allGood ? 0 : 1;
}
