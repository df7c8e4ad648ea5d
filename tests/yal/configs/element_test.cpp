// Configuration elements: the 236-byte record they write and read, their
// states, and how set, update, undo and commit change them.

#include "yal/configs/element.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/config-records.h"
#include "support/temp-dir.h"
#include "yal/configs/agent.h"

namespace {

using yal::configs::agent;
using yal::configs::element;
using yal::configs::element_state;

// The 236 bytes are 39 ahead of the value, 196 for the value and one closing NUL at byte 235.
const int record_size = element::record_size;

// Takes the checksum as given, so a test can build a record whose checksum does not fit its
// contents. good_record works it out from the same key and value instead.
std::string make_record(const std::string& key, const std::string& value, unsigned short crc) {
  return kvtest::MakeRecord(key, value, crc);
}
unsigned short crc_of(const std::string& key, const std::string& value) { return kvtest::RecordCrc(key, value); }
std::string good_record(const std::string& key, const std::string& value) { return kvtest::GoodRecord(key, value); }

// The buffer starts out full of 'X', so a byte that unload leaves unwritten shows up when the
// whole record is compared. The string is built with its length because the record holds NULs
// inside. Calling this also changes the element: it ends up valid and unmodified.
std::string unload(element& e) {
  std::vector<char> buffer(record_size, 'X');
  EXPECT_TRUE(e.unload(buffer.data(), record_size));
  return std::string(buffer.data(), record_size);
}

// The record passed in a heap block of exactly 236 bytes, so that a read
// beyond it is caught by AddressSanitizer.
bool load(element& e, const std::string& record, bool import = false, bool dry = false) {
  std::vector<char> block(record.begin(), record.end());
  return e.load(block.data(), import, dry);
}

// With full set, show adds a line for the saved copy and one for the default.
std::string shown(element& e, bool full = false) {
  std::ostringstream out;
  e.show(full, out);
  return out.str();
}

// Reads the state letter out of the shown line, since it stands two characters after the start of
// " [": 'v' in "key [v*] new". Without a bracket it returns NUL, which no expected letter in the
// state table equals.
char letter(element& e) {
  std::string line = shown(e);
  std::size_t at = line.find(" [");
  return at == std::string::npos ? '\0' : line[at + 2];
}

// Refuses any value containing 'x' and records every state change.
class watched : public element {
 public:
  // Tests build a watched empty and then call insert. Virtual calls made while the base
  // constructor runs would not reach these overrides, so a default given there would bypass both
  // this check and the recording.
  bool validator(const char* value) override { return std::strchr(value, 'x') == nullptr; }
  void transition(element_state from, element_state to) override { changes.emplace_back(from, to); }
  std::vector<std::pair<element_state, element_state>> changes;
};

// Members are built in order of declaration, so dir exists before store takes a path inside it,
// and it outlives store. Elements local to a test body are gone before the fixture is torn down,
// which matters because a destroyed element takes itself out of the agent.
class ElementTest : public ::testing::Test {
 protected:
  ElementTest() : store(dir / "cfg", 3, 50, false, false, false) {}

