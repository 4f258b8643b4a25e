#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  BrowserRuntimeService(std::filesystem::path dataDir, std::filesystem::path executableDir);

  BrowserRuntimeInfo detect() const;
  BrowserRuntimeInfo snapshot() const { return detect(); }
  void setLastError(std::string text);
  // Installs the distribution package when this process may (root with apt-get); otherwise
  // answers "INSTALL_NOT_PERMITTED" with the command to run. No installer is downloaded.
  BrowserRuntimeInstallResult installEvergreen();

  const std::filesystem::path& executableDir() const { return executableDir_; }
  // The command the install runs; tests stand in a script of their own.
  void setInstallCommand(std::vector<std::string> command) { installCommand_ = std::move(command); }

 private:
  std::string engineVersion(const std::string& path) const;

  const std::filesystem::path dataDir_;
  const std::filesystem::path executableDir_;
  mutable std::mutex mutex_;  // lastError_, the version cache
  std::string lastError_;
  std::atomic<bool> installing_{false};
  std::vector<std::string> installCommand_ = {"apt-get", "install", "-y", "--no-install-recommends", "chromium"};
  // `chromium --version` runs a shell wrapper: cached by path and modification time.
  mutable std::string cachedPath_;
  mutable std::int64_t cachedMtime_ = 0;
  mutable std::string cachedVersion_;
};

}  // namespace qm
