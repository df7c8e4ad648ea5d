/*
 * Feeds hand-written and serialised msgpack frames to the message decoder and checks the resulting
 * message, its description and anything printed. Most tests go through one helper, which copies a
 * frame into the decoder's own buffer, decodes it and gathers the outcome. A frame is a source, a
 * destination, a correlator and a reply-of number, followed by any number of elements. The tests
 * separate three outcomes: a complete frame, a frame whose unfinished last element is dropped, and
 * a malformed frame that leaves the message empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "messaging/message-deserialiser.h"
#include "messaging/message-serialiser.h"
#include "messaging/message.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageDeserialiser;
using kv::utils::message::MessageSerialiser;
using Bytes = std::vector<unsigned char>;

// The first argument is taken by value and extended, so the shared header constant stays
// unchanged.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the bytes out, because the serialiser that provides them ends with this function.
Bytes Body(const Message& message) {
  MessageSerialiser serialiser(message);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(serialiser.Data());
  return Bytes(data, data + serialiser.Size());
}

// The header a2 "ab" a1 "c" cd 01 2c 00: ab -> c, correlator 300.
const Bytes kHeader = {0xa2, 'a', 'b', 0xa1, 'c', 0xcd, 0x01, 0x2c, 0x00};

// Receives `frame` as a receiver does: written straight into the decoder.
struct Decoded {
  // The outcome of one decode; the output field holds only what was printed during the
  // DecodeBuffer call.
  bool ok;
  Message message;
  std::string description;
  std::string output;
};

// The seed is what the target message holds beforehand, which lets a test see whether old content
// survives.
Decoded Decode(const Bytes& frame, Message seed = Message()) {
  Decoded result{false, std::move(seed), "", ""};
  MessageDeserialiser decoder(result.message);
  EXPECT_EQ(decoder.BufferCapacity(), 65532u);
  // Copying stops at the capacity, but DecodeBuffer is later told the full length. An oversized
  // frame thus exercises the decoder's own check without writing past its buffer.
  const std::size_t copied = std::min(frame.size(), decoder.BufferCapacity());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (copied != 0) std::memcpy(decoder.Buffer(), frame.data(), copied);
  testing::internal::CaptureStdout();
  result.ok = decoder.DecodeBuffer(static_cast<int>(frame.size()));
  result.output = testing::internal::GetCapturedStdout();
  result.description = decoder.Description();
  return result;
}

TEST(MessageDecode, RoundTripOfEveryElementKind) {
  Message message;
  // The values force wider encodings: 40 characters exceed the 31 of a short string, 70000 exceeds
  // 16 bits and 128 no longer fits a single byte.
  message.Header().SetHeader(std::string(40, 's'), "dest", 70000, 128);
  message.AppendElement(true);
  // One below the 16-bit minimum, so it needs the 32-bit signed form.
  message.AppendElement(-32769);
  message.AppendElement(std::string(300, 'x'));
  // The zone owns the memory of the map object built from it and therefore has to outlive its use.
  msgpack::zone zone;
  std::map<std::string, std::vector<int>> map = {{"k", {1, -2}}};
  message.AppendRawElement(msgpack::object(map, zone));
  msgpack::object f;
  f.type = msgpack::type::FLOAT32;
  // msgpack keeps a 32-bit float in the double member too; 2.0 is exact in both widths.
  f.via.f64 = 2.0;
  message.AppendRawElement(f);
  message.AppendRawElement(msgpack::object());

  const Bytes body = Body(message);
  const Decoded decoded = Decode(body);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.message.Header().Name(), message.Header().Name());
  EXPECT_EQ(decoded.description, "MessageDeserialiser:" + message.Header().Name());
  EXPECT_EQ(decoded.message.ElementCount(), 6u);
  // Encoding again and comparing bytes also catches a changed type or width, such as a float
  // returned as a double, that a count would miss.
  EXPECT_EQ(Body(decoded.message), body);
  int value = 0;
  EXPECT_TRUE(decoded.message.GetElement(1, value));
  EXPECT_EQ(value, -32769);
}

TEST(MessageDecode, TableOfFrames) {
  struct Case {
    const char* what;
    Bytes frame;
    bool ok;
    unsigned elements;
  };
  // A header cut short fails, but an element cut short at the end is dropped and those before it
  // are kept. A forbidden type fails the whole frame, even after good elements. The "bombs"
  // announce up to 4294967295 entries that never come, so they count as unfinished. In the nested
  // case each dc dc dc opens an array of 56540 entries, and 96 bytes make 32 levels, just within
  // the nesting limit.
  const Case cases[] = {
      {"header only", kHeader, true, 0},
      {"header and two elements", Concat(kHeader, {0xc3, 0xff}), true, 2},
      {"largest correlator", {0xa0, 0xa0, 0xce, 0xff, 0xff, 0xff, 0xff, 0x00}, true, 0},
      {"empty frame", {}, false, 0},
      {"negative correlator", {0xa2, 'a', 'b', 0xa1, 'c', 0xff, 0x00}, false, 0},
      {"negative reply-of", {0xa2, 'a', 'b', 0xa1, 'c', 0x00, 0xd0, 0x80}, false, 0},
      {"correlator above 32 bits", {0xa0, 0xa0, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0x00}, false, 0},
      {"correlator is a string", {0xa0, 0xa0, 0xa1, '1', 0x00}, false, 0},
      {"source is an integer", {0x01, 0xa0, 0x00, 0x00}, false, 0},
      {"ends after the destination", {0xa2, 'a', 'b', 0xa1, 'c'}, false, 0},
      {"ends inside the correlator", {0xa2, 'a', 'b', 0xa1, 'c', 0xcd, 0x01}, false, 0},
      {"ends after the correlator", {0xa2, 'a', 'b', 0xa1, 'c', 0x01}, false, 0},
      {"string 8 source", {0xd9, 0x02, 'a', 'b', 0xa1, 'c', 0x00, 0x00}, false, 0},
      {"string 8 element", Concat(kHeader, {0xc3, 0xd9, 0x01, 'x'}), false, 0},
      {"bin element", Concat(kHeader, {0xc4, 0x01, 0x00}), false, 0},
      {"ext element", Concat(kHeader, {0xc7, 0x01, 0x05, 0x00}), false, 0},
      {"fixext element", Concat(kHeader, {0xd4, 0x05, 0x00}), false, 0},
      {"0xc1 element", Concat(kHeader, {0xc3, 0xc1}), false, 0},
      {"0xc1 inside an array", Concat(kHeader, {0x92, 0x01, 0xc1}), false, 0},
      {"trailing half string", Concat(kHeader, {0xc3, 0xa3, 'a', 'b'}), true, 1},
      {"trailing half array", Concat(kHeader, {0xc3, 0x93, 0x01, 0x02}), true, 1},
      {"array bomb alone", {0xdd, 0xff, 0xff, 0xff, 0xff}, false, 0},
      {"array bomb as element", Concat(kHeader, {0xc2, 0xdd, 0xff, 0xff, 0xff, 0xff}), true, 1},
      {"map bomb as element", Concat(kHeader, {0xdf, 0xff, 0xff, 0xff, 0xff}), true, 0},
      {"raw bomb as source", {0xdb, 0xff, 0xff, 0xff, 0xff, 0xa0}, false, 0},
      {"nested bombs", Concat(kHeader, Bytes(3 * 32, 0xdc)), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded decoded = Decode(c.frame);
    EXPECT_EQ(decoded.ok, c.ok);
    EXPECT_EQ(decoded.message.ElementCount(), c.elements);
    // Malformed input is refused silently, unlike a frame that is too long for the buffer.
    EXPECT_EQ(decoded.output, "");
    if (!c.ok) {
      EXPECT_EQ(decoded.message.Header().Name(), "");
      EXPECT_EQ(decoded.description, "MessageDeserialiser");
    }
  }
}

TEST(MessageDecode, NestingDeeperThanThirtyTwoIsMalformed) {
  for (unsigned depth : {32u, 33u}) {
    SCOPED_TRACE(depth);
    // The byte 91 is an array of one element, so this nests the integer 1 inside exactly depth
    // arrays.
    Bytes element(depth, 0x91);
    element.push_back(0x01);
    const Decoded decoded = Decode(Concat(kHeader, element));
    EXPECT_EQ(decoded.ok, depth == 32);
    if (decoded.ok) {
      Bytes body = Body(decoded.message);
      EXPECT_EQ(body, Concat(kHeader, element));
    }
  }
}

TEST(MessageDecode, FailureLeavesTheTargetCleared) {
  Message seed;
  seed.Header().SetHeader("old", "old", 1, 1);
  seed.AppendElement(5);
  // The frame has a good header and one good element before the bad byte, so both the old content
  // and the partly decoded new content must be gone.
  const Decoded decoded = Decode(Concat(kHeader, {0xc3, 0xc1}), seed);
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.message.Header().Name(), "");
  EXPECT_EQ(decoded.message.ElementCount(), 0u);
}

TEST(MessageDecode, FrameMustFitTheFreeSpace) {
  // The largest frame that fits: a header and one raw 16 string.
  const std::size_t fill = 65532 - kHeader.size() - 3;
  // The string length is 65532 - 9 - 3 = 65520, or ff f0, which the resize below supplies as 'z'
  // characters.
  Bytes frame = Concat(kHeader, {0xda, static_cast<unsigned char>(fill >> 8), static_cast<unsigned char>(fill)});
  frame.resize(65532, 'z');
  Decoded decoded = Decode(frame);
  EXPECT_TRUE(decoded.ok);
  std::string text;
  EXPECT_TRUE(decoded.message.GetElement(0, text));
  EXPECT_EQ(text.size(), fill);

  // The extra byte would be a valid element, true, so only the length can cause the refusal.
  frame.push_back(0xc3);
  ASSERT_EQ(frame.size(), 65533u);
  decoded = Decode(frame);
  EXPECT_FALSE(decoded.ok);
  // A frame longer than the buffer is reported as a failed assertion that names the source path,
  // besides returning false.
  EXPECT_NE(decoded.output.find("ASSERT FAILED"), std::string::npos);
  EXPECT_NE(decoded.output.find("messaging/message"), std::string::npos);
}

TEST(MessageDecode, NegativeLengthIsRefused) {
  Message target;
  MessageDeserialiser decoder(target);
  // The length is a signed int, so a negative one must be caught before it is used as a size.
  EXPECT_FALSE(decoder.DecodeBuffer(-1));
  EXPECT_EQ(decoder.Description(), "MessageDeserialiser");
}

TEST(MessageDecode, LeftoverOfOneFrameDoesNotRunIntoTheNext) {
  Message target;
  MessageDeserialiser decoder(target);
  // The byte a5 announces five characters and only two follow. Had they been kept, the next
  // frame's first three bytes would complete the string.
  const Bytes first = Concat(kHeader, {0xa5, 'h', 'a'});  // ends in half a string
  std::memcpy(decoder.Buffer(), first.data(), first.size());
  ASSERT_TRUE(decoder.DecodeBuffer(static_cast<int>(first.size())));
  EXPECT_EQ(target.ElementCount(), 0u);
  const Bytes second = Concat(kHeader, {0xc3});
  std::memcpy(decoder.Buffer(), second.data(), second.size());
  ASSERT_TRUE(decoder.DecodeBuffer(static_cast<int>(second.size())));
  // One, not more: decoding into the same message replaces its content instead of adding to it.
  EXPECT_EQ(target.ElementCount(), 1u);
  bool flag = false;
  EXPECT_TRUE(target.GetElement(0, flag));
  EXPECT_TRUE(flag);
}

}  // namespace
