// run_command "true" end to end, through the capability handler and the terminal service,
// beside a bare posix_spawn + waitpid of /bin/true: the difference is what a command costs
// above the process itself (argument checks, environment, worker thread, runner, result JSON),
// and under WORKSPACE what confining it adds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "capability/capability.h"
#include "runtime/loop.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"
#include "spawn_baseline.h"

namespace {

using nlohmann::json;

// A scratch directory removed again at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device seed;
    path = std::filesystem::temp_directory_path() / ("qm_terminal_bench_" + std::to_string(seed()));
    std::filesystem::create_directories(path / "root");
    std::filesystem::create_directories(path / "data");
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Argument 0: OFF; 1: WORKSPACE (Landlock and seccomp applied in the child).
void BM_RunCommand_True(benchmark::State& state) {
  ScratchDir scratch;
  qm::WorkspaceRegistry workspaces(scratch.path / "data");
  const auto added = workspaces.add((scratch.path / "root").string(), "bench", qm::WorkspacePermission::EXECUTE);
  qm::CapabilityRegistry registry;
  qm::TerminalService terminals;
  registerTerminalCapabilities(registry, workspaces, terminals);
  const qm::CapabilityDef run = registry.find("run_command").value();

  qm::runtime::ToolInvocation invocation;
  invocation.name = "run_command";
  invocation.taskId = "task_bench";
  invocation.arguments = {{"workspace", added.workspace.id},
                          {"command", "true"},
                          {"sandbox", state.range(0) == 0 ? "OFF" : "WORKSPACE"}};
  for (auto _ : state) {
    const json reply = run.invocationHandler(invocation);
    if (reply.value("state", std::string()) != "EXITED") {
      state.SkipWithError(("run_command failed: " + reply.dump()).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  terminals.shutdown();
}

}  // namespace

BENCHMARK(BM_RunCommand_True)
    ->ArgName("workspace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
