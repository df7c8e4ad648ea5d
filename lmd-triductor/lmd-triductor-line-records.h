#pragma once
// The line records the DSL chip reports through GetVal, as they arrive and
// as the driver keeps them.
//
// On the wire every record is packed, without gaps, and every multi-byte
// field is big-endian. The wire forms below are made of bytes only, so
// they have exactly the wire's size and offsets and no alignment of their
// own: ParseGetReply copies a reply's value into one, and the decoders
// read it field by field.
//
// The host forms of the statistics records keep the wire's fields, every
// 32-bit word in host byte order and every byte as it is; all but
// ptm_stats, whose wire words are not aligned, also keep its layout and
// size. The line status has a host form of its own, LineStatus, whose
// values are checked.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lmd-triductor/lmd-triductor-const.h"
#include "lmd-triductor/lmd-triductor-utils.h"
#include "utils/stand-alone-logger.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// ---- line enumerations ----
//
// Validate<Name>(int) is true for a value the enumeration holds;
// Convert<Name>(value, target) stores such a value and returns true, and
// otherwise leaves the target alone and returns false.

enum LineState : int {
  LineStateIdle = 0,
  LineStateHandshake = 1,
  LineStateTraining = 2,
  LineStateShowTime = 3,
  LineStateNoSignal = 4,
  LineStateCrcError = 5,
  LineStateDisabled = 6,
};
bool ValidateLineState(int value);
bool ConvertLineState(int value, LineState& state);
// "Idle", "Handshake", "Training", "ShowTime", "No Signal", "CRC Error",
// "Disabled"; "UNKNOWN", after a soft assertion, for any other value.
std::string LineStateString(LineState state);

enum DataPath : int {
  DataPathFast = 0,
  DataPathInterleave = 1,
};
bool ValidateDataPath(int value);
bool ConvertDataPath(int value, DataPath& path);
// "Interleave" for 1, "Fast" for anything else.
std::string DataPathString(DataPath path);

// ---- wire forms ----

namespace wire {

using u16 = unsigned char[2];
using u32 = unsigned char[4];

// Parameter 16.
struct dsl_status {
  unsigned char annex;       // one bit: 0x01 annex A ... 0x80 annex M
  unsigned char modulation;  // BndModulationSettings
  unsigned char lineState;   // LineState
  unsigned char status;
  unsigned char dataPath;    // DataPath
  u32 rateWord5;
  u32 rateWord9;
  u32 syncRateDown;
  u32 syncRateUp;
  u16 value21;  // signed
  u16 value23;  // signed
  u32 bandTable25[6];
  u32 bandTable49[6];
  u32 bandTable73[6];
  u32 bandTable97[6];
  u32 bandTable121[6];
  u32 bandTable145[6];
  unsigned char byte169;
  unsigned char byte170;
  u32 table171[6];
  u16 table195[6];
  u16 table207[6];
  u32 flagWord219;
  u32 flagWord223;
  unsigned char bytes227[4];
  unsigned char bytes231[2];
  unsigned char bytes233[4];
  unsigned char bytes237[2];
};

// Parameter 17.
struct dsl_stats {
  u32 word[25];
};

// Parameter 43.
struct dsl_stats_sht {
  u32 word[9];
};

// Parameter 19.
struct atm_stats_total {
  u32 word[4];
};

// Parameter 41: the last five words are not aligned.
struct ptm_stats {
  u32 word0;
  u32 word4;
  u32 word8;
  u32 word12;
  unsigned char byte16;
  unsigned char byte17;
  u32 word18;
  u32 word22;
  u32 word26;
  u32 word30;
  u32 word34;
};

static_assert(sizeof(dsl_status) == kLineStatusSize, "dsl_status as on the wire");
static_assert(offsetof(dsl_status, value21) == 21 && offsetof(dsl_status, bandTable145) == 145 &&
                  offsetof(dsl_status, byte169) == 169 && offsetof(dsl_status, table195) == 195 &&
                  offsetof(dsl_status, flagWord219) == 219 && offsetof(dsl_status, bytes237) == 237,
              "dsl_status offsets as on the wire");
static_assert(sizeof(dsl_stats) == kLineStatisticsSize, "dsl_stats as on the wire");
static_assert(sizeof(dsl_stats_sht) == kShortTermStatisticsSize, "dsl_stats_sht as on the wire");
static_assert(sizeof(atm_stats_total) == kAtmTotalsSize, "atm_stats_total as on the wire");
static_assert(sizeof(ptm_stats) == kPtmStatisticsSize && offsetof(ptm_stats, word18) == 18 &&
                  offsetof(ptm_stats, word34) == 34,
              "ptm_stats as on the wire");

}  // namespace wire

