#include "lmd-triductor/firmware-selector.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/log-writer.h"

namespace kv {
namespace lmd {
namespace module {
namespace triductor {

namespace {

constexpr char kVdslImagePath[] = "/etc/vdsl_v120_g2_cpe.bin";
constexpr char kVdslImageSha1[] = "da41a2a6bdf252119f49fcefefef8bdab1e7bd59";
constexpr char kVdslTitle[] = "DSL V1.2.0";
constexpr char kAdslImagePath[] = "/etc/adsl_v110_g2_cpe.bin";
constexpr char kAdslImageSha1[] = "3980a4b19630bc7a7fffa9925b736f9d0031135d";
constexpr char kAdslTitle[] = "DSL V1.1.0";
// The new link is made here first, in the directory of the link, so that
// the rename replaces the old one in one step.
constexpr char kNewLinkSuffix[] = ".new";

// The directory of the link, with its trailing slash.
std::string LinkDirectory() {
  const std::string path = FirmwareSelector::ACTIVE_FIRMWARE_PATH;
  return path.substr(0, path.rfind('/') + 1);
}

// What the symbolic link at `path` names, a relative name taken from the
// link's directory; false when it is not a readable link.
bool ReadLinkTarget(const char* path, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(path, buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  if (target.empty()) return false;
  if (target[0] != '/') target = LinkDirectory() + target;
  return true;
}

}  // namespace

FirmwareSelector::FirmwareSelector(bool debug)
    : selection(kSelectionVersion120),
      vdslImage(kVdslImagePath, kVdslImageSha1),
      vdslTitle(kVdslTitle),
      adslImage(kAdslImagePath, kAdslImageSha1),
      adslTitle(kAdslTitle),
      logger("FirmwareSelector", kv::orn::log::writer, debug) {
  selection = SelectionOnDisk();
}

bool FirmwareSelector::UseFirmwareVersion120() { return Use(kSelectionVersion120, vdslImage); }

bool FirmwareSelector::UseFirmwareVersion110() { return Use(kSelectionVersion110, adslImage); }

const std::string& FirmwareSelector::FirmwareVersion() const {
  return UsingFirmware120() ? vdslTitle : adslTitle;
}

bool FirmwareSelector::Use(unsigned wanted, const kv::orn::utils::File& image) {
  linkWritten = PointActiveFirmwareAt(image);
  if (!linkWritten) return false;
  const bool changed = selection != wanted;
  selection = wanted;
  logger.Debug(std::string(ACTIVE_FIRMWARE_PATH) + " -> " + image.Path() + (changed ? ", changed" : ", unchanged"));
  return changed;
}

bool FirmwareSelector::PointActiveFirmwareAt(const kv::orn::utils::File& image) {
  const std::string newLink = std::string(ACTIVE_FIRMWARE_PATH) + kNewLinkSuffix;
  // A leftover of an attempt that failed half-way would block the new link.
  unlink(newLink.c_str());
  if (symlink(image.Path().c_str(), newLink.c_str()) != 0) {
    logger.Error("Unable to create " + newLink + " -> " + image.Path() + ": " + std::strerror(errno));
    return false;
  }
  if (std::rename(newLink.c_str(), ACTIVE_FIRMWARE_PATH) != 0) {
    logger.Error("Unable to replace " + std::string(ACTIVE_FIRMWARE_PATH) + " with a link to " + image.Path() + ": " +
                 std::strerror(errno));
    unlink(newLink.c_str());
    return false;
  }
  return true;
}

unsigned FirmwareSelector::SelectionOnDisk() {
  std::string target;
  if (ReadLinkTarget(ACTIVE_FIRMWARE_PATH, target)) {
    if (target == vdslImage.Path()) return kSelectionVersion120;
    if (target == adslImage.Path()) return kSelectionVersion110;
  }
  logger.Notice(std::string(ACTIVE_FIRMWARE_PATH) + " names neither firmware image, taking " + vdslTitle);
  return kSelectionVersion120;
}

}  // namespace triductor
}  // namespace module
}  // namespace lmd
}  // namespace kv
