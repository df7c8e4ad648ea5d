/*
 * Runs the driver's conversations with the module: they set its MAC address and learn its software
 * version, poll the line report and network status, install a firmware image and fetch a session's
 * DNS data. Requests go out as packets, AztechProcessReply gathers the reply text, and the text is
 * acted on by line or as a whole. A version other than the wanted one leads from
 * EssentialInformation through SetModuleSoftwareVersion to PrepareUpgradeFile, which queues the
 * upgrade. The staged image is shared state: while it exists no second upgrade starts, and the end
 * of the upgrade conversation deletes it.
 */
#include "lmd-aztech/lmd-aztech-applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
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
#include "messaging/interface-messages.h"
#include "utils/factory-config-parser.h"
#include "utils/file-utils.h"
#include "utils/kv-assert.h"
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

// This path must be TFTPD_BASE_DIR followed by the relative name below: this side writes and
// deletes the full path, while the module asks the TFTP server for the relative one.
const char DSL_UPGRADE_IMAGE_FULL_PATH[] = "/tmp/ramdisk/dsl-upgrade.img";
const char TFTPD_BASE_DIR[] = "/tmp/ramdisk/";
const char DSL_UPGRADE_IMAGE_RELATIVE_TFTPD[] = "dsl-upgrade.img";
const char INETD_CONFIG_FILE[] = "/tmp/ramdisk/inetd.conf.tftpd";
// Must equal INETD_PATH, a blank and INETD_CONFIG_FILE, the command that the upgrade conversation
// runs. StopTftpd looks the server up by this text and returns without stopping anything when it
// finds none.
const char INETD_FOR_TFTPD[] = "/usr/sbin/inetd /tmp/ramdisk/inetd.conf.tftpd";
const char INETD_PATH[] = "/usr/sbin/inetd";
const char PROGRESS_MATCH[] = "done bcmUploadPrepare";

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
  // Inside single quotes the shell knows no escapes, so a quote has to close the string, add an
  // escaped quote and open it again: a'b becomes 'a'\''b'.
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
    // A return of 0 counts as a failure, since retrying without progress could loop forever.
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
  // staged is still open here only when Finish was not reached, so the file is partial or
  // unchecked. Left in place it would also make PrepareUpgradeFile refuse later upgrades.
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
    // staged is cleared before close, so that whatever close returns, the destructor neither
    // closes the number again nor deletes a finished image.
    const int fd = staged;
    staged = -1;
    // A write error can surface as late as close, so its result decides whether the image is
    // complete.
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
  // The open descriptor is examined, not the path, so the file that passes is the one read later,
  // even if the path is replaced meanwhile.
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
    // The file may have grown since fstat, so the limit is applied again to what was really read,
    // before the block is used.
    if (static_cast<unsigned long long>(total) > kUpgradeMaxFileSize) return -1;
    digest.append(block, static_cast<int>(n));
    if (out >= 0 && !WriteAll(out, block, static_cast<size_t>(n))) return -1;
  }
}

// The digest of the header's first bytes followed by the rest of the file.
long long PayloadDigest(int fd, const unsigned char* header, unsigned char* result, int out) {
  // The stored digest cannot cover itself. The sum takes the header bytes in front of it from
  // memory and then the file from its current offset, which the caller must have placed behind the
  // header.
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
  // For "12 (a) b) S 1 ..." the last parenthesis is the one behind b, so the rest is " S 1 ..."
  // and yields state S and parent 1.
  std::istringstream rest(text.substr(end + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

// A zombie counts as gone: it has ended and merely waits for its parent to collect it, so neither
// waiting nor SIGKILL would change it.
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
  // One pass over /proc takes a snapshot, and the tree is built from that alone. Processes started
  // after the pass are missed, which is why StopTftpd halts the root first.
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
  // The tree grows while it is walked, so grandchildren are reached too: with 20 under 10 and 30
  // under 20, root 10 gives 10, 20, 30. The search in tree keeps a pid from entering twice.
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
  // SIGTERM is already pending when a stopped process continues, so it meets the signal at once
  // instead of running on first.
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
    // The inner block ends the writer before SIGHUP goes out. That signal makes inetd read its
    // configuration again, and it has to find the emptied file.
    kv::orn::FileWriter writer("DSL", INETD_CONFIG_FILE, false);
    if (writer.Open(true)) writer.WriteLine("");
  }
  kill(pid, SIGHUP);
  // Gives inetd time to act on SIGHUP; halted right away, it might not have reread the file.
  sleep(1);
  // Held still while its tree is gathered, so that no server it starts
  // meanwhile escapes; it goes on only to take its SIGTERM.
  kill(pid, SIGSTOP);
  EndProcesses(ProcessTree(pid), verbose);
}

}  // namespace

