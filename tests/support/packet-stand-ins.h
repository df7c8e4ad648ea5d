#pragma once
// The stand-ins of the programs packet mode runs, for sandbox tests: ip and
// modprobe from tests/fakes/bin first on PATH, and the pppd stand-in
// (tests/fakes/pppd.cpp, built as kv-fake-pppd) installed as
// /usr/sbin/pppd, which needs the sandbox's overlay on /usr/sbin. Every
// test that builds a Triductor meets packet mode's kill of pppd and its
// "modprobe ifb numifbs=1".

#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <filesystem>
#include <string>

namespace kvtest {

// Call before any thread starts: setenv is not safe beside getenv. Running
// it again changes nothing.
inline void UseStandInsOnPath() {
  static const std::string bin = std::string(KV_TEST_SOURCE_DIR) + "/fakes/bin";
  const char* path = getenv("PATH");
  const std::string now = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  if (now.compare(0, bin.size() + 1, bin + ":") == 0) return;
  setenv("PATH", (bin + ":" + now).c_str(), 1);
}

// Including this header puts the stand-ins on PATH before main, while the
// program has one thread.
inline const bool kStandInsOnPath = (UseStandInsOnPath(), true);

// The standard output of a shell command (ip, tc) run by the test.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

#ifdef KV_FAKE_PPPD
// False, copying nothing, when /usr/sbin is not the sandbox's overlay: the
// machine's own /usr/sbin is never written.
inline bool InstallPppd() {
  constexpr long kOverlayMagic = 0x794c7630;
  struct statfs fs = {};
  if (statfs("/usr/sbin", &fs) != 0 || static_cast<long>(fs.f_type) != kOverlayMagic) return false;
  // Renamed into place: a stand-in left running keeps the old file busy.
  std::error_code error;
  std::filesystem::copy_file(KV_FAKE_PPPD, "/usr/sbin/.pppd.new", std::filesystem::copy_options::overwrite_existing,
                             error);
  if (!error) std::filesystem::rename("/usr/sbin/.pppd.new", "/usr/sbin/pppd", error);
  return !error;
}
#endif

}  // namespace kvtest
