// The received-SMS store against its real list file under the sandbox's
// /etc, with a stand-in for /bin/sync bound over the real one that logs
// each call.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmd/sms-store.h"
#include "lmd/sms-tx.h"
#include "utils/stdout-capture.h"

namespace {

using namespace kv::sms;
using testing::HasSubstr;
using testing::Not;
using namespace std::string_literals;

const std::string kList = kRxSMSListFile;
// The next list is built under this name and then moved over the old one, so it must not be left
// behind once a save has ended, well or badly.
const std::string kFresh = kList + ".new";
// The script written by FakeSync spells this name out as well; the two have to stay equal.
const char kSyncLogVariable[] = "KV_TEST_SYNC_LOG";

struct Release {
  // Messages made with new and those handed out by the store's Get and Read calls carry one
  // reference for the test, which is dropped here.
  void operator()(RxSMS* message) const {
    if (message != nullptr) message->DecrementReferenceCount();
  }
};
using RxSMSPtr = std::unique_ptr<RxSMS, Release>;

// A file that does not exist reads as an empty string, which SyncCalls relies on before the first
// sync has run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed on return, so a store built afterwards sees the whole text. Write errors go
// unreported; a test that may run out of space has to read the file back.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A save puts a new file in place of the old one while the old one still exists, so the number
// changes. An equal number before and after a call shows that nothing was saved.
ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// As lstat does not follow links, a link that points nowhere counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The assertion ends only this helper. The calling test runs on, but is marked as failed.
void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// An SMS-SUBMIT PDU (no service-centre address) carrying text.
std::string Pdu(const std::string& text) {
  std::string pdu;
  unsigned int length = 0;
  EXPECT_TRUE(BuildSMSPdu("+4712345678", text, false, -1, pdu, length));
  return pdu;
}

// A parsed message with no place yet.
RxSMS* NewMessage(const std::string& text, bool read = false) {
  // The pointer is returned bare and owns one reference, so the callers wrap it in an RxSMSPtr at
  // once.
  RxSMS* message = new RxSMS(read);
  EXPECT_TRUE(message->ParsePdu(Pdu(text)));
  return message;
}

// The stand-in for /bin/sync: it appends the number of lines the list
// file has when it runs to the log the test names in its environment.
class FakeSync : public testing::Environment {
 public:
  // Becomes true only when the bind mount stands. Every fixture checks it, so no test runs with
  // the real sync.
  static bool installed;

  void SetUp() override {
    const char* script = "/tmp/fake-sync";
    // The logged number tells what sync found: 2 means the version line and one record were
    // already in place.
    WriteAll(script, "#!/bin/sh\nwc -l < /etc/config/known_sms_list >> \"$KV_TEST_SYNC_LOG\" 2>/dev/null\n");
    ASSERT_EQ(chmod(script, 0755), 0);
    // Binding the script over the real program needs the right to mount, which the sandbox has to
    // grant.
    ASSERT_EQ(mount(script, "/bin/sync", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    installed = true;
  }
};
bool FakeSync::installed = false;
// Registered while statics are initialised, before the tests are started; googletest takes
// ownership of the object.
[[maybe_unused]] testing::Environment* const kFakeSync = testing::AddGlobalTestEnvironment(new FakeSync);

// Each test starts without a list file, with its own sync log, and sees
// what the store prints.
class SmsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FakeSync::installed);
    // Tests leave directories, links and FIFOs where the list should be, so a plain rm of a file
    // would not do.
    Shell("mkdir -p /etc/config && rm -rf /etc/config/known_sms_list /etc/config/known_sms_list.new");
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "." + info->name();
    // The names of parameterised tests contain slashes, as in Files/HostileListTest, which would
    // turn the log name into a path through missing directories.
    std::replace(id.begin(), id.end(), '/', '_');
    syncLog = "/tmp/sync-" + id;
    setenv(kSyncLogVariable, syncLog.c_str(), 1);
    // The capture has to run before the test body builds its store, because loading the list
    // already prints.
    capture.reset(new StdoutCapture);
  }
  void TearDown() override { capture.reset(); }

  std::string Printed() const { return capture->Text(); }

