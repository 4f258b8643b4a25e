/*
 * Repeats a poll callback on a background thread, and gives helpers for capability names and file
 * times. One atomic flag ties start, stop and the loop together: start sets it and launches the
 * loop, stop clears it, wakes the waiter and joins. The loop tests it again after a wait, so
 * stopping mid-wait runs no further poll.
 */
#include "extensions/watch.h"

#include "foundation/log.h"

namespace qm {

PollingWatcher::PollingWatcher(std::string name, std::chrono::milliseconds interval)
    : name_(std::move(name)), interval_(interval) {}

PollingWatcher::~PollingWatcher() { stop(); }

void PollingWatcher::start(std::function<void()> poll, bool pollFirst) {
  // Test and set are one step, so of two concurrent starts only one launches a loop.
  if (running_.exchange(true)) return;
  group_.start(name_, [this, fn = std::move(poll), pollFirst] {
    bool wait = !pollFirst;
    while (running_.load()) {
      if (wait) {
        std::unique_lock lock(waitMutex_);
        wake_.wait_for(lock, interval_, [this] { return !running_.load(); });
      }
      wait = true;
      if (!running_.load()) return;
      // A std::exception from one poll is logged here, and the loop tries again after the
      // interval.
      try {
        fn();
      } catch (const std::exception& e) {
        logLine(LogLevel::Error, name_ + ": poll failed: " + logQuote(e.what()));
      }
    }
  });
}

void PollingWatcher::stop() {
  if (!running_.exchange(false)) {
    // The flag may already be clear while the last poll still runs, so this path joins too.
    group_.joinAll();
    return;
  }
  // Taking the lock orders the store before the waiter's test, so the wake-up cannot be lost.
  { std::lock_guard lock(waitMutex_); }
  wake_.notify_all();
  group_.joinAll();
}

std::set<std::string> reservedCapabilityNames(const CapabilityRegistry& registry) {
  std::set<std::string> names;
  for (std::string_view loopTool : kLoopToolNames) names.insert(capabilityNameKey(loopTool));
  // Held for the loop: a watcher may replace the registry's list meanwhile.
  const auto snapshot = registry.snapshot();
  for (const auto& c : *snapshot)
    if (c.source == "builtin") names.insert(capabilityNameKey(c.name));
  return names;
}

void publishUntaken(CapabilityRegistry& registry, const std::string& source, std::vector<CapabilityDef> defs,
                    const std::string& logPrefix) {
  for (const auto& taken : registry.replaceSourceExceptTaken(source, std::move(defs)))
    logLine(LogLevel::Warn, logPrefix + " " + logQuote(source) + ": capability name " + logQuote(taken.name) +
                                " is already published by " + logQuote(taken.holder));
}

std::string fileTimeTicks(const std::filesystem::path& file, std::error_code& ec) {
  const auto time = std::filesystem::last_write_time(file, ec);
  // Failure gives empty text with ec set; a success has at least one digit.
  if (ec) return {};
  return std::to_string(static_cast<long long>(time.time_since_epoch().count()));
}

}  // namespace qm
