/*
 * The drivers here do no work of their own. An operation writes its name and arguments into the
 * driver's CallRecord first, and then returns a constant, a refusal or an exception picked by its
 * arguments or by a flag the test has set. A test sends a request, calls Take() on the public
 * record and compares the text, so the spelling of a record line is part of what tests depend on.
 * TestConstants supplies the fixed description a driver hands out through Constants(), and calls
 * to it are not recorded. RecordingDriver adds the mixin operations on top of BareDriver and
 * writes to the same record.
 */
#pragma once
// Module drivers for command-server tests: each operation appends one line
// to a record of calls and answers with fixed, recognisable values.
// RecordingDriver has every capability; BareDriver derives from ModuleIf
// alone. Tests, the fuzz target and the benchmark share them.

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lmd/lmd-api-module.h"
#include "lmd/module-mixins.h"

namespace kvtest {

// The unchanging half of a driver. The name getters that return references point at the member
// string, so what they return is good only while this object lives, which for a driver's constants
// is the life of the driver.
class TestConstants : public kv::lmd::module::ModuleConstIf {
 public:
  // The endpoints come from one fixed address, whatever the name, so two drivers with different
  // names still describe the same endpoints.
  explicit TestConstants(const std::string& name) : name(name), endpoints("ipc:///tmp/kv-test-module") {}

  const std::string& Name() const override { return name; }
  const std::string& ShortName() const override { return name; }
  const std::string& ServiceName() const override { return name; }
  std::string ObjectName() const override { return name; }
  const kv::lmd::ModuleEndpoints& GetEndpoints() const override { return endpoints; }
  // RecordingDriver inherits this 0 as well, since it does not override Constants(). Its extra
  // abilities show only in the mixin classes it derives from.
  unsigned int GetCapabilities() const override { return 0; }
  unsigned int GetMaxPacketIndex() const override { return 1; }
  const std::string& GetUnixPacketInterfaceName() const override { return name; }
  std::string PhysicalLayerSelectionEnum() const override { return ""; }
  std::string PhysicalLayerSelectTitle(int) const override { return ""; }
  // Clearing matters when the caller passes a vector that already has entries: the answer is an
  // empty list, not the old one.
  void GetAllPhysicalLayerParameters(int, std::vector<kv::lmd::PhysicalLayerParameter>& v) const override {
    v.clear();
  }
  bool ValidatePhysicalLayerParameters(kv::lmd::PhysicalLayerSelection, const std::set<int>&, const std::set<int>&,
                                       const std::set<int>&) const override {
    return true;
  }
  // The arguments are left exactly as the caller passed them, here and in the translation below,
  // so the caller must have initialised them.
  void GetPhysicalLayerDefaults(kv::lmd::PhysicalLayerSelection&, std::set<int>&, std::set<int>&,
                                std::set<int>&) const override {}
  void TranslatePhysicalLayerFrom(int, kv::lmd::PhysicalLayerSelection&, std::set<int>&, std::set<int>&,
                                  std::set<int>&) const override {}

 private:
  std::string name;
  kv::lmd::ModuleEndpoints endpoints;
};

// Writes a set as "{1,2,3}", and an empty one as "{}". std::set iterates in ascending order, so
// the text does not depend on the order in which values were inserted.
inline std::string Describe(const std::set<int>& values) {
  std::ostringstream out;
  out << '{';
  // Empty only for the first element, which keeps a comma from appearing before it.
  const char* separator = "";
  for (int v : values) {
    out << separator << v;
    separator = ",";
  }
  out << '}';
  return out.str();
}

// Every field of a packet configuration, in wire order.
inline std::string Describe(const kv::lmd::PacketParameters& p) {
  // The result is one comma-separated string without field names, so a field added or moved here
  // changes the expected text of tests that record ConfigurePacket.
  std::ostringstream out;
  out << p.connectionType << ',' << p.description << ',' << p.vpi << ',' << p.vci << ',' << p.vlanId << ','
      << p.atmServiceCategory << ',' << p.protocol << ',' << p.encapsulation << ',' << p.peakCellRate << ','
      << p.sustainableCellRate << ',' << p.maxBurstSize << ',' << p.atmTrafficValue4 << ',' << p.ipAddressMode << ','
      << p.staticAddress << ',' << p.staticNetmask << ',' << p.staticThirdAddress << ',' << p.dhcpOption << ','
      << p.pppFixedLocalAddress << ',' << p.pppMtu << ',' << p.pppAuthentication << ',' << p.pppUserName << ','
      << p.pppPassword << ',' << p.pppoeServiceName;
  return out.str();
}

// The record of calls, safe to read from another thread than the driver's.
class CallRecord {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // The calls so far, separated by "; ", and forgets them.
  std::string Take() {
    // Copying and clearing happen under one lock. A call added by another thread meanwhile
    // therefore lands either in this answer or in the next, and is neither lost nor reported
    // twice.
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    // The separator goes in front of an entry once there is text before it: "Start" and "Stop"
    // become "Start; Stop", and an empty record gives an empty string.
    for (const std::string& c : calls) all += (all.empty() ? "" : "; ") + c;
    calls.clear();
    return all;
  }

 private:
  std::mutex lock;
  std::vector<std::string> calls;
};

// ModuleIf alone, answering as RecordingDriver does.
class BareDriver : public kv::lmd::module::ModuleIf {
 public:
  // The name goes to the constants alone; Name() reads it back from there, so the two cannot
  // differ.
  explicit BareDriver(const std::string& name = "Test") : constants(name) {}

  const kv::lmd::module::ModuleConstIf& Constants() const override { return constants; }
  const std::string& Name() const override { return constants.Name(); }
  void Start() override { Add("Start"); }
  void Stop() override { Add("Stop"); }
  kv::orn::TestResult PostStart(std::string& text) override {
    Add("PostStart");
    text = "Test Started";
    return kv::orn::TestResultNotKnown;
  }
  // The literal is wrapped in std::string because adding two plain character pointers would not
  // compile.
  void SetDebug(bool debug) override { Add(std::string("SetDebug(") + Bool(debug) + ")"); }
  void DumpState() const override { Add("DumpState"); }
  void ReconnectFd() override { Add("ReconnectFd"); }
  bool NotifyPacketSessionState(unsigned int index, bool up) override {
    Add("NotifyPacketSessionState(" + std::to_string(index) + "," + Bool(up) + ")");
    // Index 0 is the one that succeeds in the operations that take an index. Any other gives a
    // test the refusal path, with the call still recorded.
    return index == 0;
  }
  void SetModuleMode(kv::lmd::ModuleMode mode) override { Add("SetModuleMode(" + std::to_string(mode) + ")"); }
  bool ConfigurePacket(unsigned int index, const kv::lmd::PacketParameters& parameters) override {
    Add("ConfigurePacket(" + std::to_string(index) + "," + Describe(parameters) + ")");
    return index == 0;
  }
  bool ConfigurePassthrough(const std::string& first, const std::string& second) override {
    // Recorded before the throws below, so a test can see that the call reached the driver even
    // when it ended in an exception.
    Add("ConfigurePassthrough(" + first + "," + second + ")");
    if (first == "throw") throw std::runtime_error("driver refused");
    // An int does not derive from std::exception, so a handler for that class misses it and only a
    // catch of int or a catch-all takes it. The text "throw" above covers the ordinary kind.
    if (first == "throw int") throw 7;
    return !first.empty();
  }
  // Statistic 1 is known in every type; 2 also as a 64-bit value.
  bool GetStatistic(kv::lmd::Statistic id, std::string& value) const override {
    // The overloads differ only in the type of value, so each writes its type into the record;
    // that shows which one a request was turned into. On false the value is left untouched.
    Add("GetStatistic string(" + std::to_string(id) + ")");
    if (id != 1) return false;
    value = "VDSL2";
    return true;
  }
  bool GetStatistic(kv::lmd::Statistic id, unsigned int& value) const override {
    Add("GetStatistic uint32(" + std::to_string(id) + ")");
    if (id != 1) return false;
    // Above 2147483647, the largest 32-bit signed value, so passing it through an int on the way
    // would show.
    value = 4000000000u;
    return true;
  }
  bool GetStatistic(kv::lmd::Statistic id, int& value) const override {
    Add("GetStatistic int32(" + std::to_string(id) + ")");
    if (id != 1) return false;
    // Negative, so that treating it as unsigned would show.
    value = -7;
    return true;
  }
  bool GetStatistic(kv::lmd::Statistic id, unsigned long long& value) const override {
    Add("GetStatistic uint64(" + std::to_string(id) + ")");
    // This is 2^32 + 5: cut to 32 bits it would arrive as 5.
    if (id == 1) value = 4294967301ull;
    // Id 2 succeeds in this overload only; the others record the request and return false, so one
    // statistic is available in a single type.
    if (id == 2) value = 200;
    return id == 1 || id == 2;
  }
  bool GetStatistic(kv::lmd::Statistic id, float& value) const override {
    Add("GetStatistic float(" + std::to_string(id) + ")");
    if (id != 1) return false;
    // 12.5 has an exact binary form, so a test can compare it for equality without a tolerance.
    value = 12.5f;
    return true;
  }
  bool GetStatistic(kv::lmd::Statistic id, bool& value) const override {
    Add("GetStatistic bool(" + std::to_string(id) + ")");
    if (id != 1) return false;
    value = true;
    return true;
  }
  int RequestPhysicalLayerStatus() const override {
    Add("RequestPhysicalLayerStatus");
    return 3;
  }
  bool RequestDataLinkLayerStatus(unsigned int index, kv::orn::service_states& state) const override {
    Add("RequestDataLinkLayerStatus(" + std::to_string(index) + ")");
    if (index != 0) return false;
    // The cast fixes the number that a test expects back, independent of the enumerator names. For
    // an index other than 0 the state is not written.
    state = static_cast<kv::orn::service_states>(1);
    return true;
  }
  bool RequestDataLinkLayerKey(unsigned int index, kv::orn::interface::interfaces& key) const override {
    Add("RequestDataLinkLayerKey(" + std::to_string(index) + ")");
    if (index != 0) return false;
    key = static_cast<kv::orn::interface::interfaces>(52);
    return true;
  }
  void RequestModuleStatus(kv::lmd::ServiceStatus& status, std::string& text) const override {
    Add("RequestModuleStatus");
    status = kv::lmd::ServiceStatusUp;
    text = "Up";
  }
  bool ConfigurePhysicalLayer(kv::lmd::PhysicalLayerSelection selection, const std::set<int>& first,
                              const std::set<int>& second, const std::set<int>& third) override {
    Add("ConfigurePhysicalLayer(" + std::to_string(selection) + "," + Describe(first) + "," + Describe(second) +
        "," + Describe(third) + ")");
    // Selection 0 is the refused one; the three sets are recorded but have no influence on the
    // answer.
    return selection != 0;
  }

  // Mutable because the const requests must record too. It is public so that a test can call
  // Take() on it directly.
  mutable CallRecord calls;

 protected:
  static const char* Bool(bool b) { return b ? "true" : "false"; }
  // Const for the sake of the const operations; CallRecord does the locking, so callers need none.
  void Add(const std::string& call) const { calls.Add(call); }

 private:
  TestConstants constants;
};

// Every capability of the command server.
class RecordingDriver : public BareDriver,
                        public kv::lmd::module::ModuleFastPollMixin,
                        public kv::lmd::module::ModuleVDSLMixin,
                        public kv::lmd::module::ModuleCSDMixin,
                        public kv::lmd::module::ModuleSMSMixin,
                        public kv::lmd::module::ModuleGPSMixin,
                        public kv::lmd::module::ModuleSIMMixin {
 public:
  // The mixins are default-constructed, and only the BareDriver part takes the name.
  explicit RecordingDriver(const std::string& name = "Test") : BareDriver(name) {}

  void SetFastPoll(bool on) override { Add(std::string("SetFastPoll(") + Bool(on) + ")"); }
  void SetSerial(const std::string& serial) override { Add("SetSerial(" + serial + ")"); }
  bool SetBearerService(kv::lmd::utils::threeG::BearerServiceSpeeds speed) override {
    Add("SetBearerService(" + std::to_string(speed) + ")");
    // Autobaud is the speed that is refused, which gives a test both answers through the argument
    // alone.
    return speed != kv::lmd::utils::threeG::BearerAutobaud;
  }
  bool SendSMS(const kv::sms::TxMessage& m, bool flag) override {
    std::string destinations;
    // Several destinations are joined with "|", as in "1|2", to keep them apart from the ";"
    // between the other fields.
    for (const std::string& d : m.Destinations()) destinations += (destinations.empty() ? "" : "|") + d;
    Add("SendSMS(" + destinations + ";" + m.Text() + ";" + m.Note() + ";" + Bool(m.StatusReport()) + ";" +
        std::to_string(m.Validity()) + ";" + std::to_string(m.ParameterA()) + ";" + std::to_string(m.ParameterB()) +
        ";" + Bool(flag) + ")");
    // The answer echoes the flag, so the caller chooses success or refusal; the message itself
    // does not affect it.
    return flag;
  }
  bool DeleteSMS(kv::sms::SmsMemory memory, int index) override {
    Add("DeleteSMS(" + std::to_string(memory) + "," + std::to_string(index) + ")");
    // A negative index such as -1 is refused, while 0 and above succeed for whatever memory is
    // named.
    return index >= 0;
  }
  bool SetServiceCentre(const std::string& number, int type) override {
    Add("SetServiceCentre(" + number + "," + std::to_string(type) + ")");
    return !number.empty();
  }
  bool GetServiceCentre(std::string& number, int& type) override {
    Add("GetServiceCentre");
    // The request is recorded even when the answer is unknown, and number and type then keep what
    // the caller had in them.
    if (!serviceCentreKnown) return false;
    number = "+447785016005";
    type = 145;
    return true;
  }
  bool SMSRequest() override {
    Add("SMSRequest");
    return true;
  }
  void GetGPSStatus(int& status, std::string& text) override {
    Add("GetGPSStatus");
    status = 2;
    text = "3D fix";
  }
  void SetGPSDebug(bool debug) override { Add(std::string("SetGPSDebug(") + Bool(debug) + ")"); }
  void ConfigureGPS(bool enable, int value, bool flag) override {
    Add(std::string("ConfigureGPS(") + Bool(enable) + "," + std::to_string(value) + "," + Bool(flag) + ")");
  }
  bool GPSRequest() override {
    Add("GPSRequest");
    // The opposite of SMSRequest's fixed answer, so between them the two requests give a test both
    // results.
    return false;
  }
  // Two satellites, PRN 5 at 30 and PRN 12 at 41, when the fix is known.
  bool GetGPSPosition(bool& valid, kv::lmd::GPSPosition& position) override {
    Add("GetGPSPosition");
    // When the position is unknown, neither valid nor position is written, so the return value
    // must be checked first.
    if (!positionKnown) return false;
    valid = true;
    position.AddSatelliteInformation(5, 30);
    position.AddSatelliteInformation(12, 41);
    return true;
  }
  bool GetGPSValues(unsigned int& first, unsigned int& second, unsigned int& third) override {
    Add("GetGPSValues");
    if (!valuesKnown) return false;
    // Three different numbers, so that swapped outputs would show; 300 also does not fit in one
    // byte.
    first = 1;
    second = 2;
    third = 300;
    return true;
  }
  void ConfigureSIM(const std::string& settings) override { Add("ConfigureSIM(" + settings + ")"); }
  int GetSIMState() override {
    Add("GetSIMState");
    return 4;
  }

  // Set by a test between requests.
  std::atomic<bool> serviceCentreKnown{true};
  // These flags are atomic because the test may set them on one thread while the driver is called
  // on another. All start true, so the refusals have to be asked for.
  std::atomic<bool> positionKnown{true};
  std::atomic<bool> valuesKnown{true};
};

}  // namespace kvtest
