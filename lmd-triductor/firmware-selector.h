#pragma once
// The DSL chip gets its firmware from the fixed path "/etc/g2_cpe.bin"
// (ACTIVE_FIRMWARE_PATH), a symbolic link to one of two images installed
// under /etc: the VDSL image, version 1.2.0, or the ADSL image, version
// 1.1.0. FirmwareSelector chooses the image by pointing the link at it.
//
// The selection starts from what the link on disk names, so that after a
// restart of the program the title and the next change agree with the image
// the chip will be sent; a link that names neither image leaves the VDSL
// image selected. The constructor only reads the link.
//
// A Use operation always writes the link, selected or not. It makes the new
// link under a temporary name beside it and renames it over the old one, so
// that the path names one image or the other at every moment. When that
// fails the old link stays, the selection stays, and the operation reports
// no change.

#include <string>

#include "utils/file-checksum.h"
#include "utils/stand-alone-logger.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

class FirmwareSelector {
 public:
  static constexpr const char* ACTIVE_FIRMWARE_PATH = "/etc/g2_cpe.bin";

  // The logger "FirmwareSelector" writes to the monitor log; its debug
  // lines show only while debug is on.
  explicit FirmwareSelector(bool debug);

  // Selects the VDSL image and points the link at it; true when the ADSL
  // image was selected before and the link now names the VDSL image.
  bool UseFirmwareVersion120();
  // Selects the ADSL image and points the link at it; true when the VDSL
  // image was selected before and the link now names the ADSL image.
  bool UseFirmwareVersion110();

  // Whether the last Use operation wrote the link (true before the first).
  bool LinkWritten() const { return linkWritten; }

  bool UsingFirmware120() const { return selection == kSelectionVersion120; }
  bool UsingFirmware110() const { return selection == kSelectionVersion110; }
  // "DSL V1.2.0" while the VDSL image is selected, else "DSL V1.1.0".
  const std::string& FirmwareVersion() const;

  void SetDebug(bool on) { logger.SetDebug(on); }

 private:
  static constexpr unsigned kSelectionVersion110 = 0;
  static constexpr unsigned kSelectionVersion120 = 1;

  // Selects `wanted`, whose image is `image`; true when the selection changed.
  bool Use(unsigned wanted, const kv::orn::utils::File& image);
  // Replaces the link with one to `image`; false, after a line on the
  // logger, when the old link is left in place.
  bool PointActiveFirmwareAt(const kv::orn::utils::File& image);
  // The selection the link on disk names, or the VDSL image.
  unsigned SelectionOnDisk();

  unsigned selection;
  kv::orn::utils::File vdslImage;
  std::string vdslTitle;
  kv::orn::utils::File adslImage;
  std::string adslTitle;
  kv::utils::logging::StandAloneLogger logger;
  bool linkWritten = true;
};

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
