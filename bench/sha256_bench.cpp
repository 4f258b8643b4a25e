// SHA-256 throughput on 64 MiB, ours beside OpenSSL's EVP_sha256 on the same buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "foundation/sha256.h"

namespace {

const std::vector<unsigned char>& buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(64u << 20);
    std::mt19937_64 rng(1);
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

void BM_Sha256_Ours(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    qm::Sha256 h;
    h.update(data.data(), data.size());
    benchmark::DoNotOptimize(h.finishHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Sha256_OursPortable(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    std::uint32_t s[8] = {};
    qm::detail::sha256BlocksPortable(s, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Sha256_OpenSSL(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_Sha256_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sha256_OursPortable)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Sha256_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(1.0);
