#include "platform/confined_world.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process.h"

namespace qm::pf {
namespace fs = std::filesystem;
namespace {

std::mutex hiddenMutex;
std::vector<fs::path> hiddenFolders;  // guarded by hiddenMutex

bool within(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// What the world shows of the system when it shows only its programs and their configuration.
constexpr const char* kSystemFolders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// A path as the kernel reaches it, so a link in its name cannot move a mount elsewhere.
// One that cannot be resolved stays as it is, and the launcher then refuses to make the world.
std::optional<fs::path> settled(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return path;
  return real;
}

}  // namespace

void hideFromConfinedWorlds(std::vector<fs::path> folders) {
  std::lock_guard lock(hiddenMutex);
  hiddenFolders = std::move(folders);
}

std::vector<fs::path> hiddenFromConfinedWorlds() {
  std::lock_guard lock(hiddenMutex);
  return hiddenFolders;
}

std::vector<std::string> worldLauncherArgs(const WorldView& view) {
  std::vector<std::string> a = {kWorldLauncher,
                                "--unshare-user",
                                "--disable-userns",
                                "--unshare-pid",
                                "--unshare-net",
                                "--unshare-ipc",
                                "--unshare-uts",
                                "--unshare-cgroup-try",
                                "--die-with-parent",
                                "--new-session",
                                "--as-pid-1",
                                "--cap-drop",
                                "ALL"};
  auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  if (!view.systemOnly) {
    add({"--ro-bind", "/", "/", "--tmpfs", "/run"});
  } else {
    for (const char* dir : kSystemFolders) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(dir, ec);
      if (fs::is_symlink(st)) {
        const fs::path target = fs::read_symlink(dir, ec);
        if (!ec) add({"--symlink", target.string(), dir});
      } else if (fs::is_directory(st)) {
        add({"--ro-bind", dir, dir});
      }
    }
  }
  add({"--dev", "/dev", "--proc", "/proc"});
  if (view.privateTemp.empty()) {
    add({"--tmpfs", "/tmp"});
  } else {
    add({"--bind", view.privateTemp.string(), "/tmp"});
  }
  struct Shown {
    fs::path path;
    bool writable;
  };
  std::vector<Shown> shown;
  for (const fs::path& p : view.readOnly)
    if (auto real = settled(p)) shown.push_back({*real, false});
  for (const fs::path& p : view.writable)
    if (auto real = settled(p)) shown.push_back({*real, true});
  // Outer folders first: a folder bound later would cover what was bound beneath it. One that
  // lies inside another shown at least as writable is shown through that one (a mount of its
  // own could not be removed inside the world).
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Shown& x, const Shown& y) { return x.path.string().size() < y.path.string().size(); });
  std::vector<Shown> kept;
  for (const Shown& s : shown) {
    bool covered = false;
    for (const Shown& k : kept) covered = covered || ((within(s.path, k.path) || s.path == k.path) && k.writable >= s.writable);
    if (!covered) kept.push_back(s);
  }
  shown = std::move(kept);
  auto bind = [&add](const Shown& s) {
    add({s.writable ? "--bind" : "--ro-bind", s.path.string(), s.path.string()});
  };
  for (const Shown& s : shown) bind(s);

  // The core's own folders become empty and read-only, wherever they lie; what was shown on
  // purpose beneath one (a worktree lease in the data folder) is shown again above it.
  for (const fs::path& folder : hiddenFromConfinedWorlds()) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    bool visible = false;
    if (!view.systemOnly)
      visible = !within(real, "/tmp") && !within(real, "/run") && !within(real, "/dev") && !within(real, "/proc");
    for (const Shown& s : shown) visible = visible || within(real, s.path) || real == s.path;
    if (!visible) continue;
    add({"--tmpfs", real.string()});
    for (const Shown& s : shown)
      if (within(s.path, real)) bind(s);
    add({"--remount-ro", real.string()});
  }
  a.emplace_back("--");
  return a;
}

WorldSupport confinedWorldSupport() {
  static std::mutex mutex;
  static std::optional<WorldSupport> measured;
  std::lock_guard lock(mutex);
  if (measured) return *measured;
  WorldSupport support;
  if (::access(kWorldLauncher, X_OK) != 0) {
    support.why = std::string("找不到 ") + kWorldLauncher +
                  "（Debian 软件包 bubblewrap），无法为命令建立隔离环境；请安装 bubblewrap";
    measured = support;
    return support;
  }
  WorldView view;
  view.systemOnly = true;
  std::vector<std::string> argv = worldLauncherArgs(view);
  argv.emplace_back("/bin/true");
  SpawnRequest request;
  request.argv = std::move(argv);
  ChildProcess child;
  int err = 0;
  std::string said;
  const auto sink = [&said](int, const char* data, std::size_t size) {
    if (said.size() < 2048) said.append(data, size);
  };
  if (child.start(request, &err) != ChildProcess::Start::Started) {
    support.why = "无法启动 " + std::string(kWorldLauncher) + " (" + std::to_string(err) + ")";
  } else if (!child.waitExit(10000, sink)) {
    support.why = std::string(kWorldLauncher) + " 未在 10 秒内结束";
  } else {
    child.drain(200, sink);
    const auto status = child.reap();
    if (status.reaped && !status.signalled && status.code == 0) {
      support.available = true;
    } else {
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      support.why = "本机内核不允许建立命令所需的命名空间（" + said +
                    "）；请允许非特权用户命名空间（sysctl kernel.unprivileged_userns_clone=1，"
                    "以及 user.max_user_namespaces 大于 0；AppArmor 限制时设 "
                    "kernel.apparmor_restrict_unprivileged_userns=0）";
    }
  }
  measured = support;
  return support;
}

}  // namespace qm::pf
