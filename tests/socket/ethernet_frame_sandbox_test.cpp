// Raw Ethernet channels on the sandbox's veth pair: the opener works on
// eth1, and a peer socket on eth1-peer stands for the chip.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/hex-bytes.h"
#include "socket/ethernet-frame-socket-fd.h"

namespace {

using kv::socket::utils::EthernetFrameSocketFd;
using kvtest::Hex;
using kvtest::ToHex;

// The tests drive EthernetFrameSocketFd through real kernel packet sockets: a test opens a
// descriptor with the opener, and Peer at the far end builds or checks whole frames, header
// included, while the opener's callers see payloads only. The fixture makes sure the pair exists
// and reads both hardware addresses before each test, so expected headers come from live values.
// The interfaces are shared state that outlives a test: some tests change an address, the MTU or
// the link state, or delete eth1. Raw sockets and the ip commands need network administration
// rights.
const unsigned short kControl = 0x8889;
const unsigned short kDiagnostic = 0x888A;

// The text reaches a shell unquoted, so pass plain words only. True means the command exited with
// status 0.
bool Ip(const std::string& arguments) { return std::system(("ip " + arguments).c_str()) == 0; }

bool InterfaceExists(const char* name) { return if_nametoindex(name) != 0; }

// Returns the address as six raw bytes, not as text, or an empty string on failure, which SetUp
// catches by checking the size. The datagram socket carries no traffic; the ioctl just needs a
// descriptor.
std::string HardwareAddress(const std::string& interfaceName) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq request = {};
  std::strncpy(request.ifr_name, interfaceName.c_str(), sizeof request.ifr_name - 1);
  std::string mac;
  // The explicit length matters: an address may contain a zero byte, which would end a C string
  // early.
  if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0) mac.assign(request.ifr_hwaddr.sa_data, 6);
  if (fd >= 0) close(fd);
  return mac;
}

// With ms at 0 this only looks at the present state. An error condition on the socket also counts
// as readable, since poll reports it unasked.
bool WaitReadable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Adds the flag to those already set. A failed ASSERT leaves only this helper, not the test that
// called it.
void NonBlocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// A raw socket on one interface for one EtherType: sends whole frames as
// given and receives whole frames.
class Peer {
 public:
  // Protocol 0 keeps the socket from receiving anything until bind sets the EtherType and the
  // interface together, so no frame from elsewhere is queued in between. A failed bind leaves fd
  // at -1 for Ok to report.
  Peer(const std::string& interfaceName, unsigned short etherType) {
    index = static_cast<int>(if_nametoindex(interfaceName.c_str()));
    fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll address = Address(etherType);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  // The destructor closes fd, so a copy would close the same descriptor twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Tests must check this first. The index needs its own test because binding with index 0 means
  // every interface, so an unknown name would not make bind fail.
  bool Ok() const { return fd >= 0 && index > 0; }

  // The address only selects the interface. The EtherType that counts is the one inside the frame,
  // so a Peer bound to one type can send frames of another.
  bool Send(const std::string& frame) const {
    struct sockaddr_ll to = Address(0);
    return sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(frame.size());
  }

  // The next frame, or "" when none comes within 2 s.
  std::string Receive() const {
    if (!WaitReadable(fd, 2000)) return "";
    char buffer[4000];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  struct sockaddr_ll Address(unsigned short etherType) const {
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(etherType);
    address.sll_ifindex = index;
    return address;
  }

  int fd = -1;
  int index = 0;
};

// Builds the 14-byte header, 6 + 6 + 2, followed by the payload. The type goes high byte first:
// 0x888A becomes 88 8A.
std::string Frame(const std::string& destination, const std::string& source, unsigned short etherType,
                  const std::string& payload) {
  std::string type = {static_cast<char>(etherType >> 8), static_cast<char>(etherType & 0xff)};
  return destination + source + type + payload;
}

// The bytes run 1, 8, 15 and so on, wrapping from 253 at index 36 to 4 at index 37. They repeat
// only after 256 positions, so shifted or missing bytes show up in a comparison.
std::string Payload(size_t length) {
  std::string payload(length, '\0');
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7 + 1);
  return payload;
}

class EthernetFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that deletes eth1 takes eth1-peer with it; put the pair back.
    if (!InterfaceExists("eth1")) {
      ASSERT_TRUE(Ip("link add eth1 type veth peer name eth1-peer"));
      ASSERT_TRUE(Ip("link set eth1 up") && Ip("link set eth1-peer up"));
    }
    // Read afresh for each test, because a recreated pair has new addresses and one test changes
    // that of eth1.
    ourMac = HardwareAddress("eth1");
    peerMac = HardwareAddress("eth1-peer");
    ASSERT_EQ(ourMac.size(), 6u);
    ASSERT_EQ(peerMac.size(), 6u);
  }

  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  // Frames written through this opener go to eth1-peer. It needs the six bytes in peerMac, so call
  // it only after SetUp has succeeded.
  EthernetFrameSocketFd Opener(unsigned short etherType, const std::string& interfaceName = "eth1") {
    return EthernetFrameSocketFd(interfaceName, reinterpret_cast<unsigned char*>(&peerMac[0]), etherType);
  }

  // TearDown closes what this opens, so a test must not close the descriptor itself. Failure is
  // recorded but -1 is still returned, since ASSERT cannot be used in a function that returns a
  // value.
  int Open(const EthernetFrameSocketFd& opener) {
    int err = 0;
    int fd = opener.OpenFd(err);
    EXPECT_GE(fd, 0) << strerror(err);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }

  // What the opener reads from fd once it is readable; "" after 2 s.
  std::string ReadPayload(const EthernetFrameSocketFd& opener, int fd, unsigned length = 1499) {
    if (!WaitReadable(fd, 2000)) return "";
    std::vector<char> buffer(length);
    int n = opener.Read(fd, buffer.data(), length);
    // The error text keeps a failed read from passing for an empty payload.
    if (n < 0) return "<read failed: " + std::string(strerror(errno)) + ">";
    return std::string(buffer.data(), static_cast<size_t>(n));
  }

  std::string ourMac;
  std::string peerMac;
  std::vector<int> fds;
};

