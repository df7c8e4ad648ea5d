/*
 * Checks the mapping between UTF-8 text and GSM 7-bit septets in both directions. Fixed tables pin
 * down exact results, including replacements by '?', and round trips decode a code and map it back
 * to the same septets. Further tests cover what the calls do with earlier output and with an
 * escape still pending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lmd/gsm7.h"

namespace {

using kv::orn::GSM7::GSM7ToUTF8Builder;
using kv::orn::GSM7::MapUTF32ToGSM7;
using kv::orn::GSM7::MapUTF8ToGSM7;
using Septets = std::vector<unsigned char>;

// Uses a fresh builder per call, so an escape left open by one input can't affect the next.
std::string Decode(const Septets& septets) {
  GSM7ToUTF8Builder builder;
  for (unsigned char s : septets) builder.MapCharacter(s);
  std::string out;
  builder.GetUTF8(out);
  return out;
}

struct MappingCase {
  const char* utf8;
  Septets septets;
  // False when a well-formed character has no septet and 0x3F takes its place. Invalid UTF-8 also
  // yields 0x3F but leaves the result true, so the flag doesn't reveal every replacement.
  bool mapped;
};

TEST(GSM7, MapsTextsToSeptets) {
  const MappingCase cases[] = {
      {"\xE2\x82\xAC[", {0x1B, 0x65, 0x1B, 0x3C}, true},  // € [
      {"\xC3\x87", {0x3F}, false},                         // capital C cedilla has no place
      {"\xC3\xA7", {0x09}, true},                          // small c cedilla is position 9
      {"A\xC3\x87" "B", {0x41, 0x3F, 0x42}, false},
      {"@$_", {0x00, 0x02, 0x11}, true},
      {"\r\n", {0x0D, 0x0A}, true},
      {"\f^{}\\~]|", {0x1B, 0x0A, 0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40},
       true},
      {"\xCE\x94\xCE\xA9", {0x10, 0x15}, true},  // Greek capitals delta and omega
      {"`", {0x3F}, false},
      {"\x1B", {0x3F}, false},                    // the escape itself is no character
      {"\xF0\x9F\x98\x80", {0x3F}, false},        // an emoji
      {"\xC3" "A", {0x3F, 0x41}, true},           // invalid UTF-8 becomes '?'
      {"A\xE2\x82", {0x41, 0x3F}, true},          // cut-off sequence at the end
      {"", {}, true},
  };
  for (const MappingCase& c : cases) {
    // The leftover 0x55 must be gone afterwards: this mapping replaces the output, even for empty
    // text.
    Septets out = {0x55};
    EXPECT_EQ(MapUTF8ToGSM7("test", c.utf8, out), c.mapped) << c.utf8;
    EXPECT_EQ(out, c.septets) << c.utf8;
  }
}

// The length is passed explicitly, so the zero byte doesn't end the text; it is mapped like any
// character without a septet.
TEST(GSM7, PointerFormTakesEmbeddedNul) {
  const char text[] = {'a', '\0', 'b'};
  Septets out;
  EXPECT_FALSE(MapUTF8ToGSM7("test", text, sizeof text, out));
  EXPECT_EQ(out, (Septets{0x61, 0x3F, 0x62}));
}

TEST(GSM7, EveryDefaultSeptetRoundTrips) {
  for (unsigned s = 0; s < 128; ++s) {
    // The escape only introduces an extension code; alone it decodes to "?", which maps back to
    // 0x3F.
    if (s == 0x1B) continue;
    const std::string text = Decode({static_cast<unsigned char>(s)});
    Septets back;
    EXPECT_TRUE(MapUTF8ToGSM7("test", text, back)) << s;
    EXPECT_EQ(back, Septets{static_cast<unsigned char>(s)}) << s;
  }
}

TEST(GSM7, EveryExtensionCodeRoundTrips) {
  for (unsigned char code : {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65}) {
    const std::string text = Decode({0x1B, code});
    // An unknown code would decode to "?", so this stops before a meaningless way back.
    ASSERT_NE(text, "?") << int(code);
    Septets back;
    EXPECT_TRUE(MapUTF8ToGSM7("test", text, back));
    EXPECT_EQ(back, (Septets{0x1B, code}));
  }
}

// Unlike the UTF-8 form, this one keeps what is there: 0x41 stays, the euro sign adds two septets,
// and each unmappable value adds one 0x3F.
TEST(GSM7, UTF32MappingAppends) {
  Septets out = {0x41};
  EXPECT_TRUE(MapUTF32ToGSM7(0x20AC, out));
  EXPECT_FALSE(MapUTF32ToGSM7(0x10FFFF, out));
  EXPECT_FALSE(MapUTF32ToGSM7(0xFFFFFFFF, out));
  EXPECT_EQ(out, (Septets{0x41, 0x1B, 0x65, 0x3F, 0x3F}));
}

struct DecodingCase {
  Septets septets;
  const char* utf8;
};

TEST(GSM7, DecodesSeptets) {
  const DecodingCase cases[] = {
      {{0x00, 0x01, 0x09, 0x1C, 0x7F}, "@\xC2\xA3\xC3\xA7\xC3\x86\xC3\xA0"},
      {{0x1B, 0x65, 0x1B, 0x3C}, "\xE2\x82\xAC["},
      {{0x1B, 0x1B}, "?"},                 // a second escape is no extension character
      {{0x1B, 0x1B, 0x41}, "?A"},
      {{0x1B, 0x41}, "?"},                 // a code outside the extension table
      {{0x41, 0x1B}, "A?"},                // a lone escape at the end
      {{0x1B}, "?"},
      {{0xC1}, "A"},                       // bit 7 is dropped
      {{}, ""},
  };
  for (const DecodingCase& c : cases) EXPECT_EQ(Decode(c.septets), c.utf8);
}

TEST(GSM7, BuilderStartsOverAfterGetUTF8) {
  GSM7ToUTF8Builder builder;
  builder.MapCharacter(0x41);
  builder.MapCharacter(0x1B);
  std::string out = "old";
  // Fetching the text closes the pending escape as '?' and replaces the old string.
  builder.GetUTF8(out);
  EXPECT_EQ(out, "A?");
  builder.MapCharacter(0x28);
  builder.GetUTF8(out);
  // Had the escape survived, 0x1B 0x28 would have given "{" here.
  EXPECT_EQ(out, "(");
}

}  // namespace
