#pragma once
// Packets of the DSL chip's two raw-Ethernet protocols. Each packet here is
// one frame payload; the raw-Ethernet channel adds and strips the frame
// header.
//
// - Control packets (ethertype 0x8889, channel "TriControl"): GetVal and
//   SetVal requests that read and write chip parameters, and their replies.
// - Diagnostic packets (ethertype 0x888A, channel "TriDiag"): line settings
//   and the chip's debug message stream, each starting with the magic "#tr#"
//   (namespace api below).
//
// Bytes from the chip are untrusted: every check reads no byte beyond the
// received packet and refuses a packet that is too short or whose fields
// disagree. Bytes behind what a packet needs are ignored: short frames reach
// us padded to the Ethernet minimum.

#include <ostream>
#include <string>
#include <vector>

#include "utils/log-writer.h"
#include "utils/stand-alone-logger.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

constexpr unsigned short kControlEtherType = 0x8889;
constexpr unsigned short kDiagnosticEtherType = 0x888A;

// Control packet, multi-byte fields big-endian:
//   0 type (u8), 1 length of what follows the header (u16), 3 sequence (u16),
//   5 body.
// Bodies: GetVal request: parameter (u32); GetVal reply and SetVal request:
// parameter (u32) and the value bytes; SetVal reply: acknowledgement (u8),
// 0 for success.
enum ControlPacketType : unsigned char {
  GetValRequest = 5,
  GetValReply = 6,
  SetValRequest = 7,
  SetValReply = 8,
};

constexpr unsigned kControlHeaderSize = 5;
constexpr unsigned kGetValRequestSize = kControlHeaderSize + 4;
constexpr unsigned kSetValReplySize = kControlHeaderSize + 1;
// The length field is 16 bits wide and counts the parameter too.
constexpr unsigned kMaxControlValueSize = 0xFFFF - 4;

// Chip parameters and the sizes of their values in bytes.
enum ControlParameter : unsigned {
  ParameterConnectionConfig = 1,  // plus the connection index; SetVal, conn_cfg record
  ParameterLineFraming = 10,      // GetVal: 1 ATM, 2 PTM
  ParameterVdslProfile = 12,      // GetVal
  ParameterLineStatus = 16,       // GetVal, dsl_status record
  ParameterLineStatistics = 17,   // GetVal, dsl_stats record
  ParameterAtmTotals = 19,        // GetVal, atm_stats_total record
  ParameterEcho = 28,             // GetVal: non-zero is true
  ParameterLineEnable = 29,       // SetVal: 1 enable, 0 disable
  ParameterSoftwareVersion = 32,  // GetVal, text
  ParameterPtmStatistics = 41,    // GetVal, ptm_stats record
  ParameterShortTermStatistics = 43,  // GetVal, dsl_stats_sht record
  ParameterSerialNumber = 62,     // SetVal, the characters without a terminator
  ParameterChipDebugLevel = 63,   // SetVal
};

constexpr unsigned kConnectionConfigSize = 28;
constexpr unsigned kLineFramingSize = 1;
constexpr unsigned kVdslProfileSize = 4;
constexpr unsigned kLineStatusSize = 239;
constexpr unsigned kLineStatisticsSize = 100;
constexpr unsigned kAtmTotalsSize = 16;
constexpr unsigned kEchoSize = 1;
constexpr unsigned kLineEnableSize = 1;
constexpr unsigned kSoftwareVersionSize = 40;
constexpr unsigned kPtmStatisticsSize = 38;
constexpr unsigned kShortTermStatisticsSize = 36;
constexpr unsigned kChipDebugLevelSize = 1;

// Verdict of a reply check. NotAwaited: not the reply being waited for (the
// conversation keeps waiting); OtherType: a packet of another type (the
// exchange ends without success).
enum ReplyCheck {
  ReplyMatched = 0,
  ReplyNotAwaited = 1,
  ReplyOtherType = 2,
};

// The one 16-bit sequence counter shared by every control request. Each new
// request takes Next(); a reply is accepted only when it carries Current().
class ControlSequence {
 public:
  unsigned short Next() { return ++current; }
  unsigned short Current() const { return current; }

 private:
  unsigned short current = 0xFFFF;  // so that the first request carries 0
};

// Writes the 5-byte header for a packet of `total` bytes at `buffer` and
// returns the address of the body. A total that cannot hold the header, or
// whose length does not fit the length field, is a soft assertion and
// returns `buffer` unchanged.
unsigned char* SetControlPacketHeader(unsigned char* buffer, unsigned total, unsigned char type,
                                      unsigned short sequence);

// out = the 9-byte GetVal request.
void BuildGetValPacket(unsigned short sequence, unsigned parameter, std::string& out);
// out = the SetVal request of 9 + size bytes; empty (after a soft assertion)
// when the value does not fit a control packet.
void BuildSetValPacket(unsigned short sequence, unsigned parameter, const void* value, unsigned size,
                       std::string& out);

