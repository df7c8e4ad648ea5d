#pragma once
// A channel opener: how the I/O engine opens, reads, writes and closes one
// kind of device channel. The opener keeps only its configuration; the fd
// belongs to the caller, which hands it back into every call.

#include <string>

namespace kv {
namespace socket {

class RawFdIf {
 public:
  virtual ~RawFdIf() = default;

  // The new fd, or -1 with the error number in err.
  virtual int OpenFd(int& err) const = 0;
  // Closes fd when it is not negative.
  virtual void CloseFd(int fd) const = 0;
  // The number of payload bytes written, or -1 (errno tells why).
  virtual int Write(int fd, const void* data, unsigned length) const = 0;
  // The number of bytes read, 0 at end of file, or -1 (errno tells why).
  virtual int Read(int fd, void* buffer, unsigned length) const = 0;
  // Names the channel in messages.
  virtual const std::string& Name() const = 0;
};

}  // namespace socket
}  // namespace kv
