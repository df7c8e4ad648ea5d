// Base64 text against the RFC 4648 vectors and an independent encoding of
// every byte value, fed whole and split at every point.

#include "lmd-aztech/base64-encoder.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Runs the full call sequence that the tests rely on: init the state, feed the bytes, then
// blockend to flush leftover bits and padding. Both calls append to the same string, so nothing
// has to be joined afterwards.
std::string encode(const std::string& data) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  base64_encode_block(data.data(), static_cast<int>(data.size()), out, &state);
  base64_encode_blockend(out, &state);
  return out;
}

// The same input fed in two calls split at `at`, then in one-byte calls.
std::string encode_split(const std::string& data, std::size_t at) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  base64_encode_block(data.data(), static_cast<int>(at), out, &state);
  // The same state goes into both calls because a split inside a 3-byte group leaves bits pending;
  // a fresh state here would lose them.
  base64_encode_block(data.data() + at, static_cast<int>(data.size() - at), out, &state);
  base64_encode_blockend(out, &state);
  return out;
}

std::string encode_bytewise(const std::string& data) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  for (char ch : data) base64_encode_block(&ch, 1, out, &state);
  base64_encode_blockend(out, &state);
  return out;
}

// 256 bytes are 85 full groups plus one byte, so the expected text ends in a padded group, "/w=="
// for 0xff.
std::string all_byte_values() {
  std::string s;
  for (int v = 0; v < 256; ++v) s += static_cast<char>(v);
  return s;
}

// The input is a std::string because it may hold NUL bytes, which a plain C string would cut
// short; the encoded text never contains one.
struct vector_case {
  std::string data;
  const char* text;
};

// For example, fb ff bf splits into the 6-bit values 62, 63, 62, 63, which gives "+/+/".
const vector_case cases[] = {
    // RFC 4648 section 10.
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // The last two characters of the alphabet and bytes with the top bit
    // set, where a signed char must not leak its sign into the bits.
    {"\xfb\xff\xbf", "+/+/"},
    {"\xff", "/w=="},
    {std::string("\x80\x00", 2), "gAA="},
    {all_byte_values(),
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
     "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
     "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
     "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="},
};

TEST(Base64Encoder, Vectors) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.data), c.text);
  }
}

TEST(Base64Encoder, AnySplitGivesTheSameText) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The bound is inclusive, so the first and last rounds also feed an empty block before or
    // after the whole input.
    for (std::size_t at = 0; at <= c.data.size(); ++at) EXPECT_EQ(encode_split(c.data, at), c.text) << "split at " << at;
    EXPECT_EQ(encode_bytewise(c.data), c.text);
  }
}

TEST(Base64Encoder, PaddingByGroupRemainder) {
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("abc"), "YWJj");
}

// After "fo" two characters are complete and the low four bits of 'o' wait in the state, shown by
// step 2. The next byte finishes the group.
TEST(Base64Encoder, BlockReturnsOnlyCompletedCharacters) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  EXPECT_EQ(base64_encode_block("fo", 2, out, &state), 2);
  EXPECT_EQ(out, "Zm");
  EXPECT_EQ(state.step, 2);
  EXPECT_EQ(base64_encode_block("o", 1, out, &state), 4);
  EXPECT_EQ(out, "Zm9v");
  EXPECT_EQ(state.step, 0);
  // With step 0 nothing is pending, so blockend adds neither characters nor padding.
  EXPECT_EQ(base64_encode_blockend(out, &state), 4);
  EXPECT_EQ(out, "Zm9v");
}

TEST(Base64Encoder, AppendsToExistingTextAndReturnsItsLength) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out = "password=";
  // The result is the length of the whole string, not of the added part: 9 existing characters
  // plus 1, then 3 more from blockend.
  EXPECT_EQ(base64_encode_block("f", 1, out, &state), 10);
  EXPECT_EQ(base64_encode_blockend(out, &state), 13);
  EXPECT_EQ(out, "password=Zg==");
}

TEST(Base64Encoder, NonPositiveLengthAppendsNothing) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  EXPECT_EQ(base64_encode_block("f", 1, out, &state), 1);
  // A zero or negative length must also leave the pending bits of "f" intact, which the final
  // "Zg==" proves.
  EXPECT_EQ(base64_encode_block("xyz", 0, out, &state), 1);
  EXPECT_EQ(base64_encode_block("xyz", -3, out, &state), 1);
  EXPECT_EQ(base64_encode_blockend(out, &state), 4);
  EXPECT_EQ(out, "Zg==");
}

TEST(Base64Encoder, LongInputHasNoLineBreaks) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(((i * 131 + 7) ^ (i >> 3)) & 0xff);
  const std::string text = encode(data);
  // 100 bytes make 33 full groups and one padded group, 34 * 4 = 136 characters.
  EXPECT_EQ(text.size(), 136u);
  EXPECT_EQ(text,
            "B4oNkBOWGZweoySpKq8wtTW4P8JBxEvOTNFW21jdYudj7mn0d/J9+HoHgA2OC5QRkRybJqUgryqoNbI/vDnGQ89CxVjbXtFU"
            "1mvsYeJn+H39cPeKCYwDhgSZHpMQlSqvK6YhvA==");
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64Encoder, StepCounterWrapsWithoutChangingOutput) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string out;
  const std::string group = "abc";
  // Each full group raises stepcount by one; the 18th, at 72 characters of output, sets it back to
  // 0.
  for (int i = 0; i < 17; ++i) base64_encode_block(group.data(), 3, out, &state);
  EXPECT_EQ(state.stepcount, 17);
  base64_encode_block(group.data(), 3, out, &state);
  EXPECT_EQ(state.stepcount, 0);
  base64_encode_block(group.data(), 3, out, &state);
  EXPECT_EQ(state.stepcount, 1);
  std::string expected;
  for (int i = 0; i < 19; ++i) expected += "YWJj";
  EXPECT_EQ(out, expected);
}

TEST(Base64Encoder, EncodeValue) {
  // Values outside 0 to 63 map to '='. The negative ones stay outside that range whether char is
  // signed or unsigned.
  const struct {
    int value;
    char ch;
  } values[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {51, 'z'}, {52, '0'}, {61, '9'},
                {62, '+'}, {63, '/'}, {64, '='}, {127, '='}, {-1, '='}, {-128, '='}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value);
    EXPECT_EQ(base64_encode_value(static_cast<char>(v.value)), v.ch);
  }
}

}  // namespace
