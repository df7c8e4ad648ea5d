// Feeds chip replies to the checks and decoders of the line-status poll.
// Input: awaited sequence (2 bytes), then the received packet. The packet is
// checked as the reply of each of the seven parameters; a matched one is
// decoded and its host form compared with the packet's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include "lmd-triductor/lmd-triductor-line-records.h"

namespace {

using namespace kv::lmd::module::triductor;

// A stream without a buffer discards what is written to it. It stands before logger because
// globals in one file are built in order, and logger is handed it.
std::ostream quiet(nullptr);
kv::utils::logging::StandAloneLogger logger("Fuzz", quiet, false);

void Check(bool condition) {
  if (!condition) abort();
}

// The big-endian value of n bytes at the value's offset.
uint32_t BE(const std::string& packet, size_t offset, size_t n) {
  // The offset counts from the end of the request-sized header. Indexing is unchecked, so call
  // this only once Take has matched the packet. Bytes 01 02 with n = 2 give 1, then 1 * 256 + 2 =
  // 258.
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i)
    value = value << 8 | static_cast<unsigned char>(packet[kGetValRequestSize + offset + i]);
  return value;
}

unsigned Byte(const std::string& packet, size_t offset) {
  // Without the cast, a byte from 0x80 up would turn into a huge unsigned number where char is
  // signed.
  return static_cast<unsigned char>(packet[kGetValRequestSize + offset]);
}

// Wire is taken by reference so that an array keeps its type and sizeof gives its full size, not
// that of a pointer.
template <class Wire>
bool Take(const std::string& packet, unsigned short sequence, unsigned parameter, Wire& wire) {
  return ParseGetReply("Fuzz", packet, sequence, parameter, &wire, sizeof wire, quiet) == ReplyMatched;
}

void CheckStatus(const std::string& packet, unsigned short sequence) {
  dsl_status wire;
  if (!Take(packet, sequence, ParameterLineStatus, wire)) return;
  LineStatus status;
  status.SetNTOH(logger, wire);
  Check(ValidateLineState(status.lineState));
  // States 0 to 6 must come through unchanged; a larger byte, such as 7, must become
  // LineStateDisabled.
  Check(status.lineState == (Byte(packet, 2) <= 6 ? static_cast<int>(Byte(packet, 2)) : LineStateDisabled));
  Check(status.modulationValid == (Byte(packet, 1) <= 7));
  Check(!status.modulationValid || status.modulation == static_cast<int>(Byte(packet, 1)));
  // Valid means exactly one bit set: 4 & 3 is 0, so 4 passes with annex 2, while 6 & 5 is 4 and
  // fails. Zero needs its own test because it would pass the mask.
  Check(status.annexValid == (Byte(packet, 0) != 0 && (Byte(packet, 0) & (Byte(packet, 0) - 1)) == 0));
  Check(!status.annexValid || Byte(packet, 0) == 1u << status.annex);
  Check(status.dataPathValid == (Byte(packet, 4) <= 1));
  Check(status.status == Byte(packet, 3));
  Check(status.syncRateDown == BE(packet, 13, 4) && status.syncRateUp == BE(packet, 17, 4));
  // The cast restores the sign: bytes FF FE must read as -2, not 65534.
  Check(status.value23 == static_cast<int16_t>(BE(packet, 23, 2)));
  // Entry 5 lies at 145 + 5 * 4 = 165 in the first table and at 207 + 5 * 2 = 217 in the second.
  Check(status.bandTable145[5] == BE(packet, 165, 4) && status.table207[5] == BE(packet, 217, 2));
  Check(status.flagWord223 == BE(packet, 223, 4) && status.bytes237[1] == Byte(packet, 238));
}

void CheckStatistics(const std::string& packet, unsigned short sequence) {
  wire::dsl_stats stats;
  // Word 24 of four-byte words starts at offset 96; the next two checks use the same sum.
  if (Take(packet, sequence, ParameterLineStatistics, stats)) Check(ToHost(stats).word[24] == BE(packet, 96, 4));
  wire::dsl_stats_sht sht;
  if (Take(packet, sequence, ParameterShortTermStatistics, sht)) Check(ToHost(sht).word[8] == BE(packet, 32, 4));
  wire::atm_stats_total atm;
  if (Take(packet, sequence, ParameterAtmTotals, atm)) Check(ToHost(atm).word[3] == BE(packet, 12, 4));
  wire::ptm_stats ptm;
  if (Take(packet, sequence, ParameterPtmStatistics, ptm)) {
    const ptm_stats host = ToHost(ptm);
    // The word at 18 directly follows a single byte, so padding in the wire struct would shift it
    // and fail here.
    Check(host.byte17 == Byte(packet, 17) && host.word18 == BE(packet, 18, 4) && host.word34 == BE(packet, 34, 4));
  }
  unsigned char framing[kLineFramingSize];
  // Only the parse is exercised; there is no host form to compare.
  Take(packet, sequence, ParameterLineFraming, framing);
  unsigned char profile[kVdslProfileSize];
  if (Take(packet, sequence, ParameterVdslProfile, profile)) {
    VDSLProfileSettings value;
    // Conversion must succeed for exactly the values 0 to 7.
    Check(ConvertVDSLProfileSettings(profile[0], value) == (profile[0] <= 7));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // High byte first: 12 34 awaits sequence 0x1234.
  const unsigned short sequence = static_cast<unsigned short>(data[0] << 8 | data[1]);
  const std::string packet(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckStatus(packet, sequence);
  CheckStatistics(packet, sequence);
  return 0;
}