  // The sync calls logged so far, waiting up to 10 s for at least `count`.
  std::vector<std::string> SyncCalls(size_t count) const {
    std::vector<std::string> calls;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The whole log is read again on every pass, so the lines of the pass before have to go.
      calls.clear();
      std::istringstream in(ReadAll(syncLog));
      for (std::string line; std::getline(in, line);) calls.push_back(line);
      // The line of a sync may arrive after the save has returned, hence the polling. A count of 0
      // is met on the first pass and gives what is there now.
      if (calls.size() >= count || std::chrono::steady_clock::now() > deadline) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Every place that has an entry, as "SM 4" or "ME 2".
  static std::vector<std::string> Places(RxSMSRepository& store) {
    // SIM places come first, then module places, with rising indices; expected lists have to be
    // written in that order. Entries without a parsed PDU are found too, since
    // GetKnownRxSmsMessage returns them.
    std::vector<std::string> places;
    for (SmsMemory memory : {SmsMemorySIM, SmsMemoryModule}) {
      for (unsigned int index = 0; index < 1000; ++index) {
        RxSMSPtr message(store.GetKnownRxSmsMessage(memory, index));
        if (message) places.push_back(std::string(SmsMemoryStr(memory)) + " " + std::to_string(index));
      }
    }
    return places;
  }

  std::string syncLog;
  std::unique_ptr<StdoutCapture> capture;
};

TEST_F(SmsStoreTest, MissingListGivesAnEmptyStore) {
  RxSMSRepository store;
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: No cached receive SMS exist\n"));
  EXPECT_TRUE(Places(store).empty());
  // With no entries there is none that lacks its PDU, so the answer for an empty store is true.
  EXPECT_TRUE(store.AllPdusKnown());
  EXPECT_FALSE(store.GarbageCollected());
  EXPECT_FALSE(store.StoreInModule());
  // The capacity of the SIM stays 0 until Init passes it in.
  EXPECT_EQ(store.SimCapacity(), 0u);
  EXPECT_FALSE(Exists(kList)) << "reading writes nothing";
}

TEST_F(SmsStoreTest, WritesTheExactListText) {
  const std::string sim = Pdu("sim");
  const std::string module = Pdu("module");
  {
    RxSMSRepository store;
    RxSMSPtr first(NewMessage("module"));
    RxSMSPtr second(NewMessage("sim", true));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 2, first.get()));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 4, second.get()));
  }
  // Records are ordered by memory and then by index, not by the time they were added: the SIM
  // message came second and stands first. The fields are memory, index, read flag and PDU, so
  // "SMS,0,4,1" is a read message at SIM place 4.
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,4,1," + sim + "\nSMS,1,2,0," + module + "\n");
  struct stat st {};
  ASSERT_EQ(stat(kList.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u) << "mode 0700 less the umask";
  EXPECT_FALSE(Exists(kFresh));
}

TEST_F(SmsStoreTest, SaveAndReloadRoundTrip) {
  struct Entry {
    SmsMemory memory;
    unsigned int index;
    std::string text;
    bool read;
  };
  // The entries sit at the first and last index of both memories. Braces and square brackets
  // belong to the extension table of the GSM alphabet and take two septets each, so they test the
  // escape on both ways.
  const std::vector<Entry> entries = {{SmsMemorySIM, 0, "first", true},
                                      {SmsMemorySIM, 999, "last sim place", false},
                                      {SmsMemoryModule, 0, "module zero", false},
                                      {SmsMemoryModule, 999, "module {last} [place]", true}};
  {
    RxSMSRepository store;
    // The 20 is what the store reports as SIM capacity. It does not bound the indices, as place
    // 999 is still accepted.
    store.Init(20);
    for (const Entry& e : entries) {
      RxSMSPtr message(NewMessage(e.text, e.read));
      ASSERT_TRUE(store.AddRxSmsMessage(e.memory, e.index, message.get()));
    }
  }
  const std::string saved = ReadAll(kList);

  RxSMSRepository store;
  store.Init(20);
  EXPECT_THAT(Printed(), Not(HasSubstr("ASSERT")));
  EXPECT_TRUE(store.AllPdusKnown());
  for (const Entry& e : entries) {
    RxSMSPtr message(store.GetKnownRxSmsMessage(e.memory, e.index));
    ASSERT_TRUE(message) << e.text;
    EXPECT_TRUE(message->IsParsed());
    EXPECT_EQ(message->Text(), e.text);
    EXPECT_EQ(message->Address(), "+4712345678");
    EXPECT_EQ(message->HasBeenRead(), e.read);
    EXPECT_EQ(message->Memory(), e.memory);
    EXPECT_EQ(message->Index(), e.index);
  }
  // Places probes all indices, so an equal count rules out extra entries beside the expected ones.
  EXPECT_EQ(Places(store).size(), entries.size());
  unsigned int count = 0, capacity = 0;
  store.GetSmsMapSize(SmsMemorySIM, count, capacity);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(capacity, 20u);
  store.GetSmsMapSize(SmsMemoryModule, count, capacity);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(capacity, 1000u);

  // A change writes the same records again, and only them.
  RxSMSPtr extra(NewMessage("extra"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 5, extra.get()));
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 5));
  // Adding and deleting an entry rewrites the file twice from the loaded records. Equal bytes show
  // that loading lost nothing of them.
  EXPECT_EQ(ReadAll(kList), saved);
}

