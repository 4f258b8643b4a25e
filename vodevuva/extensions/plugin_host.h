#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "extensions/watch.h"
#include "foundation/thread_group.h"

namespace qm::pf {
class ChildProcess;
}

namespace qm {

inline constexpr std::size_t kMaxPluginLineBytes = std::size_t{4} << 20;  // 4 MiB

struct ProcessPluginOptions : ExtensionWatchOptions {
  int initializeTimeoutMs = 30000;
  int invokeTimeoutMs = 120000;
  int shutdownTimeoutMs = 2000;
  // The shutdown's limit for a plug-in removed at once (an uninstall, the core's stop).
  int hurriedShutdownTimeoutMs = 300;
  // How long a stopped child may take to leave after its standard input closed.
  int stopGraceMs = 500;
  // What one request takes in notifications while it waits. Past either bound the request
  // fails and the plug-in is stopped as misbehaving.
  std::size_t maxNotificationsPerRequest = 4096;
  std::size_t maxNotificationBytesPerRequest = std::size_t{16} << 20;
};

// Installed process apps (kind PROCESS_APP) below <data dir>/apps, each run as a child process
// that speaks JSON-RPC 2.0 lines on its standard input and output; their catalogues become the
// registry source "process-plugin:<package id>".
// A lock whose wait can end at a deadline. std::timed_mutex would serve, but ThreadSanitizer
// does not follow its timed wait and then takes each unlock for one of an unlocked mutex.
class DeadlineLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return lockUnless(deadline, [] { return false; });
  }
  // As try_lock_until, but gives up as soon as `giveUp` holds; wakeWaiters makes waiters look.
  template <class Clock, class Duration, class GiveUp>
  bool lockUnless(const std::chrono::time_point<Clock, Duration>& deadline, const GiveUp& giveUp) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait_until(guard, deadline, [&] { return !held_ || giveUp(); })) return false;
    if (held_) return false;
    held_ = true;
    return true;
  }
  void wakeWaiters() {
    { std::lock_guard guard(mutex_); }
    freed_.notify_all();
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

class ProcessPluginHost {
 public:
  using NotificationFn = std::function<void(const std::string& method, const nlohmann::json& params)>;

  // Starts children on one long-lived thread: a child dies with the thread that started it.
  class Starter;

  // A plug-in broke the protocol's bounds; it is not to be trusted with further requests.
  class Misbehaving : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct NotificationBounds {
    std::size_t count = 4096;
    std::size_t bytes = std::size_t{16} << 20;
  };

  // One plug-in child. Requests to it run one at a time; the running probe never waits for one.
  class PluginProcess {
   public:
    PluginProcess(std::string command, std::vector<std::string> args, std::filesystem::path cwd,
                  std::vector<std::string> environment, NotificationBounds bounds);
    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    // Throws std::runtime_error when the child cannot be started.
    void start(Starter& starter);
    // The reply's result; throws on every failure, Misbehaving when the notifications received
    // meanwhile pass their bounds. Those go to `onNotification` once the exchange is over,
    // outside every lock of this process; a later one of a method supersedes an earlier one
    // still waiting, so a burst of catalogue changes is applied once. A set `cancel` ends the
    // wait for the reply early, as does cancelCalls unless `outlivesCancel` (the shutdown).
    nlohmann::json request(const std::string& method, const nlohmann::json& params, int timeoutMs,
                           const NotificationFn& onNotification, const std::atomic<bool>* cancel = nullptr,
                           bool outlivesCancel = false);
    // Every request waiting, for its turn or for its reply, fails at once as cancelled, and so
    // does every later one: the plug-in is going.
    void cancelCalls();
    // Closes standard input, waits `graceMs` for the child to leave, then ends its tree, giving
    // it `killGraceMs` before its group is killed.
    void stop(int graceMs, int killGraceMs = 1000);
    bool running() const;
    std::int64_t pid() const;

    const std::string command;
    const std::vector<std::string> args;
    const std::filesystem::path cwd;
    // Names the plug-in in the log, where each line of its standard error goes (set before start).
    std::string stderrTag;

   private:
    enum class Read { Line, Timeout, Gone, Cancelled };
    struct Cancel {
      const std::atomic<bool>* given;
      const std::atomic<bool>* calls;  // null for a request that outlives cancelCalls
      bool operator()() const { return (given && given->load()) || (calls && calls->load()); }
    };
    Read readLine(std::chrono::steady_clock::time_point deadline, std::string* line, const Cancel& cancel);
    bool writeAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline, const Cancel& cancel);
    bool childExited() const;
    // Each line of the plug-in's standard error to the log, tagged with stderrTag and held to a
    // rate, until the stream ends or the relay is told to stop. Owns and closes `fd`.
    void relayStderr(int fd);
    void endStderrRelay();

    const std::vector<std::string> environment_;
    const NotificationBounds bounds_;
    DeadlineLock requestMutex_;  // one exchange at a time; start and stop too
    mutable std::mutex stateMutex_;  // guards child_ for the short probes
    std::unique_ptr<pf::ChildProcess> child_;
    std::string buffer_;
    bool discarding_ = false;  // skipping the rest of an over-long line
    std::thread stderrRelay_;  // under requestMutex_
    std::atomic<bool> stopRelay_{false};
    std::atomic<bool> callsCancelled_{false};
  };

  struct LoadedPlugin {
    std::string packageId;
    std::string displayName;
    std::string version;
    std::filesystem::path manifestPath;
    std::string fingerprint;
    // The fingerprint with the entry point's size and time: what a restart is judged by.
    std::string stamp;
    std::string source;
    nlohmann::json extensions = nlohmann::json::array();  // under the host's mutex
    std::shared_ptr<PluginProcess> process;
  };

  ProcessPluginHost(CapabilityRegistry& registry, std::filesystem::path appsDirectory, ProcessPluginOptions options = {});
  ~ProcessPluginHost();
  ProcessPluginHost(const ProcessPluginHost&) = delete;
  ProcessPluginHost& operator=(const ProcessPluginHost&) = delete;

  // The number of plug-ins loaded; -1 while the apps folder cannot be read (see unreadable()):
  // then nothing is started, stopped or forgotten.
  int scan();
  // Empty, or why the last scan could not read the apps folder.
  std::string unreadable() const;
  // Removes the plug-in at once: a call in flight is answered as cancelled and the child gets
  // the short limits of a stop.
  void unload(const std::string& packageId);
  // Gently: the shutdown request waits for a call in flight, with the full limits. AtOnce: calls
  // in flight are cancelled and the child gets short limits.
  enum class Ending { Gently, AtOnce };
  void removePlugin(const std::string& packageId, Ending ending = Ending::Gently);
  std::string directorySignature() const;
  void replaceCatalog(const std::shared_ptr<LoadedPlugin>& plugin, const nlohmann::json& capabilities,
                      const nlohmann::json& extensions);
  void onNotification(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& method,
                      const nlohmann::json& params);

  // With `scanFirst` the watcher's first pass scans at once, so a caller need not wait for
  // plug-ins to start.
  void startWatching(bool scanFirst = false);
  // Ends the watcher and removes every plug-in.
  void stop();
  // stop(), for good: later scans and watchers start nothing (the owner is shutting down, and a
  // job still running must not bring plug-ins back).
  void close();
  nlohmann::json status() const;
  nlohmann::json extensions() const;
  std::string lastError(const std::string& key) const;

 private:
  int scanLocked();
  // A plug-in listed and ready to start, with its initialize parameters.
  struct PendingStart {
    std::filesystem::path manifestPath;
    std::string stamp;
    std::shared_ptr<LoadedPlugin> plugin;
    nlohmann::json initialize;
  };
  // Empty when the candidate needs no start (kept, passed over, or refused and recorded).
  std::optional<PendingStart> prepareCandidate(const std::filesystem::path& manifest, std::vector<std::string>* seen);
  nlohmann::json startAndInitialize(const PendingStart& pending);
  void finishStart(const PendingStart& pending, const nlohmann::json& result, const std::string& startError);
  // `packageId`: what the manifest names, empty when it names none (the folder's name stands in).
  void recordFailure(const std::filesystem::path& manifest, const std::string& stamp, const std::string& error,
                     const std::string& packageId);
  NotificationFn forwarder(const std::weak_ptr<LoadedPlugin>& plugin);
  void poll();
  // Stops a plug-in that broke the protocol's bounds; it stays stopped until its files change.
  void quarantine(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& error);
  void removeRecord(const std::shared_ptr<LoadedPlugin>& plugin, Ending ending = Ending::Gently);
  NotificationBounds notificationBounds() const;

  // A package folder whose load failed, and what it was made of then.
  struct FailedLoad {
    std::string stamp;
    std::string key;        // the package id, else the folder name
    std::string packageId;  // empty when the manifest names none
  };

  CapabilityRegistry& registry_;
  const std::filesystem::path appsDirectory_;
  const ProcessPluginOptions options_;
  // A record's presence in plugins_ and its registry source change together under this one.
  std::mutex publishMutex_;
  mutable std::mutex mutex_;  // plugins_, lastErrors_ and every record's extensions
  std::vector<std::shared_ptr<LoadedPlugin>> plugins_;
  // Processes of records taken out whose child is still being ended: a stop cancels their calls too.
  std::set<std::shared_ptr<PluginProcess>> ending_;
  std::map<std::string, std::string> lastErrors_;
  std::string unreadable_;  // under mutex_
  std::map<std::filesystem::path, FailedLoad> failed_;
  // Per package folder, the entry point files its manifest names (for the signature).
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> entryPoints_;
  std::mutex scanMutex_;  // whole scans, and the watcher's comparison
  std::string lastSignature_;
  bool scanned_ = false;  // under scanMutex_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<Starter> starter_;
  PollingWatcher watcher_;  // last: stopped before the rest goes
};

// The exception's text cut to 512 bytes.
std::string safeError(const std::exception& e);
// "node" (any case, with or without ".exe") as found on PATH, as node or nodejs; other commands
// unchanged.
std::string resolveNodeCommand(const std::string& command);

}  // namespace qm
