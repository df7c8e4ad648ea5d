// The module command round trip: a REQ client asks command 16 of the
// command server on its event thread over ipc://.
//  - Beside it, the same client against a REP echo served by the same kind
//    of event thread: the difference is the server's own work.
//  - And against a bare baseline, a plain blocking zmq_recv/zmq_send echo
//    loop on a thread of its own, for one and for four concurrent clients:
//    the difference is everything the event loop and the server add. Rounds
//    of the two alternate; p50, p99 and commands a second are the medians
//    of five rounds, with their ratios to the bare echo.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/load-rounds.h"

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

// A command server on its own event thread, bound to its own endpoint.
class CommandServerWorld {
 public:
  CommandServerWorld()
      : server(driver),
        callback(&server, &kv::lmd::ModuleCommandIPC::ReceiveCommand),
        rep(context, zmq::socket_type::rep),
        thread(new EventThread(nullptr)) {
    rep.set(zmq::sockopt::linger, 0);
    rep.bind(endpoint.Name());
    thread->ZMQBind(&rep, &callback);
    thread->Start(&id);
  }
  ~CommandServerWorld() {
    thread->AsyncDelete();
    pthread_join(static_cast<pthread_t>(id), nullptr);
  }
  std::string Name() const { return endpoint.Name(); }

 private:
  IpcEndpoint endpoint;
  QuietDriver driver;
  kv::lmd::ModuleCommandIPC server;
  EventZMQCallback<kv::lmd::ModuleCommandIPC> callback;
  zmq::context_t context{1};
  zmq::socket_t rep;
  EventThread* thread;
  unsigned long id = 0;
};

// The bare baseline: a REP socket answered by a blocking receive and send
// loop on a plain thread, every frame going back as it came.
class BareEchoWorld {
 public:
  BareEchoWorld() : context(zmq_ctx_new()), rep(zmq_socket(context, ZMQ_REP)) {
    const int linger = 0;
    zmq_setsockopt(rep, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(rep, endpoint.Name().c_str()) != 0) abort();
    thread = std::thread([this] {
      char frame[256];
      for (;;) {
        const int length = zmq_recv(rep, frame, sizeof frame, 0);
        if (length < 0) break;
        if (zmq_send(rep, frame, static_cast<size_t>(length), 0) < 0) break;
      }
      zmq_close(rep);
    });
  }
  ~BareEchoWorld() {
    zmq_ctx_shutdown(context);
    thread.join();
    zmq_ctx_term(context);
  }
  std::string Name() const { return endpoint.Name(); }

 private:
  IpcEndpoint endpoint;
  void* context;
  void* rep;
  std::thread thread;
};

// A client on its own REQ socket sending `request` back to back.
kvbench::ClientLoop Client(zmq::context_t& context, const std::string& endpoint, const std::string& request,
                           const std::string& expected) {
  return [&context, endpoint, request, expected](unsigned count, std::vector<double>& latencies) {
    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    zmq::message_t reply;
    for (unsigned i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      req.send(zmq::buffer(request), zmq::send_flags::none);
      if (!req.recv(reply) || reply.to_string() != expected) return false;
      latencies.push_back(
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return true;
  };
}

// state.range(0) clients, 2,000 commands each per round, five rounds.
void BM_CommandServerVsBareEcho(benchmark::State& state) {
  const unsigned clients = static_cast<unsigned>(state.range(0));
  const std::string expected("\xc3\x03", 2);
  zmq::context_t clientContext(1);
  CommandServerWorld server;
  BareEchoWorld bare;
  for (auto _ : state) {
    kvbench::CompareRounds(
        state, "command", 5, clients, 2000,
        [&](unsigned) { return Client(clientContext, server.Name(), kCommand16, expected); },
        [&](unsigned) { return Client(clientContext, bare.Name(), kCommand16, kCommand16); });
  }
}
BENCHMARK(BM_CommandServerVsBareEcho)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
