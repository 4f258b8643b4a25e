#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/subprocess.h"
#include "foundation/thread_group.h"

namespace qm {

inline constexpr const char* kBrowserHostProgram = "qm-browser-host";
inline constexpr const char* kBrowserEngineName = "chromium";
inline constexpr const char* kBrowserRuntimeInstallCommand = "sudo apt-get install -y chromium";

// The folder of the running program, where qm-browser-host lies beside it.
std::filesystem::path programDir();

// Whether the isolated browser can run here: the engine (Debian's chromium) and the host program.
struct BrowserRuntimeInfo {
  std::string code;
  std::string engine = kBrowserEngineName;
  std::string version;
  std::string message;
  bool runtimeAvailable = false;
  bool browserHostPresent = false;
  bool installing = false;

  nlohmann::json toJson() const;
};

struct BrowserRuntimeInstallResult {
  bool ok = false;
  std::string code;
  std::string message;
  BrowserRuntimeInfo info;
};

class BrowserRuntimeService {
 public:
  // `supervisor`: the program every run starts under; empty for the one beside this program.
  BrowserRuntimeService(std::filesystem::path dataDir, std::filesystem::path executableDir,
                        std::filesystem::path supervisor = {});
  ~BrowserRuntimeService();
  BrowserRuntimeService(const BrowserRuntimeService&) = delete;
  BrowserRuntimeService& operator=(const BrowserRuntimeService&) = delete;

  // Looks afresh, waiting for the engine's version when it is not known yet.
  BrowserRuntimeInfo detect() const;
  BrowserRuntimeInfo snapshot() const { return detect(); }
  // What a status shows: never waits for the engine's version. The engine is looked up again
  // when PATH changes or a few seconds have passed; while its version is not known yet the code
  // is "CHECKING" and a probe runs in the background.
  BrowserRuntimeInfo current() const;
  void setLastError(std::string text);
  // Installs the distribution package when this process may (root with apt-get); otherwise
  // answers "INSTALL_NOT_PERMITTED" with the command to run. No installer is downloaded.
  BrowserRuntimeInstallResult installEvergreen();

  const std::filesystem::path& executableDir() const { return executableDir_; }
  // The command the install runs; tests stand in a script of their own.
  void setInstallCommand(std::vector<std::string> command) { installCommand_ = std::move(command); }

 private:
  struct Engine {
    std::string path;
    std::int64_t mtime = 0;  // of `path` when it was looked up; a new one means a new engine
    bool hostPresent = false;
    bool supervisorPresent = false;  // without it no engine can be asked its version
  };
  // The version of the engine looked up; nothing when it is not known and `wait` is false, in
  // which case a probe has been started. One probe runs at a time.
  std::optional<std::string> engineVersion(const Engine& engine, bool wait) const;
  std::string probe(const std::string& path, std::int64_t mtime) const;
  Engine lookUp(bool fresh) const;
  BrowserRuntimeInfo describe(const Engine& engine, const std::optional<std::string>& version) const;
  std::string supervisorMissingText() const;

  const std::filesystem::path dataDir_;
  const std::filesystem::path executableDir_;
  const std::filesystem::path supervisor_;
  mutable std::mutex mutex_;  // lastError_, the version cache
  std::string lastError_;
  std::atomic<bool> installing_{false};
  std::vector<std::string> installCommand_ = {"apt-get", "install", "-y", "--no-install-recommends", "chromium"};
  // `chromium --version` runs a shell wrapper: cached by path and modification time.
  mutable std::string cachedPath_;
  mutable std::int64_t cachedMtime_ = 0;
  mutable std::string cachedVersion_;
  mutable bool probing_ = false;
  mutable std::condition_variable probed_;
  // The last look along PATH, and the PATH it was made with.
  mutable std::string lookedUpPath_;
  mutable std::chrono::steady_clock::time_point lookedUpAt_{};
  mutable bool lookedUp_ = false;
  mutable Engine engine_;
  std::shared_ptr<ProcessControl> probeControl_ = std::make_shared<ProcessControl>();
  // Last: the background probe ends before what it uses.
  mutable ThreadGroup probes_{1};
};

}  // namespace qm
