#pragma once
// A raw Ethernet channel: frames of one EtherType on one interface, to and
// from one peer, identified by its MAC address.

#include <string>

#include "socket/raw-fd-if.h"

namespace kv {
namespace socket {
namespace utils {

class EthernetFrameSocketFd : public RawFdIf {
 public:
  static constexpr unsigned kMacLength = 6;
  static constexpr unsigned kHeaderLength = 14;
  // The most a read takes of one frame, header included.
  static constexpr unsigned kFrameBufferLength = 1544;

  // destinationMac is the peer's address; its 6 bytes are copied.
  EthernetFrameSocketFd(const std::string& interfaceName, unsigned char* destinationMac,
                        unsigned short etherType);

  // An AF_PACKET socket bound to the interface and the EtherType; ENODEV
  // when the interface does not exist, ENETDOWN while it is not up.
  int OpenFd(int& err) const override;
  void CloseFd(int fd) const override;
  // Sends one frame: the peer's address, the interface's current address,
  // the EtherType and the payload, without padding. Returns length when the
  // whole frame went out.
  int Write(int fd, const void* data, unsigned length) const override;
  // The payload of the next frame from the peer, at most length bytes.
  // Frames from other senders, and runts, are dropped; when nothing from the
  // peer is queued behind a dropped frame the result is -1 with EAGAIN.
  int Read(int fd, void* buffer, unsigned length) const override;
  // "Ethernet type 0x<4 hex digits>".
  const std::string& Name() const override { return name; }

  const std::string& GetInterfaceName() const { return interfaceName; }

 private:
  std::string name;
  std::string interfaceName;
  unsigned char destinationMac[kMacLength];
  unsigned short etherType;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
