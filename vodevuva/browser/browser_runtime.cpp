/*
 * Finds Chromium on PATH, learns its version by running it with --version, and can install it with
 * a configured command. detect() and current() take the same path, from lookUp() through
 * engineVersion() to describe(); the first searches afresh and waits for the probe, while the
 * second accepts a recent search and leaves a probe to a background thread. Search result, probe
 * result and last install error are shared under mutex_, which is released while programs run.
 * installEvergreen() raises installing_, which describe() reports ahead of any other state.
 */
#include "browser/browser_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/subprocess.h"
#include "foundation/text.h"
#include "platform/process.h"

namespace qm {

// Falls back to the working directory when the /proc link cannot be read.
std::filesystem::path programDir() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec) : self.parent_path();
}

nlohmann::json BrowserRuntimeInfo::toJson() const {
  return {{"code", code},
          {"engine", engine},
          {"version", version},
          {"message", message},
          {"runtimeAvailable", runtimeAvailable},
          {"browserHostPresent", browserHostPresent},
          {"installing", installing},
          // No installer is downloaded here; the distribution's package takes its place.
          {"bootstrapperUrl", ""},
          {"offlineDownloadCenterUrl", "https://www.quenmark.com/download#executor-browser-runtime"}};
}

BrowserRuntimeService::BrowserRuntimeService(std::filesystem::path dataDir, std::filesystem::path executableDir,
                                             std::filesystem::path supervisor)
    : dataDir_(std::move(dataDir)),
      executableDir_(std::move(executableDir)),
      supervisor_(supervisor.empty() ? std::filesystem::path(pf::supervisorPath()) : std::move(supervisor)) {}

// Background probes use this object, so they are joined before its members go. The kill request
// comes first; otherwise the join could last until a probe's 20-second timeout.
BrowserRuntimeService::~BrowserRuntimeService() {
  probeControl_->requestKill();
  probes_.joinAll();
}

// The caller has set probing_ and does not hold mutex_, which is taken here at the end. A failed
// run is cached too, as an empty version, so the same file is not run again until its path or
// mtime changes.
std::string BrowserRuntimeService::probe(const std::string& path, std::int64_t mtime) const {
  std::string version;
  try {
    ProcessOptions options;
    options.args = {path, "--version"};
    options.timeoutMs = 20000;
    const ProcessResult r = runProcess(options, probeControl_);
    if (r.started && !r.timedOut && r.exitCode == 0) {
      // "Chromium 156.0.8078.149 built on Debian ...": the first word with a digit.
      const std::string text = pf::trim(r.stdoutText);
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // In "Chromium 156.0.8078.149 built", the word at 0 ends at 8 and starts with a letter;
        // the next starts at 9 and is taken. Two spaces in a row give an empty word, hence the
        // empty check.
        if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
          version = word;
          break;
        }
        start = end + 1;
      }
    }
  } catch (const std::exception&) {
    version.clear();  // out of memory: counted as no engine until it changes
  }
  std::lock_guard lock(mutex_);
  cachedPath_ = path;
  cachedMtime_ = mtime;
  cachedVersion_ = version;
  probing_ = false;
  probed_.notify_all();
  return version;
}

// Nothing means the version is not known yet; an empty string means a probe ran and found no
// usable engine.
std::optional<std::string> BrowserRuntimeService::engineVersion(const Engine& engine, bool wait) const {
  const std::string& path = engine.path;
  const std::int64_t mtime = engine.mtime;
  std::unique_lock lock(mutex_);
  // The cache is compared again after each wake, as the probe that ended may have been for another
  // path or mtime. In that case the waiter goes on to run its own.
  for (;;) {
    if (path == cachedPath_ && mtime == cachedMtime_) return cachedVersion_;
    if (!probing_) break;
    if (!wait) return std::nullopt;
    probed_.wait(lock);
  }
  // Set before the unlock, so a second caller arriving now waits or returns instead of starting
  // another probe.
  probing_ = true;
  lock.unlock();
  if (wait) return probe(path, mtime);
  try {
    probes_.start("browser runtime probe", [this, path, mtime] { probe(path, mtime); });
  } catch (const std::exception&) {
    // No probe will run to clear the flag, so it is cleared here; waiters would otherwise sleep
    // on. The cache is untouched and a later call tries again.
    std::lock_guard failed(mutex_);
    probing_ = false;
    probed_.notify_all();
  }
  return std::nullopt;
}

BrowserRuntimeService::Engine BrowserRuntimeService::lookUp(bool fresh) const {
  // A new engine on PATH shows within a few seconds without a search on every status.
  constexpr auto kLookUpAge = std::chrono::seconds(5);
  const char* pathVar = std::getenv("PATH");
  const std::string pathNow = pathVar != nullptr ? pathVar : std::string();
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock covers only the cache check, so the search below does not hold up other callers. A
    // changed PATH voids the cached result even within its age.
    std::lock_guard lock(mutex_);
    if (!fresh && lookedUp_ && lookedUpPath_ == pathNow && now - lookedUpAt_ < kLookUpAge) return engine_;
  }
  Engine engine;
  std::error_code ec;
  engine.hostPresent = std::filesystem::is_regular_file(executableDir_ / kBrowserHostProgram, ec);
  engine.supervisorPresent = ::access(supervisor_.c_str(), X_OK) == 0;
  engine.path = pf::findProgram("chromium");
  // Taken with the search, so a status within its age costs no system call.
  struct stat st {};
  // The mtime is kept in nanoseconds: 2 s and 5 ns give 2000000005. It is half of the probe's
  // cache key, so an engine replaced in place is probed again. A path that cannot be examined
  // counts as no engine.
  if (!engine.path.empty() && ::stat(engine.path.c_str(), &st) == 0)
    engine.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  else
    engine.path.clear();
  std::lock_guard lock(mutex_);
  lookedUp_ = true;
  lookedUpPath_ = pathNow;
  lookedUpAt_ = now;
  engine_ = engine;
  return engine;
}

