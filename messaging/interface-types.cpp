/*
 * Checks and converts interface identifiers: an offset within a class becomes an identifier, and
 * identifiers become integer keys and back, with a few special cases.
 */
#include "messaging/interface-types.h"

#include <iostream>

namespace kv {
namespace orn {
namespace interface {

namespace {

struct InterfaceClass {
  interfaces base;
  unsigned offsets;  // how many identifiers the class has
};

// Class 100 has 101 identifiers: its last one is the first bridge's.
const InterfaceClass kClasses[] = {
    {interfaces_base_15, 5},   {interfaces_base_20, 10},  {interfaces_base_30, 10}, {interfaces_base_40, 10},
    {interfaces_base_52, 8},   {interfaces_base_100, 101}, {interfaces_base_200, 6},
};

}  // namespace

bool InterfaceOffset(interfaces base, unsigned offset, interfaces& id) {
  for (const InterfaceClass& c : kClasses) {
    if (c.base != base) continue;
    // A class with 10 identifiers takes offsets 0 to 9; at 10 the call fails and id keeps its old
    // value.
    if (offset >= c.offsets) return false;
    id = static_cast<interfaces>(static_cast<int>(base) + static_cast<int>(offset));
    return true;
  }
  return false;
}

int UnMapInterfaces(interfaces id) { return id == interfaces_base_100 ? 7 : static_cast<int>(id); }

interfaces ReMapInterfaces(int key, const char* file, const char* function) {
  // Keys 1 and 7 are translated; 8 to 14 are printed as unknown yet still cast unchanged, like the
  // remaining keys.
  if (key == 1) return interfaces_base_40;
  if (key == 7) return interfaces_base_100;
  if (key >= 8 && key <= 14) {
    std::cout << "IFACES: file: " << (file ? file : "") << ", function " << (function ? function : "")
              << " is mapping unknown key " << key << std::endl;
  }
  return static_cast<interfaces>(key);
}

}  // namespace interface
}  // namespace orn
}  // namespace kv
