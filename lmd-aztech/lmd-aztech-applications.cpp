#include "lmd-aztech/lmd-aztech-applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "lmd-aztech/lmd-aztech-api.h"
#include "lmd-aztech/lmd-aztech.h"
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
const char PROGRESS_MATCH[] = "done bcmUploadPrepare";
// The host's address on the point-to-point link to the module.
const char HOST_LINK_ADDRESS[] = "10.255.255.254";

const unsigned char kMagic[kUpgradeMagicSize] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA};
constexpr unsigned kCopyBlockSize = 2048;
// How long the servers get to end after SIGTERM, and how often they are
// checked.
constexpr unsigned kStopWaitMs = 5000;
constexpr unsigned kStopPollMs = 50;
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

// The parent pid and run state of a process from /proc/<pid>/stat; false
// when it no longer exists.
bool ReadProcessStat(pid_t pid, pid_t& parent, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name in parentheses may hold blanks and parentheses.
  const std::string::size_type end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(text.substr(end + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

bool ProcessGone(pid_t pid) {
  pid_t parent;
  char state;
  return !ReadProcessStat(pid, parent, state) || state == 'Z' || state == 'X';
}

// The command line of a process, its arguments joined by blanks.
std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// root and every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      pid_t parent;
      char state;
      if (pid <= 0 || *end != '\0') continue;
      if (ReadProcessStat(static_cast<pid_t>(pid), parent, state)) all.emplace_back(static_cast<pid_t>(pid), parent);
    }
    closedir(proc);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& p : all)
      if (p.second == tree[i] && std::find(tree.begin(), tree.end(), p.first) == tree.end()) tree.push_back(p.first);
  return tree;
}

// Ends the processes, SIGTERM first and SIGKILL for those still there
// after the wait. Stopped ones are continued so that they can end.
void EndProcesses(const std::vector<pid_t>& pids, bool verbose) {
  for (pid_t pid : pids) {
    if (verbose) std::cout << "DSL: sending SIGTERM to " << CommandLine(pid) << std::endl;
    kill(pid, SIGTERM);
  }
  for (pid_t pid : pids) kill(pid, SIGCONT);
  for (unsigned waited = 0; waited < kStopWaitMs; waited += kStopPollMs) {
    if (std::all_of(pids.begin(), pids.end(), ProcessGone)) return;
    usleep(kStopPollMs * 1000);
  }
  for (pid_t pid : pids) {
    if (ProcessGone(pid)) continue;
    if (verbose) std::cout << "DSL: sending SIGKILL to " << CommandLine(pid) << std::endl;
    kill(pid, SIGKILL);
  }
}

// Removes the temporary TFTP service: inetd is told to drop it, and then
// it and the TFTP servers it started are stopped. Only that inetd's own
// process tree is signalled, whatever the command lines of the servers.
void StopTftpd(bool verbose) {
  const pid_t pid = kv::orn::check_process(INETD_FOR_TFTPD);
  if (pid == 0) return;
  {
    kv::orn::FileWriter writer("DSL", INETD_CONFIG_FILE, false);
    if (writer.Open(true)) writer.WriteLine("");
  }
  kill(pid, SIGHUP);
  sleep(1);
  // Held still while its tree is gathered, so that no server it starts
  // meanwhile escapes; it goes on only to take its SIGTERM.
  kill(pid, SIGSTOP);
  EndProcesses(ProcessTree(pid), verbose);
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
  // Readable by all: the TFTP server serves only files everyone may read
  // (the configuration document in the same directory is the owner's).
  files.staged = open(DSL_UPGRADE_IMAGE_FULL_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0744);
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
    // Bound to the link address: the service answers the module only,
    // never another interface of the router. "wait": the one server takes
    // the socket; inetd would start another one for every datagram the
    // server has not read yet.
    writer.WriteFormattedLine("%s:tftp dgram udp wait root /usr/bin/tftpd  tftpd -r %s", HOST_LINK_ADDRESS,
                              TFTPD_BASE_DIR);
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
                                HOST_LINK_ADDRESS,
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

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
