// The set-parameter conversations driven directly through ConversationIf,
// the way the I/O engine drives them: start, replies, timeouts, stop.

#include "lmd-triductor/lmd-triductor-applications.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "messaging/event-loop-helpers.h"
#include "support/hex-bytes.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::socket::ConversationIf;
using kv::socket::CReply;
using kv::socket::CReplyNotConsumed;
using kv::socket::CReplySend;
using kv_test::CaptureStdout;
using kvtest::Hex;
using kvtest::ToHex;

// Handed to every conversation the fixture makes. A step that returns this value is waiting for a
// reply, while a returned timeout of 0 means the run has nothing more to wait for.
const unsigned kTimeout = 10000;
// Short frames reach us padded to the Ethernet minimum.
const std::string kPadding(40, '\0');

// A SetVal reply: type 8, length 1, the sequence, the acknowledgement.
std::string SetReply(unsigned short sequence, unsigned char ack, unsigned char type = 8) {
  // Built byte by byte because a string literal would be cut at its first zero byte. The sequence
  // goes high byte first, so 5 becomes 00 05 and 0x1234 becomes 12 34.
  std::string reply = {static_cast<char>(type), 0, 1, static_cast<char>(sequence >> 8),
                       static_cast<char>(sequence & 0xFF), static_cast<char>(ack)};
  // Six bytes of reply and 40 of padding make the 46-byte minimum Ethernet payload. The
  // conversation therefore has to go by the length field and tolerate bytes after the
  // acknowledgement.
  return reply + kPadding;
}

// Expected requests come from the same builder the conversations are compared against, so these
// comparisons check which sequence, parameter and value went out. The byte layout itself is pinned
// by the tests that spell out the hex.
std::string SetRequest(unsigned short sequence, unsigned parameter, const std::string& value) {
  std::string out;
  BuildSetValPacket(sequence, parameter, value.data(), static_cast<unsigned>(value.size()), out);
  return out;
}

// Keeps the bare pointers in the order of the calls. A successful conversation deletes itself in
// the same stop that calls back, so after that stop the pointers may be compared but not
// dereferenced.
class Owner : public SetParameterConversationCb {
 public:
  void SetParameterSuccessCb(const ConversationIf* conversation) override { successes.push_back(conversation); }
  std::vector<const ConversationIf*> successes;
};

// Conversations that report their own deletion.
template <class Base>
class Watched : public Base {
 public:
  // The flag is held by reference and written by the destructor, so it has to outlive the
  // conversation. The remaining arguments go unchanged to the constructor of the real
  // conversation.
  template <class... Args>
  explicit Watched(bool& deleted, Args&&... args) : Base(std::forward<Args>(args)...), deleted(deleted) {}
  // Runs for a delete through ConversationIf* and for a conversation deleting itself, because the
  // base destructor is virtual. That makes the flag reliable whichever way the object goes.
  ~Watched() override { deleted = true; }

 private:
  bool& deleted;
};
using Single = Watched<SetParameterConversation>;
using ListOf = Watched<SetParameterListConversation>;

// What one step returned.
struct Step {
  // For Start this stays at the preset CReplySend, since starting reports no code. Only Reply and
  // Timeout fill it from the conversation.
  CReply code;
  // The request to send after this step, empty when the step sends nothing. In a list an
  // acknowledgement can produce the next request here.
  std::string tx;
  unsigned timeoutMs;
};

// Each step begins with an empty tx and a timeout of 0, as the other two helpers do. A non-empty
// request or a non-zero wait was therefore set by the conversation in that very step.
Step Start(ConversationIf& c) {
  Step s{CReplySend, "", 0};
  c.ConversationStart(s.tx, s.timeoutMs);
  return s;
}

Step Reply(ConversationIf& c, const std::string& packet) {
  Step s{CReplySend, "", 0};
  s.code = c.ConversationProcessReply(packet, s.tx, s.timeoutMs);
  return s;
}

// Plays the engine's part when the wait has run out with no reply. The conversation decides
// through the returned code whether that was expected.
Step Timeout(ConversationIf& c) {
  Step s{CReplySend, "", 0};
  s.code = c.ConversationTimeout(s.tx, s.timeoutMs);
  return s;
}

