#pragma once
// The Triductor driver's firmware mode: an unsigned number, set with module
// command 21 and read with command 22, initially 0. It chooses the image
// the DSL chip gets and narrows the physical-layer settings the line may
// train with:
//
//   mode  image                       settings allowed
//   0     VDSL image, version 1.2.0   ADSL and VDSL
//   1     VDSL image, version 1.2.0   VDSL only
//   2     ADSL image, version 1.1.0   ADSL only
//   3     ADSL image, version 1.1.0   VDSL only
//   other kept; image unchanged       ADSL and VDSL
//
// A mode that changes the image asks for a module restart (module
// notification 4, "Firmware Change"), so that the new image is sent at the
// next power-up; the driver does not power the module down itself.
//
// TriductorModeIf is what the driver's command server reaches the mode
// through. FirmwareMode holds the mode and the firmware selector and does
// the work; the driver keeps one after its notification socket and answers
// Mode() and Mode(unsigned) with it.

#include <string>

#include "lmd-triductor/firmware-selector.h"

namespace zmq {
class socket_t;
}

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

enum TriductorFirmwareMode : unsigned {
  FirmwareModeAdslAndVdsl = 0,
  FirmwareModeVdsl = 1,
  FirmwareModeAdsl = 2,
  FirmwareModeAdslImageVdsl = 3,
};

class TriductorModeIf {
 public:
  virtual ~TriductorModeIf() = default;
  virtual unsigned Mode() const = 0;
  // False when the mode could not be taken; the mode held stays.
  virtual bool Mode(unsigned mode) = 0;
};

class FirmwareMode : public TriductorModeIf {
 public:
  // `name` is the driver's name, printed with a restart request;
  // `notifications` the driver's PUB socket, which must outlive this object.
  // The selector starts from the link on disk (see FirmwareSelector).
  FirmwareMode(const std::string& name, zmq::socket_t& notifications, bool debug);

  unsigned Mode() const override { return mode; }
  // Modes 0 to 3 point the firmware link at their image, and when that
  // changed the selected image, publish the restart request. A link that
  // cannot be written changes nothing: the mode held stays and the result is
  // false, so that command 22 never names an image the chip will not get.
  // Any other mode is kept as it is.
  bool Mode(unsigned mode) override;

  FirmwareSelector& Selector() { return selector; }
  const FirmwareSelector& Selector() const { return selector; }

 private:
  std::string name;
  zmq::socket_t* notifications;
  FirmwareSelector selector;
  unsigned mode = FirmwareModeAdslAndVdsl;
};

// Narrows the modulation masks of the physical-layer settings to what
// `mode` allows: VDSL only keeps the low 8 bits of maskB and clears maskA;
// ADSL only clears the VDSL bits 0-2 of maskB; every other mode leaves both.
void NarrowPhysicalLayerMasks(unsigned mode, unsigned& maskA, unsigned& maskB);

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
