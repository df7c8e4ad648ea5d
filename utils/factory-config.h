#pragma once
// The module-type number of the board's factory configuration.

namespace kv {
namespace orn {
namespace FactoryConfig {

// Types run from 0 to 19; 15 and 16 are not valid types.
enum ModuleType {
  ModuleTypeFirst = 0,
  ModuleTypeAztechADSL = 9,
  ModuleTypeVSKTriductor = 17,
  ModuleTypeLast = 19,
};

bool ValidateModuleType(int value);
// Stores value into type and returns true when it is a valid type; otherwise
// leaves type alone.
bool ConvertModuleType(int value, ModuleType& type);

}  // namespace FactoryConfig
}  // namespace orn
}  // namespace kv
