#pragma once
// Whether this process runs inside tests/sandbox/run: the runner mounts its
// own tmpfs, named kv-tmp, on /tmp.

#include <fstream>
#include <string>

namespace kvtest {

inline bool InsideSandbox() {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.rfind("kv-tmp /tmp ", 0) == 0) return true;
  return false;
}

}  // namespace kvtest
