// run_command "true" end to end, through the capability handler and the terminal service, taken
// in turns with its anchor: a bare posix_spawn + waitpid of `/bin/sh -c true`, the shell the
// capability runs a command line with. extra_us is what a command costs above the process
// itself (argument checks, environment, hand-off to the command's thread, runner, result JSON),
// and under WORKSPACE what confining it adds. Goal: under 300 us for both profiles.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <vector>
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


// Memory after many finished commands whose output nobody reads, as a model calling run_command
// in a loop leaves them: each prints 180 KB. Goal: what the service holds stays within its bound
// (64 MiB of output and 1000 records) however many commands ran; held_MB is the growth of the
// resident set over the start, after the allocator gave back what it could.
std::int64_t residentKib() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_UnreadFinishedCommands(benchmark::State& state) {
  const auto commands = static_cast<int>(state.range(0));
  std::int64_t grewKib = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    const std::int64_t before = residentKib();
    {
      qm::TerminalService terminals;
      qm::ProcessOptions options;
      options.args = {"/usr/bin/head", "-c", "184320", "/dev/zero"};
      options.maxOutputBytes = 256 * 1024;
      for (int started = 0; started < commands;) {
        std::vector<std::string> batch;
        for (int i = 0; i < 64 && started < commands; ++i, ++started) batch.push_back(terminals.start(options, "", "print", ""));
        for (const std::string& id : batch) terminals.wait(id, 60000, {}, "");
      }
      ::malloc_trim(0);
      grewKib = residentKib() - before;
      state.counters["records"] = static_cast<double>(terminals.list().size());
    }
  }
  state.counters["held_MB"] = static_cast<double>(grewKib) / 1024.0;
  state.counters["per_command_KB"] = static_cast<double>(grewKib) / commands;
}

}  // namespace

BENCHMARK(BM_RunCommand_True)
    ->ArgName("workspace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_UnreadFinishedCommands)
    ->ArgName("commands")
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
