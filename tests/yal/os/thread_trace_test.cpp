#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "yal/os/delay.h"
#include "yal/os/thread.h"

namespace {

class worker {
 public:
  worker() : t_("tracer", 50, 4096) { t_.bind(this, &worker::body); }
  ~worker() { t_.erase(); }
  yal::os::thread<worker>& t() { return t_; }

 private:
  void body() {}
  yal::os::thread<worker> t_;
};

// A thread object whose body lets an exception escape dispatch().
class leaky : public yal::os::thread_os_iface {
 public:
  leaky() : thread_os_iface("leaky", 50, 4096) {}
  ~leaky() override { erase(); }

 protected:
  void dispatch() override { throw 42; }
};

// Captures standard output while the thread objects of one case run; the
// started thread and the caller both print, so the buffer takes a lock.
class captured {
 public:
  captured() : old_(std::cout.rdbuf(&out_)) {}
  ~captured() { std::cout.rdbuf(old_); }
  std::string text() { return out_.text(); }

 private:
  class locked_buffer : public std::stringbuf {
   public:
    std::string text() {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      return str();
    }

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      return std::stringbuf::overflow(c);
    }
    int sync() override {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      return std::stringbuf::sync();
    }

   private:
    // Recursive: xsputn calls overflow when the buffer fills.
    std::recursive_mutex lock_;
  };
  locked_buffer out_;
  std::streambuf* old_;
};

void set_trace(const char* value) {
  if (value)
    setenv("KV_THREAD_TRACE", value, 1);
  else
    unsetenv("KV_THREAD_TRACE");
}

std::string run_one() {
  captured out;
  {
    worker w;
    w.t().insert();
    EXPECT_TRUE(yal::os::thread_erased(w.t(), 1000, 5000));
  }
  return out.text();
}

// The number printed is the count of threads started before this one; in a
// fresh process (the death-test child runs this test alone) the first
// thread is number 0, whatever order the other tests run in.
TEST(ThreadTrace, FirstThreadIsNumberZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (yal::os::thread_created != 0u) _exit(2);
        set_trace("1");
        std::string text = run_one();
        set_trace(nullptr);
        _exit(text.find("] tracer:0 priority:50, stack:4096, stack-total:32768, r:0, id0x") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const unsigned before = yal::os::thread_created;
  set_trace("1");
  std::string text = run_one();
  set_trace(nullptr);
  EXPECT_NE(text.find("] tracer:" + std::to_string(before) + " priority:50, stack:4096, stack-total:"), std::string::npos)
      << text;
}

TEST(ThreadTrace, SwitchedByTheEnvironment) {
  struct row {
    const char* value;
    bool on;
  };
  const row rows[] = {{nullptr, false}, {"0", false}, {"abc", false}, {"", false},
                      {"1", true},      {"0x1", true}, {"010", true}, {"7", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    set_trace(r.value);
    std::string text = run_one();
    set_trace(nullptr);
    if (r.on)
      EXPECT_NE(text.find("INSERTING: ["), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
  }
}

TEST(ThreadTrace, LineLayout) {
  set_trace("1");
  unsigned number = yal::os::thread_created;
  unsigned total = yal::os::stack_total + 32768;
  std::string text = run_one();
  set_trace(nullptr);
  const std::string ptr = "0x[0-9a-f]+";
  std::regex inserting("INSERTING: \\[" + ptr + "\\] tracer:" + std::to_string(number) +
                       " priority:50, stack:4096, stack-total:" + std::to_string(total) + ", r:0, id" + ptr +
                       " by " + ptr + "\n");
  // The body returns: the thread ends itself as detached.
  std::regex own_end("ERASING: \\[" + ptr + "\\]  s:detached\\[3\\] \\(  active\\[2\\]\\)  'tracer' \\(" + ptr +
                     "\\)  by " + ptr + "\n");
  EXPECT_TRUE(std::regex_search(text, inserting)) << text;
  EXPECT_TRUE(std::regex_search(text, own_end)) << text;
  // The owner's erase of the ended thread is traced too, with the id gone:
  // -1 as wide as unsigned long.
  const std::string no_id = "0x" + std::string(2 * sizeof(unsigned long), 'f');
  std::regex owner_end("ERASING: \\[" + ptr + "\\]  s:detached\\[3\\] \\(detached\\[3\\]\\)  'tracer' \\(" +
                       no_id + "\\)  by " + ptr + "\n");
  EXPECT_TRUE(std::regex_search(text, owner_end)) << text;
}

TEST(ThreadTrace, StateLabels) {
  EXPECT_STREQ(yal::os::state_label(0), " dormant");
  EXPECT_STREQ(yal::os::state_label(1), "   ready");
  EXPECT_STREQ(yal::os::state_label(2), "  active");
  EXPECT_STREQ(yal::os::state_label(3), "detached");
  EXPECT_STREQ(yal::os::state_label(4), "uhexcept");
  EXPECT_STREQ(yal::os::state_label(5), "bad state");
  EXPECT_STREQ(yal::os::state_label(-1), "bad state");
}

TEST(ThreadTrace, ExceptionEscapingDispatch) {
  captured out;
  {
    leaky t;
    t.insert();
    ASSERT_TRUE(yal::os::thread_erased(t, 1000, 5000));
    EXPECT_EQ(t.get_state(), yal::os::uhexcept);
  }
  std::regex line("^ERROR: Unexpected exception caught at yal/os/thread-posix:[0-9]+ thread_entry\n$");
  EXPECT_TRUE(std::regex_search(out.text(), line)) << out.text();
}

}  // namespace
