// The relay's cost: a request sent from another thread through the relay,
// across a hub to a service that answers at once, and its reply back to
// the caller; beside it a bare inproc REQ/REP round trip and a relayed
// function call, which show what the relay itself adds. And against a bare
// two-hop chain of plain sockets — a thread's REQ to a forwarding thread,
// on to the same kind of hub and back — in alternating rounds, so that the
// ratio says what the relay and the handler add to the two hops.
//
// The hub here is a small ROUTER in this process that answers every
// request it routes, so that the measure holds no other program.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zmq.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/load-rounds.h"
#include "messaging/event-thread.h"
#include "messaging/message-deserialiser.h"
#include "messaging/message-handler-with-relay.h"
#include "messaging/message-serialiser.h"

namespace {

using kv::utils::message::Message;
using kv::utils::message::MessageDeserialiser;
using kv::utils::message::MessageHandlerWithRelay;
using kv::utils::message::MessageSerialiser;
using kv::utils::message::ReplyCallbackIf;

class BenchHandler : public MessageHandlerWithRelay {
 public:
  using MessageHandlerWithRelay::MessageHandlerWithRelay;
  void ProcessMessage(ReplyCallbackIf* callback, const Message* message) override {
    if (callback) callback->ReplyMessage(message);
  }
};

// Answers every request it is sent with [true], as the reply header says.
void EchoHub(zmq::socket_t* router) {
  for (;;) {
    std::vector<zmq::message_t> frames;
    zmq::message_t frame;
    do {
      if (!router->recv(frame)) return;
      frames.emplace_back(std::move(frame));
    } while (frames.back().more());
    Message request;
    MessageDeserialiser decoder(request);
    const zmq::message_t& body = frames.back();
    if (body.size() > decoder.BufferCapacity()) continue;
    std::memcpy(decoder.Buffer(), body.data(), body.size());
    if (!decoder.DecodeBuffer(static_cast<int>(body.size()))) continue;
    Message reply;
    reply.Header().SetReplyOf(request.Header());
    reply.AppendElement(true);
    MessageSerialiser answer(reply);
    const std::string& to = reply.Header().Destination();
    router->send(zmq::buffer(to), zmq::send_flags::sndmore);
    router->send(zmq::message_t(), zmq::send_flags::sndmore);
    router->send(zmq::buffer(answer.Data(), answer.Size()), zmq::send_flags::none);
  }
}

// One handler on its event thread, bound to the echo hub; made once and
// kept for the life of the program, as the daemons keep theirs.
struct RelayWorld {
  RelayWorld() : thread(new kv::utils::eThread::EventThread(nullptr)) {
    char pattern[] = "/tmp/kv-relay-bench.XXXXXX";
    const char* dir = mkdtemp(pattern);
    base = std::string("ipc://") + (dir ? dir : "/tmp") + "/ornEndpoint";
    router = new zmq::socket_t(context, zmq::socket_type::router);
    router->bind(base + "-SERVICEHUB.ipc");
    std::thread(EchoHub, router).detach();
    handler = new BenchHandler(false, *thread, context, base);
    thread->Start(nullptr);
    bound = handler->Bind("bench");
  }

  zmq::context_t context;
  std::string base;
  zmq::socket_t* router;
  kv::utils::eThread::EventThread* thread;
  BenchHandler* handler;
  bool bound;
};

RelayWorld& World() {
  static RelayWorld* world = new RelayWorld();
  return *world;
}

void BM_RelayedSendAndWait(benchmark::State& state) {
  RelayWorld& world = World();
  if (!world.bound) {
    state.SkipWithError("the handler did not bind");
    return;
  }
  Message request;
  request.Header().SetDestination("Echo");
  request.AppendElement("GetInterfaceName");
  request.AppendElement(52);
  Message reply;
  for (auto _ : state) {
    if (!world.handler->SendMessageExpectingReplyViaRelayBlocking(request, reply)) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply.ElementCount());
  }
}
BENCHMARK(BM_RelayedSendAndWait)->UseRealTime();

class Nothing : public kv::utils::message::RelayFunctionCallIf {
 public:
  bool Call() override { return true; }
};

void BM_RelayedFunctionCall(benchmark::State& state) {
  RelayWorld& world = World();
  Nothing call;
  for (auto _ : state) {
    if (!world.handler->SendRelayFunctionCall(call)) {
      state.SkipWithError("relay failed");
      break;
    }
  }
}
BENCHMARK(BM_RelayedFunctionCall)->UseRealTime();

