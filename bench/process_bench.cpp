// Cost of one runProcess of /bin/true beside a bare posix_spawn + waitpid of the same program:
// the difference is the runner's own overhead (pipes, process group, pidfd, drain, reaping).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/subprocess.h"

extern char** environ;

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

void BM_PosixSpawn_True(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}

}  // namespace

BENCHMARK(BM_RunProcess_True)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PosixSpawn_True)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
