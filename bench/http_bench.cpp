#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/httpclient.h"

namespace {

// How long a stop takes to end state.range(0) https calls to a 127.0.0.1 endpoint that takes the
// connection and never answers, stopped as soon as every connection is taken, while their TLS
// setup is under way: the shutdown of the core waits on as many pack calls in that state.
void BM_StopHttpsCallsInTlsSetup(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, calls * 2) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/x";
  for (auto _ : state) {
    std::stop_source stop;
    const qm::HttpClient client(600000, stop.get_token());
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) threads.emplace_back([&] { benchmark::DoNotOptimize(client.get(url)); });
    std::vector<int> accepted;
    while (static_cast<int>(accepted.size()) < calls) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      accepted.push_back(fd);
    }
    const auto begin = std::chrono::steady_clock::now();
    stop.request_stop();
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    for (int fd : accepted) ::close(fd);
  }
  ::close(listener);
}
BENCHMARK(BM_StopHttpsCallsInTlsSetup)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