// ---- line-report values

namespace {

// Indexed by the numeric value of LineState, so the order must follow that enumeration.
// LINE_STATE_VALID needs one entry for each text, because ValidateLineState takes its range from
// it.
const char* const LINE_STATE_TEXTS[] = {"Idle", "Handshake", "Training", "ShowTime", "No Signal", "CRC Error",
                                        "Disabled"};
const bool LINE_STATE_VALID[] = {true, true, true, true, true, true, true};
const bool DATA_PATH_VALID[] = {true, true};

const char MAC_COMMAND[] = "cat /proc/nvram/BaseMacAddr";
const char MAC_FORMAT[] = "%02x %02x %02x %02x %02x %02x";
const char MAC_WRITE_FORMAT[] = "sh -c \"echo '%02x %02x %02x %02x %02x %02x' > /proc/nvram/BaseMacAddr\"";
const char LINE_REPORT_COMMAND[] = "adsl info --show";

// Everything after the line's first ':', from its first character that is
// neither blank nor tab.
void GetFirstColumn(const std::string& line, std::string& out) {
  out.clear();
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string::size_type start = line.find_first_not_of(" \t", colon + 1);
  if (start != std::string::npos) out = line.substr(start);
}

// The first two words after the line's first ':'; a missing word is empty.
void DecodeColumn(const std::string& line, std::string& first, std::string& second) {
  first.clear();
  second.clear();
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos) return;
  // One loop fills both results. For "x: 8000 1000 5" the first round takes 8000, the second 1000,
  // and the 5 is ignored. With a single word the early return leaves second empty.
  std::string* words[] = {&first, &second};
  std::string::size_type pos = colon + 1;
  for (std::string* word : words) {
    const std::string::size_type start = line.find_first_not_of(" \t", pos);
    if (start == std::string::npos) return;
    const std::string::size_type end = line.find_first_of(" \t", start);
    *word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) return;
    pos = end;
  }
}

// A missing or non-numeric word becomes 0, and the conversion stops at the first character that is
// no digit: "12.5" gives 12.
void DecodeColumn(const std::string& line, unsigned& first, unsigned& second) {
  std::string a;
  std::string b;
  DecodeColumn(line, a, b);
  first = static_cast<unsigned>(std::strtoul(a.c_str(), nullptr, 10));
  second = static_cast<unsigned>(std::strtoul(b.c_str(), nullptr, 10));
}

