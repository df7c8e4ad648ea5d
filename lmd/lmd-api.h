#pragma once
// The vocabulary every module service shares with the rest of the router:
// the module enumerations, the endpoint pair of a module service, one entry
// of a driver's physical-layer catalogue and the circuit-switched-data
// control records.
//
// Every enumeration travels as a signed 32-bit integer. Validate<Name> is
// true for a number the enumeration holds; Convert<Name> stores such a
// number into the target and returns true, and otherwise leaves the target
// alone and returns false.

#include <string>

namespace kv {
namespace lmd {

// Module status, the reply of module command 19.
enum ServiceStatus : int {
  ServiceStatusDisabled = 0,
  ServiceStatusDown = 1,
  ServiceStatusDownUnableToStart = 2,
  ServiceStatusUp = 3,
  ServiceStatusFault = 4,
};
bool ValidateServiceStatus(int value);
bool ConvertServiceStatus(int value, ServiceStatus& status);
// "Disabled", "Down", "Down, unable to start", "Up", "Fault"; else "UNKNOWN".
std::string ServiceStatusString(ServiceStatus status);

// Argument of module command 7. The drivers bring their packet service up
// for ModuleModePacket and take it down for every other mode.
enum ModuleMode : int {
  ModuleModeNotConfigured = 0,
  ModuleModePacket = 1,
  ModuleModeCircuitSwitchedData = 2,
  ModuleModePassthrough = 3,
};
bool ValidateModuleMode(int value);
bool ConvertModuleMode(int value, ModuleMode& mode);

// Connection type, the first field of PacketParameters. The drivers build a
// connection for PacketLinkConnectionWanted; the third kind is not supported.
enum PacketLinkConnectionType : int {
  PacketLinkConnectionNone = 0,
  PacketLinkConnectionWanted = 1,
  PacketLinkConnectionUnsupported = 2,
};
bool ValidatePacketLinkConnectionType(int value);
bool ConvertPacketLinkConnectionType(int value, PacketLinkConnectionType& type);

// PPP authentication of a packet connection.
enum PacketModeAuthentication : int {
  PacketModeAuthenticationNone = 0,
  PacketModeAuthenticationPAP = 1,
  PacketModeAuthenticationCHAP = 2,
  PacketModeAuthenticationAny = 3,
  PacketModeAuthenticationMSCHAP = 4,
};
bool ValidatePacketModeAuthentication(int value);
bool ConvertPacketModeAuthentication(int value, PacketModeAuthentication& authentication);

// First argument of module command 20; what each selection stands for is
// told by the driver's constants.
enum PhysicalLayerSelection : int {
  PhysicalLayerSelectionFirst = 0,
  PhysicalLayerSelectionLast = 4,
};
bool ValidatePhysicalLayerSelection(int value);
bool ConvertPhysicalLayerSelection(int value, PhysicalLayerSelection& selection);

// IP address mode of a packet connection.
enum DSLIPAddressMode : int {
  DSLIPAddressStatic = 0,
  DSLIPAddressDHCP = 1,
};
bool ValidateDSLIPAddressMode(int value);
bool ConvertDSLIPAddressMode(int value, DSLIPAddressMode& mode);

// Kind of a module notification, the first object of every notification.
enum ModuleNotification : int {
  ModuleNotificationIncomingSMS = 0,
  ModuleNotificationIncomingSMSFullReadCompleted = 1,
  ModuleNotificationSocketStateChange = 2,
  ModuleNotificationTimeoutError = 3,
  ModuleNotificationRequestRestart = 4,
  ModuleNotificationRequestReboot = 5,
  ModuleNotificationPostStatusChange = 6,
  ModuleNotificationIncomingTime = 7,
  ModuleNotificationIncomingSMSStatusReport = 8,
};
bool ValidateModuleNotification(int value);
bool ConvertModuleNotification(int value, ModuleNotification& notification);

// Module command numbers. 21 and 22 belong to the drivers' own servers.
enum ModuleCommand : int {
  ModuleCommandStart = 0,
  ModuleCommandStop = 1,
  ModuleCommandPostStart = 2,
  ModuleCommandSetDebug = 3,
  ModuleCommandDumpState = 4,
  ModuleCommandReconnectFd = 5,
  ModuleCommandNotifyPacketSessionState = 6,
  ModuleCommandSetModuleMode = 7,
  ModuleCommandConfigurePacket = 8,
  ModuleCommandConfigurePassthrough = 9,
  ModuleCommandGetStatisticString = 10,
  ModuleCommandGetStatisticUint32 = 11,
  ModuleCommandGetStatisticInt32 = 12,
  ModuleCommandGetStatisticUint64 = 13,
  ModuleCommandGetStatisticFloat = 14,
  ModuleCommandGetStatisticBool = 15,
  ModuleCommandRequestPhysicalLayerStatus = 16,
  ModuleCommandRequestDataLinkLayerStatus = 17,
  ModuleCommandRequestDataLinkLayerKey = 18,
  ModuleCommandRequestModuleStatus = 19,
  ModuleCommandConfigurePhysicalLayer = 20,
  ModuleCommandDriverExtension21 = 21,
  ModuleCommandDriverExtension22 = 22,
  ModuleCommandSetFastPoll = 23,
  ModuleCommandSetSerial = 24,
  ModuleCommandSetBearerService = 25,
  ModuleCommandSendSMS = 26,
  ModuleCommandDeleteSMS = 27,
  ModuleCommandSetServiceCentre = 28,
  ModuleCommandGetServiceCentre = 29,
  ModuleCommandSMSRequest = 30,
  ModuleCommandGetGPSStatus = 31,
  ModuleCommandSetGPSDebug = 32,
  ModuleCommandConfigureGPS = 33,
  ModuleCommandGPSRequest = 34,
  ModuleCommandGetGPSPosition = 35,
  ModuleCommandGetGPSValues = 36,
  ModuleCommandConfigureSIM = 37,
  ModuleCommandGetSIMState = 38,
};
bool ValidateModuleCommand(int value);
bool ConvertModuleCommand(int value, ModuleCommand& command);

// Statistic identifier, the argument of module commands 10 to 15. Each
// driver gives the numbers it answers their meaning.
enum Statistic : int {
  StatisticFirst = 0,
  StatisticLast = 109,
};
bool ValidateStatistic(int value);
bool ConvertStatistic(int value, Statistic& statistic);

// Command of a circuit-switched-data control message; only a dial carries
// a text (the number).
enum CSDControlTxCommand : int {
  CSDControlTxDial = 0,
  CSDControlTxAnswer = 1,
  CSDControlTxHangUp = 2,
};
bool ValidateCSDControlTxCommand(int value);
bool ConvertCSDControlTxCommand(int value, CSDControlTxCommand& command);

// Command of a circuit-switched-data control report.
enum CSDControlRxCommand : int {
  CSDControlRxConnected = 0,
  CSDControlRxDisconnected = 1,
  CSDControlRxRing = 2,
};
bool ValidateCSDControlRxCommand(int value);
bool ConvertCSDControlRxCommand(int value, CSDControlRxCommand& command);

// GPS fix quality, the fix-quality indicator of the NMEA 0183 GGA sentence.
enum GPSFixQualityEnum : int {
  GPSFixInvalid = 0,
  GPSFixGPS = 1,
  GPSFixDGPS = 2,
  GPSFixPPS = 3,
  GPSFixRTK = 4,
  GPSFixFloatRTK = 5,
  GPSFixEstimated = 6,
  GPSFixManual = 7,
  GPSFixSimulation = 8,
};
bool ValidateGPSFixQualityEnum(int value);
bool ConvertGPSFixQualityEnum(int value, GPSFixQualityEnum& quality);
// The value itself for 0..8, else GPSFixInvalid.
GPSFixQualityEnum ConvertFixQuality(int value);

// The two endpoints of a module service: "<base>.ipc", where it binds its
// REP command socket, and "<base>.notify.ipc", where it binds its PUB
// notification socket.
class ModuleEndpoints {
 public:
  explicit ModuleEndpoints(const std::string& base);

