#pragma once
// Value tables of cellular modules: network registration, signal strength
// and bit error rate (3GPP TS 27.007), SIM state, data-call bearer speeds,
// and GSM, UMTS and LTE channel numbers turned into band names.

#include <string>

namespace kv {
namespace lmd {
namespace utils {
namespace threeG {

// Network registration, the states of +CREG.
enum RegistrationStatus : int {
  RegistrationNotRegistered = 0,
  RegistrationHome = 1,
  RegistrationSearching = 2,
  RegistrationDenied = 3,
  RegistrationUnknown = 4,
  RegistrationRoaming = 5,
};
bool ValidateRegistrationStatus(int value);
// Stores RegistrationUnknown as RegistrationHome: a module that cannot tell
// counts as registered at home.
bool ConvertRegistrationStatus(int value, RegistrationStatus& status);
// Any value outside the table gives "UNKNOWN".
std::string RegistrationStatusString(RegistrationStatus status);
// True for RegistrationHome and RegistrationRoaming.
bool IsRegistered(RegistrationStatus status);

enum ModuleSIMState : int {
  ModuleSIMStateError = 0,
  ModuleSIMStateOK = 1,
  ModuleSIMStateNotPresent = 2,
  ModuleSIMStatePINNeeded = 3,
  ModuleSIMStatePINIncorrect = 4,
  ModuleSIMStatePUKNeeded = 5,
  ModuleSIMStateSIM2Needed = 6,
  ModuleSIMStatePUK2Needed = 7,
  ModuleSIMStateUnknown = 8,
};
bool ValidateModuleSIMState(int value);
bool ConvertModuleSIMState(int value, ModuleSIMState& state);
// Any value outside the table is a failed assertion and "UNKNOWN VALUE".
std::string ModuleSIMStateStr(ModuleSIMState state);

// Data-call bearer speeds, the speed codes of +CBST.
enum BearerServiceSpeeds : int {
  BearerAutobaud = 0,
  BearerV32_9600 = 7,
  BearerV34_9600 = 12,
  BearerV34_14400 = 14,
  BearerV110_9600 = 71,
  BearerV110_14400 = 75,
  BearerV110_28800 = 80,
  BearerV110_38400 = 81,
  BearerV110_56000 = 83,
};
bool ValidateBearerServiceSpeeds(int value);
bool ConvertBearerServiceSpeeds(int value, BearerServiceSpeeds& speed);
// Any value outside the table gives "INVALILD SPEED".
std::string BearerServiceSpeedsStr(BearerServiceSpeeds speed);

enum AccessTechnology : int {
  AccessTechnologyGSM = 1,
  AccessTechnologyUMTS = 2,
  AccessTechnologyLTE = 3,
};

enum GsmFrequency : int {
  GsmFrequency450 = 0,
  GsmFrequency480 = 1,
  GsmFrequency750 = 2,
  GsmFrequency850 = 3,
  GsmFrequency900 = 4,
  GsmFrequency1800 = 5,
  GsmFrequency1900 = 6,
};
// Any value outside the table is a failed assertion and "Unknown".
std::string GsmFrequencyString(GsmFrequency frequency);

// UMTS operating band number.
enum UmtsBand : int {
  UmtsBand1 = 1,
  UmtsBand2 = 2,
  UmtsBand3 = 3,
  UmtsBand4 = 4,
  UmtsBand5 = 5,
  UmtsBand6 = 6,
  UmtsBand7 = 7,
  UmtsBand8 = 8,
  UmtsBand9 = 9,
  UmtsBand10 = 10,
  UmtsBand11 = 11,
  UmtsBand12 = 12,
  UmtsBand13 = 13,
  UmtsBand14 = 14,
  UmtsBand19 = 19,
  UmtsBand20 = 20,
  UmtsBand21 = 21,
  UmtsBand22 = 22,
  UmtsBand25 = 25,
  UmtsBand26 = 26,
  UmtsBand32 = 32,
  UmtsBand33 = 33,
  UmtsBand34 = 34,
  UmtsBand35 = 35,
  UmtsBand36 = 36,
  UmtsBand37 = 37,
  UmtsBand38 = 38,
  UmtsBand39 = 39,
  UmtsBand40 = 40,
};
// Any value outside the table is a failed assertion and "Unknown".
std::string UmtsBandString(UmtsBand band);

// E-UTRA operating band number: 1 to 14 and 17 to 44.
enum LteBand : int {
  LteBandFirst = 1,
  LteBandLast = 44,
};
// Any value outside the table is a failed assertion and "Unknown".
std::string LteBandString(LteBand band);

// +CSQ signal strength in dBm: 2 * rssi - 113 for 0 to 98; -113 for every
// other value (99 means no signal could be measured).
int RSSIToDbm(int rssi);
// +CSQ bit error rate as its range in tenths of a percent; 0 to 1000 when
// the rate is not known.
void MapBERToRange(int ber, int& low, int& high);
// The range as "0.4%-0.8%"; "Unknown" when the rate is not known.
std::string BERToString(int ber);
// Upper-case hexadecimal of at least four digits; the empty text when all
// 32 bits are set (no cell or area).
std::string FormatCellId(unsigned int id);
std::string FormatLocationId(unsigned int id);

// Band name of a channel of the given access technology; empty when the
// channel does not convert or the technology is not known.
std::string FrequencyString(bool dcs, bool umtsFirst, bool umtsSecond, bool umtsThird,
                            AccessTechnology technology, unsigned int channel);

// GSM ARFCN to band; the ARFCNs 512 to 810 are GSM 1800 with the DCS flag
// and GSM 1900 without it.
bool ConvertGsmFrequency(bool dcs, unsigned int arfcn, GsmFrequency& frequency);
// Downlink EARFCN to band (3GPP TS 36.101).
bool ConvertLteBand(unsigned int earfcn, LteBand& band);
// Downlink UARFCN to band. Where two bands share channels the three flags
// choose: the first band 2 over 36, the second band 5 over 6, the third
// band 9 over 35.
bool ConvertUmtsBand(bool first, bool second, bool third, unsigned int uarfcn, UmtsBand& band);

}  // namespace threeG
}  // namespace utils
}  // namespace lmd
}  // namespace kv
