// The wire form against an independent peer: Debian's python3-msgpack with
// Packer(use_bin_type=False, use_single_float=True) and Unpacker(raw=True)
// (tests/fakes/msgpack_peer.py). The peer packs each message from a typed
// description and unpacks what the serialiser wrote; both must agree with
// this side byte for byte and value for value.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/message-deserialiser.h"
#include "messaging/message-serialiser.h"
#include "messaging/message.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageDeserialiser;
using kv::utils::message::MessageSerialiser;

// A typed value, as the peer's descriptions name them.
struct Value {
  // The kind decides which one of the other fields counts; the rest keep their defaults. The
  // letters stand for string, boolean, signed, unsigned, nil, float, array and map.
  explicit Value(char kind) : kind(kind) {}
  char kind;  // s b i u n f a m
  std::string text;
  bool flag = false;
  int64_t number = 0;
  uint64_t unsignedNumber = 0;
  // Kept as a bit pattern, so that floats are compared exactly and never pass through decimal
  // text.
  uint32_t floatBits = 0;
  std::vector<Value> members;  // a map holds key, value, key, value...
};

Value S(const std::string& text) {
  Value v('s');
  v.text = text;
  return v;
}
Value B(bool flag) {
  Value v('b');
  v.flag = flag;
  return v;
}
Value I(int64_t number) {
  Value v('i');
  v.number = number;
  return v;
}
// Needed for numbers above the signed 64-bit range, such as the largest uint64_t.
Value U(uint64_t number) {
  Value v('u');
  v.unsignedNumber = number;
  return v;
}
Value N() { return Value('n'); }
// Copies the float's bits without converting the number: 1.0f becomes 1065353216.
Value F(float f) {
  Value v('f');
  std::memcpy(&v.floatBits, &f, 4);
  return v;
}
Value A(std::vector<Value> members) {
  Value v('a');
  v.members = std::move(members);
  return v;
}
// Takes keys and values in turn, so M({I(1), S("a")}) is a map with one pair.
Value M(std::vector<Value> keysAndValues) {
  Value v('m');
  v.members = std::move(keysAndValues);
  return v;
}

std::string Hex(const char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // Without the cast, a byte of 0x80 or more could be a negative char and index outside the
    // digits.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Reads two digits at a time, so "6162" gives "ab"; a lone digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The description in the peer's canonical JSON.
std::string Describe(const Value& v) {
  // Must match the peer's text character for character, because the descriptions are compared as
  // strings. There is no white space for that reason.
  switch (v.kind) {
    case 's':
      // Strings are written as hex, so bytes that are not valid text, including zero bytes, pass
      // through JSON unharmed.
      return "[\"s\",\"" + Hex(v.text.data(), v.text.size()) + "\"]";
    case 'b':
      return v.flag ? "[\"b\",true]" : "[\"b\",false]";
    case 'i':
      return "[\"i\"," + std::to_string(v.number) + "]";
    case 'u':
      // Shares the "i" tag with signed numbers, because a positive number on the wire does not
      // tell which C++ type it came from.
      return "[\"i\"," + std::to_string(v.unsignedNumber) + "]";
    case 'n':
      return "[\"n\",null]";
    case 'f':
      return "[\"f\"," + std::to_string(v.floatBits) + "]";
    case 'a': {
      std::string out = "[\"a\",[";
      for (std::size_t i = 0; i < v.members.size(); ++i) out += (i ? "," : "") + Describe(v.members[i]);
      return out + "]]";
    }
    default: {
      std::string out = "[\"m\",[";
      // Steps over a key and its value together. M({I(1), S("a")}) becomes
      // ["m",[[["i",1],["s","61"]]]].
      for (std::size_t i = 0; i + 1 < v.members.size(); i += 2) {
        out += (i ? ",[" : "[") + Describe(v.members[i]) + "," + Describe(v.members[i + 1]) + "]";
      }
      return out + "]]";
    }
  }
}

// Describes a decoded object in the same text as the overload for Value, so the two can be
// compared directly. Any change to one has to be made in the other.
std::string Describe(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::STR:
      return "[\"s\",\"" + Hex(o.via.str.ptr, o.via.str.size) + "\"]";
    case msgpack::type::BOOLEAN:
      return o.via.boolean ? "[\"b\",true]" : "[\"b\",false]";
    case msgpack::type::POSITIVE_INTEGER:
      return "[\"i\"," + std::to_string(o.via.u64) + "]";
    case msgpack::type::NEGATIVE_INTEGER:
      return "[\"i\"," + std::to_string(o.via.i64) + "]";
    case msgpack::type::NIL:
      return "[\"n\",null]";
    case msgpack::type::FLOAT32: {
      // The library holds the number as a double. It was widened from a float, so narrowing it
      // again gives back the same value.
      const float f = static_cast<float>(o.via.f64);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      return "[\"f\"," + std::to_string(bits) + "]";
    }
    case msgpack::type::ARRAY: {
      std::string out = "[\"a\",[";
      for (uint32_t i = 0; i < o.via.array.size; ++i) out += (i ? "," : "") + Describe(o.via.array.ptr[i]);
      return out + "]]";
    }
    case msgpack::type::MAP: {
      std::string out = "[\"m\",[";
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        out += (i ? ",[" : "[") + Describe(o.via.map.ptr[i].key) + "," + Describe(o.via.map.ptr[i].val) + "]";
      }
      return out + "]]";
    }
    default:
      // Types the descriptions do not know, such as a double or binary data, get a tag that no
      // expected value has, so the comparison fails instead of passing by chance.
      return "[\"?\",null]";
  }
}

