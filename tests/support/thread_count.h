#pragma once
#include <filesystem>
#include <thread>

namespace qm::test {

// Threads of this process. ThreadSanitizer adds a thread of its own when the first thread
// starts; one is started and joined before the first count so that every count includes it.
inline int threadCount() {
#if defined(__SANITIZE_THREAD__)
  [[maybe_unused]] static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
#endif
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace qm::test
