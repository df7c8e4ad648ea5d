// Feeds chip payloads to every check of the DSL chip's control and
// diagnostic packets. Input: awaited sequence (2 bytes), value-size selector
// (1 byte), awaited parameter (4 bytes), then the received packet. Besides
// the sanitizers' checks, each verdict is compared with the packet layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lmd-triductor/lmd-triductor-utils.h"

namespace {

using namespace kv::lmd::module::triductor;

std::ostream quiet(nullptr);

void Check(bool condition) {
  if (!condition) abort();
}

unsigned Byte(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); }
unsigned U16(const std::string& s, size_t i) { return Byte(s, i) << 8 | Byte(s, i + 1); }

// Small sizes as they come, then the record sizes and sizes near the top of
// the range, where a careless sum wraps.
unsigned ValueSize(unsigned selector) {
  static const unsigned special[] = {kLineStatusSize, kLineStatisticsSize, kSoftwareVersionSize,
                                     kPtmStatisticsSize, kShortTermStatisticsSize, kConnectionConfigSize,
                                     kMaxControlValueSize, kMaxControlValueSize + 1, 0xFFFFFFF7u, 0xFFFFFFFBu,
                                     0xFFFFFFFFu, 4096};
  const unsigned count = sizeof special / sizeof special[0];
  return selector < 256 - count ? selector : special[selector - (256 - count)];
}

void CheckControl(const std::string& packet, unsigned short sequence, unsigned parameter, unsigned n) {
  const bool header = packet.size() >= kControlHeaderSize;
  const bool sameSequence = header && U16(packet, 3) == sequence;

  bool success = true;
  const ReplyCheck set = ParseSetReply("Fuzz", packet, sequence, success, quiet);
  if (set == ReplyMatched) {
    Check(packet.size() >= kSetValReplySize && Byte(packet, 0) == SetValReply && U16(packet, 1) == 1 &&
          sameSequence);
    Check(success == (Byte(packet, 5) == 0));
  } else {
    Check(success);
    if (set == ReplyOtherType) Check(Byte(packet, 0) != SetValReply && sameSequence);
  }

  // A correct check never copies more than the packet holds, so a value
  // buffer of the packet's size is enough even for the wrapping sizes.
  const size_t room = n <= packet.size() ? n : packet.size();
  std::vector<unsigned char> value(room + 1, 0xA5);
  const ReplyCheck get = ParseGetReply("Fuzz", packet, sequence, parameter, value.data(), n, quiet);
  if (get == ReplyMatched) {
    Check(uint64_t{n} + 9 <= packet.size() && Byte(packet, 0) == GetValReply && U16(packet, 1) == uint64_t{n} + 4 &&
          sameSequence);
    Check(memcmp(value.data(), packet.data() + 9, n) == 0 && value[n] == 0xA5);
  } else {
    for (unsigned char b : value) Check(b == 0xA5);
  }

  bool on = false;
  const ReplyCheck echo = ParseEchoReply("Fuzz", packet, sequence, on, quiet);
  if (echo == ReplyMatched) Check(on == (Byte(packet, 9) != 0));
  else Check(!on);
}

void CheckDiagnostic(const std::string& packet) {
  std::unique_ptr<api::DebugPacket> packets[] = {
      std::make_unique<api::DebugMessagePacket>(false, quiet), std::make_unique<api::ResyncPacket>(false, quiet),
      std::make_unique<api::ModulationPacket>(false, quiet), std::make_unique<api::ProfilePacket>(false, quiet),
      std::make_unique<api::ExtPhyConfPacket>(false, quiet)};
  for (auto& p : packets) {
    const bool valid = p->ParseInputStream(packet);
    std::string data = "stale";
    p->ExportData(data);
    unsigned short op = 0;
    if (!valid) {
      Check(p->Packet().empty() && data.empty() && !p->OpCode(op));
      continue;
    }
    Check(packet.size() >= api::kDebugHeaderSize && packet.compare(0, 4, "#tr#") == 0 &&
          U16(packet, 6) == p->TypeCode());
    Check(p->OpCode(op) && op == U16(packet, 4));
    const size_t length = U16(packet, 10);
    Check(data.size() == length);
    const size_t carried = packet.size() - api::kDebugHeaderSize;
    const size_t kept = carried < length ? carried : length;
    Check(data.compare(0, kept, packet, api::kDebugHeaderSize, kept) == 0);
    for (size_t i = kept; i < length; ++i) Check(data[i] == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const unsigned short sequence = static_cast<unsigned short>(data[0] << 8 | data[1]);
  const unsigned n = ValueSize(data[2]);
  const unsigned parameter = static_cast<unsigned>(data[3]) << 24 | data[4] << 16 | data[5] << 8 | data[6];
  const std::string packet(reinterpret_cast<const char*>(data) + 7, size - 7);
  CheckControl(packet, sequence, parameter, n);
  CheckDiagnostic(packet);
  return 0;
}
