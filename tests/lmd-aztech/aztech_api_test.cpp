// The Aztech control packets: the bytes of every request, the header check
// with its assertion lines, the reply rule, the packetiser on streams cut
// every way, and the two conversations driven through their interface by a
// small stand-in for the link's engine.

#include "lmd-aztech/lmd-aztech-api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex-bytes.h"
#include "utils/stdout-capture.h"

namespace {

using namespace kv::lmd::module::aztech;
using kv::socket::ConversationIf;
using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kvtest::Hex;
using kvtest::ToHex;

// Whole line as printed, position number included. The tests compare it exactly, so this text and
// the printed one have to change together.
const std::string kOpcodeAssert =
    "ASSERT FAILED: \tlmd-aztech/lmd-aztech-api:73 ValidateAndParsePacketHeader(...)\n";
const std::string kLengthAssert =
    "ASSERT FAILED: \tlmd-aztech/lmd-aztech-api:82 ValidateAndParsePacketHeader(...)\n";

// A received packet with a correct header.
std::string Packet(char opcode, const std::string& payload) {
  // Layout is one opcode byte, a two byte length with the high byte first, then the payload. A
  // payload of 300 bytes is 0x012C, so the length bytes are 01 2C. Callers keep the payload to
  // 0xFFFF bytes or fewer, since only 16 bits of its size are written.
  std::string out(1, opcode);
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  return out + payload;
}

// ---- builders ----

TEST(AztechBuilders, RequestsWithoutPayloadAreTheHeaderAlone) {
  struct Case {
    void (*build)(std::string&);
    const char* bytes;
  };
  const Case cases[] = {
      {BuildGetSoftwareVersionPacket, "76 00 00"},
      {BuildGetConfigurationPacket, "72 00 00"},
      {BuildGetNetworkStatusPacket, "6E 00 00"},
  };
  for (const Case& c : cases) {
    // The old content shows that a builder replaces the string; one that appended would leave
    // "stale" in front of the header.
    std::string out = "stale";
    c.build(out);
    EXPECT_EQ(ToHex(out), c.bytes);
  }
}

TEST(AztechBuilders, TextRequestsCarryTheTextAndANul) {
  struct Case {
    void (*build)(const std::string&, std::string&);
    std::string text;
    std::string bytes;
  };
  // 0x123 characters and the NUL make 0x124, so both length bytes are non-zero and differ. Swapped
  // bytes, or a length that left out the NUL, would show up in this row.
  const std::string upgrade(0x123, 'u');
  // The length counts the closing NUL: "adsl info --show" has 16 characters, so the field holds
  // 17, which is 00 11. An empty text still sends its NUL and has length 1.
  const Case cases[] = {
      {BuildExecuteCommandPacket, "adsl info --show",
       Hex("63 00 11") + "adsl info --show" + std::string(1, '\0')},
      {BuildExecuteCommandPacket, "", Hex("63 00 01 00")},
      {BuildWriteConfigurationPacket, "<dsl/>", Hex("77 00 07") + "<dsl/>" + std::string(1, '\0')},
      {BuildWriteConfigurationPacket, upgrade, Hex("77 01 24") + upgrade + std::string(1, '\0')},
      // A NUL inside the text is carried as it is; the length counts it.
      {BuildExecuteCommandPacket, std::string("a\0b", 3), Hex("63 00 04 61 00 62 00")},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    c.build(c.text, out);
    // Hex on both sides keeps NULs visible in a failure. The message gives only the size of the
    // text, which is enough to tell the rows apart.
    EXPECT_EQ(ToHex(out), ToHex(c.bytes)) << c.text.size();
  }
}

TEST(AztechBuilders, LongestTextFillsTheLengthField) {
  const std::string text(kAztechMaxTextLength, 'x');
  std::string out;
  BuildWriteConfigurationPacket(text, out);
  // 3 header bytes and the largest length, 65535. The NUL takes one of those, which leaves 65534
  // characters for the longest text.
  ASSERT_EQ(out.size(), 65538u);
  EXPECT_EQ(ToHex(out.substr(0, 3)), "77 FF FF");
  EXPECT_EQ(out.back(), '\0');
}

TEST(AztechBuilders, TextTooLongForTheLengthFieldIsRefused) {
  // One more byte and the length would wrap to 0: the module would read a
  // packet of the wrong size. Nothing is built instead.
  for (std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
    // With its NUL, a text of 65535 characters needs a length of 65536, one more than two bytes
    // can hold. The two larger sizes are past the limit even before the NUL is added.
    const std::string text(size, 'x');
    std::string out = "stale";
    StdoutCapture printed;
    BuildExecuteCommandPacket(text, out);
    BuildWriteConfigurationPacket(text, out);
    EXPECT_TRUE(out.empty()) << size;
    // Only the start of the line is looked for, so the position inside the builders is not fixed
    // here, unlike in the header check.
    EXPECT_NE(printed.Text().find("ASSERT FAILED: \tlmd-aztech/lmd-aztech-api:"), std::string::npos);
  }
}

TEST(AztechOpcodes, ExactlyTheFiveSentAndTheThreeReceived) {
  // The range runs past one byte on both sides to catch a check that narrows its argument first:
  // 370 and -142 both have the low byte of 'r' (114), yet both have to be refused.
  for (int opcode = -300; opcode < 600; ++opcode) {
    // 'r' is in both sets: sent, it asks for the configuration; received, it carries reply text.
    // The direction therefore has to be known before an opcode can be judged.
    const bool tx = opcode == 'v' || opcode == 'r' || opcode == 'n' || opcode == 'w' || opcode == 'c';
    const bool rx = opcode == 'r' || opcode == 'f' || opcode == 'h';
    EXPECT_EQ(ValidateTxPacketOpcode(opcode), tx) << opcode;
    EXPECT_EQ(ValidateRxPacketOpcode(opcode), rx) << opcode;
  }
}

// ---- header check ----

TEST(AztechHeader, Check) {
  struct Case {
    std::string packet;
    bool valid;
    unsigned char opcode;
    std::string printed;
  };
  // Fewer than three bytes are refused without a printed line; a wrong opcode or length prints
  // exactly one. In the last row the low length byte matches the 3 payload bytes but the high byte
  // makes it 259, so comparing the low byte alone would wrongly accept it.
  const Case cases[] = {
      {"", false, 0, ""},
      {"r", false, 0, ""},
      {Hex("72 00"), false, 0, ""},
      {Hex("66 00 00"), true, 'f', ""},
      {Hex("68 00 00"), true, 'h', ""},
      {Hex("72 00 03") + "abc", true, 'r', ""},
      {Packet('r', std::string(300, 'p')), true, 'r', ""},
      // Requests are never received.
      {Hex("76 00 00"), false, 0, kOpcodeAssert},
      {Hex("00 00 00"), false, 0, kOpcodeAssert},
      {Hex("FF 00 00"), false, 0, kOpcodeAssert},
      // The length field claims more than came, or less.
      {Hex("72 00 01"), false, 0, kLengthAssert},
      {Hex("72 FF FF") + "abc", false, 0, kLengthAssert},
      {Hex("66 00 00") + "x", false, 0, kLengthAssert},
      {Hex("72 01 03") + "abc", false, 0, kLengthAssert},
  };
  for (const Case& c : cases) {
    unsigned char opcode = 0;
    StdoutCapture printed;
    EXPECT_EQ(ValidateAndParsePacketHeader(c.packet, opcode), c.valid) << ToHex(c.packet);
    // A refused packet has to leave 0 here, so a caller does not see the opcode of a packet whose
    // length was wrong.
    EXPECT_EQ(opcode, c.opcode) << ToHex(c.packet);
    EXPECT_EQ(printed.Text(), c.printed) << ToHex(c.packet);
  }
}

// ---- reply rule ----

TEST(AztechReplyRule, EachOpcode) {
  struct Case {
    std::string packet;
    CReply reply;
    bool complete;
    unsigned timeout;
    std::string collected;
  };
  // Text is appended and asks for a further wait. The final packet returns true with no request
  // and no timeout. A hello or a bad header is not consumed and changes nothing. The NUL row gives
  // its sizes explicitly, 7 bytes of "so far:" and 3 of payload, because a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {Packet('r', "abc"), CReplySend, false, kAztechReplyTimeoutMs, "so far:abc"},
      {Packet('r', ""), CReplySend, false, kAztechReplyTimeoutMs, "so far:"},
      {Packet('r', std::string("\0\r\n", 3)), CReplySend, false, kAztechReplyTimeoutMs,
       std::string("so far:\0\r\n", 10)},
      // The final packet's payload is not part of the text.
      {Packet('f', ""), CReplySend, true, 0, "so far:"},
      {Packet('f', "tail"), CReplySend, true, 0, "so far:"},
      {Packet('h', ""), CReplyNotConsumed, false, 0, "so far:"},
      {Hex("72 00 09") + "abc", CReplyNotConsumed, false, 0, "so far:"},
      {Hex("76 00 00"), CReplyNotConsumed, false, 0, "so far:"},
      {"f", CReplyNotConsumed, false, 0, "so far:"},
  };
  for (const Case& c : cases) {
    std::string tx;
    unsigned timeout = 0;
    std::string collected = "so far:";
    // No row expects this value, so a call that forgot to set the reply would fail in every row.
    CReply reply = kv::socket::CReplyReopen;
    StdoutCapture printed;
    EXPECT_EQ(AztechProcessReply(c.packet, tx, timeout, collected, reply), c.complete) << ToHex(c.packet);
    EXPECT_EQ(reply, c.reply) << ToHex(c.packet);
    EXPECT_EQ(timeout, c.timeout) << ToHex(c.packet);
    EXPECT_EQ(collected, c.collected) << ToHex(c.packet);
    EXPECT_TRUE(tx.empty());
  }
}

