// run_command "true" end to end, through the capability handler and the terminal service, taken
// in turns with its anchor: a bare posix_spawn + waitpid of `/bin/sh -c true`, the shell the
// capability runs a command line with. extra_us is what a command costs above the process
// itself (argument checks, environment, hand-off to the command's thread, runner, result JSON),
// and under WORKSPACE what confining it adds. Goal: under 300 us for both profiles.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <string>

#include "capability/capability.h"
#include "runtime/loop.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"
#include "paired.h"

extern char** environ;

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

// Argument 0: OFF; 1: WORKSPACE (a world of its own, with Landlock and seccomp inside).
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
  std::string failure;
  auto ours = [&] {
    const json reply = run.invocationHandler(invocation);
    if (reply.value("state", std::string()) == "EXITED") return true;
    failure = "run_command failed: " + reply.dump();
    return false;
  };
  char sh[] = "/bin/sh", dashC[] = "-c", line[] = "true";
  char* argv[] = {sh, dashC, line, nullptr};
  auto bare = [&] {
    pid_t pid = 0;
    if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  qm::bench::Paired paired;
  for (auto _ : state) {
    paired = qm::bench::measurePaired(15, 20, ours, bare);
    if (!paired.ok) state.SkipWithError(failure.empty() ? "the bare spawn failed" : failure.c_str());
  }
  qm::bench::reportPaired(state, paired);
  terminals.shutdown();
}

}  // namespace

BENCHMARK(BM_RunCommand_True)
    ->ArgName("workspace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
