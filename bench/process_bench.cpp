// Cost of one runProcess of /bin/true beside a bare posix_spawn + waitpid of the same program:
// the difference is the runner's own overhead (pipes, process group, pidfd, drain, reaping).
// Argument 1 runs it in a world as a WORKSPACE command would be; the world's cost over a bare
// spawn is the gap to BM_PosixSpawn_True (goal: under 20 ms on a quiet machine). Of that gap,
// BM_WorldLauncher_True is the launcher's own part: the same world made around /bin/true with no
// supervisor, no second wall and no bounds inside. Then the private memory of a plug-in's
// supervisor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/subprocess.h"
#include "platform/confined_world.h"
#include "platform/process.h"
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

void BM_WorldLauncher_True(benchmark::State& state) {
  const qm::pf::WorldView view;  // the system read-only, /tmp its own: no descriptor to hand on
  for (auto _ : state) {
    qm::pf::WorldLaunch launch;
    std::string why;
    if (!qm::pf::prepareWorldLaunch(view, launch, &why) || !launch.inherited.empty()) {
      state.SkipWithError(why.empty() ? "the launch wants descriptors" : why.c_str());
      return;
    }
    qm::pf::SpawnRequest request;
    request.argv = launch.args;
    request.argv.emplace_back("/bin/true");
    qm::pf::ChildProcess child;
    int error = 0;
    if (child.start(request, &error) != qm::pf::ChildProcess::Start::Started) {
      state.SkipWithError("the launcher did not start");
      return;
    }
    child.waitExit(-1, [](int, const char*, std::size_t) {});
    child.drain(1000, [](int, const char*, std::size_t) {});
    if (child.reap().code != 0) state.SkipWithError("the world was not made");
  }
}

}  // namespace

BENCHMARK(BM_WorldLauncher_True)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK(BM_RunProcess_True)
    ->ArgName("confined")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Private memory of a plug-in's supervisor (smaps_rollup: private clean + dirty), with 64 MiB of
// ours rewritten after the start, as a core that goes on working would. Goal: a few hundred KiB.
namespace {

double supervisorPrivateKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  double total = 0;
  while (std::getline(in, line))
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      total += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  return total;
}

void BM_SupervisorPrivateMemory(benchmark::State& state) {
  std::vector<char> ours(std::size_t{64} << 20, 'a');
  double kib = 0;
  for (auto _ : state) {
    qm::pf::SpawnRequest request;
    request.argv = {"/bin/sh", "-c", "echo started; exec sleep 300"};
    request.superviseTree = true;
    qm::pf::ChildProcess child;
    int error = 0;
    if (child.start(request, &error) != qm::pf::ChildProcess::Start::Started) {
      state.SkipWithError("the supervised child did not start");
      return;
    }
    std::string out;
    while (out.find("started") == std::string::npos &&
           !child.waitExit(20, [&](int, const char* data, std::size_t size) { out.append(data, size); })) {
    }
    for (std::size_t i = 0; i < ours.size(); i += 4096) ++ours[i];
    kib = supervisorPrivateKib(static_cast<pid_t>(child.pid()));
    child.terminate(5000);
    child.waitExit(10000, [](int, const char*, std::size_t) {});
    child.reap();
  }
  benchmark::DoNotOptimize(ours.data());
  state.counters["supervisor_private_kib"] = kib;
}

}  // namespace

BENCHMARK(BM_SupervisorPrivateMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
