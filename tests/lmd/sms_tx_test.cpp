/*
 * Checks how outgoing text messages become hexadecimal SMS-SUBMIT PDUs, and how a message is read
 * from a msgpack array. Fixed strings pin the encoding octet by octet, and some results also go
 * through RxSMS::ParsePdu, so encoder and parser have to agree on address and text. A number
 * enters a TxMessage through add_destination; an iterator into that list, the message and a
 * sequence number then yield a TxMessagePDU. The msgpack tests write their input by hand and pass
 * it to Convert, which turns a type mismatch into false.
 */
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <climits>
#include <functional>
#include <string>

#include "lmd/sms-parser.h"
#include "lmd/sms-tx.h"

namespace {

using kv::sms::BuildSMSPdu;
using kv::sms::RxSMS;
using kv::sms::TxMessage;
using kv::sms::TxMessagePDU;
using Packer = msgpack::packer<msgpack::sbuffer>;

struct BuildCase {
  const char* name;
  std::string destination;
  std::string text;
  bool statusReport;
  // A negative value leaves the validity octet out, while 0 is a real period and is written as 00.
  int validity;
  std::string pdu;
  // Counts the octets after the leading service centre octet, which is 00 in these rows: "A" to
  // +12 gives ten octets in pdu and 9 here.
  unsigned int tpduLength;
};

TEST(BuildSMSPdu, BuildsSubmitPdus) {
  // The second octet starts at 01, gains 20 for a status report and 10 for a validity, so both
  // give 31. Digits are swapped in pairs and an odd count is padded with F: 4712345 becomes 07 81
  // 742143F5, where 07 counts digits, not octets. Seven and eight septets both fill seven octets,
  // so only the count 07 or 08 tells hellohe from hellohel. Characters from the extension table
  // cost two septets, hence a count of 04 for two characters. A validity of 300 is capped at FF.
  const BuildCase cases[] = {
      {"one character", "+12", "A", false, -1, "00010002912100000141", 9},
      {"hellohe", "+12", "hellohe", false, -1, "0001000291210000" "07" "E8329BFD469701", 15},
      {"hellohel", "+12", "hellohel", false, -1, "0001000291210000" "08" "E8329BFD4697D9", 15},
      {"national odd digits", "4712345", "A", false, -1, "000100" "0781742143F5" "0000" "0141", 12},
      {"status report", "4712345", "A", true, -1, "002100" "0781742143F5" "0000" "0141", 12},
      {"validity after coding scheme", "+12", "A", false, 167, "00110002912100" "00" "A7" "0141", 10},
      {"status report and validity", "+12", "A", true, 0, "00310002912100" "00" "00" "0141", 10},
      {"validity too large", "+12", "A", false, 300, "00110002912100" "00" "FF" "0141", 10},
      {"negative validity is none", "+12", "A", false, -5, "00010002912100000141", 9},
      {"non-hexadecimal digit", "12-4", "A", false, -1, "000100" "0481214F" "0000" "0141", 10},
      {"lower-case hexadecimal", "12ab", "A", false, -1, "000100" "048121BA" "0000" "0141", 10},
      {"empty destination", "", "A", false, -1, "000100" "0000" "0141", 6},
      {"escape characters", "+12", "\xE2\x82\xAC[", false, -1, "0001000291210000" "04" "9BF28607", 12},
      {"unmapped character", "+12", "\xC3\x87", false, -1, "0001000291210000" "01" "3F", 9},
      {"empty text", "+12", "", false, -1, "0001000291210000" "00", 8},
      {"twenty digits", "+12345678901234567890", "", false, -1,
       "000100" "1491" "21436587092143658709" "0000" "00", 17},
  };
  for (const BuildCase& c : cases) {
    // Both outputs start with stale values, so a builder that appended to pdu or left length alone
    // would fail.
    std::string pdu = "old";
    unsigned int length = 99;
    EXPECT_TRUE(BuildSMSPdu(c.destination, c.text, c.statusReport, c.validity, pdu, length)) << c.name;
    EXPECT_EQ(pdu, c.pdu) << c.name;
    EXPECT_EQ(length, c.tpduLength) << c.name;
  }
}

TEST(BuildSMSPdu, CutsTextAt160Septets) {
  std::string pdu;
  unsigned int length = 0;
  ASSERT_TRUE(BuildSMSPdu("+12", std::string(200, 'a'), false, -1, pdu, length));
  // The count octet follows 16 hex digits of header, and A0 is 160. Those septets pack into 160 *
  // 7 / 8 = 140 octets; with nine octets before them the PDU has 149, or 148 without the service
  // centre octet.
  EXPECT_EQ(pdu.substr(16, 2), "A0");
  EXPECT_EQ(pdu.size(), 18u + 2 * 140);
  EXPECT_EQ(length, 148u);
  RxSMS* message = new RxSMS(false);
  EXPECT_TRUE(message->ParsePdu(pdu));
  EXPECT_EQ(message->Text(), std::string(160, 'a'));
  // RxSMS is reference counted, so the test gives up its reference here instead of deleting the
  // object.
  message->DecrementReferenceCount();
}

TEST(BuildSMSPdu, RefusesDestinationLongerThanAnAddress) {
  std::string pdu = "old";
  unsigned int length = 99;
  // These are 21 digits, one above the longest address accepted; a refusal also clears both
  // outputs.
  EXPECT_FALSE(BuildSMSPdu("123456789012345678901", "A", false, -1, pdu, length));
  EXPECT_EQ(pdu, "");
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(BuildSMSPdu("+" + std::string(300, '1'), "A", false, -1, pdu, length));
  EXPECT_EQ(pdu, "");
}

TEST(TxMessagePDU, RoundTripsThroughParsePdu) {
  // The literal is split after \xAC because a hex escape takes every hex digit that follows, and
  // the 5 would be read as part of it. Braces and the euro sign need escape septets, and @ is
  // septet 0, which must not end the text.
  TxMessage message("Hello {world} \xE2\x82\xAC" "5 @home");
  ASSERT_TRUE(message.add_destination("+4712345678"));
  // Five digits without a plus exercise the F padding and the other address type, next to the
  // even, international number above.
  ASSERT_TRUE(message.add_destination("98765"));
  message.SetMetaData(true, 167, 1, 2);

  for (auto it = message.Destinations().begin(); it != message.Destinations().end(); ++it) {
    const TxMessagePDU built(it, message, -1);
    const std::string& text = built.MessageInPDUFormat();
    ASSERT_FALSE(text.empty());
    // GSM modems take 1A (Ctrl-Z) as the end of PDU input; it is a raw character, not hex, so it
    // is stripped before parsing and not counted in SMSContentBodySize.
    EXPECT_EQ(text.back(), '\x1A');
    const std::string hex = text.substr(0, text.size() - 1);
    EXPECT_EQ(built.SMSContentBodySize(), (hex.size() - 2) / 2);
    EXPECT_EQ(hex.substr(0, 4), "0031");

    RxSMS* parsed = new RxSMS(false);
    ASSERT_TRUE(parsed->ParsePdu(hex)) << hex;
    EXPECT_EQ(parsed->Address(), *it);
    EXPECT_EQ(parsed->Text(), message.Text());
    // A submit PDU carries no service centre time stamp, unlike a delivered message.
    EXPECT_EQ(parsed->TimeStamp(), "");
    parsed->DecrementReferenceCount();
  }
  // The validity octet follows the protocol identifier and coding scheme.
  const TxMessagePDU first(message.Destinations().begin(), message, -1);
  // Twenty hex digits come first: four octets 00 31 00 0A, the type 91 and five octets for ten
  // digits. A7 is 167.
  EXPECT_EQ(first.MessageInPDUFormat().substr(20, 6), "0000A7");
}

TEST(TxMessagePDU, PrefixesTheSequence) {
  TxMessage message("hi");
  ASSERT_TRUE(message.add_destination("+12"));
  const TxMessagePDU numbered(message.Destinations().begin(), message, 7);
  const std::string hex = numbered.MessageInPDUFormat().substr(0, numbered.MessageInPDUFormat().size() - 1);
  RxSMS* parsed = new RxSMS(false);
  ASSERT_TRUE(parsed->ParsePdu(hex));
  // A sequence of zero or more digits is padded to four places and followed by a space; -1, used
  // below, adds no prefix.
  EXPECT_EQ(parsed->Text(), "0007 hi");
  parsed->DecrementReferenceCount();

  const TxMessagePDU plain(message.Destinations().begin(), message, -1);
  EXPECT_EQ(plain.MessageInPDUFormat(), "0001000291210000" "02" "E834" "\x1A");
  EXPECT_EQ(plain.SMSContentBodySize(), 10u);
}

TEST(TxMessagePDU, BuildsNothingWithoutADestination) {
  TxMessage message("hi");
  // The end iterator stands for no destination and must give an empty result rather than be
  // dereferenced.
  const TxMessagePDU none(message.Destinations().end(), message, -1);
  EXPECT_EQ(none.MessageInPDUFormat(), "");
  EXPECT_EQ(none.SMSContentBodySize(), 0u);

  // add_destination checks only the characters, so 21 digits are stored and the length limit takes
  // effect when the PDU is built.
  ASSERT_TRUE(message.add_destination(std::string(21, '5')));
  const TxMessagePDU tooLong(message.Destinations().begin(), message, -1);
  EXPECT_EQ(tooLong.MessageInPDUFormat(), "");
  EXPECT_EQ(tooLong.SMSContentBodySize(), 0u);
}

// Leading blanks and tabs are dropped, then an optional plus and at least one digit must fill the
// rest; a trailing blank is refused, not trimmed.
TEST(TxMessage, AddDestinationChecksTheNumber) {
  const struct {
    const char* input;
    bool accepted;
    const char* stored;
  } cases[] = {
      {"  +47", true, "+47"},     {"12 ", false, ""},   {"\t 0047", true, "0047"}, {"", false, ""},
      {"+", false, ""},           {"   ", false, ""},   {"++1", false, ""},        {"12a", false, ""},
      {"1+2", false, ""},         {"+ 1", false, ""},   {"5", true, "5"},
  };
  for (const auto& c : cases) {
    TxMessage message;
    EXPECT_EQ(message.add_destination(c.input), c.accepted) << c.input;
    if (c.accepted) {
      // Stops the test before the index below could read an empty list.
      ASSERT_EQ(message.Destinations().size(), 1u);
      EXPECT_EQ(message.Destinations()[0], c.stored);
    } else {
      EXPECT_TRUE(message.Destinations().empty()) << c.input;
    }
  }
}

TEST(TxMessage, Defaults) {
  const TxMessage message;
  EXPECT_TRUE(message.Destinations().empty());
  EXPECT_EQ(message.Text(), "");
  EXPECT_EQ(message.Note(), "");
  EXPECT_FALSE(message.StatusReport());
  EXPECT_EQ(message.Validity(), -1);
  EXPECT_EQ(message.ParameterA(), -1);
  EXPECT_EQ(message.ParameterB(), -1);
}

// Packs an array of `count` elements written by `fill` and converts it.
bool Convert(const std::function<void(Packer&)>& fill, TxMessage& message) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  fill(packer);
  // The handle owns the memory behind the unpacked object, so it has to live until convert has
  // finished.
  const msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
  try {
    handle.get().convert(message);
    return true;
  } catch (const msgpack::type_error&) {
    return false;
  }
}

