// The bare process the idle-memory figure of the daemons is measured
// against: one ZeroMQ context with one I/O thread and at most 1023 sockets,
// as the daemons make, and two threads each polling one bound socket, as
// the daemons' two event threads do; it waits for ever.

#include <unistd.h>
#include <zmq.h>

#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "ipc:///tmp/kv-idle-bare";
  void* context = zmq_ctx_new();
  zmq_ctx_set(context, ZMQ_IO_THREADS, 1);
  zmq_ctx_set(context, ZMQ_MAX_SOCKETS, 1023);
  auto loop = [context](std::string endpoint) {
    void* socket = zmq_socket(context, ZMQ_REP);
    if (zmq_bind(socket, endpoint.c_str()) != 0) return;
    zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
    for (;;) zmq_poll(&item, 1, -1);
  };
  std::thread first(loop, base + "-1.ipc");
  std::thread second(loop, base + "-2.ipc");
  for (;;) sleep(20);
}
