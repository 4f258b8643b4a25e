#include "worktree/worktree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/confined_world.h"
#include "platform/paths.h"
#include "platform/strict_tree.h"
#include "workspace/workspace.h"
#include "worktree/worktree_marks.h"

namespace qm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint32_t kProbeMs = 15000;
constexpr std::uint32_t kAddMs = 120000;
constexpr std::uint32_t kFillMs = 180000;
constexpr std::uint32_t kUndoMs = 60000;
constexpr std::uint32_t kStatusMs = 60000;
constexpr std::uint32_t kTreeRemovalMs = 120000;
constexpr std::uint32_t kBranchDeletionMs = 60000;
constexpr std::uint64_t kGitOutputCap = 0x18000;
constexpr std::size_t kDetailCap = 400;

using detail::UnmarkOnExit;
using detail::kBranchPrefix;
using detail::normalAbsolute;
// Our variables a git run sees; credentials and GIT_* settings of our own stay behind.
constexpr const char* kGitEnvAllowed[] = {"PATH", "HOME", "USER",        "LOGNAME",        "LANG", "LC_ALL",
                                          "LC_CTYPE", "LC_MESSAGES", "XDG_CONFIG_HOME", "TZ",  "TMPDIR"};
constexpr const char* kFallbackPath = "/usr/bin:/bin";

// Configuration that makes git start programs. Given on the command level, which outranks
// every file: hooks are looked up under a path that cannot hold any, and nothing is fetched.
const std::pair<const char*, const char*> kQuietConfig[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"protocol.allow", "never"},
    {"submodule.recurse", "false"},
    // A submodule is never entered, so its own configuration is never read.
    {"diff.ignoreSubmodules", "all"},
    {"status.submoduleSummary", "false"},
};

std::map<std::string, std::string> gitEnvironment(const detail::GitPlace& place,
                                                  const std::set<std::string>& filterDrivers) {
  std::map<std::string, std::string> env;
  for (const char* name : kGitEnvAllowed) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (env.find("PATH") == env.end()) env["PATH"] = kFallbackPath;
  env["GIT_TERMINAL_PROMPT"] = "0";
  // Pinned: no search upward into a repository around it, and no "commondir" or ".git" file
  // (which an agent may rewrite at any time) decides which repository git works on.
  env["GIT_DIR"] = place.gitDir.string();
  if (!place.commonDir.empty()) env["GIT_COMMON_DIR"] = place.commonDir.string();
  env["GIT_WORK_TREE"] = place.workTree.string();
  std::vector<std::pair<std::string, std::string>> config;
  for (const auto& [key, value] : kQuietConfig) config.emplace_back(key, value);
  // An empty command leaves a driver without effect; "required" would otherwise make git fail.
  for (const std::string& driver : filterDrivers) {
    for (const char* key : {"clean", "smudge", "process"}) config.emplace_back("filter." + driver + "." + key, "");
    config.emplace_back("filter." + driver + ".required", "false");
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(config.size());
  for (std::size_t i = 0; i < config.size(); ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(i)] = config[i].first;
    env["GIT_CONFIG_VALUE_" + std::to_string(i)] = config[i].second;
  }
  return env;
}

