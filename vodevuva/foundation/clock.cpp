/*
 * Reads the system clock, so values can go backwards when it is adjusted.
 */
#include "foundation/clock.h"

#include <chrono>

namespace qm {

std::int64_t nowEpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qm
