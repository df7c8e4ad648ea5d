#pragma once
// Types of the network-interface-manager client that the module driver
// contract names. Both are signed 32-bit enumerations; their values are
// defined with the client's requests.

namespace kv {
namespace orn {

// State of a data link as a driver reports it: 0 the link cannot run,
// 1 up, 2 not up.
enum service_states : int;

namespace interface {

// Interface identifiers agreed with the network-interface manager: a class
// base plus an offset.
enum interfaces : int;

}  // namespace interface
}  // namespace orn
}  // namespace kv
