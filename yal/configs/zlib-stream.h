#pragma once
// A zlib stream that deflates or inflates in caller-sized pieces.

#include <zlib.h>

namespace yal {
namespace zlib {

enum modes { inflating = 0, deflating = 1 };

// zlib's allocation hooks: malloc of items times size, and free.
void* alloc_func(void* opaque, unsigned int items, unsigned int size);
void free_func(void* opaque, void* address);

class stream {
 public:
  // Deflate at zlib's default level, or inflate; both with the zlib
  // wrapper (header and Adler-32 trailer). Throws yal::os::error when zlib
  // cannot set the stream up.
  explicit stream(modes mode);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Runs deflate or inflate (Z_FINISH when finish, else Z_NO_FLUSH) over
  // in_length bytes at in into out_length bytes at out; the pointers and
  // lengths come back advanced. Returns zlib's result code.
  int process(unsigned char*& in, int& in_length, unsigned char*& out, int& out_length, bool finish);
  int reset();

  unsigned long total_in() const { return zs_.total_in; }
  unsigned long total_out() const { return zs_.total_out; }
  // The running Adler-32 of the uncompressed data.
  unsigned long crc() const { return zs_.adler; }
  const char* last_message() const { return zs_.msg ? zs_.msg : ""; }

 private:
  z_stream zs_;
  modes mode_;
};

}  // namespace zlib
}  // namespace yal
