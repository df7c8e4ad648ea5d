/*
 * Makes endpoint names for ZeroMQ's inproc transport, from a pointer or from a counter.
 */
#include "messaging/zmq-inproc-id.h"

#include <atomic>
#include <cstdio>

namespace kv {
namespace utils {
namespace zmq {

std::string ZMQInprocPointerId(const std::string& name, const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return "inproc://pointer/" + name + "/" + text;
}

std::string ZMQInprocUniqueId(const std::string& name) {
  static std::atomic<unsigned long> counter{0};
  char text[24];
  // The atomic increment gives concurrent callers different numbers; the first name ends in 1.
  std::snprintf(text, sizeof text, "%lu", ++counter);
  return "inproc://unique/" + name + "/" + text;
}

}  // namespace zmq
}  // namespace utils
}  // namespace kv
