#include "platform/confined_world.h"
#include "platform/own_folders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "platform/protected_folders.h"
#include "platform/world_cgroup.h"

namespace qm::pf {
namespace fs = std::filesystem;
using fdio::UniqueFd;
namespace {

std::mutex hiddenMutex;
std::vector<const ProtectedFolders*> hiddenSets;  // guarded by hiddenMutex

bool within(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

bool atOrWithin(const fs::path& path, const fs::path& root) { return path == root || within(path, root); }

// What the world shows of the system when it shows only its programs and their configuration.
constexpr const char* kSystemFolders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// A folder opened without following a link anywhere in its (already resolved) path, so a link
// swapped in after the path was resolved fails instead of leading elsewhere.
int openNoLinks(int dir, const char* path) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) break;
  }
  return -1;
}

// A descriptor of our own above the standard three, open across the launcher's exec.
int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

struct Shown {
  fs::path path;  // where it lies now, which is where the world shows it
  int fd;         // owned by the launch
  bool writable;
};

std::string describe(const fs::path& path) { return path.string(); }

// A folder a world is to show, opened with no link on the way, and where it lies now. One below
// a folder the core holds is reached through that folder's descriptor, so a folder on the way
// renamed or replaced later is never shown in its stead; any other is found by its real path.
int openShown(const fs::path& path, fs::path* now) {
  if (const Reached reached = reach(path); reached.held()) {
    const int fd = openNoLinks(reached.fd(), reached.rel());
    if (fd < 0) return -1;
    *now = currentPathOf(fd);
    if (!now->empty()) return fd;
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  std::error_code ec;
  *now = fs::canonical(path, ec);
  errno = ec ? ec.value() : 0;
  return ec ? -1 : openNoLinks(AT_FDCWD, now->c_str());
}

}  // namespace

bool worldProcessBoundHolds() { return !worldGroupBase().empty() || ::geteuid() != 0; }
bool worldMemoryBoundHolds() { return !worldMemoryGroupBase().empty(); }

fs::path currentPathOf(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  // A removed folder keeps a name with this mark; it no longer lies anywhere.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    struct stat named {}, held {};
    if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      return {};
  }
  return path;
}

void hideFromConfinedWorlds(const ProtectedFolders* folders) {
  if (!folders) return;
  std::lock_guard lock(hiddenMutex);
  hiddenSets.push_back(folders);
}

void stopHidingFromConfinedWorlds(const ProtectedFolders* folders) {
  std::lock_guard lock(hiddenMutex);
  std::erase(hiddenSets, folders);
}

std::vector<LinkedOwnFile> linkedOwnFiles() {
  std::vector<const ProtectedFolders*> sets;
  {
    std::lock_guard lock(hiddenMutex);
    sets = hiddenSets;
  }
  std::vector<LinkedOwnFile> linked;
  for (const ProtectedFolders* set : sets)
    for (const ProtectedFolders::LinkedFile& file : set->linkedFiles()) linked.push_back({file.path, file.links});
  return linked;
}

namespace {

// How to find and remove the other names of the core's file, and what to do should they have
// been read.
std::string otherNamesAdvice(const fs::path& file) {
  const std::string name = file.filename().string();
  const bool secret = name == "secret.key" || name == "vodevuva-credential";
  return "请用 find / -xdev -samefile " + describe(file) + " 找到并删除其他名字，然后重试" +
         (secret ? "；若那些名字可能已被他人读到，请更换令牌与 API 密钥" : "");
}

}  // namespace

std::string linkedOwnFileText(const LinkedOwnFile& file) {
  return "执行器自己的文件 " + describe(file.path) + " 还有另外 " + std::to_string(file.links > 0 ? file.links - 1 : 0) +
         " 个名字（硬链接），已不只属于执行器：隔离环境中的命令可以通过那些名字读到或改写它，因此在它们删除之前不建立"
         "隔离环境。" + otherNamesAdvice(file.path);
}

std::string ownFileOtherNameText(const fs::path& file) {
  return "路径逃逸出工作区，已拒绝：它是执行器自己的文件 " + describe(file) + " 的另一个名字（硬链接）。" +
         otherNamesAdvice(file);
}