  kvtest::TempDir dir{"yal-element"};
  agent store;
};

// The agent already holds an element under config-control, so e stays outside its set. Setting,
// committing and unloading e work all the same.
TEST_F(ElementTest, ControlRecordOfVersionOne) {
  element e(store, "config-control", "ver=0");
  ASSERT_TRUE(e.set("ver=1"));
  // The record is written from the saved copy, and commit is what moves the value there. Without
  // it the value field would be empty.
  e.commit();
  std::string r = unload(e);
  EXPECT_EQ(r, make_record("config-control", "ver=1", 0xdfa8));
  // The checksum is stored as four lower-case hexadecimal digits in bytes 34 to 37.
  EXPECT_EQ(r.substr(34, 4), "dfa8");
  EXPECT_EQ(r[235], '\0');
}

TEST_F(ElementTest, KeyOfThirtyTwoCharactersFillsBytesZeroToThirtyOne) {
  const std::string key(32, 'k');
  element e(store, key.c_str(), "");
  ASSERT_TRUE(e.set("v"));
  e.commit();
  std::string r = unload(e);
  EXPECT_EQ(r.substr(0, 32), key);
  // Byte 32 is reserved for the terminator, so even a key of full length ends in NUL.
  EXPECT_EQ(r[32], '\0');
  EXPECT_EQ(r[33], ' ');
  EXPECT_EQ(r, good_record(key, "v"));
}

// A key of 40 characters keeps its first 32 and a default of 250 its first 196. The cut default is
// also what registration puts into the value.
TEST_F(ElementTest, KeysAreCutToThirtyTwoCharactersAndDefaultsTo196) {
  const std::string key(40, 'k');
  const std::string def(250, 'd');
  element e(store, key.c_str(), def.c_str());
  EXPECT_EQ(std::string(e.key()), key.substr(0, 32));
  EXPECT_EQ(std::string(e.default_value()), def.substr(0, 196));
  EXPECT_EQ(std::string(e.peek()), def.substr(0, 196));
}

TEST_F(ElementTest, TrailingBlanksOfTheKeyBecomeNul) {
  element blank(store, "abc \t", "");
  ASSERT_TRUE(blank.set("1"));
  blank.commit();
  std::string r = unload(blank);
  EXPECT_EQ(r.substr(0, 3), "abc");
  // Bytes 3 to 32 are the two blanks, the unused rest of the key field and its terminator, all NUL
  // in the record.
  EXPECT_EQ(r.substr(3, 30), std::string(30, '\0'));

  // Only the element whose key is abc takes the key; the checksum covers
  // the key as the writer held it, blanks included.
  EXPECT_FALSE(load(blank, r));
  EXPECT_EQ(blank.state(), yal::configs::element_valid) << "as unload left it";
  element plain(store, "abc", "");
  EXPECT_FALSE(load(plain, r));
  // Here the key matches, so the load gets as far as the checksum. That was taken over "abc \t"
  // and the value, not over "abc" and the value, and the mismatch marks the element corrupt.
  EXPECT_EQ(plain.state(), yal::configs::element_corrupt);
}

TEST_F(ElementTest, SavedCopyOf196CharactersAndAnEmptyOne) {
  const std::string full(196, 'f');
  element e(store, "long", "");
  ASSERT_TRUE(e.set(full.c_str()));
  e.commit();
  std::string r = unload(e);
  // The value field begins at byte 39, so 196 characters end at byte 234 and leave byte 235 for
  // the NUL.
  EXPECT_EQ(r.substr(39, 196), full);
  EXPECT_EQ(r[235], '\0');

  element empty(store, "empty", "");
  // Nothing was set or committed, so the saved copy is still empty and bytes 39 to 235 are all
  // NUL. The checksum then covers the key alone.
  r = unload(empty);
  EXPECT_EQ(r.substr(39), std::string(197, '\0'));
  EXPECT_EQ(r, good_record("empty", ""));
}

TEST_F(ElementTest, UnloadWritesTheSavedCopyNotTheValue) {
  element e(store, "key", "");
  ASSERT_TRUE(e.set("stored"));
  e.commit();
  ASSERT_TRUE(e.set("pending"));
  // The pending text does not reach the record, yet unload still clears the modified flag and
  // leaves the state valid.
  EXPECT_EQ(unload(e), good_record("key", "stored"));
  EXPECT_FALSE(e.modified());
  EXPECT_EQ(e.state(), yal::configs::element_valid);
}

TEST_F(ElementTest, UnloadIntoASmallBufferStaysInside) {
  element e(store, "a-key-of-some-length", "");
  ASSERT_TRUE(e.set("value"));
  e.commit();
  // The sizes stop at different places in the record: nothing, inside the 20-character key, right
  // after the key's terminator, right after the checksum and one byte into the value. A cut record
  // still counts as success.
  for (int size : {0, 1, 10, 33, 38, 40}) {
    // The block has exactly the size passed on, so a write past it is caught by AddressSanitizer.
    // For size 0 one byte is allocated, because data() of an empty vector may be null.
    std::vector<char> block(size > 0 ? size : 1);
    EXPECT_TRUE(e.unload(block.data(), size));
  }
}

TEST_F(ElementTest, RecordsRoundTrip) {
  const std::vector<std::string> values = {
      "", "x", "e=1;t=30;a=0", "l=1;a=192.168.1.1;p=4001", std::string(196, 'z'), "\x7f\x80\xff high", "  spaced  "};
  // Unlike those of a key, the blanks around a value survive, and so do bytes above 0x7f. For the
  // empty string set finds the current value and returns true without doing anything.
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    element writer(store, "round", "");
    ASSERT_TRUE(writer.set(value.c_str()));
    writer.commit();
    std::string r = unload(writer);
    EXPECT_EQ(r, good_record("round", value));

    // The reader starts from a different default, so finding the value in it shows that the load
    // replaced what was there. Its key is taken by the writer, which keeps it out of the agent but
    // does not hinder loading.
    element reader(store, "round", "something");
    ASSERT_TRUE(load(reader, r));
    EXPECT_EQ(std::string(reader.peek()), value);
    EXPECT_EQ(std::string(reader.saved()), value);
    EXPECT_FALSE(reader.modified());
    EXPECT_EQ(reader.state(), yal::configs::element_valid);
  }
}

