/*
 * Splits a long value over numbered elements and joins it again. finalise() cuts value_ into parts
 * and records their count in the meta element; update() reads that count back, then joins the
 * parts or registers empty ones. Both modes of update() clear value_ first, so text given to set()
 * must go through finalise() before.
 */
#include "yal/configs/long-string.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "yal/configs/agent.h"

namespace yal {
namespace configs {

namespace {

const std::string::size_type part_size = element::value_size - 1;

}  // namespace

long_string::long_string(agent& a, const char* key_base)
    : agent_(a), key_base_(key_base), meta_(a, key_base_ + "meta", std::string()) {}

long_string::~long_string() { delete_parts(); }

std::string long_string::part_key(int i) const { return key_base_ + std::to_string(i); }

// Deleting an element also erases it from the agent, so the agent must outlive this object.
void long_string::delete_parts() {
  for (element* e : parts_) delete e;
  parts_.clear();
}

void long_string::update(bool import) {
  long count = 0;
  char* cursor = nullptr;
  char* next = nullptr;
  while (char code = tokenise_element(meta_, ';', cursor, next, 0)) {
    if (code != 'n') continue;
    errno = 0;
    count = std::strtol(cursor, nullptr, 10);
    if (errno == ERANGE || count < 0) count = -1;
  }
  // The count comes from a file: no more parts than a file can hold.
  if (count < 0 || count > agent_.max_records()) {
    std::cout << "yal-config: " << meta_.key() << ": part count out of range: '" << meta_.peek() << "'" << std::endl;
    count = 0;
  }

  value_.clear();
  for (int i = 0; i < count; ++i) {
    std::string key = part_key(i);
    element* part = agent_.get(key.c_str());
    if (import) {
      if (!part) break;
      value_ += part->peek();
    } else if (!part) {
      // A part the agent already holds is left alone, so repeated calls add no duplicate keys.
      parts_.push_back(new element(agent_, key, std::string()));
    }
  }
}

bool long_string::finalise() {
  // The old parts must leave the agent first, because the new ones reuse their keys.
  delete_parts();
  // Rounds up: 392 characters give 2 parts, 393 give 3, and an empty value gives none.
  std::string::size_type count = (value_.size() + part_size - 1) / part_size;
  for (std::string::size_type i = 0; i < count; ++i) {
    element* part = new element(agent_, part_key(static_cast<int>(i)), std::string());
    parts_.push_back(part);
    part->set(value_.substr(i * part_size, part_size).c_str());
  }
  return meta_.formatted_set("n=%d;", static_cast<int>(count));
}

}  // namespace configs
}  // namespace yal
