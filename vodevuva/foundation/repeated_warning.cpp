/*
 * Logs a repeated warning at most once per interval under one mutex, counting what it holds back.
 */
#include "foundation/repeated_warning.h"

#include "foundation/log.h"

namespace qm {

bool RepeatedWarning::log(const std::string& text) {
  std::size_t held = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && text == text_ && now - loggedAt_ < every_) {
      ++held_;
      return false;
    }
    // The count belongs to the old text, so another text starts from 0 and drops it.
    held = text == text_ ? held_ : 0;
    text_ = text;
    loggedAt_ = now;
    logged_ = true;
    held_ = 0;
  }
  logLine(LogLevel::Warn, held == 0 ? text : text + " (" + std::to_string(held) + " more since the last such line)");
  return true;
}

void RepeatedWarning::reset() {
  std::lock_guard lock(mutex_);
  logged_ = false;
  text_.clear();
  held_ = 0;
}

}  // namespace qm
