#include "isolated-browser/memory_watch.h"

#include <algorithm>

#include "platform/process_memory.h"

namespace qm::browserhost {
namespace {

// How often the total is sampled: a page that grows by 40 MB/s passes the bound by a few MB.
constexpr std::chrono::milliseconds kSampleEvery{200};
// How often the engine's processes are found anew: a process started meanwhile counts from then.
constexpr std::chrono::milliseconds kFindEvery{1000};
// An ended process gives its pages back a moment later; until then the total still counts them.
constexpr std::chrono::milliseconds kAfterKill{1000};

}  // namespace

void EngineMemoryWatch::tick(Clock::time_point now) {
  if (now < next_) return;
  next_ = now + kSampleEvery;
  // Every process below the host is the engine's: the host starts nothing else, and takes back
  // the engine's orphans. Walking every thread of every process for its children costs far more
  // than reading what each holds, so the walk is done only now and then.
  if (now >= findAt_) {
    processes_ = pf::processesBelow();
    findAt_ = now + kFindEvery;
  } else {
    processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                    [](pf::ProcessBelow& p) { return !pf::sampleAgain(p); }),
                     processes_.end());
  }
  std::uint64_t total = 0;
  for (const pf::ProcessBelow& p : processes_) total += p.bytes;
  if (total <= bound_ || processes_.empty()) return;
  const auto largest = std::max_element(processes_.begin(), processes_.end(),
                                        [](const pf::ProcessBelow& a, const pf::ProcessBelow& b) { return a.bytes < b.bytes; });
  if (pf::endSampledProcess(*largest)) {
    ++kills_;
    next_ = now + kAfterKill;
    findAt_ = next_;
  }
}

}  // namespace qm::browserhost