// A conversation owned by the test until it deletes itself.
class SetParameter : public ::testing::Test {
 protected:
  // Deletes only what has not deleted itself, as a second delete would be a double free. This body
  // runs before the members are destroyed, so the sequence, owner and log still exist while the
  // conversations go.
  ~SetParameter() override {
    for (auto& held : conversations)
      if (!*held.first) delete held.second;
  }

  ConversationIf& MakeSingle(const std::string& name, unsigned parameter, const std::string& value) {
    return Hold([&](bool& deleted) {
      // The flag comes first for Watched, the rest is the constructor order of the real
      // conversation. The log stream is passed last so that its lines land in the fixture and can
      // be compared.
      return new Single(deleted, name, sequence, owner, kTimeout, parameter, value.data(),
                        static_cast<unsigned>(value.size()), log);
    });
  }
  ConversationIf& MakeList(const std::string& name, const SetParameterListConversation::List& list) {
    return Hold([&](bool& deleted) { return new ListOf(deleted, name, sequence, owner, kTimeout, list, log); });
  }
  template <class Make>
  ConversationIf& Hold(Make make) {
    // The flag lives on the heap, so its address stays valid when the vector grows and moves its
    // pairs. It must exist before make runs, because the constructor binds a reference to it.
    conversations.emplace_back(std::unique_ptr<bool>(new bool(false)), nullptr);
    conversations.back().second = make(*conversations.back().first);
    // The caller gets a reference to an object that may delete itself. After a successful stop
    // that reference is dead, and only Deleted() with the creation index may be used.
    return *conversations.back().second;
  }
  // Reads the flag and not the conversation, so it may be asked after the object is gone. The
  // index counts the conversations made through Hold, from 0 in each test.
  bool Deleted(size_t i) const { return *conversations.at(i).first; }
  // The lines written so far, and forgets them.
  std::string Lines() {
    std::string text = log.str();
    log.str("");
    return text;
  }

  // Shared by all conversations of a test, as on one control channel. The first request takes 0,
  // and a failed or repeated run does not give its number back.
  ControlSequence sequence;
  Owner owner;
  std::ostringstream log;
  std::vector<std::pair<std::unique_ptr<bool>, ConversationIf*>> conversations;
};

// ---- one parameter ----

TEST_F(SetParameter, LineEnableSendsOneRequestAndAnAcknowledgementCallsBackOnceAndDeletes) {
  ConversationIf& c = MakeSingle("EnableLine", ParameterLineEnable, Hex("01"));
  EXPECT_EQ(c.Name(), "EnableLine");
  Step s = Start(c);
  // Type 7, length 5, sequence 0, parameter 29 (1D) in four bytes, then the value 01. The length
  // counts the parameter and the value: 4 + 1 = 5.
  EXPECT_EQ(ToHex(s.tx), "07 00 05 00 00 00 00 00 1D 01");
  EXPECT_EQ(s.timeoutMs, kTimeout);
  EXPECT_EQ(sequence.Current(), 0);

  s = Reply(c, SetReply(0, 0));
  EXPECT_EQ(s.code, CReplySend);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  EXPECT_TRUE(owner.successes.empty()) << "the owner hears of it only when the conversation stops";

  // Taken while the conversation still exists. The stop below deletes it, and the callback is then
  // checked by comparing addresses alone.
  const ConversationIf* address = &c;
  // Success is acted on here and not in the reply step: the owner is called, then the object
  // deletes itself. The false marks a run that ended by itself; the tests pass true when it is cut
  // short.
  c.ConversationStop(false);
  ASSERT_EQ(owner.successes.size(), 1u);
  EXPECT_EQ(owner.successes[0], address);
  EXPECT_TRUE(Deleted(0));
  EXPECT_EQ(Lines(), "");
}

// One reply and what must follow from it. The success field covers two results at once, the
// callback to the owner and the deletion of the conversation, which have to go together.
struct ReplyCase {
  const char* what;
  std::string packet;
  unsigned timeoutMs;  // after the reply: 0 ends the conversation
  bool success;
  const char* line;  // on the log, "" for none
};

