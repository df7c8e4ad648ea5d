/*
 * Every path goes through the one pipe, whose errors arrive as exceptions. write() and read() let
 * them pass to the caller, while the key functions turn them into -1 through next_byte().
 */
#include "yal/command/terminal-in.h"

namespace yal {
namespace command {
namespace terminal {

namespace errors = yal::os::pipe;

in::in(int size, const char* name) : name_(name ? name : ""), pipe_(size > 0 ? size : 0) {
  // The writer waits on the pipe for room instead of spinning; terminate()
  // and interrupt() wake it.
  pipe_.set_writer(true, 0);
}

int in::write(const unsigned char* data, int length) {
  if (terminated_) throw errors::terminated;
  if (!data || length <= 0) return 0;
  int done = 0;
  while (done < length) done += pipe_.write(data + done, length - done);
  return done;
}

int in::read(unsigned char* buffer, int size) { return pipe_.read(buffer, size); }

int in::next_byte() {
  unsigned char c;
  try {
    if (pipe_.read(&c, 1) == 1) return c;
  } catch (errors::errors) {
  }
  return -1;
}

// The waiting mode belongs to the pipe, not to the call, so it is put back to blocking without
// limit for later read() calls. next_byte() catches the pipe's errors, so an interrupted wait
// still reaches that line.
int in::get_char(unsigned long timeout_us) {
  pipe_.set_reader(true, timeout_us);
  int c = next_byte();
  pipe_.set_reader(true, 0);
  return c;
}

int in::check_char() {
  pipe_.set_reader(false, 0);
  int c = next_byte();
  pipe_.set_reader(true, 0);
  return c;
}

void in::interrupt() {
  pipe_.interrupt_writer();
  pipe_.interrupt_reader();
}

void in::terminate() {
  terminated_ = true;
  pipe_.terminate();
}

void in::flush() {
  try {
    pipe_.flush();
  } catch (errors::errors) {
  }
}

}  // namespace terminal
}  // namespace command
}  // namespace yal
