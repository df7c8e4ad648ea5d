#pragma once
// Starts the simulated Triductor chip (tests/fakes/chip.py) on eth1-peer
// inside the sandbox, and talks to its control endpoint: one JSON request,
// one JSON answer (see chip.py for the requests).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "support/json.h"

namespace kvtest {

class FakeChip {
 public:
  // The control endpoint lives in dir, which the caller keeps.
  explicit FakeChip(const std::string& dir, std::initializer_list<std::string> extra = {})
      : endpoint("ipc://" + dir + "/chip.ipc"), control(context, zmq::socket_type::req) {
    const std::string ready = dir + "/chip.ready";
    std::vector<std::string> args = {KV_PYTHON, std::string(KV_TEST_SOURCE_DIR) + "/fakes/chip.py", "--control",
                                     endpoint, "--ready", ready};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat(ready.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stat(ready.c_str(), &st) != 0) throw std::runtime_error("simulated chip did not start");
    control.set(zmq::sockopt::linger, 0);
    control.set(zmq::sockopt::rcvtimeo, 5000);
    control.connect(endpoint);
  }

  ~FakeChip() {
    try {
      Call(R"({"cmd": "stop"})");
    } catch (...) {
    }
    control.close();
    int status;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) != pid; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }

  FakeChip(const FakeChip&) = delete;
  FakeChip& operator=(const FakeChip&) = delete;

  Json Call(const std::string& json) {
    control.send(zmq::buffer(json), zmq::send_flags::none);
    zmq::message_t reply;
    if (!control.recv(reply)) throw std::runtime_error("simulated chip did not answer");
    return Json::Parse(reply.to_string());
  }

  Json State() { return Call(R"({"cmd": "state"})"); }
  // Every frame payload received, as hex, with its EtherType.
  std::vector<std::pair<int, std::string>> Frames() {
    std::vector<std::pair<int, std::string>> out;
    const Json frames = Call(R"({"cmd": "frames"})");
    for (const Json& f : frames["frames"].items)
      out.emplace_back(static_cast<int>(f["ethertype"].Int()), f["hex"].text);
    return out;
  }

  const std::string& Endpoint() const { return endpoint; }

 private:
  std::string endpoint;
  zmq::context_t context;
  zmq::socket_t control;
  pid_t pid = -1;
};

}  // namespace kvtest