TEST(EthernetFrameName, IsTheEtherTypeInLowerCaseHex) {
  unsigned char mac[6] = {6, 5, 4, 3, 2, 1};
  const struct {
    unsigned short etherType;
    const char* name;
  } cases[] = {
      {0x8889, "Ethernet type 0x8889"},
      {0x888A, "Ethernet type 0x888a"},
      {0x0001, "Ethernet type 0x0001"},
      {0xABCD, "Ethernet type 0xabcd"},
  };
  for (const auto& c : cases) {
    EthernetFrameSocketFd opener("eth1", mac, c.etherType);
    EXPECT_EQ(opener.Name(), c.name);
    EXPECT_EQ(opener.GetInterfaceName(), "eth1");
  }
}

TEST_F(EthernetFrames, TheAddressIsCopiedAtConstruction) {
  std::string mac = peerMac;
  EthernetFrameSocketFd opener("eth1", reinterpret_cast<unsigned char*>(&mac[0]), kDiagnostic);
  // Overwrites the six bytes in place, so an opener that had kept the pointer would now send to 55
  // 55 55 55 55 55.
  mac.assign(6, '\x55');
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  int fd = Open(opener);
  ASSERT_EQ(opener.Write(fd, "x", 1), 1);
  EXPECT_EQ(ToHex(peer.Receive().substr(0, 6)), ToHex(peerMac));
}

TEST_F(EthernetFrames, WriteSendsOneFrameByteForByteWithoutPadding) {
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);
  ASSERT_GE(fd, 0);

  ASSERT_EQ(opener.Write(fd, "\x01\x02\x03", 3), 3);
  std::string frame = peer.Receive();
  // 14 header bytes plus 3 of payload; padding to the Ethernet minimum would have made it 60.
  ASSERT_EQ(frame.size(), 17u);
  EXPECT_EQ(ToHex(frame), ToHex(peerMac + ourMac + Hex("88 8A 01 02 03")));

  // 46 is the payload of a minimum-size 60-byte frame, and 1500 fills the default MTU exactly.
  for (size_t length : {1u, 46u, 100u, 1500u}) {
    std::string payload = Payload(length);
    ASSERT_EQ(opener.Write(fd, payload.data(), static_cast<unsigned>(length)), static_cast<int>(length));
    EXPECT_EQ(peer.Receive(), Frame(peerMac, ourMac, kDiagnostic, payload)) << length;
  }
}

TEST_F(EthernetFrames, AFrameLargerThanTheInterfaceTakesFails) {
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);
  std::string payload = Payload(1501);
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(opener.Write(fd, payload.data(), 1501), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(EthernetFrames, EveryFrameCarriesTheInterfacesCurrentAddress) {
  Peer peer("eth1-peer", kControl);
  ASSERT_TRUE(peer.Ok());
  EthernetFrameSocketFd opener = Opener(kControl);
  int fd = Open(opener);
  ASSERT_EQ(opener.Write(fd, "a", 1), 1);
  EXPECT_EQ(ToHex(peer.Receive().substr(6, 6)), ToHex(ourMac));

  // The descriptor stays open across the change, so the second frame shows that the source address
  // is not fixed when the socket is opened.
  ASSERT_TRUE(Ip("link set dev eth1 address 02:11:22:33:44:55"));
  ASSERT_EQ(opener.Write(fd, "b", 1), 1);
  EXPECT_EQ(ToHex(peer.Receive()), ToHex(peerMac + Hex("02 11 22 33 44 55 88 89") + "b"));
}

TEST_F(EthernetFrames, ReadGivesThePayloadAfterTheHeader) {
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);

  // A 60-byte frame: the padding up to the Ethernet minimum is payload too.
  std::string payload = Payload(46);
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, payload)));
  EXPECT_EQ(ToHex(ReadPayload(opener, fd)), ToHex(payload));

  // A short buffer takes the start of the payload.
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, payload)));
  EXPECT_EQ(ToHex(ReadPayload(opener, fd, 10)), ToHex(payload.substr(0, 10)));

  // A frame with a header only.
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, "")));
  // This also shows that the 36 bytes cut off by the short read were dropped with their frame and
  // do not turn up in the next read.
  EXPECT_EQ(ReadPayload(opener, fd), "");
}

