#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/process_memory.h"

namespace qm::browserhost {

// The engine's memory bound where no control group holds it: its processes' total is sampled a
// few times a second, and past the bound the largest is ended, as the kernel would end it in a
// group. Coarser than a group's: a page may pass the bound by what it allocates between samples.
class EngineMemoryWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EngineMemoryWatch(std::uint64_t boundBytes) : bound_(boundBytes) {}

  Clock::time_point nextAt() const { return next_; }
  // Samples when due.
  void tick(Clock::time_point now);
  // Processes it has ended.
  std::uint64_t kills() const { return kills_; }

 private:
  std::uint64_t bound_;
  Clock::time_point next_{};
  std::uint64_t kills_ = 0;
  // The engine's processes as last found; found anew now and then, and after a kill.
  std::vector<pf::ProcessBelow> processes_;
  Clock::time_point findAt_{};
};

}  // namespace qm::browserhost