// The request carries sequence 0; the chip's answer may be anything.
TEST_F(SetParameter, EveryReplyIsConsumedAndEitherEndsTheRunOrWaitsTheFullTimeoutAgain) {
  // The rows also fix the order of the checks. The GetVal reply is turned away for its length 5
  // before its type matters, and 64 bytes of FF for the length 0xFFFF = 65535. A frame of length 1
  // with the awaited sequence but type 6 ends the run, as it answers this request. Acknowledgement
  // 255 must be read unsigned, or it would print as -1.
  const ReplyCase cases[] = {
      {"acknowledged", SetReply(0, 0), 0, true, ""},
      {"acknowledged, unpadded", SetReply(0, 0).substr(0, 6), 0, true, ""},
      {"refused", SetReply(0, 1), 0, false, "T: err: Set of parameter 29 refused, acknowledgement 1\n"},
      {"refused 255", SetReply(0, 255), 0, false, "T: err: Set of parameter 29 refused, acknowledgement 255\n"},
      {"another sequence", SetReply(5, 0), kTimeout, false,
       "T: err: Reply with wrong sequence number, sent 0, received 5\n"},
      {"too short", Hex("08 00 01"), kTimeout, false, "T: err: Set reply too small, length is 3 but expecting 6\n"},
      {"empty", "", kTimeout, false, "T: err: Set reply too small, length is 0 but expecting 6\n"},
      {"length 2", Hex("08 00 02 00 00 00 00"), kTimeout, false,
       "T: err: Set reply's TLV length too small, length is 2 but expecting 1\n"},
      {"a GetVal reply", Hex("06 00 05 00 00 00 00 00 1D 01"), kTimeout, false,
       "T: err: Set reply's TLV length too small, length is 5 but expecting 1\n"},
      {"another type of this sequence", SetReply(0, 0, 6), 0, false, "T: err: Unexected reply type, received 6\n"},
      {"garbage", std::string(64, '\xFF'), kTimeout, false,
       "T: err: Set reply's TLV length too small, length is 65535 but expecting 1\n"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const ReplyCase& rc = cases[i];
    SCOPED_TRACE(rc.what);
    // The rows share one fixture, so the sequence is reset to let each new conversation send 0,
    // the number the replies are written for. Clearing the successes likewise makes the count
    // below belong to this row alone.
    sequence = ControlSequence();
    owner.successes.clear();
    ConversationIf& c = MakeSingle("T", ParameterLineEnable, Hex("01"));
    // An ASSERT, because the reply below proves nothing unless request 0 is the one pending.
    ASSERT_EQ(Start(c).tx, SetRequest(0, ParameterLineEnable, Hex("01")));
    Step s = Reply(c, rc.packet);
    EXPECT_EQ(s.code, CReplySend);
    EXPECT_EQ(s.tx, "");
    EXPECT_EQ(s.timeoutMs, rc.timeoutMs);
    // Lines() also empties the log, so the next row starts with none of this row's text.
    EXPECT_EQ(Lines(), rc.line);
    c.ConversationStop(false);
    EXPECT_EQ(owner.successes.size(), rc.success ? 1u : 0u);
    // One conversation is made per row, so the row index is also its index in the fixture. Those
    // that failed stay there until the fixture deletes them.
    EXPECT_EQ(Deleted(i), rc.success);
  }
}

TEST_F(SetParameter, StrayRepliesAreWaitedPastUntilTheRightOneArrives) {
  ConversationIf& c = MakeSingle("EnableLine", ParameterLineEnable, Hex("01"));
  Start(c);
  EXPECT_EQ(Reply(c, SetReply(9, 0)).timeoutMs, kTimeout);
  // A single byte is too short to hold a sequence, yet it is treated like a stray: it is logged
  // and the full wait begins again.
  EXPECT_EQ(Reply(c, Hex("08")).timeoutMs, kTimeout);
  EXPECT_EQ(Lines(),
            "EnableLine: err: Reply with wrong sequence number, sent 0, received 9\n"
            "EnableLine: err: Set reply too small, length is 1 but expecting 6\n");
  Step s = Reply(c, SetReply(0, 0));
  EXPECT_EQ(s.timeoutMs, 0u);
  c.ConversationStop(false);
  EXPECT_EQ(owner.successes.size(), 1u);
  EXPECT_TRUE(Deleted(0));
}

TEST_F(SetParameter, AStreamOfStrayPacketsEndsTheRunInsteadOfHoldingTheChannel) {
  ConversationIf& c = MakeSingle("EnableLine", ParameterLineEnable, Hex("01"));
  Start(c);
  // kMaxUnexpectedReplies is 16, as the log line below shows, so this sends 15 strays and each
  // must still be waited past. The sixteenth, sent after the loop, is the one that ends the run.
  for (unsigned i = 1; i < kMaxUnexpectedReplies; ++i) ASSERT_EQ(Reply(c, SetReply(7, 0)).timeoutMs, kTimeout) << i;
  // Drops the 15 lines logged by the loop, so that the comparison below sees only those of the
  // last stray.
  Lines();
  Step s = Reply(c, SetReply(7, 0));
  EXPECT_EQ(s.code, CReplySend);
  EXPECT_EQ(s.timeoutMs, 0u);
  EXPECT_EQ(Lines(),
            "EnableLine: err: Reply with wrong sequence number, sent 0, received 7\n"
            "EnableLine: err: No reply to the set of parameter 29 among 16 unexpected packets, giving up\n");
  c.ConversationStop(false);
  EXPECT_TRUE(owner.successes.empty());
  EXPECT_FALSE(Deleted(0));

  // The next run counts afresh.
  Start(c);
  // Fifteen more strays are accepted although the first run used up its sixteen. Had the count
  // carried over, the first of these would have ended the run.
  for (unsigned i = 1; i < kMaxUnexpectedReplies; ++i) ASSERT_EQ(Reply(c, SetReply(7, 0)).timeoutMs, kTimeout) << i;
  // The second run sent sequence 1, so this is the awaited reply. It is still accepted after 15
  // strays.
  EXPECT_EQ(Reply(c, SetReply(1, 0)).timeoutMs, 0u);
  c.ConversationStop(false);
  EXPECT_EQ(owner.successes.size(), 1u);
}

TEST_F(SetParameter, NoReplyIsAnUnexpectedTimeoutAndTheOwnerMayRunItAgainWithTheNextSequence) {
  ConversationIf& c = MakeSingle("DisableLine", ParameterLineEnable, Hex("00"));
  EXPECT_EQ(ToHex(Start(c).tx), "07 00 05 00 00 00 00 00 1D 00");
  Step s = Timeout(c);
  // CReplyNotConsumed is how the conversation tells the engine that it did not expect the timeout.
  // No request is repeated from here; a retry takes a new start.
  EXPECT_EQ(s.code, CReplyNotConsumed);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  c.ConversationStop(false);
  EXPECT_TRUE(owner.successes.empty());
  EXPECT_FALSE(Deleted(0));

  // The same object is started again and takes the next number, 1. That lets it tell an answer to
  // the new request from a late one to the old.
  s = Start(c);
  EXPECT_EQ(ToHex(s.tx), "07 00 05 00 01 00 00 00 1D 00");
  // The late answer to the first request is not the one awaited now.
  EXPECT_EQ(Reply(c, SetReply(0, 0)).timeoutMs, kTimeout);
  EXPECT_EQ(Reply(c, SetReply(1, 0)).timeoutMs, 0u);
  c.ConversationStop(false);
  EXPECT_EQ(owner.successes.size(), 1u);
  EXPECT_TRUE(Deleted(0));
  EXPECT_EQ(Lines(), "DisableLine: err: Reply with wrong sequence number, sent 1, received 0\n");
}

TEST_F(SetParameter, AStopWithoutSuccessLeavesTheConversationToItsOwner) {
  ConversationIf& c = MakeSingle("EnableLine", ParameterLineEnable, Hex("01"));
  Start(c);
  c.ConversationStop(true);  // the link closed under it
  Start(c);
  // The run cut short used sequence 0, so this one sent 1. The acknowledgement 3 is non-zero and
  // counts as a refusal.
  Reply(c, SetReply(1, 3));
  c.ConversationStop(false);  // refused
  EXPECT_TRUE(owner.successes.empty());
  EXPECT_FALSE(Deleted(0));

  // A refusal does not carry over to the next run.
  Start(c);
  Reply(c, SetReply(2, 0));
  c.ConversationStop(false);
  EXPECT_EQ(owner.successes.size(), 1u);
  EXPECT_TRUE(Deleted(0));
}

TEST_F(SetParameter, TheValueIsCopiedAtConstructionAndTheSequenceWraps) {
  std::string serial = "AB12";
  ConversationIf& c = MakeSingle("TriSetSerialNumber", ParameterSerialNumber, serial);
  // Changes the caller's string before the first start. The bytes 41 42 31 32 (AB12) below show
  // that the conversation sends its own copy.
  serial = "ZZZZ";
  // 65535 calls use up 0 to 0xFFFE, so the next request carries FF FF and the one after it 00 00.
  // The length 8 is four parameter bytes and four value bytes.
  for (unsigned i = 0; i < 0xFFFF; ++i) sequence.Next();
  EXPECT_EQ(ToHex(Start(c).tx), "07 00 08 FF FF 00 00 00 3E 41 42 31 32");
  c.ConversationStop(true);
  EXPECT_EQ(ToHex(Start(c).tx), "07 00 08 00 00 00 00 00 3E 41 42 31 32");
  c.ConversationStop(true);

  ConversationIf& empty = MakeSingle("TriSetSerialNumber", ParameterSerialNumber, "");
  // An empty value is a valid request: length 4 covers the parameter alone. The number is 1
  // because the two starts before it used 0xFFFF and 0.
  EXPECT_EQ(ToHex(Start(empty).tx), "07 00 04 00 01 00 00 00 3E");
  empty.ConversationStop(true);
}

TEST_F(SetParameter, AValueThatNoPacketCanCarryIsNotSentAndNeverSucceeds) {
  CaptureStdout out;
  bool nullDeleted = false;
  // Made by hand, since MakeSingle takes a string and cannot pass a null pointer with a length of
  // 1. It is not in the fixture's list, so the test has to delete it.
  auto* missing = new Single(nullDeleted, "N", sequence, owner, kTimeout, ParameterLineEnable, nullptr, 1, log);
  EXPECT_EQ(out.Count("ASSERT FAILED: \tlmd-triductor/lmd-triductor-applications:"), 1u);
  Step s = Start(*missing);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  // A stop with false follows a start that sent nothing. It must not be taken for success, or the
  // object would delete itself and the delete below would be a second one.
  missing->ConversationStop(false);
  EXPECT_FALSE(nullDeleted);
  delete missing;

  ConversationIf& big = MakeSingle("B", ParameterSerialNumber, std::string(kMaxControlValueSize + 1, 'x'));
  s = Start(big);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  big.ConversationStop(false);
  EXPECT_EQ(Lines(),
            "N: err: Cannot build the set request for parameter 29\n"
            "B: err: Cannot build the set request for parameter 62\n");
  // A new ControlSequence stands at 0xFFFF, so that the first number taken wraps to 0. Finding it
  // still there shows that neither failed start took one.
  EXPECT_EQ(sequence.Current(), 0xFFFF) << "nothing was sent, so no number was used";
  EXPECT_TRUE(owner.successes.empty());

  ConversationIf& largest = MakeSingle("L", ParameterSerialNumber, std::string(kMaxControlValueSize, 'x'));
  // The largest value allowed plus 9 bytes in front of it: type 1, length 2, sequence 2 and
  // parameter 4.
  EXPECT_EQ(Start(largest).tx.size(), kMaxControlValueSize + 9);
  largest.ConversationStop(true);
  // Still the one assertion from the null value. A value that is too large is refused with a log
  // line when started and raises none.
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);
}

