// Request/response round trips through the IPC server, warm, taken in turns with the anchor: a
// bare Unix-socket echo of the same line. Once with a small fixed handler (the server's own cost:
// framing, envelope, handler call, queueing) and then answered by a real core, built once for the
// run and called before timing starts, for `status` and for `settings.get`. Goal: `status` at
// least 0.6x as fast as the echo (time_ratio at most 1.67).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/ipc.h"
#include "core/services.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"
#include "paired.h"

namespace {

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::string requestText(const std::string& method) {
  return qm::ipc::requestLine("bench-1", method, nlohmann::json::object()) + "\n";
}

// Sends the line and reads up to the reply's line feed; false when the link broke.
bool roundTrip(int fd, const std::string& line, std::string& pending) {
  if (!qm::pf::sendAll(fd, line.data(), line.size())) return false;
  char buf[4096];
  for (;;) {
    if (const auto lf = pending.find('\n'); lf != std::string::npos) {
      pending.erase(0, lf + 1);
      return true;
    }
    const long n = qm::pf::receiveSome(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// A thread that writes back whatever it reads, on a socket of its own.
class UnixEcho {
 public:
  UnixEcho() {
    path_ = (tmp_.path / "echo.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) return;
    thread_ = std::thread([this] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[8192];
      for (long n; (n = qm::pf::receiveSome(fd, buf, sizeof buf)) > 0;)
        if (!qm::pf::sendAll(fd, buf, static_cast<std::size_t>(n))) break;
      ::close(fd);
    });
    std::string error;
    fd_ = qm::pf::connectUnixSocket(path_, &error);
  }
  ~UnixEcho() {
    if (fd_ >= 0) qm::pf::closeSocket(fd_);
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool call(const std::string& line) { return fd_ >= 0 && roundTrip(fd_, line, pending_); }

 private:
  TempDir tmp_;
  std::string path_;
  int listener_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::thread thread_;
};

// Round trips of `method` to the server at `path`, paired with the echo of the same line.
void measureAgainstEcho(benchmark::State& state, const std::string& path, const std::string& method) {
  std::string error;
  const int fd = qm::pf::connectUnixSocket(path, &error);
  if (fd < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  UnixEcho echo;
  const std::string line = requestText(method);
  std::string pending;
  qm::bench::Paired paired;
  for (auto _ : state) {
    paired = qm::bench::measurePaired(
        20, 500, [&] { return roundTrip(fd, line, pending); }, [&] { return echo.call(line); });
    if (!paired.ok) state.SkipWithError("round trip failed");
  }
  qm::bench::reportPaired(state, paired);
  state.counters["speed_vs_echo"] = paired.oursUs > 0 ? paired.anchorUs / paired.oursUs : 0;
  qm::pf::closeSocket(fd);
}

void BM_IpcStatusRoundTrip(benchmark::State& state) {
  TempDir tmp;
  const std::string path = (tmp.path / "ipc.sock").string();
  const nlohmann::json status = {{"status", "CONNECTED"}, {"version", "3.0.1-native"}, {"inFlight", 0},
                                 {"gatewayUrl", "wss://gateway.example.com"}, {"name", "bench"}};
  qm::IpcServer server(path, [&](const std::string&, const nlohmann::json&, std::string*) { return status; });
  std::string error;
  if (!server.start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  measureAgainstEcho(state, path, "status");
}

// One core for the whole run, so no repetition times a cold start.
struct WarmCore {
  WarmCore() {
    options.ipcPipeName = (tmp.path / "core.sock").string();
    qm::Settings settings;
    settings.name = "bench";
    services = qm::buildServices(settings, tmp.path / "data", options);
    started = services->core->startIpc(&error);
  }
  TempDir tmp;
  qm::CoreOptions options;
  std::unique_ptr<qm::Services> services;
  std::string error;
  bool started = false;
};

WarmCore& warmCore() {
  static WarmCore core;
  return core;
}

void BM_CoreRoundTrip(benchmark::State& state, const std::string& method) {
  WarmCore& core = warmCore();
  if (!core.started) {
    state.SkipWithError(core.error.c_str());
    return;
  }
  measureAgainstEcho(state, core.options.ipcPipeName, method);
}

}  // namespace

BENCHMARK(BM_IpcStatusRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreRoundTrip, status, std::string("status"))->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreRoundTrip, settings_get, std::string("settings.get"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
