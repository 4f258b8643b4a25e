#include "platform/world_cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string_view>
#include <vector>

#include "platform/own_folders.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace qm::pf {
namespace fs = std::filesystem;
namespace {

// Where a world's groups are made for one controller.
struct Hierarchy {
  fs::path base;  // empty: none usable
  bool unified = false;
};

// A /proc or cgroup file: its size reads as 0, so it is read to its end, within a bound.
std::string cgroupText(const fs::path& path) {
  std::string text;
  fdio::readSmallFile(path.c_str(), text, std::size_t{64} << 20);
  return text;
}

// 0, or the errno of the write.
int writeCgroupFile(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

bool namedIn(const std::string& list, const std::string& name, char separator) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(separator, at);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(at, end - at);
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.pop_back();
    if (item == name) return true;
    at = end + 1;
  }
  return false;
}

// Mount points name spaces and the like as octal escapes ("\040").
std::string unescapeMountInfo(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string ownGroupName() { return ownWorldGroupName(); }

// Whether this process may make its group beneath `base` with `controller`'s bound in its
// groups: tried for real, and undone.
bool mayMakeGroups(const fs::path& base, bool unified, const std::string& controller) {
  // The group we run in is not ours to change: the controller must be handed down to its children already.
  if (unified && !namedIn(cgroupText(base / "cgroup.subtree_control"), controller, ' ')) return false;
  const fs::path own = base / ownGroupName();
  const bool made = ::mkdir(own.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return false;
  bool usable = !unified || writeCgroupFile(own / "cgroup.subtree_control", "+" + controller) == 0;
  usable = usable && ::access((own / "cgroup.procs").c_str(), W_OK) == 0;
  // A v1 memory group bounds itself; on v2 the bound is in the world's group, below.
  if (controller == "memory" && !unified) usable = usable && ::access((own / "memory.limit_in_bytes").c_str(), W_OK) == 0;
  ::rmdir(own.c_str());
  return usable;
}

Hierarchy findHierarchy(const std::string& controller) {
  // Where this process runs in each hierarchy.
  std::string unifiedPath, controllerPath;
  bool inUnified = false, inController = false;
  {
    std::istringstream in(cgroupText("/proc/self/cgroup"));
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t a = line.find(':');
      const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      const std::string path = line.substr(b + 1);
      if (path.empty() || path.front() != '/') continue;
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        unifiedPath = path;
        inUnified = true;
      } else if (namedIn(controllers, controller, ',')) {
        controllerPath = path;
        inController = true;
      }
    }
  }
  std::vector<Hierarchy> candidates;
  std::istringstream in(cgroupText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    const std::string& superOptions = f[dash + 3];
    if (!namedIn(f[5], "rw", ',')) continue;
    const bool unified = type == "cgroup2";
    if (!(unified ? inUnified : type == "cgroup" && inController && namedIn(superOptions, controller, ','))) continue;
    const std::string root = unescapeMountInfo(f[3]);
    std::string own = unified ? unifiedPath : controllerPath;
    // The mount shows part of the hierarchy: our group must lie in that part.
    if (root != "/") {
      if (own.compare(0, root.size(), root) != 0 || (own.size() > root.size() && own[root.size()] != '/')) continue;
      own = own.substr(root.size());
    }
    fs::path base = unescapeMountInfo(f[4]);
    if (own.size() > 1) base /= own.substr(1);
    candidates.push_back({base.lexically_normal(), unified});
  }
  for (const Hierarchy& h : candidates)
    if (mayMakeGroups(h.base, h.unified, controller)) return h;
  return {};
}

struct Hierarchies {
  Hierarchy pids, memory;
  bool shared() const { return !pids.base.empty() && pids.base == memory.base; }
};

const Hierarchies& hierarchies() {
  static const Hierarchies found{findHierarchy("pids"), findHierarchy("memory")};
  return found;
}

std::mutex groupsMutex;
int liveGroups = 0;                      // guarded by groupsMutex
std::vector<fs::path> groupsToRemove;    // guarded by groupsMutex: still held processes when their world ended
std::uint64_t groupsMade = 0;            // guarded by groupsMutex

