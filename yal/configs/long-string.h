#pragma once
// A value longer than one element, spread over the elements
// "<key_base>0", "<key_base>1", ... of 196 characters each, with the part
// count in the meta element "<key_base>meta" as "n=<count>;".

#include <string>
#include <vector>

#include "yal/configs/element.h"

namespace yal {
namespace configs {

class agent;

class long_string {
 public:
  long_string(agent& a, const char* key_base);
  // Deletes the part elements; the meta element leaves the agent with it.
  ~long_string();
  long_string(const long_string&) = delete;
  long_string& operator=(const long_string&) = delete;

  // Reads the part count from the meta element. With import, assembles the
  // long value from the parts the agent holds, up to the first missing one;
  // without, registers an element for each part the agent lacks, so that a
  // following read of the agent's file can fill it.
  void update(bool import);
  void import() { update(true); }
  // Replaces the parts with the current long value and sets the meta
  // element to the new count.
  bool finalise();

  const std::string& get() const { return value_; }
  void set(const std::string& value) { value_ = value; }

 private:
  std::string part_key(int i) const;
  void delete_parts();

  agent& agent_;
  std::string key_base_;
  element meta_;
  std::string value_;
  // The part elements this object created, in part order.
  std::vector<element*> parts_;
};

}  // namespace configs
}  // namespace yal
