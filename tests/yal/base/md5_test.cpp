// MD5 digests against the RFC 1321 test suite and hashes computed elsewhere:
// both output forms, the padding boundaries, input in pieces and what the
// context holds after finish.

#include "yal/base/md5.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using yal::md5::sum;

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string hex(sum& md5) {
  char text[33];
  EXPECT_TRUE(md5.finish(text, sizeof text));
  return std::string(text);
}

std::string hex_of(const std::string& message) {
  sum md5;
  md5.append(bytes(message), static_cast<int>(message.size()));
  return hex(md5);
}

std::string to_hex(const unsigned char* digest) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int k = 0; k < 16; ++k) {
    s += digits[digest[k] >> 4];
    s += digits[digest[k] & 0x0f];
  }
  return s;
}

// Deterministic bytes covering every value, for inputs of several blocks.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i * 131 + 7) ^ (i >> 3)) & 0xff);
  return s;
}

struct vector_case {
  std::string message;
  const char* digest;
};

const vector_case rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321SuiteInBothForms) {
  for (const auto& c : rfc1321_suite) {
    SCOPED_TRACE(c.message);
    sum md5;
    md5.append(bytes(c.message), static_cast<int>(c.message.size()));
    unsigned char digest[16];
    ASSERT_TRUE(md5.finish(digest, sizeof digest));
    EXPECT_EQ(to_hex(digest), c.digest);

    md5.init();
    md5.append(bytes(c.message), static_cast<int>(c.message.size()));
    char text[40];
    std::memset(text, 'X', sizeof text);
    ASSERT_TRUE(md5.finish(text, 33));
    EXPECT_EQ(std::string(text), c.digest);
    EXPECT_EQ(text[33], 'X') << "wrote past the 33 bytes it was given";
  }
}

// Lengths around the 56-byte point where the length no longer fits the last
// block, and around the block size itself.
TEST(Md5, PaddingBoundaries) {
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {127, "020406e1d05cdc2aa287641f7ae2cc39"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(hex_of(std::string(c.length, 'a')), c.digest);
  }
}

TEST(Md5, MillionBytes) {
  EXPECT_EQ(hex_of(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, OneByteCallsEqualOneCall) {
  sum md5;
  for (char ch : std::string("abc")) md5.append(reinterpret_cast<const unsigned char*>(&ch), 1);
  EXPECT_EQ(hex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

// Every chunk size that straddles the block buffer differently, fed from
// offsets that are not word aligned, gives the one-shot digest.
TEST(Md5, ChunkedEqualsOneShot) {
  const std::string data = pattern(1000);
  ASSERT_EQ(hex_of(data), "ba2bf5bc0347c6b541628de5c8bb294e");
  for (int chunk : {1, 2, 3, 5, 7, 13, 31, 55, 56, 63, 64, 65, 127, 129, 999, 1000}) {
    SCOPED_TRACE(chunk);
    sum md5;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const int n = static_cast<int>(std::min<std::size_t>(chunk, data.size() - at));
      md5.append(bytes(data) + at, n);
    }
    EXPECT_EQ(hex(md5), "ba2bf5bc0347c6b541628de5c8bb294e");
  }
}

TEST(Md5, UnalignedInput) {
  const std::string data = pattern(1000);
  std::vector<unsigned char> shifted(data.size() + 3);
  for (int offset = 1; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    std::memcpy(shifted.data() + offset, data.data(), data.size());
    sum md5;
    md5.append(shifted.data() + offset, static_cast<int>(data.size()));
    EXPECT_EQ(hex(md5), "ba2bf5bc0347c6b541628de5c8bb294e");
  }
}

TEST(Md5, NonPositiveLengthAddsNothing) {
  const std::string abc = "abc";
  sum md5;
  md5.append(bytes(abc), 0);
  md5.append(bytes(abc), -1);
  md5.append(bytes(abc), -2147483647 - 1);
  EXPECT_EQ(hex(md5), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, ShortOutputIsRefusedAndLeavesTheContext) {
  const std::string abc = "abc";
  sum md5;
  md5.append(bytes(abc), 3);

  unsigned char digest[16];
  std::memset(digest, 0xee, sizeof digest);
  EXPECT_FALSE(md5.finish(digest, 15));
  EXPECT_FALSE(md5.finish(digest, 0));
  EXPECT_FALSE(md5.finish(digest, -1));
  for (unsigned char b : digest) EXPECT_EQ(b, 0xee);

  char text[33];
  std::memset(text, 'X', sizeof text);
  EXPECT_FALSE(md5.finish(text, 32));
  for (char ch : text) EXPECT_EQ(ch, 'X');

  EXPECT_EQ(hex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, InitStartsOver) {
  const std::string junk = pattern(100);
  sum md5;
  md5.append(bytes(junk), 77);
  md5.init();
  EXPECT_EQ(hex_of(""), hex(md5));

  md5.append(bytes(junk), 77);
  unsigned char digest[16];
  ASSERT_TRUE(md5.finish(digest, sizeof digest));
  md5.init();
  md5.append(bytes(std::string("abc")), 3);
  EXPECT_EQ(hex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

// finish leaves the padded message in the context: appending more and
// finishing again digests message, padding, length and the new bytes as one
// message. The expected digests are of that whole message, which also shows
// how much padding each length received (56 bytes takes a whole extra block).
TEST(Md5, AppendAfterFinishContinuesFromThePaddedState) {
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {0, "e0c3c174d3afa87b53ab9a98d4730caf"},  {3, "b839e8bd09b9a317121dda46fee9a71d"},
      {55, "6b852901f5d2855136d61ffb73761849"}, {56, "5dc50042135f143d1d86a0af355f6f7b"},
      {63, "b3026ed9b65ba7609c002175a5eb4f82"}, {64, "12ecf1095e2267964cdbd8ce89c68f44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string message(c.length, 'a');
    sum md5;
    md5.append(bytes(message), static_cast<int>(message.size()));
    unsigned char digest[16];
    ASSERT_TRUE(md5.finish(digest, sizeof digest));
    md5.append(bytes(std::string("y")), 1);
    EXPECT_EQ(hex(md5), c.digest);
  }
}

}  // namespace
