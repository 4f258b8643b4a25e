// chat.history of a long conversation through a real core's local socket: 300 messages of about
// 16 KB each (4.8 MB of transcript), timed from the request to the last byte of its answer line.
// "ChatHistory/0": the conversation is idle, so it is read back from its file, as when the window
// opens any conversation of the store; "ChatHistory/1": it is whole in memory (just used). The
// window's goal is the conversation drawn at its end within 2 s of being opened; the core's
// answer is its largest part. Reported: the median and the worst of the round trips, and the
// answer's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/chat.h"
#include "core/services.h"
#include "foundation/state_file.h"
#include "platform/atomic_file.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMessages = 300;
constexpr int kRoundTrips = 15;
const std::string kLongId = "c-long";

// The conversation of the window's own test: 300 messages of markdown, its end marked.
json longConversation() {
  std::string para;
  for (int k = 0; k < 20; ++k) para += "这一段是长对话里的一行文字，用来撑起消息的长度。line " + std::to_string(k) + " of filler text.\n\n";
  json transcript = json::array();
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "## 第 " + std::to_string(i) + " 条\n\n";
    while (text.size() < 16000) text += para;
    transcript.push_back(json{{"role", i % 2 == 0 ? "user" : "assistant"},
                              {"content", text + "（第 " + std::to_string(i) + " 条完）"},
                              {"atMs", 1781000000000 + i}});
  }
  return json{{"id", kLongId},
              {"title", "长对话"},
              {"updatedAtMs", 1781000060000},
              {"messages", json::array()},
              {"transcript", std::move(transcript)}};
}

// The store as files: the long conversation and a few short ones.
void seedStore(const fs::path& dataDir) {
  fs::create_directories(dataDir / "conversations");
  json ids = json::array();
  auto put = [&](const json& entry) {
    const std::string id = entry["id"];
    std::ofstream(dataDir / "conversations" / qm::ChatService::conversationFileName(id), std::ios::binary)
        << qm::dumpStateJson(entry);
    ids.push_back(id);
  };
  put(longConversation());
  for (int i = 0; i < 5; ++i)
    put(json{{"id", "c-" + std::to_string(i)},
             {"title", "对话 " + std::to_string(i)},
             {"updatedAtMs", 1781000000000 + i},
             {"messages", json::array()},
             {"transcript", json::array({json{{"role", "user"}, {"content", "问"}}, json{{"role", "assistant"}, {"content", "答"}}})}});
  qm::pf::writeFileAtomic(dataDir / "conversations.json", json{{"conversations", ids}}.dump());
}

struct SeededCore {
  SeededCore() {
    char pattern[] = "/tmp/qm-history-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir = pattern;
    seedStore(dir / "data");
    options.ipcPipeName = (dir / "core.sock").string();
    qm::Settings settings;
    settings.name = "bench";
    services = qm::buildServices(settings, dir / "data", options);
    services->waitConversations();
    started = services->core->startIpc(&error);
  }
  ~SeededCore() {
    services.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
  qm::CoreOptions options;
  std::unique_ptr<qm::Services> services;
  std::string error;
  bool started = false;
};

// Sends the request and reads its whole answer line; empty when the link broke.
std::string ask(int fd, const std::string& line) {
  if (!qm::pf::sendAll(fd, line.data(), line.size())) return {};
  std::string answer;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const long n = qm::pf::receiveSome(fd, buffer.data(), buffer.size());
    if (n <= 0) return {};
    answer.append(buffer.data(), static_cast<std::size_t>(n));
    if (answer.back() == '\n') return answer;
  }
}

void BM_ChatHistory(benchmark::State& state) {
  const bool resident = state.range(0) == 1;
  SeededCore core;
  if (!core.started) {
    state.SkipWithError(("no core: " + core.error).c_str());
    return;
  }
  // A use of it brings it into memory, where the cache keeps the few last used.
  if (resident && !core.services->chats->update(kLongId, [](qm::ChatService::Conversation&) {})) {
    state.SkipWithError("the conversation could not be brought into memory");
    return;
  }
  std::string error;
  const int fd = qm::pf::connectUnixSocket(core.options.ipcPipeName, &error);
  if (fd < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string line = qm::ipc::requestLine("bench-1", "chat.history", json{{"conversationId", kLongId}}) + "\n";
  const std::string end = "（第 " + std::to_string(kMessages - 1) + " 条完）";
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string answer = ask(fd, line);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (answer.find("\"ok\":true") == std::string::npos || answer.rfind(end) == std::string::npos) {
        state.SkipWithError(("not the whole conversation: " + answer.substr(0, 200)).c_str());
        break;
      }
      bytes = answer.size();
    }
  }
  qm::pf::closeSocket(fd);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  state.counters["answer_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ChatHistory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
