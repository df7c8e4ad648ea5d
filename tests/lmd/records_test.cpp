/*
 * Checks the small record types of the lmd module and the decoder that turns msgpack bytes into a
 * CSD control command. Decoder inputs come from Pack or are spelled out byte by byte, and a call
 * is judged by its result, its two outputs and whether it printed an assertion. To see an
 * assertion, a test starts capturing standard output before the call and takes the text
 * afterwards.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <climits>
#include <string>
#include <vector>

#include "lmd/gps-position.h"
#include "lmd/lmd-api.h"

namespace {

using namespace kv::lmd;

// A failed assertion prints and lets the call return, so a test can look for this text and still
// check what the call gave back.
bool PrintsAssertion(const std::string& out) { return out.find("ASSERT FAILED") != std::string::npos; }

TEST(ModuleEndpoints, BuiltFromTheBase) {
  ModuleEndpoints e("ipc:///var/run/triductor");
  EXPECT_EQ("ipc:///var/run/triductor.ipc", e.CommandEndpoint());
  EXPECT_EQ("ipc:///var/run/triductor.notify.ipc", e.NotificationEndpoint());
}

TEST(PhysicalLayerParameter, ValueAndTitle) {
  PhysicalLayerParameter p(12, "Profile 17a");
  EXPECT_EQ(12, p.Value());
  EXPECT_EQ("Profile 17a", p.Title());
  EXPECT_EQ("", PhysicalLayerParameter(1, nullptr).Title());
}

TEST(CSDControlRx, DefaultAndCheckedCommand) {
  CSDControlRx d;
  EXPECT_EQ(CSDControlRxDisconnected, d.Command());
  EXPECT_EQ("", d.Text());
  EXPECT_EQ(0, d.Value());

  CSDControlRx ring(CSDControlRxRing, "0123", 7);
  EXPECT_EQ(CSDControlRxRing, ring.Command());
  EXPECT_EQ("0123", ring.Text());
  EXPECT_EQ(7, ring.Value());

  // The capture starts only after this construction, so the assertion text looked for must come
  // from Command(), which falls back to the disconnected command.
  CSDControlRx bad(static_cast<CSDControlRxCommand>(3), "", 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(CSDControlRxDisconnected, bad.Command());
  EXPECT_TRUE(PrintsAssertion(testing::internal::GetCapturedStdout()));
}

// A sequence of msgpack objects, one after another.
template <typename... T>
std::string Pack(const T&... values) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(&buffer);
  (pk.pack(values), ...);
  // The size is passed along because packed data may hold NUL bytes: Pack(0) is the single byte
  // 0x00, which a C string would lose.
  return std::string(buffer.data(), buffer.size());
}

TEST(DecodeCSDControl, Messages) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    CSDControlTxCommand command;
    const char* text;
  };
  // Rows that start with \x00 give std::string a length, as a bare literal would end there. A
  // split such as "\xa5" "01" keeps the digits out of the hex escape; its 0xa5 announces five
  // characters where two follow. Of the longer string forms, raw 16 (0xda) is accepted, while
  // string 8 (0xd9) and bin 8 (0xc4) with the same digits are refused.
  const Case cases[] = {
      {"dial with its number", Pack(0, std::string("0123456")), true,
       CSDControlTxDial, "0123456"},
      {"answer clears the text", Pack(1), true, CSDControlTxAnswer, ""},
      {"hang-up ignores a text", Pack(2, std::string("x")), true,
       CSDControlTxHangUp, ""},
      {"command 3", Pack(3), false, CSDControlTxAnswer, "old"},
      {"command -1", Pack(-1), false, CSDControlTxAnswer, "old"},
      {"command 2^31", Pack(2147483648LL), false, CSDControlTxAnswer, "old"},
      {"command as a string", Pack(std::string("0")), false, CSDControlTxAnswer, "old"},
      {"dial without a number", Pack(0), false, CSDControlTxAnswer, "old"},
      {"dial with a number as an integer", Pack(0, 123),
       false, CSDControlTxAnswer, "old"},
      {"empty", "", false, CSDControlTxAnswer, "old"},
      {"malformed byte", "\xc1", false, CSDControlTxAnswer, "old"},
      {"dial with a cut number", std::string("\x00\xa5" "01", 4), false, CSDControlTxAnswer, "old"},
      {"array claiming 2^32 members", "\xdd\xff\xff\xff\xff", false, CSDControlTxAnswer, "old"},
      {"map claiming 2^32 pairs", "\xdf\xff\xff\xff\xff", false, CSDControlTxAnswer, "old"},
      {"dial with a string claiming 4 GB", std::string("\x00\xdb\xff\xff\xff\xff", 6), false,
       CSDControlTxAnswer, "old"},
      {"dial with a number in raw 16", std::string("\x00\xda\x00\x03" "012", 7), true, CSDControlTxDial,
       "012"},
      {"dial with a number in string 8", std::string("\x00\xd9\x03" "012", 6), false, CSDControlTxAnswer,
       "old"},
      {"dial with a number in bin 8", std::string("\x00\xc4\x03" "012", 6), false, CSDControlTxAnswer, "old"},
      {"command in fixext 1", std::string("\xd4\x01\x00", 3), false, CSDControlTxAnswer, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused message must leave both outputs alone, so failing rows expect these starting
    // values back. The accepted answer row has the same command and differs by its emptied text.
    CSDControlTxCommand command = CSDControlTxAnswer;
    std::string text = "old";
    testing::internal::CaptureStdout();
    bool ok = DecodeCSDControl(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), command,
                               text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.command, command);
    EXPECT_EQ(c.text, text);
    EXPECT_EQ(!c.ok, PrintsAssertion(out)) << out;
  }
}

TEST(DecodeCSDControl, NullBuffer) {
  CSDControlTxCommand command = CSDControlTxAnswer;
  std::string text = "old";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(DecodeCSDControl(nullptr, 4, command, text));
  EXPECT_TRUE(PrintsAssertion(testing::internal::GetCapturedStdout()));
  EXPECT_EQ("old", text);
}

TEST(GPSPosition, DefaultIsEmpty) {
  GPSPosition g;
  EXPECT_TRUE(g.Satellites().empty());
  EXPECT_EQ(GPSFixInvalid, g.FixQuality());
  EXPECT_EQ(0, g.Reserved());
  EXPECT_EQ("", g.FixText());
  EXPECT_EQ(0, g.SetTime().tv_sec);
  EXPECT_EQ(0, g.SetTime().tv_usec);
  EXPECT_EQ(0u, g.SetUptime());
  EXPECT_FALSE(g.LatitudeFlag());
  EXPECT_EQ(0.0f, g.RawLatitude());
  EXPECT_EQ(0, g.ReportCount());
  // Starting at INT_MAX lets the first report become the lowest, whatever its value; a start at 0
  // would hide every positive reading.
  EXPECT_EQ(INT_MAX, g.LowestSNR());
  EXPECT_EQ(0, g.HighestSNR());
  EXPECT_EQ(0, g.Value());
  EXPECT_EQ("", g.TimeStamp());
  EXPECT_EQ(0u, g.Age());
}

TEST(GPSPosition, SetStampsTheFix) {
  GPSPosition g;
  g.Set(GPSFixDGPS, "fix", 9, 512.5f, true, 12345.25f, false);
  EXPECT_EQ(GPSFixDGPS, g.FixQuality());
  EXPECT_EQ("fix", g.FixText());
  EXPECT_EQ(9, g.Value());
  EXPECT_NE(0u, g.SetUptime());
  EXPECT_NE(0, g.SetTime().tv_sec);
  EXPECT_LE(g.Age(), 1u);

  std::string stamp = g.TimeStamp();
  // The layout is that of ctime without its newline, "Www Mmm dd hh:mm:ss yyyy". A wrong length
  // has to end the test here, before the characters are indexed.
  ASSERT_EQ(24u, stamp.size()) << stamp;
  EXPECT_EQ(' ', stamp[3]);
  EXPECT_EQ(':', stamp[13]);
  EXPECT_EQ(':', stamp[16]);

  unsigned int degrees = 0;
  float minutes = 0.0f;
  bool flag = false;
  // The raw value is degrees times 100 plus minutes: 512.5 splits into 5 and 12.5, and 12345.25
  // into 123 and 45.25.
  g.Latitude(degrees, minutes, flag);
  EXPECT_EQ(5u, degrees);
  EXPECT_FLOAT_EQ(12.5f, minutes);
  EXPECT_TRUE(flag);
  g.Longitude(degrees, minutes, flag);
  EXPECT_EQ(123u, degrees);
  EXPECT_FLOAT_EQ(45.25f, minutes);
  EXPECT_FALSE(flag);
}

// A position no fix can hold still splits without undefined behaviour.
TEST(GPSPosition, SplitOfAnImpossiblePosition) {
  GPSPosition g;
  // Divided by 100, these values are still far outside the range of unsigned int, and converting
  // such a float is undefined, so the split has to give 0 degrees instead.
  g.Set(GPSFixGPS, "", 0, 1.0e30f, false, -1.0e30f, false);
  unsigned int degrees = 7;
  float minutes = 0.0f;
  bool flag = true;
  g.Latitude(degrees, minutes, flag);
  EXPECT_EQ(0u, degrees);
  g.Longitude(degrees, minutes, flag);
  EXPECT_EQ(0u, degrees);
}

TEST(GPSPosition, SatelliteReports) {
  GPSPosition g;
  g.AddSatelliteInformation(5, 30);
  testing::internal::CaptureStdout();
  g.AddSatelliteInformation(5, 40);
  EXPECT_TRUE(PrintsAssertion(testing::internal::GetCapturedStdout()));
  g.AddSatelliteInformation(7, 12);
  // The repeated report for satellite 5 leaves its first SNR, 30, in the map, yet it still counts:
  // three reports, and 40 as the highest. The extra parentheses keep the commas in the braces from
  // splitting the macro's arguments.
  EXPECT_EQ((GPSPosition::SatelliteMap{{5, 30}, {7, 12}}), g.Satellites());
  EXPECT_EQ(3, g.ReportCount());
  EXPECT_EQ(12, g.LowestSNR());
  EXPECT_EQ(40, g.HighestSNR());

  g.ResetSatelliteInformation();
  EXPECT_TRUE(g.Satellites().empty());
  EXPECT_EQ(0, g.ReportCount());
  EXPECT_EQ(INT_MAX, g.LowestSNR());
  EXPECT_EQ(0, g.HighestSNR());
}

}  // namespace
