#pragma once
// The vocabulary shared with the network-interface manager: interface
// identifiers (a class base plus an offset), the class codes passed through
// in registrations, and the state of a data link as a driver reports it.

namespace kv {
namespace orn {

// State of a data link as a driver reports it.
enum service_states : int {
  service_not_runnable = 0,  // not configured, not enabled, no line or no device
  service_up = 1,
  service_not_up = 2,  // starting, stopping or down
};

namespace interface {

// Interface identifiers agreed with the network-interface manager. Only
// the class bases are named; InterfaceOffset builds the others.
enum interfaces : int {
  interfaces_base_15 = 15,    // 15-19
  interfaces_base_20 = 20,    // 20-29
  interfaces_base_30 = 30,    // 30-39
  interfaces_base_40 = 40,    // 40-49
  interfaces_base_52 = 52,    // 52-59
  interfaces_dsl_module_ethernet = 52,  // the Ethernet port to the DSL module
  interfaces_base_100 = 100,  // 100-200
  interfaces_base_200 = 200,  // 200-205
  interfaces_bridge = 200,    // the bridge that bridged packet mode joins
};

// A class code of the network-interface manager's, passed through
// unchanged; the drivers pass 5.
enum interface_class : int {};

// For a class base and an offset within its class, stores base + offset
// and returns true; otherwise false, and `id` is left as it was.
bool InterfaceOffset(interfaces base, unsigned offset, interfaces& id);
// 100 becomes 7; every other identifier is returned as it is.
int UnMapInterfaces(interfaces id);
// 1 becomes 40 and 7 becomes 100. Keys 8 to 14 print "IFACES: file:
// <file>, function <function> is mapping unknown key <key>"; they and
// every other key are returned as they are.
interfaces ReMapInterfaces(int key, const char* file, const char* function);

}  // namespace interface
}  // namespace orn
}  // namespace kv
