/*
 * Checks the control packet builders, the sequence counter and the reply parsers byte for byte
 * against hand-written hex. A packet is a type byte, a two-byte length and a two-byte sequence
 * number, followed by a body whose size the length gives; numbers are big-endian. In GetVal
 * packets and SetVal requests the body opens with a four-byte parameter number, while a SetVal
 * reply carries a single status byte. Parsers return a ReplyCheck verdict, write their output just
 * for a matched reply and explain refusals in the log stream. GetVal replies for the larger tests
 * come from the SetVal builder, so a fault there also shows up in the parser tests.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/hex-bytes.h"
#include "lmd-triductor/lmd-triductor-utils.h"

namespace {

using namespace kv::lmd::module::triductor;
using kvtest::Hex;
using kvtest::ToHex;

// Appended to replies to show that bytes beyond the length in the header are ignored. The parsers
// therefore need a minimum size, not an exact one.
const std::string kPadding(40, '\0');

// ---- builders ----

struct GetValCase {
  unsigned short sequence;
  unsigned parameter;
  // The whole packet as spaced hex, header included.
  const char* bytes;
};

TEST(BuildGetValPacket, Bytes) {
  // The length is 4 in these rows because the body is just the parameter number. Sequence 0x1234
  // must come out as 12 34, and 0x01020304 as 01 02 03 04, which would expose swapped bytes.
  // ParameterConnectionConfig + 1 is sent as 2, so connection records occupy consecutive parameter
  // numbers.
  const GetValCase cases[] = {
      {0, 16, "05 00 04 00 00 00 00 00 10"},
      {7, ParameterSoftwareVersion, "05 00 04 00 07 00 00 00 20"},
      {0xFFFF, 0x01020304, "05 00 04 FF FF 01 02 03 04"},
      {0x1234, ParameterConnectionConfig + 1, "05 00 04 12 34 00 00 00 02"},
  };
  for (const GetValCase& c : cases) {
    // Old content shows that the builder replaces the output string instead of appending to it.
    std::string out = "stale";
    BuildGetValPacket(c.sequence, c.parameter, out);
    // Passing the expected text through Hex and ToHex gives both sides the same spelling, and a
    // failure prints readable hex.
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes))) << c.sequence << " " << c.parameter;
  }
}

struct SetValCase {
  unsigned short sequence;
  unsigned parameter;
  // A std::string with its own size, so a value may hold zero bytes or be empty.
  std::string value;
  const char* bytes;
};

TEST(BuildSetValPacket, Bytes) {
  // The length is 4 for the parameter plus the value size: one byte gives 5, "AB12" gives 8, and
  // an empty value gives 4 and is still a valid packet.
  const SetValCase cases[] = {
      {7, ParameterLineEnable, Hex("01"), "07 00 05 00 07 00 00 00 1D 01"},
      {0, ParameterChipDebugLevel, Hex("04"), "07 00 05 00 00 00 00 00 3F 04"},
      {0x0102, ParameterSerialNumber, "AB12", "07 00 08 01 02 00 00 00 3E 41 42 31 32"},
      {9, ParameterSerialNumber, "", "07 00 04 00 09 00 00 00 3E"},
  };
  for (const SetValCase& c : cases) {
    std::string out = "stale";
    BuildSetValPacket(c.sequence, c.parameter, c.value.data(), static_cast<unsigned>(c.value.size()), out);
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes))) << c.parameter;
  }
}

// The length byte 20 is hexadecimal: 32, which is 4 for the parameter and 28 for the record. A
// change to kConnectionConfigSize must be matched here.
TEST(BuildSetValPacket, ConnectionConfigurationRecord) {
  std::string record(kConnectionConfigSize, '\x5A');
  std::string out;
  BuildSetValPacket(3, ParameterConnectionConfig + 0, record.data(), kConnectionConfigSize, out);
  ASSERT_EQ(out.size(), 9u + kConnectionConfigSize);
  EXPECT_EQ(ToHex(out.substr(0, 9)), "07 00 20 00 03 00 00 00 01");
  EXPECT_EQ(out.substr(9), record);
}

// The upper bound is 65531 bytes: with the 4 parameter bytes the length reaches 65535, the most
// two bytes can hold.
TEST(BuildSetValPacket, LargestValueFillsTheLengthField) {
  std::string value(kMaxControlValueSize, 'x');
  std::string out;
  BuildSetValPacket(1, ParameterSerialNumber, value.data(), kMaxControlValueSize, out);
  ASSERT_EQ(out.size(), 9u + kMaxControlValueSize);
  EXPECT_EQ(ToHex(out.substr(0, 3)), "07 FF FF");
}

// A refused call must empty the output, so that a caller cannot send the old content as a packet.
TEST(BuildSetValPacket, RefusesWhatTheLengthFieldCannotCarry) {
  struct Case {
    unsigned size;
    bool withValue;
  };
  std::string value(kMaxControlValueSize + 1, 'x');
  // The three refusals are one byte over the limit, a size that wraps and a null value with a
  // nonzero size. 0xFFFFFFFC + 4 is 0 in 32-bit arithmetic, so a check made after the addition
  // would let it through.
  for (const Case c : {Case{kMaxControlValueSize + 1, true}, Case{0xFFFFFFFCu, true}, Case{1, false}}) {
    std::string out = "stale";
    // The assertion message goes to standard output and execution continues, so the text can be
    // captured and checked in the same process.
    testing::internal::CaptureStdout();
    BuildSetValPacket(1, ParameterSerialNumber, c.withValue ? value.data() : nullptr, c.size, out);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.empty()) << c.size;
    EXPECT_NE(printed.find("ASSERT FAILED: \tlmd-triductor/lmd-triductor-utils:"), std::string::npos) << printed;
  }
}

// The total counts the five header bytes, so 4 is too small. The call must then return the
// buffer's own start and write nothing, which the 0xEE fill makes visible.
TEST(SetControlPacketHeader, RefusesATotalWithoutRoomForTheHeader) {
  unsigned char buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  testing::internal::CaptureStdout();
  unsigned char* body = SetControlPacketHeader(buffer, 4, GetValRequest, 1);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(body, buffer);
  for (unsigned char b : buffer) EXPECT_EQ(b, 0xEE);
  // The whole line is compared, including the number after the colon, whereas the builder test
  // above looks just for the prefix. An edit that alters that number needs this text updated.
  EXPECT_EQ(printed, "ASSERT FAILED: \tlmd-triductor/lmd-triductor-utils:46 SetControlPacketHeader(...)\n");
}

TEST(SetControlPacketHeader, HeaderOnly) {
  unsigned char buffer[5] = {};
  // The returned pointer is where the body starts. With a total of 5 there is no body, so it
  // points one past the end of the buffer and the length field is 0.
  EXPECT_EQ(SetControlPacketHeader(buffer, 5, SetValReply, 0xABCD), buffer + 5);
  EXPECT_EQ(ToHex(std::string(buffer, buffer + 5)), "08 00 00 AB CD");
}

// Next increments before it returns, and Current repeats the last number handed out. Starting at
// 0xFFFF makes the first increment wrap to 0.
TEST(ControlSequence, FirstRequestCarriesZeroAndTheCounterWraps) {
  ControlSequence sequence;
  EXPECT_EQ(sequence.Current(), 0xFFFF);
  EXPECT_EQ(sequence.Next(), 0);
  EXPECT_EQ(sequence.Current(), 0);
  // Makes 65534 calls after the one that returned 0, which brings the counter to 65534, one step
  // short of its maximum.
  for (unsigned i = 1; i < 65535; ++i) sequence.Next();
  EXPECT_EQ(sequence.Current(), 65534);
  EXPECT_EQ(sequence.Next(), 65535);
  EXPECT_EQ(sequence.Next(), 0);
  EXPECT_EQ(sequence.Current(), 0);
}

// ---- SetVal reply check ----

struct SetReplyCase {
  const char* what;
  std::string reply;
  unsigned short sequence;
  ReplyCheck result;
  // In rows that do not match, false merely selects the preset that must survive the call.
  bool success;  // when matched
  const char* log;
};

// The rows also fix the order of the checks: size first, then the length field, then the type. A
// GetVal reply with length 5 is thus reported as a length mismatch and not as another type. The
// length must be exactly 1, so 0, 5 and 256 are refused, the last showing that the high byte
// counts. Status 0 means success; 1 and 2 are refusals, which still count as matched.
TEST(ParseSetReply, Verdicts) {
  const SetReplyCase cases[] = {
      {"acknowledged, padded", Hex("08 00 01 00 07 00") + kPadding, 7, ReplyMatched, true, ""},
      {"acknowledged, exact", Hex("08 00 01 00 07 00"), 7, ReplyMatched, true, ""},
      {"refused", Hex("08 00 01 00 07 02") + kPadding, 7, ReplyMatched, false, ""},
      {"refused with 1", Hex("08 00 01 FF FF 01"), 0xFFFF, ReplyMatched, false, ""},
      {"wrong sequence", Hex("08 00 01 00 07 00") + kPadding, 8, ReplyNotAwaited, false,
       "Conv: err: Reply with wrong sequence number, sent 8, received 7\n"},
      {"GetVal reply", Hex("06 00 05 00 07 00 00 00 1D 01") + kPadding, 7, ReplyNotAwaited, false,
       "Conv: err: Set reply's TLV length too small, length is 5 but expecting 1\n"},
      {"length too large", Hex("08 01 00 00 07 00"), 7, ReplyNotAwaited, false,
       "Conv: err: Set reply's TLV length too small, length is 256 but expecting 1\n"},
      {"length zero", Hex("08 00 00 00 07 00"), 7, ReplyNotAwaited, false,
       "Conv: err: Set reply's TLV length too small, length is 0 but expecting 1\n"},
      {"other type", Hex("06 00 01 00 07 00"), 7, ReplyOtherType, false,
       "Conv: err: Unexected reply type, received 6\n"},
      {"own request type", Hex("07 00 01 00 07 00"), 7, ReplyOtherType, false,
       "Conv: err: Unexected reply type, received 7\n"},
      {"5 bytes", Hex("08 00 01 00 07"), 7, ReplyNotAwaited, false,
       "Conv: err: Set reply too small, length is 5 but expecting 6\n"},
      {"empty", "", 7, ReplyNotAwaited, false, "Conv: err: Set reply too small, length is 0 but expecting 6\n"},
  };
  for (const SetReplyCase& c : cases) {
    std::ostringstream log;
    // Preset to the opposite of the row's value, so a matched reply passes only if the parser
    // really writes the result.
    bool success = !c.success;
    EXPECT_EQ(ParseSetReply("Conv", c.reply, c.sequence, success, log), c.result) << c.what;
    // Untouched unless matched.
    EXPECT_EQ(success, c.result == ReplyMatched ? c.success : !c.success) << c.what;
    EXPECT_EQ(log.str(), c.log) << c.what;
  }
}

TEST(ParseSetReply, TruncatedAtEveryLength) {
  const std::string good = Hex("08 00 01 00 07 00");
  for (size_t size = 0; size < good.size(); ++size) {
    std::ostringstream log;
    bool success = false;
    EXPECT_EQ(ParseSetReply("T", good.substr(0, size), 7, success, log), ReplyNotAwaited) << size;
    EXPECT_EQ(log.str(), "T: err: Set reply too small, length is " + std::to_string(size) + " but expecting 6\n");
  }
}

// ---- GetVal reply check ----

std::string GetReply(unsigned short sequence, unsigned parameter, const std::string& value) {
  std::string reply;
  BuildSetValPacket(sequence, parameter, value.data(), static_cast<unsigned>(value.size()), reply);
  reply[0] = static_cast<char>(GetValReply);
  return reply;
}

struct GetReplyCase {
  const char* what;
  std::string reply;
  unsigned short sequence;
  unsigned parameter;
  // Size of the value awaited. The reply needs at least 9 + n bytes, and its length field must
  // equal n + 4.
  unsigned n;
  ReplyCheck result;
  const char* log;
};

// As with SetVal replies, size and length are checked before the type. All four parameter bytes
// are compared: 01 00 00 0A reads as 16777226, not 10. In the last row 0xFFFFFFF7 + 9 is
// 4294967296, which would wrap to 0 in 32 bits and let a ten-byte reply pass, so the sum has to be
// made in a wider type.
TEST(ParseGetReply, Verdicts) {
  const GetReplyCase cases[] = {
      {"framing", Hex("06 00 05 00 03 00 00 00 0A 02"), 3, ParameterLineFraming, 1, ReplyMatched, ""},
      {"framing, padded", Hex("06 00 05 00 03 00 00 00 0A 02") + kPadding, 3, ParameterLineFraming, 1,
       ReplyMatched, ""},
      {"wrong sequence", Hex("06 00 05 00 03 00 00 00 0A 02"), 4, ParameterLineFraming, 1, ReplyNotAwaited,
       "Conv: err: Reply with wrong sequence number, sent 4, received 3\n"},
      {"wrong parameter", Hex("06 00 05 00 03 00 00 00 0C 02"), 3, ParameterLineFraming, 1, ReplyNotAwaited,
       "Conv: err: Unexpected reply parameter, expecting 10, received 12\n"},
      {"high parameter bytes", Hex("06 00 05 00 03 01 00 00 0A 02"), 3, ParameterLineFraming, 1,
       ReplyNotAwaited, "Conv: err: Unexpected reply parameter, expecting 10, received 16777226\n"},
      {"SetVal reply type with the GetVal length", Hex("08 00 05 00 03 00 00 00 0A 02"), 3,
       ParameterLineFraming, 1, ReplyOtherType, "Conv: err: Unexected reply type, received 8\n"},
      {"SetVal reply", Hex("08 00 01 00 03 00") + kPadding, 3, ParameterLineFraming, 1, ReplyNotAwaited,
       "Conv: err: Get reply's TLV length too small for parameter 10, length is 1 but expecting 1 + 4\n"},
      {"length too large", Hex("06 00 06 00 03 00 00 00 0A 02 00"), 3, ParameterLineFraming, 1,
       ReplyNotAwaited,
       "Conv: err: Get reply's TLV length too small for parameter 10, length is 6 but expecting 1 + 4\n"},
      {"too small", Hex("06 00 05 00 03 00 00 00 0A"), 3, ParameterLineFraming, 1, ReplyNotAwaited,
       "Conv: err: Get reply too small, length is 9 but expecting 10\n"},
      {"empty value", Hex("06 00 04 00 03 00 00 00 1C"), 3, ParameterEcho, 0, ReplyMatched, ""},
      {"value size that wraps", Hex("06 00 05 00 03 00 00 00 0A 02"), 3, ParameterLineFraming, 0xFFFFFFF7u,
       ReplyNotAwaited, "Conv: err: Get reply too small, length is 10 but expecting 4294967296\n"},
  };
  for (const GetReplyCase& c : cases) {
    std::ostringstream log;
    // The second byte is a guard, as no row that matches awaits more than one byte. The first must
    // also keep 0xAA when the reply is refused or the awaited value is empty.
    unsigned char value[2] = {0xAA, 0xAA};
    EXPECT_EQ(ParseGetReply("Conv", c.reply, c.sequence, c.parameter, value, c.n, log), c.result) << c.what;
    EXPECT_EQ(log.str(), c.log) << c.what;
    if (c.result == ReplyMatched && c.n == 1) {
      EXPECT_EQ(value[0], 0x02) << c.what;
    } else {
      EXPECT_EQ(value[0], 0xAA) << c.what;
    }
    EXPECT_EQ(value[1], 0xAA) << c.what;
  }
}

TEST(ParseGetReply, RecordsOfEverySize) {
  const struct {
    unsigned parameter;
    unsigned size;
  } records[] = {
      {ParameterLineFraming, kLineFramingSize},        {ParameterVdslProfile, kVdslProfileSize},
      {ParameterLineStatus, kLineStatusSize},          {ParameterLineStatistics, kLineStatisticsSize},
      {ParameterAtmTotals, kAtmTotalsSize},            {ParameterSoftwareVersion, kSoftwareVersionSize},
      {ParameterPtmStatistics, kPtmStatisticsSize},    {ParameterShortTermStatistics, kShortTermStatisticsSize},
  };
  for (const auto& r : records) {
    std::string value;
    for (unsigned i = 0; i < r.size; ++i) value.push_back(static_cast<char>(i * 7 + 1));
    // One byte more than the record, to catch a copy that runs past its end. The varying pattern
    // in the value reveals shifted or reordered bytes.
    std::vector<char> got(r.size + 1, '\x55');
    std::ostringstream log;
    EXPECT_EQ(ParseGetReply("Conv", GetReply(100, r.parameter, value), 100, r.parameter, got.data(), r.size, log),
              ReplyMatched)
        << r.parameter;
    EXPECT_EQ(std::string(got.data(), r.size), value) << r.parameter;
    EXPECT_EQ(got[r.size], '\x55') << r.parameter;
    EXPECT_EQ(log.str(), "");
  }
}

// Cuts the reply at lengths from 0 to 247. The full size is 248, the 9 bytes before the value plus
// a 239-byte line status.
TEST(ParseGetReply, TruncatedAtEveryLength) {
  const std::string good = GetReply(0x4242, ParameterLineStatus, std::string(kLineStatusSize, '\x11'));
  ASSERT_EQ(good.size(), 9u + kLineStatusSize);
  std::vector<char> value(kLineStatusSize, '\0');
  for (size_t size = 0; size < good.size(); ++size) {
    std::ostringstream log;
    EXPECT_EQ(ParseGetReply("T", good.substr(0, size), 0x4242, ParameterLineStatus, value.data(), kLineStatusSize,
                            log),
              ReplyNotAwaited)
        << size;
    EXPECT_EQ(log.str(), "T: err: Get reply too small, length is " + std::to_string(size) + " but expecting 248\n");
  }
  // The output is still all zero after the whole loop, so no partial value was copied from a short
  // reply.
  EXPECT_EQ(std::string(value.begin(), value.end()), std::string(kLineStatusSize, '\0'));
}

TEST(ParseGetReply, OversizeFrameIsCheckedByItsHeader) {
  // A full-size frame payload: the header decides, the rest is padding.
  std::string reply = GetReply(1, ParameterSoftwareVersion, std::string(kSoftwareVersionSize, 'v'));
  reply.resize(1500, '\x7F');
  char value[kSoftwareVersionSize];
  std::ostringstream log;
  EXPECT_EQ(ParseGetReply("T", reply, 1, ParameterSoftwareVersion, value, kSoftwareVersionSize, log), ReplyMatched);
  EXPECT_EQ(std::string(value, sizeof value), std::string(kSoftwareVersionSize, 'v'));
  // The same frame claiming a longer value than the one awaited is refused.
  reply[2] = static_cast<char>(kSoftwareVersionSize + 5);
  // The length byte now says 45 where 40 + 4 is awaited. The frame has bytes enough for the longer
  // value, so the refusal rests on the header alone.
  EXPECT_EQ(ParseGetReply("T", reply, 1, ParameterSoftwareVersion, value, kSoftwareVersionSize, log),
            ReplyNotAwaited);
  // The stream is shared by both calls, so this also shows that the matched one logged nothing.
  EXPECT_EQ(log.str(),
            "T: err: Get reply's TLV length too small for parameter 32, length is 45 but expecting 40 + 4\n");
}

// ---- echo ----

TEST(ParseEchoReply, Verdicts) {
  struct Case {
    std::string reply;
    ReplyCheck result;
    bool on;
  };
  const Case cases[] = {
      {Hex("06 00 05 00 09 00 00 00 1C 01"), ReplyMatched, true},
      {Hex("06 00 05 00 09 00 00 00 1C 80") + kPadding, ReplyMatched, true},
      {Hex("06 00 05 00 09 00 00 00 1C 00"), ReplyMatched, false},
      {Hex("06 00 05 00 09 00 00 00 1D 01"), ReplyNotAwaited, false},
      {Hex("06 00 05 00 0A 00 00 00 1C 01"), ReplyNotAwaited, false},
      {Hex("08 00 05 00 09 00 00 00 1C 01"), ReplyOtherType, false},
      {Hex("06 00 05 00 09 00 00 00 1C"), ReplyNotAwaited, false},
  };
  for (const Case& c : cases) {
    // With both presets, a match must overwrite the flag in either direction and a refusal must
    // leave it as it was.
    for (bool preset : {false, true}) {
      std::ostringstream log;
      bool on = preset;
      EXPECT_EQ(ParseEchoReply("Echo", c.reply, 9, on, log), c.result) << ToHex(c.reply);
      EXPECT_EQ(on, c.result == ReplyMatched ? c.on : preset) << ToHex(c.reply);
    }
  }
}

}  // namespace
