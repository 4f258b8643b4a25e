// Cost of one runProcess of /bin/true beside a bare posix_spawn + waitpid of the same program:
// the difference is the runner's own overhead (pipes, process group, pidfd, drain, reaping).
// Argument 1 runs it confined as a WORKSPACE command would be (ruleset and filter prepared,
// then applied in the child).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "foundation/subprocess.h"
#include "spawn_baseline.h"

namespace {

void BM_RunProcess_True(benchmark::State& state) {
  qm::ProcessOptions options;
  options.args = {"/bin/true"};
  if (state.range(0) == 1) {
    options.sandbox.profile = qm::SandboxProfile::WORKSPACE;
    options.sandbox.writablePaths = {std::filesystem::current_path()};
    options.sandbox.enforced = true;
  }
  for (auto _ : state) {
    auto result = qm::runProcess(options, nullptr);
    if (result.exitCode != 0) state.SkipWithError("runProcess failed");
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

BENCHMARK(BM_RunProcess_True)
    ->ArgName("confined")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