// The rule does not clear the request or the timeout on a final packet. A conversation ends on it
// only because its caller passes both in empty, as ScriptedLink::Receive does.
TEST(AztechReplyRule, FinalPacketLeavesRequestAndTimeoutAsGiven) {
  std::string tx = "next";
  unsigned timeout = 1234;
  std::string collected;
  CReply reply = CReplyNotConsumed;
  EXPECT_TRUE(AztechProcessReply(Packet('f', ""), tx, timeout, collected, reply));
  EXPECT_EQ(reply, CReplySend);
  EXPECT_EQ(tx, "next");
  EXPECT_EQ(timeout, 1234u);
}

// ---- packetiser ----

// Cuts what is buffered the way the link's engine does: call again while
// more is set, keep the complete packets. Checks that more is set only when
// bytes were taken, so the loop always ends.
std::vector<std::string> Cut(const AztechPacketiser& packetiser, std::string& rx) {
  // Complete packets are removed from the front of rx, and an unfinished one stays there. Callers
  // append the next bytes to the same string to go on.
  std::vector<std::string> packets;
  bool more = false;
  do {
    const std::size_t before = rx.size();
    bool complete = false;
    std::string packet = "stale";
    packetiser.BuildPacket(rx, complete, packet, more);
    EXPECT_TRUE(!more || rx.size() < before);
    // The flag for more means that a packet was just taken, not that bytes remain. After the last
    // packet there is therefore one further call, which finds nothing and ends the loop.
    EXPECT_EQ(complete, more);
    if (complete) packets.push_back(packet);
  } while (more);
  return packets;
}

