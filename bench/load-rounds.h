#pragma once
// Request/reply load for the benchmarks: clients on threads of their own
// send requests back to back and time each round trip; rounds of the
// measured server and of its bare baseline alternate, and the medians of
// the rounds are reported side by side with their ratios, so that machine
// noise falls on both alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kvbench {

struct LoadFigures {
  double p50Us = 0;
  double p99Us = 0;
  double perSecond = 0;
};

// One client's work: `count` round trips, each latency in nanoseconds
// appended to `latencies`; false when a reply was wrong or missing.
using ClientLoop = std::function<bool(unsigned count, std::vector<double>& latencies)>;

inline double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// Runs one round: `clients` threads, each calling `makeClient(i)` for its
// loop and running `perClient` round trips. False when any client failed.
inline bool RunRound(unsigned clients, unsigned perClient, const std::function<ClientLoop(unsigned)>& makeClient,
                     LoadFigures& figures) {
  std::vector<ClientLoop> loops;
  for (unsigned i = 0; i < clients; ++i) loops.push_back(makeClient(i));
  std::vector<std::vector<double> > latencies(clients);
  std::vector<char> ok(clients, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < clients; ++i) {
    latencies[i].reserve(perClient);
    threads.emplace_back([&, i] { ok[i] = loops[i](perClient, latencies[i]) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  figures.p50Us = Percentile(all, 0.50) / 1000.0;
  figures.p99Us = Percentile(all, 0.99) / 1000.0;
  figures.perSecond = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

inline double Median(std::vector<double> values) { return Percentile(values, 0.5); }

// Alternates `rounds` rounds of the measured and the bare server and sets
// the counters "<name>_p50_us", "bare_p50_us", "p50_ratio" and the same for
// p99 and commands a second ("per_s"; its ratio is measured over bare).
inline void CompareRounds(benchmark::State& state, const std::string& name, unsigned rounds, unsigned clients,
                          unsigned perClient, const std::function<ClientLoop(unsigned)>& measured,
                          const std::function<ClientLoop(unsigned)>& bare) {
  std::vector<double> mp50, mp99, mps, bp50, bp99, bps;
  for (unsigned r = 0; r < rounds; ++r) {
    LoadFigures m, b;
    if (!RunRound(clients, perClient, measured, m) || !RunRound(clients, perClient, bare, b)) {
      state.SkipWithError("a reply was wrong or missing");
      return;
    }
    mp50.push_back(m.p50Us);
    mp99.push_back(m.p99Us);
    mps.push_back(m.perSecond);
    bp50.push_back(b.p50Us);
    bp99.push_back(b.p99Us);
    bps.push_back(b.perSecond);
  }
  const double p50 = Median(mp50), p99 = Median(mp99), ps = Median(mps);
  const double bareP50 = Median(bp50), bareP99 = Median(bp99), barePs = Median(bps);
  state.counters[name + "_p50_us"] = p50;
  state.counters["bare_p50_us"] = bareP50;
  state.counters["p50_ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
  state.counters[name + "_p99_us"] = p99;
  state.counters["bare_p99_us"] = bareP99;
  state.counters["p99_ratio"] = bareP99 > 0 ? p99 / bareP99 : 0;
  state.counters[name + "_per_s"] = ps;
  state.counters["bare_per_s"] = barePs;
  state.counters["per_s_ratio"] = barePs > 0 ? ps / barePs : 0;
}

}  // namespace kvbench
