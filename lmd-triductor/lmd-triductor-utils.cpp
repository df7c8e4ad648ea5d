/*
 * Turns requests for the DSL chip into frame payloads and takes its replies apart. A control
 * request is built by writing the header and then the body into a string already sized for both.
 * The parse functions check size and length fields before anything else and hand out a value only
 * on a full match. The diagnostic packet classes share one byte vector in their base: a build call
 * writes a header that replaces the old content, then appends the data that the header announced.
 */
#include "lmd-triductor/lmd-triductor-utils.h"

#include <cstdint>
#include <cstring>

#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

using kv::utils::logging::StandAloneLogger;

namespace {

// Big-endian, high byte first. The casts drop the bits above the low 16, so 0x12345678 is written
// as 56 78; PutU32 counts on this when it passes its whole value for the low half.
void PutU16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

void PutU32(unsigned char* p, unsigned value) {
  PutU16(p, value >> 16);
  PutU16(p + 2, value);
}

// Callers check that the bytes are there.
unsigned Byte(const std::string& s, size_t offset) { return static_cast<unsigned char>(s[offset]); }
// Byte yields 0 to 255 as an unsigned number, so neither a signed char nor the shift by 16 in
// GetU32 can bring in sign bits: 00 00 00 1C reads as 28.
unsigned GetU16(const std::string& s, size_t offset) { return Byte(s, offset) << 8 | Byte(s, offset + 1); }
unsigned GetU32(const std::string& s, size_t offset) { return GetU16(s, offset) << 16 | GetU16(s, offset + 2); }

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

void LogWrongSequence(StandAloneLogger& logger, unsigned short sent, unsigned received) {
  logger.Error("Reply with wrong sequence number, sent " + std::to_string(sent) + ", received " +
               std::to_string(received));
}

}  // namespace

// The builders size `buffer` for the whole packet; the body goes behind the
// header that this writes.
unsigned char* SetControlPacketHeader(unsigned char* buffer, unsigned total, unsigned char type,
                                      unsigned short sequence) {
  // The first test stops totals of 0 to 4 before the subtraction could wrap. A total of 5 is
  // accepted and gives length 0; the largest accepted is 65540, whose length is 65535.
  if (total <= 4 || total - kControlHeaderSize > 0xFFFF) {
    KV_ASSERT_FAILED();
    return buffer;
  }
  buffer[0] = type;
  PutU16(buffer + 1, total - kControlHeaderSize);
  PutU16(buffer + 3, sequence);
  return buffer + kControlHeaderSize;
}

// Sequence 0 and the echo parameter 28 give 05 00 04 00 00 00 00 00 1C: the length 4 counts the
// parameter alone.
void BuildGetValPacket(unsigned short sequence, unsigned parameter, std::string& out) {
  out.assign(kGetValRequestSize, '\0');
  PutU32(SetControlPacketHeader(Bytes(out), kGetValRequestSize, GetValRequest, sequence), parameter);
}

void BuildSetValPacket(unsigned short sequence, unsigned parameter, const void* value, unsigned size,
                       std::string& out) {
  // Emptied before the checks, so that a refused value leaves no older packet in `out`. For the
  // same reason `value` must not point into `out`.
  out.clear();
  if (size > kMaxControlValueSize || (size != 0 && value == nullptr)) {
    KV_ASSERT_FAILED();
    return;
  }
  // For the line-enable parameter 29 with the one byte 1 the total is 10, the length field 5 and
  // the body 00 00 00 1D 01.
  const unsigned total = kGetValRequestSize + size;
  out.assign(total, '\0');
  unsigned char* body = SetControlPacketHeader(Bytes(out), total, SetValRequest, sequence);
  PutU32(body, parameter);
  if (size != 0) memcpy(body + 4, value, size);
}

// The checks run in the order size, length field, sequence, type. ReplyOtherType therefore needs a
// packet with the length of a set reply and the awaited sequence number. `success` is written on a
// match alone.
ReplyCheck ParseSetReply(const std::string& name, const std::string& reply, unsigned short sequence,
                         bool& success, std::ostream& log) {
  StandAloneLogger logger(name, log, false);
  if (reply.size() < kSetValReplySize) {
    logger.Error("Set reply too small, length is " + std::to_string(reply.size()) + " but expecting " +
                 std::to_string(kSetValReplySize));
    return ReplyNotAwaited;
  }
  const unsigned length = GetU16(reply, 1);
  // Compared for equality, so a length above 1 is refused too, with the same log text.
  if (length != 1) {
    logger.Error("Set reply's TLV length too small, length is " + std::to_string(length) +
                 " but expecting 1");
    return ReplyNotAwaited;
  }
  const unsigned received = GetU16(reply, 3);
  if (received != sequence) {
    LogWrongSequence(logger, sequence, received);
    return ReplyNotAwaited;
  }
  if (Byte(reply, 0) != SetValReply) {
    logger.Error("Unexected reply type, received " + std::to_string(Byte(reply, 0)));
    return ReplyOtherType;
  }
  success = Byte(reply, kControlHeaderSize) == 0;
  return ReplyMatched;
}

