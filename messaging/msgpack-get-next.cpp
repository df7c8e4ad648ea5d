/*
 * Converts single msgpack objects to strings, booleans, integers and integer sets, accepting just
 * the matching msgpack type. For the single values, type and range are tested before anything is
 * written, so a false result leaves the caller's value as it was.
 */
#include "messaging/msgpack-get-next.h"

#include <cstdint>
#include <limits>

namespace kv {
namespace utils {
namespace msgpack {

template <>
bool Convert<std::string>(const ::msgpack::object& object, std::string& value) {
  if (object.type != ::msgpack::type::STR) return false;
  value.assign(object.via.str.ptr, object.via.str.size);
  return true;
}

template <>
bool Convert<bool>(const ::msgpack::object& object, bool& value) {
  if (object.type != ::msgpack::type::BOOLEAN) return false;
  value = object.via.boolean;
  return true;
}

template <>
bool Convert<int>(const ::msgpack::object& object, int& value) {
  // Non-negative and negative integers arrive in different union members, so each has its own
  // range test; 2147483648 fails this one.
  if (object.type == ::msgpack::type::POSITIVE_INTEGER) {
    if (object.via.u64 > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    value = static_cast<int>(object.via.u64);
    return true;
  }
  if (object.type == ::msgpack::type::NEGATIVE_INTEGER) {
    if (object.via.i64 < std::numeric_limits<int>::min() || object.via.i64 > std::numeric_limits<int>::max()) {
      return false;
    }
    value = static_cast<int>(object.via.i64);
    return true;
  }
  return false;
}

template <>
bool Convert<unsigned int>(const ::msgpack::object& object, unsigned int& value) {
  if (object.type != ::msgpack::type::POSITIVE_INTEGER) return false;
  // Tested before the cast, which would turn 4294967296 into 0.
  if (object.via.u64 > std::numeric_limits<unsigned int>::max()) return false;
  value = static_cast<unsigned int>(object.via.u64);
  return true;
}

template <>
bool Convert<std::set<int> >(const ::msgpack::object& object, std::set<int>& value) {
  if (object.type != ::msgpack::type::ARRAY) return false;
  // Counting down with i - 1 as the index keeps the unsigned i from wrapping; an empty array adds
  // nothing and gives true.
  for (uint32_t i = object.via.array.size; i != 0; --i) {
    int member = 0;
    if (!Convert<int>(object.via.array.ptr[i - 1], member)) return false;
    value.insert(member);
  }
  return true;
}

}  // namespace msgpack
}  // namespace utils
}  // namespace kv
