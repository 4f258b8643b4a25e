#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace qm {

// A warning that can come again and again (a flood, a link that keeps failing): logged the
// first time, then the same text at most once per `every`, saying how many were held back since
// the last such line. Another text, or the end of the episode (reset), logs at once.
class RepeatedWarning {
 public:
  RepeatedWarning() = default;
  explicit RepeatedWarning(std::chrono::milliseconds every) : every_(every) {}
  // True when the line was written.
  bool log(const std::string& text);
  void reset();

 private:
  const std::chrono::milliseconds every_ = std::chrono::minutes(1);
  std::mutex mutex_;
  std::string text_;
  std::chrono::steady_clock::time_point loggedAt_{};
  bool logged_ = false;
  std::size_t held_ = 0;
};

}  // namespace qm
