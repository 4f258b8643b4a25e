// The turn checkpoint beside a shadow git repository (`git add -A && git commit`) on the same
// tree at the snapshot limits: 5,000 files, 251 MiB. Both are measured twice: the first
// snapshot of the tree, and the next one after three files were edited. The goal is for ours
// to take at most half of git's time in both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "checkpoint/checkpoint.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr int kLargeFiles = 50;                             // 4 MiB each: the largest a checkpoint copies
constexpr std::uint64_t kTotal = std::uint64_t{251} << 20;  // 251 MiB in all

// Text-like content, so git's compression does the work it does on source trees.
std::string content(std::mt19937_64& rng, std::size_t size) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJ0123456789(){};=";
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = (i % 72 == 71) ? '\n' : kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return out;
}

struct Tree {
  Tree() {
    char pattern[] = "/tmp/qm-checkpoint-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    base = made;
    root = base / "tree";
    std::mt19937_64 rng(42);
    const std::uint64_t large = std::uint64_t{4} << 20;
    const std::uint64_t small = (kTotal - large * kLargeFiles) / (kFiles - kLargeFiles);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = root / ("dir" + std::to_string(i % 50)) / ("sub" + std::to_string(i % 7)) /
                            ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content(rng, i < kLargeFiles ? large : small);
    }
    workspace.id = "ws_bench001";
    workspace.hostPath = root;
    workspace.permission = qm::WorkspacePermission::READ_WRITE;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // Three edits of the kind a turn makes.
  void editThree() {
    ++edits;
    for (int i : {100, 2000, 4321}) {
      const fs::path file = root / ("dir" + std::to_string(i % 50)) / ("sub" + std::to_string(i % 7)) /
                            ("file" + std::to_string(i) + ".txt");
      std::ofstream(file, std::ios::binary | std::ios::app) << "edit " << edits << "\n";
    }
  }
  void git(const std::string& args) const {
    const std::string command = "GIT_DIR='" + (base / "shadow.git").string() + "' GIT_WORK_TREE='" + root.string() +
                                "' git -c user.name=bench -c user.email=bench@localhost -c gc.auto=0 " + args +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
  }

  fs::path base, root;
  qm::Workspace workspace;
  int edits = 0;
};

Tree& tree() {
  static Tree t;
  return t;
}

void takeCheckpoint(qm::CheckpointService& service, benchmark::State& state) {
  auto created = service.create(tree().workspace, "turn 1 · run bench", qm::CheckpointKind::TURN);
  if (created.contains("error") || created["complete"] != true) state.SkipWithError(created.dump().c_str());
}

void BM_OursFirst(benchmark::State& state) {
  Tree& t = tree();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = t.base / ("data-first-" + std::to_string(round++));
    qm::CheckpointService service(data);
    state.ResumeTiming();
    takeCheckpoint(service, state);
    state.PauseTiming();
    fs::remove_all(data);
    state.ResumeTiming();
  }
}

void BM_OursAfterThreeEdits(benchmark::State& state) {
  Tree& t = tree();
  qm::CheckpointService service(t.base / "data-edits");
  takeCheckpoint(service, state);
  for (auto _ : state) {
    state.PauseTiming();
    t.editThree();
    state.ResumeTiming();
    takeCheckpoint(service, state);
  }
}

void BM_GitFirst(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.base / "shadow.git");
    t.git("init -q");
    state.ResumeTiming();
    t.git("add -A");
    t.git("commit -q -m turn");
  }
}

void BM_GitAfterThreeEdits(benchmark::State& state) {
  Tree& t = tree();
  fs::remove_all(t.base / "shadow.git");
  t.git("init -q");
  t.git("add -A");
  t.git("commit -q -m base");
  for (auto _ : state) {
    state.PauseTiming();
    t.editThree();
    state.ResumeTiming();
    t.git("add -A");
    t.git("commit -q -m turn");
  }
}

BENCHMARK(BM_OursFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GitFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OursAfterThreeEdits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_GitAfterThreeEdits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