TEST_F(SmsStoreTest, NewMessagesTakeTheLowestFreeModuleIndex) {
  RxSMSRepository store;
  // Index 2 is left free, so the next message has to fill the gap and not follow the highest
  // index.
  for (unsigned int index : {0u, 1u, 3u}) {
    RxSMSPtr message(NewMessage("old " + std::to_string(index)));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, index, message.get()));
  }
  RxSMSPtr second(NewMessage("new"));
  // For the module memory the index passed in is not used: 77 is asked for and 2 is given.
  ASSERT_TRUE(store.InsertNewRxSmsMessage(second.get(), SmsMemoryModule, 77));
  EXPECT_EQ(second->Memory(), SmsMemoryModule);
  EXPECT_EQ(second->Index(), 2u);
  RxSMSPtr stored(store.GetKnownRxSmsMessage(SmsMemoryModule, 2));
  // The store holds the very object it was given, so changes made through one pointer show through
  // the other.
  EXPECT_EQ(stored.get(), second.get());

  RxSMSPtr fourth(NewMessage("after the run"));
  ASSERT_TRUE(store.InsertNewRxSmsMessage(fourth.get(), SmsMemoryModule, 0));
  EXPECT_EQ(fourth->Index(), 4u);

  // A freed place is used again.
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 1));
  RxSMSPtr reuse(NewMessage("reused"));
  ASSERT_TRUE(store.InsertNewRxSmsMessage(reuse.get(), SmsMemoryModule, 0));
  EXPECT_EQ(reuse->Index(), 1u);

  // SIM messages keep their place unless the store keeps all in the module.
  RxSMSPtr sim(NewMessage("on the SIM"));
  ASSERT_TRUE(store.InsertNewRxSmsMessage(sim.get(), SmsMemorySIM, 12));
  EXPECT_EQ(sim->Memory(), SmsMemorySIM);
  EXPECT_EQ(sim->Index(), 12u);
  // From here on a SIM message goes to the module as well and takes its lowest free index, 5,
  // since 0 to 4 are in use.
  store.SetStoreInModule(true);
  RxSMSPtr moved(NewMessage("SIM message kept in the module"));
  ASSERT_TRUE(store.InsertNewRxSmsMessage(moved.get(), SmsMemorySIM, 13));
  EXPECT_EQ(moved->Memory(), SmsMemoryModule);
  EXPECT_EQ(moved->Index(), 5u);
  EXPECT_FALSE(RxSMSPtr(store.GetKnownRxSmsMessage(SmsMemorySIM, 13)));

  EXPECT_THAT(Places(store), testing::ElementsAre("SM 12", "ME 0", "ME 1", "ME 2", "ME 3", "ME 4", "ME 5"));
  EXPECT_THAT(ReadAll(kList), testing::StartsWith("fileVersion,1\nSMS,0,12,0,"));
}

TEST_F(SmsStoreTest, FullModuleMemoryDropsTheMessage) {
  std::string list = "fileVersion,1\n";
  // An entry takes up its place even without a PDU, so these thousand short lines fill the module
  // memory.
  for (unsigned int index = 0; index < 1000; ++index) list += "SMS,1," + std::to_string(index) + ",0,\n";
  WriteAll(kList, list);
  const ino_t before = Inode(kList);
  RxSMSRepository store;
  RxSMSPtr message(NewMessage("one too many"));
  EXPECT_FALSE(store.InsertNewRxSmsMessage(message.get(), SmsMemoryModule, 0));
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: dropping SMS - out of SMS memory\n"));
  // A message that was turned away must stay without a place; otherwise it could not be inserted
  // further down, once index 500 is free.
  EXPECT_FALSE(message->HasLocation());
  EXPECT_EQ(Inode(kList), before);
  EXPECT_EQ(ReadAll(kList), list);

  // One place freed takes it.
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 500));
  ASSERT_TRUE(store.InsertNewRxSmsMessage(message.get(), SmsMemoryModule, 0));
  EXPECT_EQ(message->Index(), 500u);
}

TEST_F(SmsStoreTest, PlacesOutsideTheMemoriesAreRefused) {
  RxSMSRepository store;
  RxSMSPtr message(NewMessage("nowhere"));
  // SIM index 1000 would be the key of module index 0.
  EXPECT_FALSE(store.AddRxSmsMessage(SmsMemorySIM, 1000, message.get()));
  EXPECT_FALSE(store.AddRxSmsMessage(SmsMemoryModule, 1000, message.get()));
  EXPECT_FALSE(store.AddRxSmsMessage(static_cast<SmsMemory>(2), 0, message.get()));
  EXPECT_FALSE(store.AddRxSmsMessage(SmsMemoryModule, 0, nullptr));
  EXPECT_FALSE(store.InsertNewRxSmsMessage(message.get(), SmsMemorySIM, -1));
  EXPECT_FALSE(store.InsertNewRxSmsMessage(message.get(), SmsMemorySIM, 1000));
  EXPECT_FALSE(store.InsertNewRxSmsMessage(nullptr, SmsMemoryModule, 0));
  // None of the refused calls above may have given the message a place, not even for a moment that
  // ended in an error.
  EXPECT_FALSE(message->HasLocation());
  EXPECT_FALSE(RxSMSPtr(store.GetKnownRxSmsMessage(SmsMemorySIM, 1000)));
  EXPECT_FALSE(store.DeleteRxSms(SmsMemorySIM, 1000));
  EXPECT_TRUE(Places(store).empty());
  EXPECT_FALSE(Exists(kList));
  EXPECT_THAT(Printed(), HasSubstr("ASSERT FAILED"));
}

