#pragma once
// The power vocabulary of the board-support service: how a supply rail is
// driven and what state a powered device is in.

namespace kvhw {
namespace powersupply {

enum PowerSupplyMode : int {
  PowerSupplyOff = 0,
  PowerSupplyOn = 1,
  PowerSupplyFloating = 2,
};
bool ValidatePowerSupplyMode(int value);
bool ConvertPowerSupplyMode(int value, PowerSupplyMode& mode);
// "Off", "On", "Floating"; else "INVALID ENUM".
const char* PowerSupplyModeString(PowerSupplyMode mode);

enum PowerState : int {
  PowerStateUnknown = 0,
  PowerStateOff = 1,
  PowerStatePoweringUp = 2,
  PowerStateOn = 3,
  PowerStatePoweringDown = 4,
};
bool ValidatePowerState(int value);
bool ConvertPowerState(int value, PowerState& state);
// "Unknown", "Off", "Powering up", "On", "Powering down"; else "INVALID ENUM".
const char* PowerStateString(PowerState state);

// A power supply that can be switched and asked for its state.
class BasicPowerSupply {
 public:
  virtual bool SetMode(PowerSupplyMode mode) = 0;
  virtual PowerSupplyMode Mode() const = 0;
  virtual bool PowerUp() = 0;
  virtual bool PowerDown() = 0;
  virtual PowerState State() const = 0;
  virtual ~BasicPowerSupply();
};

// Told when a monitored power supply changes state.
class MonitoredPowerSupplySupport {
 public:
  virtual void PowerStateChanged(PowerState state) = 0;
  virtual ~MonitoredPowerSupplySupport();
};

}  // namespace powersupply
}  // namespace kvhw
