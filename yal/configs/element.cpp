#include "yal/configs/element.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "yal/configs/agent.h"
#include "yal/configs/crc16.h"

namespace yal {
namespace configs {

namespace {

const int max_text = element::value_size - 1;
const int max_key = element::key_size - 1;

// Copies at most max characters of text and a terminator; the bytes
// behind the terminator stay as they were. text may lie inside field.
void copy_text(char* field, const char* text, int max) {
  std::size_t n = strnlen(text, max);
  std::memmove(field, text, n);
  field[n] = '\0';
}

}  // namespace

element::element() : modified_(false), state_(element_unset), agent_(nullptr) {
  std::memset(value_, 0, sizeof value_);
  std::memset(key_, 0, sizeof key_);
  std::memset(saved_, 0, sizeof saved_);
  std::memset(default_, 0, sizeof default_);
}

element::element(agent& a, const char* key, const char* default_value) : element() { insert(a, key, default_value); }

element::element(agent& a, const std::string& key, const std::string& default_value) : element() {
  insert(a, key.c_str(), default_value.c_str());
}

element::~element() {
  if (agent_) agent_->erase(*this);
}

void element::insert(agent& a, const char* key, const char* default_value) {
  if (agent_) return;
  // Taken first: the texts may come from this element's own fields.
  char new_key[key_size];
  char new_default[value_size];
  copy_text(new_key, key, max_key);
  copy_text(new_default, default_value, max_text);
  agent_ = &a;
  set_state(element_unset);
  modified_ = false;
  std::memset(key_, 0, sizeof key_);
  std::memset(saved_, 0, sizeof saved_);
  std::memset(value_, 0, sizeof value_);
  std::memset(default_, 0, sizeof default_);
  copy_text(key_, new_key, max_key);
  copy_text(default_, new_default, max_text);
  reset();
  a.insert(*this);
}

int element::version() const { return agent_ ? agent_->version() : -1; }

bool element::modified() { return modified_; }

bool element::match(const char* key) const { return std::strcmp(key, key_) == 0; }

bool element::validator(const char*) { return true; }

void element::transition(element_state, element_state) {}

unsigned short element::calc_checksum(const char* value) const {
  unsigned short crc = crc16.checksum(key_, std::strlen(key_));
  return crc16.update(crc, value, std::strlen(value));
}

void element::set_key(const char* key) {
  // The agent's set is ordered by key: leave it under the old key and come
  // back under the new one.
  char new_key[key_size];
  copy_text(new_key, key, max_key);
  agent* a = agent_;
  if (a) a->erase(*this);
  std::memset(key_, 0, sizeof key_);
  copy_text(key_, new_key, max_key);
  if (a) a->insert(*this);
}

void element::mark_changed() {
  modified_ = true;
  set_state(std::memcmp(value_, default_, sizeof value_) == 0 ? element_default : element_valid);
}

bool element::set(const char* text) {
  if (std::strcmp(text, value_) == 0) return true;
  if (!validator(text)) return false;
  copy_text(value_, text, max_text);
  modified_ = false;
  set_state(element_valid);
  if (std::strcmp(value_, saved_) == 0) return true;
  mark_changed();
  return true;
}

bool element::formatted_set(const char* format, ...) {
  // Formatted apart first: an argument may be this element's own value.
  char text[value_size];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  copy_text(value_, text, max_text);
  modified_ = false;
  set_state(element_valid);
  if (std::strcmp(value_, saved_) == 0) return true;
  mark_changed();
  return true;
}

int element::update(const char* text, int offset, int max) {
  if (offset > max_text || offset < 0) return 0;
  int limit = max < value_size ? max : value_size;
  int length = static_cast<int>(strnlen(text, value_size));
  int count;
  if (length < limit) {
    for (int p = offset + length; p < limit; ++p) value_[p] = '\0';
    count = length;
  } else {
    count = limit;
  }
  // The value keeps its terminator at position 196.
  if (count > max_text - offset) count = max_text - offset;
  if (count < 0) count = 0;
  std::memcpy(value_ + offset, text, count);
  if (std::memcmp(value_, saved_, sizeof value_) != 0) {
    set_state(element_changed);
    modified_ = true;
  } else {
    set_state(element_valid);
  }
  return count;
}

void element::commit() {
  std::memcpy(saved_, value_, sizeof saved_);
  modified_ = false;
  set_state(element_committed);
}

void element::undo() {
  if (std::memcmp(value_, saved_, sizeof value_) == 0) return;
  std::memcpy(value_, saved_, sizeof value_);
  modified_ = false;
  set_state(element_changed);
}

void element::set_state(element_state s) {
  element_state previous = state_;
  state_ = s;
  if (previous != s) transition(previous, s);
}

bool element::unload(char* buffer, int size) {
  if (size > 0) {
    std::memset(buffer, 0, size);
    std::snprintf(buffer, size, "%-*s %04x %-*s", key_size, key_, static_cast<unsigned int>(get_checksum()), value_size,
                  saved_);
    for (int p = (size - 1 < max_key ? size - 1 : max_key); p >= 0; --p) {
      if (buffer[p] != ' ' && buffer[p] != '\t') break;
      buffer[p] = '\0';
    }
    for (int p = key_size + 6 + static_cast<int>(std::strlen(saved_)); p < size; ++p) buffer[p] = '\0';
  }
  modified_ = false;
  set_state(element_valid);
  return true;
}

bool element::load(const char* record, bool import, bool dry) {
  if (!match(record)) return false;
  if (record[34] != '\0') {
    // The checksum ends at the space of byte 38; the value runs from byte
    // 39 to its first NUL. Both are read within the record whatever it
    // holds.
    char digits[5];
    copy_text(digits, record + 34, 4);
    unsigned short crc = static_cast<unsigned short>(std::strtoul(digits, nullptr, 16) & 0xFFFF);
    char text[value_size];
    copy_text(text, record + 39, max_text);
    if (crc == calc_checksum(text) && validator(text)) {
      if (dry) return true;
      std::memset(value_, 0, sizeof value_);
      copy_text(value_, text, max_text);
      if (!import) {
        std::memset(saved_, 0, sizeof saved_);
        copy_text(saved_, text, max_text);
      }
      modified_ = false;
      if (std::memcmp(value_, saved_, sizeof value_) != 0) {
        modified_ = true;
        set_state(element_changed);
      } else {
        set_state(element_valid);
      }
      return true;
    }
  }
  set_state(element_corrupt);
  return false;
}

void element::show(bool full, std::ostream& out) {
  static const char letters[] = "udvCuc";
  char letter = (state_ >= 0 && state_ < 6) ? letters[state_] : '?';
  out << std::setw(key_size) << key_ << " [" << letter << (modified_ ? "*] " : " ] ") << value_ << '\n';
  if (full) {
    out << std::setw(key_size) << "data"
        << "      " << saved_ << '\n';
    out << std::setw(key_size) << "default"
        << "      " << default_ << '\n';
  }
}

// At most one separator is replaced by a NUL at a time, the one at next
// that ends the current token's text; every later call puts it back first.
// So the walk leaves the value as it found it, unsaved changes included.
char tokenise_element(element& e, char separator, char*& cursor, char*& next, char stop) {
  char* value = e.value_;
  if (!cursor) {
    if (value[0] == '\0') return 0;
    cursor = value;
    next = separator != '\0' ? std::strchr(value, separator) : nullptr;
    char code = value[0];
    if (value[1] != '=') {
      next = nullptr;
      return 0;
    }
    cursor = value + 2;
    if (next && !(stop != '\0' && stop == code)) {
      *next = '\0';
    } else {
      next = nullptr;
    }
    return code;
  }
  if (!next) return 0;
  *next = separator;
  char* token = next + 1;
  next = nullptr;
  if (token[0] == '\0' || token[1] != '=') return 0;
  char code = token[0];
  cursor = token + 2;
  if (stop != '\0' && stop == code) return code;
  next = std::strchr(cursor, separator);
  if (next) *next = '\0';
  return code;
}

}  // namespace configs
}  // namespace yal