// Builds the library's object tree for a value. Arrays and maps are allocated in the zone, so the
// result is valid only while the zone lives.
msgpack::object ToObject(const Value& v, msgpack::zone& zone) {
  msgpack::object o;
  switch (v.kind) {
    case 's':
      return msgpack::object(v.text, zone);
    case 'b':
      return msgpack::object(v.flag);
    case 'i':
      return msgpack::object(v.number);
    case 'u':
      return msgpack::object(v.unsignedNumber);
    case 'n':
      // A default-constructed object is already nil.
      return o;
    case 'f': {
      float f = 0;
      std::memcpy(&f, &v.floatBits, 4);
      o.type = msgpack::type::FLOAT32;
      o.via.f64 = f;
      return o;
    }
    case 'a': {
      o.type = msgpack::type::ARRAY;
      o.via.array.size = static_cast<uint32_t>(v.members.size());
      o.via.array.ptr = static_cast<msgpack::object*>(zone.allocate_align(sizeof(msgpack::object) * v.members.size()));
      for (std::size_t i = 0; i < v.members.size(); ++i) o.via.array.ptr[i] = ToObject(v.members[i], zone);
      return o;
    }
    default: {
      // Members alternate between key and value, so four members make two pairs; pair i is at 2 *
      // i and 2 * i + 1.
      const std::size_t pairs = v.members.size() / 2;
      o.type = msgpack::type::MAP;
      o.via.map.size = static_cast<uint32_t>(pairs);
      o.via.map.ptr = static_cast<msgpack::object_kv*>(zone.allocate_align(sizeof(msgpack::object_kv) * pairs));
      for (std::size_t i = 0; i < pairs; ++i) {
        o.via.map.ptr[i].key = ToObject(v.members[2 * i], zone);
        o.via.map.ptr[i].val = ToObject(v.members[2 * i + 1], zone);
      }
      return o;
    }
  }
}

struct Case {
  std::string what;
  std::string source, destination;
  uint32_t correlator, replyOf;
  std::vector<Value> elements;