ProcessResult runGitWith(const detail::GitPlace& place, const std::vector<std::string>& args, std::uint32_t timeoutMs,
                         const std::set<std::string>& filterDrivers, detail::GitRuns* runs) {
  ProcessOptions options;
  options.args.reserve(args.size() + 1);
  options.args.push_back("git");
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = place.workTree;
  options.timeoutMs = timeoutMs;
  options.maxOutputBytes = kGitOutputCap;
  options.env = gitEnvironment(place, filterDrivers);
  // In a world of its own: whatever a link, an alternate or a file written during the run says,
  // git sees only the system and this tree, and writes only where this run may.
  options.sandbox.profile = SandboxProfile::WORKSPACE;
  // The source and its ".git" are shown by what the registry verified: a folder put at their
  // names since is never shown, and one moved away leaves git's names leading nowhere.
  fs::path sourceRoot;
  fs::path sourceGit;
  if (place.source) {
    sourceGit = place.commonDir.empty() ? place.gitDir : place.commonDir;
    sourceRoot = sourceGit.parent_path();
    ProcessResult refused;
    if (const fs::path now = pf::currentPathOf(place.source->get()); now != sourceRoot) {
      refused.error = pf::toUtf8Lossy(
          "工作区根目录已不是注册时的文件夹，git 未运行：" + sourceRoot.string() + "。登记的文件夹" +
          (now.empty() ? std::string("已被删除") : "现在位于 " + now.string()) +
          "。如果它被移走或改了名，请把它放回原处；否则请删除该工作区，再添加现在的目录。");
      return refused;
    }
    const int git = ::openat(place.source->get(), ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (git < 0) {
      refused.error = std::string("无法打开 ") + pf::toUtf8Lossy(sourceGit.string()) + "：" + std::strerror(errno);
      return refused;
    }
    auto gitDir = std::make_shared<const pf::fdio::UniqueFd>(git);
    const bool gitWritable = std::find(place.writable.begin(), place.writable.end(), sourceGit) != place.writable.end();
    options.sandbox.heldDirs.push_back({place.source, false});
    options.sandbox.heldDirs.push_back({gitDir, gitWritable});
    if (place.workTree == sourceRoot) options.cwdDir = place.source;
  }
  auto held = [&](const fs::path& path) { return place.source && (path == sourceRoot || path == sourceGit); };
  if (!held(place.workTree)) options.sandbox.readablePaths.push_back(place.workTree);
  for (const fs::path& path : place.readable) {
    std::error_code ec;
    if (!held(path) && fs::is_directory(fs::symlink_status(path, ec))) options.sandbox.readablePaths.push_back(path);
  }
  // A place already gone (the tree, once removed) cannot be written in anyway; one replaced by a
  // link is never shown, so nothing is written (or removed) at the link's target.
  for (const fs::path& path : place.writable) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!held(path) && !ec && fs::exists(status) && !fs::is_symlink(status))
      options.sandbox.writablePaths.push_back(path);
  }
  options.sandbox.enforced = true;
  options.sandbox.slot = place.slot;
  if (!runs) return runProcess(options, std::make_shared<ProcessControl>());
  const std::shared_ptr<ProcessControl> control = runs->begin();
  if (!control) {
    ProcessResult refused;
    refused.error = "Vodevuva 正在停止，git 未运行";
    return refused;
  }
  struct End {
    detail::GitRuns* runs;
    const std::shared_ptr<ProcessControl>& control;
    ~End() { runs->end(control); }
  } end{runs, control};
  return runProcess(options, control);
}

bool succeeded(const ProcessResult& result) { return result.started && result.exitCode == 0; }

const char* const kNotGit = "该工作区不是 git 仓库，无法派生独立工作树";
const char* const kStoppedCreate = "Vodevuva 正在停止，工作树未创建；已做的部分在下次启动时清除。";
const char* const kGitDirElsewhere = "该工作区的 git 目录不在工作区内，无法派生独立工作树";

bool insideOf(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether every link in the git directory, and every alternate object store it names, stays
// inside `root` (both in canonical form). Loose object folders are looked at, not into.
bool gitDirStaysInside(const fs::path& root, const fs::path& gitDir) {
  std::error_code ec;
  auto resolvesInside = [&](const fs::path& path) {
    const fs::path target = fs::canonical(path, ec);
    return !ec && insideOf(root, target);
  };
  fs::recursive_directory_iterator it(gitDir, fs::directory_options::none, ec);
  if (ec) return false;
  std::size_t seen = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || ++seen > 200000) return false;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(status) && !resolvesInside(it->path())) return false;
    const fs::path rel = it->path().lexically_relative(gitDir);
    auto part = rel.begin();
    if (part != rel.end() && *part == "objects" && ++part != rel.end() && std::next(part) == rel.end() &&
        *part != "info" && fs::is_directory(status)) {
      it.disable_recursion_pending();
    }
  }
  const fs::path alternates = gitDir / "objects" / "info" / "alternates";
  if (fs::exists(fs::symlink_status(alternates, ec))) {
    bool opened = false;
    const std::string text = pf::readTextFile(alternates, &opened);
    if (!opened) return false;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = pf::trim(text.substr(at, end - at));
      at = end + 1;
      if (line.empty() || line[0] == '#') continue;
      const fs::path named(line);
      if (!resolvesInside(named.is_absolute() ? named : gitDir / "objects" / named)) return false;
    }
  }
  return true;
}