void DecodeColumn(const std::string& line, float& first, float& second) {
  std::string a;
  std::string b;
  DecodeColumn(line, a, b);
  first = std::strtof(a.c_str(), nullptr);
  second = std::strtof(b.c_str(), nullptr);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

BndModulationSettings AztechToModulation(const std::string& text) {
  // The first entry found in the text wins, so ADSL2+ must stand before ADSL2, which is part of
  // it. Text that matches nothing raises a failed assertion and counts as G.DMT.
  static const struct {
    const char* text;
    BndModulationSettings value;
  } table[] = {{"ADSL2+", BndModulationADSL2Plus}, {"ADSL2", BndModulationADSL2}, {"G992", BndModulationG9924},
               {"G.lite", BndModulationGLite},     {"G.DMT", BndModulationGDmt},  {"T1.413", BndModulationT1413}};
  for (const auto& entry : table)
    if (Contains(text, entry.text)) return entry.value;
  KV_ASSERT_FAILED();
  return BndModulationGDmt;
}

AnnexSettings AztechToAnnex(const std::string& text) {
  if (Contains(text, "AnnexM")) return AnnexSettingM;
  if (Contains(text, "AnnexL")) return AnnexSettingL;
  return AnnexSettingA;
}

DataPath AztechToDataPath(const std::string& text) {
  if (Contains(text, "Fast")) return DataPathFast;
  if (Contains(text, "Interleave")) return DataPathInterleave;
  KV_ASSERT_FAILED();
  return DataPathFast;
}

LineState AztechToLineState(const std::string& line) {
  // The texts are searched in the whole line. An unknown one raises a failed assertion and gives
  // the disabled state, so PeriodicInformation then reports a sync it had as lost.
  static const struct {
    const char* text;
    LineState value;
  } table[] = {{"Idle", LineStateIdle},
               {"Message Exchange", LineStateHandshake},
               {"Training", LineStateTraining},
               {"Showtime", LineStateShowTime},
               {"Loss Of Signal", LineStateNoSignal},
               {"No Defect", LineStateIdle},
               {"G.992 StartedRetrain", LineStateTraining},
               {"G.992 Channel AnalysisRetrain", LineStateTraining},
               {"Unknown", LineStateDisabled}};
  for (const auto& entry : table)
    if (Contains(line, entry.text)) return entry.value;
  KV_ASSERT_FAILED();
  return LineStateDisabled;
}

// The version counts hundredths: 105 becomes "1.05". The text also goes into the name of the image
// file.
std::string FixedPoint(unsigned version) {
  char text[24];
  std::snprintf(text, sizeof text, "%u.%02u", version / 100, version % 100);
  return text;
}

}  // namespace

bool ValidateLineState(int value) {
  // A bool takes one byte, so sizeof is the number of entries. The range is checked first, which
  // keeps a negative or too large value from being used as an index.
  return value >= 0 && value < static_cast<int>(sizeof LINE_STATE_VALID) && LINE_STATE_VALID[value];
}

bool ConvertLineState(int value, LineState& state) {
  if (!ValidateLineState(value)) return false;
  state = static_cast<LineState>(value);
  return true;
}

std::string LineStateString(LineState state) {
  if (!ValidateLineState(state)) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  return LINE_STATE_TEXTS[state];
}

bool ValidateDataPath(int value) {
  return value >= 0 && value < static_cast<int>(sizeof DATA_PATH_VALID) && DATA_PATH_VALID[value];
}

bool ConvertDataPath(int value, DataPath& path) {
  if (!ValidateDataPath(value)) return false;
  path = static_cast<DataPath>(value);
  return true;
}

std::string DataPathString(DataPath path) { return path == DataPathInterleave ? "Interleave" : "Fast"; }

// Modulation, annex and data path start with the values their text decoders fall back to. The line
// state starts as idle, so the first ShowTime counts as a gained sync.
void LineStatus::Clear() {
  line3Number = 0;
  lineState = LineStateIdle;
  modulation = BndModulationGDmt;
  annex = AnnexSettingA;
  dataPath = DataPathFast;
  syncDown = syncUp = 0;
  line12[0] = line12[1] = line11[0] = line11[1] = line10[0] = line10[1] = 0;
  line13[0] = line13[1] = 0;
  line6First = line6Second = false;
  for (std::string& text : textColumns) text.clear();
  for (unsigned& number : numberColumns) number = 0;
}

// ---- EssentialInformation