  // Puts the four header fields before the elements, in the order they have on the wire.
  std::vector<Value> Body() const {
    std::vector<Value> body = {S(source), S(destination), U(correlator), U(replyOf)};
    body.insert(body.end(), elements.begin(), elements.end());
    return body;
  }
  // The outer brackets carry no "a" tag, because a message is a plain run of values and not a
  // MessagePack array.
  std::string Description() const {
    std::string out = "[";
    const std::vector<Value> body = Body();
    for (std::size_t i = 0; i < body.size(); ++i) out += (i ? "," : "") + Describe(body[i]);
    return out + "]";
  }
  // Plain values through the typed appenders, the rest as raw elements.
  Message Build() const {
    Message message;
    message.Header().SetHeader(source, destination, correlator, replyOf);
    // The zone ends with this function, so the returned message must not depend on pointers into
    // it.
    msgpack::zone zone;
    for (const Value& v : elements) {
      if (v.kind == 's') {
        message.AppendElement(v.text);
      } else if (v.kind == 'b') {
        // The upper and lower limits keep the cast to int from changing the number. -2147483649
        // lies one below the range and is therefore added as a raw element, as are unsigned values
        // of any size.
        message.AppendElement(v.flag);
      } else if (v.kind == 'i' && v.number >= std::numeric_limits<int>::min() &&
                 v.number <= std::numeric_limits<int>::max()) {
        message.AppendElement(static_cast<int>(v.number));
      } else {
        message.AppendRawElement(ToObject(v, zone));
      }
    }
    return message;
  }
};

std::vector<Case> Cases() {
  // Holds each byte value once, starting with a zero byte, so code that treats the text as a C
  // string would cut it to nothing.
  std::string allBytes;
  for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
  std::vector<Value> sixteen, sixteenPairs;
  // Sixteen is one more than the short array and map forms can count, so these need the longer
  // headers. The map's keys run from 0 down to -15, and their values are strings of 0 to 15
  // letters.
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back(I(i * 1000));
    sixteenPairs.push_back(I(-i));
    sixteenPairs.push_back(S(std::string(i, 'v')));
  }
  // The sizes and numbers sit on both sides of the points where the encoding changes, such as 31
  // and 32 bytes or 127 and 128. The first case adds up to its name: 3 bytes for "ab", 2 for "c",
  // 3 for 300, and 1 each for 0, true and -1, which makes 11.
  std::vector<Case> cases = {
      {"eleven bytes", "ab", "c", 300, 0, {B(true), I(-1)}},
      {"no elements", "", "", 0, 0, {}},
      {"header numbers", std::string(32, 'q'), "-BROADCAST", 0xffffffffu, 65535, {B(false)}},
      {"short strings", "lmd-triductor", "Interface", 17, 0,
       {S(""), S(std::string(31, 'a')), S(std::string(32, 'b')), S(std::string(255, 'c')), S(std::string(256, 'd')),
        S(allBytes)}},
      {"string 65535", "s", "d", 1, 0, {S(std::string(65535, 'e'))}},
      {"string 65536", "s", "d", 1, 0, {S(std::string(65536, 'f'))}},
      {"integers", "s", "d", 128, 127,
       {I(0), I(127), I(128), I(255), I(256), I(65535), I(65536), I(2147483647), I(-1), I(-32), I(-33), I(-128),
        I(-129), I(-32768), I(-32769), I(-2147483647 - 1)}},
      {"wide integers", "s", "d", 2, 0,
       {U(4294967296u), U(uint64_t{1} << 40), U(std::numeric_limits<uint64_t>::max()), I(-2147483649LL),
        I(std::numeric_limits<int64_t>::min())}},
      {"floats", "s", "d", 3, 0, {F(1.0f), F(-2.5f), F(0.0f), F(65536.0f), F(0.001f), F(-10.0f)}},
      {"containers", "s", "d", 4, 0,
       {A({I(1), S("x"), A({B(true), A({})})}), M({I(1), S("a"), S("k"), A({I(2)})}), M({}), A(sixteen),
        M(sixteenPairs), N(), A({A({M({S("deep"), A({N(), F(1.5f)})})})})}},
  };
  return cases;
}

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "msgpack-peer-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the final
    // path is known only afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    directory = pattern;
  }
  // The files go first, because rmdir removes nothing but an empty directory.
  void TearDown() override {
    std::remove((directory + "/in").c_str());
    std::remove((directory + "/out").c_str());
    rmdir(directory.c_str());
  }
  std::string directory;
};