TEST_F(SmsStoreTest, KeysAndPlaces) {
  SmsMemory memory = SmsMemorySIM;
  unsigned int index = 0;
  // One number covers both memories: 0 to 999 are SIM places and module places follow from 1000,
  // so 1005 is module index 5 and 999 is the last SIM place.
  RxSMSRepository::ModemToModuleIndex(1005, memory, index);
  EXPECT_EQ(memory, SmsMemoryModule);
  EXPECT_EQ(index, 5u);
  RxSMSRepository::ModemToModuleIndex(999, memory, index);
  EXPECT_EQ(memory, SmsMemorySIM);
  EXPECT_EQ(index, 999u);
  EXPECT_EQ(RxSMSRepository::ModuleToModemIndex(SmsMemoryModule, 5), 1005u);
  EXPECT_EQ(RxSMSRepository::ModuleToModemIndex(SmsMemorySIM, 999), 999u);
  EXPECT_THAT(Printed(), Not(HasSubstr("ASSERT")));
  // The sum would be the number of module index 0, so this has to print an assertion.
  RxSMSRepository::ModuleToModemIndex(SmsMemorySIM, 1000);
  EXPECT_THAT(Printed(), HasSubstr("ASSERT FAILED"));
}

TEST_F(SmsStoreTest, AnEntryWithoutPduIsKnownButNotParsed) {
  WriteAll(kList, "fileVersion,1\nSMS,0,4,1,\n");
  RxSMSRepository store;
  EXPECT_FALSE(store.AllPdusKnown());
  RxSMSPtr known(store.GetKnownRxSmsMessage(SmsMemorySIM, 4));
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->IsParsed());
  EXPECT_TRUE(known->HasBeenRead());
  // Starts as true so that the false expected below proves that the call wrote it, even though it
  // returns no message.
  bool firstRead = true;
  EXPECT_FALSE(RxSMSPtr(store.ReadRxSmsMessage(SmsMemorySIM, 4, firstRead)));
  EXPECT_FALSE(firstRead);
  // The 7 likewise has to be overwritten. The count covers parsed messages only, so an entry
  // without a PDU gives 0 although GetKnownRxSmsMessage finds it.
  unsigned int count = 7, capacity = 0;
  store.GetSmsMapSize(SmsMemorySIM, count, capacity);
  EXPECT_EQ(count, 0u);
  std::unique_ptr<RxSMSMap> map(store.GetRxSmsMap(SmsMemorySIM));
  EXPECT_TRUE(map->Messages().empty());
  map.reset();

  store.GarbageCollect();
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: garbage collecting cached SMS SM 4\n"));
  EXPECT_TRUE(store.GarbageCollected());
  EXPECT_FALSE(RxSMSPtr(store.GetKnownRxSmsMessage(SmsMemorySIM, 4)));
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\n");
  EXPECT_TRUE(store.AllPdusKnown());
  // The caller's reference outlives the entry.
  EXPECT_TRUE(known->HasBeenRead());
}

TEST_F(SmsStoreTest, GarbageCollectionKeepsModuleAndKeptSimMessages) {
  {
    RxSMSRepository store;
    RxSMSPtr kept(NewMessage("kept"));
    // The mark decides the outcome for a SIM message: this one stays, and the one at place 2
    // without it goes.
    kept->SetKeep(true);
    RxSMSPtr dropped(NewMessage("dropped"));
    RxSMSPtr module(NewMessage("module"));
    RxSMSPtr unparsed(new RxSMS(SmsMemoryModule, 8, false));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 1, kept.get()));
    ASSERT_TRUE(store.InsertNewRxSmsMessage(dropped.get(), SmsMemorySIM, 2));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 7, module.get()));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 8, unparsed.get()));
    // Collection removes the unmarked SIM message and the entry at ME 8, which has no PDU. The
    // parsed module message stays without any mark.
    store.GarbageCollect();
    EXPECT_THAT(Places(store), testing::ElementsAre("SM 1", "ME 7"));
    EXPECT_THAT(Printed(), HasSubstr("SMS Receive: garbage collecting cached SMS SM 2\n"));
    EXPECT_THAT(Printed(), HasSubstr("SMS Receive: garbage collecting cached SMS ME 8\n"));
  }
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,1,0," + Pdu("kept") + "\nSMS,1,7,0," + Pdu("module") + "\n");
}

TEST_F(SmsStoreTest, TheFirstLineForAPlaceWins) {
  WriteAll(kList, "fileVersion,1\nSMS,1,3,0," + Pdu("first") + "\nSMS,1,3,1," + Pdu("second") + "\n");
  RxSMSRepository store;
  RxSMSPtr message(store.GetKnownRxSmsMessage(SmsMemoryModule, 3));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Text(), "first");
  EXPECT_FALSE(message->HasBeenRead());
  EXPECT_THAT(Printed(), HasSubstr("skipping line 3 of /etc/config/known_sms_list: the place is listed before"));
  EXPECT_EQ(Places(store).size(), 1u);
}

TEST_F(SmsStoreTest, TheFirstReadMarksTheMessageAndSavesOnce) {
  WriteAll(kList, "fileVersion,1\nSMS,1,6,0," + Pdu("unread") + "\n");
  RxSMSRepository store;
  bool firstRead = false;
  RxSMSPtr message(store.ReadRxSmsMessage(SmsMemoryModule, 6, firstRead));
  ASSERT_TRUE(message);
  EXPECT_TRUE(firstRead);
  EXPECT_TRUE(message->HasBeenRead());
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,1,6,1," + Pdu("unread") + "\n");
  // Taken after the save made by the first read, so that the second read can be shown to leave the
  // file alone.
  const ino_t saved = Inode(kList);

  RxSMSPtr again(store.ReadRxSmsMessage(SmsMemoryModule, 6, firstRead));
  EXPECT_EQ(again.get(), message.get());
  EXPECT_FALSE(firstRead);
  EXPECT_EQ(Inode(kList), saved) << "a second read writes nothing";

  firstRead = true;
  EXPECT_FALSE(RxSMSPtr(store.ReadRxSmsMessage(SmsMemoryModule, 7, firstRead)));
  EXPECT_FALSE(firstRead);
}

