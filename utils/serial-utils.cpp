/*
 * Sets up serial lines through termios and finds a TTY by the interface text that sysfs gives for
 * it. open_serial and serial_raw_mode both read the current attributes, change them and write them
 * back with TCSANOW; RawInputOutput supplies the part they share. Nothing is kept between calls,
 * and the caller owns the descriptor that open_serial returns.
 */
#include "utils/serial-utils.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "utils/modem-lines.h"

namespace kv {
namespace orn {

namespace {

// Closes fd, keeping the errno of the failure that made the caller give up.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// The input flags are assigned outright, which drops CR/NL mapping and software flow control, so a
// caller adds its own input flags afterwards. Output and local flags are only masked, and their
// other bits survive from the line.
void RawInputOutput(struct termios& t) {
  t.c_iflag = IGNBRK;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_oflag |= ONOCR;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN);
}

}  // namespace

bool serial_line_settings(struct termios& t, unsigned int speed, int dataBits, int stopBits,
                          yal::serial::async::parity_type parity, yal::serial::async::flow_type flow) {
  // This has to come before the flow control step, because it resets c_iflag and would wipe out
  // IXON and IXOFF.
  RawInputOutput(t);
  // Built from nothing rather than from t.c_cflag, so an old character size, parity or stop bit
  // setting cannot linger.
  tcflag_t control = CREAD | CLOCAL;
  switch (dataBits) {
    case 5:
      control |= CS5;
      break;
    case 6:
      control |= CS6;
      break;
    case 7:
      control |= CS7;
      break;
    default:
      control |= CS8;
      break;
  }
  if (stopBits == 2) control |= CSTOPB;
  if (parity == yal::serial::async::parity_odd) {
    // PARENB alone means even parity; PARODD turns it into odd.
    control |= PARENB | PARODD;
  } else if (parity != yal::serial::async::parity_none) {
    control |= PARENB;
  }
  if (flow == yal::serial::async::flow_rtscts || flow == yal::serial::async::flow_both) control |= CRTSCTS;
  // flow_both passes both tests: CRTSCTS goes into the control flags, IXON and IXOFF into the
  // input flags.
  if (flow == yal::serial::async::flow_xonxoff || flow == yal::serial::async::flow_both) t.c_iflag |= IXON | IXOFF;
  t.c_cflag = control;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // The speed is set after c_cflag is assigned, since Linux keeps speed bits in that field and the
  // assignment would erase them.
  return cfsetispeed(&t, static_cast<speed_t>(speed)) == 0 && cfsetospeed(&t, static_cast<speed_t>(speed)) == 0;
}

int open_serial(const char* device, unsigned int speed, int dataBits, int stopBits,
                yal::serial::async::parity_type parity, yal::serial::async::flow_type flow, bool verbose) {
  const char* path = device != nullptr ? device : "";
  // O_NONBLOCK also keeps open from waiting for a carrier while CLOCAL is not yet set.
  int fd = open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    if (verbose) std::cout << "Util: failed to open port " << path << ", " << strerror(errno) << std::endl;
    return -1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    if (verbose) std::cout << "Util: failed to get attributes on port " << path << ", " << strerror(errno) << std::endl;
    CloseKeepingErrno(fd);
    return -1;
  }
  if (!serial_line_settings(t, speed, dataBits, stopBits, parity, flow) || tcsetattr(fd, TCSANOW, &t) != 0) {
    if (verbose) std::cout << "Util: failed to set attributes on port " << path << ", " << strerror(errno) << std::endl;
    CloseKeepingErrno(fd);
    return -1;
  }
  int dtr = TIOCM_DTR;
  modem_control(fd, TIOCMBIS, dtr);
  return fd;
}

bool serial_raw_mode(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    std::cout << "Util: failed to get attributes on fd " << fd << ", " << strerror(errno) << std::endl;
    return false;
  }
  RawInputOutput(t);
  t.c_cflag = CS8 | CREAD | CLOCAL;
  // With both values 0 a read returns at once, with 0 bytes when nothing has arrived, even on a
  // blocking descriptor.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    std::cout << "Util: failed to set attributes on fd " << fd << ", " << strerror(errno) << std::endl;
    return false;
  }
  return true;
}

int descriptor_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

bool SearchTTYInterfaceForSubstring(const std::string& tty, const std::string& text) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/tty/%s", tty.c_str());
  struct stat st;
  if (stat(path, &st) != 0) return false;
  snprintf(path, sizeof path, "/sys/class/tty/%s/device/interface", tty.c_str());
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char interface[63];
  ssize_t n;
  do {
    n = read(fd, interface, sizeof interface);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  // The bytes read carry no terminator, so the length comes from n. An empty text matches whenever
  // the read succeeds.
  return std::string(interface, static_cast<size_t>(n)).find(text) != std::string::npos;
}

// A missing number does not end the search: ttyUSB3 is still found when ttyUSB0 to ttyUSB2 are
// absent. offset stays untouched on false.
bool FindBaseTTYOffsetByInterfaceString(const std::string& base, const std::string& text, unsigned int& offset) {
  for (unsigned int i = 0; i < 100; ++i) {
    char name[20];
    snprintf(name, sizeof name, "%s%u", base.c_str(), i);
    if (SearchTTYInterfaceForSubstring(name, text)) {
      offset = i;
      return true;
    }
  }
  return false;
}

}  // namespace orn
}  // namespace kv