// The record is passed by value, so the caller's string stays as it was.
std::string with_byte(std::string r, int at, char c) {
  r[at] = c;
  return r;
}

std::string with_upper_case_checksum(std::string r) {
  // The cast keeps toupper defined for bytes that are negative as plain char. Digits 0 to 9 pass
  // through unchanged.
  for (int i = 34; i < 38; ++i) r[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(r[i])));
  return r;
}

// Bytes that the key and the value do not reach.
std::string with_padding_garbage(std::string r) {
  // With key "key" and value "new" the texts end at the NULs in bytes 3 and 42. Bytes 20, 200 and
  // 235 lie behind them, outside what is compared and summed.
  r[20] = 'k';
  r[200] = 'p';
  r[235] = 'q';
  return r;
}

// The record comes from a function, so it is built when the loop reaches its case. The fields from
// state on describe the element after the load.
struct load_case {
  const char* name;
  std::function<std::string()> record;
  bool import;
  bool dry;
  bool accepted;
  element_state state;
  const char* value;
  const char* saved;
  bool modified;
};

TEST_F(ElementTest, LoadCases) {
  // A record for another key leaves the element untouched. Once the key matches, a bad checksum or
  // a refused value marks it corrupt, and a bad checksum does so even in a dry run. An accepted
  // dry load changes nothing. An import fills the value but not the saved copy, so "new" over
  // "old" is changed and modified, while importing "old" again is valid and unmodified.
  const load_case cases[] = {
      {"another key", [] { return good_record("other", "new"); }, false, false, false, yal::configs::element_valid,
       "old", "old", false},
      {"key is a prefix", [] { return good_record("ke", "new"); }, false, false, false, yal::configs::element_valid,
       "old", "old", false},
      {"checksum field empty", [] { return with_byte(good_record("key", "new"), 34, '\0'); }, false, false, false,
       yal::configs::element_corrupt, "old", "old", false},
      {"wrong checksum", [] { return make_record("key", "new", crc_of("key", "new") ^ 1); }, false, false, false,
       yal::configs::element_corrupt, "old", "old", false},
      {"checksum of another key", [] { return make_record("key", "new", crc_of("kez", "new")); }, false, false, false,
       yal::configs::element_corrupt, "old", "old", false},
      {"value changed behind the checksum", [] { return with_byte(good_record("key", "new"), 40, 'E'); }, false, false,
       false, yal::configs::element_corrupt, "old", "old", false},
      {"validator refuses", [] { return good_record("key", "xyz"); }, false, false, false,
       yal::configs::element_corrupt, "old", "old", false},
      {"good record", [] { return good_record("key", "new"); }, false, false, true, yal::configs::element_valid, "new",
       "new", false},
      {"upper-case checksum digits", [] { return with_upper_case_checksum(good_record("key", "new")); }, false, false,
       true, yal::configs::element_valid, "new", "new", false},
      {"padding behind key and value ignored", [] { return with_padding_garbage(good_record("key", "new")); }, false,
       false, true, yal::configs::element_valid, "new", "new", false},
      {"import of another value", [] { return good_record("key", "new"); }, true, false, true,
       yal::configs::element_changed, "new", "old", true},
      {"import of the saved value", [] { return good_record("key", "old"); }, true, false, true,
       yal::configs::element_valid, "old", "old", false},
      {"dry good record", [] { return good_record("key", "new"); }, false, true, true, yal::configs::element_valid,
       "old", "old", false},
      {"dry import", [] { return good_record("key", "new"); }, true, true, true, yal::configs::element_valid, "old",
       "old", false},
      {"dry wrong checksum", [] { return make_record("key", "new", 0); }, false, true, false,
       yal::configs::element_corrupt, "old", "old", false},
      {"no NUL anywhere", [] { return std::string(record_size, 'A'); }, false, false, false,
       yal::configs::element_valid, "old", "old", false},
      {"right key, no NUL behind it", [] { return std::string("key", 4) + std::string(record_size - 4, 'A'); }, false,
       false, false, yal::configs::element_corrupt, "old", "old", false},
  };
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.name);
    watched e;
    e.insert(store, "key", "");
    // Value and saved copy both start as "old" in a valid, unmodified element, so whatever a load
    // touches stands out against this.
    ASSERT_TRUE(load(e, good_record("key", "old")));
    ASSERT_EQ(e.state(), yal::configs::element_valid);
    EXPECT_EQ(load(e, c.record(), c.import, c.dry), c.accepted);
    EXPECT_EQ(e.state(), c.state);
    EXPECT_STREQ(e.peek(), c.value);
    EXPECT_STREQ(e.saved(), c.saved);
    EXPECT_EQ(e.modified(), c.modified);
  }
}

