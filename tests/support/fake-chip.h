#pragma once
// Starts the simulated Triductor chip (tests/fakes/chip.py) on eth1-peer
// inside the sandbox, and talks to its control endpoint: one JSON request,
// one JSON answer (see chip.py for the requests).

#include <stdexcept>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "support/fake-bus.h"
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
    pid = StartFakeProgram(args, ready, "simulated chip");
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
    EndFakeProgram(pid);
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
