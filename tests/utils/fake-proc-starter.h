#pragma once
// Runs tests/fakes/proc_starter.py on "/tmp/proc-skt" (a sandbox path) and
// reads the events it logs, and reads the client's counters.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/process-starter.h"

class FakeProcStarter {
 public:
  static constexpr const char* kLog = "/tmp/fake-proc-starter.log";

  FakeProcStarter() = default;
  ~FakeProcStarter() { Stop(); }
  FakeProcStarter(const FakeProcStarter&) = delete;
  FakeProcStarter& operator=(const FakeProcStarter&) = delete;

  // Starts the fake with these options and returns once it listens.
  bool Start(const std::vector<std::string>& options) {
    unlink(kLog);
    // A fake of another user could not replace the last fake's socket in
    // the sticky /tmp.
    unlink("/tmp/proc-skt");
    std::vector<std::string> argv{KV_PYTHON, KV_TEST_SOURCE_DIR "/fakes/proc_starter.py", "--log", kLog};
    argv.insert(argv.end(), options.begin(), options.end());
    pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(&a[0]);
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid > 0 && WaitFor("listening", 1);
  }

  // Starts the fake and waits until the client has connected to it. The
  // client retries every 2 seconds; once the fake has accepted, the client
  // takes the connection into use within moments.
  bool StartConnected(const std::vector<std::string>& options) {
    if (!Start(options) || !WaitFor("connected", 1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  }

  // Ends the fake; the client sees its connection close.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  int Pid() const { return pid; }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(kLog);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // Events that begin with prefix.
  std::vector<std::string> EventsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Events())
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }

  // Waits up to 5 seconds for at least count events equal to text.
  bool WaitFor(const std::string& text, unsigned count) const {
    for (int i = 0; i < 500; ++i) {
      unsigned seen = 0;
      for (const std::string& line : Events())
        if (line == text) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid = -1;
};

// The client's counters by label ("Connects", "Starts", ...).
inline std::map<std::string, unsigned long> ProcessStats() {
  std::ostringstream text;
  kv::orn::process_stats(text);
  std::map<std::string, unsigned long> stats;
  std::istringstream lines(text.str());
  std::string label;
  std::string colon;
  unsigned long value;
  while (lines >> label >> colon >> value) stats[label] = value;
  return stats;
}

// What changed in the counters between two readings.
inline std::map<std::string, unsigned long> StatsDelta(const std::map<std::string, unsigned long>& before,
                                                      const std::map<std::string, unsigned long>& after) {
  std::map<std::string, unsigned long> delta;
  for (const auto& entry : after) {
    auto old = before.find(entry.first);
    delta[entry.first] = entry.second - (old == before.end() ? 0 : old->second);
  }
  return delta;
}
