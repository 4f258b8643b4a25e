// find_files over a generated tree of 20,000 entries, taken in turns with its anchor:
// `find DIR -name GLOB` run as a child process on the same tree. Goal: time_ratio (ours over
// find's time) at most 0.2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "capability/capability.h"
#include "workspace/capabilities_fs.h"
#include "workspace/workspace.h"
#include "paired.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 199;  // with the directories themselves: 20,000 entries
const char* kPattern = "*00.cpp";  // one file a directory: the whole tree is walked, never cut by the match cap

// The tree, a registry holding it as a workspace and the capabilities, built once.
struct Tree {
  Tree() {
    char pattern[] = "/tmp/qm-find-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    base = made;
    root = base / "tree";
    for (int d = 0; d < kDirectories; ++d) {
      const fs::path dir = root / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        const char* ext = f % 2 == 0 ? ".cpp" : ".h";
        const int fd = ::open((dir / ("file" + std::to_string(f) + ext)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        ::close(fd);
      }
    }
    fs::create_directories(base / "data");
    registry = std::make_unique<qm::WorkspaceRegistry>(base / "data");
    auto added = registry->add(root.string(), "tree", qm::WorkspacePermission::READ_ONLY);
    if (!added.ok) std::abort();
    id = added.workspace.id;
    qm::registerFilesystemCapabilities(capabilities, *registry);
    handler = capabilities.find("find_files")->handler;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  fs::path base;
  fs::path root;
  std::unique_ptr<qm::WorkspaceRegistry> registry;
  qm::CapabilityRegistry capabilities;
  std::string id;
  std::function<json(const json&)> handler;
};

Tree& tree() {
  static Tree instance;
  return instance;
}

void BM_FindFiles(benchmark::State& state) {
  Tree& t = tree();
  const json args{{"workspace", t.id}, {"pattern", kPattern}};
  std::size_t matches = 0;
  auto ours = [&] {
    json result = t.handler(args);
    if (result.contains("error") || result["truncated"].get<bool>()) return false;
    matches = result["matches"].size();
    benchmark::DoNotOptimize(result);
    return true;
  };
  std::string program = "find", dir = t.root.string(), name = "-name", pattern = kPattern;
  char* argv[] = {program.data(), dir.data(), name.data(), pattern.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto find = [&] {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  qm::bench::Paired paired;
  for (auto _ : state) {
    paired = qm::bench::measurePaired(15, 4, ours, find);
    if (!paired.ok) state.SkipWithError("find_files or find failed, or the walk was cut");
  }
  ::posix_spawn_file_actions_destroy(&actions);
  qm::bench::reportPaired(state, paired);
  state.counters["matches"] = static_cast<double>(matches);
}

}  // namespace

BENCHMARK(BM_FindFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