class AztechPacketiserTest : public ::testing::Test {
 protected:
  AztechPacketiser packetiser;
  // The sizes are 3, 12, 9, 303 and 3 bytes, 330 in all. The third payload starts with 72 00 00,
  // which on its own would be a valid empty text packet, so a search for headers inside payloads
  // would cut it wrongly. The fourth needs the high length byte.
  const std::vector<std::string> packets = {
      Packet('h', ""),
      Packet('r', "adsl: up\n"),
      // The payload holds opcode letters and NULs: only the length counts.
      Packet('r', std::string("r\0\0f\0h", 6)),
      Packet('r', std::string(300, 'z')),
      Packet('f', ""),
  };
  std::string Stream() const {
    std::string all;
    for (const std::string& p : packets) all += p;
    return all;
  }
};

TEST_F(AztechPacketiserTest, SeveralPacketsInOneReadComeOutOnePerCall) {
  std::string rx = Stream();
  for (const std::string& expected : packets) {
    bool complete = false;
    bool more = false;
    std::string packet;
    packetiser.BuildPacket(rx, complete, packet, more);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(more);
    EXPECT_EQ(ToHex(packet), ToHex(expected));
  }
  // Both flags start as true, so the call on the emptied buffer has to clear them itself.
  bool complete = true;
  bool more = true;
  std::string packet;
  packetiser.BuildPacket(rx, complete, packet, more);
  EXPECT_FALSE(complete);
  EXPECT_FALSE(more);
  EXPECT_TRUE(rx.empty());
}

