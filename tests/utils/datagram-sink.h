#pragma once
// A datagram socket bound at a fixed path (inside the sandbox), read by a
// thread of its own so that senders never wait on the test.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv_test {

// Sets how many datagrams a socket created afterwards may queue.
inline void SetDatagramQueueLength(int length) {
  FILE* f = fopen("/proc/sys/net/unix/max_dgram_qlen", "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%d\n", length);
  fclose(f);
}

class DatagramSink {
 public:
  // With reading false the socket is bound but nobody reads it until
  // StartReading().
  explicit DatagramSink(const std::string& path, bool reading = true) : path(path) {
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    if (reading) StartReading();
  }
  ~DatagramSink() {
    stop = true;
    if (reader.joinable()) reader.join();
    close(fd);
    unlink(path.c_str());
  }

  void StartReading() {
    reader = std::thread([this] { Read(); });
  }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> guard(m);
    return received;
  }
  // Waits up to `limit` until at least n datagrams have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Received().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits until nothing new has arrived for `quiet`, then returns all.
  std::vector<std::string> Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    size_t seen = Received().size();
    for (int rounds = 0; rounds < 100; ++rounds) {
      std::this_thread::sleep_for(quiet);
      size_t now = Received().size();
      if (now == seen) break;
      seen = now;
    }
    return Received();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m);
    received.clear();
  }

 private:
  void Read() {
    char buffer[4096];
    while (!stop) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) continue;
      std::lock_guard<std::mutex> guard(m);
      received.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  std::string path;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::mutex m;
  std::vector<std::string> received;
};

}  // namespace kv_test
