// Journal costs: the latency of one durable append with 1,000 and with 100,000 events already
// in the journal (it should not grow with the journal), the rate of a full load of a journal of
// about 50 MB, and the cost of one page of 128 events (chat.events) from the middle of a journal
// of 1,000 and of 100,000 events (it should not grow with the journal either).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agent_event_journal.h"

namespace {

namespace fs = std::filesystem;
using qm::JsonlAgentEventStore;
using qm::runtime::AgentEvent;
using qm::runtime::AgentEventType;

const std::string kSession = "bench-session";

AgentEvent makeEvent(std::uint64_t n) {
  AgentEvent e;
  e.eventId = "evt_" + std::to_string(n);
  e.sessionId = kSession;
  e.runId = "run_8f3a2c";
  e.turnId = "turn_" + std::to_string(n / 20);
  e.operationId = "op_" + std::to_string(n / 4);
  e.timestampMs = 1700000000000 + static_cast<std::int64_t>(n);
  e.type = n % 3 == 0 ? AgentEventType::tool_completed : AgentEventType::model_delta;
  e.payload = {{"callId", "call_" + std::to_string(n)},
               {"text", "Reading the workspace files and summarising the changes, 第 " + std::to_string(n) +
                            " 步: src/main.cpp, src/util.cpp, tests/util_test.cpp — all compile cleanly."},
               {"round", static_cast<int>(n % 50)},
               {"data", {{"linesAdded", 12}, {"linesRemoved", 3}, {"path", "src/util.cpp"}}}};
  return e;
}

std::vector<AgentEvent> batch(std::uint64_t first, std::size_t n) {
  std::vector<AgentEvent> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(makeEvent(first + i));
  return out;
}

// A directory removed with its content when the benchmark ends.
class ScratchDir {
 public:
  explicit ScratchDir(const fs::path& base) {
    std::string tmpl = (base / "qm-journal-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Setup writes through the journal itself; on tmpfs its flushes cost nothing, so a large
// journal is built quickly and then copied to the disk the benchmark measures.
fs::path setupBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// A data directory on disk whose journal already holds `events` events in batches of `per`.
std::unique_ptr<ScratchDir> prefilled(std::uint64_t events, std::size_t per) {
  ScratchDir build(setupBase());
  {
    JsonlAgentEventStore journal(build.path());
    for (std::uint64_t done = 0; done < events;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per, events - done));
      journal.append(kSession, done, batch(done + 1, n));
      done += n;
    }
  }
  auto dir = std::make_unique<ScratchDir>(fs::temp_directory_path());
  JsonlAgentEventStore names(dir->path());
  fs::create_directories(names.journalPath(kSession).parent_path());
  fs::copy_file(JsonlAgentEventStore(build.path()).journalPath(kSession), names.journalPath(kSession));
  // Flush the copy now, or the first timed append would pay for writing all of it.
  int fd = ::open(names.journalPath(kSession).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return dir;
}

void BM_AppendOneEvent(benchmark::State& state) {
  const auto existing = static_cast<std::uint64_t>(state.range(0));
  auto dir = prefilled(existing, 1000);
  JsonlAgentEventStore journal(dir->path());
  std::uint64_t last = journal.load(kSession, 0).size();  // what a session does when it opens
  if (last != existing) {
    state.SkipWithError("prefilled journal has the wrong length");
    return;
  }
  // One untimed append first: it pays for the allocator tidying up after the load.
  journal.append(kSession, last, batch(last + 1, 1));
  ++last;
  std::vector<double> micros;
  for (auto _ : state) {
    auto events = batch(last + 1, 1);
    auto t0 = std::chrono::steady_clock::now();
    journal.append(kSession, last, std::move(events));
    auto t1 = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    ++last;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["p90_us"] = micros.empty() ? 0 : micros[micros.size() * 9 / 10];
  state.counters["journal_bytes"] =
      static_cast<double>(fs::file_size(journal.journalPath(kSession)));
}

void BM_LoadJournal(benchmark::State& state) {
  // Small batches of one to three events, the way a session writes them, to about 50 MB.
  ScratchDir dir(setupBase());
  JsonlAgentEventStore journal(dir.path());
  std::uint64_t last = 0;
  const auto path = journal.journalPath(kSession);
  std::uint64_t bytes = 0;
  while (bytes < 50u * 1000 * 1000) {
    std::size_t n = 1 + last % 3;
    journal.append(kSession, last, batch(last + 1, n));
    last += n;
    if (last % 300 < 3) bytes = fs::file_size(path);
  }
  bytes = fs::file_size(path);
  for (auto _ : state) {
    auto events = journal.load(kSession, 0);
    if (events.size() != last) state.SkipWithError("load returned the wrong number of events");
    benchmark::DoNotOptimize(events.data());
    // Freeing the returned events is the caller's cost, not the load's.
    state.PauseTiming();
    events = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["events"] = static_cast<double>(last);
  state.counters["journal_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_EventsPage(benchmark::State& state) {
  const auto existing = static_cast<std::uint64_t>(state.range(0));
  auto dir = prefilled(existing, 3);
  JsonlAgentEventStore journal(dir->path());
  journal.loadPage(kSession, 0, 1);  // the first read of a session reads it whole, once
  std::uint64_t after = existing / 2;
  for (auto _ : state) {
    auto page = journal.loadPage(kSession, after, 128);
    if (page.size() != 128) {
      state.SkipWithError(("a page of " + std::to_string(page.size()) + " events").c_str());
      break;
    }
    benchmark::DoNotOptimize(page.data());
    after = after + 256 <= existing ? after + 128 : existing / 2;
  }
  state.counters["journal_MB"] = static_cast<double>(fs::file_size(journal.journalPath(kSession))) / 1e6;
}

}  // namespace

BENCHMARK(BM_EventsPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendOneEvent)->Arg(1000)->Arg(100000)->Iterations(300)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadJournal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
