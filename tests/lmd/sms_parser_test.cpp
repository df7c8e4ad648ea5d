/*
 * Tests the reading of SMS PDUs from hexadecimal text and the reference-counted message that holds
 * the result. GoodPdus joins hand-built fragments into whole messages with their expected fields;
 * one test reads them all, another cuts them at every length, and the first entry serves wherever
 * some valid PDU is needed. The address, septet and status report functions are also called
 * directly, to check their limits and what a refusal does to their outputs. Messages are held by a
 * smart pointer that gives up one reference instead of deleting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lmd/sms-parser.h"

namespace {

using namespace kv::sms;

// A new message already counts one reference for its creator, so a single decrement ends it and no
// increment is needed after new.
struct Release {
  void operator()(RxSMS* message) const { message->DecrementReferenceCount(); }
};
using RxSMSPtr = std::unique_ptr<RxSMS, Release>;

RxSMSPtr NewMessage() { return RxSMSPtr(new RxSMS(false)); }

// Pieces of hand-built PDUs.
const std::string kServiceCentre = "0791447758100650";           // +447785016005
// The digits are stored with the two halves of an octet swapped, and F fills the last one: 28
// reads 82, F5 reads 5. The leading 0B counts 11 digits, whereas the 07 of the service centre
// counts octets, its type octet included.
const std::string kOriginator = "0B914477280028F5";              // +44778200825
// Swapped halves again: 42 30 51 reads 24/03/15. The last octet is the time zone in quarter hours,
// so +04 is one hour.
const std::string kTimeStamp = "42305121436540";                 // 24/03/15,12:34:56+04
const std::string kHelloHello = "0AE8329BFD4697D9EC37";          // 10 septets "hellohello"
const std::string kDestination = "0A812143658709";               // 1234567890

struct PduCase {
  const char* name;
  std::string hex;
  std::string text;
  std::string address;
  // Empty for the submit rows, since an SMS-SUBMIT carries no service centre time stamp.
  std::string timeStamp;
};

// After the service centre (00 for none) comes the first octet: 04 is a deliver, and 01, 11, 19
// and 09 are submits with no, relative (one octet), absolute or enhanced validity (seven octets
// each). In the west-of-Greenwich row the zone octet 69 has 9 as its low half, the sign bit 8 plus
// a ten, and 6 as its units, hence -16. Keypad halves A to E read as *, #, a, b and c. The
// alphanumeric length 0E has room for eight septets; the eighth is zero and not part of the text.
std::vector<PduCase> GoodPdus() {
  return {
      {"deliver 7-bit", kServiceCentre + "04" + kOriginator + "0000" + kTimeStamp + kHelloHello, "hellohello",
       "+44778200825", "24/03/15,12:34:56+04"},
      {"deliver 8-bit", kServiceCentre + "04" + kOriginator + "0004" + kTimeStamp + "030102FF",
       std::string("\x01\x02\xFF"), "+44778200825", "24/03/15,12:34:56+04"},
      {"deliver UCS-2", kServiceCentre + "04" + kOriginator + "0008" + kTimeStamp + "0400480069",
       std::string("\0H\0i", 4), "+44778200825", "24/03/15,12:34:56+04"},
      {"deliver coding 3 is 7-bit", "00" "04" + kOriginator + "000C" + kTimeStamp + "04D4F29C0E", "Test",
       "+44778200825", "24/03/15,12:34:56+04"},
      {"deliver west of Greenwich", "00" "04" + kOriginator + "0000" "42305121436569" "04D4F29C0E", "Test",
       "+44778200825", "24/03/15,12:34:56-16"},
      {"deliver alphanumeric sender", "00" "04" "0ED049B7F93D6D4E01" "0000" + kTimeStamp + "04D4F29C0E", "Test",
       "InfoSMS", "24/03/15,12:34:56+04"},
      {"deliver odd digits", "00" "04" "039174F9" "0000" + kTimeStamp + "00", "", "+479", "24/03/15,12:34:56+04"},
      {"deliver keypad digits", "00" "04" "0581BADCFE" "0000" + kTimeStamp + "00", "", "*#abc",
       "24/03/15,12:34:56+04"},
      {"deliver 8-bit ignores octets after the user data", "00" "04" + kOriginator + "0004" + kTimeStamp + "0141FFFF",
       "A", "+44778200825", "24/03/15,12:34:56+04"},
      {"submit without validity", "00" "01" "00" + kDestination + "0000" "04D4F29C0E", "Test", "1234567890", ""},
      {"submit relative validity", "00" "11" "2A" + kDestination + "0000" "A7" "04D4F29C0E", "Test", "1234567890",
       ""},
      {"submit absolute validity", "00" "19" "00" + kDestination + "0000" + kTimeStamp + "04D4F29C0E", "Test",
       "1234567890", ""},
      {"submit enhanced validity", "00" "09" "00" + kDestination + "0000" "01000000000000" "04D4F29C0E", "Test",
       "1234567890", ""},
      {"submit UCS-2", kServiceCentre + "11" "00" + kDestination + "0008" "FF" "0220AC", std::string("\x20\xAC"),
       "1234567890", ""},
      {"lower-case hexadecimal", "00" "04" "039174f9" "0000" + kTimeStamp + "04d4f29c0e", "Test", "+479",
       "24/03/15,12:34:56+04"},
  };
}

TEST(ParsePdu, ReadsHandBuiltPdus) {
  for (const PduCase& c : GoodPdus()) {
    RxSMSPtr message = NewMessage();
    ASSERT_TRUE(message->ParsePdu(c.hex)) << c.name;
    EXPECT_TRUE(message->IsParsed()) << c.name;
    // The PDU is kept as it was given, so the lower-case row must come back in lower case.
    EXPECT_EQ(message->Pdu(), c.hex) << c.name;
    EXPECT_EQ(message->Text(), c.text) << c.name;
    EXPECT_EQ(message->Address(), c.address) << c.name;
    EXPECT_EQ(message->TimeStamp(), c.timeStamp) << c.name;
  }
}

TEST(ParsePdu, RefusesEveryShortenedPdu) {
  for (const PduCase& c : GoodPdus()) {
    // Cutting its trailing octets leaves a complete message, which would rightly parse. The name
    // is a char pointer, so one side has to be a std::string for the texts to be compared.
    if (c.name == std::string("deliver 8-bit ignores octets after the user data")) continue;
    for (size_t length = 0; length < c.hex.size(); ++length) {
      RxSMSPtr message = NewMessage();
      const std::string cut = c.hex.substr(0, length);
      EXPECT_FALSE(message->ParsePdu(cut)) << c.name << " cut to " << length;
      EXPECT_FALSE(message->IsParsed());
      // Whole octets are kept even when they cannot be decoded, while an odd number of digits is
      // turned away before that: a cut to 4 returns those 4 characters, a cut to 5 returns
      // nothing.
      EXPECT_EQ(message->Pdu(), length % 2 == 0 ? cut : "") << c.name;
      EXPECT_EQ(message->Text(), "");
      EXPECT_EQ(message->Address(), "");
      EXPECT_EQ(message->TimeStamp(), "");
    }
  }
}

TEST(ParsePdu, RefusesMalformedPdus) {
  // Lengths that claim too much: 14 means 20 digits in ten octets where two follow, 08 is followed
  // by only seven octets, and five septets need 35 bits where four octets hold 32. The sign and
  // blank rows are there because number parsers such as strtol accept both in front of a digit.
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"status report type", "00" "06" + kOriginator + "0000" + kTimeStamp + "00"},
      {"reserved type", "00" "07" + kOriginator + "0000" + kTimeStamp + "00"},
      {"address past the end", "00" "04" "1491" "4477"},
      {"service centre past the end", "0891447758100650"},
      {"odd length", "00" "04" + kOriginator + "0000" + kTimeStamp + "0"},
      {"not hexadecimal", "00" "04" + kOriginator + "0000" + kTimeStamp + "0G"},
      {"sign in a pair", "00" "04" + kOriginator + "0000" + kTimeStamp + "-1"},
      {"blank in a pair", "00" "04" + kOriginator + "0000" + kTimeStamp + " 1"},
      {"7-bit user data too long", "00" "04" + kOriginator + "0000" + kTimeStamp + "05D4F29C0E"},
      {"8-bit user data too long", "00" "04" + kOriginator + "0004" + kTimeStamp + "05D4F29C0E"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    RxSMSPtr message = NewMessage();
    EXPECT_FALSE(message->ParsePdu(c.hex)) << c.name;
    EXPECT_FALSE(message->IsParsed()) << c.name;
  }
}

TEST(ParsePdu, FailureClearsAnEarlierParse) {
  RxSMSPtr message = NewMessage();
  ASSERT_TRUE(message->ParsePdu(GoodPdus()[0].hex));
  // An odd length fails before any octet is decoded, and even so nothing of the earlier message
  // may remain.
  EXPECT_FALSE(message->ParsePdu("123"));
  EXPECT_FALSE(message->IsParsed());
  EXPECT_EQ(message->Pdu(), "");
  EXPECT_EQ(message->Text(), "");
  EXPECT_EQ(message->Address(), "");
  EXPECT_EQ(message->TimeStamp(), "");
}

// A status report: no service centre, first octet 06, reference 42, the
// recipient, the two time stamps and the status.
const std::string kStatusReport = "00" "06" "2A" + kOriginator + kTimeStamp + "42305121536540" "00";

TEST(ParseSMSStatusReport, ReadsReport) {
  SMSStatusReport report;
  ASSERT_TRUE(ParseSMSStatusReport(kStatusReport.size(), kStatusReport, report));
  EXPECT_EQ(report.FirstOctet(), 6);
  EXPECT_EQ(report.MessageReference(), 42);
  EXPECT_EQ(report.RecipientAddressType(), 0x91);
  EXPECT_EQ(report.RecipientAddress(), "+44778200825");
  EXPECT_EQ(report.ServiceCentreTimeStamp(), "24/03/15,12:34:56+04");
  EXPECT_EQ(report.DischargeTime(), "24/03/15,12:35:56+04");
  EXPECT_EQ(report.Status(), 0);
}

TEST(ParseSMSStatusReport, ShowsLargeNibblesInHexadecimal) {
  const std::string hex = "0791447758100650" "06" "FF" "038121F3" "A2B0C1D2E3F465" "4230512143656B" "46";
  SMSStatusReport report;
  // The limit may be larger than the text, and rounding INT_MAX up to whole octets must not wrap
  // to a negative count.
  ASSERT_TRUE(ParseSMSStatusReport(INT_MAX, hex, report));
  EXPECT_EQ(report.MessageReference(), 255);
  EXPECT_EQ(report.RecipientAddress(), "123");
  // Halves above 9 are shown as hexadecimal digits instead of being refused, so A2 gives 2a. In
  // the discharge time, 6B is the sign bit 8 plus 3 tens and 6 units: -36.
  EXPECT_EQ(report.ServiceCentreTimeStamp(), "2a/0b/1c,2d:3e:4f+56");
  EXPECT_EQ(report.DischargeTime(), "24/03/15,12:34:56-36");
  EXPECT_EQ(report.Status(), 0x46);
}

TEST(ParseSMSStatusReport, RefusesWhatDoesNotFitTheLimit) {
  SMSStatusReport report;
  report.Set(1, 2, 3, "kept", "a", "b", 4);
  const int full = kStatusReport.size();
  // The report has 52 characters, or 26 octets. A limit of 50 allows 25 and is too small, while 51
  // is rounded up to 26 and is enough.
  EXPECT_FALSE(ParseSMSStatusReport(full - 2, kStatusReport, report));
  EXPECT_TRUE(ParseSMSStatusReport(full - 1, kStatusReport, report));  // (length + 1) / 2 octets
  // The successful parse has overwritten the report, so the marks are set again; the refusals
  // below must leave them as they are.
  report.Set(1, 2, 3, "kept", "a", "b", 4);
  EXPECT_FALSE(ParseSMSStatusReport(0, kStatusReport, report));
  EXPECT_FALSE(ParseSMSStatusReport(-1, kStatusReport, report));
  EXPECT_FALSE(ParseSMSStatusReport(INT_MIN, kStatusReport, report));
  EXPECT_FALSE(ParseSMSStatusReport(full, kStatusReport + "0", report));
  EXPECT_FALSE(ParseSMSStatusReport(full, "zz" + kStatusReport.substr(2), report));
  for (size_t length = 0; length < kStatusReport.size(); length += 2) {
    EXPECT_FALSE(ParseSMSStatusReport(INT_MAX, kStatusReport.substr(0, length), report)) << length;
  }
  EXPECT_EQ(report.RecipientAddress(), "kept");
  EXPECT_EQ(report.Status(), 4);
}

TEST(ParseAddress, StaysWithinTheLimit) {
  const std::vector<unsigned char> octets = {0x00, 0x03, 0x91, 0x74, 0xF9, 0x55};
  unsigned int position = 1;
  int type = 0;
  std::string out = "old";
  // From position 1 the address takes the length, the type and two digit octets, up to index 4. It
  // therefore needs a limit of at least 5, and a refusal moves neither the position nor the text.
  EXPECT_FALSE(ParseAddress(4, octets, position, type, out));
  EXPECT_FALSE(ParseAddress(2, octets, position, type, out));
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(out, "old");
  EXPECT_TRUE(ParseAddress(1000, octets, position, type, out));
  EXPECT_EQ(out, "+479");
  EXPECT_EQ(type, 0x91);
  EXPECT_EQ(position, 5u);
  // Position 6 is the end of the octets: there is no length octet to read, although the limit of
  // 1000 would allow one.
  position = 6;
  EXPECT_FALSE(ParseAddress(1000, octets, position, type, out));
}

TEST(ParseAddress, AlphanumericTakesOnlyItsOwnOctets) {
  // "Info" in 4 septets (4 octets, 7 semi-octets used), then octets that
  // would decode as more text if they were read.
  const std::vector<unsigned char> octets = {0x07, 0xD0, 0x49, 0xB7, 0xF9, 0x0D, 0xD4, 0xF2};
  unsigned int position = 0;
  int type = 0;
  std::string out;
  ASSERT_TRUE(ParseAddress(octets.size(), octets, position, type, out));
  EXPECT_EQ(out, "Info");
  EXPECT_EQ(type, 0xD0);
  // One length octet, one type octet and four octets for the 7 semi-octets.
  EXPECT_EQ(position, 6u);
}

TEST(ConvertPackedGSM7ToUTF8, UnpacksSeptets) {
  // Seven septets fill 49 bits of these seven octets and leave a zero eighth septet, at which the
  // open-ended decode stops. The other array uses all 56 bits for eight septets.
  const std::vector<unsigned char> hellohe = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0x01};
  const std::vector<unsigned char> hellohel = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9};
  std::string out;
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8(hellohe, 7, out));
  EXPECT_EQ(out, "hellohe");
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8(hellohe, -1, out));
  EXPECT_EQ(out, "hellohe");
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8(hellohel, 8, out));
  EXPECT_EQ(out, "hellohel");
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8(hellohel, 3, out));
  EXPECT_EQ(out, "hel");
  // Seven octets hold no ninth septet, so the call fails, but unlike the other parsers here it
  // leaves the part it could decode in the output.
  EXPECT_FALSE(ConvertPackedGSM7ToUTF8(hellohel, 9, out));
  EXPECT_EQ(out, "hellohel");
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8({}, -1, out));
  EXPECT_EQ(out, "");
  // '@' is septet 0: a counted decode keeps it, an open-ended one stops.
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8({0x80, 0x20}, 2, out));
  EXPECT_EQ(out, "@A");
  EXPECT_TRUE(ConvertPackedGSM7ToUTF8({0x80, 0x20}, -1, out));
  EXPECT_EQ(out, "");
}

TEST(RxSMS, StartsUnplacedOrPlaced) {
  RxSMSPtr loose(new RxSMS(true));
  EXPECT_EQ(loose->Memory(), SmsMemoryModule);
  EXPECT_EQ(loose->Index(), RxSMS::kNoIndex);
  EXPECT_FALSE(loose->HasLocation());
  EXPECT_TRUE(loose->HasBeenRead());
  EXPECT_FALSE(loose->IsParsed());
  EXPECT_FALSE(loose->Keep());
  EXPECT_FALSE(loose->Flag());
  EXPECT_TRUE(loose->SetLocationIndex(SmsMemorySIM, 4));
  // A place can be given only once: the second call is refused and SIM 4 stays.
  EXPECT_FALSE(loose->SetLocationIndex(SmsMemoryModule, 9));
  EXPECT_EQ(loose->Memory(), SmsMemorySIM);
  EXPECT_EQ(loose->Index(), 4u);

  RxSMSPtr placed(new RxSMS(SmsMemorySIM, 7, false));
  EXPECT_TRUE(placed->HasLocation());
  EXPECT_FALSE(placed->SetLocationIndex(SmsMemoryModule, 1));
  EXPECT_EQ(placed->Index(), 7u);
  EXPECT_TRUE(placed->MarkAsRead());
  EXPECT_FALSE(placed->MarkAsRead());
  EXPECT_TRUE(placed->HasBeenRead());
}

// The count starts at 1, rises to 3 and falls back to 1, so the message must still be usable
// before the last release.
TEST(RxSMS, LastReleaseDeletes) {
  RxSMS* message = new RxSMS(false);
  message->IncrementReferenceCount();
  message->IncrementReferenceCount();
  message->DecrementReferenceCount();
  message->DecrementReferenceCount();
  EXPECT_TRUE(message->ParsePdu(GoodPdus()[0].hex));  // still held once
  message->DecrementReferenceCount();                 // the sanitizers see a leak or a double free
}

// The store and the parser's callers release one message from different
// threads: each pair of releases must leave exactly one delete.
TEST(RxSMS, ReleasesFromTwoThreadsAtOnce) {
  // A race between two releases shows up rarely, hence the many rounds.
  for (int round = 0; round < 2000; ++round) {
    RxSMS* message = new RxSMS(false);
    message->IncrementReferenceCount();
    message->IncrementReferenceCount();
    std::atomic<bool> go{false};
    std::thread other([&] {
      // Spinning, not sleeping, brings the two decrements as close together as possible.
      while (!go) {
      }
      message->DecrementReferenceCount();
    });
    go = true;
    message->DecrementReferenceCount();
    other.join();
    EXPECT_TRUE(message->ParsePdu(GoodPdus()[0].hex));  // still held once
    message->DecrementReferenceCount();
  }
}

TEST(SmsEnumerations, ConvertNumbersAndTexts) {
  SmsCharacterSet set = SmsCharacterSetIRA;
  EXPECT_TRUE(ConvertSmsCharacterSet(0, set));
  EXPECT_EQ(set, SmsCharacterSetUTF8);
  EXPECT_FALSE(ConvertSmsCharacterSet(2, set));
  EXPECT_FALSE(ConvertSmsCharacterSet(-1, set));
  EXPECT_EQ(set, SmsCharacterSetUTF8);
  EXPECT_TRUE(ConvertSmsCharacterSet("IRA", set));
  EXPECT_EQ(set, SmsCharacterSetIRA);
  EXPECT_FALSE(ConvertSmsCharacterSet("ira", set));
  EXPECT_STREQ(SmsCharacterSetString(SmsCharacterSetUTF8), "UTF-8");
  EXPECT_STREQ(SmsCharacterSetString(SmsCharacterSetIRA), "IRA");

  SmsMemory memory = SmsMemorySIM;
  EXPECT_TRUE(ConvertSmsMemory(1, memory));
  EXPECT_EQ(memory, SmsMemoryModule);
  EXPECT_FALSE(ConvertSmsMemory(2, memory));
  EXPECT_TRUE(ConvertSmsMemory("SM", memory));
  EXPECT_EQ(memory, SmsMemorySIM);
  EXPECT_FALSE(ConvertSmsMemory("SM ", memory));
  EXPECT_STREQ(SmsMemoryStr(SmsMemoryModule), "ME");
  EXPECT_STREQ(SmsMemoryStr(SmsMemorySIM), "SM");
  // A memory out of range is named "SM", whereas an unknown message status below gives "UNKNOWN".
  EXPECT_STREQ(SmsMemoryStr(static_cast<SmsMemory>(7)), "SM");

  const char* const texts[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
  // The position of a text in the array is also its enumerator's number, so both conversions are
  // checked against i.
  for (int i = 0; i < 5; ++i) {
    StatusOfMessageInMemory status = StatusAll;
    EXPECT_TRUE(ConvertStatusOfMessageInMemory(i, status));
    EXPECT_STREQ(StatusOfMessageInMemoryStr(status), texts[i]);
    status = StatusAll;
    EXPECT_TRUE(ConvertStatusOfMessageInMemory(texts[i], status));
    EXPECT_EQ(status, i);
  }
  StatusOfMessageInMemory status = StatusStoredSent;
  EXPECT_FALSE(ConvertStatusOfMessageInMemory(5, status));
  EXPECT_FALSE(ConvertStatusOfMessageInMemory("UNKNOWN", status));
  EXPECT_EQ(status, StatusStoredSent);
  EXPECT_STREQ(StatusOfMessageInMemoryStr(static_cast<StatusOfMessageInMemory>(5)), "UNKNOWN");
  EXPECT_STREQ(StatusOfMessageInMemoryStr(static_cast<StatusOfMessageInMemory>(-1)), "UNKNOWN");
}

}  // namespace
