#pragma once
// The received SMS messages that a cellular driver has seen, on the SIM
// ("SM") and in the module ("ME"), kept across restarts in the list file
// "/etc/config/known_sms_list".
//
// The list file is text, one record per line, each line ended by '\n':
//   fileVersion,1
//   SMS,<memory: 0 SIM, 1 module>,<index>,<read: 0 or 1>,<PDU hexadecimal text, may be empty>
// with the records in key order: every SIM entry by index, then every
// module entry by index. A save writes the whole list to a new file beside
// it and renames that over the old one, so a failed save leaves the
// previous list in place; "/bin/sync &" then pushes it to the flash.

#include <map>
#include <string>

#include "lmd/sms-parser.h"
#include "yal/os/mutex.h"

namespace kv {
namespace sms {

extern const char kRxSMSListFile[];

// One record line of the list file.
struct RxSMSListRecord {
  SmsMemory memory = SmsMemorySIM;
  unsigned int index = 0;
  bool read = false;
  std::string pdu;
};

enum RxSMSListLine {
  // Not a record ("fileVersion,1", short or foreign lines): skipped.
  RxSMSListOtherLine,
  RxSMSListRecordLine,
  // A record line whose fields are bad: memory not 0 or 1, an index that
  // is not a decimal number below 1000, a read flag not 0 or 1, fields
  // missing or too many.
  RxSMSListBadRecord,
};

// Reads one line of the list file (without its line end). A bad record
// names the fault in `reason`.
RxSMSListLine ParseRxSMSListLine(const std::string& line, RxSMSListRecord& record, const char*& reason);
// The record's line, line end included.
std::string FormatRxSMSListLine(const RxSMSListRecord& record);

class RxSMSRepository;

// A snapshot of the parsed messages of one memory, keyed by index. Each
// message holds one reference of the snapshot's own; deleting the snapshot
// releases them and then saves the store.
class RxSMSMap {
 public:
  ~RxSMSMap();
  RxSMSMap(const RxSMSMap&) = delete;
  RxSMSMap& operator=(const RxSMSMap&) = delete;

  const std::map<unsigned int, RxSMS*>& Messages() const { return messages; }
  // Asks for the store to be written when the snapshot is deleted, after a
  // caller changed a message in it (marked it read, say).
  void MarkSaveRxSMSList();

 private:
  friend class RxSMSRepository;
  explicit RxSMSMap(RxSMSRepository& repository) : repository(repository) {}

  RxSMSRepository& repository;
  std::map<unsigned int, RxSMS*> messages;
};

// Keys: the SIM index (0 to 999) for SIM messages and 1000 + index for
// module messages. Every entry holds one reference to its message. Every
// operation takes the store's recursive mutex, so several threads may use
// one store.
class RxSMSRepository {
 public:
  static constexpr unsigned int kModuleKeyBase = 1000;
  static constexpr unsigned int kSimPlaces = 1000;
  static constexpr unsigned int kModuleCapacity = 1000;
  // The longest line the list file may hold, far above the record of the
  // longest PDU a modem hands over (176 octets); longer lines are skipped.
  static constexpr unsigned int kMaxLineLength = 1024;
  // A list of every place at the longest line; reading stops past this.
  static constexpr unsigned int kMaxListSize = (kSimPlaces + kModuleCapacity) * (kMaxLineLength + 2) + 64;
  // Bad lines reported one by one; the rest are only counted.
  static constexpr unsigned int kReportedBadLines = 10;

  // An empty store with every flag clear (all PDUs known), then the list
  // file read in.
  RxSMSRepository();
  ~RxSMSRepository();
  RxSMSRepository(const RxSMSRepository&) = delete;
  RxSMSRepository& operator=(const RxSMSRepository&) = delete;

  void Init(unsigned int simCapacity);
  unsigned int SimCapacity() const;

  // Set: every new message goes to module memory.
  void SetStoreInModule(bool storeInModule);
  bool StoreInModule() const;
  // Set by GarbageCollect.
  bool GarbageCollected() const;
  // False once an entry without PDU text was read from or written to the
  // list file.
  bool AllPdusKnown() const;

  static void ModemToModuleIndex(unsigned int key, SmsMemory& memory, unsigned int& index);
  // A SIM index of 1000 or more, or a module index that would wrap, is a
  // failed assertion.
  static unsigned int ModuleToModemIndex(SmsMemory memory, unsigned int index);

  // The number of parsed entries of a memory, and its capacity (1000 for
  // the module, the SIM capacity for the SIM).
  void GetSmsMapSize(SmsMemory memory, unsigned int& count, unsigned int& capacity) const;
  // The entry, parsed or not, with a reference for the caller; null when
  // there is none.
  RxSMS* GetKnownRxSmsMessage(SmsMemory memory, unsigned int index);
  // A parsed entry with a reference for the caller, else null. Reading an
  // unread entry marks it read, sets firstRead and saves the store.
  RxSMS* ReadRxSmsMessage(SmsMemory memory, unsigned int index, bool& firstRead);
  // True when the entry existed. Saves the store in every case.
  bool DeleteRxSms(SmsMemory memory, unsigned int index);
  // Stores the message with a reference of the store's own, replacing an
  // older entry at the place, and saves. A null message, or a place
  // outside the memory (index 1000 or more), is refused as a failed
  // assertion.
  bool AddRxSmsMessage(SmsMemory memory, unsigned int index, RxSMS* message);
  // Places a newly received message: at the given SIM index, or, for the
  // module or when storing in the module, at the lowest free module
  // index. False when module memory is full and the message is dropped.
  bool InsertNewRxSmsMessage(RxSMS* message, SmsMemory memory, int index);
  // A new snapshot of the parsed entries of a memory; the caller deletes it.
  RxSMSMap* GetRxSmsMap(SmsMemory memory);

  // Drops every unparsed entry and every SIM entry not marked to keep, then
  // sets the garbage-collected flag and saves.
  void GarbageCollect();

  // Writes the list file when a change is pending. True when nothing is
  // left pending.
  bool SaveRxSMSList();
  // Reads the list file; bad lines are reported and skipped, and entries
  // already in the store win over lines for the same place.
  void ReadRxSMSList();

 private:
  friend class RxSMSMap;

  // The key of a place; false, with a failed assertion, for a place
  // outside its memory.
  static bool KeyOf(SmsMemory memory, unsigned int index, unsigned int& key);
  // Key range [first, last) of a memory.
  static bool KeysOf(SmsMemory memory, unsigned int& first, unsigned int& last);
  // Stores a record read from the list file; the reason when it is refused.
  const char* StoreRecord(const RxSMSListRecord& record);
  bool WriteList(const std::string& text);

  unsigned int simCapacity = 0;
  bool storeInModule = false;
  std::map<unsigned int, RxSMS*> entries;
  mutable yal::os::mutex lock{false};
  bool saveNeeded = false;
  bool garbageCollected = false;
  bool allPdusKnown = true;
};

}  // namespace sms
}  // namespace kv