TEST_F(AztechPacketiserTest, StreamSplitAtEveryByte) {
  const std::string stream = Stream();
  // Both ends are included, so the first or the second read may be empty. Other splits fall inside
  // a header, between its two length bytes or within a payload.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    std::string rx = stream.substr(0, split);
    std::vector<std::string> got = Cut(packetiser, rx);
    // rx still holds the unfinished packet from the first cut, so the rest has to go behind it.
    rx += stream.substr(split);
    for (const std::string& p : Cut(packetiser, rx)) got.push_back(p);
    EXPECT_EQ(got, packets) << "split at " << split;
    EXPECT_TRUE(rx.empty());
  }
}

TEST_F(AztechPacketiserTest, StreamOneByteAtATime) {
  const std::string stream = Stream();
  std::string rx;
  std::vector<std::string> got;
  for (char c : stream) {
    // Cutting after every byte means that each header is also seen as an opcode alone and as an
    // opcode with half a length. Neither may be dropped or taken for a packet.
    rx.push_back(c);
    for (const std::string& p : Cut(packetiser, rx)) got.push_back(p);
  }
  EXPECT_EQ(got, packets);
  EXPECT_TRUE(rx.empty());
}

TEST_F(AztechPacketiserTest, GarbageBeforeAHeaderIsDropped) {
  struct Case {
    std::string rx;
    std::vector<std::string> packets;
    std::string left;
  };
  // Only opcodes that can be received start a packet, so 76 and 63, both request opcodes, count as
  // garbage. In the last row the two leading zeros go at once while 68 00 stays to wait for its
  // last length byte.
  const Case cases[] = {
      {Hex("00 01 66 00 00"), {Hex("66 00 00")}, ""},
      {"xyz" + Packet('r', "ab") + "\x01\x02" + Packet('f', ""), {Packet('r', "ab"), Packet('f', "")}, ""},
      // No opcode at all: everything goes.
      {Hex("00 01 02 03 76 63"), {}, ""},
      // Garbage up to an opcode whose packet is not complete yet.
      {Hex("00 00 68 00"), {}, Hex("68 00")},
  };
  for (const Case& c : cases) {
    std::string rx = c.rx;
    StdoutCapture printed;
    EXPECT_EQ(Cut(packetiser, rx), c.packets) << ToHex(c.rx);
    EXPECT_EQ(ToHex(rx), ToHex(c.left)) << ToHex(c.rx);
    // Skipping garbage is silent; the assertion lines belong to the header check.
    EXPECT_EQ(printed.Text(), "");
  }
}

TEST_F(AztechPacketiserTest, GarbageOnlyEmptiesTheBufferWithoutAPacket) {
  // The opcodes are lower case letters, so the capitals here do not match any of them.
  std::string rx = "NO OPCODE 123";
  bool complete = true;
  bool more = true;
  std::string packet = "stale";
  packetiser.BuildPacket(rx, complete, packet, more);
  EXPECT_TRUE(rx.empty());
  EXPECT_FALSE(complete);
  // Bytes were removed, yet more stays false, because no packet came out and nothing is left to
  // look at.
  EXPECT_FALSE(more);
}

TEST_F(AztechPacketiserTest, LengthThatOverrunsTheBufferWaitsForTheRest) {
  std::string rx = Hex("72 00 05 61 62");
  EXPECT_TRUE(Cut(packetiser, rx).empty());
  // The waiting bytes stay exactly as they came, header included, since the next call reads the
  // length from them again.
  EXPECT_EQ(ToHex(rx), "72 00 05 61 62");
  rx += "cde" + Packet('f', "");
  EXPECT_EQ(Cut(packetiser, rx), (std::vector<std::string>{Packet('r', "abcde"), Packet('f', "")}));
  EXPECT_TRUE(rx.empty());
}

