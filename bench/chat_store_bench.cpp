// Conversation store writes: 1,000 sends' worth of changes over 50 conversations of realistic size
// (about 70 KB of model context and transcript each, 3.5 MB in all). The sender should never
// wait for chats.json to be serialised or written: writes are coalesced on the writer thread.
// "SyncEachSend" waits for every write, as a store written in place after each change would
// (50 sends only: each costs a whole write and fsync of the store); the difference is what the
// caller is spared.
// "NewWith28MBStore": chat.new is answered only once the new conversation is on disk; with a
// 28 MB store and turns changing other conversations meanwhile, how long the answer takes.
// "SendCost/<n>": one chat.send's worth of change to a small conversation, answered once it is
// on disk, in a store of n conversations of about 70 KB (0.7 MB and 70 MB): the cost should follow
// the size of the change, not of the store.
// "PeakMemory/0": the resident peak of a core that loads a 496 MB store of conversation files
// and answers chat.list; "PeakMemory/1": the same store as an older chats.json, converted. Each
// runs in a child process of its own, so the peak is that of the store alone (VmHWM, and the
// maximum resident size getrusage tells). The goal: no more than the store plus 64 MB. Meanwhile
// chat.list is asked without pause: "list_worst_ms" is its longest answer during the load.
// "ConvertVsFiles/<n>": n small conversations (about 20 MB for 5,000) started on as an older
// chats.json, converted, against the same in files; "list_whole_ms" of PeakMemory is the time
// until the list of the 496 MB store is whole.
// "AnswerToDone/<n>": a chat.send the loopback model answers at once, in a store of n
// conversations of about 70 KB: the time from the model's answer leaving its endpoint to the
// "done" event, which goes out only after the answer's synced write.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/policy.h"
#include "chat/attachments.h"
#include "chat/chat.h"
#include "model/model.h"
#include "peers/model_endpoint.h"
#include "platform/atomic_file.h"
#include "runtime/agent_event_journal.h"
#include "scheduler/scheduler.h"
#include "conversation_data.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kConversations = 50;
constexpr int kSends = 1000;
constexpr int kSyncSends = 50;

using qm::bench::conversationEntry;
using qm::bench::paragraph;

struct Rig {
  fs::path dir;
  qm::runtime::TaskScheduler scheduler{{}, nullptr, {}};
  qm::SharedModelTransport transport;
  std::unique_ptr<qm::ModelService> models;
  qm::CapabilityRegistry registry;
  qm::CapabilityPolicy policy;
  std::unique_ptr<qm::JsonlAgentEventStore> journal;
  std::unique_ptr<qm::AttachmentStore> attachments;
  std::unique_ptr<qm::ChatService> chat;

  // `smallFirst`: "conv-0" has a single turn.
  explicit Rig(int count = kConversations, int turns = 12, bool smallFirst = false,
               qm::ChatService::EventSink sink = {}) {
    char pattern[] = "/tmp/qm-chat-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    json conversations = json::array();
    for (int i = 0; i < count; ++i) conversations.push_back(conversationEntry(i, smallFirst && i == 0 ? 1 : turns));
    qm::pf::writeFileAtomic(dir / "chats.json", json{{"conversations", conversations}}.dump());
    models = std::make_unique<qm::ModelService>(dir, transport);
    journal = std::make_unique<qm::JsonlAgentEventStore>(dir);
    attachments = std::make_unique<qm::AttachmentStore>(dir);
    chat = std::make_unique<qm::ChatService>(scheduler, *models, registry, policy, *attachments, *journal, dir,
                                             std::move(sink));
    chat->load();
  }
  ~Rig() {
    chat.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One send's worth of change: the user's message into the context and the transcript.
  void send(int n) {
    chat->update("conv-" + std::to_string(n % kConversations), [n](qm::ChatService::Conversation& c) {
      c.messages.push_back({{"role", "user"}, {"content", paragraph(n, 2)}});
      c.transcript.push_back({{"role", "user"}, {"content", paragraph(n, 2)}, {"atMs", 1700000000000 + n}});
      c.updatedAtMs = 1700000000000 + n;
    });
  }
};

// The store's files together, whatever their layout.
double storeMegabytes(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const char* name : {"chats.json", "conversations.json"})
    if (fs::is_regular_file(dir / name, ec)) bytes += fs::file_size(dir / name, ec);
  for (const auto& entry : fs::directory_iterator(dir / "conversations", ec))
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  return static_cast<double>(bytes) / (1 << 20);
}

