/*
 * Checks the contract between a module driver and the code that uses it through ModuleIf. Small
 * drivers are put together from the interfaces: a constants class is mixed into the Driver
 * template, and derived drivers add capability mixins. The tests start from a ModuleIf reference,
 * reach a mixin by dynamic_cast, call through it and look at what the driver recorded. A last test
 * deletes a driver through each of its interfaces and counts the destructor runs. Most overrides
 * do nothing but make the classes concrete.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "lmd/lmd-api-module.h"
#include "lmd/module-mixins.h"

namespace {

using namespace kv::lmd;
using namespace kv::lmd::module;

// Constants of a test driver; the VLAN flavour also derives from the VLAN
// mixin, as the Aztech constants do.
class TestConst : public ModuleConstIf {
 public:
  // The endpoints are built from a base address, and the single endpoints are derived from it: the
  // command endpoint checked below is this text with ".ipc" added.
  TestConst() : name_("Test"), endpoints_("ipc:///tmp/test") {}

  const std::string& Name() const override { return name_; }
  const std::string& ShortName() const override { return name_; }
  const std::string& ServiceName() const override { return name_; }
  std::string ObjectName() const override { return name_; }
  const ModuleEndpoints& GetEndpoints() const override { return endpoints_; }
  unsigned int GetCapabilities() const override { return 1025; }
  unsigned int GetMaxPacketIndex() const override { return 1; }
  const std::string& GetUnixPacketInterfaceName() const override { return name_; }
  std::string PhysicalLayerSelectionEnum() const override { return ""; }
  std::string PhysicalLayerSelectTitle(int) const override { return ""; }
  // Empties the caller's vector, so that entries from an earlier call are not taken for parameters
  // of this driver.
  void GetAllPhysicalLayerParameters(int, std::vector<PhysicalLayerParameter>& v) const override {
    v.clear();
  }
  bool ValidatePhysicalLayerParameters(PhysicalLayerSelection, const std::set<int>&,
                                       const std::set<int>&, const std::set<int>&) const override {
    return false;
  }
  // Leaves its output arguments as they were, so a caller sees its own starting values.
  void GetPhysicalLayerDefaults(PhysicalLayerSelection&, std::set<int>&, std::set<int>&,
                                std::set<int>&) const override {}
  void TranslatePhysicalLayerFrom(int, PhysicalLayerSelection&, std::set<int>&, std::set<int>&,
                                  std::set<int>&) const override {}

 private:
  // Four accessors hand out references to this one string, so those references are good only as
  // long as the object lives.
  std::string name_;
  ModuleEndpoints endpoints_;
};

// Brings the VLAN mixin in from the constants side. A Driver built on this class therefore has the
// capability without naming it among its own bases, which is the case that the call test looks at.
class VlanTestConst : public TestConst, public ModuleUsesVlanInterfaceMixin {
 public:
  std::string GetPacketStreamBaseInterfaceName() const override { return "eth1"; }
  // Indices count from 0 and VLAN ids from 1, so index 0 uses id 1.
  unsigned int GetPacketStreamVlanId(unsigned int index) const override { return index + 1; }
  // Joins the two methods above: index 0 gives "eth1", a dot and "1", so "eth1.1".
  std::string GetPacketStreamVlanName(unsigned int index) const override {
    return GetPacketStreamBaseInterfaceName() + "." + std::to_string(GetPacketStreamVlanId(index));
  }
};

// A driver of ModuleIf alone.
template <typename Const>
class Driver : public ModuleIf, public Const {
 public:
  // The driver is its own constants object. Const derives from ModuleConstIf, so the returned
  // reference is to a part of this driver and shares its lifetime.
  const ModuleConstIf& Constants() const override { return *this; }
  // The qualified call goes to the version in Const. A plain Name() would select this override
  // again and recurse without end.
  const std::string& Name() const override { return Const::Name(); }
  void Start() override {}
  void Stop() override {}
  kv::orn::TestResult PostStart(std::string&) override {
    return static_cast<kv::orn::TestResult>(2);
  }
  void SetDebug(bool) override {}
  void DumpState() const override {}
  void ReconnectFd() override {}
  bool NotifyPacketSessionState(unsigned int, bool) override { return false; }
  void SetModuleMode(ModuleMode) override {}
  bool ConfigurePacket(unsigned int, const PacketParameters&) override { return false; }
  bool ConfigurePassthrough(const std::string&, const std::string&) override { return false; }
  // The overloads differ only in the type of the output argument. Each returns false and leaves
  // that argument unwritten, meaning that there is no value.
  bool GetStatistic(Statistic, std::string&) const override { return false; }
  bool GetStatistic(Statistic, unsigned int&) const override { return false; }
  bool GetStatistic(Statistic, int&) const override { return false; }
  bool GetStatistic(Statistic, unsigned long long&) const override { return false; }
  bool GetStatistic(Statistic, float&) const override { return false; }
  bool GetStatistic(Statistic, bool&) const override { return false; }
  int RequestPhysicalLayerStatus() const override { return 0; }
  // Answers with the same state for whatever session index it is given; the key request below does
  // likewise.
  bool RequestDataLinkLayerStatus(unsigned int, kv::orn::service_states& s) const override {
    s = static_cast<kv::orn::service_states>(2);
    return true;
  }
  bool RequestDataLinkLayerKey(unsigned int, kv::orn::interface::interfaces& k) const override {
    k = static_cast<kv::orn::interface::interfaces>(52);
    return true;
  }
  // Sets both outputs, so text left over from an earlier query cannot be paired with the disabled
  // status.
  void RequestModuleStatus(ServiceStatus& status, std::string& text) const override {
    status = ServiceStatusDisabled;
    text.clear();
  }
  bool ConfigurePhysicalLayer(PhysicalLayerSelection, const std::set<int>&, const std::set<int>&,
                              const std::set<int>&) override {
    return false;
  }
};

// A driver with the VDSL capability, as the Triductor driver has.
class VdslDriver : public Driver<TestConst>, public ModuleVDSLMixin {
 public:
  void SetSerial(const std::string& serial) override { serial_ = serial; }
  // Public so that the test can read on the driver what was passed in through the mixin.
  std::string serial_;
};

// A driver with every capability.
class FullDriver : public Driver<TestConst>,
                   public ModuleFastPollMixin,
                   public ModuleVDSLMixin,
                   public ModuleCSDMixin,
                   public ModuleSMSMixin,
                   public ModuleGPSMixin,
                   public ModuleSIMMixin,
                   public ModuleSMSMaxSizeMixin,
                   public ModuleUsesVlanInterfaceMixin {
 public:
  void SetFastPoll(bool) override {}
  void SetSerial(const std::string&) override {}
  // Keeps the numeric value of the speed, so a test can tell that the call arrived and with which
  // argument.
  bool SetBearerService(kv::lmd::utils::threeG::BearerServiceSpeeds speed) override {
    bearer_ = speed;
    return true;
  }
  bool SendSMS(const kv::sms::TxMessage&, bool) override { return false; }
  bool DeleteSMS(kv::sms::SmsMemory, int) override { return false; }
  bool SetServiceCentre(const std::string&, int) override { return false; }
  bool GetServiceCentre(std::string&, int&) override { return false; }
  bool SMSRequest() override { return false; }
  void GetGPSStatus(int&, std::string&) override {}
  void SetGPSDebug(bool) override {}
  void ConfigureGPS(bool, int, bool) override {}
  bool GPSRequest() override { return false; }
  // Reports the absence of a position twice, by the flag and by the return value, and leaves the
  // position itself untouched.
  bool GetGPSPosition(bool& valid, GPSPosition&) override {
    valid = false;
    return false;
  }
  bool GetGPSValues(unsigned int&, unsigned int&, unsigned int&) override { return false; }
  void ConfigureSIM(const std::string&) override {}
  int GetSIMState() override { return 1; }
  unsigned int SMSMaxSize() const override { return 160; }
  // Here the VLAN mixin is a direct base. TestConst does not have it, so the driver holds a single
  // copy and the casts to it are unambiguous.
  std::string GetPacketStreamBaseInterfaceName() const override { return "eth1"; }
  unsigned int GetPacketStreamVlanId(unsigned int index) const override { return index + 1; }
  std::string GetPacketStreamVlanName(unsigned int) const override { return "eth1.1"; }

  // Stays -1 until SetBearerService has run, which keeps a call that never arrived apart from the
  // 71 that the test expects.
  int bearer_ = -1;
};

// An empty type that carries a list of types. Passing an object of it lets Unsound deduce the
// whole pack from one argument.
template <typename... Interfaces>
struct InterfaceList {};

using AllInterfaces = InterfaceList<ModuleIf, ModuleConstIf, ModuleFastPollMixin, ModuleVDSLMixin, ModuleCSDMixin,
                                    ModuleSMSMixin, ModuleGPSMixin, ModuleSIMMixin, ModuleSMSMaxSizeMixin,
                                    ModuleUsesVlanInterfaceMixin>;

// The interfaces of the contract that fail one of: abstract, with a virtual
// destructor (so that a driver found as a capability can be deleted as one).
template <typename... Interfaces>
std::vector<std::string> Unsound(InterfaceList<Interfaces...>) {
  std::vector<std::string> names;
  // Position of the interface being checked, from 0. Elements of a braced list are evaluated left
  // to right, so it follows the order of AllInterfaces. Both branches below advance it by one: a
  // sound interface just increments, an unsound one first stores the old value. If only the third
  // failed, index would pass 0 and 1 and the result would be {"2"}.
  int index = 0;
  (void)std::initializer_list<int>{
      (std::is_abstract<Interfaces>::value && std::has_virtual_destructor<Interfaces>::value
           ? ++index
           : (names.push_back(std::to_string(index++)), 0))...};
  return names;
}

// The command server finds a capability by a cross-cast from ModuleIf; that
// needs every interface polymorphic, and deleting a driver through any of
// them needs its destructor virtual.
TEST(ModuleContract, ACapabilityIsFoundExactlyWhenTheDriverDerivesFromIt) {
  // An empty list means that all interfaces passed. On failure the printed numbers are positions
  // in AllInterfaces, so a new interface has to be added to that list to be checked.
  EXPECT_EQ(Unsound(AllInterfaces()), std::vector<std::string>{}) << "indices in AllInterfaces";
  FullDriver full;
  // The cast has to start from a ModuleIf, as it does for a caller that knows no more than the
  // interface.
  ModuleIf& m = full;
  // Compares addresses and not just for null: the cross-cast must land on the same base subobject
  // that the compiler finds from the full type.
  EXPECT_EQ(dynamic_cast<ModuleSMSMaxSizeMixin*>(&m), static_cast<ModuleSMSMaxSizeMixin*>(&full));
  Driver<TestConst> plain;
  ModuleIf& p = plain;
  // The pointer form of dynamic_cast yields null for a missing capability, so a caller can test
  // for it without catching an exception.
  EXPECT_EQ(dynamic_cast<ModuleVDSLMixin*>(&p), nullptr);
}

TEST(ModuleContract, CallsThroughTheCapabilityReachTheDriver) {
  VdslDriver vdsl;
  ModuleIf& m = vdsl;
  // The reference form throws std::bad_cast when the capability is missing, which googletest
  // reports as a failure of this test.
  dynamic_cast<ModuleVDSLMixin&>(m).SetSerial("S123");
  EXPECT_EQ("S123", vdsl.serial_);

  FullDriver full;
  ModuleIf& f = full;
  EXPECT_TRUE(dynamic_cast<ModuleCSDMixin&>(f).SetBearerService(
      kv::lmd::utils::threeG::BearerV110_9600));
  // BearerV110_9600 has the value 71. Changing the numbering of the enum would fail here.
  EXPECT_EQ(71, full.bearer_);

  // The VLAN mixin of a constants class is reached from the driver too.
  Driver<VlanTestConst> vlan;
  ModuleIf& v = vlan;
  ModuleUsesVlanInterfaceMixin* mixin = dynamic_cast<ModuleUsesVlanInterfaceMixin*>(&v);
  // An ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(nullptr, mixin);
  EXPECT_EQ("eth1.1", mixin->GetPacketStreamVlanName(0));
  EXPECT_EQ("ipc:///tmp/test.ipc", v.Constants().GetEndpoints().CommandEndpoint());
}

// Counts the drivers destroyed.
int destroyed = 0;

// The most derived class of the drivers, so its destructor runs only if a delete through a base
// reaches the real type. Without a virtual destructor in that base the delete would be undefined
// behaviour.
class CountedDriver : public FullDriver {
 public:
  ~CountedDriver() override { ++destroyed; }
};

// A driver is destroyed whole through ModuleIf, its constants or any
// capability it was found by.
TEST(ModuleContract, DestroyedThroughTheInterface) {
  // Pairs an interface with a function that deletes through it. The lambdas capture nothing, so
  // they convert to plain function pointers. Each cast may yield a different address inside the
  // object, and the virtual destructor has to find the whole driver from there.
  struct Way {
    const char* name;
    void (*destroy)(CountedDriver*);
  } ways[] = {
      {"ModuleIf", [](CountedDriver* d) { delete static_cast<ModuleIf*>(d); }},
      {"ModuleConstIf", [](CountedDriver* d) { delete static_cast<ModuleConstIf*>(d); }},
      {"ModuleFastPollMixin", [](CountedDriver* d) { delete static_cast<ModuleFastPollMixin*>(d); }},
      {"ModuleVDSLMixin", [](CountedDriver* d) { delete static_cast<ModuleVDSLMixin*>(d); }},
      {"ModuleCSDMixin", [](CountedDriver* d) { delete static_cast<ModuleCSDMixin*>(d); }},
      {"ModuleSMSMixin", [](CountedDriver* d) { delete static_cast<ModuleSMSMixin*>(d); }},
      {"ModuleGPSMixin", [](CountedDriver* d) { delete static_cast<ModuleGPSMixin*>(d); }},
      {"ModuleSIMMixin", [](CountedDriver* d) { delete static_cast<ModuleSIMMixin*>(d); }},
      {"ModuleSMSMaxSizeMixin", [](CountedDriver* d) { delete static_cast<ModuleSMSMaxSizeMixin*>(d); }},
      {"ModuleUsesVlanInterfaceMixin", [](CountedDriver* d) { delete static_cast<ModuleUsesVlanInterfaceMixin*>(d); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Reset for each way, so that one row's count cannot hide a miss in another.
    destroyed = 0;
    // Ownership passes to destroy, which deletes the driver; nothing else keeps the pointer.
    way.destroy(new CountedDriver);
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
