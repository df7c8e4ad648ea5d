/*
 * Keeps the known received SMS in memory and mirrors them in a list file. One map, ordered by key,
 * holds both memories: SIM places lie below kModuleKeyBase, module places start at it, and the map
 * owns one reference to each message. The constructor loads the file; later changes set
 * saveNeeded, and SaveRxSMSList rewrites the whole file while that flag is set. Methods call one
 * another with the lock held, so the lock must be recursive. Messages are handed out with a
 * reference of their own, which the receiver releases.
 */
#include "lmd/sms-store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "utils/comma-parser.h"
#include "utils/fdostream.h"
#include "utils/kv-assert.h"
#include "utils/line-reader.h"
#include "yal/os/process.h"

namespace kv {
namespace sms {

const char kRxSMSListFile[] = "/etc/config/known_sms_list";

namespace {

// On reading, this line lacks the record prefix and is passed over like any other foreign line.
const char kVersionLine[] = "fileVersion,1\n";
const char kRecordStart[] = "SMS,";

// A decimal number of digits only, at most max.
bool ParseDecimal(const std::string& text, unsigned int max, unsigned int& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned int>(c - '0');
    // Testing after each digit keeps v within an unsigned int, so the next multiplication by ten
    // cannot overflow 64 bits, however long the text.
    if (v > max) return false;
  }
  value = static_cast<unsigned int>(v);
  return true;
}

// Cuts the bytes of the list file into lines. A line longer than the
// limit is given as one TooLong result and its text is dropped as it
// comes, so a file without line ends never fills the memory.
class LineCutter {
 public:
  enum Result { None, Line, TooLong };

  void Append(const char* data, size_t length) { buffer.append(data, length); }

  // To be called until it returns None after each Append; None means that more bytes are needed.
  Result Next(std::string& line) {
    for (;;) {
      if (skipping) {
        std::string::size_type end = buffer.find_first_of("\r\n");
        if (end == std::string::npos) {
          buffer.clear();
          return None;
        }
        // The line end stays, so that read_line takes a CR LF pair whole;
        // the empty line it gives is the end of the dropped one.
        buffer.erase(0, end);
        skipping = false;
        dropNext = true;
      }
      if (!kv::orn::read_line(buffer, line)) {
        // An unfinished line may wait in the buffer up to the limit. Beyond it the text is dropped
        // and reported once, and later calls discard bytes until a line end turns up.
        if (buffer.size() <= RxSMSRepository::kMaxLineLength) return None;
        buffer.clear();
        skipping = true;
        return TooLong;
      }
      if (dropNext) {
        dropNext = false;
        continue;
      }
      // A finished line can still be too long, when one block brings both the bytes beyond the
      // limit and the line end.
      return line.size() > RxSMSRepository::kMaxLineLength ? TooLong : Line;
    }
  }

 private:
  std::string buffer;
  bool skipping = false;
  bool dropNext = false;
};

// Reports the first bad lines of the list file one by one and counts the
// rest, so a hostile file cannot flood the log.
class BadLines {
 public:
  void Report(unsigned int lineNumber, const char* reason) {
    // Counts before comparing, so the total in Summarise includes the lines already printed.
    if (++count > RxSMSRepository::kReportedBadLines) return;
    std::cout << "SMS Receive: skipping line " << lineNumber << " of " << kRxSMSListFile << ": " << reason << std::endl;
    KV_ASSERT_FAILED();
  }
  void Summarise() const {
    if (count > RxSMSRepository::kReportedBadLines)
      std::cout << "SMS Receive: skipped " << count << " bad lines of " << kRxSMSListFile << std::endl;
  }

 private:
  unsigned int count = 0;
};

// The list file open for reading, or -1. The open never blocks on a FIFO
// or takes a terminal, and anything but a regular file is refused.
int OpenList() {
  const int fd = open(kRxSMSListFile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A list that does not exist yet is a normal start and gets no error text here.
    if (errno != ENOENT)
      std::cout << "SMS Receive: unable to open " << kRxSMSListFile << ": " << strerror(errno) << std::endl;
    return -1;
  }
  struct stat st;
  // Asks the open descriptor rather than the name, so the file tested is the file that will be
  // read even if the name is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::cout << "SMS Receive: " << kRxSMSListFile << " is not a regular file" << std::endl;
    close(fd);
    return -1;
  }
  return fd;
}

// Takes the reason as a string, a copy that later library calls cannot change. The result serves
// as the caller's own failure result.
bool SaveFailed(const char* what, const std::string& path, const std::string& reason) {
  std::cout << "SMS Receive: unable to save the cached SMS list: " << what << " " << path << ": " << reason
            << std::endl;
  return KV_ASSERT_FAILED();
}

void StartSync() {
  yal::os::process sync;
  // A failure is only printed: the new list is already in place when SaveRxSMSList comes here.
  if (!sync.start("/bin/sync &")) std::cout << "SMS Receive: unable to start /bin/sync" << std::endl;
}

}  // namespace

