#pragma once
// Starts the simulated router bus (tests/fakes/bus.py) as a child process on
// a private endpoint base in a temporary directory, and talks to its control
// socket. Requests and answers are JSON texts; see bus.py for the commands.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "support/json.h"

namespace kvtest {

// One message as the simulated hub routed it.
struct BusRecord {
  std::string source;
  std::string destination;
  uint32_t correlator = 0;
  uint32_t replyOf = 0;
  std::vector<std::string> elementsHex;  // each element's bytes, lower-case hex
  std::string hex;                       // the whole body
};

// Starts one of the programs of tests/fakes (argv given whole) and waits
// up to 5 s for it to write its ready file; throws when it does not.
inline pid_t StartFakeProgram(const std::vector<std::string>& args, const std::string& ready, const char* what) {
  const pid_t pid = fork();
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
  if (stat(ready.c_str(), &st) != 0) throw std::runtime_error(std::string(what) + " did not start");
  return pid;
}

// Waits up to 2 s for a fake asked to stop to end, then kills it.
inline void EndFakeProgram(pid_t& pid) {
  if (pid <= 0) return;
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

class FakeBus {
 public:
  // extra: further arguments of bus.py, for example {"--register-reply", "none"}.
  explicit FakeBus(std::initializer_list<std::string> extra = {}) : control(context, zmq::socket_type::req) {
    char dir_template[] = "/tmp/kv-bus.XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir = dir_template;
    base = "ipc://" + dir + "/ornEndpoint";
    std::string ready = dir + "/ready";
    std::string script = std::string(KV_TEST_SOURCE_DIR) + "/fakes/bus.py";
    std::vector<std::string> args = {KV_PYTHON, script, "--base", base, "--ready", ready};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = StartFakeProgram(args, ready, "simulated bus");
    control.set(zmq::sockopt::linger, 0);
    control.set(zmq::sockopt::rcvtimeo, 5000);
    control.connect(base + "-FAKECONTROL.ipc");
  }

  ~FakeBus() {
    try {
      Call(R"({"cmd": "stop"})");
    } catch (...) {
    }
    control.close();
    EndFakeProgram(pid);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  // Sends one JSON request to the control socket and returns the answer.
  std::string Call(const std::string& json) {
    control.send(zmq::buffer(json), zmq::send_flags::none);
    zmq::message_t reply;
    if (!control.recv(reply)) throw std::runtime_error("simulated bus did not answer");
    return reply.to_string();
  }

  std::string Records() { return Call(R"({"cmd": "records"})"); }

  // The routed messages, oldest first; with a destination, only those to it.
  std::vector<BusRecord> RecordList(const std::string& destination = std::string()) {
    std::vector<BusRecord> out;
    Json all = Json::Parse(Records())["records"];
    for (const Json& r : all.items) {
      if (!destination.empty() && r["destination"].text != destination) continue;
      BusRecord record;
      record.source = r["source"].text;
      record.destination = r["destination"].text;
      record.correlator = static_cast<uint32_t>(r["correlator"].Int());
      record.replyOf = static_cast<uint32_t>(r["replyof"].Int());
      for (const Json& e : r["elements_hex"].items) record.elementsHex.push_back(e.text);
      record.hex = r["hex"].text;
      out.push_back(record);
    }
    return out;
  }

  // Waits up to limit_ms until at least n messages to destination were routed.
  std::vector<BusRecord> WaitForRecords(const std::string& destination, std::size_t n, int limit_ms = 5000) {
    std::vector<BusRecord> records = RecordList(destination);
    for (int waited = 0; records.size() < n && waited < limit_ms; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      records = RecordList(destination);
    }
    return records;
  }

  void Clear() { Call(R"({"cmd": "clear"})"); }

  const std::string& Base() const { return base; }
  const std::string& Dir() const { return dir; }

 private:
  zmq::context_t context;
  zmq::socket_t control;
  std::string dir;
  std::string base;
  pid_t pid = -1;
};

}  // namespace kvtest
