// A `status` request/response round trip through the IPC server beside a bare Unix-socket echo
// of the same line: once with a small fixed handler (the server's own cost: framing, envelope,
// handler call, queueing) and once answered by a real core. Goal: at least half the echo's
// throughput.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/ipc.h"
#include "core/services.h"
#include "platform/unix_socket.h"
#include "protocol/envelope.h"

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

const std::string& requestText() {
  static const std::string line = qm::ipc::requestLine("bench-1", "status", nlohmann::json::object()) + "\n";
  return line;
}

// Sends the request and reads up to the reply's line feed; false when the link broke.
bool roundTrip(int fd, std::string& pending) {
  const std::string& line = requestText();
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

// Connects to the server at `path` and times one round trip per iteration.
void measureRoundTrips(benchmark::State& state, const std::string& path) {
  std::string error;
  const int fd = qm::pf::connectUnixSocket(path, &error);
  if (fd < 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::string pending;
  for (auto _ : state) {
    if (!roundTrip(fd, pending)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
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
  measureRoundTrips(state, path);
}

void BM_CoreStatusRoundTrip(benchmark::State& state) {
  TempDir tmp;
  qm::CoreOptions options;
  options.ipcPipeName = (tmp.path / "core.sock").string();
  qm::Settings settings;
  settings.name = "bench";
  auto services = qm::buildServices(settings, tmp.path / "data", options);
  std::string error;
  if (!services->core->startIpc(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  measureRoundTrips(state, options.ipcPipeName);
}

// The baseline: a thread that writes back whatever it reads.
void BM_UnixEchoRoundTrip(benchmark::State& state) {
  TempDir tmp;
  const std::string path = (tmp.path / "echo.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    state.SkipWithError("cannot listen");
    ::close(listener);
    return;
  }
  std::thread echo([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[8192];
    for (long n; (n = qm::pf::receiveSome(fd, buf, sizeof buf)) > 0;)
      if (!qm::pf::sendAll(fd, buf, static_cast<std::size_t>(n))) break;
    ::close(fd);
  });
  std::string error;
  const int fd = qm::pf::connectUnixSocket(path, &error);
  std::string pending;
  for (auto _ : state) {
    if (fd < 0 || !roundTrip(fd, pending)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  qm::pf::closeSocket(fd);
  if (fd < 0) ::shutdown(listener, SHUT_RDWR);
  echo.join();
  ::close(listener);
}

}  // namespace

BENCHMARK(BM_UnixEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IpcStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CoreStatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