// Reads "SMS,memory,index,read,PDU": "SMS,1,12,0,00" is an unread message at module index 12 with
// PDU "00". The record is filled field by field, so its content counts only when the result is
// RxSMSListRecordLine.
RxSMSListLine ParseRxSMSListLine(const std::string& line, RxSMSListRecord& record, const char*& reason) {
  // Also replaces the "line too long" text that ReadRxSMSList sets beforehand; a null reason means
  // there is nothing to report.
  reason = nullptr;
  if (line.compare(0, sizeof kRecordStart - 1, kRecordStart) != 0) return RxSMSListOtherLine;

  kv::orn::CommaParser::Parser parser(line, sizeof kRecordStart - 1, false);
  std::string memory, index, read;
  unsigned int value = 0;
  if (!kv::utils::csvParser::GetNext(parser, memory) || !ParseDecimal(memory, 1, value)) {
    reason = "bad memory";
    return RxSMSListBadRecord;
  }
  record.memory = static_cast<SmsMemory>(value);
  if (!kv::utils::csvParser::GetNext(parser, index) ||
      !ParseDecimal(index, RxSMSRepository::kModuleCapacity - 1, record.index)) {
    reason = "bad index";
    return RxSMSListBadRecord;
  }
  if (!kv::utils::csvParser::GetNext(parser, read) || !ParseDecimal(read, 1, value)) {
    reason = "bad read flag";
    return RxSMSListBadRecord;
  }
  record.read = value != 0;
  // An empty PDU is accepted, because SaveRxSMSList writes one for a message whose PDU is not
  // known.
  if (!kv::utils::csvParser::GetNextIfAvailable(parser, record.pdu)) {
    reason = "bad PDU text";
    return RxSMSListBadRecord;
  }
  if (kv::utils::csvParser::SkipNext(parser)) {
    reason = "too many fields";
    return RxSMSListBadRecord;
  }
  return RxSMSListRecordLine;
}

// Writes what ParseRxSMSListLine reads. The PDU is not quoted; this works because RxSMS keeps a
// PDU only after its hexadecimal check, so it holds no comma or line end.
std::string FormatRxSMSListLine(const RxSMSListRecord& record) {
  std::string line = kRecordStart;
  line += record.memory == SmsMemoryModule ? '1' : '0';
  line += ',';
  line += std::to_string(record.index);
  line += record.read ? ",1," : ",0,";
  line += record.pdu;
  line += '\n';
  return line;
}

// The map uses the repository's lock and list, so it must be destroyed before the repository. The
// save writes if a change is pending, which lets a holder mark several messages as read, call
// MarkSaveRxSMSList and pay for one write.
RxSMSMap::~RxSMSMap() {
  yal::os::mutex_guard guard(repository.lock);
  for (auto& entry : messages) entry.second->DecrementReferenceCount();
  repository.SaveRxSMSList();
}

void RxSMSMap::MarkSaveRxSMSList() {
  yal::os::mutex_guard guard(repository.lock);
  repository.saveNeeded = true;
}

RxSMSRepository::RxSMSRepository() { ReadRxSMSList(); }

// Gives up the repository's references without writing the list; messages that others still hold
// live on.
RxSMSRepository::~RxSMSRepository() {
  yal::os::mutex_guard guard(lock);
  for (auto& entry : entries) entry.second->DecrementReferenceCount();
}

void RxSMSRepository::Init(unsigned int capacity) {
  yal::os::mutex_guard guard(lock);
  // This is the capacity that gets reported; the range check of SIM indexes in KeyOf uses
  // kSimPlaces instead.
  simCapacity = capacity;
}

unsigned int RxSMSRepository::SimCapacity() const {
  yal::os::mutex_guard guard(lock);
  return simCapacity;
}

void RxSMSRepository::SetStoreInModule(bool value) {
  yal::os::mutex_guard guard(lock);
  storeInModule = value;
}

bool RxSMSRepository::StoreInModule() const {
  yal::os::mutex_guard guard(lock);
  return storeInModule;
}

