/*
 * Turns each call into a message of positional elements, sends it through the relay, blocks, and
 * reduces the reply to a bool. Request lays down the common start, the caller appends its own
 * values in a fixed order, and LeadingBool does the exchange. GetInterfaceName uses Exchange
 * directly because it needs a second element of the reply.
 */
#include "messaging/interface-messages.h"

#include <iostream>

namespace kv {
namespace orn {
namespace interface {
namespace messages {

using ::kv::utils::message::Message;

const char* const INTERFACE_NAME = "Interface";

namespace {

// Element 0 is the request's name and element 1 the id as a plain int, so a caller's own values
// start at element 2.
Message Request(const char* name, interfaces id) {
  Message request;
  request.Header().SetDestination(INTERFACE_NAME);
  request.AppendElement(name);
  request.AppendElement(static_cast<int>(id));
  return request;
}

bool Exchange(Relay& handler, const Message& request, Message& reply) {
  return handler.SendMessageExpectingReplyViaRelayBlocking(request, reply);
}

// The reply's leading bool; without one, the bad-reply line and false.
bool LeadingBool(Relay& handler, const Message& request, const char* badReply) {
  Message reply;
  bool result = false;
  // The order matters: the reply is read only after a successful exchange. No reply and a reply of
  // the wrong shape end alike, so the caller cannot tell them apart.
  if (!Exchange(handler, request, reply) || !reply.GetElement(0, result)) {
    std::cout << badReply << std::endl;
    return false;
  }
  return result;
}

}  // namespace

bool GetInterfaceName(Relay& handler, interfaces id, std::string& name) {
  Message reply;
  bool result = false;
  // Read into a local first, so a bad reply leaves the caller's name as it was.
  std::string text;
  if (!Exchange(handler, Request("GetInterfaceName", id), reply) || !reply.GetElement(0, result) ||
      !reply.GetElement(1, text)) {
    std::cout << "Interfaces: Get Interface Name - BAD MESSAGE RECIEVED" << std::endl;
    return false;
  }
  // Stored even when the leading bool is false; check the result before using the name.
  name = text;
  return result;
}

bool RekeyInterface(Relay& handler, interfaces oldId, interfaces newId) {
  Message request = Request("RekeyInterface", oldId);
  // Old id first, new id second; both have the same type, so the compiler will not catch a swap.
  request.AppendElement(static_cast<int>(newId));
  return LeadingBool(handler, request, "Interfaces: Rekey Interface - BAD MESSAGE RECIEVED");
}

bool RegisterBasicInterface(Relay& handler, const std::string& a, const std::string& b, interfaces id,
                            interface_class c) {
  // The id travels ahead of a and b although it follows them in the parameter list.
  Message request = Request("RegisterBasicInterface", id);
  request.AppendElement(a);
  request.AppendElement(b);
  request.AppendElement(static_cast<int>(c));
  return LeadingBool(handler, request, "Interfaces: Register Basic Interface - BAD MESSAGE RECIEVED");
}

bool DeleteInterface(Relay& handler, interfaces id) {
  return LeadingBool(handler, Request("DeleteInterface", id), "Interfaces: Delete Interface - BAD MESSAGE RECIEVED");
}

bool RegisterEthernet(Relay& handler, const std::string& title, const std::string& device, interfaces id,
                      const std::string& linkAddress) {
  Message request = Request("RegisterEthernet", id);
  request.AppendElement(title);
  request.AppendElement(device);
  request.AppendElement(true);
  // An empty address is left out, not sent as an empty string: the message then has 5 elements
  // instead of 6.
  if (!linkAddress.empty()) request.AppendElement(linkAddress);
  return LeadingBool(handler, request, "Interfaces: Register Ethernet - BAD MESSAGE RECIEVED");
}

bool DisableInterface(Relay& handler, interfaces id) {
  Message request = Request("SetMode", id);
  request.AppendElement("om_disabled");
  return LeadingBool(handler, request, "Interfaces: Disable Interface - BAD MESSAGE RECIEVED");
}

bool StartStaticInterface(Relay& handler, interfaces id, const std::string& address, const std::string& netmask,
                          const std::string& third) {
  Message request = Request("SetMode", id);
  request.AppendElement("om_static_ip");
  request.AppendElement(true);
  request.AppendElement(address);
  request.AppendElement(netmask);
  // Sent even when empty, unlike the optional text of StartDHCPInterface, so this request has 7
  // elements in every case.
  request.AppendElement(third);
  return LeadingBool(handler, request, "Interfaces: Start Static Interface - BAD MESSAGE RECIEVED");
}

bool StartStaticP2PInterface(Relay& handler, interfaces id, const std::string& address, const std::string& peer) {
  Message request = Request("SetMode", id);
  request.AppendElement("om_static_ip");
  request.AppendElement(true);
  request.AppendElement(address);
  // This mask covers one address alone; the far end is named by peer, in the place where
  // StartStaticInterface sends third.
  request.AppendElement("255.255.255.255");
  request.AppendElement(peer);
  request.AppendElement(true);
  // Same bad-reply text as StartStaticInterface, so the printed line alone does not tell which of
  // the two failed.
  return LeadingBool(handler, request, "Interfaces: Start Static Interface - BAD MESSAGE RECIEVED");
}

bool StartDHCPInterface(Relay& handler, interfaces id, const std::string& text) {
  Message request = Request("SetMode", id);
  request.AppendElement("om_dhcp");
  if (!text.empty()) request.AppendElement(text);
  return LeadingBool(handler, request, "Interfaces: Start DHCP Interface - BAD MESSAGE RECIEVED");
}

bool RegisterVLAN(Relay& handler, const std::string& name, interfaces id, unsigned vlan, interfaces parent,
                  interface_class c) {
  Message request = Request("RegisterVLAN", id);
  request.AppendElement(name);
  request.AppendElement(vlan);
  request.AppendElement(static_cast<int>(parent));
  request.AppendElement(static_cast<int>(c));
  return LeadingBool(handler, request, "Register VLAN - BAD MESSAGE RECIEVED");
}

bool AddInterfaceToBridge(Relay& handler, interfaces id, interfaces bridge) {
  Message request = Request("AddInterfaceToBridge", id);
  request.AppendElement(static_cast<int>(bridge));
  return LeadingBool(handler, request, "Interfaces: Add Interface To Bridge - BAD MESSAGE RECIEVED");
}

bool RemoveInterfaceFromBridge(Relay& handler, interfaces id, interfaces bridge) {
  Message request = Request("RemoveInterfaceFromBridge", id);
  // The member comes first and the bridge second, as in AddInterfaceToBridge.
  request.AppendElement(static_cast<int>(bridge));
  return LeadingBool(handler, request, "Interfaces: Remove Interface From Bridge - BAD MESSAGE RECIEVED");
}

}  // namespace messages
}  // namespace interface
}  // namespace orn
}  // namespace kv