EssentialInformation::EssentialInformation(Aztech& driver)
    : RunUntilSuccessApplication(kPeriodMs, kv::socket::SocketIOPriorityHigh, *this),
      driver(driver),
      name("EssentialInformation") {
  kv::orn::FactoryConfig::Parser factory;
  if (!factory.ReadMacAddress(0, mac)) {
    std::cout << name << ": Unabel to determine the DSL MAC address" << std::endl;
    // All zeros mark the address as unknown, and step 0 then leaves the module's own address
    // alone.
    std::memset(mac, 0, sizeof mac);
  }
}

// Starts at step 0, which compares the module's address with ours. Step 1 awaits the end of the
// write and is skipped when nothing has to be written; step 2 reads the version.
void EssentialInformation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  reply.clear();
  step = 0;
  BuildExecuteCommandPacket(MAC_COMMAND, tx);
  timeoutMs = kTimeoutMs;
}

kv::socket::CReply EssentialInformation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                  unsigned& timeoutMs) {
  kv::socket::CReply code = kv::socket::CReplyNotConsumed;
  // False covers both a refused packet and a mere part of the text. What follows runs once for
  // each final packet, with the reply text collected up to then.
  if (!AztechProcessReply(packet, tx, timeoutMs, reply, code)) {
    if (reply.size() > kMaxCollectedText) {
      std::cout << Name() << ": reply text without an end dropped." << std::endl;
      reply.clear();
    }
    return code;
  }
  switch (step) {
    case 0: {
      static const unsigned char unknown[6] = {0, 0, 0, 0, 0, 0};
      char text[80];
      std::snprintf(text, sizeof text, MAC_FORMAT, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      // Only the length of the formatted address is compared, so a line end behind it does not
      // matter, while an empty or short reply counts as different and leads to the write.
      if (std::memcmp(mac, unknown, sizeof mac) == 0 || reply.compare(0, std::strlen(text), text) == 0) {
        BuildGetSoftwareVersionPacket(tx);
        step = 2;
      } else {
        std::snprintf(text, sizeof text, MAC_WRITE_FORMAT, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        BuildExecuteCommandPacket(text, tx);
        step = 1;
      }
      timeoutMs = kTimeoutMs;
      break;
    }
    case 1:
      BuildGetSoftwareVersionPacket(tx);
      timeoutMs = kTimeoutMs;
      step = 2;
      break;
    case 2:
      // The version is the decimal number behind a leading B: "B105" gives 105. A zero, which
      // strtoul also returns for text without digits, is ignored, and the driver keeps what it
      // knew.
      if (reply.size() > 2 && reply[0] == 'B') {
        const unsigned long version = std::strtoul(reply.c_str() + 1, nullptr, 10);
        if (version != 0 && version <= 0xffffffffUL) driver.SetModuleSoftwareVersion(static_cast<unsigned>(version));
      }
      step = 0;
      break;
    default:
      KV_ASSERT_FAILED();
      step = 0;
      break;
  }
  // The next answer is appended to reply, so it must start empty; otherwise the B of the version
  // reply would not be its first character.
  reply.clear();
  return kv::socket::CReplySend;
}

kv::socket::CReply EssentialInformation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  step = 0;
  return kv::socket::CReplySend;
}

void EssentialInformation::ConversationStop(bool) {}

// ---- PeriodicInformation

PeriodicInformation::PeriodicInformation(Aztech& driver)
    : PeriodicApplication(kPeriodMs, kv::socket::SocketIOPriorityNormal, *this),
      driver(driver),
      name("PeriodicInformation") {}

void PeriodicInformation::ConversationStart(std::string& tx, unsigned& timeoutMs) {
  // A run cut short leaves text behind; it must not become line 0 here.
  reply.clear();
  lineNumber = 0;
  phase = 0;
  BuildExecuteCommandPacket(LINE_REPORT_COMMAND, tx);
  timeoutMs = kTimeoutMs;
}

void PeriodicInformation::ParseLine(const std::string& line) {
  if (phase == 0)
    ParseADSLInfo(line);
  else
    ParseWANStatus(line);
  // Goes up after the parse and starts from 0, so ParseADSLInfo sees 1 for the second line of the
  // report.
  ++lineNumber;
}

void PeriodicInformation::ParseLines(bool moreToCome) {
  std::string line;
  while (kv::orn::read_line(reply, line, moreToCome)) ParseLine(line);
  // While more is to come, an unfinished line waits in reply for its rest, so it needs a limit
  // here.
  if (moreToCome && reply.size() > kMaxCollectedText) {
    std::cout << Name() << ": reply text without a line end dropped." << std::endl;
    reply.clear();
  }
}

kv::socket::CReply PeriodicInformation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                 unsigned& timeoutMs) {
  kv::socket::CReply code = kv::socket::CReplyNotConsumed;
  const bool complete = AztechProcessReply(packet, tx, timeoutMs, reply, code);
  if (code == kv::socket::CReplyNotConsumed) return code;
  ParseLines(!complete);
  if (!complete) return code;
  // The text may stop without a line end; what is left after the final packet is parsed as a last
  // line.
  if (!reply.empty()) ParseLine(reply);
  reply.clear();
  lineNumber = 0;
  // The first final packet asks for the network status within the same run; the second sends
  // nothing and sets a zero timeout, which ends it.
  if (phase == 0) {
    phase = 1;
    BuildGetNetworkStatusPacket(tx);
    timeoutMs = kTimeoutMs;
  } else {
    tx.clear();
    timeoutMs = 0;
  }
  return kv::socket::CReplySend;
}