// With groupsMutex held: what could not be removed before is tried again, and the core's own
// groups go once nothing is left in them.
void removeWhatIsLeft() {
  std::erase_if(groupsToRemove, [](const fs::path& p) { return ::rmdir(p.c_str()) == 0 || errno == ENOENT; });
  if (liveGroups != 0 || !groupsToRemove.empty()) return;
  for (const Hierarchy* h : {&hierarchies().pids, &hierarchies().memory})
    if (!h->base.empty()) ::rmdir((h->base / ownGroupName()).c_str());
}

std::uint64_t countAfter(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string name;
  std::uint64_t value = 0;
  while (lines >> name >> value)
    if (name == key) return value;
  return 0;
}

}  // namespace

fs::path worldGroupBase() { return hierarchies().pids.base; }
fs::path worldMemoryGroupBase() { return hierarchies().memory.base; }

std::uint64_t memoryGroupKills(const fs::path& group) {
  const std::string events = cgroupText(group / "memory.events");
  if (!events.empty()) return countAfter(events, "oom_kill");
  return countAfter(cgroupText(group / "memory.oom_control"), "oom_kill");
}

std::unique_ptr<WorldGroup> WorldGroup::make(std::uint64_t maxProcesses, std::uint64_t maxMemoryBytes,
                                             std::string* error) {
  const Hierarchies& found = hierarchies();
  struct Wanted {
    const Hierarchy* h;
    bool pids, memory;
  };
  std::vector<Wanted> wanted;
  const bool pids = maxProcesses > 0 && !found.pids.base.empty();
  const bool memory = maxMemoryBytes > 0 && !found.memory.base.empty();
  if (found.shared() && (pids || memory)) {
    wanted.push_back({&found.pids, pids, memory});
  } else {
    if (pids) wanted.push_back({&found.pids, true, false});
    if (memory) wanted.push_back({&found.memory, false, true});
  }
  int err = 0;
  auto fail = [&](const fs::path& where, int e, bool forMemory) {
    if (error)
      *error = std::string(forMemory ? "无法为隔离环境建立内存上限（" : "无法为隔离环境建立进程数上限（") + where.string() +
               "）：" + std::strerror(e);
    errno = e;
    return nullptr;
  };
  if (wanted.empty()) return fail(maxProcesses > 0 ? "pids" : "memory", ENOTSUP, maxProcesses == 0);
  std::lock_guard lock(groupsMutex);
  removeWhatIsLeft();
  const std::string name = "world-" + std::to_string(++groupsMade);
  std::vector<Member> members;
  // What was made before a failure goes again at once: nothing has joined it.
  auto undo = [&] {
    for (const Member& m : members) ::rmdir(m.path.c_str());
    removeWhatIsLeft();
  };
  for (const Wanted& w : wanted) {
    const bool forMemory = w.memory && !w.pids;
    const fs::path own = w.h->base / ownGroupName();
    const fs::path path = own / name;
    // Our group removed by someone meanwhile is made again: once, as a second removal at once
    // is no accident.
    for (int attempt = 0;; ++attempt) {
      if (::mkdir(own.c_str(), 0755) != 0 && errno != EEXIST) {
        err = errno;
        undo();
        return fail(own, err, forMemory);
      }
      if (w.h->unified) {
        const std::string controllers = std::string(w.pids ? "+pids" : "") + (w.pids && w.memory ? " " : "") +
                                        (w.memory ? "+memory" : "");
        if ((err = writeCgroupFile(own / "cgroup.subtree_control", controllers)) != 0) {
          if (err == ENOENT && attempt == 0) continue;
          undo();
          return fail(own, err, forMemory);
        }
      }
      if (::mkdir(path.c_str(), 0755) == 0) break;
      err = errno;
      if (err == ENOENT && attempt == 0) continue;
      undo();
      return fail(path, err, forMemory);
    }
    members.push_back({path, fdio::UniqueFd(), w.memory});
    bool memoryFailed = false;
    if (w.pids) err = writeCgroupFile(path / "pids.max", std::to_string(maxProcesses));
    if (err == 0 && w.memory) {
      const std::string bound = std::to_string(maxMemoryBytes);
      memoryFailed = true;
      if (w.h->unified) {
        // Swapped out is still held: none of it beyond the bound.
        err = writeCgroupFile(path / "memory.max", bound);
        if (err == 0 && ::access((path / "memory.swap.max").c_str(), F_OK) == 0)
          err = writeCgroupFile(path / "memory.swap.max", "0");
      } else {
        // The bound with swap may not lie below the one without: set in this order.
        err = writeCgroupFile(path / "memory.limit_in_bytes", bound);
        if (err == 0 && ::access((path / "memory.memsw.limit_in_bytes").c_str(), F_OK) == 0)
          err = writeCgroupFile(path / "memory.memsw.limit_in_bytes", bound);
      }
    }
    if (err == 0) {
      members.back().procs.reset(::open((path / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (!members.back().procs.valid()) err = errno;
    }
    if (err != 0) {
      undo();
      return fail(path, err, memoryFailed || forMemory);
    }
  }
  ++liveGroups;
  return std::unique_ptr<WorldGroup>(new WorldGroup(std::move(members)));
}

bool WorldGroup::ranOutOfMemory() const {
  for (const Member& m : members_)
    if (m.memory && memoryGroupKills(m.path) > 0) return true;
  return false;
}

WorldGroup::~WorldGroup() {
  std::vector<fs::path> left;
  for (Member& m : members_) {
    m.procs.reset(-1);
    // The world's processes leave it as the kernel ends them, moments after the launcher: a
    // short wait for them, never an unbounded one.
    auto tryRemove = [&m] { return ::rmdir(m.path.c_str()) == 0 ? 0 : errno; };
    int err = tryRemove();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitForEnd_ ? 2 : 0);
    auto pause = std::chrono::milliseconds(1);
    while (err == EBUSY && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
      err = tryRemove();
    }
    if (err != 0 && err != ENOENT) left.push_back(m.path);
  }
  std::lock_guard lock(groupsMutex);
  --liveGroups;
  groupsToRemove.insert(groupsToRemove.end(), left.begin(), left.end());
  removeWhatIsLeft();
}

namespace {

std::mutex instanceMutex;

// "<pid>-<16 hex digits>": what a core's lock and groups are named by.
bool isInstanceName(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || name.size() != dash + 17) return false;
  return name.find_first_not_of("0123456789") == dash &&
         name.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos;
}

// Whether the process `pid` carries "--core <instance>" on its command line.
bool carriesInstance(const std::string& pid, const std::string& instance) {
  std::string line;
  fdio::readSmallFile(("/proc/" + pid + "/cmdline").c_str(), line, std::size_t{1} << 20);
  bool afterCore = false;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = line.find('\0', at);
    if (end == std::string::npos) end = line.size();
    const std::string_view arg(line.data() + at, end - at);
    if (afterCore && arg == instance) return true;
    afterCore = arg == "--core";
    at = end + 1;
  }
  return false;
}

// Kills every process this one may see that carries `instance`, and waits a little for them to
// end. True when none is left; `found` counts those it signalled.
bool endProcessesOf(const std::string& instance, int& found) {
  std::vector<fdio::UniqueFd> ending;
  std::vector<pid_t> signalled;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    if (!carriesInstance(pid, instance)) continue;
    const pid_t number = static_cast<pid_t>(std::stol(pid));
    // Held by a descriptor first, then looked at again: the number may have passed to another.
    fdio::UniqueFd held(static_cast<int>(::syscall(SYS_pidfd_open, number, 0)));
    if (!held.valid() && errno != ENOSYS) continue;  // gone meanwhile
    if (!carriesInstance(pid, instance)) continue;
    ++found;
    if (held.valid()) {
      ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
      ending.push_back(std::move(held));
    } else {
      ::kill(number, SIGKILL);
      signalled.push_back(number);
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (fdio::UniqueFd& fd : ending) {
    pollfd p{fd.get(), POLLIN, 0};
    int left = 0;
    do {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) > 0) break;
    } while (true);
    if ((p.revents & POLLIN) == 0) return false;
  }
  for (const pid_t pid : signalled) {
    // Without descriptors: ended once only a zombie, or nothing, is left of it.
    auto alive = [pid] {
      std::string stat;
      fdio::readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat, 4096);
      const std::size_t close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    auto pause = std::chrono::milliseconds(1);
    while (alive() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (alive()) return false;
  }
  return true;
}

// Kills what is left in one world group and removes it, waiting a little for its end.
bool endGroup(const fs::path& group) {
  if (::access((group / "cgroup.kill").c_str(), W_OK) == 0) {
    writeCgroupFile(group / "cgroup.kill", "1");
  } else {
    std::istringstream procs(cgroupText(group / "cgroup.procs"));
    for (long pid = 0; procs >> pid;)
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::milliseconds(1);
  while (::rmdir(group.c_str()) != 0 && errno != ENOENT) {
    if (errno != EBUSY || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

// Ends the worlds in the groups of `instance` on each hierarchy and removes them; `met` counts
// the groups it found.
bool endGroupsOf(const std::string& instance, int& met) {
  const Hierarchies& found = hierarchies();
  bool ended = true;
  for (const Hierarchy* h : {&found.pids, &found.memory}) {
    if (h->base.empty() || (h == &found.memory && found.shared())) continue;
    const fs::path own = h->base / (std::string(kWorldGroupPrefix) + instance);
    std::error_code ec;
    if (!fs::is_directory(own, ec)) continue;
    ++met;
    for (fs::directory_iterator world(own, ec), last; !ec && world != last; world.increment(ec))
      if (world->is_directory(ec)) ended = endGroup(world->path()) && ended;
    ended = ended && (::rmdir(own.c_str()) == 0 || errno == ENOENT);
  }
  return ended;
}

}  // namespace

std::string ownWorldGroupName() { return std::string(kWorldGroupPrefix) + coreInstance(); }

const std::string& coreInstance() {
  // Drawn again in a child forked from a core: its worlds are its own.
  static pid_t drawnFor = 0;
  static std::string instance;
  std::lock_guard lock(instanceMutex);
  if (drawnFor != ::getpid()) {
    drawnFor = ::getpid();
    instance = std::to_string(drawnFor) + "-" + secureRandomHex(8);
  }
  return instance;
}

namespace {

// This process's lock, once asked for. Guarded by instanceMutex; a child forked from a core
// holds none of its own (its pid differs).
struct HeldLock {
  pid_t pid = 0;
  fs::path folder;
  fdio::UniqueFd dir;   // the locks' folder
  fdio::UniqueFd lock;  // the lock, held
  std::string name;
  std::string refusal;  // why none is held
};
HeldLock& heldLock() {
  static HeldLock held;
  return held;
}

struct Identity {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity identityOf(const struct stat& st) { return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}; }

std::string bootId() {
  std::string id;
  fdio::readSmallFile("/proc/sys/kernel/random/boot_id", id, 128);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

Identity ownPidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? identityOf(st) : Identity{};
}

// The start of process `pid` in clock ticks since the boot, as this pid namespace numbers it;
// 0 when it is not there (or only a zombie is).
std::uint64_t processStart(long pid) {
  std::string stat;
  fdio::readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat, 4096);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return field.find_first_not_of("0123456789") == std::string::npos ? std::strtoull(field.c_str(), nullptr, 10) : 0;
}

// What a lock says of the core that made it.
struct LockRecord {
  std::string instance, boot;
  Identity data, lock, pidNamespace;
  long pid = 0;
  std::uint64_t start = 0;
};
constexpr std::string_view kLockHeader = "qm-vodevuva core lock\n";

std::string lockText(const LockRecord& r) {
  auto id = [](const Identity& i) { return std::to_string(i.dev) + " " + std::to_string(i.ino); };
  return std::string(kLockHeader) + "instance " + r.instance + "\ndata " + id(r.data) + "\nlock " + id(r.lock) +
         "\nboot " + r.boot + "\npidns " + id(r.pidNamespace) + "\npid " + std::to_string(r.pid) + " " +
         std::to_string(r.start) + "\n";
}

bool parseLock(const std::string& text, LockRecord& r) {
  if (text.compare(0, kLockHeader.size(), kLockHeader) != 0) return false;
  std::istringstream lines(text.substr(kLockHeader.size()));
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "instance") seen |= (words >> r.instance) ? 1 : 0;
    else if (key == "data") seen |= (words >> r.data.dev >> r.data.ino) ? 2 : 0;
    else if (key == "lock") seen |= (words >> r.lock.dev >> r.lock.ino) ? 4 : 0;
    else if (key == "boot") seen |= (words >> r.boot) ? 8 : 0;
    else if (key == "pidns") seen |= (words >> r.pidNamespace.dev >> r.pidNamespace.ino) ? 16 : 0;
    else if (key == "pid") seen |= (words >> r.pid >> r.start) ? 32 : 0;
  }
  return seen == 63;
}

enum class Owner { Running, Gone, Unproven };

// Whose the lock `name` in `dir` is, and whether its core is proven gone. A lock that says
// nothing sure (copied, written by hand, made in another folder) proves nothing: its core may
// run elsewhere, so nothing of it is ended.
Owner judgeLock(int dir, const Identity& data, const std::string& name, const std::string& instance,
                std::string* why) {
  fdio::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return Owner::Unproven;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is no file";
    return Owner::Unproven;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Owner::Running : Owner::Unproven;
  std::string text;
  char buf[1024];
  for (ssize_t n; text.size() < 4096 && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  LockRecord r;
  if (!parseLock(text, r)) {
    *why = "it holds no record of the core that made it (written by hand, or by an older version)";
    return Owner::Unproven;
  }
  if (r.instance != instance) {
    *why = "its record names another core (" + r.instance.substr(0, 40) + ")";
    return Owner::Unproven;
  }
  if (r.data != data) {
    *why = "it was made in another data folder and came here with a copy of it";
    return Owner::Unproven;
  }
  if (r.lock != identityOf(st)) {
    *why = "it is a copy of that core's lock, not the file it holds";
    return Owner::Unproven;
  }
  const std::string boot = bootId();
  if (!boot.empty() && r.boot != boot) return Owner::Gone;  // nothing outlives the boot
  // Its process seen here, with the start it recorded, still runs: it let go of its lock but is
  // not gone.
  if (r.pidNamespace == ownPidNamespace() && r.pid > 0 && r.start != 0) {
    fdio::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(r.pid), 0)));
    if ((process.valid() || errno == ENOSYS) && processStart(r.pid) == r.start) {
      *why = "its core's process still runs";
      return Owner::Running;
    }
  }
  return Owner::Gone;
}