TEST_F(SmsStoreTest, SnapshotsHoldTheirOwnReferences) {
  RxSMSRepository store;
  for (unsigned int index : {3u, 9u}) {
    RxSMSPtr message(NewMessage("module " + std::to_string(index)));
    ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, index, message.get()));
  }
  // Has a place but no PDU, so it has to be in the saved list and missing from the snapshot.
  RxSMSPtr unparsed(new RxSMS(SmsMemoryModule, 4, false));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 4, unparsed.get()));
  RxSMSPtr sim(NewMessage("sim"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 3, sim.get()));

  std::unique_ptr<RxSMSMap> map(store.GetRxSmsMap(SmsMemoryModule));
  // Two of the four entries: the one without a PDU and the one on the SIM are left out. The keys
  // are indices within the memory, without the offset of 1000.
  ASSERT_EQ(map->Messages().size(), 2u);
  EXPECT_EQ(map->Messages().begin()->first, 3u);
  EXPECT_EQ(map->Messages().rbegin()->first, 9u);
  // Deleting from the store leaves the snapshot's messages alive.
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 9));
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 3));
  EXPECT_EQ(map->Messages().at(9)->Text(), "module 9");
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,3,0," + Pdu("sim") + "\nSMS,1,4,0,\n");
  const ino_t afterDeletes = Inode(kList);
  // Destroying a snapshot saves the list if MarkSaveRxSMSList was called on it, and this one was
  // not marked.
  map.reset();
  EXPECT_EQ(Inode(kList), afterDeletes) << "an unmarked snapshot writes nothing";

  map.reset(store.GetRxSmsMap(SmsMemorySIM));
  ASSERT_EQ(map->Messages().size(), 1u);
  // The snapshot shares its messages with the store, so the read flag set here ends up in the list
  // that the marked snapshot saves when it is destroyed.
  map->Messages().at(3)->MarkAsRead();
  map->MarkSaveRxSMSList();
  map.reset();
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,3,1," + Pdu("sim") + "\nSMS,1,4,0,\n");
  EXPECT_FALSE(store.AllPdusKnown()) << "the list holds an entry without PDU";
}

