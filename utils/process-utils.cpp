#include "utils/process-utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "utils/strtoul32.h"
#include "yal/os/delay.h"

namespace kv {
namespace orn {

namespace {

constexpr int kWaitChecks = 11;
constexpr unsigned long kWaitStepUsec = 1000000;

// Reads up to size bytes of the command line of the process; returns the
// number of bytes read, 0 when there are none or the file cannot be read.
size_t ReadCommandLine(const char* pid, char* buffer, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < size) {
    ssize_t n = read(fd, buffer + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// Gone once it no longer exists or has become a zombie, whose command line
// is empty.
bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  char name[16];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  char byte;
  return ReadCommandLine(name, &byte, 1) == 0;
}

// True when the process went within 11 seconds.
bool WaitForExit(pid_t pid) {
  for (int i = 0; i < kWaitChecks; ++i) {
    yal::os::delay(kWaitStepUsec);
    if (ProcessGone(pid)) return true;
  }
  return false;
}

// The pid of a pid file; 0 when there is none. Only a positive pid counts,
// as 0 or a negative one would signal a whole group or every process.
pid_t ReadPidFile(const char* path) {
  if (path == nullptr) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8];
  ssize_t n;
  do {
    n = read(fd, text, 7);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  uint32_t pid = strtoul32(text, 10);
  if (pid > static_cast<uint32_t>(INT_MAX)) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

int check_process(const char* command) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    std::cout << "Util: unable to open the /proc directory, " << strerror(errno) << std::endl;
    return 0;
  }
  size_t length = command != nullptr ? strlen(command) : 0;
  while (length > 0 && isspace(static_cast<unsigned char>(command[length - 1]))) --length;
  if (length == 0) {
    closedir(dir);
    std::cout << "Util: no command specified" << std::endl;
    return 0;
  }
  const size_t size = std::max<size_t>(64, length) + 4;
  std::vector<char> buffer(size);
  int found = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    size_t n = ReadCommandLine(entry->d_name, buffer.data(), size);
    // An empty command line (kernel thread, zombie) or a shorter one cannot
    // begin with the command.
    if (n == 0 || n < length) continue;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (buffer[i] == '\0') buffer[i] = ' ';
    }
    if (memcmp(buffer.data(), command, length) == 0) {
      found = atoi(entry->d_name);
      break;
    }
  }
  closedir(dir);
  return found;
}

void kill_process(const char* command, bool wait, const char* name, bool verbose) {
  pid_t pid = check_process(command);
  if (pid == 0) return;
  const char* who = name != nullptr ? name : "Util";
  if (verbose) std::cout << who << ": sending SIGTERM to " << command << std::endl;
  kill(pid, SIGTERM);
  if (!wait || WaitForExit(pid)) return;
  if (verbose) std::cout << who << ": sending SIGKILL to " << command << std::endl;
  kill(pid, SIGKILL);
}

unsigned int check_process_by_pid_file(const char* path) {
  pid_t pid = ReadPidFile(path);
  if (pid == 0 || kill(pid, 0) != 0) return 0;
  return static_cast<unsigned int>(pid);
}

bool kill_process_by_pid_file(const char* path, bool wait) {
  pid_t pid = ReadPidFile(path);
  if (pid == 0 || kill(pid, 0) != 0) return false;
  kill(pid, SIGTERM);
  if (wait && !WaitForExit(pid)) kill(pid, SIGKILL);
  return true;
}

}  // namespace orn
}  // namespace kv
