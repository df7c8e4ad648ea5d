#include "socket/ethernet-frame-socket-fd.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/kv-assert.h"

namespace kv {
namespace socket {
namespace utils {

namespace {

constexpr unsigned kMacLength = EthernetFrameSocketFd::kMacLength;

// Frames one read may drop before it gives the event loop back.
constexpr unsigned kMaxDroppedPerRead = 64;

// Interface requests by name on a temporary AF_INET datagram socket, so
// that every frame sees the interface's current index and address.
class InterfaceQuery {
 public:
  explicit InterfaceQuery(const std::string& interfaceName) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A name that does not fit a request names no interface; cutting it
    // short could name another one.
    fits = interfaceName.size() < sizeof request.ifr_name;
    if (fits) std::memcpy(request.ifr_name, interfaceName.c_str(), interfaceName.size() + 1);
  }
  ~InterfaceQuery() {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
  }
  InterfaceQuery(const InterfaceQuery&) = delete;
  InterfaceQuery& operator=(const InterfaceQuery&) = delete;

  // The interface index, or -1 with errno set.
  int Index() {
    if (!Ask(SIOCGIFINDEX)) return -1;
    return request.ifr_ifindex;
  }

  // Whether the interface is administratively up; false with errno set when
  // the lookup fails.
  bool Up() {
    if (!Ask(SIOCGIFFLAGS)) return false;
    return (request.ifr_flags & IFF_UP) != 0;
  }

  // The hardware address; all zero when the lookup fails.
  void HardwareAddress(unsigned char* mac) {
    if (Ask(SIOCGIFHWADDR)) {
      std::memcpy(mac, request.ifr_hwaddr.sa_data, kMacLength);
    } else {
      std::memset(mac, 0, kMacLength);
    }
  }

 private:
  bool Ask(unsigned long what) {
    if (fd < 0) return false;
    if (!fits) {
      errno = ENODEV;
      return false;
    }
    std::memset(&request.ifr_ifru, 0, sizeof request.ifr_ifru);
    return ioctl(fd, what, &request) == 0;
  }

  int fd;
  bool fits;
  struct ifreq request = {};
};

struct sockaddr_ll LinkAddress(unsigned short etherType, int index) {
  struct sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(etherType);
  address.sll_ifindex = index;
  return address;
}

}  // namespace

EthernetFrameSocketFd::EthernetFrameSocketFd(const std::string& interfaceName, unsigned char* peerMac,
                                             unsigned short etherType)
    : interfaceName(interfaceName), destinationMac(), etherType(etherType) {
  char text[32];
  std::snprintf(text, sizeof text, "Ethernet type 0x%04x", etherType);
  name = text;
  if (KV_ASSERT(peerMac != nullptr)) std::memcpy(destinationMac, peerMac, kMacLength);
}

int EthernetFrameSocketFd::OpenFd(int& err) const {
  int index;
  {
    InterfaceQuery query(interfaceName);
    index = query.Index();
    if (index < 0) {
      err = errno;
      return -1;
    }
    // A socket on a down interface opens, then fails its first read at
    // once; the opener would be asked again at once, and again. Refused
    // here, the link waits its retry period instead.
    errno = 0;
    if (!query.Up()) {
      err = errno != 0 ? errno : ENETDOWN;
      return -1;
    }
  }
  // Protocol 0 receives nothing until the bind names the EtherType and the
  // interface together, so no frame from another interface is ever queued.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct sockaddr_ll address = LinkAddress(etherType, index);
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

void EthernetFrameSocketFd::CloseFd(int fd) const {
  if (fd >= 0) close(fd);
}

int EthernetFrameSocketFd::Write(int fd, const void* data, unsigned length) const {
  unsigned char header[kHeaderLength];
  int index;
  {
    InterfaceQuery query(interfaceName);
    index = query.Index();
    query.HardwareAddress(header + kMacLength);
  }
  if (index < 0) return -1;
  std::memcpy(header, destinationMac, kMacLength);
  header[12] = static_cast<unsigned char>(etherType >> 8);
  header[13] = static_cast<unsigned char>(etherType & 0xff);

  struct iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = kHeaderLength;
  parts[1].iov_base = const_cast<void*>(data);
  parts[1].iov_len = length;
  struct sockaddr_ll to = LinkAddress(etherType, index);
  struct msghdr message = {};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = parts;
  message.msg_iovlen = length != 0 ? 2 : 1;
  ssize_t sent = sendmsg(fd, &message, 0);
  if (sent < 0) return -1;
  if (static_cast<size_t>(sent) != kHeaderLength + static_cast<size_t>(length)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(length);
}

int EthernetFrameSocketFd::Read(int fd, void* buffer, unsigned length) const {
  unsigned char header[kHeaderLength];
  struct iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = kHeaderLength;
  parts[1].iov_base = buffer;
  parts[1].iov_len = std::min(length, kFrameBufferLength - kHeaderLength);
  int flags = 0;
  for (unsigned dropped = 0; dropped < kMaxDroppedPerRead; ++dropped) {
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t got = recvmsg(fd, &message, flags);
    if (got < 0) return -1;
    // Only the configured peer may speak on this channel.
    if (got >= static_cast<ssize_t>(kHeaderLength) &&
        std::memcmp(header + kMacLength, destinationMac, kMacLength) == 0) {
      return static_cast<int>(got - static_cast<ssize_t>(kHeaderLength));
    }
    // A dropped frame was what made the fd readable: take only what is
    // already queued behind it.
    flags = MSG_DONTWAIT;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