TEST_F(SmsStoreTest, EverySaveStartsSyncAfterTheListIsInPlace) {
  RxSMSRepository store;
  RxSMSPtr message(NewMessage("synced"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 1, message.get()));
  // The version line and one record make 2. Had sync run before the new list was in place, it
  // could not have counted them.
  EXPECT_THAT(SyncCalls(1), testing::ElementsAre("2"));

  // Nothing changed: nothing written, no sync.
  bool firstRead = true;
  // The first of the two reads marks the message and so causes the second sync. The read after it
  // and the failed delete must not add another.
  RxSMSPtr(store.ReadRxSmsMessage(SmsMemoryModule, 1, firstRead));
  RxSMSPtr(store.ReadRxSmsMessage(SmsMemoryModule, 1, firstRead));
  EXPECT_FALSE(store.DeleteRxSms(SmsMemoryModule, 2));
  EXPECT_THAT(SyncCalls(2), testing::ElementsAre("2", "2"));  // the first read
  // Gives an unwanted sync time to reach the log, where it would spoil the exact list expected
  // after the delete.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(store.DeleteRxSms(SmsMemoryModule, 1));
  EXPECT_THAT(SyncCalls(3), testing::ElementsAre("2", "2", "1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(SyncCalls(0).size(), 3u);
}

// One list file as it may be found, and what a store makes of it.
struct HostileCase {
  // Also becomes part of the test's name, so it has to stay unique when its punctuation is turned
  // into underscores.
  const char* name;
  std::string content;
  // In the order in which Places lists them, because the two vectors are compared as they are.
  std::vector<std::string> places;
  std::string printed;  // a line part expected on standard output
};

std::string Repeat(const std::string& text, size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (size_t i = 0; i < count; ++i) out += text;
  return out;
}

// A wrong memory, index, flag or field count loses the whole line, while a PDU that cannot be
// parsed loses only the message and keeps the place. Lines that do not start with SMS and a comma
// are passed over silently. A last line counts only if its end was seen, and a lone CR is enough.
// NUL bytes are dropped, so a field holding just one is empty.
std::vector<HostileCase> HostileCases() {
  const std::string pdu = Pdu("hi");
  // The prefix has 10 characters, so the line is exactly as long as allowed; one more A in a later
  // row makes it too long.
  const std::string longest = "SMS,0,1,0," + std::string(RxSMSRepository::kMaxLineLength - 10, 'A');
  std::string manyPlaces;
  // Of the 3000 lines the first thousand fill every module place, and the other two thousand are
  // repeats.
  for (unsigned int round = 0; round < 3; ++round)
    for (unsigned int index = 0; index < 1000; ++index) manyPlaces += "SMS,1," + std::to_string(index) + ",0,\n";
  std::vector<std::string> allModule;
  for (unsigned int index = 0; index < 1000; ++index) allModule.push_back("ME " + std::to_string(index));
  // The index 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to 32 bits. In the
  // oversize row the repeated version line has 14 bytes, so dividing the limit by 14 and adding 10
  // goes past it, with the one record in front where it is still read.
  return {
      {"empty file", "", {}, ""},
      {"version line only", "fileVersion,1\n", {}, ""},
      {"foreign lines", "fileVersion,2\nHELLO\nSM\nSMS\nsms,0,1,0,\n", {}, ""},
      {"truncated last line", "fileVersion,1\nSMS,0,1,0,\nSMS,0,2,0,", {"SM 1"}, ""},
      {"cut inside a line end pair", "SMS,0,1,0," + pdu + "\r", {"SM 1"}, ""},
      {"bad lines among good ones",
       "SMS,0,1,0,\nSMS,0,x,0,\nSMS,1,1,1,\n",
       {"SM 1", "ME 1"},
       "skipping line 2 of /etc/config/known_sms_list: bad index"},
      {"memory 2", "SMS,2,1,0,\n", {}, "bad memory"},
      {"empty memory", "SMS,,1,0,\n", {}, "bad memory"},
      {"no fields", "SMS,\n", {}, "bad memory"},
      {"negative index", "SMS,0,-1,0,\n", {}, "bad index"},
      {"SIM index 1000", "SMS,0,1000,0,\n", {}, "bad index"},
      {"module index 1000", "SMS,1,1000,0,\n", {}, "bad index"},
      {"index past 32 bits", "SMS,1,4294967297,0,\n", {}, "bad index"},
      {"index of 40 digits", "SMS,1," + std::string(40, '9') + ",0,\n", {}, "bad index"},
      {"index with letters", "SMS,0,12abc,0,\n", {}, "bad index"},
      {"hexadecimal index", "SMS,0,0x10,0,\n", {}, "bad index"},
      {"signed index", "SMS,0,+5,0,\n", {}, "bad index"},
      {"index missing", "SMS,0\n", {}, "bad index"},
      {"read flag 2", "SMS,0,1,2,\n", {}, "bad read flag"},
      {"read flag empty", "SMS,0,1,,\n", {}, "bad read flag"},
      {"read flag missing", "SMS,0,1\n", {}, "bad read flag"},
      {"too many fields", "SMS,0,1,0," + pdu + ",00\n", {}, "too many fields"},
      {"leading zeros and blanks", "SMS, 1 ,007, 1 ,\n", {"ME 7"}, ""},
      {"quoted fields", "SMS,\"0\",\"5\",\"1\",\"\"\n", {"SM 5"}, ""},
      {"quote inside the PDU", "SMS,0,5,0,\"00\"\"11\"\n", {"SM 5"}, "unable to parse PDU"},
      {"unterminated quote", "SMS,0,6,1,\"0011\n", {"SM 6"}, "unable to parse PDU"},
      {"PDU that is not hexadecimal", "SMS,0,6,1,ZZ;rm -rf /\n", {"SM 6"}, "unable to parse PDU"},
      {"CR LF line ends", "fileVersion,1\r\nSMS,0,1,0,\r\nSMS,1,2,1," + pdu + "\r\n", {"SM 1", "ME 2"}, ""},
      {"LF CR and lone CR line ends", "SMS,0,1,0,\n\rSMS,0,2,0,\rSMS,0,3,0,\n", {"SM 1", "SM 2", "SM 3"}, ""},
      {"NUL bytes", "\0\0SMS,0,1,0,\n\0SMS,0,2,0,\0\0\nSMS,\0,3,0,\n"s, {"SM 1", "SM 2"}, "bad memory"},
      {"binary garbage", "\xff\xfe\x01SMS,\x01,\n,,,,\n\x80\x80\n\x1b[2J\n", {}, ""},
      {"longest line", longest + "\n", {"SM 1"}, ""},
      {"line one too long",
       longest + "A\nSMS,0,2,0,\n",
       {"SM 2"},
       "skipping line 1 of /etc/config/known_sms_list: line too long"},
      {"very long line then a good one",
       "SMS,0,1,0," + std::string(100000, 'A') + "\nSMS,0,2,0,\n",
       {"SM 2"},
       "line too long"},
      {"long line with CR LF counts as one line",
       std::string(5000, 'x') + "\r\nSMS,9,3,0,\r\nSMS,0,3,0,\r\n",
       {"SM 3"},
       "skipping line 2 of /etc/config/known_sms_list: bad memory"},
      {"no line end at all", std::string(200000, 'x'), {}, "line too long"},
      {"many bad lines", Repeat("SMS,0,x,0,\n", 5000), {}, "SMS Receive: skipped 5000 bad lines of"},
      {"every module place three times", manyPlaces, allModule, "the place is listed before"},
      {"oversize file",
       "SMS,0,1,0,\n" + Repeat("fileVersion,1\n", RxSMSRepository::kMaxListSize / 14 + 10),
       {"SM 1"},
       "bytes; the rest is not read"},
  };
}

class HostileListTest : public SmsStoreTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileListTest, IsReadSafelyAndSavedClean) {
  const HostileCase& c = GetParam();
  WriteAll(kList, c.content);
  const ino_t before = Inode(kList);
  RxSMSRepository store;
  EXPECT_EQ(Places(store), c.places);
  if (!c.printed.empty()) {
    EXPECT_THAT(Printed(), HasSubstr(c.printed));
  }
  const std::string printed = Printed();
  // Bounds the output: the row with 5000 bad lines must not print a message for each of them.
  EXPECT_LE(std::count(printed.begin(), printed.end(), '\n'), 3 * RxSMSRepository::kReportedBadLines + 3)
      << "bad lines past the first few are only counted";
  EXPECT_EQ(Inode(kList), before) << "reading writes nothing";

  // What the store writes back is the list format and nothing else.
  RxSMSPtr message(NewMessage("after"));
  // Forces a save at a place that only the row with a full module memory already uses.
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemoryModule, 999, message.get()));
  const std::string saved = ReadAll(kList);
  // Only hexadecimal digits may follow the read flag, so text from a bad PDU field must not get
  // back into the file.
  const std::regex record("SMS,[01],[0-9]{1,3},[01],[0-9A-Fa-f]*");
  std::istringstream in(saved);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "fileVersion,1");
  size_t records = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    ++records;
  }
  // The message just added makes one record more, except with a full module memory, where place
  // 999 is taken already and the number stays at 1000.
  EXPECT_EQ(records, c.places.size() + (c.places.size() < 1000 ? 1 : 0));
  // A last line without its end is ignored on loading, so the final newline is needed to keep the
  // last record.
  EXPECT_EQ(saved.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Files, HostileListTest, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // everything else is replaced. The cast matters because isalnum is
                           // undefined for negative char values.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Something other than a regular file where the list should be.
TEST_F(SmsStoreTest, AFifoInPlaceOfTheListIsNotWaitedFor) {
  ASSERT_EQ(mkfifo(kList.c_str(), 0600), 0);
  // An open that waits for a peer would hang here for ever.
  alarm(30);
  RxSMSRepository store;
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: /etc/config/known_sms_list is not a regular file\n"));
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: No cached receive SMS exist\n"));
  // A save puts a list in its place.
  RxSMSPtr message(NewMessage("over the fifo"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 0, message.get()));
  // The alarm covers the save too, as opening the FIFO for writing could block just like reading
  // it. Left running, its signal would end the whole test program.
  alarm(0);
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,0,0," + Pdu("over the fifo") + "\n");
}

TEST_F(SmsStoreTest, ADeviceLinkInPlaceOfTheListIsNotRead) {
  // The device never reaches an end of file, so it has to be recognised by its type and not by
  // reading it.
  ASSERT_EQ(symlink("/dev/zero", kList.c_str()), 0);
  RxSMSRepository store;
  EXPECT_THAT(Printed(), HasSubstr("is not a regular file"));
  EXPECT_TRUE(Places(store).empty());
}

TEST_F(SmsStoreTest, ADirectoryInPlaceOfTheListFailsTheSaveCleanly) {
  ASSERT_EQ(mkdir(kList.c_str(), 0700), 0);
  RxSMSRepository store;
  EXPECT_THAT(Printed(), HasSubstr("is not a regular file"));
  RxSMSPtr message(NewMessage("nowhere to go"));
  // The call succeeds although the save behind it fails, because the message is in the store and
  // the change stays pending. A file cannot be renamed over a directory.
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 0, message.get()));
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: unable to save the cached SMS list: unable to replace "
                                   "/etc/config/known_sms_list: "));
  EXPECT_FALSE(Exists(kFresh));
  EXPECT_TRUE(RxSMSPtr(store.GetKnownRxSmsMessage(SmsMemorySIM, 0))) << "the entry stays in the store";
  // Once the way is clear, the next save writes the pending change.
  ASSERT_EQ(rmdir(kList.c_str()), 0);
  // Nothing is stored at place 1, so the result is false, but the call still writes the change
  // left over from the failed save.
  EXPECT_FALSE(store.DeleteRxSms(SmsMemorySIM, 1));
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,0,0," + Pdu("nowhere to go") + "\n");
}