// Writes a nested array that counts as one element of the enclosing array, whose header the caller
// must have packed already.
void PackDestinations(Packer& p) {
  p.pack_array(2);
  p.pack(std::string("+4711"));
  p.pack(std::string("22"));
}

TEST(TxMessageMsgpack, ReadsTheFullArray) {
  TxMessage message;
  ASSERT_TRUE(Convert(
      [](Packer& p) {
        // pack_array writes only a header, so exactly seven elements have to follow. Their order
        // is the format: destinations, text, note, status report, validity, then parameters A and
        // B.
        p.pack_array(7);
        PackDestinations(p);
        p.pack(std::string("text"));
        p.pack(std::string("note"));
        p.pack(true);
        p.pack(167);
        p.pack(5);
        p.pack(-6);
      },
      message));
  EXPECT_EQ(message.Destinations(), (TxMessage::DestinationList{"+4711", "22"}));
  EXPECT_EQ(message.Text(), "text");
  EXPECT_EQ(message.Note(), "note");
  EXPECT_TRUE(message.StatusReport());
  EXPECT_EQ(message.Validity(), 167);
  EXPECT_EQ(message.ParameterA(), 5);
  EXPECT_EQ(message.ParameterB(), -6);
}

TEST(TxMessageMsgpack, ShortArrayKeepsDefaultsAndExtrasAreIgnored) {
  TxMessage message("old");
  // Non-default values are set first, so the defaults expected below must come from the conversion
  // resetting fields that the short array lacks.
  message.SetMetaData(true, 1, 2, 3);
  ASSERT_TRUE(Convert(
      [](Packer& p) {
        p.pack_array(2);
        PackDestinations(p);
        p.pack(std::string("text"));
      },
      message));
  EXPECT_EQ(message.Destinations().size(), 2u);
  EXPECT_EQ(message.Text(), "text");
  EXPECT_EQ(message.Note(), "");
  EXPECT_FALSE(message.StatusReport());
  EXPECT_EQ(message.Validity(), -1);
  EXPECT_EQ(message.ParameterB(), -1);

  ASSERT_TRUE(Convert([](Packer& p) { p.pack_array(0); }, message));
  EXPECT_TRUE(message.Destinations().empty());
  EXPECT_EQ(message.Text(), "");

  ASSERT_TRUE(Convert(
      [](Packer& p) {
        // Seven elements are read; the string and the nil after them may have any type.
        p.pack_array(9);
        p.pack_array(0);
        p.pack(std::string("t"));
        p.pack(std::string("n"));
        p.pack(false);
        p.pack(-1);
        p.pack(0);
        p.pack(INT_MAX);
        p.pack(std::string("extra"));
        p.pack_nil();
      },
      message));
  EXPECT_EQ(message.Text(), "t");
  EXPECT_EQ(message.ParameterB(), INT_MAX);
}

