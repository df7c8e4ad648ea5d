/*
 * Checks the debug packets byte for byte in both directions: requests as the builders lay them
 * out, and received bytes as the parser accepts or rejects them. Every packet starts with a
 * 14-byte header: four magic bytes, then big-endian op code (2 bytes), type (2), length (4) and a
 * last 16-bit field, with the data behind it. Builders and ParseInputStream both fill the packet
 * an object holds, and the tests read it back through ExportPacket, Packet, OpCode and ExportData.
 * Each packet object writes its complaints to the stream given at construction, so the tests
 * compare that text too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "lmd-triductor/lmd-triductor-utils.h"
#include "support/hex-bytes.h"

namespace {

using namespace kv::lmd::module::triductor::api;
using kvtest::Hex;
using kvtest::ToHex;

// Starts from an empty string, so an empty result means that the object holds no packet.
std::string Exported(const DebugPacket& p) {
  std::string out;
  p.ExportPacket(out);
  return out;
}

// ---- builders ----

TEST(DebugPacketBuild, Bytes) {
  std::ostringstream log;
  struct Case {
    const char* what;
    // Each builder makes its own packet object, so no case can see bytes left by another; only the
    // log stream is shared.
    std::function<std::string()> build;
    const char* bytes;
  };
  const Case cases[] = {
      {"modulation",
       [&] {
         ModulationPacket p(false, log);
         // Both arguments go out as 32-bit big-endian values, so the length field is 8: 0x4000000
         // becomes 04 00 00 00 and 0x101 becomes 00 00 01 01.
         p.BuildPacket(0x4000000, 0x101);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 2B 00 00 00 08 00 00 04 00 00 00 00 00 01 01"},
      {"modulation defaults",
       [&] {
         ModulationPacket p(false, log);
         p.BuildPacket(2, 2);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 2B 00 00 00 08 00 00 00 00 00 02 00 00 00 02"},
      {"resync",
       [&] {
         ResyncPacket p(false, log);
         // The data is nine zero bytes, so eleven zeros follow the length field: two end the
         // header and nine are data.
         p.BuildPacket();
         return Exported(p);
       },
       "23 74 72 23 00 01 00 11 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00"},
      {"profile",
       [&] {
         ProfilePacket p(false, log);
         p.BuildPacket(0xD0);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 2E 00 00 00 01 00 00 D0"},
      {"phy conf, both",
       [&] {
         ExtPhyConfPacket p(false, log);
         // The second data byte is 0x81 plus 0x10 for the first argument and 0x02 for the second,
         // giving 0x93 here. The three cases below pin each flag on its own, so swapped arguments
         // would show.
         p.BuildPacket(true, true);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 32 00 00 00 02 00 00 01 93"},
      {"phy conf, neither",
       [&] {
         ExtPhyConfPacket p(false, log);
         p.BuildPacket(false, false);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 32 00 00 00 02 00 00 01 81"},
      {"phy conf, seamless rate adaption",
       [&] {
         ExtPhyConfPacket p(false, log);
         p.BuildPacket(true, false);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 32 00 00 00 02 00 00 01 91"},
      {"phy conf, bitswap",
       [&] {
         ExtPhyConfPacket p(false, log);
         p.BuildPacket(false, true);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 32 00 00 00 02 00 00 01 83"},
      {"debug messages on",
       [&] {
         DebugMessagePacket p(false, log);
         p.BuildPacket(true);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 02 00 00 00 01 00 00 01"},
      {"debug messages off",
       [&] {
         DebugMessagePacket p(false, log);
         // Off is sent as 2, not 0.
         p.BuildPacket(false);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 02 00 00 00 01 00 00 02"},
      {"get header",
       [&] {
         ProfilePacket p(false, log);
         // A get header has op code 2 and length 0; its argument lands in the last two header
         // bytes.
         p.BuildGetHeader(0x1234);
         return Exported(p);
       },
       "23 74 72 23 00 02 00 2E 00 00 00 00 12 34"},
      {"set header, long data",
       [&] {
         ResyncPacket p(false, log);
         // The length is written as given, although no data follows. Four different byte values
         // make a wrong byte order visible.
         p.BuildSetHeader(0x01020304, 0xFFFF);
         return Exported(p);
       },
       "23 74 72 23 00 01 00 11 01 02 03 04 FF FF"},
  };
  // The expected text passes through Hex and ToHex as well, so both sides are compared in the same
  // spelling.
  for (const Case& c : cases) EXPECT_EQ(ToHex(c.build()), ToHex(Hex(c.bytes))) << c.what;
  EXPECT_EQ(log.str(), "");
}

// A second build must start from an empty packet; appending would leave 44 bytes instead of 22.
TEST(DebugPacketBuild, RebuildingReplacesThePacket) {
  ModulationPacket p(false);
  p.BuildPacket(1, 2);
  p.BuildPacket(3, 4);
  EXPECT_EQ(ToHex(std::string(p.Packet().begin(), p.Packet().end())),
            "23 74 72 23 00 01 00 2B 00 00 00 08 00 00 00 00 00 03 00 00 00 04");
  EXPECT_EQ(p.GetPacket(), p.Packet());
}

// ---- received packets ----

std::unique_ptr<DebugPacket> Make(unsigned short type, std::ostream& log) {
  switch (type) {
    case DebugTypeResync:
      return std::make_unique<ResyncPacket>(false, log);
    case DebugTypeExtPhyConf:
      return std::make_unique<ExtPhyConfPacket>(false, log);
    case DebugTypeProfile:
      return std::make_unique<ProfilePacket>(false, log);
    case DebugTypeModulation:
      return std::make_unique<ModulationPacket>(false, log);
    default:
      return std::make_unique<DebugMessagePacket>(false, log);
  }
}

struct ParseCase {
  const char* what;
  unsigned short checkedAs;
  // A std::string rather than a C string, because packets contain zero bytes.
  std::string in;
  bool valid;
  const char* log;
};

// The rows fix the order of the checks: size first, which fails without a log line even when the
// magic is wrong too, then magic, then type. Only the first failure is logged: the control packet
// differs in several magic bytes and in its type, yet reports byte 0 alone. The length field takes
// no part in the verdict, so a bare header announcing one data byte passes, as does a length of FF
// FF FF FF.
TEST(DebugPacketParse, Verdicts) {
  const std::string resyncReply = Hex("23 74 72 23 00 01 00 11 00 00 00 01 00 00 00");
  const ParseCase cases[] = {
      {"resync reply", DebugTypeResync, resyncReply, true, ""},
      {"header only", DebugTypeResync, resyncReply.substr(0, 14), true, ""},
      {"get operation, odd length", DebugTypeModulation, Hex("23 74 72 23 00 02 00 2B FF FF FF FF 00 00"), true,
       ""},
      {"resync reply as profile", DebugTypeProfile, resyncReply, false, "ProfilePacket: err: Failed type validation\n"},
      {"high byte of type", DebugTypeResync, Hex("23 74 72 23 00 01 01 11 00 00 00 01 00 00 00"), false,
       "ResyncPacket: err: Failed type validation\n"},
      {"R for r", DebugTypeResync, Hex("23 74 52 23 00 01 00 11 00 00 00 01 00 00 00"), false,
       "ResyncPacket: err: Failed Magic validation on byte 2\n"},
      {"first byte", DebugTypeMessage, Hex("24 74 72 23 00 01 00 02 00 00 00 01 00 00 00"), false,
       "DebugMessagePacket: err: Failed Magic validation on byte 0\n"},
      {"last magic byte", DebugTypeExtPhyConf, Hex("23 74 72 00 00 01 00 32 00 00 00 01 00 00 00"), false,
       "ExtPhyConfPacket: err: Failed Magic validation on byte 3\n"},
      {"control packet", DebugTypeModulation, Hex("08 00 01 00 07 00") + std::string(40, '\0'), false,
       "ModulationPacket: err: Failed Magic validation on byte 0\n"},
      {"13 bytes", DebugTypeResync, resyncReply.substr(0, 13), false, ""},
      {"13 bytes, bad magic", DebugTypeResync, std::string(13, 'x'), false, ""},
      {"empty", DebugTypeMessage, "", false, ""},
  };
  for (const ParseCase& c : cases) {
    std::ostringstream log;
    std::unique_ptr<DebugPacket> p = Make(c.checkedAs, log);
    // Guards the table itself: a type that fell through to the default in Make would otherwise be
    // tested on the wrong class.
    EXPECT_EQ(p->TypeCode(), c.checkedAs) << c.what;
    EXPECT_EQ(p->ParseInputStream(c.in), c.valid) << c.what;
    EXPECT_EQ(log.str(), c.log) << c.what;
    // An accepted packet is kept whole, byte for byte, and a rejected one leaves nothing behind.
    EXPECT_EQ(Exported(*p), c.valid ? c.in : "") << c.what;
  }
}

TEST(DebugPacketParse, EachTypeAcceptsOnlyItsOwnReply) {
  const unsigned short types[] = {DebugTypeMessage, DebugTypeResync, DebugTypeModulation, DebugTypeProfile,
                                  DebugTypeExtPhyConf};
  std::ostringstream quiet;
  for (unsigned short sent : types) {
    std::unique_ptr<DebugPacket> request = Make(sent, quiet);
    // A bare set header is enough for a reply, since parsing needs only the 14 header bytes. Of
    // the 25 pairs, just the five with equal types may pass.
    request->BuildSetHeader(0, 0);
    const std::string reply = Exported(*request);
    for (unsigned short checked : types) {
      std::ostringstream log;
      EXPECT_EQ(Make(checked, log)->ParseInputStream(reply), sent == checked) << sent << " as " << checked;
    }
  }
}

TEST(DebugPacketParse, TruncatedHeaderAtEveryLength) {
  const std::string reply = Hex("23 74 72 23 00 01 00 2E 00 00 00 01 00 00 D0");
  // Covers 0 to 13 bytes, all cut from a reply that would pass if whole.
  for (size_t size = 0; size < kDebugHeaderSize; ++size) {
    std::ostringstream log;
    ProfilePacket p(false, log);
    EXPECT_FALSE(p.ParseInputStream(reply.substr(0, size))) << size;
    EXPECT_TRUE(p.Packet().empty()) << size;
    // Without a packet the two getters differ: OpCode returns false and leaves its argument alone,
    // while ExportData clears the string. The values 77 and "stale" make both visible.
    unsigned short op = 77;
    EXPECT_FALSE(p.OpCode(op));
    EXPECT_EQ(op, 77);
    std::string data = "stale";
    p.ExportData(data);
    EXPECT_EQ(data, "");
    EXPECT_EQ(log.str(), "") << size;
  }
}

TEST(DebugPacketParse, FailedParseDropsTheEarlierPacket) {
  std::ostringstream log;
  DebugMessagePacket p(false, log);
  p.BuildPacket(true);
  // The four characters are the correct magic, so it is the missing rest of the header that fails
  // the parse. The packet built before must not survive it, or callers would read old data as new.
  EXPECT_FALSE(p.ParseInputStream("#tr#"));
  EXPECT_TRUE(p.Packet().empty());
  std::string data = "stale";
  p.ExportData(data);
  EXPECT_EQ(data, "");
}

TEST(DebugPacketParse, OpCode) {
  std::ostringstream log;
  ModulationPacket p(false, log);
  // Parsing accepts any op code, here even AB CD; judging it is left to the caller.
  for (const char* op : {"00 01", "00 02", "AB CD"}) {
    ASSERT_TRUE(p.ParseInputStream(Hex("23 74 72 23 " + std::string(op) + " 00 2B 00 00 00 00 00 00")));
    unsigned short got = 0;
    EXPECT_TRUE(p.OpCode(got));
    // Splits the number high byte first, so 0xABCD must give back "AB CD" as it stood in the
    // packet.
    EXPECT_EQ(ToHex(std::string{static_cast<char>(got >> 8), static_cast<char>(got)}), op);
  }
}

// ---- data ----

struct DataCase {
  const char* what;
  std::string lengthAndLast;  // bytes 8 to 13
  std::string data;
  std::string exported;
};

// ExportData returns exactly as many bytes as the low 16 bits of the length field say, whatever
// arrived: 00 01 00 03 counts as 3, so "abcdef" gives "abc". Missing bytes are filled with zeros,
// and the result cannot exceed 65535 bytes: for FF FF FF FF, "x" is followed by 65534 zeros.
TEST(DebugPacketData, CutOrPaddedToTheLengthField) {
  const DataCase cases[] = {
      {"exact", Hex("00 00 00 03 00 00"), "abc", "abc"},
      {"short data padded", Hex("00 00 00 05 00 00"), "abc", std::string("abc\0\0", 5)},
      {"long data cut", Hex("00 00 00 02 00 00"), "abcdef", "ab"},
      {"no data, length 4", Hex("00 00 00 04 00 00"), "", std::string(4, '\0')},
      {"length 0", Hex("00 00 00 00 00 00"), "abc", ""},
      {"only the low 16 bits count", Hex("00 01 00 03 00 00"), "abcdef", "abc"},
      {"largest length", Hex("FF FF FF FF 00 00"), "x", "x" + std::string(0xFFFE, '\0')},
  };
  for (const DataCase& c : cases) {
    std::ostringstream log;
    DebugMessagePacket p(false, log);
    ASSERT_TRUE(p.ParseInputStream(Hex("23 74 72 23 00 01 00 02") + c.lengthAndLast + c.data)) << c.what;
    std::string out = "stale";
    p.ExportData(out);
    EXPECT_EQ(out, c.exported) << c.what;
  }
}

TEST(DebugPacketData, DebugMessageText) {
  const std::string text = "<HS> recv R-MSG1";
  // Only the lowest length byte is filled in, here 0x10 for 16 characters, so the text must stay
  // under 256 characters.
  std::string in = Hex("23 74 72 23 00 01 00 02 00 00 00") + static_cast<char>(text.size()) + Hex("00 00") + text;
  // The 30-byte packet gains 1470 zeros, which the length field must keep out of the exported
  // text.
  in.resize(1500, '\0');  // a frame padded by the sender
  std::ostringstream log;
  DebugMessagePacket p(false, log);
  ASSERT_TRUE(p.ParseInputStream(in));
  std::string out;
  p.ExportData(out);
  EXPECT_EQ(out, text);
}

}  // namespace
