/*
 * Sends modem-control requests through an atomic function pointer that starts out as ioctl, so the
 * route can be changed while other threads make requests.
 */
#include "utils/modem-lines.h"

#include <sys/ioctl.h>

#include <atomic>

namespace kv {
namespace orn {

namespace {

int SystemModemControl(int fd, unsigned long request, int& bits) { return ioctl(fd, request, &bits); }

std::atomic<modem_control_fn> current{SystemModemControl};

}  // namespace

int modem_control(int fd, unsigned long request, int& bits) { return current.load()(fd, request, bits); }

void set_modem_control(modem_control_fn fn) { current.store(fn != nullptr ? fn : SystemModemControl); }

}  // namespace orn
}  // namespace kv
