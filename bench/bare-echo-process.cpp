// The bare server of the command-path comparison (bench/command-load.py):
// one REP socket on the given endpoint, answered by a plain blocking
// zmq_recv/zmq_send loop that sends every frame back as it came.

#include <zmq.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <endpoint>\n", argv[0]);
    return 2;
  }
  void* context = zmq_ctx_new();
  void* rep = zmq_socket(context, ZMQ_REP);
  if (zmq_bind(rep, argv[1]) != 0) return 1;
  char frame[256];
  for (;;) {
    const int length = zmq_recv(rep, frame, sizeof frame, 0);
    if (length < 0) continue;
    zmq_send(rep, frame, static_cast<size_t>(length) > sizeof frame ? sizeof frame : static_cast<size_t>(length), 0);
  }
}
