/*
 * Takes msgpack objects out of byte buffers in two passes. ScanObject first walks the bytes and
 * builds nothing; it only settles whether one whole, well-formed object lies there and how long it
 * is. ReadObject acts on that answer: it decodes a lone scalar itself and gives an array or map to
 * the library's unpack together with a fresh zone. NextObject runs the same path over an
 * unpacker's buffer. The second pass checks no bounds of its own for scalars, so DecodeScalar must
 * run only after a Complete scan.
 */
#include "messaging/msgpack-wire.h"

#include <algorithm>

namespace kv {
namespace utils {
namespace msgpack {

namespace {

// Each step moves the earlier bytes up by eight bits, so 0x01 0x02 gives 0x0102, or 258. Holds at
// most eight bytes; the caller must know that they all exist.
uint64_t LoadBigEndian(const unsigned char* p, std::size_t bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// The payload of a scalar that ScanObject found complete at p.
void DecodeScalar(const unsigned char* p, ::msgpack::object& o) {
  const unsigned char type = p[0];
  if (type <= 0x7f) {
    o.type = ::msgpack::type::POSITIVE_INTEGER;
    o.via.u64 = type;
    return;
  }
  if (type >= 0xe0) {
    o.type = ::msgpack::type::NEGATIVE_INTEGER;
    // The type byte is the value itself in two's complement: 0xff gives -1 and 0xe0 gives -32.
    o.via.i64 = static_cast<int8_t>(type);
    return;
  }
  if (type >= 0xa0 && type <= 0xbf) {
    o.type = ::msgpack::type::STR;
    o.via.str.size = type & 0x1f;
    o.via.str.ptr = reinterpret_cast<const char*>(p + 1);
    return;
  }
  switch (type) {
    case 0xc0:
      o.type = ::msgpack::type::NIL;
      return;
    case 0xc2:
    case 0xc3:
      o.type = ::msgpack::type::BOOLEAN;
      o.via.boolean = type == 0xc3;
      return;
    case 0xca: {
      union {
        uint32_t i;
        float f;
      } mem;
      mem.i = static_cast<uint32_t>(LoadBigEndian(p + 1, 4));
      o.type = ::msgpack::type::FLOAT32;
      // The single is widened, because both float types share via.f64. Only the type field still
      // tells that it came as four bytes.
      o.via.f64 = mem.f;
      return;
    }
    case 0xcb: {
      union {
        uint64_t i;
        double f;
      } mem;
      mem.i = LoadBigEndian(p + 1, 8);
      o.type = ::msgpack::type::FLOAT64;
      o.via.f64 = mem.f;
      return;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      o.type = ::msgpack::type::POSITIVE_INTEGER;
      // The four type bytes are consecutive, so the difference 0 to 3 gives a width of 1, 2, 4 or
      // 8 bytes.
      o.via.u64 = LoadBigEndian(p + 1, std::size_t{1} << (type - 0xcc));
      return;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const std::size_t bytes = std::size_t{1} << (type - 0xd0);
      const uint64_t bits = LoadBigEndian(p + 1, bytes);
      // Sign-extend from the width on the wire.
      const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
      // Moves the wire's sign bit to bit 63 and back down. For 0xd0 0xfe the shift is 56 and the
      // result is -2; with eight bytes the shift is 0.
      const int64_t value = static_cast<int64_t>(bits << shift) >> shift;
      // A signed form may carry a value from 0 up: 0xd0 0x05 becomes POSITIVE_INTEGER 5, the same
      // as a plain 0x05. Readers can thus take NEGATIVE_INTEGER to mean below zero.
      if (value >= 0) {
        o.type = ::msgpack::type::POSITIVE_INTEGER;
        o.via.u64 = static_cast<uint64_t>(value);
      } else {
        o.type = ::msgpack::type::NEGATIVE_INTEGER;
        o.via.i64 = value;
      }
      return;
    }
    case 0xda:
    case 0xdb: {
      const std::size_t bytes = type == 0xda ? 2 : 4;
      o.type = ::msgpack::type::STR;
      o.via.str.size = static_cast<uint32_t>(LoadBigEndian(p + 1, bytes));
      o.via.str.ptr = reinterpret_cast<const char*>(p + 1 + bytes);
      return;
    }
    default:
      // ScanObject lets nothing else through as a scalar.
      o.type = ::msgpack::type::NIL;
      return;
  }
}

// The first range is the short maps and arrays with the count in the type byte, the second those
// with a 16 or 32 bit count.
bool IsContainer(unsigned char type) {
  return (type >= 0x80 && type <= 0x9f) || (type >= 0xdc && type <= 0xdf);
}

// Answering true makes unpack point strings into the input instead of copying them into the zone.
bool ReferenceStrings(::msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

// Walks without recursion, keeping one countdown per open container. For 0x92 0x01 0xa1 0x61, the
// array opens with 2 members, the integer leaves 1, the one-byte string leaves 0, and length
// becomes 4. The length is written only on Complete.
Scan ScanObject(const char* data, std::size_t size, std::size_t& length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  // Members still to come in each open container (a map counts keys and
  // values); 64 bits hold twice the largest map.
  uint64_t open[kMaxNesting];
  unsigned depth = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= size) return Scan::Incomplete;
    const unsigned char type = p[pos++];
    std::size_t body = 0;  // payload bytes after the type byte and any length
    std::size_t lengthBytes = 0;
    bool container = false;
    uint64_t members = 0;
    // Nothing to do here: the type byte is the whole object, so body stays 0.
    if (type <= 0x7f || type >= 0xe0 || type == 0xc0 || type == 0xc2 || type == 0xc3) {
    } else if (type >= 0xa0 && type <= 0xbf) {
      body = type & 0x1f;
    } else if (type >= 0x90 && type <= 0x9f) {
      container = true;
      members = type & 0x0f;
    } else if (type >= 0x80 && type <= 0x8f) {
      container = true;
      members = 2u * (type & 0x0f);
    } else {
      switch (type) {
        case 0xcc:
        case 0xd0:
          body = 1;
          break;
        case 0xcd:
        case 0xd1:
          body = 2;
          break;
        case 0xca:
        case 0xce:
        case 0xd2:
          body = 4;
          break;
        case 0xcb:
        case 0xcf:
        case 0xd3:
          body = 8;
          break;
        case 0xda:
        case 0xdc:
        case 0xde:
          lengthBytes = 2;
          break;
        case 0xdb:
        case 0xdd:
        case 0xdf:
          lengthBytes = 4;
          break;
        default:  // 0xc1, and the bin, ext and string 8 types
          return Scan::Malformed;
      }
      if (lengthBytes != 0) {
        // pos never passes size, so this subtraction cannot wrap, whereas adding a large wire
        // length to pos could.
        if (size - pos < lengthBytes) return Scan::Incomplete;
        const uint64_t count = LoadBigEndian(p + pos, lengthBytes);
        pos += lengthBytes;
        if (type == 0xda || type == 0xdb) {
          body = static_cast<std::size_t>(count);
        } else {
          container = true;
          members = (type == 0xde || type == 0xdf) ? 2 * count : count;
        }
      }
    }
    if (container) {
      // Tested before the push, which keeps open[] in bounds. It also comes before the empty test,
      // so even an empty container inside 32 open ones is refused.
      if (depth == kMaxNesting) return Scan::Malformed;
      // An empty container is not pushed but counts at once as an ended object. A pushed 0 would
      // wrap around at the next decrement.
      if (members != 0) {
        open[depth++] = members;
        continue;
      }
    } else {
      if (size - pos < body) return Scan::Incomplete;
      pos += body;
    }
    // One object ended; it may end the containers around it.
    while (depth != 0 && --open[depth - 1] == 0) --depth;
    if (depth == 0) {
      length = pos;
      return Scan::Complete;
    }
  }
}

bool ReadObject(const char* data, std::size_t size, std::size_t& offset, ::msgpack::object_handle& result) {
  // An offset equal to size passes and scans zero bytes, which is Incomplete.
  if (offset > size) return false;
  std::size_t length = 0;
  switch (ScanObject(data + offset, size - offset, length)) {
    case Scan::Incomplete:
      return false;
    case Scan::Malformed:
      throw ::msgpack::parse_error("parse error");
    case Scan::Complete:
      break;
  }
  const char* start = data + offset;
  if (!IsContainer(static_cast<unsigned char>(*start))) {
    ::msgpack::object object;
    DecodeScalar(reinterpret_cast<const unsigned char*>(start), object);
    // A scalar needs no zone, so the one left from an earlier object is released.
    result.zone().reset();
    result.set(object);
    offset += length;
    return true;
  }
  // The object is complete and fits `length` bytes, so it has fewer than
  // `length` members in all: what the zone takes is bounded by the frame.
  const std::size_t chunk = std::min<std::size_t>(MSGPACK_ZONE_CHUNK_SIZE, 32 * length);
  ::msgpack::unique_ptr< ::msgpack::zone> zone(new ::msgpack::zone(chunk));
  std::size_t end = 0;
  bool referenced = false;
  const ::msgpack::object object = ::msgpack::unpack(*zone, start, length, end, referenced, ReferenceStrings);
  result.set(object);
  result.zone() = std::move(zone);
  offset += end;
  return true;
}

bool NextObject(::msgpack::unpacker& unpacker, ::msgpack::object_handle& result) {
  std::size_t used = 0;
  // Bytes are skipped only after success. An incomplete object stays in the buffer, to be scanned
  // again from its start once more bytes have arrived.
  if (!ReadObject(unpacker.nonparsed_buffer(), unpacker.nonparsed_size(), used, result)) return false;
  unpacker.skip_nonparsed_buffer(used);
  return true;
}

}  // namespace msgpack
}  // namespace utils
}  // namespace kv