TEST_F(PeerTest, AgreesByteForByteInBothDirections) {
  const std::vector<Case> cases = Cases();
  std::vector<std::string> ours;
  {
    // The inner block closes the file, so its contents are written out before the peer opens it.
    std::ofstream in(directory + "/in");
    for (const Case& c : cases) {
      MessageSerialiser serialiser(c.Build());
      // Kept in the order of the cases; the peer's output line n is later compared with entry n.
      ours.push_back(Hex(serialiser.Data(), serialiser.Size()));
      in << c.Description() << "\t" << ours.back() << "\n";
    }
  }
  const std::string command = std::string(KV_PYTHON) + " " + KV_TEST_SOURCE_DIR + "/fakes/msgpack_peer.py " +
                              directory + "/in " + directory + "/out";
  // Without a successful run there is no output worth reading, so a non-zero status ends the test.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream out(directory + "/out");
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    // Each output line has two parts: the peer's own packing in hex, a tab, and the description of
    // what it unpacked from our bytes.
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string theirs = line.substr(0, tab);
    // The peer packs the same values into the same bytes...
    EXPECT_EQ(theirs, ours[n]);
    // ...and reads back from ours the values that were put in.
    EXPECT_EQ(line.substr(tab + 1), c.Description());

    // This side reads the peer's bytes: through the decoder when the frame
    // fits it, else through the same reader on a larger unpacker.
    const std::string bytes = Unhex(theirs);
    Message decoded;
    std::vector<std::string> elements;
    // Two cases are too big for the decoder. A string of 65535 bytes has a 3-byte prefix and
    // follows 6 bytes of header fields, which makes 65544; the string of 65536 is larger still.
    if (bytes.size() <= 65532) {
      MessageDeserialiser decoder(decoded);
      std::memcpy(decoder.Buffer(), bytes.data(), bytes.size());
      ASSERT_TRUE(decoder.DecodeBuffer(static_cast<int>(bytes.size())));
      EXPECT_EQ(decoded.Header().Source(), c.source);
      EXPECT_EQ(decoded.Header().Destination(), c.destination);
      EXPECT_EQ(decoded.Header().Correlator(), c.correlator);
      EXPECT_EQ(decoded.Header().ReplyOf(), c.replyOf);
      // Packing the decoded message again must give the same bytes, so decoding loses nothing that
      // affects the wire form.
      MessageSerialiser again(decoded);
      EXPECT_EQ(Hex(again.Data(), again.Size()), theirs);
      for (unsigned i = 0; i < decoded.ElementCount(); ++i) {
        const msgpack::sbuffer* element = decoded.GetPackedElement(i);
        msgpack::object_handle handle;
        // Each element has a packed buffer of its own, so reading starts at 0 each time.
        std::size_t offset = 0;
        ASSERT_TRUE(kv::utils::msgpack::ReadObject(element->data(), element->size(), offset, handle));
        elements.push_back(Describe(handle.get()));
      }
    } else {
      msgpack::unpacker unpacker;
      // The unpacker needs these steps in order: reserve the space, copy the bytes in, then tell
      // it how many arrived. Without the last step it would see no data.
      unpacker.reserve_buffer(bytes.size());
      std::memcpy(unpacker.buffer(), bytes.data(), bytes.size());
      unpacker.buffer_consumed(bytes.size());
      std::string source, destination;
      unsigned int correlator = 0, replyOf = 0;
      // Each call takes the next value from the stream, so the header fields have to be read in
      // wire order before the loop collects the rest as elements.
      ASSERT_TRUE(kv::utils::msgpack::GetNext(unpacker, source));
      ASSERT_TRUE(kv::utils::msgpack::GetNext(unpacker, destination));
      ASSERT_TRUE(kv::utils::msgpack::GetNext(unpacker, correlator));
      ASSERT_TRUE(kv::utils::msgpack::GetNext(unpacker, replyOf));
      EXPECT_EQ(source, c.source);
      EXPECT_EQ(correlator, c.correlator);
      msgpack::object_handle handle;
      while (kv::utils::msgpack::NextObject(unpacker, handle)) elements.push_back(Describe(handle.get()));
    }
    // Fatal on purpose: the loop below uses one index for both lists and would run past the
    // shorter one.
    ASSERT_EQ(elements.size(), c.elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i], Describe(c.elements[i])) << i;
  }
}

}  // namespace
