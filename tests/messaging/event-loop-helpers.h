#pragma once
// Helpers for tests against a real event thread: a running loop that can
// run functions on its own thread, a capture of standard output, timer
// callbacks that record when they fire, and a temporary ipc:// directory.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "messaging/event-thread.h"

namespace kv_test {

using namespace kv::utils::eThread;
using Clock = std::chrono::steady_clock;

// Waits up to `limit` for pred to hold, checking every millisecond.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// std::cout's buffer is set once, while the program starts and before any
// thread prints, to this router; captures then only change where it sends
// (under its lock), since swapping std::cout's own buffer while event
// threads print is a race.
class StdoutRouter : public std::streambuf {
 public:
  static StdoutRouter& Get() {
    static StdoutRouter* router = new StdoutRouter;
    return *router;
  }
  // Sends to `to` (null: the original standard output); returns the
  // previous destination.
  std::streambuf* Route(std::streambuf* to) {
    std::lock_guard<std::recursive_mutex> guard(m);
    std::streambuf* before = target;
    target = to ? to : original;
    return before;
  }

 protected:
  int overflow(int c) override {
    std::lock_guard<std::recursive_mutex> guard(m);
    return c == traits_type::eof() ? 0 : target->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::recursive_mutex> guard(m);
    return target->sputn(s, n);
  }
  int sync() override {
    std::lock_guard<std::recursive_mutex> guard(m);
    return target->pubsync();
  }

 private:
  StdoutRouter() : original(std::cout.rdbuf()), target(original) { std::cout.rdbuf(this); }
  std::recursive_mutex m;
  std::streambuf* original;
  std::streambuf* target;
};

inline StdoutRouter& stdout_router_installed_at_start = StdoutRouter::Get();

// Collects what is written to std::cout, from any thread, while it lives.
class CaptureStdout : public std::streambuf {
 public:
  CaptureStdout() : previous(StdoutRouter::Get().Route(this)) {}
  ~CaptureStdout() override { StdoutRouter::Get().Route(previous); }

  std::string Text() {
    std::lock_guard<std::mutex> guard(m);
    return text;
  }
  size_t Count(const std::string& needle) {
    std::string all = Text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++n;
    return n;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> guard(m);
      text.push_back(static_cast<char>(c));
    }
    return 0;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> guard(m);
    text.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex m;
  std::string text;
  std::streambuf* previous;
};

// Tells the test when the event thread has been deleted.
struct WatchedContext : EventThreadContextIf {
  explicit WatchedContext(std::atomic<bool>* deleted) : deleted(deleted) {}
  ~WatchedContext() override { *deleted = true; }
  std::atomic<bool>* deleted;
};

// An fd client that runs queued functions on the loop thread.
class Runner : public EventClassicFDCallbackIf {
 public:
  Runner() {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Runner() override {
    close(read_fd);
    close(write_fd);
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> guard(m);
      queue.push_back(std::move(fn));
    }
    char byte = 1;
    if (write(write_fd, &byte, 1) != 1) ADD_FAILURE() << "write";
  }

  void ClassicGetFDEvents(int& fd, int& events) const override {
    fd = read_fd;
    events = ZMQ_POLLIN;
  }
  void ClassicReadable() override {
    char byte;
    if (read(read_fd, &byte, 1) != 1) return;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> guard(m);
      if (queue.empty()) return;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
  }
  void ClassicWritable() override {}
  const std::string& Name() const override { return name; }

 private:
  std::string name = "runner";
  int read_fd;
  int write_fd;
  std::mutex m;
  std::deque<std::function<void()>> queue;
};

// A started event thread; deleted, and its thread joined, on destruction.
class Loop {
 public:
  Loop() : thread(new EventThread(new WatchedContext(&deleted))) {
    thread->ClassicFdBind(&runner);
    EXPECT_TRUE(thread->Start(&id));
  }
  ~Loop() {
    thread->AsyncDelete();
    pthread_join(static_cast<pthread_t>(id), nullptr);
    EXPECT_TRUE(deleted.load());
    SetClockOffsetMilliSeconds(0);
  }

  EventThread& operator*() { return *thread; }
  EventThread* operator->() { return thread; }

  // Runs fn on the loop thread and waits for it to finish.
  void Run(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runner.Post([fn, done] {
      fn();
      done->set_value();
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "loop did not run the function";
  }
  // Queues fn on the loop thread without waiting.
  void Post(std::function<void()> fn) { runner.Post(std::move(fn)); }

  std::atomic<bool> deleted{false};
  Runner runner;
  EventThread* thread;
  unsigned long id = 0;
};

// A timer owner that records the clock each time its timer fires.
class Recorder {
 public:
  explicit Recorder(const std::string& name) : callback(name, this, &Recorder::Fire) {}

  void Fire() {
    {
      std::lock_guard<std::mutex> guard(m);
      times.push_back(NowMilliSeconds());
      steady.push_back(Clock::now());
    }
    if (action) action();
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m);
    return times.size();
  }
  std::vector<uint32_t> Times() {
    std::lock_guard<std::mutex> guard(m);
    return times;
  }
  std::vector<Clock::time_point> Steady() {
    std::lock_guard<std::mutex> guard(m);
    return steady;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return WaitUntil([&] { return Count() >= n; }, limit);
  }

  EventCallbackTimer<Recorder> callback;
  std::function<void()> action;  // runs on the loop thread after recording
  EventTimer* timer = nullptr;

 private:
  std::mutex m;
  std::vector<uint32_t> times;
  std::vector<Clock::time_point> steady;
};

// A private directory for ipc:// endpoints, removed afterwards.
class IpcDir {
 public:
  IpcDir() {
    char pattern[] = "/tmp/kv-evt-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) ADD_FAILURE() << "mkdtemp";
    path = made ? made : "/tmp";
  }
  ~IpcDir() {
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(path.c_str());
  }
  // Client threads of one test may each ask for an endpoint.
  std::string Endpoint(const std::string& name) {
    std::lock_guard<std::mutex> guard(m);
    files.push_back(path + "/" + name);
    return "ipc://" + path + "/" + name;
  }

 private:
  std::string path;
  std::mutex m;
  std::vector<std::string> files;
};

}  // namespace kv_test
