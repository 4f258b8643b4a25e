#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace qm::test {

// How long a test waits for something that must happen before calling it a hang. A busy CI
// machine can take tens of seconds for what takes milliseconds here, so this is minutes: no
// working run comes near it.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(2);
// The same, for interfaces that take their limit as whole milliseconds.
inline constexpr int kHangLimitMs = static_cast<int>(kHangLimit.count());

// Polls until `condition` holds; false when `limit` runs out first.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qm::test