TEST_F(ElementTest, ValueOf196CharactersWithGarbageInTheLastByte) {
  // Byte 235 should be NUL; when it is not, the value still ends at 196.
  const std::string value(196, 'v');
  std::string r = good_record("key", value);
  r[235] = 'G';
  element e(store, "key", "");
  // The checksum was taken over the 196 characters, so a load that read on into the 'G' would
  // compute another sum and refuse the record.
  ASSERT_TRUE(load(e, r));
  EXPECT_EQ(std::string(e.peek()), value);
}

TEST_F(ElementTest, DryLoadAnswersAsARealLoadWould) {
  const std::string records[] = {good_record("key", "new"), make_record("key", "new", 1), good_record("key", "xx"),
                                 good_record("other", "new")};
  // One record is acceptable, one has a wrong checksum, one fails the validator and one belongs to
  // another key.
  for (const std::string& r : records) {
    watched dry;
    dry.insert(store, "key", "");
    watched real;
    real.insert(store, "key", "");
    bool would = load(dry, r, false, true);
    EXPECT_EQ(would, load(real, r));
    // A refused dry load may still mark the element corrupt, so the check for an untouched element
    // is limited to accepted records.
    if (would) {
      EXPECT_STREQ(dry.peek(), "");
      EXPECT_EQ(dry.state(), yal::configs::element_unset);
    }
  }
}

// One row of the state table: what an operation leaves behind.
struct state_case {
  const char* name;
  std::function<void(element&)> act;
  element_state state;
  char letter;
  bool modified;
};

TEST_F(ElementTest, StateTable) {
  // Each row starts from an element with an empty default, hence unset with value and saved copy
  // both empty. The letter 'u' stands for both unset and changed, so it cannot replace the check
  // of the state. Modified follows the comparison with the saved copy rather than the state: set
  // gives a valid element that is modified, and undo a changed one that is not.
  const state_case cases[] = {
      {"registered with an empty default", [](element&) {}, yal::configs::element_unset, 'u', false},
      {"set to a new value", [](element& e) { e.set("new"); }, yal::configs::element_valid, 'v', true},
      {"set back to the saved copy",
       [](element& e) {
         e.set("new");
         e.commit();
         e.set("other");
         e.set("new");
       },
       yal::configs::element_valid, 'v', false},
      {"loaded from a record", [](element& e) { load(e, good_record("key", "r")); }, yal::configs::element_valid, 'v',
       false},
      {"record with a bad checksum", [](element& e) { load(e, make_record("key", "r", 0)); },
       yal::configs::element_corrupt, 'C', false},
      {"imported value", [](element& e) { load(e, good_record("key", "r"), true); }, yal::configs::element_changed, 'u',
       true},
      {"undone",
       [](element& e) {
         e.set("new");
         e.undo();
       },
       yal::configs::element_changed, 'u', false},
      {"updated away from the saved copy", [](element& e) { e.update("up", 0, 197); }, yal::configs::element_changed,
       'u', true},
      {"updated to the saved copy",
       [](element& e) {
         e.set("ab");
         e.commit();
         // The text matches the saved copy again, so update yields valid here, where text that
         // differs from it yields changed.
         e.update("ab", 0, 197);
       },
       yal::configs::element_valid, 'v', false},
      {"unloaded",
       [](element& e) {
         e.set("new");
         unload(e);
       },
       yal::configs::element_valid, 'v', false},
      {"committed",
       [](element& e) {
         e.set("new");
         e.commit();
       },
       yal::configs::element_committed, 'c', false},
      {"state beyond the table", [](element& e) { e.set_state(static_cast<element_state>(6)); },
       static_cast<element_state>(6), '?', false},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    element e(store, "key", "");
    c.act(e);
    EXPECT_EQ(e.state(), c.state);
    EXPECT_EQ(letter(e), c.letter);
    EXPECT_EQ(e.modified(), c.modified);
  }
}