// ---- a list of parameters ----

SetParameterListConversation::List TwoConnections() {
  SetParameterListConversation::List list;
  const std::string disabled(kConnectionConfigSize, '\0');
  const std::string enabled(kConnectionConfigSize, '\x11');
  // The list has to hold its own bytes, because both strings are destroyed when this function
  // returns. The different fill, 00 and 11, lets the tests tell which entry was sent.
  SetParameterListConversation::CopyInData(ParameterConnectionConfig, disabled.data(), kConnectionConfigSize, list);
  SetParameterListConversation::CopyInData(ParameterConnectionConfig + 1, enabled.data(), kConnectionConfigSize,
                                           list);
  return list;
}

TEST_F(SetParameter, AListSendsEachEntryAfterTheOneBeforeIsAcknowledgedWithTheNextSequence) {
  ConversationIf& c = MakeList("EnableConnection", TwoConnections());
  EXPECT_EQ(c.Name(), "EnableConnection");
  Step s = Start(c);
  EXPECT_EQ(s.tx, SetRequest(0, 1, std::string(28, '\0')));
  // 28 bytes of configuration behind the 9 bytes of type, length, sequence and parameter.
  EXPECT_EQ(s.tx.size(), 37u);
  EXPECT_EQ(s.timeoutMs, kTimeout);

  s = Reply(c, SetReply(0, 0));
  EXPECT_EQ(s.code, CReplySend);
  // The reply step itself hands over the second request, with a new number and a full wait. The
  // engine needs no second start for it.
  EXPECT_EQ(s.tx, SetRequest(1, 2, std::string(28, '\x11')));
  EXPECT_EQ(s.timeoutMs, kTimeout);

  // The answer to the first request again is not the awaited one.
  s = Reply(c, SetReply(0, 0));
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, kTimeout);
  EXPECT_EQ(Lines(), "EnableConnection: err: Reply with wrong sequence number, sent 1, received 0\n");

  s = Reply(c, SetReply(1, 0));
  EXPECT_EQ(s.tx, "");
  // No entry is left, so the last acknowledgement ends the run just as the only one does for a
  // single parameter.
  EXPECT_EQ(s.timeoutMs, 0u);
  const ConversationIf* address = &c;
  c.ConversationStop(false);
  ASSERT_EQ(owner.successes.size(), 1u);
  EXPECT_EQ(owner.successes[0], address);
  EXPECT_TRUE(Deleted(0));
}