// Why the workspace may not be the source of a worktree, judged from the file system alone:
// it must be the top level of its repository, with the repository's git directory, and every
// part of it, inside it.
std::string sourceFault(const fs::path& root) {
  std::error_code ec;
  const fs::file_status dotGit = fs::symlink_status(root / ".git", ec);
  if (fs::is_directory(dotGit)) {
    // A linked worktree's administrative folder keeps the repository itself elsewhere.
    if (fs::exists(fs::symlink_status(root / ".git" / "commondir", ec)))
      return kGitDirElsewhere;
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec || !gitDirStaysInside(canonicalRoot, canonicalRoot / ".git")) return kGitDirElsewhere;
    return "";
  }
  if (fs::exists(dotGit)) return kGitDirElsewhere;
  const fs::path absolute = normalAbsolute(root);
  for (fs::path dir = absolute.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return "该工作区不是 git 仓库的顶层目录，无法派生独立工作树";
    if (dir == dir.root_path()) break;
  }
  return kNotGit;
}

// Empty while the root held open at `held` still lies at `root`, reached from the top with no
// link on the way; else what it is now, for a text saying the root is being moved.
std::string rootMovedFrom(const fs::path& root, int held) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how);
  struct stat there {}, real {};
  const bool same = fd >= 0 && ::fstat(static_cast<int>(fd), &there) == 0 && ::fstat(held, &real) == 0 &&
                    there.st_dev == real.st_dev && there.st_ino == real.st_ino;
  if (fd >= 0) ::close(static_cast<int>(fd));
  if (same) return "";
  const fs::path now = pf::currentPathOf(held);
  if (now.empty()) return "已被删除";
  if (now != root) return "位于 " + now.string();
  return "仍在那里，但通往它的路径上有一级目录正被换成链接";
}

std::string rootMovedText(const Workspace& workspace, const fs::path& root, const std::string& now) {
  return pf::toUtf8Lossy("工作区 " + workspace.label + " 的根目录 " + root.string() + " 在检查期间被移动了（它现在" +
                         now + "），无法确认其中的 git 仓库，工作树未创建。请等移动结束、让它回到 " +
                         workspace.hostPath.string() + " 后重试");
}

// The root held at `held` as it is now: moving it changes its change time (so does a change of
// what it holds, which a look that failed may then take for a move and look again).
std::vector<std::int64_t> placeStamp(int held) {
  struct stat here {};
  if (::fstat(held, &here) != 0) return {};
  return {static_cast<std::int64_t>(here.st_dev), static_cast<std::int64_t>(here.st_ino),
          static_cast<std::int64_t>(here.st_ctim.tv_sec), here.st_ctim.tv_nsec};
}

// How the lease's own ".git" file must read: it names the lease's folder in the source's git
// directory, and nothing else.
bool gitFilePointsBack(const fs::path& tree, const fs::path& adminDir) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(tree / ".git", ec))) return false;
  bool opened = false;
  const std::string text = pf::readTextFile(tree / ".git", &opened);
  const std::string prefix = "gitdir: ";
  if (!opened || text.size() > 4096 || text.compare(0, prefix.size(), prefix) != 0) return false;
  fs::path named = pf::trim(text.substr(prefix.size()));
  if (named.is_relative()) named = tree / named;
  return normalAbsolute(named) == normalAbsolute(adminDir);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

namespace detail {

GitPlace GitPlace::repository(const fs::path& dir) {
  const fs::path top = normalAbsolute(dir);
  return GitPlace{top, top / ".git", top / ".git", {top / ".git"}, {}, nullptr, nullptr};
}

GitPlace GitPlace::repository(std::shared_ptr<const pf::fdio::UniqueFd> held, const fs::path& dir) {
  GitPlace place = repository(dir);
  place.source = std::move(held);
  return place;
}

ProcessResult runGit(const fs::path& dir, const std::vector<std::string>& args, std::uint32_t timeoutMs) {
  return runGit(GitPlace::repository(dir), args, timeoutMs);
}

std::shared_ptr<ProcessControl> GitRuns::begin() {
  std::lock_guard lock(mutex_);
  if (stopped_) return nullptr;
  auto control = std::make_shared<ProcessControl>();
  live_.insert(control);
  return control;
}

void GitRuns::end(const std::shared_ptr<ProcessControl>& control) {
  std::lock_guard lock(mutex_);
  live_.erase(control);
}

void GitRuns::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const auto& control : live_) control->requestKill();
}

bool GitRuns::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

