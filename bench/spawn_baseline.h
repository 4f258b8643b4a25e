#pragma once
// The baseline that process benchmarks compare against: a bare posix_spawn + waitpid of
// /bin/true, registered as BM_PosixSpawn_True in the including program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qm::bench {

inline void BM_PosixSpawn_True(benchmark::State& state) {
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

}  // namespace qm::bench

BENCHMARK(qm::bench::BM_PosixSpawn_True)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
