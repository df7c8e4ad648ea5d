// Ping-pong of small frames between two event threads over ipc://, beside
// the same ping-pong between two threads running a bare zmq_poll loop.
// One benchmark iteration is a batch of round trips started from the
// benchmark thread; items per second are round trips per second.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "messaging/event-thread.h"

namespace {

using namespace kv::utils::eThread;

// Starting a batch costs one pipe write and one promise; over 1000 round trips that cost hardly
// weighs on the figure for each.
constexpr int kBatch = 1000;
constexpr size_t kFrame = 16;

class IpcEndpoint {
 public:
  IpcEndpoint() {
    char pattern[] = "/tmp/kv-bench-XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
    path = dir + "/pingpong";
  }
  // The socket file goes first, because rmdir removes only an empty directory.
  ~IpcEndpoint() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string Name() const { return "ipc://" + path; }

 private:
  std::string dir;
  std::string path;
};

// A pipe the benchmark thread writes one byte into to start a batch.
struct Kick {
  Kick() {
    if (pipe(fds) != 0) abort();
  }
  ~Kick() {
    close(fds[0]);
    close(fds[1]);
  }
  void Fire() {
    char byte = 1;
    if (write(fds[1], &byte, 1) != 1) abort();
  }
  // The read blocks on an empty pipe, so both loops call this only once polling has reported the
  // descriptor readable. One byte is taken per call, which starts one batch.
  bool Take() {
    char byte;
    return read(fds[0], &byte, 1) == 1;
  }
  int fds[2];
};

// Completion of one batch, handed from a loop thread to the benchmark.
struct Batch {
  // Made afresh for each iteration, since a promise can be fulfilled only once. The count needs no
  // lock: only the pinging thread touches it.
  std::promise<void> done;
  int count = 0;
};

void SendFrame(zmq::socket_t& socket) {
  char frame[kFrame];
  memset(frame, 'p', sizeof frame);
  socket.send(zmq::buffer(frame, sizeof frame), zmq::send_flags::none);
}

// ---- the event-thread side

class Pinger : public EventClassicFDCallbackIf {
 public:
  Pinger(zmq::socket_t& socket) : socket(socket), frames(this, &Pinger::OnFrame) {}

  // Each frame coming back closes one round trip. The kick sends the first frame and returns 1 to
  // 999 each send the next, so the 1000th return fulfils the promise with no frame left in flight.
  // The batch is not touched after that, as the benchmark thread may already have left its scope.
  void OnFrame(zmq::socket_t*, const void*, unsigned) {
    Batch* current = batch.load();
    if (++current->count < kBatch)
      SendFrame(socket);
    else
      current->done.set_value();
  }
  void ClassicGetFDEvents(int& fd, int& events) const override {
    fd = kick.fds[0];
    events = ZMQ_POLLIN;
  }
  void ClassicReadable() override {
    if (kick.Take()) SendFrame(socket);
  }
  void ClassicWritable() override {}
  const std::string& Name() const override { return name; }