ProcessResult runGit(const GitPlace& dir, const std::vector<std::string>& args, std::uint32_t timeoutMs,
                     GitRuns* runs) {
  // Filter drivers that repository-level configuration defines are switched off by name; those
  // of the user's and the system's configuration (git-lfs, say) stay as their owners set them.
  ProcessResult listed = runGitWith(
      dir, {"config", "--null", "--show-scope", "--name-only", "--get-regexp", "^filter\\."}, kProbeMs, {}, runs);
  if (!listed.started || listed.timedOut || (listed.exitCode != 0 && listed.exitCode != 1)) return listed;
  std::set<std::string> drivers;
  const std::string& text = listed.stdoutText;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scopeEnd = text.find('\0', pos);
    if (scopeEnd == std::string::npos) break;
    const std::size_t nameEnd = text.find('\0', scopeEnd + 1);
    if (nameEnd == std::string::npos) break;
    const std::string scope = text.substr(pos, scopeEnd - pos);
    const std::string name = text.substr(scopeEnd + 1, nameEnd - scopeEnd - 1);
    pos = nameEnd + 1;
    if (scope == "system" || scope == "global") continue;
    const std::size_t lastDot = name.rfind('.');
    if (name.size() > 7 && lastDot != std::string::npos && lastDot > 7) drivers.insert(name.substr(7, lastDot - 7));
  }
  if (listed.truncated) {
    // A list cut short might hide a driver.
    listed.exitCode = listed.exitCode == 0 ? 1 : listed.exitCode;
    listed.stderrText = "git config: too much filter configuration";
    return listed;
  }
  return runGitWith(dir, args, timeoutMs, drivers, runs);
}

std::string gitError(const ProcessResult& result, const std::string& context) {
  if (!result.started) return context + "：无法执行 git" + (result.error.empty() ? std::string() : "：" + result.error);
  if (result.timedOut) return context + "：git 超时";
  std::string detail = pf::trim(result.stderrText);
  if (detail.empty()) detail = pf::trim(result.stdoutText);
  if (detail.size() > kDetailCap) detail = detail.substr(0, kDetailCap) + "…";
  if (detail.empty()) return context;
  return context + "：" + detail;
}

}  // namespace detail

json WorktreeLease::toJson() const {
  return json{{"worktree", id},
              {"workspace", workspaceId},
              {"sourceWorkspace", sourceWorkspace},
              {"branch", branch},
              {"owner", owner},
              {"createdAtMs", createdAtMs},
              {"expiresAtMs", expiresAtMs}};
}

WorktreeService::WorktreeService(fs::path dataDir, WorkspaceRegistry& registry, Limits limits)
    : ledgerPath_(dataDir / "worktrees.json"),
      // Absolute, because git resolves the tree directory against the source's directory.
      root_(normalAbsolute(dataDir / "worktrees")),
      registry_(registry),
      limits_(limits) {}

WorktreeService::WorktreeService(fs::path dataDir, WorkspaceRegistry& registry)
    : WorktreeService(std::move(dataDir), registry, Limits{}) {}

namespace {
// A creation under way counts against the limit but is nobody's lease yet.
std::vector<WorktreeLease> shownLeases(const std::vector<WorktreeLease>& leases) {
  std::vector<WorktreeLease> out;
  for (const auto& lease : leases)
    if (lease.state != LeaseState::CREATING) out.push_back(lease);
  return out;
}
}  // namespace

std::vector<WorktreeLease> WorktreeService::list() const {
  std::lock_guard lock(mutex_);
  return shownLeases(leases_);
}

std::optional<WorktreeLease> WorktreeService::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& lease : leases_) {
    if (lease.id == id && lease.state != LeaseState::CREATING) return lease;
  }
  return std::nullopt;
}

bool WorktreeService::gitRepository(const fs::path& dir, WorldSlots::Held slot) {
  detail::GitPlace place = detail::GitPlace::repository(dir);
  place.slot = std::move(slot);
  const ProcessResult result = detail::runGit(place, {"rev-parse", "--git-dir"}, kProbeMs, &runs_);
  return result.started && !result.timedOut && result.exitCode == 0;
}

bool WorktreeService::isGitRepository(const fs::path& dir, WorldSlots::Held slot) {
  detail::GitPlace place = detail::GitPlace::repository(dir);
  place.slot = std::move(slot);
  const ProcessResult result = detail::runGit(place, {"rev-parse", "--git-dir"}, kProbeMs);
  return result.started && !result.timedOut && result.exitCode == 0;
}