TEST_F(ElementTest, RegistrationSetsTheDefault) {
  // The default goes into the value but not the saved copy, so "dflt" against "" counts as
  // modified. The empty default below equals the empty saved copy, and that element stays unset.
  element with(store, "with", "dflt");
  EXPECT_STREQ(with.peek(), "dflt");
  EXPECT_STREQ(with.saved(), "");
  EXPECT_TRUE(with.modified());
  EXPECT_EQ(with.state(), yal::configs::element_default);
  EXPECT_EQ(letter(with), 'd');

  element without(store, "without", "");
  EXPECT_STREQ(without.peek(), "");
  EXPECT_FALSE(without.modified());
  EXPECT_EQ(without.state(), yal::configs::element_unset);
}

TEST_F(ElementTest, SetBackToTheDefaultAfterACommit) {
  element e(store, "key", "dflt");
  e.set("other");
  e.commit();
  ASSERT_TRUE(e.set("dflt"));
  // The state tells that the value equals the default, while modified compares it with the saved
  // copy "other", so both hold at once.
  EXPECT_EQ(e.state(), yal::configs::element_default);
  EXPECT_TRUE(e.modified());
}

TEST_F(ElementTest, TransitionsAreReportedOnlyOnChange) {
  watched e;
  e.insert(store, "key", "dflt");
  using change = std::pair<element_state, element_state>;
  // Registration passes through valid on its way to default, so two changes are reported.
  EXPECT_EQ(e.changes, (std::vector<change>{{yal::configs::element_unset, yal::configs::element_valid},
                                            {yal::configs::element_valid, yal::configs::element_default}}));
  e.changes.clear();
  EXPECT_TRUE(e.set("dflt")) << "the current value";
  e.set_state(yal::configs::element_default);
  EXPECT_TRUE(e.changes.empty());
  EXPECT_TRUE(e.modified());
}

TEST_F(ElementTest, SetOfTheCurrentValueChangesNothing) {
  element e(store, "key", "");
  e.set("v");
  // Corrupt is forced as a marker: a set that did its work would turn it to valid, so its survival
  // shows that set returned early.
  e.set_state(yal::configs::element_corrupt);
  EXPECT_TRUE(e.set("v"));
  EXPECT_EQ(e.state(), yal::configs::element_corrupt);
  EXPECT_TRUE(e.modified());
}

TEST_F(ElementTest, FormattedSetOfTheSameTextIsNotSkipped) {
  element e(store, "key", "");
  e.set("n=2;");
  e.set_state(yal::configs::element_corrupt);
  // The formatted text is stored without the comparison that lets set return early, so the state
  // moves from corrupt to valid even though the text is the same.
  EXPECT_TRUE(e.formatted_set("n=%d;", 2));
  EXPECT_EQ(e.state(), yal::configs::element_valid);
  EXPECT_TRUE(e.modified());

  e.commit();
  EXPECT_TRUE(e.formatted_set("n=%d;", 2));
  EXPECT_EQ(e.state(), yal::configs::element_valid);
  EXPECT_FALSE(e.modified()) << "equal to the saved copy";
}

