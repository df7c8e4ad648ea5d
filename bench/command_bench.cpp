// The module command round trip: a REQ client asks command 16 of the
// command server on its event thread over ipc://. Beside it, the same
// client against a bare REP echo served by the same kind of event thread,
// so that the difference is the server's own work. One iteration is one
// round trip; run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <zmq.hpp>

#include "lmd/lmd-command-ipc.h"
#include "messaging/event-thread.h"
#include "tests/support/recording-driver.h"

namespace {

using namespace kv::utils::eThread;

class IpcEndpoint {
 public:
  IpcEndpoint() {
    char pattern[] = "/tmp/kv-bench-XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    path = dir + "/module.ipc";
  }
  ~IpcEndpoint() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string Name() const { return "ipc://" + path; }

 private:
  std::string dir;
  std::string path;
};

// Answers command 16 without recording it, so that the driver costs
// nothing next to the server.
class QuietDriver : public kvtest::BareDriver {
 public:
  int RequestPhysicalLayerStatus() const override { return 3; }
};

// The bare server: every frame goes back as it came.
class Echo {
 public:
  void OnFrame(zmq::socket_t* socket, const void* data, unsigned length) {
    socket->send(zmq::const_buffer(data, length), zmq::send_flags::none);
  }
  const std::string& Name() const { return name; }
  std::string name = "echo";
};

// An event thread serving one REP socket, and a REQ client connected to it.
class Served {
 public:
  Served()
      : rep(context, zmq::socket_type::rep),
        req(context, zmq::socket_type::req),
        thread(new EventThread(nullptr)) {
    rep.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::linger, 0);
    rep.bind(endpoint.Name());
    req.connect(endpoint.Name());
  }
  ~Served() {
    thread->AsyncDelete();
    pthread_join(static_cast<pthread_t>(id), nullptr);
  }

  void Start(EventZMQCallbackIf* callback) {
    thread->ZMQBind(&rep, callback);
    thread->Start(&id);
  }

  // One request and its reply; false when the reply is not the one wanted.
  bool RoundTrip(const std::string& request, const std::string& expected) {
    req.send(zmq::buffer(request), zmq::send_flags::none);
    zmq::message_t reply;
    if (!req.recv(reply)) return false;
    return reply.to_string() == expected;
  }

 private:
  IpcEndpoint endpoint;
  zmq::context_t context{1};
  zmq::socket_t rep;
  zmq::socket_t req;
  EventThread* thread;
  unsigned long id = 0;
};

const std::string kCommand16("\x10", 1);

void BM_CommandRoundTrip(benchmark::State& state) {
  QuietDriver driver;
  kv::lmd::ModuleCommandIPC server(driver);
  EventZMQCallback<kv::lmd::ModuleCommandIPC> callback(&server, &kv::lmd::ModuleCommandIPC::ReceiveCommand);
  Served served;
  served.Start(&callback);
  const std::string expected("\xc3\x03", 2);
  for (auto _ : state) {
    if (!served.RoundTrip(kCommand16, expected)) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_BareRepEchoRoundTrip(benchmark::State& state) {
  Echo echo;
  EventZMQCallbackSimple<Echo> callback(&echo, &Echo::OnFrame);
  Served served;
  served.Start(&callback);
  for (auto _ : state) {
    if (!served.RoundTrip(kCommand16, kCommand16)) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRepEchoRoundTrip)->UseRealTime();

}  // namespace
