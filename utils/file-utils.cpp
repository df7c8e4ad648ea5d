#include "utils/file-utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>

namespace kv {
namespace orn {

namespace {

const char kTempPrefix[] = "/tmp/ramdisk/kvorn.unique.";
// Names drawn before giving up on a directory that is full of them.
constexpr unsigned kTempTries = 1000;

// Drawn from a generator seeded once per process from the system's random
// source, so that names differ between processes and runs.
std::string TempName() {
  static std::mutex lock;
  static std::minstd_rand draw(std::random_device{}());
  unsigned n;
  {
    std::lock_guard<std::mutex> hold(lock);
    n = static_cast<unsigned>(draw() % 100000);
  }
  char name[64];
  snprintf(name, sizeof name, "%s%u", kTempPrefix, n);
  return name;
}

// Makes the file for the caller alone; false when the name is taken by
// anything at all, a dangling link included.
bool CreateExclusively(const std::string& name) {
  int fd;
  do {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

bool FileExists(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectory(const std::string& path) { return DirectoryExists(path) || mkdir(path.c_str(), 0775) == 0; }

bool WriteStringToSysFSHandle(const std::string& path, const std::string& value) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::cout << "Unable to open device path: " << path << std::endl;
    return false;
  }
  ssize_t n;
  do {
    n = write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0 || static_cast<size_t>(n) != value.size()) {
    std::cout << "Unsuccessful write to " << path << std::endl;
    return false;
  }
  return true;
}

std::string short_lived_unique_temp_file() {
  std::string name = TempName();
  for (unsigned tries = 1; !CreateExclusively(name); ++tries) {
    // Where nothing can be made, the caller's own open says why.
    if (errno != EEXIST) break;
    std::cout << "warning: temporary file " << name << " exists" << std::endl;
    if (tries >= kTempTries) return std::string();
    name = TempName();
  }
  return name;
}

void SplitIntoDirectoryAndFileName(const std::string& path, std::string& directory, std::string& file) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    file = path;
    directory.clear();
    return;
  }
  std::string head = path.substr(0, slash);
  std::string tail = path.substr(slash + 1);
  directory = head;
  file = tail;
}

bool IsPathBelowCurrentDirectory(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '~') return false;
  int level = 0;
  std::string::size_type begin = 0;
  while (begin <= path.size()) {
    std::string::size_type end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(begin, end - begin);
    if (component == "..") {
      if (--level < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++level;
    }
    begin = end + 1;
  }
  return true;
}

}  // namespace orn
}  // namespace kv
