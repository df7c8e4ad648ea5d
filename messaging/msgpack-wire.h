#pragma once
// The msgpack wire forms spoken on the bus and on the module endpoints:
// msgpack as the 0.5 releases of msgpack-c wrote and read it. Strings are raw
// byte strings (fix raw 0xa0-0xbf, raw 16 0xda, raw 32 0xdb); the later
// string 8 (0xd9), bin and ext types do not exist, and 0xc1 and 0xc4-0xc9,
// 0xd4-0xd9 are parse errors. msgpack-c 4 writes and accepts more than that,
// so everything that packs for a peer or reads a peer's bytes goes through
// these helpers:
//  - PackString writes the raw forms (msgpack-c 4's pack_str writes 0xd9
//    for 32 to 255 bytes);
//  - PackFloat always writes 0xca and four bytes, PackDouble 0xcb and eight
//    (msgpack-c 4 writes a whole-number float as an integer);
//  - PackObject re-packs a decoded object in these forms;
//  - ScanObject, ReadObject and NextObject refuse what 0.5 refused, and build
//    an object only once it lies complete in the bytes at hand, so that a
//    length or member count that the bytes cannot hold allocates nothing.
// Integers (smallest form, unsigned forms for values from 0 up), booleans,
// nil and the array and map headers of msgpack::packer are already 0.5 forms.
//
// Inside namespace kv::utils, "msgpack" names this namespace: write
// ::msgpack for the library.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <msgpack.hpp>

namespace kv {
namespace utils {
namespace msgpack {

// Containers nest at most this deep (msgpack-c 0.5's parser stack); an
// object nested deeper is a parse error.
constexpr unsigned kMaxNesting = 32;

enum class Scan {
  Complete,    // one whole object, `length` bytes long, starts the data
  Incomplete,  // the data ends inside the first object
  Malformed,   // a byte that cannot start a 0.5 object, or nesting too deep
};

// Finds the extent of the first object of data[0, size). Allocates nothing.
Scan ScanObject(const char* data, std::size_t size, std::size_t& length);

// Reads the object that starts at data + offset. False, with nothing
// consumed, when the bytes end inside it; true, with offset moved past it,
// when it is complete. Throws ::msgpack::parse_error("parse error") on
// malformed bytes. The object's strings point into data.
bool ReadObject(const char* data, std::size_t size, std::size_t& offset, ::msgpack::object_handle& result);

// ReadObject over the unparsed bytes of an unpacker, which it consumes on
// success. The object's strings point into the unpacker's buffer: use it
// before the next reserve_buffer. Read an unpacker only through this (or
// GetNext), never with unpacker::next.
bool NextObject(::msgpack::unpacker& unpacker, ::msgpack::object_handle& result);

// A raw string. Throws std::length_error above 2^32 - 1 bytes.
template <typename Stream>
void PackString(::msgpack::packer<Stream>& packer, const char* data, std::size_t size) {
#if SIZE_MAX > UINT32_MAX
  // Where size_t is 32 bits wide, every size fits the raw 32 length.
  if (size > UINT32_MAX) {
    throw std::length_error("msgpack raw string longer than 2^32 - 1 bytes");
  }
#endif
  const uint32_t length = static_cast<uint32_t>(size);
  packer.pack_v4raw(length);
  packer.pack_v4raw_body(data, length);
}

template <typename Stream>
void PackString(::msgpack::packer<Stream>& packer, const std::string& text) {
  PackString(packer, text.data(), text.size());
}

// 0xca and the IEEE single in network order, whatever the value.
template <typename Stream>
void PackFloat(::msgpack::packer<Stream>& packer, float value) {
  union {
    float f;
    uint32_t i;
  } mem;
  mem.f = value;
  char bytes[5];
  bytes[0] = static_cast<char>(0xcau);
  _msgpack_store32(&bytes[1], mem.i);
  // pack_v4raw_body appends bytes as they are.
  packer.pack_v4raw_body(bytes, sizeof bytes);
}

// 0xcb and the IEEE double in network order, whatever the value.
template <typename Stream>
void PackDouble(::msgpack::packer<Stream>& packer, double value) {
  union {
    double f;
    uint64_t i;
  } mem;
  mem.f = value;
  char bytes[9];
  bytes[0] = static_cast<char>(0xcbu);
  _msgpack_store64(&bytes[1], mem.i);
  packer.pack_v4raw_body(bytes, sizeof bytes);
}

namespace detail {

// Visitor for ::msgpack::object_parser, which walks an object tree without
// recursion, writing every node in its 0.5 form. A bin object becomes a raw
// string with the same bytes; an ext object has no 0.5 form and stops the walk.
template <typename Stream>
class WirePacker {
 public:
  explicit WirePacker(::msgpack::packer<Stream>& packer) : packer(packer) {}
  bool Complete() const { return complete; }

  bool visit_nil() {
    packer.pack_nil();
    return true;
  }
  bool visit_boolean(bool v) {
    if (v) {
      packer.pack_true();
    } else {
      packer.pack_false();
    }
    return true;
  }
  bool visit_positive_integer(uint64_t v) {
    packer.pack_uint64(v);
    return true;
  }
  bool visit_negative_integer(int64_t v) {
    packer.pack_int64(v);
    return true;
  }
  bool visit_float32(float v) {
    PackFloat(packer, v);
    return true;
  }
  bool visit_float64(double v) {
    PackDouble(packer, v);
    return true;
  }
  bool visit_str(const char* v, uint32_t size) {
    PackString(packer, v, size);
    return true;
  }
  bool visit_bin(const char* v, uint32_t size) {
    PackString(packer, v, size);
    return true;
  }
  bool visit_ext(const char*, uint32_t) { return complete = false; }
  bool start_array(uint32_t members) {
    packer.pack_array(members);
    return true;
  }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return true; }
  bool start_map(uint32_t pairs) {
    packer.pack_map(pairs);
    return true;
  }
  bool start_map_key() { return true; }
  bool end_map_key() { return true; }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return true; }

 private:
  ::msgpack::packer<Stream>& packer;
  bool complete = true;
};

}  // namespace detail

// Packs a decoded (or built) object in the 0.5 forms; a 32-bit float object
// stays 0xca, a 64-bit one 0xcb. False when the object holds an ext node:
// the stream then ends in a partial object, so pack into a scratch buffer
// where that matters.
template <typename Stream>
bool PackObject(::msgpack::packer<Stream>& packer, const ::msgpack::object& object) {
  detail::WirePacker<Stream> visitor(packer);
  ::msgpack::object_parser(object).parse(visitor);
  return visitor.Complete();
}

}  // namespace msgpack
}  // namespace utils
}  // namespace kv
