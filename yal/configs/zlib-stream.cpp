/*
 * Wraps one z_stream whose direction is fixed at construction and selects the zlib function in
 * later calls. The caller owns the buffers: process() lends them to zlib for one call and hands
 * back what is left. State between calls lives in zs_, so a stream can be fed piece by piece until
 * zlib reports Z_STREAM_END.
 */
#include "yal/configs/zlib-stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "yal/os/error.h"

namespace yal {
namespace zlib {

void* alloc_func(void*, unsigned int items, unsigned int size) {
  // Testing size first avoids a division by zero; the quotient shows whether the product would
  // overflow.
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  return std::malloc(static_cast<std::size_t>(items) * size);
}

void free_func(void*, void* address) { std::free(address); }

stream::stream(modes mode) : mode_(mode) {
  // zlib reads the hooks during initialisation, and inflateInit also next_in and avail_in, so all
  // are set before it.
  std::memset(&zs_, 0, sizeof zs_);
  zs_.zalloc = alloc_func;
  zs_.zfree = free_func;
  int rc = mode_ == deflating ? deflateInit(&zs_, Z_DEFAULT_COMPRESSION) : inflateInit(&zs_);
  if (rc != Z_OK) {
    throw yal::os::error(mode_ == deflating ? "deflateInit" : "inflateInit", zs_.msg ? zs_.msg : zError(rc));
  }
}

stream::~stream() {
  if (mode_ == deflating)
    deflateEnd(&zs_);
  else
    inflateEnd(&zs_);
}

int stream::process(unsigned char*& in, int& in_length, unsigned char*& out, int& out_length, bool finish) {
  zs_.next_in = in;
  zs_.avail_in = in_length > 0 ? static_cast<unsigned int>(in_length) : 0;
  zs_.next_out = out;
  zs_.avail_out = out_length > 0 ? static_cast<unsigned int>(out_length) : 0;
  int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  int rc = mode_ == deflating ? deflate(&zs_, flush) : inflate(&zs_, flush);
  in = zs_.next_in;
  // These are remaining counts: if 70 of 100 input bytes were consumed, in_length becomes 30.
  in_length = static_cast<int>(zs_.avail_in);
  out = zs_.next_out;
  out_length = static_cast<int>(zs_.avail_out);
  return rc;
}

int stream::reset() { return mode_ == deflating ? deflateReset(&zs_) : inflateReset(&zs_); }

}  // namespace zlib
}  // namespace yal
