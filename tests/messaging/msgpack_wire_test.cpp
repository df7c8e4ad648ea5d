/*
 * Checks the msgpack helpers in both directions against literal bytes. Writing goes through the
 * Pack functions, which use the old raw string forms and keep floats as floats. Reading goes in
 * steps: ScanObject finds where the first object ends or why it cannot be used, ReadObject decodes
 * it and moves an offset, GetNext takes one object from an unpacker, and Convert turns it into a
 * C++ value. Incomplete input is kept for later, malformed input is refused, and announced sizes
 * are not believed until the bytes are there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/msgpack-get-next.h"
#include "messaging/msgpack-wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace wire = kv::utils::msgpack;

// Copies the buffer as unsigned bytes, so that values from 0x80 up compare equal to the literals
// in the tables.
Bytes ToBytes(const msgpack::sbuffer& buffer) {
  return Bytes(reinterpret_cast<const unsigned char*>(buffer.data()),
               reinterpret_cast<const unsigned char*>(buffer.data()) + buffer.size());
}

// An unpacker holding `bytes`, as a receiver fills it.
void Feed(msgpack::unpacker& unpacker, const Bytes& bytes) {
  // Room is reserved before the write pointer is fetched, because reserving may move the buffer.
  // Only buffer_consumed makes the new bytes count as unparsed; a second call adds its bytes
  // behind those still waiting.
  unpacker.reserve_buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(unpacker.buffer(), bytes.data(), bytes.size());
  unpacker.buffer_consumed(bytes.size());
}

TEST(MsgpackWire, StringsUseRawFormsAtEveryLengthBoundary) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  };
  // The prefix changes at 32 and at 65536. A string of 255 gets da 00 ff with a two-byte length,
  // where the newer string 8 form would need only one.
  const Case cases[] = {
      {0, {0xa0}},
      {31, {0xbf}},
      {32, {0xda, 0x00, 0x20}},
      {255, {0xda, 0x00, 0xff}},
      {256, {0xda, 0x01, 0x00}},
      {65535, {0xda, 0xff, 0xff}},
      {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    wire::PackString(packer, std::string(c.length, 'x'));
    const Bytes bytes = ToBytes(buffer);
    // The size is checked first, so the prefix copied on the next line lies within the buffer.
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.length);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.prefix.size()), c.prefix);
  }
}

#if SIZE_MAX > UINT32_MAX
// Only a 64-bit size_t can name a string longer than the raw 32 length
// carries: it is refused before a byte is written. The bytes are never read.
TEST(MsgpackWire, StringLongerThanRaw32IsRefused) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // The text is two bytes long while the call claims 4294967296, one more than a four-byte length
  // can hold. The length therefore has to be checked before the text is touched.
  const char text[] = "x";
  EXPECT_THROW(wire::PackString(packer, text, std::size_t{UINT32_MAX} + 1), std::length_error);
  EXPECT_EQ(buffer.size(), 0u);
}
#endif

TEST(MsgpackWire, FloatsAlwaysTakeFourBytes) {
  struct Case {
    float value;
    Bytes bytes;
  };
  // Whole numbers stay floats. -10 is -1.25 times 2 to the power of 3, which gives c1 20 00 00
  // after the type byte ca.
  const Case cases[] = {
      {0.0f, {0xca, 0x00, 0x00, 0x00, 0x00}},
      {1.0f, {0xca, 0x3f, 0x80, 0x00, 0x00}},
      {-10.0f, {0xca, 0xc1, 0x20, 0x00, 0x00}},
      {-2.5f, {0xca, 0xc0, 0x20, 0x00, 0x00}},
      {65536.0f, {0xca, 0x47, 0x80, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    wire::PackFloat(packer, c.value);
    EXPECT_EQ(ToBytes(buffer), c.bytes);
  }
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // A double keeps its full width: cb and eight bytes, even for 1.0.
  wire::PackDouble(packer, 1.0);
  EXPECT_EQ(ToBytes(buffer), (Bytes{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
}

// Objects re-packed in 0.5 forms: what msgpack-c 4 would write differently
// (string 8, whole floats as integers) is the point of each row.
TEST(MsgpackWire, PackObjectWritesZeroFiveForms) {
  msgpack::zone zone;
  const std::string text40(40, 'a');
  // The array object below only points into this vector, and the string's characters live in the
  // zone. Both must outlive the packing.
  std::vector<msgpack::object> members = {msgpack::object(true), msgpack::object(std::string("ab"), zone)};
  msgpack::object array;
  array.type = msgpack::type::ARRAY;
  array.via.array.size = static_cast<uint32_t>(members.size());
  array.via.array.ptr = members.data();
  msgpack::object float32;
  // The type field alone tells the two float widths apart; the value is held as a double in both
  // objects.
  float32.type = msgpack::type::FLOAT32;
  float32.via.f64 = 3.0;
  msgpack::object float64;
  float64.type = msgpack::type::FLOAT64;
  float64.via.f64 = 3.0;
  msgpack::object bin;
  bin.type = msgpack::type::BIN;
  bin.via.bin.size = 2;
  bin.via.bin.ptr = "hi";

  // The prefix may be just the start of the output, and the size is the whole of it: 40 characters
  // after a three-byte prefix make 43.
  struct Case {
    const char* what;
    msgpack::object object;
    Bytes prefix;
    std::size_t size;
  };
  const Case cases[] = {
      {"str of 40", msgpack::object(text40, zone), {0xda, 0x00, 0x28}, 43},
      {"float32 3.0", float32, {0xca, 0x40, 0x40, 0x00, 0x00}, 5},
      {"float64 3.0", float64, {0xcb, 0x40, 0x08, 0, 0, 0, 0, 0, 0}, 9},
      {"bin as raw", bin, {0xa2, 'h', 'i'}, 3},
      {"array", array, {0x92, 0xc3, 0xa2, 'a', 'b'}, 5},
      {"uint64", msgpack::object(uint64_t{1} << 40), {0xcf, 0, 0, 1, 0, 0, 0, 0, 0}, 9},
      {"-33", msgpack::object(-33), {0xd0, 0xdf}, 2},
      {"nil", msgpack::object(), {0xc0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    EXPECT_TRUE(wire::PackObject(packer, c.object));
    const Bytes bytes = ToBytes(buffer);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.prefix.size()), c.prefix);
  }

  msgpack::object ext;
  // The size leaves out the type byte that comes first in the data, so size 1 goes with two bytes.
  // Such an object has no old form, and packing reports false.
  ext.type = msgpack::type::EXT;
  ext.via.ext.size = 1;
  ext.via.ext.ptr = "\x01\x02";
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  EXPECT_FALSE(wire::PackObject(packer, ext));
}

TEST(MsgpackWire, ScanFindsExtentOrRefuses) {
  struct Case {
    const char* what;
    Bytes bytes;
    wire::Scan result;
    std::size_t length;
  };
  // Only the first object counts. In "nested", 92 opens two members: the map 81 01 90 and the nil
  // c0. That ends after 5 bytes and leaves c3 alone. A bomb announces up to 4294967295 members or
  // bytes that are not there, so it is just incomplete. The refused types are malformed from their
  // first byte on, as the lone d8 shows.
  const Case cases[] = {
      {"fixnum", {0x05, 0x06}, wire::Scan::Complete, 1},
      {"raw 16", {0xda, 0x00, 0x01, 'x', 0x00}, wire::Scan::Complete, 4},
      {"nested", {0x92, 0x81, 0x01, 0x90, 0xc0, 0xc3}, wire::Scan::Complete, 5},
      {"empty map", {0x80}, wire::Scan::Complete, 1},
      {"uint64", {0xcf, 1, 2, 3, 4, 5, 6, 7, 8}, wire::Scan::Complete, 9},
      {"double", {0xcb, 1, 2, 3, 4, 5, 6, 7, 8}, wire::Scan::Complete, 9},
      {"empty", {}, wire::Scan::Incomplete, 0},
      {"raw cut", {0xa3, 'a', 'b'}, wire::Scan::Incomplete, 0},
      {"raw 32 length cut", {0xdb, 0x00, 0x00}, wire::Scan::Incomplete, 0},
      {"array bomb", {0xdd, 0xff, 0xff, 0xff, 0xff}, wire::Scan::Incomplete, 0},
      {"map bomb", {0xdf, 0xff, 0xff, 0xff, 0xff, 0x01}, wire::Scan::Incomplete, 0},
      {"raw bomb", {0xdb, 0xff, 0xff, 0xff, 0xff, 0x01}, wire::Scan::Incomplete, 0},
      {"0xc1", {0xc1}, wire::Scan::Malformed, 0},
      {"string 8", {0xd9, 0x01, 'a'}, wire::Scan::Malformed, 0},
      {"bin 8", {0xc4, 0x01, 0x00}, wire::Scan::Malformed, 0},
      {"bin 32", {0xc6, 0x00, 0x00, 0x00, 0x00}, wire::Scan::Malformed, 0},
      {"ext 8", {0xc7, 0x01, 0x01, 0x00}, wire::Scan::Malformed, 0},
      {"fixext 1", {0xd4, 0x01, 0x00}, wire::Scan::Malformed, 0},
      {"fixext 16", {0xd8}, wire::Scan::Malformed, 0},
      {"bad member", {0x92, 0x01, 0xc1}, wire::Scan::Malformed, 0},
      {"bad byte after bomb", {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc1}, wire::Scan::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t length = 0;
    EXPECT_EQ(wire::ScanObject(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size(), length), c.result);
    // The length is compared only for complete objects; for the other results the table's 0 is a
    // filler.
    if (c.result == wire::Scan::Complete) {
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(MsgpackWire, NestingStopsAtThirtyTwoContainers) {
  for (unsigned depth : {31u, 32u, 33u}) {
    SCOPED_TRACE(depth);
    for (bool emptyInnermost : {false, true}) {
      // depth - 1 one-member arrays around an innermost [] or [1].
      Bytes bytes(depth - 1, 0x91);
      // An empty innermost array counts as a level too. At depth 32 the input is 31 times 91 and
      // then 90, or 91 01 for the variant with a member; one more level makes it malformed.
      bytes.push_back(emptyInnermost ? 0x90 : 0x91);
      if (!emptyInnermost) bytes.push_back(0x01);
      std::size_t length = 0;
      const wire::Scan result = wire::ScanObject(reinterpret_cast<const char*>(bytes.data()), bytes.size(), length);
      EXPECT_EQ(result, depth <= 32 ? wire::Scan::Complete : wire::Scan::Malformed);
      if (result == wire::Scan::Complete) {
        // msgpack-c agrees on the extent.
        std::size_t offset = 0;
        msgpack::object_handle handle =
            msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset);
        // The offset shows how far msgpack-c read, which confirms the scan's length independently.
        EXPECT_EQ(offset, length);
      }
    }
  }
}

TEST(MsgpackWire, ReadObjectDecodesEveryScalarForm) {
  struct Case {
    Bytes bytes;
    msgpack::type::object_type type;
    int64_t value;
  };
  // The type follows the value, not the wire form: d0 05 is a signed form, but 5 comes out as a
  // positive integer. The signed forms must be sign-extended, so d1 80 00 gives -32768.
  const Case cases[] = {
      {{0x7f}, msgpack::type::POSITIVE_INTEGER, 127},
      {{0xe0}, msgpack::type::NEGATIVE_INTEGER, -32},
      {{0xcc, 0xff}, msgpack::type::POSITIVE_INTEGER, 255},
      {{0xcd, 0x01, 0x2c}, msgpack::type::POSITIVE_INTEGER, 300},
      {{0xce, 0xff, 0xff, 0xff, 0xff}, msgpack::type::POSITIVE_INTEGER, 4294967295LL},
      {{0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, msgpack::type::POSITIVE_INTEGER, 4294967296LL},
      {{0xd0, 0x05}, msgpack::type::POSITIVE_INTEGER, 5},
      {{0xd0, 0xdf}, msgpack::type::NEGATIVE_INTEGER, -33},
      {{0xd1, 0x80, 0x00}, msgpack::type::NEGATIVE_INTEGER, -32768},
      {{0xd2, 0xff, 0xff, 0x7f, 0xff}, msgpack::type::NEGATIVE_INTEGER, -32769},
      {{0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, msgpack::type::NEGATIVE_INTEGER, -2},
      {{0xc3}, msgpack::type::BOOLEAN, 1},
      {{0xc2}, msgpack::type::BOOLEAN, 0},
      {{0xc0}, msgpack::type::NIL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    msgpack::object_handle handle;
    std::size_t offset = 0;
    // The offset goes in as the start and comes out behind the object, here at the end of the
    // input.
    ASSERT_TRUE(wire::ReadObject(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size(), offset, handle));
    EXPECT_EQ(offset, c.bytes.size());
    const msgpack::object& o = handle.get();
    ASSERT_EQ(o.type, c.type);
    // The same bytes through msgpack-c's own parser give the same object.
    msgpack::object_handle reference = msgpack::unpack(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(o, reference.get());
  }

  // Two objects in a row: five bytes for the float 1.5 and nine for the double -1.5. The second
  // read starts at offset 5, where the first one stopped, and the end is at 14.
  const Bytes floats = {0xca, 0x3f, 0xc0, 0x00, 0x00, 0xcb, 0xbf, 0xf8, 0, 0, 0, 0, 0, 0};
  const char* data = reinterpret_cast<const char*>(floats.data());
  std::size_t offset = 0;
  msgpack::object_handle handle;
  ASSERT_TRUE(wire::ReadObject(data, floats.size(), offset, handle));
  EXPECT_EQ(handle.get().type, msgpack::type::FLOAT32);
  EXPECT_EQ(handle.get().via.f64, 1.5);
  ASSERT_TRUE(wire::ReadObject(data, floats.size(), offset, handle));
  EXPECT_EQ(handle.get().type, msgpack::type::FLOAT64);
  EXPECT_EQ(handle.get().via.f64, -1.5);
  EXPECT_EQ(offset, floats.size());
}

TEST(GetNext, ConsumesOnlyCompleteObjects) {
  msgpack::unpacker unpacker;
  Feed(unpacker, {0xcd, 0x01});
  int value = 7;
  // cd announces two more bytes and only one is there. The call returns false and leaves both
  // bytes in the unpacker for a later try.
  EXPECT_FALSE(wire::GetNext(unpacker, value));
  EXPECT_EQ(unpacker.nonparsed_size(), 2u);
  // The first byte completes cd 01 2c, which is 0x012c = 300; the other three are the string "hi",
  // left for the next call.
  Feed(unpacker, {0x2c, 0xa2, 'h', 'i'});
  EXPECT_TRUE(wire::GetNext(unpacker, value));
  EXPECT_EQ(value, 300);
  // The wrong type is consumed: the string is gone after a failed int read.
  EXPECT_FALSE(wire::GetNext(unpacker, value));
  // A failed conversion must not touch the target, so the earlier 300 is still there.
  EXPECT_EQ(value, 300);
  EXPECT_EQ(unpacker.nonparsed_size(), 0u);
}

TEST(GetNext, MalformedBytesThrowParseError) {
  // An unused type byte, a string 8, an empty bin 8 and a fixext 2. The last three are well-formed
  // in newer msgpack, so the helper has to refuse them itself.
  for (const Bytes& bytes : {Bytes{0xc1}, Bytes{0xd9, 0x01, 'a'}, Bytes{0xc4, 0x00}, Bytes{0xd5, 0x01, 0x00, 0x00}}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    msgpack::unpacker unpacker;
    Feed(unpacker, bytes);
    std::string text;
    // The exception is caught by hand because its text is checked as well as its type.
    try {
      wire::GetNext(unpacker, text);
      ADD_FAILURE() << "no exception";
    } catch (const msgpack::unpack_error& e) {
      EXPECT_STREQ(e.what(), "parse error");
    }
  }
}

TEST(GetNext, ArrayBombAllocatesNothing) {
  msgpack::unpacker unpacker;
  // The header announces 4294967295 members and none follow. The object is treated as incomplete,
  // so its five bytes stay unparsed and no storage for the members is needed.
  Feed(unpacker, {0xdd, 0xff, 0xff, 0xff, 0xff});
  std::set<int> values;
  EXPECT_FALSE(wire::GetNext(unpacker, values));
  EXPECT_EQ(unpacker.nonparsed_size(), 5u);
}

TEST(Convert, AcceptsOnlyItsOwnTypeAndRange) {
  msgpack::zone zone;
  struct Case {
    const char* what;
    msgpack::object object;
    bool asInt, asUnsigned, asBool, asString;
  };
  // One below the smallest 32-bit int. The object is filled in by hand to set type and value
  // directly.
  msgpack::object negativeOutOfRange;
  negativeOutOfRange.type = msgpack::type::NEGATIVE_INTEGER;
  negativeOutOfRange.via.i64 = -2147483649LL;
  // The rows around 2^31 and 2^32 show where int and unsigned part: 2147483648 fits only unsigned,
  // 4294967296 neither. Numbers and bools do not stand in for each other, and the float 1.0 is not
  // taken as an integer.
  const Case cases[] = {
      {"0", msgpack::object(0), true, true, false, false},
      {"2^31 - 1", msgpack::object(2147483647), true, true, false, false},
      {"2^31", msgpack::object(2147483648u), false, true, false, false},
      {"2^32 - 1", msgpack::object(4294967295u), false, true, false, false},
      {"2^32", msgpack::object(uint64_t{4294967296}), false, false, false, false},
      {"-1", msgpack::object(-1), true, false, false, false},
      {"-2^31", msgpack::object(-2147483647 - 1), true, false, false, false},
      {"-2^31 - 1", negativeOutOfRange, false, false, false, false},
      {"true", msgpack::object(true), false, false, true, false},
      {"string", msgpack::object(std::string("1"), zone), false, false, false, true},
      {"nil", msgpack::object(), false, false, false, false},
      {"float", msgpack::object(1.0), false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int i = 0;
    unsigned int u = 0;
    bool b = false;
    std::string s;
    // Every object is tried against all four target types, so a row also proves what is refused.
    EXPECT_EQ(wire::Convert(c.object, i), c.asInt);
    EXPECT_EQ(wire::Convert(c.object, u), c.asUnsigned);
    EXPECT_EQ(wire::Convert(c.object, b), c.asBool);
    EXPECT_EQ(wire::Convert(c.object, s), c.asString);
  }
}

TEST(Convert, SetIsReadFromLastMemberAndKeepsOldMembers) {
  msgpack::zone zone;
  const msgpack::object good(std::vector<int>{3, -1, 3}, zone);
  // The member already in the set survives the conversion, and the duplicate 3 is stored once. A
  // caller who wants only the new members must clear the set first.
  std::set<int> values = {100};
  EXPECT_TRUE(wire::Convert(good, values));
  EXPECT_EQ(values, (std::set<int>{-1, 3, 100}));

  // [1, "x", 2]: 2 goes in before the string fails; 1 never does.
  std::vector<msgpack::object> members = {msgpack::object(1), msgpack::object(std::string("x"), zone),
                                          msgpack::object(2)};
  msgpack::object bad;
  // The array mixes types, so it is put together by hand and points into the vector above, which
  // must stay alive and unchanged.
  bad.type = msgpack::type::ARRAY;
  bad.via.array.size = 3;
  bad.via.array.ptr = members.data();
  values.clear();
  EXPECT_FALSE(wire::Convert(bad, values));
  // A failed conversion is not undone: the members read before the failure stay in the set, so
  // callers must not use its content after false.
  EXPECT_EQ(values, (std::set<int>{2}));

  EXPECT_FALSE(wire::Convert(msgpack::object(5), values));
}

TEST(Convert, OtherTypesUseMsgpackConversion) {
  msgpack::zone zone;
  std::vector<std::string> texts;
  // A vector of strings has no rule of its own here and goes through msgpack's conversion.
  EXPECT_TRUE(wire::Convert(msgpack::object(std::vector<std::string>{"a", "b"}, zone), texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  // msgpack signals a type mismatch by throwing; the result here must be a plain false, with no
  // exception reaching the caller.
  EXPECT_FALSE(wire::Convert(msgpack::object(5), texts));
}

}  // namespace
