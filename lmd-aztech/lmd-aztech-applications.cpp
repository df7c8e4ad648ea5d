#include "lmd-aztech/lmd-aztech-applications.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech.h"
#include "messaging/interface-messages.h"
#include "utils/file-utils.h"
#include "utils/file-writer.h"
#include "utils/line-reader.h"
#include "utils/process-utils.h"
#include "yal/base/md5.h"
#include "yal/os/process.h"

namespace kv {
namespace lmd {
namespace module {
namespace aztech {

namespace {

const char DSL_UPGRADE_IMAGE_FULL_PATH[] = "/tmp/ramdisk/dsl-upgrade.img";
const char TFTPD_BASE_DIR[] = "/tmp/ramdisk/";
const char DSL_UPGRADE_IMAGE_RELATIVE_TFTPD[] = "dsl-upgrade.img";
const char INETD_CONFIG_FILE[] = "/tmp/ramdisk/inetd.conf.tftpd";
const char INETD_FOR_TFTPD[] = "/usr/sbin/inetd /tmp/ramdisk/inetd.conf.tftpd";
const char INETD_PATH[] = "/usr/sbin/inetd";
const char TFTPD_PATH[] = "/usr/bin/tftpd";
const char PROGRESS_MATCH[] = "done bcmUploadPrepare";

const unsigned char kMagic[kUpgradeMagicSize] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA};
constexpr unsigned kCopyBlockSize = 2048;
// Reply text without a line end that is kept waiting for the rest of its
// line; beyond this the module is sending garbage.
constexpr std::size_t kMaxCollectedText = 65536;

// One argument for /bin/sh -c: single-quoted, each ' written as '\''.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// read() that resumes after a signal; -1 on an error.
ssize_t ReadSome(int fd, unsigned char* buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes all of the bytes; false on an error.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes the source (and the staged payload, when open) on every way out.
// A staged payload that was not completed is deleted again.
class UpgradeFiles {
 public:
  UpgradeFiles() = default;
  ~UpgradeFiles() {
    if (source >= 0) close(source);
    if (staged >= 0) {
      close(staged);
      unlink(DSL_UPGRADE_IMAGE_FULL_PATH);
    }
  }
  UpgradeFiles(const UpgradeFiles&) = delete;
  UpgradeFiles& operator=(const UpgradeFiles&) = delete;

  // Both closed; false when the staged payload could not be written out.
  bool Finish() {
    close(source);
    source = -1;
    const int fd = staged;
    staged = -1;
    if (close(fd) != 0) {
      unlink(DSL_UPGRADE_IMAGE_FULL_PATH);
      return false;
    }
    return true;
  }

  int source = -1;
  int staged = -1;
};

// Opens the image without blocking (a FIFO would wait for a writer) and
// accepts only a regular file of a size that can be staged; -1 otherwise,
// with its line printed.
int OpenImage(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "DSL: can't open upgrade file." << std::endl;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    std::cout << "DSL: can't open upgrade file." << std::endl;
    return -1;
  }
  if (static_cast<unsigned long long>(st.st_size) > kUpgradeMaxFileSize) {
    close(fd);
    std::cout << "DSL: upgrade file too large." << std::endl;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Adds the rest of the file, from its current offset, to digest; copies it
// to out as well when out is not negative. Returns the number of bytes, or
// -1 on an error or when the file grows beyond the size limit.
long long DigestRest(int fd, yal::md5::sum& digest, int out) {
  unsigned char block[kCopyBlockSize];
  long long total = 0;
  for (;;) {
    const ssize_t n = ReadSome(fd, block, sizeof block);
    if (n < 0) return -1;
    if (n == 0) return total;
    total += n;
    if (static_cast<unsigned long long>(total) > kUpgradeMaxFileSize) return -1;
    digest.append(block, static_cast<int>(n));
    if (out >= 0 && !WriteAll(out, block, static_cast<size_t>(n))) return -1;
  }
}

// The digest of the header's first bytes followed by the rest of the file.
long long PayloadDigest(int fd, const unsigned char* header, unsigned char* result, int out) {
  yal::md5::sum digest;
  digest.append(header, kUpgradeDigestOffset);
  const long long size = DigestRest(fd, digest, out);
  if (size < 0) return -1;
  digest.finish(result, kUpgradeDigestSize);
  return size;
}

// Removes the temporary TFTP service: inetd is told to drop it, and then
// it and any tftpd it started are stopped.
void StopTftpd(bool verbose) {
  const int pid = kv::orn::check_process(INETD_FOR_TFTPD);
  if (pid == 0) return;
  {
    kv::orn::FileWriter writer("DSL", INETD_CONFIG_FILE, false);
    if (writer.Open(true)) writer.WriteLine("");
  }
  kill(pid, SIGHUP);
  sleep(1);
  kv::orn::kill_process(TFTPD_PATH, true, "DSL", verbose);
  kv::orn::kill_process(INETD_FOR_TFTPD, true, "DSL", verbose);
}

}  // namespace

bool PrepareUpgradeFile(Aztech& driver, kv::socket::SocketIO& io, const std::string& path) {
  if (kv::orn::FileExists(DSL_UPGRADE_IMAGE_FULL_PATH)) {
    std::cout << "We are currently upgrading the DSL module. We cannot being another upgrade" << std::endl;
    return false;
  }
  UpgradeFiles files;
  files.source = OpenImage(path);
  if (files.source < 0) return false;

  unsigned char header[kUpgradeHeaderSize];
  if (ReadSome(files.source, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    std::cout << "DSL: can't process upgrade file." << std::endl;
    return false;
  }
  if (memcmp(header, kMagic, sizeof kMagic) != 0) {
    std::cout << "DSL: file verification failed" << std::endl;
    return false;
  }
  const unsigned char* expected = header + kUpgradeDigestOffset;
  unsigned char actual[kUpgradeDigestSize];
  const long long payloadSize = PayloadDigest(files.source, header, actual, -1);
  if (payloadSize < 0 || memcmp(actual, expected, kUpgradeDigestSize) != 0) {
    std::cout << "DSL: file verification failed" << std::endl;
    return false;
  }
  if (lseek(files.source, kUpgradeHeaderSize, SEEK_SET) != static_cast<off_t>(kUpgradeHeaderSize)) {
    std::cout << "DSL: file skip failed" << std::endl;
    return false;
  }
  files.staged = open(DSL_UPGRADE_IMAGE_FULL_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (files.staged < 0) {
    std::cout << "DSL: create update image failed." << std::endl;
    return false;
  }
  // The copy is checked again: a file changed since its check, or a RAM
  // disk that filled up, must not leave a payload for the module to flash.
  const long long copied = PayloadDigest(files.source, header, actual, files.staged);
  if (copied != payloadSize || memcmp(actual, expected, kUpgradeDigestSize) != 0 || !files.Finish()) {
    std::cout << "DSL: create update image failed." << std::endl;
    return false;
  }
  std::cout << "DSL: upgrade image validated." << std::endl;
  UpgradeModuleConversation* conversation = new UpgradeModuleConversation(driver);
  if (!io.ConversationAppend(conversation, kv::socket::SocketIOPriorityHigh)) {
    delete conversation;
    ClearUpgradeFile();
    std::cout << "DSL: unable to queue the module upgrade." << std::endl;
    return false;
  }
  return true;
}

void ClearUpgradeFile() { unlink(DSL_UPGRADE_IMAGE_FULL_PATH); }

UpgradeModuleConversation::UpgradeModuleConversation(Aztech& driver) : name("UpgradeModule"), driver(driver) {}

void UpgradeModuleConversation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  driver.SetUpgrading(true);
  StopTftpd(true);
  bool configured;
  {
    kv::orn::FileWriter writer("DSL", INETD_CONFIG_FILE, false);
    writer.Open(true);
    writer.WriteLine("# <service_name> <sock_type> <proto> <flags> <user> <server_path> <args>");
    writer.WriteFormattedLine("tftp dgram udp nowait root /usr/bin/tftpd  tftpd -r %s", TFTPD_BASE_DIR);
    writer.Close();
    configured = !writer.Error();
  }
  if (configured) {
    const std::string command = ShellQuote(INETD_PATH) + " " + ShellQuote(INETD_CONFIG_FILE);
    yal::os::process inetd(false);
    configured = inetd.start(command.c_str()) && inetd.get_retval() == 0;
  }
  if (!configured) {
    std::cout << Name() << ": unable to start inetd." << std::endl;
    return;
  }
  sleep(1);
  BuildExecuteCommandPacket(std::string("tftp -g -t i -f ") + DSL_UPGRADE_IMAGE_RELATIVE_TFTPD + " " +
                                kLinkHostAddress,
                            tx);
  timeoutMs = kUpgradeTimeoutMs;
}

kv::socket::CReply UpgradeModuleConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                       unsigned& timeoutMs) {
  kv::socket::CReply reply = kv::socket::CReplyNotConsumed;
  AztechProcessReply(packet, tx, timeoutMs, collected, reply);
  if (reply != kv::socket::CReplySend) return reply;
  std::string line;
  while (kv::orn::read_line(collected, line)) {
    if (line.empty()) continue;
    if (line.find(PROGRESS_MATCH) != std::string::npos) {
      std::cout << "DSL: module upgrade in progress." << std::endl;
      break;
    }
  }
  if (collected.size() > kMaxCollectedText) {
    std::cout << Name() << ": reply text without a line end dropped." << std::endl;
    collected.clear();
  }
  tx.clear();
  timeoutMs = kUpgradeTimeoutMs;
  return kv::socket::CReplySend;
}

kv::socket::CReply UpgradeModuleConversation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplyReopen;
}

void UpgradeModuleConversation::ConversationStop(bool) {
  driver.SetUpgrading(false);
  StopTftpd(false);
  ClearUpgradeFile();
  delete this;
}

// ---- packet-session tracking

const char* const kSessionPeerAddress = "10.255.255.240";

namespace {

constexpr unsigned kStatusWords = 7;
const char kWakeInterfaces[] = "wake-ifaces";
const char kInterfaceFlagPrefix[] = "/tmp/ifev.";

std::string BuildCatDNSFile(const PacketParameters& parameters) {
  return "cat /var/fyi/sys/dns_" + ModulePacketInterfaceName(parameters);
}

// A dotted IPv4 address only: the text comes from the module and is never
// looked up as a name.
bool ParseDottedAddress(const std::string& text, yal::tcpip::address& out) {
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1) return false;
  out.set_address(AF_INET, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  return true;
}

bool SameAddress(const yal::tcpip::address& a, const yal::tcpip::address& b) {
  return a.is_valid() == b.is_valid() && a.get_sockaddr_in().sin_addr.s_addr == b.get_sockaddr_in().sin_addr.s_addr &&
         a.get_sockaddr_in().sin_port == b.get_sockaddr_in().sin_port;
}

// A decimal field of the status line, as far as it has digits.
unsigned Decimal(const std::string& text) { return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

std::string LocalPacketDNSFile(const std::string& interface) { return "/var/run/" + interface + ".resolv"; }

std::string ModulePacketInterfaceName(const PacketParameters& parameters) {
  const char* format;
  switch (parameters.protocol) {
    case 0:
    case 1:
      format = "ppp_0_%d_%d_1";
      break;
    case 3:
      format = "ipa_0_%d_%d";
      break;
    default:
      format = "nas_0_%d_%d";
      break;
  }
  char name[80];
  std::snprintf(name, sizeof name, format, parameters.vpi, parameters.vci);
  return name;
}

AztechPacketStream::AztechPacketStream(Aztech& driver, kv::utils::message::MessageHandlerWithRelay& handler)
    : driver(driver), handler(handler) {
  parameters.SetToDisabled();
}

AztechPacketStream::~AztechPacketStream() { delete driver.ApplicationSet().RemoveIdentifier(this); }

bool AztechPacketStream::PointToPoint() const {
  return parameters.protocol == 0 || parameters.protocol == 1 || parameters.protocol == 3;
}

kv::orn::service_states AztechPacketStream::RequestDataLinkLayerStatus() const {
  if (parameters.connectionType != 1) return kv::orn::service_not_runnable;
  return sessionUp ? kv::orn::service_up : kv::orn::service_not_up;
}

void AztechPacketStream::ZeroCounters() {
  bytesRx = packetsRx = bytesTx = packetsTx = kv::orn::Counter64BitSetFrom32Bit();
}

void AztechPacketStream::RemovePeerAddress() {
  const std::string base = driver.GetPacketStreamBaseInterfaceName();
  driver.Commands().Run("arp -i " + base + " -d " + kSessionPeerAddress);
  driver.Commands().Run("ip addr del " + localAddress.get_address_str() + "/32 peer " + kSessionPeerAddress +
                        "/32 dev " + base);
  driver.Commands().Run(kWakeInterfaces);
}

void AztechPacketStream::ParseLineStatus(const std::string& line) {
  std::vector<std::string> words;
  std::string::size_type at = 0;
  while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
    const std::string::size_type end = line.find_first_of(" \t\r\n", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  // Word 0 names the interface exactly: "nas_0_8_351" is not "nas_0_8_35".
  if (words.empty() || words[0] != ModulePacketInterfaceName(parameters)) return;
  if (words.size() < kStatusWords) return;
  yal::tcpip::address reported;
  if (!ParseDottedAddress(words[2], reported)) {
    std::cout << "AztechPacketStream: malformed status line ignored: " << line << std::endl;
    return;
  }
  bytesRx.Set(Decimal(words[3]));
  packetsRx.Set(Decimal(words[4]));
  bytesTx.Set(Decimal(words[5]));
  packetsTx.Set(Decimal(words[6]));

  const bool nowUp = Decimal(words[1]) != 0;
  const std::string base = driver.GetPacketStreamBaseInterfaceName();
  const std::string peer = kSessionPeerAddress;
  if (nowUp == sessionUp) {
    if (sessionUp && PointToPoint() && !SameAddress(reported, localAddress)) {
      driver.Commands().Run("ip addr del " + localAddress.get_address_str() + "/32 peer " + peer + "/32 dev " + base);
      driver.Commands().Run("ip addr add " + reported.get_address_str() + "/32 peer " + peer + "/32 dev " + base);
      driver.Commands().Run(kWakeInterfaces);
      localAddress = reported;
      driver.SetPacketSessionStateChange(0, true);
    }
    return;
  }
  sessionUp = nowUp;
  if (!nowUp) {
    SessionDown();
    return;
  }
  namespace im = kv::orn::interface::messages;
  const auto key = kv::orn::interface::interfaces_dsl_module_ethernet;
  const std::string arp = "arp -i " + base + " -s " + peer + " " + kModuleLinkMacAddress;
  if (PointToPoint()) {
    localAddress = reported;
    im::StartStaticP2PInterface(handler, key, reported.get_address_str(), peer);
    driver.Commands().Run(arp);
    driver.Commands().Run(kWakeInterfaces);
    driver.SetPacketSessionStateChange(0, true);
  } else if (parameters.protocol == 2) {
    const bool started = parameters.ipAddressMode == 1
                             ? im::StartDHCPInterface(handler, key, parameters.dhcpOption)
                             : im::StartStaticInterface(handler, key, parameters.staticAddress,
                                                        parameters.staticNetmask, parameters.staticThirdAddress);
    if (started) {
      driver.Commands().Run(arp);
      driver.Commands().Run(kWakeInterfaces);
    }
  }
  driver.SetPacketSessionStateChange(0, true);
  driver.Commands().RepairLinkRouting();
}

void AztechPacketStream::SessionDown() {
  if (PointToPoint()) {
    driver.SetPacketSessionStateChange(0, false);
    RemovePeerAddress();
    localAddress = yal::tcpip::address();
    ZeroCounters();
  } else if (parameters.protocol == 2) {
    driver.SetPacketSessionStateChange(0, false);
    ZeroCounters();
  } else {
    // A bridge session's up wrote a resolver file: its down deletes it.
    driver.SetPacketSessionStateChange(0, false);
  }
}

void AztechPacketStream::ResetConnectedStatus() {
  if (sessionUp) {
    sessionUp = false;
    SessionDown();
  }
  ZeroCounters();
}

RetriveDNSParameters::RetriveDNSParameters(const std::string& interface, const PacketParameters& parameters,
                                           kv::socket::utils::RunUntilSuccessApplicationSet& set,
                                           const LinkCommandRunner& commands)
    : ExecuteRemoteCommand(BuildCatDNSFile(parameters)), interface(interface), set(set), commands(commands) {}

void RetriveDNSParameters::ConversationStop(bool) {
  {
    kv::orn::FileWriter resolver(Name(), LocalPacketDNSFile(interface), false);
    if (resolver.Open(true)) resolver.WriteLine(Output().c_str());
  }
  {
    kv::orn::FileWriter flag(Name(), kInterfaceFlagPrefix + interface, false);
    if (flag.Open(true)) flag.WriteLine("1");
  }
  commands.Run(kWakeInterfaces);
  set.RemoveConversation(this);
  delete this;
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