bool RxSMSRepository::GarbageCollected() const {
  yal::os::mutex_guard guard(lock);
  return garbageCollected;
}

bool RxSMSRepository::AllPdusKnown() const {
  yal::os::mutex_guard guard(lock);
  return allPdusKnown;
}

// The inverse of ModuleToModemIndex: key kModuleKeyBase + 5 is module index 5, key 5 is SIM index
// 5.
void RxSMSRepository::ModemToModuleIndex(unsigned int key, SmsMemory& memory, unsigned int& index) {
  if (key >= kModuleKeyBase) {
    memory = SmsMemoryModule;
    index = key - kModuleKeyBase;
  } else {
    memory = SmsMemorySIM;
    index = key;
  }
}

unsigned int RxSMSRepository::ModuleToModemIndex(SmsMemory memory, unsigned int index) {
  if (memory == SmsMemoryModule) {
    // A larger index would wrap round on the addition and land among the SIM keys.
    KV_ASSERT(index <= UINT_MAX - kModuleKeyBase);
    return index + kModuleKeyBase;
  }
  KV_ASSERT(index < kModuleKeyBase);
  return index;
}

bool RxSMSRepository::KeyOf(SmsMemory memory, unsigned int index, unsigned int& key) {
  const unsigned int places = memory == SmsMemoryModule ? kModuleCapacity : kSimPlaces;
  // Also stops a negative index that was cast to unsigned, as InsertNewRxSmsMessage does: it
  // becomes a huge number. The key stays unset on failure.
  if (!ValidateSmsMemory(memory) || index >= places) {
    std::cout << "SMS Receive: no SMS place " << static_cast<int>(memory) << "," << index << std::endl;
    return KV_ASSERT_FAILED();
  }
  key = ModuleToModemIndex(memory, index);
  return true;
}

// Gives a half-open range: last is one past the highest key of the memory.
bool RxSMSRepository::KeysOf(SmsMemory memory, unsigned int& first, unsigned int& last) {
  if (!KV_ASSERT(ValidateSmsMemory(memory))) return false;
  first = memory == SmsMemoryModule ? kModuleKeyBase : 0;
  last = memory == SmsMemoryModule ? kModuleKeyBase + kModuleCapacity : kSimPlaces;
  return true;
}

void RxSMSRepository::GetSmsMapSize(SmsMemory memory, unsigned int& count, unsigned int& capacity) const {
  yal::os::mutex_guard guard(lock);
  count = 0;
  capacity = memory == SmsMemoryModule ? kModuleCapacity : simCapacity;
  unsigned int first = 0, last = 0;
  if (!KeysOf(memory, first, last)) return;
  // Entries without a parsed PDU hold their place but are not counted, in line with GetRxSmsMap,
  // which leaves them out.
  for (auto it = entries.lower_bound(first); it != entries.end() && it->first < last; ++it)
    if (it->second->IsParsed()) ++count;
}

RxSMS* RxSMSRepository::GetKnownRxSmsMessage(SmsMemory memory, unsigned int index) {
  yal::os::mutex_guard guard(lock);
  unsigned int key = 0;
  if (!KeyOf(memory, index, key)) return nullptr;
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  // Taken while the lock is held, so a delete in another thread cannot free the message before the
  // caller has its reference. Unparsed messages are returned as well.
  it->second->IncrementReferenceCount();
  return it->second;
}

RxSMS* RxSMSRepository::ReadRxSmsMessage(SmsMemory memory, unsigned int index, bool& firstRead) {
  firstRead = false;
  yal::os::mutex_guard guard(lock);
  RxSMS* message = GetKnownRxSmsMessage(memory, index);
  if (message == nullptr) return nullptr;
  if (!message->IsParsed()) {
    // Returns the reference that GetKnownRxSmsMessage took, since the caller gets no message.
    message->DecrementReferenceCount();
    return nullptr;
  }
  // True for the first read alone, so repeated reads do not rewrite the file.
  if (message->MarkAsRead()) {
    firstRead = true;
    saveNeeded = true;
    SaveRxSMSList();
  }
  return message;
}

bool RxSMSRepository::DeleteRxSms(SmsMemory memory, unsigned int index) {
  yal::os::mutex_guard guard(lock);
  bool existed = false;
  unsigned int key = 0;
  if (KeyOf(memory, index, key)) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      it->second->DecrementReferenceCount();
      entries.erase(it);
      saveNeeded = true;
      existed = true;
    }
  }
  // Runs even when nothing was deleted, which retries an earlier save that failed. The result
  // tells whether the message existed, not whether the file was written.
  SaveRxSMSList();
  return existed;
}