kv::socket::CReply PeriodicInformation::ConversationTimeout(std::string& tx, unsigned& timeoutMs) {
  tx.clear();
  timeoutMs = 0;
  return kv::socket::CReplyNotConsumed;
}

void PeriodicInformation::ConversationStop(bool) {}

void PeriodicInformation::ParseWANStatus(const std::string& line) { driver.ParseNetworkStatusLine(line); }

void PeriodicInformation::ParseADSLInfo(const std::string& line) {
  LineStatus& s = lineStatus;
  std::string first;
  std::string second;
  const unsigned n = lineNumber;
  switch (n) {
    case 1: {
      const LineState old = s.lineState;
      s.lineState = AztechToLineState(line);
      if (s.lineState == LineStateShowTime && old != LineStateShowTime) {
        std::cout << "DSL: Gained line sync" << std::endl;
        syncReportPending = true;
      } else if (old == LineStateShowTime && s.lineState != LineStateShowTime) {
        std::cout << "DSL: Lost line sync" << std::endl;
        syncReportPending = false;
      }
      return;
    }
    // A line of exactly 18 characters makes c_str() + 18 point at the terminating NUL, which
    // converts to 0; shorter ones are not converted. The low eight bits are kept: 300 gives 44.
    case 3:
      s.line3Number =
          line.size() <= 17 ? 0 : static_cast<unsigned char>(std::strtoul(line.c_str() + 18, nullptr, 10) & 0xff);
      return;
    case 4:
      DecodeColumn(line, first, second);
      s.modulation = AztechToModulation(first);
      s.annex = AztechToAnnex(second);
      return;
    case 5:
      GetFirstColumn(line, first);
      s.dataPath = AztechToDataPath(first);
      return;
    // The wanted words stand behind the second colon, so the text is cut twice. "a: b: ON OFF"
    // leaves "b: ON OFF", then ON and OFF; line6Second takes the first word and line6First the
    // second.
    case 6: {
      std::string column;
      GetFirstColumn(line, column);
      DecodeColumn(column, first, second);
      s.line6First = Contains(second, "ON");
      s.line6Second = Contains(first, "ON");
      return;
    }
    case 10:
      DecodeColumn(line, s.line10[0], s.line10[1]);
      return;
    case 11:
      DecodeColumn(line, s.line11[0], s.line11[1]);
      return;
    case 12:
      DecodeColumn(line, s.line12[0], s.line12[1]);
      return;
    case 13:
      DecodeColumn(line, s.line13[0], s.line13[1]);
      return;
    case 14:
      DecodeColumn(line, s.syncDown, s.syncUp);
      if (syncReportPending) {
        std::cout << "DSL: Modulation: " << BndModulationSettingsString(s.modulation)
                  << ", Annex: " << AnnexSettingsString(s.annex) << std::endl;
        std::cout << "DSL: sync down: " << s.syncDown << ", sync up: " << s.syncUp << std::endl;
        syncReportPending = false;
      }
      return;
    default:
      break;
  }
  // The column pairs: text on lines 16 to 19 and 21 to 28, numbers on 30
  // to 34, 36 to 40, 42 and 44 to 46, and line 41's first number alone.
  if ((n >= 16 && n <= 19) || (n >= 21 && n <= 28)) {
    const unsigned at = 2 * (n <= 19 ? n - 16 : n - 21 + 4);
    DecodeColumn(line, s.textColumns[at], s.textColumns[at + 1]);
    return;
  }
  unsigned at;
  if (n >= 30 && n <= 34)
    at = 2 * (n - 30);
  else if (n >= 36 && n <= 40)
    at = 2 * (n - 36 + 5);
  else if (n == 41)
    at = 20;
  else if (n == 42)
    at = 21;
  else if (n >= 44 && n <= 46)
    at = 23 + 2 * (n - 44);
  else
    return;
  unsigned a;
  unsigned b;
  DecodeColumn(line, a, b);
  s.numberColumns[at] = a;
  if (n != 41) s.numberColumns[at + 1] = b;
}

