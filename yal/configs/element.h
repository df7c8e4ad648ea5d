#pragma once
// One named text value of the configuration store, with the copy last
// saved to (or read from) a file and a default, and the fixed-size record
// it is stored as.
//
// Record (236 bytes, ASCII):
//   0-32    key, every byte after its last non-blank character NUL
//   33      space
//   34-37   CRC-16 of key and value, 4 lower-case hex digits
//   38      space
//   39-234  the saved copy, NUL-filled
//   235     NUL

#include <iosfwd>
#include <string>

namespace yal {
namespace configs {

class agent;

// Stored as an int so that show() can tell values outside the table.
enum element_state : int {
  element_unset = 0,      // 'u': registered with an empty default
  element_default = 1,    // 'd': changed back to the default
  element_valid = 2,      // 'v': value accepted or equal to the saved copy
  element_corrupt = 3,    // 'C': its record had a bad checksum or value
  element_changed = 4,    // 'u': differs from the saved copy after a load or undo
  element_committed = 5,  // 'c': saved copy taken from the value
};

class element {
 public:
  static const int key_size = 33;     // 32 characters and the terminator
  static const int value_size = 197;  // 196 characters and the terminator
  static const int record_size = 236;

  // Not registered; becomes usable with insert().
  element();
  element(agent& a, const char* key, const char* default_value);
  element(agent& a, const std::string& key, const std::string& default_value);
  // Leaves the agent it is registered with.
  virtual ~element();
  element(const element&) = delete;
  element& operator=(const element&) = delete;

  // Fills the element from a record with its key. import sets the value
  // only, not the saved copy; dry only tells whether it would accept.
  virtual bool load(const char* record, bool import, bool dry);
  // Writes the record of the saved copy into size bytes (236 for a record).
  virtual bool unload(char* buffer, int size);
  virtual bool match(const char* key) const;
  virtual bool modified();
  // Refuses a value that set() and load() must not take; the base takes all.
  virtual bool validator(const char* value);
  // Called on every change of state; the base ignores it.
  virtual void transition(element_state from, element_state to);

  // Registers with a, unless already registered with an agent: clears the
  // texts, takes at most 32 characters of key and 196 of the default, and
  // sets the value to the default.
  void insert(agent& a, const char* key, const char* default_value);

  const char* get() { return value_; }
  const char* peek() const { return value_; }
  const char* key() const { return key_; }
  const char* saved() const { return saved_; }
  const char* default_value() const { return default_; }
  element_state state() const { return state_; }
  // The agent's version, -1 when not registered.
  int version() const;

  // CRC-16 of the key followed by value.
  unsigned short calc_checksum(const char* value) const;
  unsigned short get_checksum() const { return calc_checksum(saved_); }
  // Replaces the key (at most 32 characters); a registered element moves
  // to its new key in the agent's set.
  void set_key(const char* key);

  // Takes text (cut to 196 characters) unless it is the current value or
  // the validator refuses it.
  bool set(const char* text);
  bool formatted_set(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void reset() { set(default_); }
  // Overwrites part of the value from offset; returns the characters written.
  int update(const char* text, int offset, int max);
  int update(const std::string& text, int offset, int max) { return update(text.c_str(), offset, max); }
  void commit();
  void undo();
  void set_state(element_state s);

  void show(bool full, std::ostream& out);

 private:
  friend class agent;
  friend char tokenise_element(element& e, char separator, char*& cursor, char*& next, char stop);

  void mark_changed();

  bool modified_;
  char value_[value_size];
  char key_[key_size];
  char saved_[value_size];
  char default_[value_size];
  element_state state_;
  agent* agent_;
};

// Walks a value made of tokens "<code>=<text>" separated by separator, one
// token per call: start with cursor null and call until the result is 0.
// Each other result is the token's code, cursor then points at its text,
// terminated in place until the next call. A token whose code is stop
// takes the rest of the value. A malformed token ends the walk. The walk
// ends with the value exactly as it was, unsaved changes included, and
// changes neither the modified flag nor the state.
char tokenise_element(element& e, char separator, char*& cursor, char*& next, char stop);

}  // namespace configs
}  // namespace yal