// Each row is wrong in one place, and a refused conversion must leave the earlier text in the
// message.
TEST(TxMessageMsgpack, RefusesElementsOfAnotherType) {
  const struct {
    const char* name;
    std::function<void(Packer&)> fill;
  } cases[] = {
      {"map", [](Packer& p) { p.pack_map(0); }},
      {"integer", [](Packer& p) { p.pack(26); }},
      {"destinations not an array", [](Packer& p) { p.pack_array(1); p.pack(std::string("+47")); }},
      {"destination not a string",
       [](Packer& p) {
         p.pack_array(1);
         p.pack_array(1);
         p.pack(47);
       }},
      {"text an integer",
       [](Packer& p) {
         p.pack_array(2);
         p.pack_array(0);
         p.pack(1);
       }},
      {"text binary",
       [](Packer& p) {
         p.pack_array(2);
         p.pack_array(0);
         // The msgpack library's own string conversion also takes binary data, so refusing it
         // needs an explicit type check.
         p.pack_bin(1);
         p.pack_bin_body("a", 1);
       }},
      {"status report an integer",
       [](Packer& p) {
         p.pack_array(4);
         p.pack_array(0);
         p.pack(std::string("t"));
         p.pack(std::string("n"));
         p.pack(1);
       }},
      {"validity a string",
       [](Packer& p) {
         p.pack_array(5);
         p.pack_array(0);
         p.pack(std::string("t"));
         p.pack(std::string("n"));
         p.pack(false);
         p.pack(std::string("167"));
       }},
      {"validity above int",
       [](Packer& p) {
         p.pack_array(5);
         p.pack_array(0);
         p.pack(std::string("t"));
         p.pack(std::string("n"));
         p.pack(false);
         // One above INT_MAX; it must be refused, not wrapped to a negative value that would read
         // as no validity.
         p.pack(static_cast<uint64_t>(INT_MAX) + 1);
       }},
      {"parameter below int",
       [](Packer& p) {
         p.pack_array(6);
         p.pack_array(0);
         p.pack(std::string("t"));
         p.pack(std::string("n"));
         p.pack(false);
         p.pack(1);
         p.pack(static_cast<int64_t>(INT_MIN) - 1);
       }},
      {"parameter a float",
       [](Packer& p) {
         p.pack_array(7);
         p.pack_array(0);
         p.pack(std::string("t"));
         p.pack(std::string("n"));
         p.pack(false);
         p.pack(1);
         p.pack(2);
         p.pack(3.5f);
       }},
  };
  for (const auto& c : cases) {
    TxMessage message("kept");
    EXPECT_FALSE(Convert(c.fill, message)) << c.name;
    // In several rows a valid text "t" precedes the bad element, so storing fields while reading
    // would already have replaced "kept".
    EXPECT_EQ(message.Text(), "kept") << c.name;
  }
}

}  // namespace
