#pragma once
// The terminal input of a shell: the bytes a user types, handed over from
// the thread that receives them (a network connection, say) to the shell's
// reader thread through a bounded byte pipe.

#include <atomic>
#include <string>

#include "yal/os/pipe.h"

namespace yal {
namespace command {
namespace terminal {

class in {
 public:
  // A pipe of size bytes; name says where the bytes come from.
  in(int size, const char* name);
  virtual ~in() = default;
  in(const in&) = delete;
  in& operator=(const in&) = delete;

  // Hands all length bytes to the pipe, waiting while it is full. Returns
  // length; throws yal::os::pipe::errors when the pipe is interrupted or
  // ended meanwhile, or was ended before.
  int write(const unsigned char* data, int length);
  // The pipe's read, blocking without limit unless get_char or check_char
  // is running. Throws yal::os::pipe::errors.
  int read(unsigned char* buffer, int size);
  // The next byte (0 to 255), waiting at most timeout_us (0: no limit); -1
  // when none came or the pipe is ended.
  int get_char(unsigned long timeout_us);
  // The next byte without waiting, or -1.
  int check_char();
  // Wakes the writer and the reader, which see yal::os::pipe::interrupted.
  void interrupt();
  // Ends the input for good; any thread may call it.
  void terminate();
  bool terminated() const { return terminated_; }
  // Drops the bytes typed ahead.
  void flush();

  const std::string& name() const { return name_; }

 private:
  int next_byte();

  std::string name_;
  yal::os::pipe::simplex pipe_;
  std::atomic<bool> terminated_{false};
};

}  // namespace terminal
}  // namespace command
}  // namespace yal
