#include "utils/fdostream.h"

#include <unistd.h>

namespace kv {
namespace orn {

fdoutbuf::int_type fdoutbuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  char byte = traits_type::to_char_type(c);
  return write(fd, &byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize fdoutbuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  ssize_t written = write(fd, s, static_cast<size_t>(n));
  // A failed write took no characters; the stream sees the shortfall.
  return written < 0 ? 0 : written;
}

fdostream::fdostream(int fd) : std::ostream(nullptr), buf(fd) { rdbuf(&buf); }

}  // namespace orn
}  // namespace kv