WorktreeService::CreateResult WorktreeService::create(const std::string& sourceWorkspaceId, const std::string& owner,
                                                      std::int64_t leaseMs) {
  CreateResult result;
  const std::optional<Workspace> source = registry_.find(sourceWorkspaceId);
  if (!source) {
    result.error = "未知的 workspace：" + sourceWorkspaceId;
    return result;
  }
  if (std::string denied = registry_.checkPermission(*source, WorkspacePermission::READ_WRITE); !denied.empty()) {
    result.error = std::move(denied);
    return result;
  }
  // Only the folder that was registered, not whatever its name leads to now: from here on it
  // is named by where that folder really lies, with no link on the way.
  std::string swapped;
  const std::shared_ptr<const pf::fdio::UniqueFd> held = registry_.openRoot(sourceWorkspaceId, &swapped);
  if (!held) {
    result.error = std::move(swapped);
    return result;
  }
  const fs::path sourceRoot = pf::currentPathOf(held->get());
  if (sourceRoot.empty()) {
    result.error = rootGoneText(*source);
    return result;
  }
  // A repository in the core's own state is never leased, whatever path names it.
  if (const pf::ProtectedFolders* guard = registry_.protectedFolders();
      guard && (guard->covers(held->get()) || guard->covers(sourceRoot / ".git"))) {
    result.error = kPathEscape;
    return result;
  }
  // A root moved while it is looked at reads as no repository: said as the move it is, and a
  // move that is over is looked past.
  for (int look = 0;; ++look) {
    const std::vector<std::int64_t> before = placeStamp(held->get());
    std::string fault = sourceFault(sourceRoot);
    if (fault.empty()) break;
    if (std::string moved = rootMovedFrom(sourceRoot, held->get()); !moved.empty()) {
      result.error = rootMovedText(*source, sourceRoot, moved);
      return result;
    }
    // Nothing on the way moved meanwhile: the fault is the repository's.
    if (placeStamp(held->get()) == before) {
      result.error = std::move(fault);
      return result;
    }
    if (look == 2) {
      result.error = rootMovedText(*source, sourceRoot, "仍在那里，但检查期间被移动过");
      return result;
    }
  }
  // git runs only in a world of its own: without one, that is the answer, not "no repository".
  if (const pf::WorldSupport world = pf::confinedWorldSupport(); !world.available) {
    result.error = pf::noWorldText(world.why);
    return result;
  }
  // What an earlier creation left goes first, now that what stood in its way may be gone.
  retryLeftUndos();
  // Every git run of the creation, and of its undo, in one world slot taken now.
  const WorldSlots::Held slot = WorldSlots::process().tryTake("工作树未创建", &result.error);
  if (!slot) return result;
  {
    const std::vector<std::int64_t> before = placeStamp(held->get());
    if (!gitRepository(sourceRoot, slot)) {
      if (runs_.stopped()) {
        result.error = kStoppedCreate;
        return result;
      }
      // Said as what stood in the way: the root moved meanwhile, or a file of the core's with
      // another name kept the world from being made, before "no repository".
      std::string moved = rootMovedFrom(sourceRoot, held->get());
      if (moved.empty() && placeStamp(held->get()) != before) moved = "仍在那里，但检查期间被移动过";
      const std::string refused = pf::worldRefusal();
      result.error = !moved.empty()     ? rootMovedText(*source, sourceRoot, moved)
                     : !refused.empty() ? refused
                                        : kNotGit;
      return result;
    }
  }
  WorktreeLease lease;
  {
    // A creation under way holds its record, so overlapping ones cannot pass the limit together.
    std::lock_guard lock(mutex_);
    if (!writableLocked(&result.error)) return result;
    if (leases_.size() >= limits_.maxWorktrees) {
      result.error = "同时存在的工作树已达上限（" + std::to_string(limits_.maxWorktrees) + "），请先归还其中一个";
      return result;
    }
    std::string id = pf::randomId("wt_", 8);
    while (std::any_of(leases_.begin(), leases_.end(), [&](const WorktreeLease& l) { return l.id == id; }))
      id = pf::randomId("wt_", 8);
    lease.id = id;
    lease.sourceWorkspace = sourceWorkspaceId;
    lease.branch = kBranchPrefix + id;
    // The ledger holds UTF-8 only; the lease in memory says what a restart will read back.
    lease.owner = pf::toUtf8Lossy(owner);
    lease.path = root_ / id;
    lease.createdAtMs = nowEpochMs();
    lease.expiresAtMs = saturatingAdd(lease.createdAtMs, leaseMs < 1 ? limits_.defaultLeaseMs : leaseMs);
    lease.state = LeaseState::CREATING;
    // Written down before anything is made: what a kill leaves, the next start finds named here.
    leases_.push_back(lease);
    if (!persist(&result.error)) {
      leases_.pop_back();
      return result;
    }
    inFlight_.insert(id);
  }
  const UnmarkOnExit inFlight{mutex_, inFlight_, lease.id};

  const fs::path& tree = lease.path;
  const std::string treeText = tree.string();
  std::error_code ec;
  (void)pf::makePrivateDirectories(root_);
  // Made empty beforehand, so that the runs may write in it and nowhere else outside the source.
  int made = 0;
  if (!pf::makeDirectoryExclusive(tree, &made)) {
    result.error = "创建工作树失败：" + pf::toUtf8Lossy(treeText) + " (" + std::strerror(made) + ")";
    rewrite(lease.id, std::nullopt, nullptr);
    return result;
  }
  detail::GitPlace atSource = detail::GitPlace::repository(held, sourceRoot);
  atSource.writable.push_back(tree);
  atSource.readable.push_back(root_);
  atSource.slot = slot;
  const detail::GitPlace inTree{tree,     atSource.gitDir / "worktrees" / lease.id, atSource.gitDir, atSource.writable,
                                atSource.readable, atSource.source,                       slot};
  // What the creation made goes again; at a stop that is left to the next start, and what an
  // obstacle kept is tried again at the next creation.
  auto fail = [&](std::string error) {
    const std::string stays = undoCreation(lease, &atSource);
    result.error = runs_.stopped() ? std::string(kStoppedCreate) : std::move(error);
    if (!stays.empty()) {
      logLine(LogLevel::Warn, "worktree " + lease.id + " not created; left for a later try: " + stays);
      if (!runs_.stopped()) {
        result.error += "；未能清理这次创建留下的" + stays + "（" + pf::toUtf8Lossy(sourceRoot.string()) +
                        " 中），将在下次创建工作树时或执行器下次启动时按记录再次清理";
        std::lock_guard lock(mutex_);
        undoLeft_.insert(lease.id);
      }
    }
    return result;
  };

  const ProcessResult added =
      detail::runGit(atSource, {"worktree", "add", "--no-checkout", "-b", lease.branch, treeText}, kAddMs, &runs_);
  if (!succeeded(added)) return fail(detail::gitError(added, "创建工作树失败"));
  const ProcessResult filled = detail::runGit(inTree, {"checkout"}, kFillMs, &runs_);
  if (!succeeded(filled)) return fail(detail::gitError(filled, "填充工作树失败"));
  if (runs_.stopped()) return fail("");
  WorkspaceRegistry::AddResult registered = registry_.add(treeText, "worktree " + lease.id, source->permission);
  if (!registered.ok) return fail("无法注册工作树为工作区：" + registered.error);

  lease.workspaceId = registered.workspace.id;
  lease.state = LeaseState::READY;
  std::string unwritten;
  {
    std::lock_guard lock(mutex_);
    for (WorktreeLease& l : leases_) {
      if (l.id != lease.id) continue;
      l = lease;
      if (!persist(&unwritten)) {
        l.state = LeaseState::CREATING;
        l.workspaceId.clear();
      }
    }
  }
  if (!unwritten.empty()) {
    // A tree no lease on disk names would be owned by nothing after a restart.
    std::string ignored;
    registry_.remove(lease.workspaceId, &ignored);
    lease.workspaceId.clear();
    lease.state = LeaseState::CREATING;
    return fail(unwritten);
  }
  result.ok = true;
  result.lease = std::move(lease);
  return result;
}

