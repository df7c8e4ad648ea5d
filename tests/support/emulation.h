#pragma once
// Whether this test program runs under user-mode emulation (qemu-user, as
// the cross build's tests do through binfmt_misc). There the kernel's
// /proc/<pid>/cmdline of every emulated process begins with the emulator's
// path, so a process cannot be found by its command line: tests that do so
// skip themselves there, naming the emulator, and run everywhere else.
//
// The emulator answers a process's reads of its own /proc entries with the
// command line it was started with, but not another process's reads: a
// child reads this process's command line as everyone else sees it, and
// the two are compared.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp-dir.h"

namespace kvtest {

namespace emulation_detail {

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// This process's command line as another process reads it.
inline std::string CommandLineSeenByOthers() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const std::string path = "/proc/" + std::to_string(getpid()) + "/cmdline";
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (child == 0) {
    // Only system calls between fork and _exit: the parent may run threads.
    close(fds[0]);
    const int fd = open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n = fd < 0 ? 0 : read(fd, buffer, sizeof buffer);
    while (n > 0) {
      if (write(fds[1], buffer, static_cast<std::size_t>(n)) != n) break;
      n = read(fd, buffer, sizeof buffer);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text = ReadAll(fds[0]);
  close(fds[0]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

inline std::string FindEmulator() {
  const std::string own = ReadFile("/proc/self/cmdline");
  const std::string seen = CommandLineSeenByOthers();
  if (own.empty() || seen.empty() || seen == own) return "";
  // The emulator's own path is the first word of what others see.
  return seen.substr(0, seen.find('\0'));
}

}  // namespace emulation_detail

// The path of the emulator that runs this program, or "" when it runs
// natively.
inline const std::string& UserModeEmulator() {
  static const std::string emulator = emulation_detail::FindEmulator();
  return emulator;
}

}  // namespace kvtest

// Skips the calling test (or fixture SetUp) under user-mode emulation,
// where a process cannot be found by its command line.
#define KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED()                                                          \
  do {                                                                                                      \
    if (!::kvtest::UserModeEmulator().empty())                                                              \
      GTEST_SKIP() << "runs under the user-mode emulator " << ::kvtest::UserModeEmulator()                  \
                   << ", which begins every /proc/<pid>/cmdline with its own path: a process cannot be found" \
                   << " by its command line here";                                                          \
  } while (0)
