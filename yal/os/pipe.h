#pragma once
// A bounded byte FIFO between one writing and one reading thread. Each
// side may block, with its own timeout, and either side can be woken or
// ended from outside.

#include "yal/os/event.h"
#include "yal/os/mutex.h"

namespace yal {
namespace os {
namespace pipe {

// Thrown by value.
enum errors : int {
  none = 0,
  no_buffer = 1,
  interrupted = 2,
  terminated = 3,
};

class simplex {
 public:
  // A size of 0 leaves the pipe without a buffer.
  explicit simplex(int size);
  // Ends both sides and waits until waiting threads have left.
  virtual ~simplex();
  simplex(const simplex&) = delete;
  simplex& operator=(const simplex&) = delete;

  // Copies at most n bytes out. An empty pipe gives 0 to a non-blocking
  // reader; a blocking one waits for data, its timeout, a flush or an
  // error. Throws errors.
  int read(void* dst, int n);
  // Stores up to n bytes; a blocking writer waits for space until all are
  // stored or its timeout passes. Returns the bytes stored. Throws errors.
  int write(const void* src, int n);
  // A new buffer of size bytes that keeps the held bytes, as many as fit.
  void resize(int size);
  // Drops every held byte and wakes both sides.
  void flush();
  // Ends both sides: every wait from now on throws terminated.
  void terminate();
  void interrupt_reader();
  void interrupt_writer();
  void set_reader(bool blocking, unsigned long usec);
  void set_writer(bool blocking, unsigned long usec);
  int byte_count() const;

 private:
  // Waits on `cond` with the pipe mutex until `ready` holds, the side's
  // error is set, a flush happens or usec pass (0: no limit). False on
  // timeout.
  template <class Ready>
  bool wait_for(event::condition& cond, const errors& error, unsigned long usec, Ready ready);
  void compact();

  int size;
  errors writer_error = none;
  errors reader_error = none;
  event::condition space;
  bool writer_blocking = false;
  unsigned long writer_timeout = 0;
  event::condition data;
  bool reader_blocking = true;
  unsigned long reader_timeout = 0;
  mutable mutex pipe_mutex;
  mutex reader_wait;
  mutex writer_wait;
  unsigned count = 0;
  unsigned read_offset = 0;
  unsigned write_offset = 0;
  unsigned char* buffer = nullptr;
  // Set by terminate(); the side errors are cleared before each wait.
  bool ended = false;
  // Counts flush() calls, so that a waiting side sees that one happened.
  unsigned flushes = 0;
};

}  // namespace pipe
}  // namespace os
}  // namespace yal
