#include "isolated-browser/memory_watch.h"

#include <algorithm>

#include "platform/process_memory.h"

namespace qm::browserhost {
namespace {

// How often the total is sampled: a page that grows by 40 MB/s passes the bound by a few MB.
constexpr std::chrono::milliseconds kSampleEvery{200};
// An ended process gives its pages back a moment later; until then the total still counts them.
constexpr std::chrono::milliseconds kAfterKill{1000};

}  // namespace

void EngineMemoryWatch::tick(Clock::time_point now) {
  if (now < next_) return;
  next_ = now + kSampleEvery;
  // Every process below the host is the engine's: the host starts nothing else, and takes back
  // the engine's orphans.
  const std::vector<pf::ProcessBelow> processes = pf::processesBelow();
  std::uint64_t total = 0;
  for (const pf::ProcessBelow& p : processes) total += p.bytes;
  if (total <= bound_ || processes.empty()) return;
  const auto largest = std::max_element(processes.begin(), processes.end(),
                                        [](const pf::ProcessBelow& a, const pf::ProcessBelow& b) { return a.bytes < b.bytes; });
  if (pf::endSampledProcess(*largest)) {
    ++kills_;
    next_ = now + kAfterKill;
  }
}

}  // namespace qm::browserhost
