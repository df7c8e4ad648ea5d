#pragma once
// An output stream over a file descriptor that it does not own: the owner
// closes the descriptor after the stream is gone or flushed. There is no
// buffering; a write that the descriptor takes only in part sets the
// stream's bad state.

#include <ostream>
#include <streambuf>

namespace kv {
namespace orn {

class fdoutbuf : public std::streambuf {
 public:
  explicit fdoutbuf(int fd) : fd(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd;
};

class fdostream : public std::ostream {
 public:
  explicit fdostream(int fd);

 private:
  fdoutbuf buf;
};

}  // namespace orn
}  // namespace kv
