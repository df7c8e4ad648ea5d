/*
 * Checks module type numbers against a table before they are converted to the enum.
 */
#include "utils/factory-config.h"

namespace kv {
namespace orn {
namespace FactoryConfig {

namespace {

// Indexed by type number; positions 15 and 16 are false.
constexpr bool kValidModuleTypes[ModuleTypeLast + 1] = {
    true, true, true, true, true, true, true, true, true, true,    // 0..9
    true, true, true, true, true, false, false, true, true, true,  // 10..19
};

}  // namespace

bool ValidateModuleType(int value) {
  // The range tests come first, so the table is not indexed with a negative or too large value.
  return value >= ModuleTypeFirst && value <= ModuleTypeLast && kValidModuleTypes[value];
}

bool ConvertModuleType(int value, ModuleType& type) {
  if (!ValidateModuleType(value)) return false;
  type = static_cast<ModuleType>(value);
  return true;
}

}  // namespace FactoryConfig
}  // namespace orn
}  // namespace kv
