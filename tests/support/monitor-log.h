#pragma once
// The receiving end of the monitor log: a datagram socket bound at
// "/tmp/monitor-log", the fixed path kv::orn::log::writer sends to. Only
// sandbox tests may use it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kvtest {

class MonitorLog {
 public:
  MonitorLog() {
    unlink(kPath);
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, kPath, sizeof address.sun_path - 1);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) << strerror(errno);
  }
  ~MonitorLog() {
    close(fd);
    unlink(kPath);
  }
  MonitorLog(const MonitorLog&) = delete;
  MonitorLog& operator=(const MonitorLog&) = delete;

  // Every line received so far, and forgets them.
  std::string Take() {
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }

 private:
  static constexpr const char* kPath = "/tmp/monitor-log";
  int fd = -1;
};

}  // namespace kvtest