std::string worldRefusal() {
  if (const std::vector<LinkedOwnFile> linked = linkedOwnFiles(); !linked.empty()) return linkedOwnFileText(linked.front());
  // A world the next core could not end should this one be killed is not made; the lock is
  // tried again, so the world comes once the folder is mended.
  return coreInstanceRefusal(true);
}

bool prepareWorldLaunch(const WorldView& view, WorldLaunch& launch, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  std::vector<std::string>& a = launch.args;
  a = {view.launcher,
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
  auto keep = [&launch](int fd) {
    launch.inherited.emplace_back(fd);
    return std::to_string(fd);
  };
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
  // First, so that what is shown later lies inside them or beside them, never over them.
  add({"--dev", "/dev", "--proc", "/proc"});
  if (view.privateTemp.empty()) {
    add({"--size", std::to_string(view.tempBytes), "--tmpfs", "/tmp"});
  } else {
    fs::path real;
    const int fd = openShown(view.privateTemp, &real);
    if (fd < 0) return fail(describe(view.privateTemp) + ": " + std::strerror(errno != 0 ? errno : ENOENT));
    add({"--bind-fd", keep(fd), "/tmp"});
  }

  // Opened here and only copied to the launcher: nothing of the core's outside the world may
  // pass into it unbound.
  std::vector<UniqueFd> originals;
  std::vector<Shown> shown;
  for (const WorldView::Held& held : view.held) {
    const int fd = held.dir ? duplicate(held.dir->get()) : -1;
    if (fd < 0) return fail(std::string("无法复制工作区目录的描述符：") + std::strerror(errno));
    originals.emplace_back(fd);
    const fs::path now = currentPathOf(fd);
    if (now.empty()) return fail("工作区目录已被删除");
    shown.push_back({now, fd, held.writable});
  }
  auto openNamed = [&](const fs::path& path, bool writable) {
    fs::path real;
    const int fd = openShown(path, &real);
    if (fd < 0) return false;
    originals.emplace_back(fd);
    shown.push_back({real, fd, writable});
    return true;
  };
  for (const fs::path& p : view.readOnly)
    if (!openNamed(p, false)) return fail(describe(p) + ": " + std::strerror(errno));
  for (const fs::path& p : view.writable)
    if (!openNamed(p, true)) return fail(describe(p) + ": " + std::strerror(errno));

  // Outer folders first: a folder bound later would cover what was bound beneath it. One that
  // lies inside another shown at least as writable is shown through that one (a mount of its
  // own could not be removed inside the world).
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Shown& x, const Shown& y) { return x.path.string().size() < y.path.string().size(); });
  std::vector<Shown> kept;
  for (const Shown& s : shown) {
    bool covered = false;
    for (const Shown& k : kept) covered = covered || (atOrWithin(s.path, k.path) && k.writable >= s.writable);
    // The whole system is shown read-only already.
    if (!view.systemOnly && !s.writable) covered = true;
    if (covered) continue;
    if (s.path == "/" || s.path == "/tmp" || atOrWithin(s.path, "/proc") || atOrWithin(s.path, "/dev"))
        return fail("隔离环境不能显示 " + describe(s.path) + "：它会盖住 /proc、/dev 或 /tmp");
    kept.push_back(s);
  }
  if (!view.systemOnly) {
    // Read-only folders are shown by the system's own view; only where /tmp hides them are
    // they shown again.
    for (const Shown& s : shown)
      if (!s.writable && within(s.path, "/tmp")) {
        bool covered = false;
        for (const Shown& k : kept) covered = covered || atOrWithin(s.path, k.path);
        if (!covered) kept.push_back(s);
      }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Shown& x, const Shown& y) { return x.path.string().size() < y.path.string().size(); });
  }
  shown = std::move(kept);
  // The launcher closes each descriptor once it has bound it; a bound one is needed again
  // below when the core's folders are hidden.
  auto bindCopy = [&](const Shown& s) {
    const int fd = duplicate(s.fd);
    if (fd < 0) return false;
    launch.inherited.emplace_back(fd);
    add({s.writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(fd), s.path.string()});
    return true;
  };
  for (const Shown& s : shown) {
    if (!bindCopy(s)) return fail(std::string("dup: ") + std::strerror(errno));
    if (s.writable) {
      const int rule = duplicate(s.fd);
      if (rule < 0) return fail(std::string("dup: ") + std::strerror(errno));
      launch.inherited.emplace_back(rule);
      launch.writableFds.push_back(rule);
    }
  }

  // A link on the way to one of the core's folders, inside a folder the world may write, could be
  // swapped for one to a folder of the command's making, which the next start would take for the
  // core's own. A link cannot be made a mount point: such a world is not made.
  for (const OwnFolder& own : ownFolders().all()) {
    fs::path at;
    for (const fs::path& part : own.name) {
      at /= part;
      struct stat st {};
      if (part == "/" || ::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      std::error_code ec;
      const fs::path lies = fs::canonical(at.parent_path(), ec);
      for (const Shown& s : shown)
        if (s.writable && (ec || atOrWithin(lies, s.path)))
          return fail("执行器自己的目录经过的链接 " + describe(at) + " 位于隔离环境可写的 " + describe(s.path) +
                      " 中，命令可以替换它，下次启动的执行器就会把命令做的目录当成自己的，因此不建立可写的隔离环境。"
                      "请把这个链接换成它指向的真实目录，或把执行器的目录设在工作区之外，然后重启执行器");
    }
  }

  // The core's own folders become empty and read-only wherever they lie now; what was shown on
  // purpose beneath one (a worktree lease in the data folder) is shown again above it. Each,
  // and every folder between a writable shown one and it, becomes a mount point of the world,
  // which nothing inside can rename or remove.
  std::vector<HeldFolder> hidden;
  {
    std::lock_guard lock(hiddenMutex);
    for (const ProtectedFolders* set : hiddenSets)
      for (HeldFolder& folder : set->held()) hidden.push_back(std::move(folder));
  }
  // Every folder between a writable shown one and one of the core's, bound first (outer first,
  // each once), so that no later bind covers a folder already hidden.
  std::vector<Shown> between;
  std::vector<fs::path> hide;
  // Each folder where its name leads now, and wherever else a mount shows it or part of it
  // (a bind mount of the home, another mount of the same disk): every place is covered alike.
  struct Place {
    fs::path path;
    struct stat is {};
  };
  auto cover = [&](const Place& place) -> bool {
    const fs::path& real = place.path;
    bool visible = false;
    if (!view.systemOnly)
      visible = !within(real, "/tmp") && !within(real, "/run") && !within(real, "/dev") && !within(real, "/proc");
    for (const Shown& s : shown) {
      if (!atOrWithin(real, s.path)) continue;
      visible = true;
      if (!s.writable || real == s.path) continue;
      // Walked down from the shown folder's own descriptor, never by name from the top.
      const fs::path rel = real.lexically_relative(s.path);
      UniqueFd at(duplicate(s.fd));
      fs::path here = s.path;
      for (auto part = rel.begin(); at.valid() && part != rel.end(); ++part) {
        here /= *part;
        at.reset(::openat(at.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at.valid() || here == real) break;
        bool known = false;
        for (const Shown& b : between) known = known || b.path == here;
        if (known) continue;
        const int copy = duplicate(at.get());
        if (copy < 0) return fail(std::string("dup: ") + std::strerror(errno));
        launch.inherited.emplace_back(copy);
        between.push_back({here, copy, true});
      }
      struct stat reached {};
      if (!at.valid() || ::fstat(at.get(), &reached) != 0 || reached.st_dev != place.is.st_dev ||
          reached.st_ino != place.is.st_ino)
        return fail("执行器自己的目录 " + describe(real) + " 正在被移动，无法建立隔离环境");
    }
    if (visible) hide.push_back(real);
    return true;
  };
  for (const HeldFolder& folder : hidden) {
    if (!folder.dir) continue;
    const fs::path real = currentPathOf(folder.dir->get());
    if (real.empty()) continue;  // removed: no name leads to it any more
    Place own{real};
    if (::lstat(real.c_str(), &own.is) != 0 || own.is.st_dev != folder.device || own.is.st_ino != folder.inode)
      return fail("执行器自己的目录 " + describe(real) + " 正在被移动，无法建立隔离环境");
    if (!cover(own)) return false;
    for (const fs::path& alias : mountedPlaces(folder)) {
      if (alias == real) continue;
      Place other{alias};
      // Nothing there, or another file system mounted over it: that name shows none of it.
      if (::lstat(alias.c_str(), &other.is) != 0 || other.is.st_dev != folder.device) continue;
      if (!S_ISDIR(other.is.st_mode))
        return fail("执行器自己的目录还显示在 " + describe(alias) + "，那里无法遮住，因此不建立隔离环境");
      if (!cover(other)) return false;
    }
  }
  std::stable_sort(between.begin(), between.end(),
                   [](const Shown& x, const Shown& y) { return x.path.string().size() < y.path.string().size(); });
  for (const Shown& b : between) add({"--bind-fd", std::to_string(b.fd), b.path.string()});
  std::stable_sort(hide.begin(), hide.end(),
                   [](const fs::path& x, const fs::path& y) { return x.string().size() < y.string().size(); });
  for (std::size_t i = 0; i < hide.size(); ++i) {
    bool inside = false;  // within one hidden already
    for (std::size_t j = 0; j < i; ++j) inside = inside || atOrWithin(hide[i], hide[j]);
    if (inside) continue;
    add({"--tmpfs", hide[i].string()});
    for (const Shown& s : shown)
      if (within(s.path, hide[i]) && !bindCopy(s)) return fail(std::string("dup: ") + std::strerror(errno));
    add({"--remount-ro", hide[i].string()});
  }
  if (!view.workingFolder.empty()) add({"--chdir", view.workingFolder.string()});
  add({"--clearenv"});
  for (const std::string& entry : view.environment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    add({"--setenv", entry.substr(0, eq), entry.substr(eq + 1)});
  }
  a.emplace_back("--");
  return true;
}

namespace {

std::mutex probeMutex;
std::optional<WorldSupport> measured;                 // guarded by probeMutex
std::chrono::steady_clock::time_point measuredAt;     // guarded by probeMutex
std::chrono::milliseconds probeRetry{60000};          // guarded by probeMutex

// "bubblewrap 0.8.0" read as {0, 8, 0}; false when the text is no version.
bool parseVersion(const std::string& text, int version[3]) {
  const std::size_t at = text.find_first_of("0123456789");
  if (at == std::string::npos) return false;
  return std::sscanf(text.c_str() + at, "%d.%d.%d", &version[0], &version[1], &version[2]) >= 2;
}

// What a short program of ours printed, with its exit status; false when it did not end in time.
bool runShort(std::vector<std::string> argv, std::string& said, int* code) {
  SpawnRequest request;
  request.argv = std::move(argv);
  ChildProcess child;
  int err = 0;
  const auto sink = [&said](int, const char* data, std::size_t size) {
    if (said.size() < 2048) said.append(data, size);
  };
  if (child.start(request, &err) != ChildProcess::Start::Started) {
    said = "无法启动 " + request.argv.front() + " (" + std::string(std::strerror(err)) + ")";
    *code = -1;
    return true;
  }
  if (!child.waitExit(10000, sink)) return false;
  child.drain(200, sink);
  const auto status = child.reap();
  *code = status.reaped && !status.signalled ? status.code : -1;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return true;
}

WorldSupport measureWorld() {
  WorldSupport support;
  if (::access(kWorldLauncher, X_OK) != 0) {
    support.why = std::string("找不到 ") + kWorldLauncher +
                  "（Debian 软件包 bubblewrap），无法为命令建立隔离环境；请安装 bubblewrap 0.8.0 or newer";
    return support;
  }
  std::string said;
  int code = 0;
  int version[3] = {0, 0, 0};
  if (!runShort({kWorldLauncher, "--version"}, said, &code)) {
    support.why = std::string(kWorldLauncher) + " --version 未在 10 秒内结束";
    return support;
  }
  if (code != 0 || !parseVersion(said, version) || (version[0] == 0 && version[1] < 8)) {
    support.why = std::string("需要 bubblewrap 0.8.0 or newer，本机的 ") + kWorldLauncher + " 是 " +
                  (said.empty() ? std::string("未知版本") : said) + "；请升级 bubblewrap";
    return support;
  }
  WorldView view;
  view.systemOnly = true;
  WorldLaunch launch;
  std::string why;
  if (!prepareWorldLaunch(view, launch, &why)) {
    support.why = why;
    return support;
  }
  launch.args.emplace_back("/bin/true");
  said.clear();
  if (!runShort(launch.args, said, &code)) {
    support.why = std::string(kWorldLauncher) + " 未在 10 秒内结束";
  } else if (code == 0) {
    support.available = true;
  } else {
    support.why = "本机内核不允许建立命令所需的命名空间（" + said +
                  "）；请允许非特权用户命名空间（sysctl kernel.unprivileged_userns_clone=1，"
                  "以及 user.max_user_namespaces 大于 0；AppArmor 限制时设 "
                  "kernel.apparmor_restrict_unprivileged_userns=0）";
  }
  return support;
}

}  // namespace

void setWorldProbeRetry(std::chrono::milliseconds retryAfter) {
  std::lock_guard lock(probeMutex);
  probeRetry = retryAfter;
}

WorldSupport confinedWorldSupport() {
  std::lock_guard lock(probeMutex);
  const auto now = std::chrono::steady_clock::now();
  if (measured && (measured->available || now - measuredAt < probeRetry)) return *measured;
  measured = measureWorld();
  measuredAt = std::chrono::steady_clock::now();
  return *measured;
}

std::string noWorldText(const std::string& why) { return "无法建立隔离环境，未运行：" + why; }

std::string launcherFailureText(const std::string& said) {
  std::string text = said.substr(0, said.find('\n'));
  for (const std::string& prefix : {std::string("bwrap: "), std::string(kWorldLauncher) + ": "})
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  // "Can't <do> <path>: <reason>", the path sometimes as it lies in the world being made.
  std::string path, reason;
  if (text.rfind("Can't ", 0) == 0) {
    const std::size_t slash = text.find('/');
    const std::size_t colon = text.rfind(": ");
    if (slash != std::string::npos && colon != std::string::npos && colon > slash) {
      path = text.substr(slash, colon - slash);
      reason = text.substr(colon + 2);
      if (const std::size_t on = path.find(" on /newroot"); on != std::string::npos) path.erase(on);
      for (const char* inside : {"/newroot/", "/oldroot/"})
        if (path.rfind(inside, 0) == 0) path.erase(0, 8);
    }
  }
  std::string now;
  if (reason.find("No such file") != std::string::npos) now = "已不存在";
  else if (reason.find("Not a directory") != std::string::npos) now = "已不是目录";
  else if (reason.find("Read-only file system") != std::string::npos) now = "所在的位置在隔离环境中只读";
  else if (reason.find("Permission denied") != std::string::npos || reason.find("Operation not permitted") != std::string::npos)
    now = "运行命令的用户无权进入它";
  const std::string what = path.empty() ? std::string("其中要显示的一个目录") : "其中要显示的 " + path;
  if (reason.find("Permission denied") != std::string::npos && !path.empty())
    return what + " " + now + "；请让运行命令的用户能进入该目录及其上级目录，或换一个位置。";
  if (text.find("Race condition") != std::string::npos || text.rfind("Can't ", 0) == 0)
    return "建立隔离环境时，" + what + (now.empty() ? std::string(" 正被移动或改动") : " " + now + "（正被移动或改动）") +
           "；请等它不再变动后重试。";
  if (text.find("namespace") != std::string::npos)
    return "本机不允许此用户建立隔离环境所需的命名空间；请在系统设置中允许非特权用户命名空间，或以 OFF 运行。";
  return "启动器未能建立隔离环境（详情已记入日志）；请重试，若一再发生请查看日志。";
}

std::string memorySizeText(std::uint64_t bytes) {
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " 字节";
}

std::string worldOutOfMemoryText(std::uint64_t maxMemoryBytes) {
  return "命令的全部进程合计内存超过上限 " + memorySizeText(maxMemoryBytes) + "，内核结束了其中占用最多的进程";
}

}  // namespace qm::pf