// ---- the driver's software version

void Aztech::SetModuleSoftwareVersion(unsigned version) {
  moduleSoftwareVersion = version;
  if (version == kWantedSoftwareVersion) return;
  const std::string wanted = FixedPoint(kWantedSoftwareVersion);
  if (!upgradeAttempted) {
    // Set before the attempt, so one that fails is not repeated when the version is learned again;
    // from then on a mismatch is just printed.
    upgradeAttempted = true;
    std::cout << "DSL: Firmware upgrade required. Upgrading to version " << wanted << std::endl;
    PrepareUpgradeFile(*this, *socketHandler->GetSocketIO(), "/etc/dsl-" + wanted + ".img");
    return;
  }
  std::cout << "DSL: Unable to upgrade firmware to version " << wanted << ", using version " << FixedPoint(version)
            << " instead" << std::endl;
}

// ---- the firmware upgrade

bool PrepareUpgradeFile(Aztech& driver, kv::socket::SocketIO& io, const std::string& path) {
  // The staged image doubles as the mark of a running upgrade: it is created before the
  // conversation is queued and deleted when that conversation stops.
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
  // This pass only checks: with -1 as the output, nothing is staged before the digest has matched.
  const long long payloadSize = PayloadDigest(files.source, header, actual, -1);
  if (payloadSize < 0 || memcmp(actual, expected, kUpgradeDigestSize) != 0) {
    std::cout << "DSL: file verification failed" << std::endl;
    return false;
  }
  // Goes back to the first byte behind the header, so the staged file holds the payload alone,
  // without the header.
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
  // Finish is reached only when size and digest of the copy match. If they do not, the destructor
  // of files deletes the image; if Finish itself fails, it has already deleted it.
  if (copied != payloadSize || memcmp(actual, expected, kUpgradeDigestSize) != 0 || !files.Finish()) {
    std::cout << "DSL: create update image failed." << std::endl;
    return false;
  }
  std::cout << "DSL: upgrade image validated." << std::endl;
  UpgradeModuleConversation* conversation = new UpgradeModuleConversation(driver);
  // A queued conversation deletes itself and the image in ConversationStop. One that was refused
  // is still owned here, so both are cleaned up at once.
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
  // Ends a service left from an earlier run before its configuration file is written anew.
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
    writer.WriteFormattedLine("%s:tftp dgram udp wait root /usr/bin/tftpd  tftpd -r %s", kLinkHostAddress,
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
                                kLinkHostAddress,
                            tx);
  timeoutMs = kUpgradeTimeoutMs;
}