// A REP thread that answers every request with one byte; the caller opens
// a REQ socket per round trip, as each relayed call does.
void BM_BareInprocReqRep(benchmark::State& state) {
  zmq::context_t& context = World().context;
  // Each run has an endpoint of its own: ZeroMQ frees a closed socket's
  // inproc name only a little later.
  static int runs = 0;
  const std::string endpoint = "inproc://bench-bare-" + std::to_string(++runs);
  zmq::socket_t rep(context, zmq::socket_type::rep);
  rep.bind(endpoint);
  std::thread server([&] {
    zmq::message_t frame;
    for (;;) {
      if (!rep.recv(frame)) return;
      while (frame.more() && rep.recv(frame)) {
      }
      const unsigned char result = 1;
      rep.send(zmq::buffer(&result, 1), zmq::send_flags::none);
      if (frame.size() == 0) return;  // the stop request
    }
  });
  const std::string body(40, 'b');
  for (auto _ : state) {
    zmq::socket_t req(context, zmq::socket_type::req);
    req.connect(endpoint);
    const unsigned char command = 1;
    req.send(zmq::buffer(&command, 1), zmq::send_flags::sndmore);
    req.send(zmq::buffer(body), zmq::send_flags::none);
    zmq::message_t answer;
    (void)req.recv(answer);
    benchmark::DoNotOptimize(answer.size());
  }
  zmq::socket_t req(context, zmq::socket_type::req);
  req.connect(endpoint);
  req.send(zmq::message_t(), zmq::send_flags::none);
  zmq::message_t answer;
  (void)req.recv(answer);
  server.join();
}
BENCHMARK(BM_BareInprocReqRep)->UseRealTime();

// The bare chain: a forwarding thread takes each request on a REP socket,
// sends it to a hub of its own over ipc:// on a DEALER socket, and hands
// the hub's answer back; plain blocking calls throughout.
struct BareChain {
  BareChain() : context(zmq_ctx_new()) {
    char pattern[] = "/tmp/kv-relay-bench-bare.XXXXXX";
    const char* dir = mkdtemp(pattern);
    const std::string hubEndpoint = std::string("ipc://") + (dir ? dir : "/tmp") + "/hub.ipc";
    hub = new zmq::socket_t(World().context, zmq::socket_type::router);
    hub->bind(hubEndpoint);
    std::thread(EchoHub, hub).detach();
    void* rep = zmq_socket(context, ZMQ_REP);
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    const std::string identity = "bare";
    zmq_setsockopt(dealer, ZMQ_ROUTING_ID, identity.data(), identity.size());
    if (zmq_bind(rep, "inproc://bench-bare-chain") != 0 || zmq_connect(dealer, hubEndpoint.c_str()) != 0) abort();
    std::thread([rep, dealer] {
      std::vector<char> frame(4096);
      for (;;) {
        int length = zmq_recv(rep, frame.data(), frame.size(), 0);
        if (length < 0) return;
        zmq_send(dealer, "", 0, ZMQ_SNDMORE);
        zmq_send(dealer, frame.data(), static_cast<size_t>(length), 0);
        if (zmq_recv(dealer, frame.data(), frame.size(), 0) < 0) return;  // the empty frame
        length = zmq_recv(dealer, frame.data(), frame.size(), 0);
        if (length < 0) return;
        zmq_send(rep, frame.data(), static_cast<size_t>(length), 0);
      }
    }).detach();
  }
  void* context;
  zmq::socket_t* hub;
};

BareChain& Chain() {
  static BareChain* chain = new BareChain();
  return *chain;
}

void BM_RelayedSendAndWaitVsBareChain(benchmark::State& state) {
  RelayWorld& world = World();
  if (!world.bound) {
    state.SkipWithError("the handler did not bind");
    return;
  }
  BareChain& chain = Chain();
  Message request;
  request.Header().SetHeader("bare", "Echo", 1, 0);
  request.AppendElement("GetInterfaceName");
  request.AppendElement(52);
  const MessageSerialiser body(request);
  const std::string bareRequest(body.Data(), body.Size());
  request.Header().SetDestination("Echo");
  auto relayed = [&](unsigned) -> kvbench::ClientLoop {
    return [&](unsigned count, std::vector<double>& latencies) {
      Message reply;
      for (unsigned i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!world.handler->SendMessageExpectingReplyViaRelayBlocking(request, reply)) return false;
        latencies.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
      }
      return true;
    };
  };
  auto bare = [&](unsigned) -> kvbench::ClientLoop {
    return [&](unsigned count, std::vector<double>& latencies) {
      void* req = zmq_socket(chain.context, ZMQ_REQ);
      if (zmq_connect(req, "inproc://bench-bare-chain") != 0) return false;
      char answer[512];
      bool ok = true;
      for (unsigned i = 0; i < count && ok; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = zmq_send(req, bareRequest.data(), bareRequest.size(), 0) >= 0 &&
             zmq_recv(req, answer, sizeof answer, 0) > 0;
        latencies.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
      }
      zmq_close(req);
      return ok;
    };
  };
  for (auto _ : state) kvbench::CompareRounds(state, "relay", 5, 1, 1000, relayed, bare);
}
BENCHMARK(BM_RelayedSendAndWaitVsBareChain)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