// Adds a reference for the map and leaves the caller's own in place. A message already at that
// place is replaced.
bool RxSMSRepository::AddRxSmsMessage(SmsMemory memory, unsigned int index, RxSMS* message) {
  if (!KV_ASSERT(message != nullptr)) return false;
  yal::os::mutex_guard guard(lock);
  unsigned int key = 0;
  if (!KeyOf(memory, index, key)) return false;
  // The new reference is taken first: the older entry may be this message.
  message->IncrementReferenceCount();
  // A new key starts with a null pointer, which tells a free place from one whose older message
  // must be released.
  RxSMS*& entry = entries[key];
  if (entry != nullptr) entry->DecrementReferenceCount();
  entry = message;
  saveNeeded = true;
  SaveRxSMSList();
  return true;
}

bool RxSMSRepository::InsertNewRxSmsMessage(RxSMS* message, SmsMemory memory, int index) {
  if (!KV_ASSERT(message != nullptr)) return false;
  yal::os::mutex_guard guard(lock);
  SmsMemory placeMemory = SmsMemorySIM;
  unsigned int placeIndex = static_cast<unsigned int>(index);
  // The given index counts only for a message that stays on the SIM; otherwise the lowest free
  // module index is chosen.
  if (memory != SmsMemorySIM || storeInModule) {
    // Keys come in rising order, so the candidate moves on while they are consecutive: with module
    // indexes 0, 1 and 3 taken it stops at 2, while used reaches 3.
    unsigned int candidate = kModuleKeyBase;
    unsigned int used = 0;
    for (auto it = entries.lower_bound(kModuleKeyBase); it != entries.end(); ++it, ++used)
      if (it->first == candidate) ++candidate;
    if (used >= kModuleCapacity) {
      std::cout << "SMS Receive: dropping SMS - out of SMS memory" << std::endl;
      return false;
    }
    placeMemory = SmsMemoryModule;
    placeIndex = candidate - kModuleKeyBase;
  }
  unsigned int key = 0;
  if (!KeyOf(placeMemory, placeIndex, key)) return false;
  // Done after KeyOf has accepted the place, because a message can be given a location just once.
  message->SetLocationIndex(placeMemory, placeIndex);
  return AddRxSmsMessage(placeMemory, placeIndex, message);
}

// The caller owns the returned map and must delete it. It is a snapshot, keyed by the index within
// the memory; an invalid memory gives an empty map, not null.
RxSMSMap* RxSMSRepository::GetRxSmsMap(SmsMemory memory) {
  yal::os::mutex_guard guard(lock);
  RxSMSMap* map = new RxSMSMap(*this);
  unsigned int first = 0, last = 0;
  if (!KeysOf(memory, first, last)) return map;
  for (auto it = entries.lower_bound(first); it != entries.end() && it->first < last; ++it) {
    if (!it->second->IsParsed()) continue;
    it->second->IncrementReferenceCount();
    map->messages.emplace(it->first - first, it->second);
  }
  return map;
}

void RxSMSRepository::GarbageCollect() {
  yal::os::mutex_guard guard(lock);
  for (auto it = entries.begin(); it != entries.end();) {
    RxSMS* message = it->second;
    const bool module = it->first >= kModuleKeyBase;
    // Parsed module messages stay. A SIM message also needs its keep mark, which has to be set
    // before this call.
    if (message->IsParsed() && (module || message->Keep())) {
      ++it;
      continue;
    }
    // Printed before the release below, which may delete the message.
    std::cout << "SMS Receive: garbage collecting cached SMS " << SmsMemoryStr(message->Memory()) << " "
              << message->Index() << std::endl;
    message->DecrementReferenceCount();
    it = entries.erase(it);
    saveNeeded = true;
  }
  garbageCollected = true;
  SaveRxSMSList();
}

bool RxSMSRepository::SaveRxSMSList() {
  yal::os::mutex_guard guard(lock);
  if (!saveNeeded) return true;
  std::string text = kVersionLine;
  text.reserve(sizeof kVersionLine + entries.size() * 64);
  bool everyPdu = true;
  RxSMSListRecord record;
  for (const auto& entry : entries) {
    // The place is taken from the key, not from the message.
    ModemToModuleIndex(entry.first, record.memory, record.index);
    record.read = entry.second->HasBeenRead();
    record.pdu = entry.second->Pdu();
    if (record.pdu.empty()) everyPdu = false;
    text += FormatRxSMSListLine(record);
  }
  // On failure saveNeeded stays set and allPdusKnown keeps its old value, so the next call tries
  // again.
  if (!WriteList(text)) return false;
  allPdusKnown = everyPdu;
  StartSync();
  saveNeeded = false;
  return true;
}