// The checks report their errors as "<name>: err: <text>" lines on `log`
// (the monitor log unless a caller gives another stream).

// Matched: `success` = the acknowledgement is 0.
ReplyCheck ParseSetReply(const std::string& name, const std::string& reply, unsigned short sequence,
                         bool& success, std::ostream& log = kv::orn::log::writer);
// Matched: the n value bytes are copied to `value`; otherwise `value` is
// left alone.
ReplyCheck ParseGetReply(const std::string& name, const std::string& reply, unsigned short sequence,
                         unsigned parameter, void* value, unsigned n,
                         std::ostream& log = kv::orn::log::writer);
// ParseGetReply for the echo parameter; matched: `on` = the byte is not 0.
ReplyCheck ParseEchoReply(const std::string& name, const std::string& reply, unsigned short sequence,
                          bool& on, std::ostream& log = kv::orn::log::writer);

namespace api {

// Diagnostic packet, multi-byte fields big-endian:
//   0 magic "#tr#", 4 operation (u16), 6 type code (u16),
//   8 data length (u32), 12 a further u16 (0 in what we send), 14 data.
constexpr unsigned kDebugHeaderSize = 14;

enum DebugOperation : unsigned short {
  DebugOperationSet = 1,
  DebugOperationGet = 2,
};

enum DebugTypeCode : unsigned short {
  DebugTypeMessage = 2,
  DebugTypeResync = 17,
  DebugTypeModulation = 43,
  DebugTypeProfile = 46,
  DebugTypeExtPhyConf = 50,
};

// One diagnostic packet of one type: built to be sent, or filled from a
// received payload and checked. The chip answers each request with a packet
// of the same type code.
class DebugPacket {
 public:
  DebugPacket(const std::string& loggerName, unsigned short typeCode, bool debug,
              std::ostream& log = kv::orn::log::writer);
  virtual ~DebugPacket() = default;

  virtual void SetDebug(bool on);
  // Takes `in` as the packet and validates it; a packet that fails is
  // dropped (the packet becomes empty).
  virtual bool ParseInputStream(const std::string& in);
  // The operation field; false for a packet shorter than its header.
  virtual bool OpCode(unsigned short& op) const;
  // The data: the bytes behind the header, cut or padded with zero bytes to
  // the low 16 bits of the data length. Empty for a packet shorter than its
  // header.
  virtual void ExportData(std::string& out) const;
  virtual void ExportPacket(std::string& out) const;
  // At least a header, the magic and this object's type code. Operation and
  // length are not checked.
  virtual bool ValidateHeader();

  const std::vector<unsigned char>& Packet() const { return packet; }
  const std::vector<unsigned char>& GetPacket() const { return packet; }
  unsigned short TypeCode() const { return typeCode; }

  void BuildSetHeader(unsigned dataLength, unsigned short last);
  void BuildGetHeader(unsigned short last);

 protected:
  // Empties the packet and writes the header with this object's type code.
  void BuildHeader(unsigned short operation, unsigned dataLength, unsigned short last);
  void AppendByte(unsigned char byte) { packet.push_back(byte); }
  void AppendU32(unsigned value);

 private:
  unsigned short typeCode;
  std::vector<unsigned char> packet;
  kv::utils::logging::StandAloneLogger logger;
};

// Restarts the line's training; data: 9 zero bytes.
class ResyncPacket : public DebugPacket {
 public:
  explicit ResyncPacket(bool debug, std::ostream& log = kv::orn::log::writer);
  bool ValidateHeader() override;
  void BuildPacket();
};

// Physical-layer options; data: 0x01, then the flags 0x81 with 0x10 for
// seamless rate adaption and 0x02 for bitswap.
class ExtPhyConfPacket : public DebugPacket {
 public:
  explicit ExtPhyConfPacket(bool debug, std::ostream& log = kv::orn::log::writer);
  bool ValidateHeader() override;
  void BuildPacket(bool seamlessRateAdaption, bool bitswap);
};

// VDSL profiles; data: the profile mask.
class ProfilePacket : public DebugPacket {
 public:
  explicit ProfilePacket(bool debug, std::ostream& log = kv::orn::log::writer);
  bool ValidateHeader() override;
  void BuildPacket(unsigned char profileMask);
};

// Modulations and annexes; data: mask A (u32), then mask B (u32).
class ModulationPacket : public DebugPacket {
 public:
  explicit ModulationPacket(bool debug, std::ostream& log = kv::orn::log::writer);
  bool ValidateHeader() override;
  void BuildPacket(unsigned maskA, unsigned maskB);
};

// Switches the chip's debug messages on (1) or off (2). The messages
// themselves arrive as packets of this type whose data is text.
class DebugMessagePacket : public DebugPacket {
 public:
  explicit DebugMessagePacket(bool debug, std::ostream& log = kv::orn::log::writer);
  bool ValidateHeader() override;
  void BuildPacket(bool on);
};

}  // namespace api

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
