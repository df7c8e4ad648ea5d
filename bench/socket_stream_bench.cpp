// Text through a socket's output stream: LF to CR LF translation and
// chunked sends, here to the other end of a local stream socket pair that
// is emptied after each round.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "yal/tcpip/socket.h"

namespace {

void BM_SocketStreamLines(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  int size = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  yal::tcpip::socket s("bench", fds[0], yal::tcpip::tcp);
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  const int lines = 64;
  std::vector<char> sink(1 << 16);
  for (auto _ : state) {
    for (int i = 0; i < lines; ++i) s << line << '\n';
    s << std::flush;
    while (::recv(fds[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
  }
  state.SetBytesProcessed(state.iterations() * lines * static_cast<int64_t>(line.size() + 1));
  ::close(fds[1]);
}
BENCHMARK(BM_SocketStreamLines)->Arg(16)->Arg(80)->Arg(1000);

}  // namespace
