#pragma once
// Serial channels: a tty in raw mode, 8 data bits, no parity, 1 stop bit,
// no flow control, opened non-blocking.

#include <string>

#include "socket/raw-fd-if.h"

namespace kv {
namespace socket {
namespace utils {

class SerialSocketFd : public RawFdIf {
 public:
  // speedCode is a termios speed code; 0 stands for B19200.
  SerialSocketFd(const std::string& path, unsigned speedCode);

  void SetPath(const std::string& path, unsigned speedCode);

  // An empty path fails with ENOKEY. Pending input is discarded.
  int OpenFd(int& err) const override;
  void CloseFd(int fd) const override;
  int Write(int fd, const void* data, unsigned length) const override;
  int Read(int fd, void* buffer, unsigned length) const override;
  // The file-name part of the path.
  const std::string& Name() const override { return name; }

  // Reads and discards input until nothing is pending.
  void DrainFd(int fd) const;

 private:
  std::string name;
  std::string path;
  unsigned speedCode;
};

// The control-line masks of SerialSocketWithControlFd: bit 0 is DTR, bit 1
// is RTS; a mask above 3 is refused.
constexpr unsigned kControlLineDTR = 1;
constexpr unsigned kControlLineRTS = 2;
constexpr unsigned kControlLineMask = kControlLineDTR | kControlLineRTS;

// A serial channel whose device is woken by a DTR pulse on open: DTR up and
// RTS down first, then DTR down for 100 ms and up again. It blocks the
// calling thread for up to 180 ms. Closing leaves DTR up and RTS down.
class SerialSocketWithControlFd : public SerialSocketFd {
 public:
  SerialSocketWithControlFd(const std::string& path, unsigned speedCode);

  int OpenFd(int& err) const override;
  void CloseFd(int fd) const override;

  // lines receives the mask of the lines that are on.
  bool GetControlLine(int fd, unsigned& lines) const;
  bool AssertControlLines(int fd, unsigned mask) const;
  bool ClearControlLines(int fd, unsigned mask) const;

 private:
  // The lines of a valid mask, set or cleared by request.
  bool SetControlLines(int fd, unsigned mask, unsigned long request, const char* failure) const;
};

}  // namespace utils
}  // namespace socket
}  // namespace kv