TEST_F(SmsStoreTest, AStaleNewFileOrLinkIsReplaced) {
  // The leftover is a link to a file that does not exist. Opening it for writing would create that
  // file, so the link itself has to be replaced.
  ASSERT_EQ(symlink("/tmp/elsewhere", kFresh.c_str()), 0);
  RxSMSRepository store;
  RxSMSPtr message(NewMessage("fresh"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 0, message.get()));
  EXPECT_FALSE(Exists("/tmp/elsewhere"));
  EXPECT_FALSE(Exists(kFresh));
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,0,0," + Pdu("fresh") + "\n");
}

// A full file system: the new list cannot be written.
class FullDiskTest : public SmsStoreTest {
 protected:
  void SetUp() override {
    // The base has to go first: it creates the directory that the tmpfs is mounted on and removes
    // any old list beneath it.
    SmsStoreTest::SetUp();
    ASSERT_EQ(mount("kv-sms", "/etc/config", "tmpfs", 0, "size=8k,mode=0755"), 0) << strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    // Detaching works even while a process, such as a late sync, still uses the directory. The
    // flag keeps the call away when the mount never came about.
    if (mounted) umount2("/etc/config", MNT_DETACH);
    SmsStoreTest::TearDown();
  }
  bool mounted = false;
};

TEST_F(FullDiskTest, AFailedSaveKeepsThePreviousListAndStaysPending) {
  // Two pages of the tmpfs's two.
  std::string list = "fileVersion,1\n";
  // Just over 6000 bytes need both pages of 4096, which leaves none for the new file that a save
  // writes beside the old one.
  for (unsigned int index = 0; list.size() < 6000; ++index)
    list += "SMS,1," + std::to_string(index) + ",0," + Pdu("filling the disk " + std::to_string(index)) + "\n";
  WriteAll(kList, list);
  // WriteAll does not report a short write, so this makes sure that the list fitted before the
  // test builds on it.
  ASSERT_EQ(ReadAll(kList), list);
  RxSMSRepository store;
  EXPECT_THAT(Printed(), Not(HasSubstr("skipping")));

  RxSMSPtr message(NewMessage("no room"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 0, message.get()));
  EXPECT_THAT(Printed(), HasSubstr("SMS Receive: unable to save the cached SMS list: unable to write "
                                   "/etc/config/known_sms_list.new: "));
  EXPECT_THAT(Printed(), HasSubstr("ASSERT FAILED"));
  EXPECT_EQ(ReadAll(kList), list);
  EXPECT_FALSE(Exists(kFresh));
  // A save that failed must not start a sync; the old list is still the one in place.
  EXPECT_TRUE(SyncCalls(0).empty());

  ASSERT_EQ(mount("kv-sms", "/etc/config", "tmpfs", MS_REMOUNT, "size=64k"), 0) << strerror(errno);
  EXPECT_TRUE(store.SaveRxSMSList());
  const std::string saved = ReadAll(kList);
  EXPECT_THAT(saved, testing::StartsWith("fileVersion,1\nSMS,0,0,0," + Pdu("no room") + "\n"));
  // The file has grown by exactly the one record, so every record loaded from the old list is
  // still there.
  EXPECT_EQ(saved.size(), list.size() + ("SMS,0,0,0," + Pdu("no room") + "\n").size());
}

