// SIGTERM with one conversation of 100,000 messages (about 24 MB, inside the store's bound) in a
// data folder: the time from the signal to the program's exit. Goal: within 2 s.
// "StopWithHugeConversation/0": the signal comes once the socket answers, while the start still
// reads the store (the file's parse and its digest). "StopWithHugeConversation/1": the store is
// read whole and a client asks chat.history of that conversation again and again; the signal
// comes right after one request was sent, while its answer is made or written.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat.h"
#include "foundation/state_file.h"
#include "platform/atomic_file.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"
#include "ask_core.h"
#include "quiet_start.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
const std::string kHugeId = "c-huge";

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/qm-stop-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    for (const char* d : {"run", "data/conversations", "home"}) fs::create_directories(base / d);
    fs::permissions(base / "run", fs::perms::owner_all);
    json messages = json::array(), transcript = json::array();
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = "第 " + std::to_string(i) + " 条: compared the two helpers and reran the tests once more.";
      messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}});
      transcript.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", text}, {"atMs", 1781000000000 + i}});
    }
    const json conversation{{"id", kHugeId},        {"title", "长对话"}, {"updatedAtMs", 1781000060000},
                            {"messages", messages}, {"transcript", transcript}};
    const fs::path file = base / "data" / "conversations" / qm::ChatService::conversationFileName(kHugeId);
    std::ofstream(file, std::ios::binary) << qm::dumpStateJson(conversation);
    storeMb = static_cast<double>(fs::file_size(file)) / (1 << 20);
    qm::pf::writeFileAtomic(base / "data" / "conversations.json", json{{"conversations", {kHugeId}}}.dump());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string socketPath() const { return (base / "run" / "quenmark-executor.sock").string(); }
  fs::path base;
  double storeMb = 0;
};

pid_t spawnCore(const Scratch& scratch) {
  std::error_code ignored;
  fs::remove(scratch.socketPath(), ignored);
  return qm::bench::startQuietly({QM_VODEVUVA_PROGRAM, "--data-dir", (scratch.base / "data").string(), "--serve"},
                                 scratch.base);
}

bool waitLoaded(const Scratch& scratch) {
  for (const auto deadline = Clock::now() + std::chrono::seconds(300); Clock::now() < deadline;) {
    const std::string reply = qm::bench::askCore(scratch.socketPath(), "chat.list", json::object());
    if (!reply.empty() && reply.find("\"loading\":true") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Milliseconds from SIGTERM to the exit; negative when the program could not be driven there.
double stopMs(const Scratch& scratch, bool duringHistory) {
  const pid_t pid = spawnCore(scratch);
  if (pid < 0) return -1;
  bool ready = qm::bench::waitAnswering(scratch.socketPath()) && (!duringHistory || waitLoaded(scratch));
  std::atomic<bool> sent{false}, stopAsking{false};
  std::thread client;
  if (ready && duringHistory) {
    client = std::thread([&] {
      const std::string line = qm::ipc::requestLine("h", "chat.history", json{{"conversationId", kHugeId}}) + "\n";
      std::string error;
      const int fd = qm::pf::connectUnixSocket(scratch.socketPath(), &error);
      std::vector<char> buffer(std::size_t{1} << 20);
      for (int asked = 0; fd >= 0 && !stopAsking.load(); ++asked) {
        if (!qm::pf::sendAll(fd, line.data(), line.size())) break;
        if (asked == 1) sent.store(true);  // the second: the first brought it all into memory
        std::string reply;
        for (long n; (reply.empty() || reply.back() != '\n') && (n = qm::pf::receiveSome(fd, buffer.data(), buffer.size())) > 0;)
          reply.append(buffer.data(), static_cast<std::size_t>(n));
        if (reply.empty() || reply.back() != '\n') break;
      }
      sent.store(true);
      if (fd >= 0) qm::pf::closeSocket(fd);
    });
    while (!sent.load()) std::this_thread::yield();
  }
  const auto signalled = Clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  stopAsking.store(true);
  if (client.joinable()) client.join();
  return ready ? ms : -1;
}

void BM_StopWithHugeConversation(benchmark::State& state) {
  Scratch scratch;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double one = stopMs(scratch, state.range(0) == 1);
      if (one < 0) {
        state.SkipWithError("the program could not be brought to the moment of the stop");
        return;
      }
      ms.push_back(one);
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  state.counters["conversation_MB"] = scratch.storeMb;
}

}  // namespace

BENCHMARK(BM_StopWithHugeConversation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