// Removes the lock `name` in `dir` if it is still the file `expected` names.
bool removeLock(int dir, const std::string& name, const Identity& expected) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (identityOf(st) != expected || ::unlinkat(dir, name.c_str(), 0) != 0) return false;
  ::fsync(dir);
  return true;
}

// The locks' folder below its parent, made if need be, opened by descriptor: a link in its place
// is refused, never followed.
fdio::UniqueFd openLocksFolder(const fs::path& folder, bool make, Identity* data, int* err) {
  fdio::UniqueFd parent = openReachedFolder(folder.parent_path(), make);
  struct stat st {};
  if (!parent.valid() || ::fstat(parent.get(), &st) != 0) {
    *err = errno;
    return fdio::UniqueFd();
  }
  *data = identityOf(st);
  const std::string name = folder.filename().string();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fdio::UniqueFd dir(::openat(parent.get(), name.c_str(), kFlags));
  if (!dir.valid() && errno == ENOENT && make) {
    if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) ::fsync(parent.get());
    dir.reset(::openat(parent.get(), name.c_str(), kFlags));
  }
  *err = dir.valid() ? 0 : errno;
  return dir;
}

std::string lockRefusalText(const fs::path& folder, int err) {
  std::string advice;
  if (err == ENOTDIR || err == ELOOP)
    advice = "那里是一个文件或链接，不是执行器建立的目录：请查明是谁放的并把它移走（执行器会自己建立该目录），然后重试";
  else if (err == EACCES || err == EPERM)
    advice = "请让它属于运行执行器的用户并可读写（chmod 700 " + folder.string() + "），然后重试";
  else
    advice = "请查明原因并修复，然后重试";
  return "执行器无法在 " + folder.string() + " 中留下运行标记（" + std::strerror(err) +
         "）：没有它，执行器被强行结束后，下次启动无法结束它留下的隔离环境，因此在它可用之前不建立隔离环境。" + advice;
}

