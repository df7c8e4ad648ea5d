#pragma once
// Runs a built program as a child process with the argument words a test
// gives (argv[0] included) and collects its standard output line by line
// on a thread of its own. Standard error stays the test's, so sanitizer
// reports show in the test log. A child still running when the object goes
// is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class ChildProgram {
 public:
  ChildProgram(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
    reader = std::thread([this] { Read(); });
  }

  ~ChildProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
    if (reader.joinable()) reader.join();
    close(out);
  }

  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The complete lines written so far, without their newlines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }

  std::size_t Count(const std::string& line) {
    std::vector<std::string> now = Lines();
    return static_cast<std::size_t>(std::count(now.begin(), now.end(), line));
  }

  // Waits up to limit_ms until `line` has been written n times.
  bool WaitForLine(const std::string& line, int limit_ms = 5000, std::size_t n = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (Count(line) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits up to limit_ms for the child to end and returns its exit status,
  // 128 + the signal number when a signal ended it, or -1 while it runs.
  // Once it returns a status, the output is complete.
  int WaitExit(int limit_ms = 5000) {
    if (pid <= 0) return status;
    for (int waited = 0;; waited += 5) {
      int raw;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        pid = -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        if (reader.joinable()) reader.join();
        return status;
      }
      if (waited >= limit_ms) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool Running() { return pid > 0 && WaitExit(0) < 0; }

 private:
  void Read() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(out, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(partial.substr(0, newline));
        partial.erase(0, newline + 1);
      }
    }
    if (!partial.empty()) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(partial);
    }
  }

  pid_t pid = -1;
  int status = -1;
  int out = -1;
  std::thread reader;
  std::mutex lock;
  std::vector<std::string> lines;
};

}  // namespace kvtest