TEST_F(EthernetFrames, ReadTakesAtMostOneFrameBufferOfAJumboFrame) {
  // Both ends need the larger MTU, since a veth end drops frames too big for it.
  ASSERT_TRUE(Ip("link set dev eth1 mtu 3000") && Ip("link set dev eth1-peer mtu 3000"));
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);
  std::string payload = Payload(2000);
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, payload)));
  // The caller's 2500 bytes would hold the whole 2000-byte payload, so the cut at 1530 is the
  // opener's own limit.
  EXPECT_EQ(ToHex(ReadPayload(opener, fd, 2500)), ToHex(payload.substr(0, 1530)));
  // Put back because the pair is reused, and the oversize test counts on 1501 bytes being too
  // many.
  EXPECT_TRUE(Ip("link set dev eth1 mtu 1500") && Ip("link set dev eth1-peer mtu 1500"));
}

TEST_F(EthernetFrames, EachSocketSeesOnlyItsOwnEtherType) {
  Peer controlPeer("eth1-peer", kControl);
  ASSERT_TRUE(controlPeer.Ok());
  EthernetFrameSocketFd control = Opener(kControl);
  EthernetFrameSocketFd diagnostic = Opener(kDiagnostic);
  int controlFd = Open(control);
  int diagnosticFd = Open(diagnostic);
  // Without this, the final reads on the emptied sockets would block instead of giving EAGAIN.
  NonBlocking(controlFd);
  NonBlocking(diagnosticFd);

  ASSERT_TRUE(controlPeer.Send(Frame(ourMac, peerMac, kControl, "control")));
  ASSERT_TRUE(controlPeer.Send(Frame(ourMac, peerMac, kDiagnostic, "diagnostic")));
  // Other EtherTypes, including a neighbour of both.
  ASSERT_TRUE(controlPeer.Send(Frame(ourMac, peerMac, 0x888B, "other")));
  ASSERT_TRUE(controlPeer.Send(Frame(ourMac, peerMac, 0x0800, "ip")));

  EXPECT_EQ(ReadPayload(diagnostic, diagnosticFd), "diagnostic");
  EXPECT_EQ(ReadPayload(control, controlFd), "control");
  char buffer[1499];
  errno = 0;
  EXPECT_EQ(diagnostic.Read(diagnosticFd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
  errno = 0;
  EXPECT_EQ(control.Read(controlFd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(EthernetFrames, FramesFromAnotherSenderAreNotDelivered) {
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);
  const std::string foreign = Hex("02 66 66 66 66 66");

  // A forged frame ahead of the peer's: only the peer's arrives.
  ASSERT_TRUE(peer.Send(Frame(ourMac, foreign, kDiagnostic, "forged")));
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, "genuine")));
  EXPECT_EQ(ReadPayload(opener, fd), "genuine");

  // Only forged frames queued: the blocking read does not wait for more; it
  // reports that nothing is there.
  ASSERT_TRUE(peer.Send(Frame(ourMac, foreign, kDiagnostic, "forged")));
  ASSERT_TRUE(peer.Send(Frame(ourMac, foreign, kDiagnostic, "forged again")));
  // Poll sees the forged frames, as the opener sorts out senders only when it reads. Readable
  // therefore does not promise a payload.
  ASSERT_TRUE(WaitReadable(fd, 2000));
  char buffer[1499];
  // The default action of SIGALRM ends the process, so a hang becomes a visible failure. alarm(0)
  // cancels it once the read is back.
  alarm(10);  // a read that waits for another frame would hang here
  int n = opener.Read(fd, buffer, sizeof buffer);
  int readErrno = errno;
  alarm(0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(readErrno, EAGAIN);
  // One read has used up both forged frames.
  EXPECT_FALSE(WaitReadable(fd, 0));

  // A flood of forged frames gives the caller back control and is dropped
  // over a few reads.
  NonBlocking(fd);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(peer.Send(Frame(ourMac, foreign, kDiagnostic, "flood")));
  ASSERT_TRUE(peer.Send(Frame(ourMac, peerMac, kDiagnostic, "after the flood")));
  std::string got;
  // The genuine frame is the 201st in the queue, so reaching it within 20 reads takes more than
  // ten frames per read on average. Each read before it must report EAGAIN.
  for (int i = 0; i < 20 && got.empty(); ++i) {
    ASSERT_TRUE(WaitReadable(fd, 2000));
    int n = opener.Read(fd, buffer, sizeof buffer);
    if (n >= 0) {
      got.assign(buffer, static_cast<size_t>(n));
    } else {
      ASSERT_EQ(errno, EAGAIN);
    }
  }
  EXPECT_EQ(got, "after the flood");
}

TEST_F(EthernetFrames, NoFrameFromAnotherInterfaceReachesANewSocket) {
  // Frames of the same EtherType and from the peer's address keep arriving
  // on eth2 while the socket for eth1 is opened again and again.
  if (!InterfaceExists("eth2")) {
    ASSERT_TRUE(Ip("link add eth2 type veth peer name eth2-peer"));
  }
  ASSERT_TRUE(Ip("link set eth2 up") && Ip("link set eth2-peer up"));
  Peer flooder("eth2-peer", kDiagnostic);
  ASSERT_TRUE(flooder.Ok());
  // Carries the expected sender's address and EtherType, so the opener's sender check cannot hide
  // a frame that came in through the wrong interface.
  const std::string frame = Frame(HardwareAddress("eth2"), peerMac, kDiagnostic, "wrong interface");
  std::atomic<bool> stop{false};
  std::atomic<unsigned> sent{0};
  std::thread flood([&] {
    while (!stop.load()) {
      if (flooder.Send(frame)) sent.fetch_add(1);
    }
  });

  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  unsigned leaks = 0;
  for (int i = 0; i < 30; ++i) {
    int err = 0;
    int fd = opener.OpenFd(err);
    ASSERT_GE(fd, 0) << strerror(err);
    NonBlocking(fd);
    char buffer[64];
    // Nothing sends matching frames on eth1 here, so any successful read is a frame from eth2 that
    // got in while the socket was being opened.
    if (opener.Read(fd, buffer, sizeof buffer) >= 0) ++leaks;
    opener.CloseFd(fd);
  }
  stop.store(true);
  flood.join();
  // Without traffic on eth2 the leak count would prove nothing.
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(leaks, 0u);
}

TEST_F(EthernetFrames, InterfaceNamesThatDoNotFitARequestNameNoInterface) {
  // The name is one character longer than a request holds; its first 15
  // characters name an existing interface, which must not be the one used.
  const std::string fits = "abcdefghijklmno";
  ASSERT_TRUE(Ip("link add " + fits + " type veth peer name kv-long-peer"));
  EthernetFrameSocketFd opener = Opener(kDiagnostic, fits + "p");
  int err = 0;
  EXPECT_EQ(opener.OpenFd(err), -1);
  EXPECT_EQ(err, ENODEV);
  EXPECT_TRUE(Ip("link del " + fits));
}

TEST_F(EthernetFrames, ADownInterfaceGivesENETDOWNUntilItIsUp) {
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  ASSERT_TRUE(Ip("link set eth1 down"));
  int err = 0;
  int fd = opener.OpenFd(err);
  // Should the open succeed against expectation, TearDown still closes the descriptor.
  if (fd >= 0) fds.push_back(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, ENETDOWN) << strerror(err);

  ASSERT_TRUE(Ip("link set eth1 up"));
  Peer peer("eth1-peer", kDiagnostic);
  ASSERT_TRUE(peer.Ok());
  fd = Open(opener);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(opener.Write(fd, "x", 1), 1);
  EXPECT_EQ(peer.Receive().size(), 15u);
}

TEST_F(EthernetFrames, AMissingInterfaceGivesENODEV) {
  EthernetFrameSocketFd opener = Opener(kDiagnostic);
  int fd = Open(opener);
  ASSERT_GE(fd, 0);

  // Takes eth1-peer away as well; the next SetUp creates the pair again. The descriptor opened
  // before stays valid as a number, but writing to it must fail.
  ASSERT_TRUE(Ip("link del eth1"));
  int err = 0;
  EXPECT_EQ(opener.OpenFd(err), -1);
  EXPECT_EQ(err, ENODEV);
  EXPECT_EQ(opener.Write(fd, "x", 1), -1);

  EthernetFrameSocketFd unknown = Opener(kDiagnostic, "eth9");
  // Reset so that the ENODEV from the deleted interface cannot stand in for this result.
  err = 0;
  EXPECT_EQ(unknown.OpenFd(err), -1);
  EXPECT_EQ(err, ENODEV);
}

}  // namespace