TEST_F(AztechPacketiserTest, LargestLengthIsHeldUntilComplete) {
  const std::string big = Packet('r', std::string(0xFFFF, 'b'));
  std::string rx;
  // The packet has 65538 bytes, so 43 pieces of 1499 go in, 64457 bytes, and 1081 remain. The
  // strict comparison keeps the last piece out of the loop even if the size were an exact
  // multiple, so the packet is incomplete at every check inside it.
  for (std::size_t at = 0; at + 1499 < big.size(); at += 1499) {
    rx.append(big, at, 1499);
    ASSERT_TRUE(Cut(packetiser, rx).empty());
  }
  // Nothing has been removed yet, so the size of rx is also the position in big where the rest
  // begins.
  rx.append(big, rx.size(), std::string::npos);
  rx += Packet('f', "");
  EXPECT_EQ(Cut(packetiser, rx), (std::vector<std::string>{big, Packet('f', "")}));
}

TEST_F(AztechPacketiserTest, EmptyBufferGivesNothing) {
  std::string rx;
  bool complete = true;
  bool more = true;
  std::string packet;
  packetiser.BuildPacket(rx, complete, packet, more);
  EXPECT_FALSE(complete);
  EXPECT_FALSE(more);
}

// ---- conversations ----

// Stands in for the link's engine around one conversation: starts it,
// cuts received bytes with the packetiser, hands each packet to it, expires
// its timeout on demand and stops it when it asks for nothing more.
class ScriptedLink {
 public:
  // Only a reference is kept, so the conversation has to outlive the link.
  explicit ScriptedLink(ConversationIf& conversation) : conversation(conversation) {}

  void Start() {
    std::string tx;
    unsigned timeout = 0;
    conversation.ConversationStart(tx, timeout);
    // Set before Send, which clears it again when the conversation asks for nothing at its start.
    running = true;
    Send(tx, timeout);
  }

  void Receive(const std::string& bytes) {
    rx += bytes;
    // All complete packets are cut before the first is handed over. Those behind the packet that
    // ends the conversation find running false and become notifications.
    for (const std::string& packet : Cut(packetiser, rx)) {
      if (running) {
        std::string tx;
        unsigned timeout = 0;
        const CReply reply = conversation.ConversationProcessReply(packet, tx, timeout);
        if (reply == CReplySend) {
          Send(tx, timeout);
          continue;
        }
        EXPECT_EQ(reply, CReplyNotConsumed);
        // A refused packet may not ask for anything. Send is skipped for it, so the wait already
        // set stays in force.
        EXPECT_TRUE(tx.empty() && timeout == 0);
      }
      notifications.push_back(packet);
    }
  }

  CReply Expire() {
    // Expiring makes sense only while a conversation waits with a time set. Nothing counts down
    // here; the test decides when the time is up.
    EXPECT_TRUE(running && timeoutMs != 0);
    std::string tx;
    unsigned timeout = 0;
    const CReply reply = conversation.ConversationTimeout(tx, timeout);
    if (reply == CReplySend) Send(tx, timeout);
    return reply;
  }

  bool running = false;
  // The wait last asked for, overwritten by each Send, with 0 for none.
  unsigned timeoutMs = 0;
  std::vector<std::string> sent;
  std::vector<std::string> notifications;
  // Stays true once set, which tells an ended conversation from one that was not started, as
  // running is false for both.
  bool stopped = false;

 private:
  void Send(const std::string& tx, unsigned timeout) {
    if (!tx.empty()) sent.push_back(tx);
    timeoutMs = timeout;
    // An empty request with a timeout means keep waiting, which is how the port reset begins. Only
    // an empty request together with a zero timeout is the end.
    if (tx.empty() && timeout == 0) {
      running = false;
      stopped = true;
      // The error flag is false on every path, also when the end came from an expired timeout.
      conversation.ConversationStop(false);
    }
  }

  ConversationIf& conversation;
  AztechPacketiser packetiser;
  std::string rx;
};

