#pragma once
// Typed readers of msgpack objects in the 0.5 wire forms (see
// messaging/msgpack-wire.h).
//
// Convert<T> takes one object; GetNext<T> reads the next object of an
// unpacker and converts it:
//  - no complete object buffered: false, nothing consumed;
//  - an object of the wrong type or out of range: false, the object consumed;
//  - bytes that cannot begin a 0.5 object: throws ::msgpack::unpack_error
//    (a ::msgpack::parse_error) with the text "parse error".
// std::string, bool, int, unsigned int and std::set<int> have readers of
// their own; any other type goes through msgpack's own conversion, and a
// ::msgpack::type_error from it gives false.

#include <set>
#include <string>

#include "messaging/msgpack-wire.h"

namespace kv {
namespace utils {
namespace msgpack {

template <typename T>
bool Convert(const ::msgpack::object& object, T& value) {
  try {
    object.convert(value);
    return true;
  } catch (const ::msgpack::type_error&) {
    return false;
  }
}

// A raw string of any length.
template <>
bool Convert<std::string>(const ::msgpack::object& object, std::string& value);
// A msgpack boolean only.
template <>
bool Convert<bool>(const ::msgpack::object& object, bool& value);
// An integer from -2^31 to 2^31 - 1.
template <>
bool Convert<int>(const ::msgpack::object& object, int& value);
// A non-negative integer below 2^32.
template <>
bool Convert<unsigned int>(const ::msgpack::object& object, unsigned int& value);
// An array whose members all convert to int, read from its last member to
// its first and inserted into the set; members present before stay. On
// false the members after the failing one have been inserted.
template <>
bool Convert<std::set<int> >(const ::msgpack::object& object, std::set<int>& value);

template <typename T>
bool GetNext(::msgpack::unpacker& unpacker, T& value) {
  ::msgpack::object_handle handle;
  if (!NextObject(unpacker, handle)) return false;
  return Convert<T>(handle.get(), value);
}

}  // namespace msgpack
}  // namespace utils
}  // namespace kv