// Whether any process this one may see carries `instance`.
bool anyProcessCarries(const std::string& instance) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    if (carriesInstance(pid, instance) && processStart(std::stol(pid)) != 0) return true;
  }
  return false;
}

}  // namespace

bool holdCoreInstance(const fs::path& folder, std::string* error) {
  const std::string instance = coreInstance();
  std::lock_guard lock(instanceMutex);
  HeldLock& held = heldLock();
  if (held.pid != ::getpid()) {
    // What a forked child sees of its parent's lock is not its own; closing it here leaves the
    // parent's held.
    held = HeldLock();
    held.pid = ::getpid();
  }
  held.folder = folder;
  if (held.lock.valid()) return true;
  auto fail = [&](const std::string& where, int err) {
    held.refusal = lockRefusalText(folder, err);
    if (error) *error = where + ": " + std::strerror(err);
    return false;
  };
  Identity data;
  int err = 0;
  fdio::UniqueFd dir = openLocksFolder(folder, true, &data, &err);
  if (!dir.valid()) return fail(folder.string(), err);
  // Locked under a name no sweep takes for a lock, recorded, then given its own: never seen
  // unlocked or without its record.
  const std::string temporary = "." + instance;
  fdio::UniqueFd fd(::openat(dir.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail((folder / temporary).string(), errno);
  struct stat st {};
  LockRecord record;
  record.instance = instance;
  record.data = data;
  record.boot = bootId();
  record.pidNamespace = ownPidNamespace();
  record.pid = ::getpid();
  record.start = processStart(record.pid);
  const bool recorded = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &st) == 0 &&
                        (record.lock = identityOf(st), fdio::writeFully(fd.get(), lockText(record))) &&
                        ::fsync(fd.get()) == 0;
  if (!recorded || ::renameat(dir.get(), temporary.c_str(), dir.get(), instance.c_str()) != 0) {
    err = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return fail((folder / instance).string(), err);
  }
  ::fsync(dir.get());
  held.dir = std::move(dir);
  held.lock = std::move(fd);
  held.name = instance;
  held.refusal.clear();
  return true;
}

bool releaseCoreInstance(std::string* why) {
  {
    // Before the instance's lock is taken: a world's making holds the groups' lock, then that one.
    std::lock_guard lock(groupsMutex);
    removeWhatIsLeft();
    if (liveGroups != 0 || !groupsToRemove.empty()) {
      if (why) *why = "world groups of this core are still there";
      return false;
    }
  }
  const std::string instance = coreInstance();
  if (anyProcessCarries(instance)) {
    if (why) *why = "processes of this core's worlds still run";
    return false;
  }
  std::lock_guard lock(instanceMutex);
  HeldLock& held = heldLock();
  if (held.pid != ::getpid() || !held.lock.valid()) return true;
  struct stat st {};
  if (::fstat(held.lock.get(), &st) != 0 || !removeLock(held.dir.get(), held.name, identityOf(st))) {
    if (why) *why = (held.folder / held.name).string() + ": " + std::strerror(errno);
    return false;
  }
  held.lock.reset(-1);
  return true;
}

std::string coreInstanceRefusal(bool tryAgain) {
  fs::path folder;
  {
    std::lock_guard lock(instanceMutex);
    const HeldLock& held = heldLock();
    if (held.pid != ::getpid() || held.folder.empty() || held.lock.valid()) return {};
    if (!tryAgain) return held.refusal;
    folder = held.folder;
  }
  if (holdCoreInstance(folder, nullptr)) return {};
  std::lock_guard lock(instanceMutex);
  return heldLock().refusal;
}

EndedCores endWorldsOfEndedCores(const fs::path& folder) {
  EndedCores result;
  const std::string self = coreInstance();
  Identity data;
  int err = 0;
  fdio::UniqueFd dir = openLocksFolder(folder, false, &data, &err);
  if (!dir.valid()) return result;
  std::vector<std::string> names;
  {
    const int listed = ::dup(dir.get());
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d && listed >= 0) ::close(listed);
    // Bounded: a folder filled by someone else holds the start no longer than this.
    for (dirent* e; d && names.size() < 4096 && (e = ::readdir(d)) != nullptr;) names.emplace_back(e->d_name);
    if (d) ::closedir(d);
  }
  for (const std::string& name : names) {
    const bool temporary = name.size() > 1 && name[0] == '.';
    const std::string instance = temporary ? name.substr(1) : name;
    if (!isInstanceName(instance) || instance == self) continue;
    std::string why;
    const Owner owner = judgeLock(dir.get(), data, name, instance, &why);
    if (owner == Owner::Running) continue;
    if (owner == Owner::Unproven) {
      if (result.left.size() < 16) result.left.push_back((folder / name).string() + ": " + why);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int found = 0;
    const bool processesEnded = endProcessesOf(instance, found);
    const bool groupsEnded = endGroupsOf(instance, found);
    // What could not be ended yet keeps its lock for the next start.
    if (processesEnded && groupsEnded && removeLock(dir.get(), name, identityOf(st))) ++(found > 0 ? result.killed : result.gone);
  }
  return result;
}

}  // namespace qm::pf