TEST(AztechPortReset, WaitsForTheHello) {
  AztechPortResetConversation reset;
  EXPECT_EQ(reset.Name(), "AztechPortReset");
  ScriptedLink link(reset);
  link.Start();
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(link.timeoutMs, kAztechPortResetTimeoutMs);
  // The leading 00 is garbage and 68 00 is a hello short of its last length byte, so the
  // conversation has not been handed anything yet.
  link.Receive(Hex("00 68 00"));
  EXPECT_TRUE(link.running);
  link.Receive(Hex("00"));
  EXPECT_FALSE(link.running);
  EXPECT_TRUE(link.stopped);
  // The hello alone ends the wait; the version is not asked for afterwards.
  EXPECT_TRUE(link.sent.empty());
}

TEST(AztechPortReset, AsksForTheVersionEveryTenSecondsUntilItsFinalPacket) {
  AztechPortResetConversation reset;
  ScriptedLink link(reset);
  link.Start();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(link.Expire(), CReplySend);
    EXPECT_EQ(link.timeoutMs, kAztechPortResetTimeoutMs);
  }
  // Start sent nothing, so the three requests come from the three timeouts, one each.
  EXPECT_EQ(link.sent, std::vector<std::string>(3, Hex("76 00 00")));
  link.Receive(Packet('r', "7.70"));
  EXPECT_TRUE(link.running);
  // Once text arrives the module is answering, and the wait changes from the port reset time to
  // the reply time until the final packet.
  EXPECT_EQ(link.timeoutMs, kAztechReplyTimeoutMs);
  link.Receive(Packet('f', ""));
  EXPECT_FALSE(link.running);
  EXPECT_TRUE(link.notifications.empty());
}

TEST(AztechPortReset, RefusesWhatIsNotAReply) {
  AztechPortResetConversation reset;
  // Handed to the conversation directly, because the packetiser would drop the first and hold the
  // others as unfinished, so they would not reach it through the link.
  const std::string packets[] = {Hex("76 00 00"), Hex("68 00 02"), Hex("72 00 01"), "h"};
  for (const std::string& packet : packets) {
    std::string tx;
    unsigned timeout = 0;
    StdoutCapture printed;
    EXPECT_EQ(reset.ConversationProcessReply(packet, tx, timeout), CReplyNotConsumed) << ToHex(packet);
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(timeout, 0u);
    // One assertion line at most, not one per check.
    const std::string text = printed.Text();
    EXPECT_TRUE(text.empty() || text == kOpcodeAssert || text == kLengthAssert) << text;
  }
}

// Keeps what the command collected when the conversation stops, as the
// subclasses that act on the output do.
class RecordingCommand : public ExecuteRemoteCommand {
 public:
  using ExecuteRemoteCommand::ExecuteRemoteCommand;
  void ConversationStop(bool error) override {
    // The base class goes first, so the text recorded below is what is still there after its own
    // stop. One entry per stop also lets the tests check that a run stopped exactly once.
    ExecuteRemoteCommand::ConversationStop(error);
    stops.push_back(Output());
  }
  std::vector<std::string> stops;
};

TEST(AztechExecuteRemoteCommand, SendsTheCommandAndNamesIt) {
  RecordingCommand command("adsl info --show");
  EXPECT_EQ(command.Name(), "ExecuteRemoteCommand: adsl info --show");
  EXPECT_EQ(command.Command(), "adsl info --show");
  ScriptedLink link(command);
  link.Start();
  std::string expected;
  // The builder can supply the expected bytes because its output is checked against literal bytes
  // above.
  BuildExecuteCommandPacket("adsl info --show", expected);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(ToHex(link.sent[0]), ToHex(expected));
  EXPECT_EQ(link.timeoutMs, kAztechReplyTimeoutMs);
}