TEST_F(ElementTest, FormattedSetCutsAndMayUseTheOwnValue) {
  element e(store, "key", "");
  EXPECT_TRUE(e.formatted_set("%s", std::string(300, 'w').c_str()));
  EXPECT_EQ(std::string(e.peek()), std::string(196, 'w'));
  EXPECT_STREQ(e.key(), "key");
  e.set("abc");
  // The arguments point into the value that is about to be replaced, so the text has to be
  // complete before the value is overwritten. Formatting in place would destroy "abc" while it is
  // still being read.
  EXPECT_TRUE(e.formatted_set("%s-%s", e.peek(), e.peek()));
  EXPECT_STREQ(e.peek(), "abc-abc");
}

TEST_F(ElementTest, LongTextIsCutAndTheKeyKept) {
  element e(store, "key", "");
  const std::string text(300, 'L');
  ASSERT_TRUE(e.set(text.c_str()));
  EXPECT_EQ(std::string(e.peek()), text.substr(0, 196));
  EXPECT_STREQ(e.key(), "key");
  // Source and destination overlap here. Starting 10 characters in, 196 - 10 = 186 remain.
  EXPECT_TRUE(e.set(e.peek() + 10)) << "a text taken from the value itself";
  EXPECT_EQ(std::string(e.peek()), text.substr(0, 186));
}

TEST_F(ElementTest, ValidatorRefusesInSetAndReset) {
  watched e;
  e.insert(store, "key", "");
  e.set("fine");
  // A refused text leaves the previous value standing, whereas a refused default has nothing
  // before it to fall back on.
  EXPECT_FALSE(e.set("xxx"));
  EXPECT_STREQ(e.peek(), "fine");

  watched refused;
  refused.insert(store, "other", "has x");
  EXPECT_STREQ(refused.peek(), "") << "a refused default leaves the value empty";
  EXPECT_EQ(refused.state(), yal::configs::element_unset);
}

// written is the count update returns, and value is what peek shows up to the first NUL.
struct update_case {
  const char* text;
  int offset;
  int max;
  int written;
  const char* value;
};

TEST_F(ElementTest, UpdateCases) {
  // max works in two ways: it limits how many characters are written, and clearing stops before
  // that position. With "XYZ" at 1 and max 2, X and Y land on 1 and 2 and nothing is cleared. An
  // empty text writes nothing but still clears from the offset, which cuts the value to "abcd".
  const update_case cases[] = {
      {"XY", 2, 197, 2, "abXY"},        // the rest of the value cleared
      {"XY", 2, 3, 2, "abXYefgh"},      // nothing to clear below position 3
      {"XY", 2, 6, 2, "abXY"},          // cleared from 4 to 6: gh left behind the NUL
      {"XYZ", 1, 2, 2, "aXYdefgh"},     // at most max characters
      {"XY", 197, 197, 0, "abcdefgh"},  // offset beyond the value
      {"XY", -1, 197, 0, "abcdefgh"},  {"XY", 3, -5, 0, "abcdefgh"}, {"", 4, 197, 0, "abcd"},
  };
  for (const update_case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.offset) + " max " + std::to_string(c.max));
    element e(store, "key", "");
    e.set("abcdefgh");
    EXPECT_EQ(e.update(c.text, c.offset, c.max), c.written);
    EXPECT_STREQ(e.peek(), c.value);
  }
}

TEST_F(ElementTest, UpdateNeverReachesTheTerminator) {
  element e(store, "key", "");
  e.set(std::string(196, 'a').c_str());
  // Positions 190 to 195 take six of the 20 characters, and position 196 belongs to the
  // terminator. Offset 196 therefore has no room at all, and a max of 500 is held to 196.
  EXPECT_EQ(e.update(std::string(20, 'B'), 190, 197), 6);
  EXPECT_EQ(std::string(e.peek()), std::string(190, 'a') + "BBBBBB");
  EXPECT_EQ(e.update("C", 196, 197), 0);
  EXPECT_EQ(std::strlen(e.peek()), 196u);
  EXPECT_EQ(e.update(std::string(300, 'D'), 0, 500), 196);
  EXPECT_EQ(std::string(e.peek()), std::string(196, 'D'));
}

TEST_F(ElementTest, UpdateLeavesGapsBehindAShortValue) {
  element e(store, "key", "");
  e.set("ab");
  // Z lands at position 5 while positions 2 to 4 stay NUL. The character counts as written and the
  // state becomes changed, though peek reads the same text as before.
  EXPECT_EQ(e.update("Z", 5, 197), 1);
  EXPECT_STREQ(e.peek(), "ab") << "the value still ends at its first NUL";
  EXPECT_EQ(e.state(), yal::configs::element_changed);
}

