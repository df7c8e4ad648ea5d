/*
 * Applies a firmware mode by having the selector choose one of two firmware versions and
 * requesting a restart when that choice changed. Separately, it narrows the physical layer masks
 * to what a mode permits.
 */
#include "lmd-triductor/lmd-triductor-mode.h"

#include <zmq.hpp>

#include "lmd/lmd-notifications.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

namespace {

constexpr char kRestartReason[] = "Firmware Change";
constexpr unsigned kVdslModulationBits = 0x7;
constexpr unsigned kVdslOnlyMaskB = 0xFF;

}  // namespace

// Only the socket's address is kept, so the socket must outlive this object.
FirmwareMode::FirmwareMode(const std::string& name, zmq::socket_t& notifications, bool debug)
    : name(name), notifications(&notifications), selector(debug) {}

bool FirmwareMode::Mode(unsigned value) {
  bool changed = false;
  switch (value) {
    case FirmwareModeAdslAndVdsl:
    case FirmwareModeVdsl:
      changed = selector.UseFirmwareVersion120();
      // Returning here keeps the previous mode and sends no restart request. A value outside the
      // four modes skips the selector, yet is stored and reported as success.
      if (!selector.LinkWritten()) return false;
      break;
    case FirmwareModeAdsl:
    case FirmwareModeAdslImageVdsl:
      changed = selector.UseFirmwareVersion110();
      if (!selector.LinkWritten()) return false;
      break;
    default:
      break;
  }
  mode = value;
  if (changed) kv::lmd::EncodeRequestRestart(name, notifications, kRestartReason);
  return true;
}

// For VDSL a maskB of 0x1FF becomes 0xFF; for ADSL 0xFF becomes 0xF8 and maskA stays. Other modes
// change neither mask.
void NarrowPhysicalLayerMasks(unsigned mode, unsigned& maskA, unsigned& maskB) {
  switch (mode) {
    case FirmwareModeVdsl:
    case FirmwareModeAdslImageVdsl:
      maskA = 0;
      maskB &= kVdslOnlyMaskB;
      break;
    case FirmwareModeAdsl:
      maskB &= ~kVdslModulationBits;
      break;
    default:
      break;
  }
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
