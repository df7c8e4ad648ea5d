#pragma once
// Client of the network-interface manager ("Interface"): the blocking
// requests that register interfaces, set their addressing and manage
// bridge membership. Each sends [<request>, ...] through the relay and
// waits up to 15,000 ms; its result is the reply's leading bool. A reply
// without one (also when none came) prints the request's bad-reply line
// and gives false; [false] is a refusal, false without a line.
//
// They block the calling thread: call them from any thread but the
// handler's own (there they refuse at once, with the bad-reply line).

#include <string>

#include "messaging/interface-types.h"
#include "messaging/message-handler-with-relay.h"

namespace kv {
namespace orn {
namespace interface {
namespace messages {

// "Interface"
extern const char* const INTERFACE_NAME;

using Relay = ::kv::utils::message::MessageHandlerWithRelay;

// ["GetInterfaceName", id] -> [bool, name]: stores the name and returns the
// bool; anything else is a bad reply.
bool GetInterfaceName(Relay& handler, interfaces id, std::string& name);
// ["RekeyInterface", old, new]
bool RekeyInterface(Relay& handler, interfaces oldId, interfaces newId);
// ["RegisterBasicInterface", id, a, b, c]
bool RegisterBasicInterface(Relay& handler, const std::string& a, const std::string& b, interfaces id,
                            interface_class c);
// ["DeleteInterface", id]
bool DeleteInterface(Relay& handler, interfaces id);
// ["RegisterEthernet", id, title, device, true] and linkAddress when it is
// not empty.
bool RegisterEthernet(Relay& handler, const std::string& title, const std::string& device, interfaces id,
                      const std::string& linkAddress);
// ["SetMode", id, "om_disabled"]
bool DisableInterface(Relay& handler, interfaces id);
// ["SetMode", id, "om_static_ip", true, address, netmask, third]
bool StartStaticInterface(Relay& handler, interfaces id, const std::string& address, const std::string& netmask,
                          const std::string& third);
// ["SetMode", id, "om_static_ip", true, address, "255.255.255.255", peer, true]
bool StartStaticP2PInterface(Relay& handler, interfaces id, const std::string& address, const std::string& peer);
// ["SetMode", id, "om_dhcp"] and text when it is not empty.
bool StartDHCPInterface(Relay& handler, interfaces id, const std::string& text);
// ["RegisterVLAN", id, name, vlan (unsigned), parent, c]
bool RegisterVLAN(Relay& handler, const std::string& name, interfaces id, unsigned vlan, interfaces parent,
                  interface_class c);
// ["AddInterfaceToBridge", id, bridge]
bool AddInterfaceToBridge(Relay& handler, interfaces id, interfaces bridge);
// ["RemoveInterfaceFromBridge", id, bridge]
bool RemoveInterfaceFromBridge(Relay& handler, interfaces id, interfaces bridge);

}  // namespace messages
}  // namespace interface
}  // namespace orn
}  // namespace kv
