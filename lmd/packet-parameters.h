#pragma once
// The configuration of one packet (data-link) connection, as module
// command 8 carries it: a msgpack array of up to 23 members in the order of
// the fields below.

#include <msgpack.hpp>

#include <cstdint>
#include <string>

namespace kv {
namespace lmd {

struct PacketParameters {
  PacketParameters();

  // No connection, with the PPP and ATM settings cleared. The IP address
  // mode, the static addresses and the MTU are kept.
  void SetToDisabled();

  bool operator==(const PacketParameters& other) const;
  bool operator!=(const PacketParameters& other) const { return !(*this == other); }

  int connectionType;           // 1: PacketLinkConnectionType
  std::string description;      // 2: carried and compared, nothing else
  uint16_t vpi;                 // 3: ATM VPI
  uint16_t vci;                 // 4: ATM VCI
  uint16_t vlanId;              // 5: VLAN id; 0 lets the driver choose
  int atmServiceCategory;       // 6: 0 UBR, 1 UBR with PCR, 2 CBR, 3 nrt-VBR, 4 rt-VBR
  int protocol;                 // 7: 0 PPPoA, 1 PPPoE, 2 routed IP on a bridge, 3 IPoA, 4 bridge
  int encapsulation;            // 8: 0 LLC, else VC multiplexing
  uint32_t peakCellRate;        // 9
  uint32_t sustainableCellRate; // 10
  uint32_t maxBurstSize;        // 11
  uint32_t atmTrafficValue4;    // 12: a fourth ATM traffic value
  int ipAddressMode;            // 13: DSLIPAddressMode
  std::string staticAddress;    // 14: also the fixed local PPP address
  std::string staticNetmask;    // 15
  std::string staticThirdAddress;  // 16: passed after address and mask
  std::string dhcpOption;       // 17: passed with a DHCP set-up when not empty
  bool pppFixedLocalAddress;    // 18: use field 14 as the local PPP address
  uint32_t pppMtu;              // 19
  int pppAuthentication;        // 20: PacketModeAuthentication
  std::string pppUserName;      // 21
  std::string pppPassword;      // 22
  std::string pppoeServiceName; // 23
};

}  // namespace lmd
}  // namespace kv

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

// object.convert(parameters): the object must be an array. Its first
// members fill the fields in order, members after the 23rd are ignored and
// fields past the end of the array keep their values. Another type, a
// member of the wrong type or a number out of its field's range throws
// msgpack::type_error and leaves the target unchanged.
template <>
struct convert<kv::lmd::PacketParameters> {
  const msgpack::object& operator()(const msgpack::object& o, kv::lmd::PacketParameters& v) const;
};

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack
