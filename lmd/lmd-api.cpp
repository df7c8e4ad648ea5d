/*
 * Checks and converts the integers that stand for enumeration values in module traffic, and
 * implements the value types that travel with them. Conversions go through one of two helpers, a
 * table lookup or a range test, and both write the target only after the value has passed. Two
 * decoders turn msgpack data into values: DecodeCSDControl reads a sequence of objects from a raw
 * buffer, while the PacketParameters converter at the end reads the members of one array by
 * position. Both build their result aside and hand it over last, so failed input leaves the
 * caller's data unchanged. GPSPosition keeps the latest fix together with two clocks, and gathers
 * satellite figures separately until they are reset.
 */
#include "lmd/lmd-api.h"

#include <sys/time.h>

#include <climits>
#include <cstddef>
#include <ctime>
#include <utility>

#include <msgpack.hpp>

#include "lmd/gps-position.h"
#include "lmd/packet-parameters.h"
#include "messaging/msgpack-get-next.h"
#include "messaging/msgpack-wire.h"
#include "utils/kv-assert.h"
#include "utils/uptime-seconds.h"

namespace kv {
namespace lmd {

namespace {

// The valid values of each enumeration, indexed by value; today every value
// of each range is valid.
const bool kServiceStatusValid[] = {true, true, true, true, true};
const bool kModuleModeValid[] = {true, true, true, true};
const bool kPacketLinkConnectionTypeValid[] = {true, true, true};
const bool kPacketModeAuthenticationValid[] = {true, true, true, true, true};
const bool kPhysicalLayerSelectionValid[] = {true, true, true, true, true};
const bool kDSLIPAddressModeValid[] = {true, true};
const bool kModuleNotificationValid[] = {true, true, true, true, true, true, true, true, true};
const bool kCSDControlTxCommandValid[] = {true, true, true};
const bool kCSDControlRxCommandValid[] = {true, true, true};
const bool kGPSFixQualityValid[] = {true, true, true, true, true, true, true, true, true};

// N is deduced from the array, so a table's length is also its upper limit: with two entries, 0
// and 1 can pass and 2 fails. An enumeration that gains a value needs one more entry in its table,
// or the new value is refused.
template <std::size_t N>
bool InTable(const bool (&valid)[N], int value) {
  // The order of the tests matters: the sign is checked before the cast, because a negative int
  // would become a huge size_t, and the index is checked before the table is read.
  return value >= 0 && static_cast<std::size_t>(value) < N && valid[value];
}

// The target is written only on success. Callers rely on this to keep a default, as
// ConvertFixQuality does.
template <typename E, std::size_t N>
bool ConvertByTable(const bool (&valid)[N], int value, E& target) {
  if (!InTable(valid, value)) return false;
  target = static_cast<E>(value);
  return true;
}

// For enumerations too long for a table. Both ends are inclusive and there can be no gaps: each
// number between first and last is accepted.
template <typename E>
bool ConvertByRange(int first, int last, int value, E& target) {
  if (value < first || value > last) return false;
  target = static_cast<E>(value);
  return true;
}

// Splits a packed ddmm.mmmm (or dddmm.mmmm) value. A value that no fix can
// hold (not a number, or beyond any integer) counts as 0 degrees.
void SplitDegreesMinutes(float packed, unsigned int& degrees, float& minutes) {
  long long whole = 0;
  // The comparisons are false for NaN, which therefore stays at 0 degrees. The bounds also keep
  // the cast defined, since converting a float that does not fit in the integer type is undefined
  // behaviour. The integer division then drops the two minute digits.
  if (packed > -1.0e9f && packed < 1.0e9f) whole = static_cast<long long>(packed) / 100;
  degrees = static_cast<unsigned int>(whole);
  // For 4807.5 the integer part is 4807, which divided by 100 gives 48 degrees, and 4807.5 - 4800
  // leaves 7.5 minutes. The three-digit form works alike: 12311.25 gives 123 degrees and 11.25
  // minutes.
  minutes = packed - 100.0f * static_cast<float>(whole);
}

}  // namespace

bool ValidateServiceStatus(int value) { return InTable(kServiceStatusValid, value); }
bool ConvertServiceStatus(int value, ServiceStatus& status) {
  return ConvertByTable(kServiceStatusValid, value, status);
}

std::string ServiceStatusString(ServiceStatus status) {
  // There is no default label, so a compiler can warn when a new status has no case. A number cast
  // from outside the enumeration falls through to the return below.
  switch (status) {
    case ServiceStatusDisabled: return "Disabled";
    case ServiceStatusDown: return "Down";
    case ServiceStatusDownUnableToStart: return "Down, unable to start";
    case ServiceStatusUp: return "Up";
    case ServiceStatusFault: return "Fault";
  }
  return "UNKNOWN";
}

bool ValidateModuleMode(int value) { return InTable(kModuleModeValid, value); }
bool ConvertModuleMode(int value, ModuleMode& mode) {
  return ConvertByTable(kModuleModeValid, value, mode);
}

bool ValidatePacketLinkConnectionType(int value) {
  return InTable(kPacketLinkConnectionTypeValid, value);
}
bool ConvertPacketLinkConnectionType(int value, PacketLinkConnectionType& type) {
  return ConvertByTable(kPacketLinkConnectionTypeValid, value, type);
}

bool ValidatePacketModeAuthentication(int value) {
  return InTable(kPacketModeAuthenticationValid, value);
}
bool ConvertPacketModeAuthentication(int value, PacketModeAuthentication& authentication) {
  return ConvertByTable(kPacketModeAuthenticationValid, value, authentication);
}

bool ValidatePhysicalLayerSelection(int value) {
  return InTable(kPhysicalLayerSelectionValid, value);
}
bool ConvertPhysicalLayerSelection(int value, PhysicalLayerSelection& selection) {
  return ConvertByTable(kPhysicalLayerSelectionValid, value, selection);
}

bool ValidateDSLIPAddressMode(int value) { return InTable(kDSLIPAddressModeValid, value); }
bool ConvertDSLIPAddressMode(int value, DSLIPAddressMode& mode) {
  return ConvertByTable(kDSLIPAddressModeValid, value, mode);
}

bool ValidateModuleNotification(int value) { return InTable(kModuleNotificationValid, value); }
bool ConvertModuleNotification(int value, ModuleNotification& notification) {
  return ConvertByTable(kModuleNotificationValid, value, notification);
}

// Accepts 0 to 38, including the two driver extension numbers. The last command is named both here
// and in ConvertModuleCommand, so a command added after it must change both.
bool ValidateModuleCommand(int value) {
  return value >= ModuleCommandStart && value <= ModuleCommandGetSIMState;
}
bool ConvertModuleCommand(int value, ModuleCommand& command) {
  return ConvertByRange(ModuleCommandStart, ModuleCommandGetSIMState, value, command);
}

bool ValidateStatistic(int value) { return value >= StatisticFirst && value <= StatisticLast; }
bool ConvertStatistic(int value, Statistic& statistic) {
  return ConvertByRange(StatisticFirst, StatisticLast, value, statistic);
}

bool ValidateCSDControlTxCommand(int value) { return InTable(kCSDControlTxCommandValid, value); }
bool ConvertCSDControlTxCommand(int value, CSDControlTxCommand& command) {
  return ConvertByTable(kCSDControlTxCommandValid, value, command);
}

bool ValidateCSDControlRxCommand(int value) { return InTable(kCSDControlRxCommandValid, value); }
bool ConvertCSDControlRxCommand(int value, CSDControlRxCommand& command) {
  return ConvertByTable(kCSDControlRxCommandValid, value, command);
}

bool ValidateGPSFixQualityEnum(int value) { return InTable(kGPSFixQualityValid, value); }
bool ConvertGPSFixQualityEnum(int value, GPSFixQualityEnum& quality) {
  return ConvertByTable(kGPSFixQualityValid, value, quality);
}

GPSFixQualityEnum ConvertFixQuality(int value) {
  // The conversion leaves its target alone on failure, so this initial value is the fallback: 9 or
  // -1 comes back as GPSFixInvalid.
  GPSFixQualityEnum quality = GPSFixInvalid;
  ConvertGPSFixQualityEnum(value, quality);
  return quality;
}

ModuleEndpoints::ModuleEndpoints(const std::string& base)
    : command_(base + ".ipc"), notification_(base + ".notify.ipc") {}

// A null title becomes an empty one, because constructing a std::string from a null pointer is
// undefined.
PhysicalLayerParameter::PhysicalLayerParameter(int value, const char* title)
    : value_(value), title_(title != nullptr ? title : "") {}

CSDControlRx::CSDControlRx() : command_(CSDControlRxDisconnected), value_(0) {}

CSDControlRx::CSDControlRx(CSDControlRxCommand command, const std::string& text, int value)
    : command_(command), text_(text), value_(value) {}

CSDControlRxCommand CSDControlRx::Command() const {
  // The constructor takes the command unchecked, so a number cast from outside the enumeration is
  // caught here, at the time of reading.
  if (!KV_ASSERT(ValidateCSDControlRxCommand(command_))) return CSDControlRxDisconnected;
  return command_;
}

bool DecodeCSDControl(const void* buffer, unsigned int length, CSDControlTxCommand& command,
                      std::string& text) {
  namespace wire = kv::utils::msgpack;
  if (buffer == nullptr) return KV_ASSERT_FAILED();
  const char* data = static_cast<const char*>(buffer);
  // The strict reader takes only the wire forms of this bus and builds an
  // object only once it lies complete in the buffer, so what a peer sends
  // bounds what it allocates.
  std::size_t offset = 0;
  try {
    msgpack::object_handle first;
    int value = 0;
    CSDControlTxCommand decoded;
    // The steps depend on short-circuit order: the object is converted only once it has been read,
    // and decoded is assigned only when the number is a valid command. It is uninitialised before
    // that and must not be used on the failure path.
    if (!wire::ReadObject(data, length, offset, first) || !wire::Convert(first.get(), value) ||
        !ConvertCSDControlTxCommand(value, decoded)) {
      return KV_ASSERT_FAILED();
    }
    std::string number;
    if (decoded == CSDControlTxDial) {
      msgpack::object_handle second;
      // The offset carries on from the end of the first object, so this reads the one that follows
      // it. Answer and hang-up never get here, and anything after their command is not examined.
      if (!wire::ReadObject(data, length, offset, second) || !wire::Convert(second.get(), number)) {
        return KV_ASSERT_FAILED();
      }
    }
    // Both outputs are written only after everything has been decoded. For answer and hang-up
    // number is still empty, which is what clears the text.
    command = decoded;
    text = std::move(number);
    return true;
  } catch (const msgpack::unpack_error&) {
    return KV_ASSERT_FAILED();
  }
}

// These defaults also matter when decoding: a field that a short msgpack array does not reach
// keeps the value it had, which in a fresh object is the one set here.
PacketParameters::PacketParameters()
    : connectionType(PacketLinkConnectionWanted),
      vpi(0),
      vci(0),
      vlanId(0),
      atmServiceCategory(0),
      protocol(1),
      encapsulation(0),
      peakCellRate(0),
      sustainableCellRate(0),
      maxBurstSize(0),
      atmTrafficValue4(0),
      ipAddressMode(DSLIPAddressStatic),
      pppFixedLocalAddress(false),
      pppMtu(0),
      pppAuthentication(PacketModeAuthenticationNone) {}

// Resets the connection, circuit, DHCP and PPP login fields, but leaves ipAddressMode, the three
// static address fields and pppMtu as they were. Since operator== compares those too, two disabled
// objects are equal only if they also agree there.
void PacketParameters::SetToDisabled() {
  connectionType = PacketLinkConnectionNone;
  description.clear();
  vpi = 0;
  vci = 0;
  vlanId = 0;
  atmServiceCategory = 0;
  protocol = 1;
  encapsulation = 0;
  peakCellRate = 0;
  sustainableCellRate = 0;
  maxBurstSize = 0;
  atmTrafficValue4 = 0;
  dhcpOption.clear();
  pppFixedLocalAddress = false;
  pppAuthentication = PacketModeAuthenticationNone;
  pppUserName.clear();
  pppPassword.clear();
  pppoeServiceName.clear();
}

// Covers the same fields as the msgpack converter below. A new field has to be added to both, and
// to the constructor if its type has no default value of its own.
bool PacketParameters::operator==(const PacketParameters& o) const {
  return connectionType == o.connectionType && description == o.description && vpi == o.vpi &&
         vci == o.vci && vlanId == o.vlanId && atmServiceCategory == o.atmServiceCategory &&
         protocol == o.protocol && encapsulation == o.encapsulation &&
         peakCellRate == o.peakCellRate && sustainableCellRate == o.sustainableCellRate &&
         maxBurstSize == o.maxBurstSize && atmTrafficValue4 == o.atmTrafficValue4 &&
         ipAddressMode == o.ipAddressMode && staticAddress == o.staticAddress &&
         staticNetmask == o.staticNetmask && staticThirdAddress == o.staticThirdAddress &&
         dhcpOption == o.dhcpOption && pppFixedLocalAddress == o.pppFixedLocalAddress &&
         pppMtu == o.pppMtu && pppAuthentication == o.pppAuthentication &&
         pppUserName == o.pppUserName && pppPassword == o.pppPassword &&
         pppoeServiceName == o.pppoeServiceName;
}

// An uptime of 0 marks a position that was never set. The lowest SNR starts at INT_MAX so that the
// first satellite's figure replaces it.
GPSPosition::GPSPosition()
    : fixQuality_(GPSFixInvalid),
      reserved_(0),
      setTime_{0, 0},
      setUptime_(0),
      latitudeFlag_(false),
      latitude_(0.0f),
      longitudeFlag_(false),
      longitude_(0.0f),
      reportCount_(0),
      lowestSnr_(INT_MAX),
      highestSnr_(0),
      value_(0) {}

void GPSPosition::Set(GPSFixQualityEnum quality, const std::string& text, int value,
                      float latitude, bool latitudeFlag, float longitude, bool longitudeFlag) {
  fixQuality_ = quality;
  fixText_ = text;
  value_ = value;
  latitude_ = latitude;
  latitudeFlag_ = latitudeFlag;
  longitude_ = longitude;
  longitudeFlag_ = longitudeFlag;
  // Two clocks are kept for two uses: Age subtracts uptimes, while TimeStamp formats the
  // wall-clock time.
  setUptime_ = kv::orn::UptimeSeconds();
  if (gettimeofday(&setTime_, nullptr) != 0) setTime_ = {0, 0};
}

void GPSPosition::AddSatelliteInformation(int prn, int snr) {
  // The insertion happens inside the assertion's argument, so it depends on the macro evaluating
  // it. An entry that is already there fails the assertion and is not replaced, but the lines
  // below still run: reportCount_ counts calls, not distinct satellites.
  KV_ASSERT(satellites_.insert(std::make_pair(prn, snr)).second);
  ++reportCount_;
  if (snr < lowestSnr_) lowestSnr_ = snr;
  if (snr > highestSnr_) highestSnr_ = snr;
}

// Restores the constructor's starting values, so the extremes cover only satellites added since.
// The fix itself and its times are untouched.
void GPSPosition::ResetSatelliteInformation() {
  satellites_.clear();
  reportCount_ = 0;
  lowestSnr_ = INT_MAX;
  highestSnr_ = 0;
}

void GPSPosition::Latitude(unsigned int& degrees, float& minutes, bool& flag) const {
  SplitDegreesMinutes(latitude_, degrees, minutes);
  flag = latitudeFlag_;
}

void GPSPosition::Longitude(unsigned int& degrees, float& minutes, bool& flag) const {
  SplitDegreesMinutes(longitude_, degrees, minutes);
  flag = longitudeFlag_;
}

std::string GPSPosition::TimeStamp() const {
  if (setUptime_ == 0) return "";
  time_t seconds = setTime_.tv_sec;
  struct tm local;
  // asctime_r needs room for at least 26 characters and ends its text with a newline, which is
  // removed below.
  char text[64];
  if (localtime_r(&seconds, &local) == nullptr || asctime_r(&local, text) == nullptr) return "";
  std::string stamp(text);
  if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

unsigned int GPSPosition::Age() const {
  // A position that was never set reports age 0, the same as one set within the current second.
  if (setUptime_ == 0) return 0;
  return kv::orn::UptimeSeconds() - setUptime_;
}

}  // namespace lmd
}  // namespace kv

namespace msgpack {
// A specialisation of convert has to be defined in the namespace that holds the library's primary
// template, and this macro opens the versioned one.
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

namespace {

// Reads the members of an array into fields, in order, until the members
// run out; further fields keep their values.
class MemberReader {
 public:
  // Takes no copy of the array, so the object must outlive the reader. The caller must have
  // checked that it is an array, because the union is read here without a test.
  explicit MemberReader(const msgpack::object& array)
      : next_(array.via.array.ptr), left_(array.via.array.size) {}

  template <typename T>
  void operator()(T& field) {
    if (left_ == 0) return;
    // A member of the wrong type throws type_error from here, which ends the whole conversion.
    Take().convert(field);
  }

  // Strings are raw byte strings on this bus; no other type converts.
  void operator()(std::string& field) {
    if (left_ == 0) return;
    const msgpack::object& o = Take();
    // This overload wins over the template for strings. The library's own string conversion would
    // also accept binary objects, which this check refuses.
    if (o.type != msgpack::type::STR) throw msgpack::type_error();
    field.assign(o.via.str.ptr, o.via.str.size);
  }

 private:
  // Must be called only while left_ is above 0; both operators test that first.
  const msgpack::object& Take() {
    --left_;
    return *next_++;
  }

  const msgpack::object* next_;
  uint32_t left_;
};

}  // namespace

const msgpack::object& convert<kv::lmd::PacketParameters>::operator()(
    const msgpack::object& o, kv::lmd::PacketParameters& v) const {
  if (o.type != msgpack::type::ARRAY) throw msgpack::type_error();
  // Filled in a copy, so that a bad member leaves the target as it was.
  // Members after the last field are never looked at.
  kv::lmd::PacketParameters p(v);
  MemberReader read(o);
  // The calls follow the wire order, and position alone identifies a field. An array of three
  // members sets connectionType, description and vpi and leaves the rest as they were in v.
  // Inserting or moving a line shifts the meaning of every later member, so a new field belongs at
  // the end.
  read(p.connectionType);
  read(p.description);
  read(p.vpi);
  read(p.vci);
  read(p.vlanId);
  read(p.atmServiceCategory);
  read(p.protocol);
  read(p.encapsulation);
  read(p.peakCellRate);
  read(p.sustainableCellRate);
  read(p.maxBurstSize);
  read(p.atmTrafficValue4);
  read(p.ipAddressMode);
  read(p.staticAddress);
  read(p.staticNetmask);
  read(p.staticThirdAddress);
  read(p.dhcpOption);
  read(p.pppFixedLocalAddress);
  read(p.pppMtu);
  read(p.pppAuthentication);
  read(p.pppUserName);
  read(p.pppPassword);
  read(p.pppoeServiceName);
  // Reached only when no member has thrown, so v changes all at once or not at all.
  v = std::move(p);
  return o;
}

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS)
}  // namespace msgpack
