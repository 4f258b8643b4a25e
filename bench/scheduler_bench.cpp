// Scheduler dispatch cost: 10,000 trivial tasks submitted in batches and run to the end, with the
// cost per task of the first and of the last thousand. The history is full long before the last
// thousand, so the two should stay within 1.5x of each other. And 3,000 submissions in one round
// while every worker is busy: those past the queue's bound are refused, and a submission costs
// the same in the last quarter as in the first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scheduler/scheduler.h"

namespace {

using qm::runtime::TaskScheduler;

// Answers every task at once, without tools.
class InstantModel : public qm::runtime::ModelClient {
 public:
  nlohmann::json chat(const nlohmann::json&, const nlohmann::json&, std::stop_token) override {
    return nlohmann::json{{"role", "assistant"}, {"content", "done"}};
  }
};

constexpr int kTasks = 10000;
constexpr int kBatch = 100;
constexpr int kWindow = 1000;

void BM_DispatchCostAsHistoryFills(benchmark::State& state) {
  auto model = std::make_shared<InstantModel>();
  double firstUs = 0, lastUs = 0;
  for (auto _ : state) {
    TaskScheduler scheduler([model] { return model; }, nullptr, TaskScheduler::Options{});
    std::vector<double> perTaskUs;
    perTaskUs.reserve(kTasks / kBatch);
    for (int done = 0; done < kTasks; done += kBatch) {
      const auto start = std::chrono::steady_clock::now();
      TaskScheduler::WaitRequest request;
      for (int i = 0; i < kBatch; ++i) {
        auto submitted = scheduler.submit("task " + std::to_string(done + i), 1, "BENCH", {});
        if (!submitted.accepted) {
          state.SkipWithError(submitted.error.c_str());
          return;
        }
        request.taskIds.push_back(submitted.taskId);
      }
      auto result = scheduler.wait(request, {});
      if (!result.pending.empty()) {
        state.SkipWithError("tasks did not finish within the wait budget");
        return;
      }
      const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
      perTaskUs.push_back(spent.count() / kBatch);
    }
    const int windows = kWindow / kBatch;
    firstUs = lastUs = 0;
    for (int i = 0; i < windows; ++i) {
      firstUs += perTaskUs[static_cast<std::size_t>(i)] / windows;
      lastUs += perTaskUs[perTaskUs.size() - static_cast<std::size_t>(windows - i)] / windows;
    }
    scheduler.shutdown();
  }
  state.counters["first1000_us_per_task"] = firstUs;
  state.counters["last1000_us_per_task"] = lastUs;
  state.counters["last_over_first"] = firstUs > 0 ? lastUs / firstUs : 0;
}
BENCHMARK(BM_DispatchCostAsHistoryFills)->Iterations(1)->Unit(benchmark::kMillisecond);

// Holds every task until it is stopped.
class HeldModel : public qm::runtime::ModelClient {
 public:
  nlohmann::json chat(const nlohmann::json&, const nlohmann::json&, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait(lock, stop, [] { return false; });
    return nlohmann::json{{"role", "assistant"}, {"content", "stopped"}};
  }
};

constexpr int kRoundSubmissions = 3000;

void BM_AdmissionOfOneRoundWhileAllAreBusy(benchmark::State& state) {
  auto model = std::make_shared<HeldModel>();
  double firstUs = 0, lastUs = 0, totalMs = 0;
  int accepted = 0;
  for (auto _ : state) {
    TaskScheduler scheduler([model] { return model; }, nullptr, TaskScheduler::Options{});
    std::vector<double> us;
    us.reserve(kRoundSubmissions);
    accepted = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundSubmissions; ++i) {
      const auto start = std::chrono::steady_clock::now();
      accepted += scheduler.submit("task " + std::to_string(i), 1, "BENCH", {}).accepted ? 1 : 0;
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    totalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    const std::size_t quarter = us.size() / 4;
    firstUs = lastUs = 0;
    for (std::size_t i = 0; i < quarter; ++i) {
      firstUs += us[i] / static_cast<double>(quarter);
      lastUs += us[us.size() - quarter + i] / static_cast<double>(quarter);
    }
    scheduler.shutdown();
  }
  state.counters["accepted"] = accepted;
  state.counters["round_ms"] = totalMs;
  state.counters["first_quarter_us_per_submit"] = firstUs;
  state.counters["last_quarter_us_per_submit"] = lastUs;
}
BENCHMARK(BM_AdmissionOfOneRoundWhileAllAreBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