// The line status has no host record of that name: LineStatus is its host
// form.
using dsl_status = wire::dsl_status;

// ---- host forms of the statistics records ----

struct dsl_stats {
  uint32_t word[25];
};

struct dsl_stats_sht {
  uint32_t word[9];
};

struct atm_stats_total {
  uint32_t word[4];
};

// The fields of the wire record, named by their offsets there. Unlike the
// wire form it is not packed: a field that is not aligned would be unsafe to
// pass on by reference, so the compiler places the last five words
// naturally.
struct ptm_stats {
  uint32_t word0;
  uint32_t word4;
  uint32_t word8;
  uint32_t word12;
  uint8_t byte16;
  uint8_t byte17;
  uint32_t word18;
  uint32_t word22;
  uint32_t word26;
  uint32_t word30;
  uint32_t word34;
};

static_assert(sizeof(dsl_stats) == kLineStatisticsSize, "dsl_stats keeps the wire's layout");
static_assert(sizeof(dsl_stats_sht) == kShortTermStatisticsSize, "dsl_stats_sht keeps the wire's layout");
static_assert(sizeof(atm_stats_total) == kAtmTotalsSize, "atm_stats_total keeps the wire's layout");

// Each record in host byte order.
dsl_stats ToHost(const wire::dsl_stats& in);
dsl_stats_sht ToHost(const wire::dsl_stats_sht& in);
atm_stats_total ToHost(const wire::atm_stats_total& in);
ptm_stats ToHost(const wire::ptm_stats& in);

// ---- the line status ----

// The host form of dsl_status. The fields keep the wire's names by their
// offsets; the band tables hold what the chip sends, which the status
// queries read as signed tenths.
struct LineStatus {
  bool modulationValid = false;
  BndModulationSettings modulation = BndModulationT1413;
  bool annexValid = false;
  AnnexSettings annex = AnnexA;
  LineState lineState = LineStateDisabled;
  uint8_t status = 0;
  DataPath dataPath = DataPathFast;
  bool dataPathValid = false;
  uint32_t rateWord5 = 0;
  uint32_t rateWord9 = 0;
  uint32_t syncRateDown = 0;
  uint32_t syncRateUp = 0;
  int16_t value21 = 0;
  int16_t value23 = 0;
  uint32_t bandTable25[6] = {};
  uint32_t bandTable49[6] = {};
  uint32_t bandTable73[6] = {};
  uint32_t bandTable97[6] = {};
  uint32_t bandTable121[6] = {};
  uint32_t bandTable145[6] = {};
  uint8_t byte169 = 0;
  uint8_t byte170 = 0;
  uint32_t table171[6] = {};
  uint16_t table195[6] = {};
  uint16_t table207[6] = {};
  uint32_t flagWord219 = 0;
  uint32_t flagWord223 = 0;
  // Both four-byte groups first.
  uint8_t bytes227[4] = {};
  uint8_t bytes233[4] = {};
  uint8_t bytes231[2] = {};
  uint8_t bytes237[2] = {};

  // Fills this status from the chip's record. A modulation, annex or data
  // path the chip should not send is marked not valid, an unknown line
  // state becomes Disabled; the modulation, annex and line state are
  // logged as errors on `logger`:
  //   "Problem reading modulation - <byte>" (not for 255),
  //   "Problem reading annex - <byte>" (not for 255, nor when annex and
  //   modulation are both 0),
  //   "Problem reading lineState - <the byte as a character>".
  void SetNTOH(kv::utils::logging::StandAloneLogger& logger, const dsl_status& in);
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