// Same order of checks as ParseSetReply, with the parameter last. `value` must have room for n
// bytes; with n 0 it is not touched and may be null.
ReplyCheck ParseGetReply(const std::string& name, const std::string& reply, unsigned short sequence,
                         unsigned parameter, void* value, unsigned n, std::ostream& log) {
  StandAloneLogger logger(name, log, false);
  // 64-bit sums: a value size near the top of the range must not wrap.
  const uint64_t needed = uint64_t{n} + kGetValRequestSize;
  if (reply.size() < needed) {
    logger.Error("Get reply too small, length is " + std::to_string(reply.size()) + " but expecting " +
                 std::to_string(needed));
    return ReplyNotAwaited;
  }
  const unsigned length = GetU16(reply, 1);
  // The received size may exceed what n needs, because of padding; the length field may not. For
  // the one-byte echo value at least 10 bytes must have arrived and the field must be 5.
  if (length != uint64_t{n} + 4) {
    logger.Error("Get reply's TLV length too small for parameter " + std::to_string(parameter) +
                 ", length is " + std::to_string(length) + " but expecting " + std::to_string(n) + " + 4");
    return ReplyNotAwaited;
  }
  const unsigned received = GetU16(reply, 3);
  if (received != sequence) {
    LogWrongSequence(logger, sequence, received);
    return ReplyNotAwaited;
  }
  if (Byte(reply, 0) != GetValReply) {
    logger.Error("Unexected reply type, received " + std::to_string(Byte(reply, 0)));
    return ReplyOtherType;
  }
  const unsigned field = GetU32(reply, kControlHeaderSize);
  if (field != parameter) {
    logger.Error("Unexpected reply parameter, expecting " + std::to_string(parameter) + ", received " +
                 std::to_string(field));
    return ReplyNotAwaited;
  }
  if (n != 0) memcpy(value, reply.data() + kGetValRequestSize, n);
  return ReplyMatched;
}

ReplyCheck ParseEchoReply(const std::string& name, const std::string& reply, unsigned short sequence,
                          bool& on, std::ostream& log) {
  // The value goes to a local byte first, so `on` keeps its old state unless the reply matched.
  unsigned char byte = 0;
  const ReplyCheck result = ParseGetReply(name, reply, sequence, ParameterEcho, &byte, kEchoSize, log);
  if (result == ReplyMatched) on = byte != 0;
  return result;
}