WorktreeService::RemoveResult WorktreeService::remove(const std::string& id, bool force) {
  RemoveResult result;
  {
    std::lock_guard lock(mutex_);
    if (!writableLocked(&result.error)) return result;
    // Two removals of one tree (the start's reclaim and a caller's, say) would run git on it at
    // once: the second is refused.
    if (!removing_.insert(id).second) {
      result.error = "工作树正在移除中：" + id;
      return result;
    }
  }
  const UnmarkOnExit done{mutex_, removing_, id};
  std::optional<WorktreeLease> found = find(id);
  if (!found) {
    result.error = "未知的 worktree：" + id;
    return result;
  }
  const WorktreeLease lease = std::move(*found);
  const std::optional<Workspace> source = registry_.find(lease.sourceWorkspace);
  std::error_code ec;
  const bool treeExists = fs::exists(fs::symlink_status(lease.path, ec));
  // Every run is pinned to the source's repository and confined to it and the lease's folder;
  // without the source, nothing of git runs and only the tree itself goes.
  std::optional<detail::GitPlace> atSource;
  std::optional<detail::GitPlace> inTree;
  fs::path adminDir;
  WorldSlots::Held gitSlot;
  // Only the source folder that was registered: a name that leads elsewhere now counts as gone.
  const std::shared_ptr<const pf::fdio::UniqueFd> sourceHeld =
      source ? registry_.openRoot(source->id, nullptr) : nullptr;
  const fs::path sourceRoot = sourceHeld ? pf::currentPathOf(sourceHeld->get()) : fs::path();
  if (!sourceRoot.empty()) {
    atSource = detail::GitPlace::repository(sourceHeld, sourceRoot);
    atSource->writable.push_back(lease.path);
    atSource->readable.push_back(root_);
    adminDir = atSource->gitDir / "worktrees" / lease.id;
    inTree = detail::GitPlace{lease.path,         adminDir,           atSource->gitDir,
                              atSource->writable, atSource->readable, atSource->source, nullptr};
  }
  // Every git run of the removal in one world slot taken now, so that none is refused halfway.
  if (treeExists || atSource) {
    gitSlot = WorldSlots::process().tryTake("工作树未移除", &result.error);
    if (!gitSlot) return result;
    if (atSource) atSource->slot = gitSlot;
    if (inTree) inTree->slot = gitSlot;
  }

  // A tree whose state cannot be read is not taken for a clean one; nor is one whose ".git"
  // file no longer names its own folder of the source's repository.
  if (treeExists) {
    // Without the source the tree's own ".git" file is all there is; the run still writes
    // nowhere but in the tree.
    const bool pointsBack = inTree ? gitFilePointsBack(lease.path, adminDir) : true;
    const detail::GitPlace place =
        inTree ? *inTree : detail::GitPlace{lease.path, lease.path / ".git", {}, {lease.path}, {}, nullptr, gitSlot};
    const ProcessResult status =
        pointsBack ? detail::runGit(place, {"status", "--porcelain", "--ignore-submodules=all"}, kStatusMs, &runs_) : ProcessResult{};
    if (succeeded(status)) {
      result.hadUncommittedChanges = !pf::trim(status.stdoutText).empty();
    } else if (!force) {
      const std::string why = pointsBack ? detail::gitError(status, "无法确认工作树内是否还有未提交的改动")
                                         : std::string("无法确认工作树内是否还有未提交的改动：工作树的 .git 文件不再指向它的仓库");
      result.error = why + "；确认要丢弃请用 force=true";
      return result;
    }
  }
  if (result.hadUncommittedChanges && !force) {
    result.error = "工作树内还有未提交的改动；确认要丢弃请用 force=true";
    return result;
  }
  // Commits that only the lease's branch holds go with the branch.
  if (!force && atSource) {
    std::vector<std::string> args{"rev-list", "-n",         "1", "--ignore-missing", "refs/heads/" + lease.branch,
                                  "--not",    "--exclude=" + lease.branch, "--branches", "--tags", "--remotes", "HEAD"};
    // The source's HEAD counts as a home for the commits; the tree's own HEAD is the branch.
    const ProcessResult unmerged = detail::runGit(*atSource, args, kStatusMs, &runs_);
    if (!succeeded(unmerged)) {
      result.error = detail::gitError(unmerged, "无法确认分支 " + lease.branch + " 上是否还有未合并的提交") +
                     "；确认要丢弃请用 force=true";
      return result;
    }
    if (!pf::trim(unmerged.stdoutText).empty()) {
      result.error = "分支 " + lease.branch + " 上还有未合并到其他分支的提交；确认要丢弃请用 force=true";
      return result;
    }
  }

  // From here on the removal is decided: a kill or a stop leaves it to the next start to finish.
  if (lease.state != LeaseState::REMOVING) {
    if (std::string unwritten; !rewrite(lease.id, LeaseState::REMOVING, &unwritten))
      logLine(LogLevel::Warn, "worktree " + lease.id + ": removal not written down: " + unwritten);
  }
  std::vector<std::string> stayed = takeApart(lease, atSource ? &*atSource : nullptr, false);
  const bool treeGone = !fs::exists(fs::symlink_status(lease.path, ec));
  // Only the workspace that stands for this very tree is unregistered, once the tree is gone.
  if (std::optional<Workspace> own = registry_.find(lease.workspaceId);
      treeGone && own && normalAbsolute(own->hostPath) == normalAbsolute(lease.path)) {
    if (std::string unregistered; !registry_.remove(lease.workspaceId, &unregistered) && !unregistered.empty())
      stayed.push_back("工作区登记（" + unregistered + "）");
  }
  if (!stayed.empty()) {
    // The lease stays, so that another try can finish what this one could not.
    std::string list;
    for (const std::string& part : stayed) list += (list.empty() ? "" : "、") + part;
    result.error = (runs_.stopped() ? "Vodevuva 正在停止，工作树的移除将在下次启动时完成；仍然存在："
                                    : "工作树未能完全移除，仍然存在：") +
                   list;
    return result;
  }
  // The lease stays, in memory as on disk, when the ledger cannot be written: another try finds
  // the tree gone and ends it.
  if (!rewrite(lease.id, std::nullopt, &result.error)) return result;
  result.ok = true;
  return result;
}

