#pragma once
// Serial lines and TTYs: raw-mode set-up, non-blocking descriptors, and
// finding a TTY by the interface text of its USB device.

#include <termios.h>

#include <string>

#include "utils/serial-async.h"

namespace kv {
namespace orn {

// The line settings open_serial applies, on top of the attributes read
// from the line: raw input and output, CREAD and CLOCAL, data bits (5 to
// 7, else 8), 2 stop bits or 1, parity (odd, or even for any other non-zero
// value), flow control, VMIN 1 and VTIME 0, and speed (a termios speed
// code). False when the speed code is not one.
bool serial_line_settings(struct termios& t, unsigned int speed, int dataBits, int stopBits,
                          yal::serial::async::parity_type parity, yal::serial::async::flow_type flow);

// Opens device read-write and non-blocking, applies serial_line_settings
// and raises DTR. Returns the descriptor, or -1 after closing it; with
// verbose the failure is printed.
int open_serial(const char* device, unsigned int speed, int dataBits, int stopBits,
                yal::serial::async::parity_type parity, yal::serial::async::flow_type flow, bool verbose);

// Raw mode on an open line: 8 bits, receiver on, no modem control, no
// speed bits, VMIN 0 and VTIME 0.
bool serial_raw_mode(int fd);

// Sets or clears O_NONBLOCK; returns what F_SETFL returns.
int descriptor_nonblocking(int fd, bool on);

// True when /sys/class/tty/<tty> exists and the first 63 bytes of its
// device/interface contain text.
bool SearchTTYInterfaceForSubstring(const std::string& tty, const std::string& text);
// The first of <base>0 to <base>99 whose interface text contains text.
bool FindBaseTTYOffsetByInterfaceString(const std::string& base, const std::string& text, unsigned int& offset);

}  // namespace orn
}  // namespace kv