TEST(AztechExecuteRemoteCommand, CollectsTextSplitAcrossPacketsAndReads) {
  // The cuts fall inside words, "Show" and "time", "Up" and "stream", so a separator added between
  // packets would show. The empty packet adds nothing, and the payload of the final one is left
  // out.
  const std::string reply = Packet('r', "Status: Show") + Packet('r', "time\nMax:\tUp") + Packet('r', "") +
                            Packet('r', "stream rate = 1024 Kbps\n") + Packet('f', "ignored");
  for (std::size_t split = 0; split <= reply.size(); ++split) {
    // A new command and link for each split, so no text or half packet carries over from the one
    // before.
    RecordingCommand command("adsl info --show");
    ScriptedLink link(command);
    link.Start();
    link.Receive(reply.substr(0, split));
    // With the split at the very end the first read already holds the final packet, and the second
    // read is empty.
    EXPECT_EQ(link.running, split != reply.size());
    link.Receive(reply.substr(split));
    EXPECT_FALSE(link.running) << split;
    EXPECT_EQ(command.stops,
              std::vector<std::string>{"Status: Showtime\nMax:\tUpstream rate = 1024 Kbps\n"})
        << split;
    EXPECT_TRUE(link.notifications.empty());
  }
}

TEST(AztechExecuteRemoteCommand, EachTextPacketRenewsTheWait) {
  RecordingCommand command("cat /var/fyi/sys/dns");
  ScriptedLink link(command);
  link.Start();
  link.Receive(Packet('r', "nameserver 10.0.0.1\n"));
  EXPECT_TRUE(link.running);
  // Receive passes in a timeout of 0, so this value was set by the reply just handled and is not
  // left over from the start.
  EXPECT_EQ(link.timeoutMs, kAztechReplyTimeoutMs);
  EXPECT_EQ(command.Output(), "nameserver 10.0.0.1\n");
}

TEST(AztechExecuteRemoteCommand, FinalPacketAloneEndsWithNoOutput) {
  RecordingCommand command("adsl configure");
  ScriptedLink link(command);
  link.Start();
  link.Receive(Packet('f', ""));
  EXPECT_FALSE(link.running);
  // One empty entry means the command stopped once without text; an empty list would mean that it
  // did not stop.
  EXPECT_EQ(command.stops, std::vector<std::string>{""});
}

TEST(AztechExecuteRemoteCommand, HelloDuringACommandIsLeftForTheNotifications) {
  RecordingCommand command("adsl info --cfg");
  ScriptedLink link(command);
  link.Start();
  link.Receive(Packet('r', "a") + Packet('h', "") + Packet('r', "b") + Packet('f', ""));
  // The conversation refuses the hello and goes on collecting, so the text on either side of it
  // joins to "ab".
  EXPECT_EQ(link.notifications, std::vector<std::string>{Packet('h', "")});
  EXPECT_EQ(command.stops, std::vector<std::string>{"ab"});
}

TEST(AztechExecuteRemoteCommand, TimeoutPrintsTheFailureAndEnds) {
  struct Case {
    std::string before;
    std::string output;
  };
  const Case cases[] = {{"", ""}, {Packet('r', "partial"), "partial"}};
  for (const Case& c : cases) {
    RecordingCommand command("adsl info --show");
    ScriptedLink link(command);
    link.Start();
    link.Receive(c.before);
    // Capture starts after the reply text was handled, so it holds only what the timeout prints.
    StdoutCapture printed;
    // The end is reported as a send with no request and no timeout, which makes the link stop the
    // conversation.
    EXPECT_EQ(link.Expire(), CReplySend);
    EXPECT_EQ(printed.Text(), "ExecuteRemoteCommand: adsl info --show: failed to apply module upgrade.\n");
    EXPECT_FALSE(link.running);
    // The command is not sent again after a timeout, unlike the version request of the port reset.
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(command.stops, std::vector<std::string>{c.output});
    // Packets that come late belong to nobody.
    link.Receive(Packet('f', ""));
    EXPECT_EQ(link.notifications, std::vector<std::string>{Packet('f', "")});
  }
}

TEST(AztechExecuteRemoteCommand, ARunCollectsOnlyItsOwnReply) {
  RecordingCommand command("adsl info --show");
  // The same command object is started twice, each time on a new link. If its text were not
  // cleared between runs, the second stop would record "firstsecond".
  for (const char* text : {"first", "second"}) {
    ScriptedLink link(command);
    link.Start();
    link.Receive(Packet('r', text) + Packet('f', ""));
  }
  EXPECT_EQ(command.stops, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