void report(benchmark::State& state, Rig& rig, int sends, double sendSeconds, double totalSeconds, double worstSend) {
  state.counters["us_per_send_caller"] = sendSeconds * 1e6 / sends;
  state.counters["worst_send_us"] = worstSend * 1e6;
  state.counters["ms_until_on_disk"] = totalSeconds * 1e3;
  state.counters["file_writes"] = static_cast<double>(rig.chat->storeWrites());
  state.counters["file_MB"] = storeMegabytes(rig.dir);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `sends` sends into a fresh store; with `syncEach` every send also waits until it is on disk.
void sendAll(benchmark::State& state, int sends, bool syncEach) {
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    double worst = 0;
    for (int n = 0; n < sends; ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      rig.send(n);
      if (syncEach) rig.chat->flush();
      worst = std::max(worst, secondsSince(t0));
    }
    const double sending = secondsSince(start);
    if (!syncEach) rig.chat->flush();  // what is still queued is written once
    const double total = syncEach ? sending : secondsSince(start);
    state.PauseTiming();
    report(state, rig, sends, sending, total, worst);
    state.ResumeTiming();
  }
}

void BM_ChatStore_1000Sends_Coalesced(benchmark::State& state) { sendAll(state, kSends, false); }
BENCHMARK(BM_ChatStore_1000Sends_Coalesced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatStore_1000Sends_SyncEachSend(benchmark::State& state) { sendAll(state, kSyncSends, true); }
BENCHMARK(BM_ChatStore_1000Sends_SyncEachSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 40 conversations of about 700 KB: a 28 MB store. Ten chat.new calls, each answered once it is on
// disk, while a turn thread keeps changing the other conversations.
void BM_ChatStore_NewWith28MBStore(benchmark::State& state) {
  constexpr int kStored = 40;
  constexpr int kNew = 10;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(kStored, 125);
    std::atomic<bool> done{false};
    std::thread turns([&] {
      for (int n = 0; !done.load(); ++n) {
        rig.send(n % kStored);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    state.ResumeTiming();
    double total = 0;
    double worst = 0;
    for (int i = 0; i < kNew; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      rig.chat->createConversation();
      const double took = secondsSince(t0);
      total += took;
      worst = std::max(worst, took);
    }
    state.PauseTiming();
    done = true;
    turns.join();
    rig.chat->flush();
    state.counters["ms_per_new_answer"] = total * 1e3 / kNew;
    state.counters["worst_new_answer_ms"] = worst * 1e3;
    state.counters["file_writes"] = static_cast<double>(rig.chat->storeWrites());
    state.counters["file_MB"] = storeMegabytes(rig.dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatStore_NewWith28MBStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatStore_SendCost(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Rig rig(count, 12, true);
  rig.chat->flush();  // a conversion of the store at start-up is not part of a send
  const auto writesBefore = rig.chat->storeWrites();
  int n = 0;
  for (auto _ : state) {
    rig.chat->update("conv-0", [n](qm::ChatService::Conversation& c) {
      c.messages.push_back({{"role", "user"}, {"content", paragraph(n, 2)}});
      c.transcript.push_back({{"role", "user"}, {"content", paragraph(n, 2)}, {"atMs", 1700000000000 + n}});
      c.updatedAtMs = 1700000000000 + n;
    });
    if (!rig.chat->flush()) state.SkipWithError("the change was not written");
    ++n;
  }
  state.counters["store_MB"] = storeMegabytes(rig.dir);
  state.counters["file_writes"] = static_cast<double>(rig.chat->storeWrites() - writesBefore);
}
BENCHMARK(BM_ChatStore_SendCost)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ChatStore_AnswerToDone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point answered;
  Clock::time_point doneAt;
  int dones = 0;
  bool saved = true;
  qm::test::ModelEndpoint endpoint;
  endpoint.otherwise([&](const qm::test::ModelCall&) {
    std::lock_guard<std::mutex> lock(mutex);
    answered = Clock::now();
    return qm::test::ModelStep::say("Done: the helper is replaced and the tests pass.");
  });
  Rig rig(count, 12, true, [&](const json& event) {
    if (event.value("type", "") != "done") return;
    std::lock_guard<std::mutex> lock(mutex);
    doneAt = Clock::now();
    saved = saved && event.value("saved", false);
    ++dones;
    changed.notify_all();
  });
  rig.models->applyConfig({{"baseUrl", endpoint.baseUrl()}, {"model", "m"}});
  rig.chat->flush();  // a conversion of the store at start-up is not part of an answer
  double worst = 0;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto sent = rig.chat->send("conv-0", paragraph(n, 1), {});
    if (!sent.ok) {
      state.SkipWithError(("send refused: " + sent.error).c_str());
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(2), [&] { return dones > n; })) {
      state.SkipWithError("no done event");
      return;
    }
    const double seconds = std::chrono::duration<double>(doneAt - answered).count();
    lock.unlock();
    // The run is idle again once the event is out; the next send may find it still closing.
    while (rig.chat->runningTurns() > 0) std::this_thread::yield();
    state.SetIterationTime(seconds);
    total += seconds;
    worst = std::max(worst, seconds);
    ++n;
  }
  state.counters["answer_to_done_ms"] = n ? total * 1e3 / n : 0;
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["store_MB"] = storeMegabytes(rig.dir);
  if (!saved) state.SkipWithError("an answer was not saved");
}
BENCHMARK(BM_ChatStore_AnswerToDone)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

double residentPeakMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// `count` conversations of `turns` turns, as an older chats.json or as files, written one at a
// time so that the writer's own peak stays small.
void writeStore(const fs::path& dir, bool legacy, int count, int turns) {
  std::ofstream chats;
  if (legacy) {
    chats.open(dir / "chats.json", std::ios::binary);
    chats << "{\"conversations\":[";
  } else {
    fs::create_directories(dir / "conversations");
  }
  json ids = json::array();
  for (int i = 0; i < count; ++i) {
    const json entry = conversationEntry(i, turns);
    const std::string text = qm::dumpStateJson(entry);
    if (legacy) {
      chats << (i > 0 ? "," : "") << text;
    } else {
      std::ofstream file(dir / "conversations" / qm::ChatService::conversationFileName(entry["id"]), std::ios::binary);
      file << text;
      ids.push_back(entry["id"]);
    }
  }
  if (legacy) chats << "]}";
  else qm::pf::writeFileAtomic(dir / "conversations.json", json{{"conversations", ids}}.dump());
}

// The chat service over the store in `dir`, built as a core builds it; not loaded yet.
struct StoreAt {
  explicit StoreAt(const fs::path& dir)
      : models(dir, transport), journal(dir), attachments(dir),
        chat(scheduler, models, registry, policy, attachments, journal, dir) {}
  qm::runtime::TaskScheduler scheduler{{}, nullptr, {}};
  qm::SharedModelTransport transport;
  qm::ModelService models;
  qm::CapabilityRegistry registry;
  qm::CapabilityPolicy policy;
  qm::JsonlAgentEventStore journal;
  qm::AttachmentStore attachments;
  qm::ChatService chat;
};

// 50 conversations of about 9.9 MB.
void writeLargeStore(const fs::path& dir, bool legacy) { writeStore(dir, legacy, kConversations, 1700); }

void BM_ChatStore_PeakMemory(benchmark::State& state) {
  const bool legacy = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    char pattern[] = "/tmp/qm-chat-peak-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    writeLargeStore(dir, legacy);
    const double storeMb = storeMegabytes(dir);
    const double before = residentPeakMb();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    state.ResumeTiming();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      double listed = 0;
      double wholeMs = 0;
      double worstListMs = 0;
      double lists = 0;
      {
        StoreAt store(dir);
        qm::ChatService& chat = store.chat;
        std::atomic<bool> loaded{false};
        std::thread lister([&] {
          while (!loaded.load()) {
            const auto start = std::chrono::steady_clock::now();
            (void)chat.listConversations();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            worstListMs = std::max(worstListMs, ms);
            ++lists;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        const auto loadStart = std::chrono::steady_clock::now();
        chat.load();
        chat.flush();
        wholeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
        loaded.store(true);
        lister.join();
        listed = static_cast<double>(chat.listConversations().size());
      }
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      char line[256];
      const int n = std::snprintf(line, sizeof line, "%f %f %f %f %f %f\n", residentPeakMb(), listed,
                                  static_cast<double>(usage.ru_maxrss) / 1024.0, worstListMs, lists, wholeMs);
      if (n > 0) (void)!::write(pipeFds[1], line, static_cast<std::size_t>(n));
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[256] = {};
    const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    state.PauseTiming();
    double peak = 0, listed = 0, maxRss = 0, worstListMs = 0, lists = 0, wholeMs = 0;
    if (got <= 0 || std::sscanf(buffer, "%lf %lf %lf %lf %lf %lf", &peak, &listed, &maxRss, &worstListMs, &lists,
                                &wholeMs) != 6)
      state.SkipWithError("the child reported nothing");
    state.counters["store_MB"] = storeMb;
    state.counters["peak_MB"] = peak;
    state.counters["peak_over_store_MB"] = peak - storeMb;
    state.counters["maxrss_MB"] = maxRss;
    state.counters["list_worst_ms"] = worstListMs;
    state.counters["lists"] = lists;
    state.counters["list_whole_ms"] = wholeMs;
    state.counters["parent_peak_MB_at_fork"] = before;
    state.counters["conversations"] = listed;
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatStore_PeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same conversations started on as an older chats.json (converted) and as files, side by
// side: rounds alternate between the two and the median of each is taken. The goal: converting
// takes no more than twice the start on files.
void BM_ChatStore_ConvertVsFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  constexpr int kRounds = 3;
  auto startOnce = [&](bool legacy, double* listed) {
    char pattern[] = "/tmp/qm-chat-convert-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    writeStore(dir, legacy, count, 1);
    double ms = 0;
    {
      StoreAt store(dir);
      qm::ChatService& chat = store.chat;
      const auto start = std::chrono::steady_clock::now();
      chat.load();
      chat.flush();
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      *listed = static_cast<double>(chat.listConversations().size());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ms;
  };
  for (auto _ : state) {
    std::vector<double> converted, files;
    double listedConverted = 0, listedFiles = 0;
    for (int round = 0; round < kRounds; ++round) {
      const bool legacyFirst = round % 2 == 0;
      for (const bool legacy : {legacyFirst, !legacyFirst})
        (legacy ? converted : files).push_back(startOnce(legacy, legacy ? &listedConverted : &listedFiles));
    }
    std::sort(converted.begin(), converted.end());
    std::sort(files.begin(), files.end());
    const double convertMs = converted[converted.size() / 2];
    const double filesMs = files[files.size() / 2];
    state.SetIterationTime(convertMs / 1e3);
    state.counters["convert_ms"] = convertMs;
    state.counters["files_ms"] = filesMs;
    state.counters["convert_over_files"] = filesMs > 0 ? convertMs / filesMs : 0;
    state.counters["listed_converted"] = listedConverted;
    state.counters["listed_files"] = listedFiles;
  }
}
BENCHMARK(BM_ChatStore_ConvertVsFiles)->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
