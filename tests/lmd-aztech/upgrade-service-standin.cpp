// Stand-in for the router's inetd and tftpd, installed in the sandbox as
// /usr/sbin/inetd and /usr/bin/tftpd. Each records what happens to it, one
// line at a time, in /tmp/upgrade-standin.log.
//
// As inetd (argv[0] ending in "inetd"): detaches as the real daemon does
// (the starting parent exits 0), records "inetd start <config>" with the
// configuration file's lines joined by '|', starts a "/usr/bin/tftpd -r
// /tmp/ramdisk/" child, records "inetd hup <config>" on each SIGHUP and
// "inetd term" on SIGTERM, then exits. With KV_STANDIN_FAIL set it exits 1
// at once instead.
// As tftpd: records "tftpd start", then "tftpd term" on SIGTERM, and exits.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void Record(const std::string& line) {
  const int fd = open("/tmp/upgrade-standin.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  const ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

std::string Config(const char* path) {
  std::ifstream in(path);
  std::string all;
  std::string line;
  while (std::getline(in, line)) all += (all.empty() ? "" : "|") + line;
  return all;
}

int WaitSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  const std::string self = argv[0];
  if (self.size() < 5 || self.compare(self.size() - 5, 5, "inetd") != 0) {
    Record("tftpd start");
    while (WaitSignal(set) != SIGTERM) {
    }
    Record("tftpd term");
    return 0;
  }

  if (getenv("KV_STANDIN_FAIL") != nullptr) return 1;
  const char* config = argc > 1 ? argv[1] : "";
  if (fork() != 0) return 0;
  setsid();
  Record("inetd start " + Config(config));
  if (fork() == 0) {
    execl("/usr/bin/tftpd", "/usr/bin/tftpd", "-r", "/tmp/ramdisk/", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (;;) {
    const int sig = WaitSignal(set);
    if (sig == SIGHUP) Record("inetd hup " + Config(config));
    if (sig == SIGCHLD) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    if (sig == SIGTERM) break;
  }
  Record("inetd term");
  return 0;
}