kv::socket::CReply UpgradeModuleConversation::ConversationProcessReply(const std::string& packet, std::string& tx,
                                                                       unsigned& timeoutMs) {
  kv::socket::CReply reply = kv::socket::CReplyNotConsumed;
  // The returned bool is not used: even the final packet sets the long timeout again below, so the
  // run does not end with the reply but goes on waiting, up to ConversationTimeout.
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
  // The servers are stopped before the image they serve is deleted, and only that deletion lets
  // PrepareUpgradeFile accept another upgrade.
  StopTftpd(false);
  ClearUpgradeFile();
  // The object was created with new in PrepareUpgradeFile; no member may be touched after this.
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
  // out is written only on success. The port stays 0 from the zeroed structure, so two reports of
  // one address do not differ by port in SameAddress.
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
  // With vpi 8 and vci 35, protocols 0 and 1 give ppp_0_8_35_1, 3 gives ipa_0_8_35 and the others
  // nas_0_8_35. The name selects both the status line and the DNS file, so it must match the
  // module's own exactly.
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

// The entry in the application set is keyed by this object's address, so it has to leave the set
// together with the object.
AztechPacketStream::~AztechPacketStream() { delete driver.ApplicationSet().RemoveIdentifier(this); }

bool AztechPacketStream::PointToPoint() const {
  // These protocols use an address pair with kSessionPeerAddress. Protocol 2 is set up by DHCP or
  // static settings instead, and others get no address here.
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
  // Undoes the fixed ARP entry and the address pair of the session. localAddress names the address
  // to delete, so SessionDown resets it only afterwards.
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
  // Checked before anything is stored, so a line with a bad address changes neither the counters
  // nor the session state, even when it reports the session as down.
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
    // The session stayed up but its address changed: the old pair is deleted by its old value
    // before localAddress takes the new one, and the interface is not started again.
    if (sessionUp && PointToPoint() && !SameAddress(reported, localAddress)) {
      driver.Commands().Run("ip addr del " + localAddress.get_address_str() + "/32 peer " + peer + "/32 dev " + base);
      driver.Commands().Run("ip addr add " + reported.get_address_str() + "/32 peer " + peer + "/32 dev " + base);
      driver.Commands().Run(kWakeInterfaces);
      localAddress = reported;
      driver.SetPacketSessionStateChange(0, true);
    }
    return;
  }
  // Stored before the change is announced, so a status request made on the way sees the new state.
  sessionUp = nowUp;
  if (!nowUp) {
    SessionDown();
    return;
  }
  namespace im = kv::orn::interface::messages;
  const auto key = kv::orn::interface::interfaces_dsl_module_ethernet;
  // A fixed ARP entry gives the peer the module's MAC address, so no ARP query has to be answered
  // for it.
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

// Callers clear sessionUp first. Except for a bridge, the counters that ParseLineStatus has just
// taken from the down line are discarded here.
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
  // SessionDown does not zero a bridge's counters and is skipped for a session already down; this
  // covers both.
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
    // The flag follows the resolver file and the wake command follows both, so that whoever is
    // woken finds them written.
    kv::orn::FileWriter flag(Name(), kInterfaceFlagPrefix + interface, false);
    if (flag.Open(true)) flag.WriteLine("1");
  }
  commands.Run(kWakeInterfaces);
  // The set is told while the object still exists; otherwise it would keep a pointer to freed
  // memory.
  set.RemoveConversation(this);
  delete this;
}

}  // namespace aztech
}  // namespace module
}  // namespace lmd
}  // namespace kv