std::vector<std::string> WorktreeService::takeApart(const WorktreeLease& lease, const detail::GitPlace* atSource,
                                                    bool initializing) {
  std::vector<std::string> stayed;
  std::error_code ec;
  const std::string treeText = lease.path.string();
  if (atSource) {
    detail::GitPlace removing = *atSource;
    removing.writable.push_back(root_);  // the tree's folder itself goes from there
    // A creation git was cut off in keeps its tree locked ("initializing"): a second force opens it.
    std::vector<std::string> removeArgs{"worktree", "remove", "--force"};
    if (initializing) removeArgs.push_back("--force");
    removeArgs.push_back(treeText);
    const ProcessResult removed = detail::runGit(removing, removeArgs, kTreeRemovalMs, &runs_);
    // A stop ended the run: the tree stays for the next start, not taken apart without git.
    if (!runs_.stopped() && fs::exists(fs::symlink_status(lease.path, ec))) {
      fs::remove_all(lease.path, ec);
      // With its folder gone, git drops this tree's registration, and no other.
      if (!succeeded(removed)) detail::runGit(*atSource, removeArgs, kTreeRemovalMs, &runs_);
    }
    const ProcessResult deleted = detail::runGit(*atSource, {"branch", "-D", lease.branch}, kBranchDeletionMs, &runs_);
    if (!succeeded(deleted) &&
        detail::runGit(*atSource, {"rev-parse", "--verify", "--quiet", "refs/heads/" + lease.branch}, kStatusMs, &runs_)
                .exitCode != 1) {
      stayed.push_back("分支 " + lease.branch);
    }
    // Git's own list says whether the tree is still registered; its folder by our id as well.
    const ProcessResult listed = detail::runGit(*atSource, {"worktree", "list", "--porcelain"}, kStatusMs, &runs_);
    bool registered = !succeeded(listed) || listed.truncated;
    for (std::size_t at = 0; !registered && at < listed.stdoutText.size();) {
      std::size_t end = listed.stdoutText.find('\n', at);
      if (end == std::string::npos) end = listed.stdoutText.size();
      registered = std::string_view(listed.stdoutText).substr(at, end - at) == "worktree " + treeText;
      at = end + 1;
    }
    if (registered || fs::exists(fs::symlink_status(atSource->gitDir / "worktrees" / lease.id, ec)))
      stayed.insert(stayed.begin(), ".git/worktrees/" + lease.id);
  } else {
    fs::remove_all(lease.path, ec);
  }
  if (fs::exists(fs::symlink_status(lease.path, ec))) stayed.insert(stayed.begin(), "工作树目录");
  return stayed;
}

