/*
 * Checks, converts and names the two power enumerations through text tables in which an
 * enumerator's value is its position, so each table must list the texts in enumerator order and
 * without gaps.
 */
#include "lmd/power-supply.h"

namespace kvhw {
namespace powersupply {

namespace {

// Every value with a text is valid.
const char* const kPowerSupplyModeText[] = {"Off", "On", "Floating"};
const char* const kPowerStateText[] = {"Unknown", "Off", "Powering up", "On", "Powering down"};

template <unsigned int N>
bool InTable(const char* const (&)[N], int value) {
  return value >= 0 && static_cast<unsigned int>(value) < N;
}

// Writes the target only after the range check: for a mode, 2 gives PowerSupplyFloating, while 3
// or -1 returns false and leaves the caller's value as it was.
template <typename E, unsigned int N>
bool ConvertByTable(const char* const (&texts)[N], int value, E& target) {
  if (!InTable(texts, value)) return false;
  target = static_cast<E>(value);
  return true;
}

// An enum variable can hold a number outside its table, so the index is checked here too.
template <unsigned int N>
const char* TextOf(const char* const (&texts)[N], int value) {
  return InTable(texts, value) ? texts[value] : "INVALID ENUM";
}

}  // namespace

bool ValidatePowerSupplyMode(int value) { return InTable(kPowerSupplyModeText, value); }
bool ConvertPowerSupplyMode(int value, PowerSupplyMode& mode) {
  return ConvertByTable(kPowerSupplyModeText, value, mode);
}
const char* PowerSupplyModeString(PowerSupplyMode mode) { return TextOf(kPowerSupplyModeText, mode); }

bool ValidatePowerState(int value) { return InTable(kPowerStateText, value); }
bool ConvertPowerState(int value, PowerState& state) {
  return ConvertByTable(kPowerStateText, value, state);
}
const char* PowerStateString(PowerState state) { return TextOf(kPowerStateText, state); }

BasicPowerSupply::~BasicPowerSupply() = default;

MonitoredPowerSupplySupport::~MonitoredPowerSupplySupport() = default;

}  // namespace powersupply
}  // namespace kvhw