namespace api {

namespace {

const unsigned char kMagic[4] = {'#', 't', 'r', '#'};

// Inside this namespace the overload hides the string version, while PutU16 and PutU32 still come
// from the outer one. Callers check the size first.
unsigned GetU16(const std::vector<unsigned char>& p, size_t offset) { return p[offset] << 8 | p[offset + 1]; }

}  // namespace

DebugPacket::DebugPacket(const std::string& loggerName, unsigned short code, bool debug, std::ostream& log)
    : typeCode(code), logger(loggerName, log, debug) {}

void DebugPacket::SetDebug(bool on) { logger.SetDebug(on); }

bool DebugPacket::ParseInputStream(const std::string& in) {
  // The bytes have to be in `packet` before the check, since ValidateHeader reads the member. The
  // call is virtual, so a derived class's check runs.
  packet.assign(in.begin(), in.end());
  if (ValidateHeader()) return true;
  packet.clear();
  return false;
}

bool DebugPacket::OpCode(unsigned short& op) const {
  if (packet.size() < kDebugHeaderSize) return false;
  op = static_cast<unsigned short>(GetU16(packet, 4));
  return true;
}

void DebugPacket::ExportData(std::string& out) const {
  out.clear();
  if (packet.size() < kDebugHeaderSize) return;
  out.assign(packet.begin() + kDebugHeaderSize, packet.end());
  // Bytes 10 and 11 are the low half of the length, so the result stays within 65535 bytes
  // whatever the chip claims. A 46-byte payload with length 1 has 32 bytes behind the header and
  // is cut to 1.
  out.resize(GetU16(packet, 10), '\0');
}

void DebugPacket::ExportPacket(std::string& out) const { out.assign(packet.begin(), packet.end()); }

bool DebugPacket::ValidateHeader() {
  // A short packet is refused without a log line, unlike a wrong magic or type.
  if (packet.size() < kDebugHeaderSize) return false;
  for (unsigned i = 0; i < sizeof kMagic; ++i) {
    if (packet[i] != kMagic[i]) {
      logger.Error("Failed Magic validation on byte " + std::to_string(i));
      return false;
    }
  }
  if (GetU16(packet, 6) != typeCode) {
    logger.Error("Failed type validation");
    return false;
  }
  return true;
}

// `dataLength` is written as given and not compared with what follows: a builder must append
// exactly that many bytes.
void DebugPacket::BuildSetHeader(unsigned dataLength, unsigned short last) {
  BuildHeader(DebugOperationSet, dataLength, last);
}

void DebugPacket::BuildGetHeader(unsigned short last) { BuildHeader(DebugOperationGet, 0, last); }

void DebugPacket::BuildHeader(unsigned short operation, unsigned dataLength, unsigned short last) {
  unsigned char header[kDebugHeaderSize];
  memcpy(header, kMagic, sizeof kMagic);
  PutU16(header + 4, operation);
  PutU16(header + 6, typeCode);
  PutU32(header + 8, dataLength);
  PutU16(header + 12, last);
  // Replaces the earlier content, so one object can build packet after packet; data has to be
  // appended after this call.
  packet.assign(header, header + sizeof header);
}

void DebugPacket::AppendU32(unsigned value) {
  unsigned char bytes[4];
  PutU32(bytes, value);
  packet.insert(packet.end(), bytes, bytes + sizeof bytes);
}

ResyncPacket::ResyncPacket(bool debug, std::ostream& log)
    : DebugPacket("ResyncPacket", DebugTypeResync, debug, log) {}

bool ResyncPacket::ValidateHeader() { return DebugPacket::ValidateHeader(); }

void ResyncPacket::BuildPacket() {
  const unsigned length = 9;
  BuildSetHeader(length, 0);
  for (unsigned i = 0; i < length; ++i) AppendByte(0);
}

ExtPhyConfPacket::ExtPhyConfPacket(bool debug, std::ostream& log)
    : DebugPacket("ExtPhyConfPacket", DebugTypeExtPhyConf, debug, log) {}

bool ExtPhyConfPacket::ValidateHeader() { return DebugPacket::ValidateHeader(); }

void ExtPhyConfPacket::BuildPacket(bool seamlessRateAdaption, bool bitswap) {
  BuildSetHeader(2, 0);
  AppendByte(0x01);
  // With both options the flags are 0x93, with bitswap alone 0x83, with neither 0x81.
  AppendByte(static_cast<unsigned char>(0x81 | (seamlessRateAdaption ? 0x10 : 0) | (bitswap ? 0x02 : 0)));
}

ProfilePacket::ProfilePacket(bool debug, std::ostream& log)
    : DebugPacket("ProfilePacket", DebugTypeProfile, debug, log) {}

bool ProfilePacket::ValidateHeader() { return DebugPacket::ValidateHeader(); }

void ProfilePacket::BuildPacket(unsigned char profileMask) {
  BuildSetHeader(1, 0);
  AppendByte(profileMask);
}

ModulationPacket::ModulationPacket(bool debug, std::ostream& log)
    : DebugPacket("ModulationPacket", DebugTypeModulation, debug, log) {}

bool ModulationPacket::ValidateHeader() { return DebugPacket::ValidateHeader(); }

void ModulationPacket::BuildPacket(unsigned maskA, unsigned maskB) {
  // The data carries no tag for either mask; position alone tells them apart, so mask A has to go
  // first.
  BuildSetHeader(8, 0);
  AppendU32(maskA);
  AppendU32(maskB);
}

DebugMessagePacket::DebugMessagePacket(bool debug, std::ostream& log)
    : DebugPacket("DebugMessagePacket", DebugTypeMessage, debug, log) {}

bool DebugMessagePacket::ValidateHeader() { return DebugPacket::ValidateHeader(); }

void DebugMessagePacket::BuildPacket(bool on) {
  BuildSetHeader(1, 0);
  AppendByte(on ? 1 : 2);
}

}  // namespace api

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