// Writes the list to "<file>.new" and renames it over the file. Every
// failure leaves the previous list as it was and removes the new file.
bool RxSMSRepository::WriteList(const std::string& text) {
  const std::string path = kRxSMSListFile;
  const std::string fresh = path + ".new";
  // Whatever stands at the new name (a leftover, a link, a FIFO) goes, so
  // the exclusive create below makes a plain file of ours.
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return SaveFailed("unable to create", fresh, strerror(errno));

  // Cleared so that a stream failure without a system error is not explained by a stale error
  // number.
  errno = 0;
  bool written = false;
  {
    // The stream ends with this block, but the descriptor must stay open for the fsync and close
    // that follow.
    kv::orn::fdostream out(fd);
    out << text;
    out.flush();
    written = out.good();
  }
  std::string reason;
  // The data is synced before the rename, so that after a power cut the list's name does not point
  // to a file whose content was still unwritten.
  if (!written)
    reason = errno != 0 ? strerror(errno) : "write cut short";
  else if (fsync(fd) != 0)
    reason = strerror(errno);
  // Closes on every path, and keeps an earlier reason rather than replacing it with a later one.
  if (close(fd) != 0 && reason.empty()) reason = strerror(errno);
  if (!reason.empty()) {
    unlink(fresh.c_str());
    return SaveFailed("unable to write", fresh, reason);
  }
  // The new file lies in the same directory, so the rename swaps it in as one step and a reader
  // sees either the old list or the new one.
  if (rename(fresh.c_str(), path.c_str()) != 0) {
    reason = strerror(errno);
    unlink(fresh.c_str());
    return SaveFailed("unable to replace", path, reason);
  }
  return true;
}

// Returns null on success, otherwise the reason for the log. Of two records for one place the
// first is kept.
const char* RxSMSRepository::StoreRecord(const RxSMSListRecord& record) {
  // The record's place was checked when its line was read.
  const unsigned int key = ModuleToModemIndex(record.memory, record.index);
  if (entries.count(key) != 0) return "the place is listed before";
  // Starts with one reference, which becomes the map's, so none is added here.
  RxSMS* message = new RxSMS(record.memory, record.index, record.read);
  if (record.pdu.empty())
    allPdusKnown = false;
  else
    message->ParsePdu(record.pdu);
  entries[key] = message;
  return nullptr;
}

void RxSMSRepository::ReadRxSMSList() {
  yal::os::mutex_guard guard(lock);
  allPdusKnown = true;
  const int fd = OpenList();
  if (fd < 0) {
    std::cout << "SMS Receive: No cached receive SMS exist" << std::endl;
    return;
  }

  LineCutter lines;
  BadLines bad;
  unsigned int lineNumber = 0;
  size_t total = 0;
  char block[64];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::cout << "SMS Receive: error reading " << kRxSMSListFile << ": " << strerror(errno) << std::endl;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // Tested before the block is used; records from earlier blocks are kept.
    if (total > kMaxListSize) {
      std::cout << "SMS Receive: " << kRxSMSListFile << " is longer than " << kMaxListSize
                << " bytes; the rest is not read" << std::endl;
      break;
    }
    lines.Append(block, static_cast<size_t>(n));
    std::string line;
    for (LineCutter::Result result; (result = lines.Next(line)) != LineCutter::None;) {
      ++lineNumber;
      // Stands for a TooLong result; for a complete line the parser sets the reason anew.
      const char* reason = "line too long";
      if (result == LineCutter::Line) {
        RxSMSListRecord record;
        switch (ParseRxSMSListLine(line, record, reason)) {
          case RxSMSListOtherLine:
            // Goes on with the next line of the inner loop and so bypasses the report.
            continue;
          case RxSMSListRecordLine:
            reason = StoreRecord(record);
            break;
          case RxSMSListBadRecord:
            break;
        }
      }
      if (reason != nullptr) bad.Report(lineNumber, reason);
    }
  }
  close(fd);
  bad.Summarise();
  // Loading asks for no write, so skipped lines remain in the file until a later change rewrites
  // it.
  saveNeeded = false;
}

}  // namespace sms
}  // namespace kv
