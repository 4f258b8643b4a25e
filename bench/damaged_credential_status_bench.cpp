// `status` asked of a serving qm-vodevuva whose sealed token grew to 50 MB (damaged, said at
// every status), taken in turns with its anchor, the same status of a program with no token file
// at all: the time from the request to its answer line. Goal: as fast as the anchor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ask_core.h"
#include "paired.h"
#include "platform/atomic_file.h"
#include "quiet_start.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t kCredentialBytes = std::uintmax_t{50} << 20;

// A serving program on a data folder of its own, with or without the damaged token file.
struct Serving {
  explicit Serving(bool damagedCredential) {
    char pattern[] = "/tmp/qm-credential-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    for (const char* d : {"run", "home", "data"}) fs::create_directories(base / d);
    fs::permissions(base / "run", fs::perms::owner_all);
    fs::permissions(base / "data", fs::perms::owner_all);
    qm::pf::writeFileAtomic(base / "data" / "vodevuva.properties", "gatewayUrl=http\\://127.0.0.1\\:9\nname=bench\n");
    if (damagedCredential) {
      qm::pf::writeFileAtomic(base / "data" / "vodevuva-credential", "");
      fs::resize_file(base / "data" / "vodevuva-credential", kCredentialBytes);
    }
    pid = qm::bench::startQuietly({QM_VODEVUVA_PROGRAM, "--data-dir", (base / "data").string(), "--serve"}, base);
    answering = pid > 0 && qm::bench::waitAnswering(socketPath());
  }
  ~Serving() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::string socketPath() const { return (base / "run" / "quenmark-executor.sock").string(); }
  bool status() const {
    return !qm::bench::askCore(socketPath(), "status", json::object()).empty();
  }

  fs::path base;
  pid_t pid = -1;
  bool answering = false;
};

void BM_StatusWithDamagedCredential(benchmark::State& state) {
  const Serving damaged(true), none(false);
  if (!damaged.answering || !none.answering) {
    state.SkipWithError("a program did not answer status");
    return;
  }
  // Said damaged, not a token that waits for its key: the case measured is the one meant.
  const std::string said = qm::bench::askCore(damaged.socketPath(), "status", json::object());
  if (said.find("tokenProblem") == std::string::npos) {
    state.SkipWithError("the damaged token file is not said in the status");
    return;
  }
  qm::bench::Paired paired;
  for (auto _ : state) {
    paired = qm::bench::measurePaired(7, 20, [&] { return damaged.status(); }, [&] { return none.status(); });
    if (!paired.ok) state.SkipWithError("a status was not answered");
  }
  qm::bench::reportPaired(state, paired);
  state.counters["credential_MB"] = static_cast<double>(kCredentialBytes >> 20);
}

}  // namespace

BENCHMARK(BM_StatusWithDamagedCredential)->Unit(benchmark::kMicrosecond)->Iterations(1)->UseRealTime();
