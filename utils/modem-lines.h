#pragma once
// Modem-control requests on a serial line (TIOCMGET, TIOCMBIS, TIOCMBIC
// with a set of TIOCM_* bits). Every such request of the library goes
// through modem_control, so that a test on a pseudo-terminal, which
// refuses them, can stand in for the line.

namespace kv {
namespace orn {

using modem_control_fn = int (*)(int fd, unsigned long request, int& bits);

// ioctl(fd, request, &bits), or the function set below.
int modem_control(int fd, unsigned long request, int& bits);
// Routes modem_control through fn; nullptr restores ioctl.
void set_modem_control(modem_control_fn fn);

}  // namespace orn
}  // namespace kv