  const std::string& CommandEndpoint() const { return command_; }
  const std::string& NotificationEndpoint() const { return notification_; }

 private:
  std::string command_;
  std::string notification_;
};

// One selectable physical-layer setting of a driver's catalogue.
class PhysicalLayerParameter {
 public:
  PhysicalLayerParameter(int value, const char* title);

  int Value() const { return value_; }
  const std::string& Title() const { return title_; }

 private:
  int value_;
  std::string title_;
};

// A circuit-switched-data control report: a command, a text and a number.
class CSDControlRx {
 public:
  CSDControlRx();
  CSDControlRx(CSDControlRxCommand command, const std::string& text, int value);

  // The command when it is valid; otherwise a failed assertion and
  // CSDControlRxDisconnected.
  CSDControlRxCommand Command() const;
  const std::string& Text() const { return text_; }
  int Value() const { return value_; }

 private:
  CSDControlRxCommand command_;
  std::string text_;
  int value_;
};

// Reads a circuit-switched-data control message: a sequence of msgpack
// objects, the command first, then for a dial the number as a string.
// Answer and hang-up clear the text. A null buffer, malformed data, a
// missing or invalid command or a dial without its number is a failed
// assertion and false; command and text are then left alone.
bool DecodeCSDControl(const void* buffer, unsigned int length, CSDControlTxCommand& command,
                      std::string& text);

}  // namespace lmd
}  // namespace kv