// The first matching case wins, so the order of the tests decides which problem is shown. Takes
// mutex_ itself, so it must be called without it.
BrowserRuntimeInfo BrowserRuntimeService::describe(const Engine& engine, const std::optional<std::string>& version) const {
  BrowserRuntimeInfo info;
  info.installing = installing_.load();
  info.browserHostPresent = engine.hostPresent;
  if (version) {
    info.version = *version;
    info.runtimeAvailable = !info.version.empty();
  }
  if (info.installing) {
    info.code = "INSTALLING";
    info.message = "正在安装 Chromium";
  } else if (!engine.supervisorPresent) {
    // No run can start, the engine's own included: saying it is missing would send the user to
    // install what is there.
    info.code = "HOST_MISSING";
    info.message = supervisorMissingText();
  } else if (!version) {
    info.code = "CHECKING";
    info.message = "正在检测 Chromium";
  } else if (!info.runtimeAvailable) {
    info.code = "ENGINE_MISSING";
    info.message = std::string("未安装 Chromium（可运行：") + kBrowserRuntimeInstallCommand + "）";
  } else if (!info.browserHostPresent) {
    info.code = "HOST_MISSING";
    info.message = "Vodevuva 安装包缺少 qm-browser-host";
  } else {
    info.code = "AVAILABLE";
    info.message = "隔离浏览器可用";
  }
  std::lock_guard lock(mutex_);
  // The last install error replaces the text but not the code, and only when something is missing.
  if (!lastError_.empty() && info.code != "AVAILABLE" && info.code != "INSTALLING" && info.code != "CHECKING")
    info.message = lastError_;
  return info;
}

BrowserRuntimeInfo BrowserRuntimeService::detect() const {
  const Engine engine = lookUp(true);
  // Not probed without the supervisor: a run that cannot start would be kept as no engine.
  if (!engine.supervisorPresent) return describe(engine, std::string());
  // An empty path passes an empty version, not an absent one, so the answer is ENGINE_MISSING
  // rather than CHECKING.
  return describe(engine, engine.path.empty() ? std::string() : engineVersion(engine, true));
}

// Does not wait for a probe: the first call after an engine appears or changes starts one and
// answers CHECKING, and a later call finds the version cached.
BrowserRuntimeInfo BrowserRuntimeService::current() const {
  const Engine engine = lookUp(false);
  if (!engine.supervisorPresent) return describe(engine, std::string());
  return describe(engine, engine.path.empty() ? std::string() : engineVersion(engine, false));
}

std::string BrowserRuntimeService::supervisorMissingText() const {
  return "Vodevuva 安装包缺少 " + std::string(pf::kSupervisorProgram) + "（" + supervisor_.string() + "），无法检测或安装 Chromium";
}

void BrowserRuntimeService::setLastError(std::string text) {
  std::lock_guard lock(mutex_);
  lastError_ = std::move(text);
}

BrowserRuntimeInstallResult BrowserRuntimeService::installEvergreen() {
  BrowserRuntimeInstallResult result;
  // Test and set are one step, so of two callers arriving together only one goes on.
  if (installing_.exchange(true)) {
    result.code = "INSTALLING";
    result.message = "浏览器运行时安装已在进行中";
    result.info = detect();
    return result;
  }
  // Lowers the flag if something below throws. The return paths lower it earlier themselves,
  // because detect() would otherwise report INSTALLING in their result.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{installing_};
  setLastError({});
  if (detect().runtimeAvailable) {
    installing_.store(false);
    result.ok = true;
    result.code = "AVAILABLE";
    result.info = detect();
    return result;
  }
  auto fail = [&](const std::string& code, const std::string& message) {
    result.code = code;
    result.message = message;
    // Stored before detect(), so that the info returned can carry this message too.
    setLastError(message);
    installing_.store(false);
    result.info = detect();
    return result;
  };
  if (!lookUp(true).supervisorPresent) return fail("HOST_MISSING", supervisorMissingText());
  if (::geteuid() != 0 || installCommand_.empty()) {
    return fail("INSTALL_NOT_PERMITTED", std::string("需要管理员权限安装 Chromium，请运行：") + kBrowserRuntimeInstallCommand);
  }
  ProcessOptions options;
  options.args = installCommand_;
  options.timeoutMs = 600000;
  const ProcessResult r = runProcess(options, std::make_shared<ProcessControl>());
  if (r.timedOut) return fail("INSTALL_FAILED", "Chromium 安装超时");
  if (!r.error.empty()) return fail("INSTALL_FAILED", "Chromium 安装失败：" + r.error);
  if (!r.started || r.exitCode != 0) {
    return fail("INSTALL_FAILED", "Chromium 安装失败，退出码 " + std::to_string(r.exitCode));
  }
  installing_.store(false);
  // An exit code of 0 is not taken as proof: success depends on a fresh search and probe finding a
  // version.
  result.info = detect();
  result.ok = result.info.runtimeAvailable;
  result.code = result.ok ? "AVAILABLE" : "ENGINE_MISSING";
  if (!result.ok) {
    result.message = "安装程序已结束，但仍未检测到 Chromium";
    setLastError(result.message);
    // Taken again so that info picks up the error just stored.
    result.info = detect();
  }
  return result;
}

}  // namespace qm
