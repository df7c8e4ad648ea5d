#pragma once
// Optional capabilities of a module driver. A driver has a capability
// exactly when its class derives from the mixin; the command server finds
// it with dynamic_cast from ModuleIf and answers the command itself when
// the cast fails.

#include <string>

#include "lmd/gps-position.h"
#include "lmd/lmd-3g.h"
#include "lmd/sms-parser.h"
#include "lmd/sms-tx.h"

namespace kv {
namespace lmd {
namespace module {

// Command 23.
class ModuleFastPollMixin {
 public:
  virtual void SetFastPoll(bool on) = 0;
  virtual ~ModuleFastPollMixin();
};

// Command 24.
class ModuleVDSLMixin {
 public:
  virtual ~ModuleVDSLMixin();
  virtual void SetSerial(const std::string& serial) = 0;
};

// Command 25.
class ModuleCSDMixin {
 public:
  virtual ~ModuleCSDMixin();
  virtual bool SetBearerService(kv::lmd::utils::threeG::BearerServiceSpeeds speed) = 0;
};

// Commands 26 to 30.
class ModuleSMSMixin {
 public:
  virtual ~ModuleSMSMixin();
  virtual bool SendSMS(const kv::sms::TxMessage& message, bool flag) = 0;
  virtual bool DeleteSMS(kv::sms::SmsMemory memory, int index) = 0;
  virtual bool SetServiceCentre(const std::string& number, int type) = 0;
  virtual bool GetServiceCentre(std::string& number, int& type) = 0;
  virtual bool SMSRequest() = 0;
};

// Commands 31 to 36.
class ModuleGPSMixin {
 public:
  virtual ~ModuleGPSMixin();
  virtual void GetGPSStatus(int& status, std::string& text) = 0;
  virtual void SetGPSDebug(bool debug) = 0;
  virtual void ConfigureGPS(bool enable, int value, bool flag) = 0;
  virtual bool GPSRequest() = 0;
  virtual bool GetGPSPosition(bool& valid, GPSPosition& position) = 0;
  virtual bool GetGPSValues(unsigned int& first, unsigned int& second, unsigned int& third) = 0;
};

// Commands 37 and 38.
class ModuleSIMMixin {
 public:
  virtual ~ModuleSIMMixin();
  virtual void ConfigureSIM(const std::string& settings) = 0;
  virtual int GetSIMState() = 0;
};

// The largest SMS text the module takes.
class ModuleSMSMaxSizeMixin {
 public:
  virtual ~ModuleSMSMaxSizeMixin();
  virtual unsigned int SMSMaxSize() const = 0;
};

// Drivers whose packet streams run on VLAN interfaces over a base
// interface.
class ModuleUsesVlanInterfaceMixin {
 public:
  virtual std::string GetPacketStreamBaseInterfaceName() const = 0;
  virtual unsigned int GetPacketStreamVlanId(unsigned int index) const = 0;
  virtual std::string GetPacketStreamVlanName(unsigned int index) const = 0;
  virtual ~ModuleUsesVlanInterfaceMixin();
};

}  // namespace module
}  // namespace lmd
}  // namespace kv