  zmq::socket_t& socket;
  EventZMQCallbackSimple<Pinger> frames;
  Kick kick;
  // Stored by the benchmark thread and loaded by the loop thread.
  std::atomic<Batch*> batch{nullptr};
  std::string name = "pinger";
};

class Echo {
 public:
  void OnFrame(zmq::socket_t* socket, const void* data, unsigned length) {
    socket->send(zmq::const_buffer(data, length), zmq::send_flags::none);
  }
  const std::string& Name() const { return name; }
  std::string name = "echo";
};

// Starts a loop whose thread can be joined, and ends it again.
struct JoinableLoop {
  JoinableLoop() : thread(new EventThread(nullptr)) {}
  void Start() { thread->Start(&id); }
  // The thread id is kept here, so the join needs nothing from the EventThread after AsyncDelete.
  void End() {
    thread->AsyncDelete();
    pthread_join(static_cast<pthread_t>(id), nullptr);
  }
  EventThread* thread;
  unsigned long id = 0;
};

void BM_EventThreadPingPong(benchmark::State& state) {
  zmq::context_t context(1);
  IpcEndpoint endpoint;
  zmq::socket_t a(context, zmq::socket_type::pair);
  zmq::socket_t b(context, zmq::socket_type::pair);
  a.set(zmq::sockopt::linger, 0);
  b.set(zmq::sockopt::linger, 0);
  a.bind(endpoint.Name());
  b.connect(endpoint.Name());

  Pinger pinger(a);
  Echo echo;
  EventZMQCallbackSimple<Echo> echo_frames(&echo, &Echo::OnFrame);
  JoinableLoop ping_loop;
  JoinableLoop echo_loop;
  // Everything is bound before the loops start. From then on the sockets belong to their loop
  // threads, as a ZeroMQ socket must not be used from two threads at once; this is why the
  // benchmark thread starts a batch through the pipe.
  ping_loop.thread->ZMQBind(&a, &pinger.frames);
  ping_loop.thread->ClassicFdBind(&pinger);
  echo_loop.thread->ZMQBind(&b, &echo_frames);
  ping_loop.Start();
  echo_loop.Start();

  for (auto _ : state) {
    Batch batch;
    std::future<void> done = batch.done.get_future();
    // The batch must be in place before the kick, since the first returning frame loads this
    // pointer.
    pinger.batch = &batch;
    pinger.kick.Fire();
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);

  // Both loops are joined before the sockets and callbacks they use are destroyed.
  ping_loop.End();
  echo_loop.End();
}
// The work runs on other threads while this one waits, so CPU time here would miss most of it.
BENCHMARK(BM_EventThreadPingPong)->UseRealTime();

// ---- the bare zmq_poll side

void BareEcho(zmq::socket_t* socket, std::atomic<bool>* stop) {
  zmq_pollitem_t item{socket->handle(), 0, ZMQ_POLLIN, 0};
  char buffer[255];
  while (!stop->load()) {
    // The 10 ms timeout lets the loop notice the stop flag when no frames arrive.
    if (zmq_poll(&item, 1, 10) <= 0) continue;
    int n = zmq_recv(socket->handle(), buffer, sizeof buffer, ZMQ_DONTWAIT);
    // zmq_recv returns the full message length even when it truncates: a 300-byte message gives
    // 300 with 255 bytes stored, hence the cap.
    if (n > 0) zmq_send(socket->handle(), buffer, static_cast<size_t>(n > 255 ? 255 : n), 0);
  }
}

void BarePinger(zmq::socket_t* socket, Kick* kick, std::atomic<Batch*>* current, std::atomic<bool>* stop) {
  // A null socket makes zmq_poll watch the plain descriptor, here the pipe; with a socket given,
  // the descriptor field is ignored.
  zmq_pollitem_t items[2] = {{nullptr, kick->fds[0], ZMQ_POLLIN, 0}, {socket->handle(), 0, ZMQ_POLLIN, 0}};
  char buffer[255];
  while (!stop->load()) {
    if (zmq_poll(items, 2, 10) <= 0) continue;
    if ((items[0].revents & ZMQ_POLLIN) && kick->Take()) SendFrame(*socket);
    if (items[1].revents & ZMQ_POLLIN) {
      int n = zmq_recv(socket->handle(), buffer, sizeof buffer, ZMQ_DONTWAIT);
      if (n <= 0) continue;
      Batch* batch = current->load();
      if (++batch->count < kBatch)
        SendFrame(*socket);
      else
        batch->done.set_value();
    }
  }
}

void BM_BareZmqPollPingPong(benchmark::State& state) {
  zmq::context_t context(1);
  IpcEndpoint endpoint;
  zmq::socket_t a(context, zmq::socket_type::pair);
  zmq::socket_t b(context, zmq::socket_type::pair);
  a.set(zmq::sockopt::linger, 0);
  b.set(zmq::sockopt::linger, 0);
  a.bind(endpoint.Name());
  b.connect(endpoint.Name());

  Kick kick;
  std::atomic<Batch*> current{nullptr};
  std::atomic<bool> stop{false};
  std::thread echo(BareEcho, &b, &stop);
  std::thread ping(BarePinger, &a, &kick, &current, &stop);

  for (auto _ : state) {
    Batch batch;
    std::future<void> done = batch.done.get_future();
    current = &batch;
    kick.Fire();
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);

  // No batch is running by now, so both threads leave at their next check of the flag, and are
  // joined before the sockets close.
  stop = true;
  ping.join();
  echo.join();
}
BENCHMARK(BM_BareZmqPollPingPong)->UseRealTime();

}  // namespace