std::string WorktreeService::undoCreation(const WorktreeLease& lease, const detail::GitPlace* atSource) {
  std::vector<std::string> stayed = takeApart(lease, atSource, true);
  // Its workspace, when the creation got that far: the one at the tree's path under its label.
  if (!fs::exists(fs::symlink_status(lease.path))) {
    for (const Workspace& workspace : registry_.list()) {
      if (workspace.label != "worktree " + lease.id || normalAbsolute(workspace.hostPath) != normalAbsolute(lease.path))
        continue;
      if (std::string why; !registry_.remove(workspace.id, &why) && !why.empty())
        stayed.push_back("工作区登记（" + why + "）");
    }
  }
  std::string list;
  for (const std::string& part : stayed) list += (list.empty() ? "" : "、") + part;
  if (!list.empty()) return list;
  std::string unwritten;
  if (!rewrite(lease.id, std::nullopt, &unwritten)) return unwritten;
  return "";
}

std::optional<std::vector<WorktreeLease>> WorktreeService::listReadable(std::string* refusal,
                                                                         std::vector<Unfinished>* unfinished) {
  std::lock_guard lock(mutex_);
  // A ledger that cannot be read lists nothing: that is not "no worktrees".
  if (!writableLocked(refusal)) return std::nullopt;
  if (unfinished) {
    unfinished->clear();
    for (const WorktreeLease& lease : leases_)
      if (lease.state == LeaseState::CREATING)
        unfinished->push_back({lease, inFlight_.count(lease.id) > 0, undoLeft_.count(lease.id) > 0});
  }
  return shownLeases(leases_);
}

}  // namespace qm
