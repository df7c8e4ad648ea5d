// Stand-in for pppd in tests (the test kernel has no PPP). Installed as
// /usr/sbin/pppd on the sandbox's overlay, it is a program of its own, so
// that its command line in /proc is the one it was started with, as a real
// pppd's is.
//
// It works in $KV_FAKE_PPPD_DIR (default /tmp/fake-pppd), which the test
// prepares:
//   behaviour  (optional) "stay" (the default): stay until SIGTERM;
//              "ignore-term": ignore SIGTERM (only SIGKILL ends it);
//              "exit": end once the link is up;
//   dns        (optional) up to two name servers, blank-separated, which
//              reach the ip-up script as DNS1 and DNS2 (with usepeerdns);
// and it records there:
//   runs       one line per start: its arguments joined by blanks;
//   options    a copy of the file named by the "file" option;
//   pid        its process id;
//   ip-up      the exit status of "/etc/ppp/ip-up", once it has run.
// It makes the tun device "ppp0" (up) for the PPP interface, runs
// "/etc/ppp/ip-up ppp0 /dev/null 0 <local> <remote> ''" with the
// environment pppd gives its scripts, and then behaves as above. The tun
// device goes when it ends.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kInterface[] = "ppp0";
const char kIpUp[] = "/etc/ppp/ip-up";
const char kLocal[] = "10.64.64.64";
const char kRemote[] = "10.112.112.112";

volatile sig_atomic_t terminated = 0;

void OnTerm(int) { terminated = 1; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  out << text;
}

// The tun device for the PPP interface; -1 when it cannot be made. The
// sandbox's /dev is its own and may lack the node.
int MakeInterface() {
  mkdir("/dev/net", 0755);
  mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200));
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request = {};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, kInterface, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control >= 0) {
    if (ioctl(control, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags |= IFF_UP;
      ioctl(control, SIOCSIFFLAGS, &request);
    }
    close(control);
  }
  return fd;
}

// Runs the ip-up script as pppd does: its own small environment, the
// standard arguments, and the name servers with usepeerdns.
int RunIpUp(const std::vector<std::string>& servers) {
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
      std::string("IFNAME=") + kInterface,
      "DEVICE=/dev/null",
      std::string("IPLOCAL=") + kLocal,
      std::string("IPREMOTE=") + kRemote,
      std::string("PPP_IFACE=") + kInterface,
      std::string("PPP_LOCAL=") + kLocal,
      std::string("PPP_REMOTE=") + kRemote,
  };
  for (std::size_t i = 0; i < servers.size() && i < 2; ++i) {
    environment.push_back("DNS" + std::to_string(i + 1) + "=" + servers[i]);
  }
  if (!servers.empty()) environment.push_back("USEPEERDNS=1");
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const char* argv[] = {kIpUp, kInterface, "/dev/null", "0", kLocal, kRemote, "", nullptr};
    execve(kIpUp, const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("KV_FAKE_PPPD_DIR");
  const std::string dir = dirEnv && *dirEnv ? dirEnv : "/tmp/fake-pppd";
  mkdir(dir.c_str(), 0755);

  std::string line;
  std::string optionsFile;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
    if (std::strcmp(argv[i], "file") == 0 && i + 1 < argc) optionsFile = argv[i + 1];
  }
  WriteFile(dir + "/runs", line + "\n", true);
  if (!optionsFile.empty()) WriteFile(dir + "/options", ReadFile(optionsFile));
  WriteFile(dir + "/pid", std::to_string(getpid()) + "\n");

  std::istringstream behaviourText(ReadFile(dir + "/behaviour"));
  std::string behaviour = "stay";
  behaviourText >> behaviour;
  std::istringstream dnsText(ReadFile(dir + "/dns"));
  std::vector<std::string> servers;
  for (std::string server; dnsText >> server;) servers.push_back(server);

  // SIGTERM waits, blocked, for the sigsuspend below, so that none is lost
  // between the check and the wait.
  sigset_t term;
  sigset_t before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &before);
  sigdelset(&before, SIGTERM);
  if (behaviour == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction action = {};
    action.sa_handler = OnTerm;
    sigaction(SIGTERM, &action, nullptr);
  }

  const int tun = MakeInterface();
  if (tun < 0) std::fprintf(stderr, "pppd: cannot make %s: %s\n", kInterface, std::strerror(errno));
  WriteFile(dir + "/ip-up", std::to_string(RunIpUp(servers)) + "\n");

  if (behaviour == "exit") return 0;
  while (!terminated) sigsuspend(&before);
  if (tun >= 0) close(tun);
  return 0;
}
