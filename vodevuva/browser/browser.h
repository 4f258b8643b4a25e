#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/browser_runtime.h"
#include "capability/capability.h"
#include "platform/public_address.h"

namespace qm {


struct BrowserServiceOptions {
  int startTimeoutMs = 30000;
  int navigateTimeoutMs = 60000;
  int requestTimeoutMs = 30000;
  int closeWaitMs = 3000;
  std::size_t maxPendingBytes = 4194304;
  // The system's when null. Shared, as a lookup the service no longer waits for may still use it.
  std::shared_ptr<pf::HostResolver> resolver;
};

// The core's client of qm-browser-host: at most one host at a time, each with a fresh profile
// folder that every stop removes. One browser operation runs at a time; status never waits for it.
class BrowserService {
 public:
  BrowserService(BrowserRuntimeService& runtime, std::filesystem::path dataDir, std::filesystem::path executableDir,
                 BrowserServiceOptions options = {});
  ~BrowserService();
  BrowserService(const BrowserService&) = delete;
  BrowserService& operator=(const BrowserService&) = delete;

  nlohmann::json invoke(const std::string& method, const nlohmann::json& params);
  nlohmann::json status() const;
  void stop();
  // The process is going: a call under way ends now, with its host, and none starts after.
  void shutdown();

 private:
  struct Host;
  using Clock = std::chrono::steady_clock;

  nlohmann::json ensureStarted();
  // The URL check of navigate, with its name lookup beside the caller: a stop ends the wait at
  // once (nothing then), as does `limit` (the unresolvable text).
  std::optional<std::string> checkUrl(const std::string& url, std::chrono::milliseconds limit);
  nlohmann::json request(const std::string& method, const nlohmann::json& params, int timeoutMs);
  void stopLocked();
  // The session ended without being asked to: the next call runs on a fresh one and says so.
  void loseSession();
  bool hostRunning() const;  // stateMutex_ held
  // Reaps a host that has ended on its own; true while one still runs.
  bool reapEnded();

  BrowserRuntimeService& runtime_;
  const std::filesystem::path dataDir_;
  const std::filesystem::path executableDir_;
  const BrowserServiceOptions options_;
  // One browser operation at a time. A plain flag under a mutex rather than a timed mutex, whose
  // timed wait the thread sanitizer cannot follow.
  class Turn;
  std::mutex turnMutex_;
  std::condition_variable turnFree_;
  bool busy_ = false;
  mutable std::mutex state_;    // host_ pid and reaped flag, sessionId_ and profileDir_, for status
  std::unique_ptr<Host> host_;
  std::string sessionId_;
  std::filesystem::path profileDir_;
  std::filesystem::path artifactsDir_;  // this session's screenshots
  bool sessionLost_ = false;  // with the turn held
  bool pageLost_ = false;     // the host replaced its page at a deadline; with the turn held
  // Held locked while the session's profile is in use: a profile nobody holds so is left from a
  // core that was killed, and the next start removes it.
  int profileLock_ = -1;
  std::atomic<bool> shuttingDown_{false};
  int wake_[2] = {-1, -1};  // readable once shutting down
  // The host is forked on this one long-lived thread: the kernel's parent-death signal follows
  // the thread that forked, so a host started from a passing job thread would die with it. The
  // same thread reaps a host that ends on its own. Last member: it ends first.
  class Keeper;
  std::unique_ptr<Keeper> keeper_;
};

// Refusal text of the core's URL check for navigate, or empty when the URL may be opened.
std::string validatePublicHttpUrl(const std::string& url, pf::HostResolver& resolver);

void registerBrowserCapabilities(CapabilityRegistry& registry, BrowserService& service);

}  // namespace qm
