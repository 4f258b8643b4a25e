// Cost of one runProcess of /bin/true beside a bare posix_spawn + waitpid of the same program:
// the difference is the runner's own overhead (pipes, process group, pidfd, drain, reaping).
#include <benchmark/benchmark.h>

#include "foundation/subprocess.h"
#include "spawn_baseline.h"

namespace {

void BM_RunProcess_True(benchmark::State& state) {
  qm::ProcessOptions options;
  options.args = {"/bin/true"};
  for (auto _ : state) {
    auto result = qm::runProcess(options, nullptr);
    if (result.exitCode != 0) state.SkipWithError("runProcess failed");
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

BENCHMARK(BM_RunProcess_True)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
