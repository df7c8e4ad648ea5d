// The two general packetisers, one call of BuildPacket at a time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "socket/socket-utils.h"

namespace {

using kv::socket::utils::AllDataPacketiser;
using kv::socket::utils::NewLinePacketiser;

// Gives one buffer to one call of BuildPacket and checks all that comes back: whether a packet is
// complete, its bytes, whether to call again and what stays buffered. CutOnce makes the call on
// its own copy of the buffer and returns the outcome as a Cut, which the tests compare with the
// expected one.
struct Cut {
  bool complete;
  std::string packet;
  bool more;
  std::string left;
};

Cut CutOnce(const kv::socket::PacketiserIf& packetiser, std::string rx) {
  Cut cut{false, "unchanged", false, ""};
  packetiser.BuildPacket(rx, cut.complete, cut.packet, cut.more);
  cut.left = rx;
  return cut;
}

TEST(NewLinePacketiser, TakesOneLinePerCall) {
  struct Case {
    const char* what;
    std::string rx;
    Cut expected;
  };
  // An end is one or two different characters: "OK\n\nX" leaves "\nX", whose first character ends
  // an empty line.
  const std::vector<Case> cases = {
      {"CR LF", "OK\r\nERROR\r\n", {true, "OK", true, "ERROR\r\n"}},
      {"LF CR is one end", "OK\n\rnext", {true, "OK", true, "next"}},
      {"CR alone", "OK\rERROR", {true, "OK", true, "ERROR"}},
      {"LF LF is two ends", "OK\n\nX", {true, "OK", true, "\nX"}},
      {"leading NULs", std::string("\0\0OK\r\n", 6), {true, "OK", true, ""}},
      {"no line end yet", "AT+CSQ", {false, "unchanged", false, "AT+CSQ"}},
      {"empty line", "\r\nOK\r\n", {false, "", true, "OK\r\n"}},
      {"empty line alone", "\r\n", {false, "", true, ""}},
      {"nothing buffered", "", {false, "unchanged", false, ""}},
  };
  NewLinePacketiser lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cut cut = CutOnce(lines, c.rx);
    EXPECT_EQ(cut.complete, c.expected.complete);
    // An empty line is consumed with `complete` false and `more` true, so the packet's content
    // counts only when complete.
    if (c.expected.complete) {
      EXPECT_EQ(cut.packet, c.expected.packet);
    }
    EXPECT_EQ(cut.more, c.expected.more);
    EXPECT_EQ(cut.left, c.expected.left);
  }
}

TEST(AllDataPacketiser, EverythingBufferedIsOnePacket) {
  AllDataPacketiser all;
  // The explicit length keeps the NUL and what follows it in the string.
  Cut cut = CutOnce(all, std::string("one\0two\r\n", 9));
  EXPECT_TRUE(cut.complete);
  EXPECT_EQ(cut.packet, std::string("one\0two\r\n", 9));
  EXPECT_FALSE(cut.more);
  EXPECT_EQ(cut.left, "");
  EXPECT_FALSE(CutOnce(all, "").complete) << "nothing buffered is no packet";
}

}  // namespace
