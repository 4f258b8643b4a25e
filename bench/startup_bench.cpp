// How soon a freshly started qm-vodevuva answers `status` on its local socket: the time from
// spawning the program to the first answer, with a conversation store of about 33 MB in its
// data directory, taken in turns with its anchor, the same start with no store at all. Goal:
// within 100 ms of the start whatever the store's size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation_data.h"
#include "paired.h"
#include "quiet_start.h"
#include "platform/atomic_file.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 480;  // about 70 KB each: 33 MB in all

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/qm-start-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    for (const char* d : {"run", "empty", "full", "home"}) fs::create_directories(base / d);
    fs::permissions(base / "run", fs::perms::owner_all);
    json conversations = json::array();
    for (int i = 0; i < kConversations; ++i) conversations.push_back(qm::bench::conversationEntry(i));
    qm::pf::writeFileAtomic(base / "full" / "chats.json", json{{"conversations", conversations}}.dump());
    storeMb = static_cast<double>(fs::file_size(base / "full" / "chats.json")) / (1 << 20);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  double storeMb = 0;
};

// Starts the program on `dataDir`, waits for its answer to `status`, then ends it. The time from
// the start to the answer goes to `answeredUs`; the program's exit (which waits for the store) is
// not part of it.
bool startAndAsk(const Scratch& scratch, const fs::path& dataDir, double* answeredUs) {
  const std::string socketPath = (scratch.base / "run" / "quenmark-executor.sock").string();
  std::error_code ignored;
  fs::remove(socketPath, ignored);
  const auto started = Clock::now();
  const pid_t pid = qm::bench::startQuietly({QM_VODEVUVA_PROGRAM, "--data-dir", dataDir.string(), "--serve"}, scratch.base);
  if (pid < 0) return false;

  bool answered = false;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const std::string line = qm::ipc::requestLine("start-1", "status", json::object()) + "\n";
  while (!answered && Clock::now() < deadline) {
    std::string error;
    const int fd = qm::pf::connectUnixSocket(socketPath, &error);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    std::string reply;
    char buf[4096];
    if (qm::pf::sendAll(fd, line.data(), line.size())) {
      for (long n; reply.find('\n') == std::string::npos && (n = qm::pf::receiveSome(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    }
    qm::pf::closeSocket(fd);
    answered = reply.find('\n') != std::string::npos;
  }
  *answeredUs = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answered;
}

void BM_StartToFirstStatus(benchmark::State& state) {
  Scratch scratch;
  qm::bench::Paired paired;
  for (auto _ : state) {
    // In turns, one untimed start of each first so neither is measured cold.
    std::vector<double> ours, anchor;
    double us = 0;
    paired.ok = startAndAsk(scratch, scratch.base / "full", &us) && startAndAsk(scratch, scratch.base / "empty", &us);
    for (int round = 0; round < 5 && paired.ok; ++round) {
      paired.ok = startAndAsk(scratch, scratch.base / "full", &us);
      ours.push_back(us);
      paired.ok = paired.ok && startAndAsk(scratch, scratch.base / "empty", &us);
      anchor.push_back(us);
    }
    paired.oursUs = qm::bench::median(ours);
    paired.anchorUs = qm::bench::median(anchor);
    if (!paired.ok) state.SkipWithError("the program did not answer status");
  }
  qm::bench::reportPaired(state, paired);
  state.counters["store_MB"] = scratch.storeMb;
  state.counters["ours_ms"] = paired.oursUs / 1000;
}

}  // namespace

BENCHMARK(BM_StartToFirstStatus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
