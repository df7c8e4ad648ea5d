/*
 * Opens, drains and closes serial ttys and, for devices that wake on a DTR pulse, works the modem
 * lines around the open and close. SerialSocketFd does the plain I/O and keeps no fd;
 * SerialSocketWithControlFd builds on its OpenFd and adds the line changes. These go from a
 * DTR/RTS mask through ModemBits to one shared ioctl call, which reports its failures by channel
 * name.
 */
#include "socket/serial-socket-fd.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "messaging/event-thread.h"
#include "utils/file-utils.h"
#include "utils/kv-assert.h"
#include "utils/modem-lines.h"
#include "utils/serial-utils.h"

namespace kv {
namespace socket {
namespace utils {

namespace {

// Bytes taken per read while discarding input.
constexpr unsigned kDrainChunk = 39;

// Bits other than DTR and RTS are dropped: mask 3 gives TIOCM_DTR | TIOCM_RTS, mask 0 gives 0.
int ModemBits(unsigned mask) {
  int bits = 0;
  if ((mask & kControlLineDTR) != 0) bits |= TIOCM_DTR;
  if ((mask & kControlLineRTS) != 0) bits |= TIOCM_RTS;
  return bits;
}

}  // namespace

SerialSocketFd::SerialSocketFd(const std::string& path, unsigned speedCode) : speedCode(0) {
  SetPath(path, speedCode);
}

// The directory part is split off and thrown away, so /dev/ttyS0 shows up as ttyS0 in messages. An
// fd that is already open keeps its device; the new path counts from the next OpenFd.
void SerialSocketFd::SetPath(const std::string& newPath, unsigned newSpeedCode) {
  path = newPath;
  speedCode = newSpeedCode;
  std::string directory;
  kv::orn::SplitIntoDirectoryAndFileName(path, directory, name);
}

int SerialSocketFd::OpenFd(int& err) const {
  if (path.empty()) {
    err = ENOKEY;
    return -1;
  }
  unsigned speed = speedCode != 0 ? speedCode : static_cast<unsigned>(B19200);
  int fd = kv::orn::open_serial(path.c_str(), speed, 8, 1, yal::serial::async::parity_none,
                                yal::serial::async::flow_none, false);
  if (fd < 0) {
    // Taken at once, before another library call can overwrite errno.
    err = errno;
    return -1;
  }
  DrainFd(fd);
  return fd;
}

void SerialSocketFd::CloseFd(int fd) const {
  if (fd >= 0) close(fd);
}

int SerialSocketFd::Write(int fd, const void* data, unsigned length) const {
  return static_cast<int>(write(fd, data, length));
}

int SerialSocketFd::Read(int fd, void* buffer, unsigned length) const {
  return static_cast<int>(read(fd, buffer, length));
}

void SerialSocketFd::DrainFd(int fd) const {
  char discard[kDrainChunk];
  // Ends on the first 0 or -1. It relies on a non-blocking fd, where empty input gives -1 at once;
  // a blocking one would hold the caller here.
  while (read(fd, discard, sizeof discard) > 0) {
  }
}

SerialSocketWithControlFd::SerialSocketWithControlFd(const std::string& path, unsigned speedCode)
    : SerialSocketFd(path, speedCode) {}

int SerialSocketWithControlFd::OpenFd(int& err) const {
  int fd = SerialSocketFd::OpenFd(err);
  if (fd < 0) return -1;
  unsigned lines = 0;
  if (GetControlLine(fd, lines)) {
    bool changed = false;
    if ((lines & kControlLineDTR) == 0) {
      std::cout << Name() << ": Setting the DTR control line" << std::endl;
      AssertControlLines(fd, kControlLineDTR);
      changed = true;
    }
    if ((lines & kControlLineRTS) != 0) {
      std::cout << Name() << ": Clearing the RTS control line" << std::endl;
      ClearControlLines(fd, kControlLineRTS);
      changed = true;
    }
    if (changed) kv::utils::eThread::EventSleep(40);
  }
  ClearControlLines(fd, kControlLineDTR);
  kv::utils::eThread::EventSleep(100);
  AssertControlLines(fd, kControlLineDTR);
  kv::utils::eThread::EventSleep(40);
  // The device may talk while it wakes; none of that belongs to the caller.
  DrainFd(fd);
  return fd;
}

void SerialSocketWithControlFd::CloseFd(int fd) const {
  if (fd < 0) return;
  // Done before the close because the ioctl needs an open fd.
  AssertControlLines(fd, kControlLineDTR);
  ClearControlLines(fd, kControlLineRTS);
  close(fd);
}

bool SerialSocketWithControlFd::GetControlLine(int fd, unsigned& lines) const {
  if (fd < 0) return false;
  int bits = 0;
  // On failure lines keeps the caller's value; it is written after the read succeeds.
  if (kv::orn::modem_control(fd, TIOCMGET, bits) < 0) {
    std::cout << Name() << ": failed to get control lines " << std::endl;
    return false;
  }
  lines = 0;
  if ((bits & TIOCM_DTR) != 0) lines |= kControlLineDTR;
  if ((bits & TIOCM_RTS) != 0) lines |= kControlLineRTS;
  return true;
}

bool SerialSocketWithControlFd::AssertControlLines(int fd, unsigned mask) const {
  // Mask 4, for instance, is neither DTR nor RTS and is refused before the device is touched.
  if (!KV_ASSERT(mask <= kControlLineMask)) return false;
  return SetControlLines(fd, mask, TIOCMBIS, "assert");
}

bool SerialSocketWithControlFd::ClearControlLines(int fd, unsigned mask) const {
  if (!KV_ASSERT(mask <= kControlLineMask)) return false;
  return SetControlLines(fd, mask, TIOCMBIC, "clear");
}

bool SerialSocketWithControlFd::SetControlLines(int fd, unsigned mask, unsigned long request,
                                                const char* failure) const {
  if (fd < 0) return false;
  int bits = ModemBits(mask);
  // TIOCMBIS and TIOCMBIC act on the given bits alone, so a line missing from mask keeps its
  // level.
  if (kv::orn::modem_control(fd, request, bits) < 0) {
    std::cout << Name() << ": failed to " << failure << " control lines " << std::endl;
    return false;
  }
  return true;
}

}  // namespace utils
}  // namespace socket
}  // namespace kv
