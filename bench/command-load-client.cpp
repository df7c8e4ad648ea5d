// Load for the command-path comparison (bench/command-load.py): `clients`
// REQ clients on threads of their own each send module command 16 to one
// endpoint `count` times back to back, and the program prints the median
// and 99th-percentile round trip in microseconds and the commands a second
// of the whole run: "<p50> <p99> <per second>". The reply is not checked
// beyond being one frame, so that a bare echo and the daemon take the same
// load. Exits 1 when a reply does not come within 5 s.

#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/load-rounds.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <endpoint> <clients> <count>\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1];
  const unsigned clients = static_cast<unsigned>(std::atoi(argv[2]));
  const unsigned count = static_cast<unsigned>(std::atoi(argv[3]));
  void* context = zmq_ctx_new();
  auto makeClient = [&](unsigned) -> kvbench::ClientLoop {
    return [&](unsigned n, std::vector<double>& latencies) {
      void* req = zmq_socket(context, ZMQ_REQ);
      const int timeout = 5000, linger = 0;
      zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
      zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
      bool ok = zmq_connect(req, endpoint.c_str()) == 0;
      const unsigned char command = 16;
      char reply[256];
      for (unsigned i = 0; ok && i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = zmq_send(req, &command, 1, 0) == 1 && zmq_recv(req, reply, sizeof reply, 0) >= 0;
        latencies.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
      }
      zmq_close(req);
      return ok;
    };
  };
  kvbench::LoadFigures figures;
  const bool ok = kvbench::RunRound(clients, count, makeClient, figures);
  zmq_ctx_term(context);
  if (!ok) return 1;
  std::printf("%.1f %.1f %.0f\n", figures.p50Us, figures.p99Us, figures.perSecond);
  return 0;
}
