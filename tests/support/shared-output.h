#pragma once
// An output stream that one thread writes while another waits for a text
// to appear in it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace kvtest {

class SharedOutput : public std::ostream {
 public:
  SharedOutput() : std::ostream(&buf_) {}

  std::string text() {
    std::lock_guard<std::mutex> lock(buf_.m);
    return buf_.data;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(buf_.m);
    buf_.data.clear();
  }
  // True once what was written since the last clear() contains needle;
  // false after timeout_ms.
  bool wait_for(const std::string& needle, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(buf_.m);
    return buf_.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return buf_.data.find(needle) != std::string::npos; });
  }

 private:
  struct locked_buf : std::streambuf {
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(m);
      data.append(s, static_cast<std::size_t>(n));
      cv.notify_all();
      return n;
    }
    std::mutex m;
    std::condition_variable cv;
    std::string data;
  };
  locked_buf buf_;
};

}  // namespace kvtest