struct ListEndCase {
  const char* what;
  unsigned entry;  // the entry that gets the bad answer
  // Builds the answer from the sequence of the entry under test. The lambdas capture nothing,
  // which is what lets them convert to this plain function pointer.
  std::string (*answer)(unsigned short sequence);
  const char* line;
};

TEST_F(SetParameter, ARefusalOrAnotherReplyTypeEndsTheListAndTheRestIsNotSent) {
  const ListEndCase cases[] = {
      {"first refused", 0, [](unsigned short s) { return SetReply(s, 2); },
       "L: err: Set of parameter 1 refused, acknowledgement 2\n"},
      {"second refused", 1, [](unsigned short s) { return SetReply(s, 1); },
       "L: err: Set of parameter 2 refused, acknowledgement 1\n"},
      {"first answered with another type", 0, [](unsigned short s) { return SetReply(s, 0, 5); },
       "L: err: Unexected reply type, received 5\n"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const ListEndCase& lc = cases[i];
    SCOPED_TRACE(lc.what);
    sequence = ControlSequence();
    ConversationIf& c = MakeList("L", TwoConnections());
    Start(c);
    // Acknowledges the entries before the bad one, and each of these must bring out the next
    // request. With the sequence reset, entry e carries number e.
    for (unsigned e = 0; e < lc.entry; ++e) ASSERT_FALSE(Reply(c, SetReply(e, 0)).tx.empty());
    Step s = Reply(c, lc.answer(static_cast<unsigned short>(lc.entry)));
    EXPECT_EQ(s.code, CReplySend);
    EXPECT_EQ(s.tx, "") << "nothing more is sent";
    EXPECT_EQ(s.timeoutMs, 0u);
    EXPECT_EQ(Lines(), lc.line);
    c.ConversationStop(false);
    EXPECT_TRUE(owner.successes.empty());
    EXPECT_FALSE(Deleted(i));

    // Run again, the list starts from its first entry.
    s = Start(c);
    // The failed run sent entry + 1 requests, so a refusal of entry 1 used 0 and 1 and this start
    // takes 2. Parameter 1 shows that the position in the list went back to the beginning.
    EXPECT_EQ(s.tx, SetRequest(static_cast<unsigned short>(lc.entry + 1), 1, std::string(28, '\0')));
    c.ConversationStop(true);
  }
}

TEST_F(SetParameter, AListTimesOutAsAnUnexpectedTimeoutAndCountsStraysPerRequest) {
  ConversationIf& c = MakeList("L", TwoConnections());
  Start(c);
  for (unsigned i = 1; i < kMaxUnexpectedReplies; ++i) ASSERT_EQ(Reply(c, SetReply(9, 0)).timeoutMs, kTimeout);
  ASSERT_FALSE(Reply(c, SetReply(0, 0)).tx.empty());
  // Together with the loop above, 30 strays arrive in one run, more than the limit of 16. They are
  // tolerated because the count starts again when the second request goes out.
  for (unsigned i = 1; i < kMaxUnexpectedReplies; ++i) ASSERT_EQ(Reply(c, SetReply(9, 0)).timeoutMs, kTimeout);
  Step s = Timeout(c);
  EXPECT_EQ(s.code, CReplyNotConsumed);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  c.ConversationStop(false);
  EXPECT_TRUE(owner.successes.empty());
  EXPECT_FALSE(Deleted(0));
}

TEST_F(SetParameter, OneSequenceServesSingleAndListConversationsAlike) {
  ConversationIf& single = MakeSingle("EnableLine", ParameterLineEnable, Hex("01"));
  ConversationIf& list = MakeList("EnableConnection", TwoConnections());
  Start(single);
  Reply(single, SetReply(0, 0));
  single.ConversationStop(false);
  // Only the first five bytes are compared: type 7, length 0x20 = 32 (4 + 28) and the sequence.
  // The list goes on at 1 because the single conversation used 0.
  EXPECT_EQ(ToHex(Start(list).tx.substr(0, 5)), "07 00 20 00 01");
  EXPECT_EQ(ToHex(Reply(list, SetReply(1, 0)).tx.substr(0, 5)), "07 00 20 00 02");
  EXPECT_EQ(sequence.Current(), 2);
  list.ConversationStop(true);
}

TEST_F(SetParameter, CopyInDataAppendsTheBytesAndAnEmptyListNeverSucceeds) {
  CaptureStdout out;
  SetParameterListConversation::List list;
  // The zero in the middle shows that the given size decides how much is copied, and not a
  // terminator.
  const unsigned char bytes[] = {1, 0, 2};
  SetParameterListConversation::CopyInData(7, bytes, 3, list);
  SetParameterListConversation::CopyInData(8, nullptr, 0, list);
  // A null pointer is accepted with size 0, which adds an empty entry, but not with size 4. That
  // call raises an assertion and leaves the list as it was, hence two entries below.
  SetParameterListConversation::CopyInData(9, nullptr, 4, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, 7u);
  EXPECT_EQ(ToHex(list[0].second), "01 00 02");
  EXPECT_EQ(list[1].first, 8u);
  EXPECT_EQ(list[1].second, "");
  EXPECT_EQ(out.Count("ASSERT FAILED"), 1u);

  ConversationIf& c = MakeList("E", {});
  Step s = Start(c);
  EXPECT_EQ(s.tx, "");
  EXPECT_EQ(s.timeoutMs, 0u);
  // With no entries there is nothing to acknowledge. The stop must not report success, so the
  // conversation is left for the fixture to delete.
  c.ConversationStop(false);
  EXPECT_TRUE(owner.successes.empty());
  EXPECT_FALSE(Deleted(0));
  EXPECT_EQ(out.Count("ASSERT FAILED"), 2u);
}

}  // namespace
