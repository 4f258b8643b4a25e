#pragma once
// Our figure and its anchor measured in turns: rounds alternate between the two, each round a
// block of calls timed as one, and the median of the rounds is taken for each side. Paired this
// way, a spell of load on the machine weighs on both sides alike.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace qm::bench {

struct Paired {
  double oursUs = 0;    // median per call, elapsed
  double anchorUs = 0;  // median per call, elapsed
  // Median per call of this process's processor time, all threads (children not included):
  // less swayed by other load on the machine than the elapsed time, and it shows any spinning.
  double oursCpuUs = 0;
  double anchorCpuUs = 0;
  bool ok = true;
};

inline double processCpuUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `ours` and `anchor` each make one call and return false when it failed. Each side first has
// `perRound` calls untimed, so neither is measured cold.
template <class Ours, class Anchor>
Paired measurePaired(int rounds, int perRound, Ours&& ours, Anchor&& anchor) {
  using Clock = std::chrono::steady_clock;
  Paired out;
  auto block = [&](auto& call, std::vector<double>* into, std::vector<double>* cpuInto) {
    const auto t0 = Clock::now();
    const double c0 = processCpuUs();
    for (int i = 0; i < perRound; ++i)
      if (!call()) return false;
    if (into) into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / perRound);
    if (cpuInto) cpuInto->push_back((processCpuUs() - c0) / perRound);
    return true;
  };
  std::vector<double> oursUs, anchorUs, oursCpu, anchorCpu;
  if (!block(anchor, nullptr, nullptr) || !block(ours, nullptr, nullptr)) {
    out.ok = false;
    return out;
  }
  for (int r = 0; r < rounds; ++r) {
    // Which side goes first alternates too.
    const bool oursFirst = r % 2 == 0;
    auto runOurs = [&] { return block(ours, &oursUs, &oursCpu); };
    auto runAnchor = [&] { return block(anchor, &anchorUs, &anchorCpu); };
    if (!(oursFirst ? runOurs() : runAnchor()) || !(oursFirst ? runAnchor() : runOurs())) {
      out.ok = false;
      return out;
    }
  }
  out.oursUs = median(oursUs);
  out.anchorUs = median(anchorUs);
  out.oursCpuUs = median(oursCpu);
  out.anchorCpuUs = median(anchorCpu);
  return out;
}

// The counters every paired benchmark shows: both figures side by side and how they compare.
inline void reportPaired(benchmark::State& state, const Paired& p) {
  state.counters["ours_us"] = p.oursUs;
  state.counters["anchor_us"] = p.anchorUs;
  state.counters["time_ratio"] = p.anchorUs > 0 ? p.oursUs / p.anchorUs : 0;
  state.counters["extra_us"] = p.oursUs - p.anchorUs;
  state.counters["ours_cpu_us"] = p.oursCpuUs;
  state.counters["anchor_cpu_us"] = p.anchorCpuUs;
}

}  // namespace qm::bench
