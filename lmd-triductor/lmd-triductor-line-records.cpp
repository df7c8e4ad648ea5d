/*
 * Turns the chip's big-endian wire records into host values and checks the line's enumerated bytes
 * before they are used. The byte readers at the bottom feed small array helpers, on which the
 * ToHost overloads and LineStatus::SetNTOH are built. The statistics records are converted without
 * any check, while the line status passes its modulation, annex, line state and data path through
 * converters that can refuse a value. Nothing here keeps state between calls.
 */
#include "lmd-triductor/lmd-triductor-line-records.h"

#include <cstring>

#include "utils/kv-assert.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

// ---- line enumerations ----

namespace {

// Indexed by LineState, so the order must follow the enumeration. The length of this table also
// sets the accepted range: seven titles make 0 to 6 valid and 7 invalid.
const char* const kLineStateTitles[] = {
    "Idle", "Handshake", "Training", "ShowTime", "No Signal", "CRC Error", "Disabled",
};
constexpr int kLineStates = sizeof kLineStateTitles / sizeof kLineStateTitles[0];
constexpr int kDataPaths = 2;

}  // namespace

bool ValidateLineState(int value) { return value >= 0 && value < kLineStates; }

bool ConvertLineState(int value, LineState& state) {
  if (!ValidateLineState(value)) return false;
  state = static_cast<LineState>(value);
  return true;
}

std::string LineStateString(LineState state) {
  // An enum variable can still hold a number outside the enumeration, so the check comes before
  // the table is indexed.
  if (!ValidateLineState(state)) {
    KV_ASSERT_FAILED();
    return "UNKNOWN";
  }
  return kLineStateTitles[state];
}

bool ValidateDataPath(int value) { return value >= 0 && value < kDataPaths; }

bool ConvertDataPath(int value, DataPath& path) {
  if (!ValidateDataPath(value)) return false;
  path = static_cast<DataPath>(value);
  return true;
}

std::string DataPathString(DataPath path) { return path == DataPathInterleave ? "Interleave" : "Fast"; }

// ---- decoding ----

namespace {

uint16_t U16(const wire::u16& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more shifted
// by 24 would run into the sign bit. 00 01 00 02 gives 65538.
uint32_t U32(const wire::u32& b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

// The two bytes are joined unsigned and then reinterpreted, so FF F6 becomes 65526 and then -10.
int16_t S16(const wire::u16& b) { return static_cast<int16_t>(U16(b)); }

// N is deduced from both arrays, so a wire table and a host table of different lengths do not
// compile.
template <size_t N>
void Words(const wire::u32 (&in)[N], uint32_t (&out)[N]) {
  for (size_t i = 0; i < N; ++i) out[i] = U32(in[i]);
}

template <size_t N>
void Halves(const wire::u16 (&in)[N], uint16_t (&out)[N]) {
  for (size_t i = 0; i < N; ++i) out[i] = U16(in[i]);
}

template <size_t N>
void Bytes(const unsigned char (&in)[N], uint8_t (&out)[N]) {
  memcpy(out, in, N);
}

constexpr unsigned char kNotReported = 0xFF;

// The annex byte carries one bit; its number is the annex.
bool AnnexFromBit(unsigned char bit, AnnexSettings& annex) {
  // 0x08 matches at n = 3 and is converted as annex number 3. Zero, or a byte with several bits
  // set such as 0x03, matches no n and is refused.
  for (int n = 0; n < 8; ++n) {
    if (bit == 1u << n) return ConvertAnnexSettings(n, annex);
  }
  return false;
}

}  // namespace

dsl_stats ToHost(const wire::dsl_stats& in) {
  dsl_stats out;
  Words(in.word, out.word);
  return out;
}

dsl_stats_sht ToHost(const wire::dsl_stats_sht& in) {
  dsl_stats_sht out;
  Words(in.word, out.word);
  return out;
}

atm_stats_total ToHost(const wire::atm_stats_total& in) {
  atm_stats_total out;
  Words(in.word, out.word);
  return out;
}

// Copied field by field because the layouts differ: word18 sits at offset 18 on the wire, but the
// host form pads after byte17 to align it.
ptm_stats ToHost(const wire::ptm_stats& in) {
  ptm_stats out;
  out.word0 = U32(in.word0);
  out.word4 = U32(in.word4);
  out.word8 = U32(in.word8);
  out.word12 = U32(in.word12);
  out.byte16 = in.byte16;
  out.byte17 = in.byte17;
  out.word18 = U32(in.word18);
  out.word22 = U32(in.word22);
  out.word26 = U32(in.word26);
  out.word30 = U32(in.word30);
  out.word34 = U32(in.word34);
  return out;
}

void LineStatus::SetNTOH(kv::utils::logging::StandAloneLogger& logger, const dsl_status& in) {
  // Nothing of an earlier status stays behind a value that does not convert.
  *this = LineStatus();
  modulationValid = ConvertBndModulationSettings(in.modulation, modulation);
  if (!modulationValid && in.modulation != kNotReported)
    logger.Error("Problem reading modulation - " + std::to_string(in.modulation));

  annexValid = AnnexFromBit(in.annex, annex);
  if (!annexValid && in.annex != kNotReported && !(in.annex == 0 && in.modulation == 0))
    logger.Error("Problem reading annex - " + std::to_string(in.annex));

  if (!ConvertLineState(in.lineState, lineState)) {
    logger.Error(std::string("Problem reading lineState - ") + static_cast<char>(in.lineState));
    lineState = LineStateDisabled;
  }

  status = in.status;
  // A refused data path is not logged; dataPath then keeps the Fast set by the reset above, so
  // readers need dataPathValid to tell the two apart.
  dataPathValid = ConvertDataPath(in.dataPath, dataPath);

  rateWord5 = U32(in.rateWord5);
  rateWord9 = U32(in.rateWord9);
  syncRateDown = U32(in.syncRateDown);
  syncRateUp = U32(in.syncRateUp);
  value21 = S16(in.value21);
  value23 = S16(in.value23);
  Words(in.bandTable25, bandTable25);
  Words(in.bandTable49, bandTable49);
  Words(in.bandTable73, bandTable73);
  Words(in.bandTable97, bandTable97);
  Words(in.bandTable121, bandTable121);
  Words(in.bandTable145, bandTable145);
  byte169 = in.byte169;
  byte170 = in.byte170;
  Words(in.table171, table171);
  Halves(in.table195, table195);
  Halves(in.table207, table207);
  flagWord219 = U32(in.flagWord219);
  flagWord223 = U32(in.flagWord223);
  Bytes(in.bytes227, bytes227);
  Bytes(in.bytes233, bytes233);
  Bytes(in.bytes231, bytes231);
  Bytes(in.bytes237, bytes237);
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