TEST_F(ElementTest, CommitAndUndo) {
  watched e;
  e.insert(store, "key", "");
  e.set("one");
  e.commit();
  EXPECT_STREQ(e.saved(), "one");
  EXPECT_EQ(e.state(), yal::configs::element_committed);

  e.changes.clear();
  e.undo();
  // Value and saved copy are equal after the commit, so undo returns without a transition and the
  // state stays committed.
  EXPECT_TRUE(e.changes.empty()) << "nothing to undo";

  e.set("two");
  e.undo();
  EXPECT_STREQ(e.peek(), "one");
  EXPECT_FALSE(e.modified());
  // Undo restores the text but not the earlier state: the element was committed with "one" and is
  // now changed.
  EXPECT_EQ(e.state(), yal::configs::element_changed);
}

TEST_F(ElementTest, ShowLines) {
  element e(store, "serserverttyS0net", "");
  e.set("l=1");
  e.commit();
  e.set("l=0");
  // The key is right-aligned in 33 columns, so its 17 characters get 16 blanks in front. The star
  // marks a modified value and turns into a blank after the commit.
  EXPECT_EQ(shown(e), std::string(33 - 17, ' ') + "serserverttyS0net [v*] l=0\n");
  // "data" after 29 blanks and "default" after 26 also end at column 33. The six blanks behind
  // them match the width of " [v*] ", which lines the values up.
  EXPECT_EQ(shown(e, true), std::string(33 - 17, ' ') + "serserverttyS0net [v*] l=0\n" + std::string(29, ' ') +
                                "data      l=1\n" + std::string(26, ' ') + "default      \n");
  e.commit();
  EXPECT_EQ(shown(e), std::string(16, ' ') + "serserverttyS0net [c ] l=0\n");
}

TEST_F(ElementTest, ChecksumsUseTheOwnKey) {
  element e(store, "config-control", "");
  // Only the value is passed in. The element puts its own key in front, so the sum runs over
  // "config-controlver=1".
  EXPECT_EQ(e.calc_checksum("ver=1"), 0xdfa8);
  e.set("ver=1");
  e.commit();
  EXPECT_EQ(e.get_checksum(), 0xdfa8);
}

TEST_F(ElementTest, VersionComesFromTheAgent) {
  element alone;
  // Without an agent there is no version to ask for, and -1 says so. With one, the number is read
  // from the current value of config-control, so no commit is needed for 12 to appear.
  EXPECT_EQ(alone.version(), -1);
  element e(store, "key", "");
  EXPECT_EQ(e.version(), 0);
  store.get("config-control")->set("ver=12");
  EXPECT_EQ(e.version(), 12);
}

TEST_F(ElementTest, SecondInsertIsIgnored) {
  element e(store, "first", "one");
  // The whole call is dropped: the key stays, and nothing is registered under the new one.
  e.insert(store, "second", "two");
  EXPECT_STREQ(e.key(), "first");
  EXPECT_EQ(store.get("second"), nullptr);
}

TEST_F(ElementTest, SetKeyMovesTheElementInTheAgent) {
  int lines = store.get_lines();
  element* e = new element(store, "zz", "1");
  element other(store, "mm", "");
  // Going from zz to aa passes mm in key order, so the entry has to be moved, not just renamed.
  // The later delete must also find it under the new key.
  e->set_key("aa");
  EXPECT_EQ(store.get("aa"), e);
  EXPECT_EQ(store.get("zz"), nullptr);
  delete e;
  EXPECT_EQ(store.get("aa"), nullptr);
  EXPECT_EQ(store.get("mm"), &other);
  // Two elements were added and one deleted, which leaves one more line than at the start.
  EXPECT_EQ(store.get_lines(), lines + 1);
}

TEST_F(ElementTest, ElementWithATakenKeyLeavesTheOtherAlone) {
  element first(store, "same", "1");
  {
    // The inner block ends the life of second before the last check. Its destructor must not
    // remove the entry under "same", which belongs to first.
    element second(store, "same", "2");
    EXPECT_EQ(store.get("same"), &first);
  }
  EXPECT_EQ(store.get("same"), &first) << "the duplicate was never in the set";
}

}  // namespace