TEST_F(FullDiskTest, AReadOnlyDirectoryLeavesTheSavePending) {
  ASSERT_EQ(mount("kv-sms", "/etc/config", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  RxSMSRepository store;
  RxSMSPtr message(NewMessage("read only"));
  ASSERT_TRUE(store.AddRxSmsMessage(SmsMemorySIM, 0, message.get()));
  EXPECT_THAT(Printed(), HasSubstr("unable to create /etc/config/known_sms_list.new: Read-only file system"));
  // Asked for directly, the save reports its failure, whereas AddRxSmsMessage above returned true
  // with the change only kept in memory.
  EXPECT_FALSE(store.SaveRxSMSList());
  ASSERT_EQ(mount("kv-sms", "/etc/config", "tmpfs", MS_REMOUNT, nullptr), 0) << strerror(errno);
  EXPECT_TRUE(store.SaveRxSMSList());
  EXPECT_EQ(ReadAll(kList), "fileVersion,1\nSMS,0,0,0," + Pdu("read only") + "\n");
}

TEST_F(SmsStoreTest, ThreadsShareOneStore) {
  RxSMSRepository store;
  constexpr unsigned int kPerThread = 40;
  auto insert = [&store](const std::string& prefix) {
    for (unsigned int i = 0; i < kPerThread; ++i) {
      RxSMSPtr message(NewMessage(prefix + std::to_string(i)));
      // Both threads compete for the lowest free index, so finding it and taking it must be one
      // step, or two messages would get the same place.
      EXPECT_TRUE(store.InsertNewRxSmsMessage(message.get(), SmsMemoryModule, 0));
      bool firstRead = false;
      RxSMSPtr read(store.ReadRxSmsMessage(SmsMemoryModule, message->Index(), firstRead));
      EXPECT_EQ(read.get(), message.get());
      // Each thread reads only the message it has just inserted, so no other read can have come
      // first.
      EXPECT_TRUE(firstRead);
    }
  };
  std::thread a(insert, "a");
  std::thread b(insert, "b");
  a.join();
  b.join();
  unsigned int count = 0, capacity = 0;
  store.GetSmsMapSize(SmsMemoryModule, count, capacity);
  EXPECT_EQ(count, 2 * kPerThread);
  std::unique_ptr<RxSMSMap> map(store.GetRxSmsMap(SmsMemoryModule));
  ASSERT_EQ(map->Messages().size(), 2 * kPerThread);
  // Eighty messages with 79 as the highest index means that 0 to 79 are filled without a gap or a
  // repeat.
  EXPECT_EQ(map->Messages().rbegin()->first, 2 * kPerThread - 1);
  map.reset();

  // Loads the file written by the last of the competing saves, which has to contain the messages
  // of both threads.
  RxSMSRepository reloaded;
  reloaded.GetSmsMapSize(SmsMemoryModule, count, capacity);
  EXPECT_EQ(count, 2 * kPerThread);
}

}  // namespace
