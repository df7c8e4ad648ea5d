#pragma once
// Names of private inproc:// endpoints.
//
// Inside namespace kv::utils, "zmq" names this namespace once this header
// is included: write ::zmq for the ZeroMQ binding there, and include this
// header after the headers that use the binding.

#include <string>

namespace kv {
namespace utils {
namespace zmq {

// "inproc://pointer/<name>/<pointer as %p prints it>".
std::string ZMQInprocPointerId(const std::string& name, const void* pointer);
// "inproc://unique/<name>/<n>", n a process-wide counter counted up first.
std::string ZMQInprocUniqueId(const std::string& name);

}  // namespace zmq
}  // namespace utils
}  // namespace kv
