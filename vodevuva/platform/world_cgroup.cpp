#include "platform/world_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::pf {
namespace fs = std::filesystem;
namespace {

struct PidsHierarchy {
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

std::string ownGroupName() { return std::string(kWorldGroupPrefix) + std::to_string(::getpid()); }

// Whether this process may make its group beneath `base` with a pids bound in its groups:
// tried for real, and undone.
bool mayMakeGroups(const fs::path& base, bool unified) {
  // The group we run in is not ours to change: pids must be handed down to its children already.
  if (unified && !namedIn(cgroupText(base / "cgroup.subtree_control"), "pids", ' ')) return false;
  const fs::path own = base / ownGroupName();
  const bool made = ::mkdir(own.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return false;
  bool usable = !unified || writeCgroupFile(own / "cgroup.subtree_control", "+pids") == 0;
  usable = usable && ::access((own / "cgroup.procs").c_str(), W_OK) == 0;
  ::rmdir(own.c_str());
  return usable;
}

PidsHierarchy findPidsHierarchy() {
  // Where this process runs in each hierarchy.
  std::string unifiedPath, pidsPath;
  bool inUnified = false, inPids = false;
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
      } else if (namedIn(controllers, "pids", ',')) {
        pidsPath = path;
        inPids = true;
      }
    }
  }
  std::vector<PidsHierarchy> candidates;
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
    if (!(unified ? inUnified : type == "cgroup" && inPids && namedIn(superOptions, "pids", ','))) continue;
    const std::string root = unescapeMountInfo(f[3]);
    std::string own = unified ? unifiedPath : pidsPath;
    // The mount shows part of the hierarchy: our group must lie in that part.
    if (root != "/") {
      if (own.compare(0, root.size(), root) != 0 || (own.size() > root.size() && own[root.size()] != '/')) continue;
      own = own.substr(root.size());
    }
    fs::path base = unescapeMountInfo(f[4]);
    if (own.size() > 1) base /= own.substr(1);
    candidates.push_back({base.lexically_normal(), unified});
  }
  for (const PidsHierarchy& h : candidates)
    if (mayMakeGroups(h.base, h.unified)) return h;
  return {};
}

const PidsHierarchy& pidsHierarchy() {
  static const PidsHierarchy found = findPidsHierarchy();
  return found;
}

std::mutex groupsMutex;
int liveGroups = 0;                      // guarded by groupsMutex
std::vector<fs::path> groupsToRemove;    // guarded by groupsMutex: still held processes when their world ended
std::uint64_t groupsMade = 0;            // guarded by groupsMutex

// With groupsMutex held: what could not be removed before is tried again, and the core's own
// group goes once nothing is left in it.
void removeWhatIsLeft() {
  std::erase_if(groupsToRemove, [](const fs::path& p) { return ::rmdir(p.c_str()) == 0 || errno == ENOENT; });
  if (liveGroups == 0 && groupsToRemove.empty()) ::rmdir((pidsHierarchy().base / ownGroupName()).c_str());
}

}  // namespace

fs::path worldGroupBase() { return pidsHierarchy().base; }

std::unique_ptr<WorldGroup> WorldGroup::make(std::uint64_t maxProcesses, std::string* error) {
  const PidsHierarchy& h = pidsHierarchy();
  int err = 0;
  auto fail = [&](const fs::path& where, int e) {
    if (error) *error = "无法为隔离环境建立进程数上限（" + where.string() + "）：" + std::strerror(e);
    errno = e;
    return nullptr;
  };
  if (h.base.empty()) return fail("pids", ENOTSUP);
  std::lock_guard lock(groupsMutex);
  removeWhatIsLeft();
  const fs::path own = h.base / ownGroupName();
  if (::mkdir(own.c_str(), 0755) != 0 && errno != EEXIST) return fail(own, errno);
  if (h.unified && (err = writeCgroupFile(own / "cgroup.subtree_control", "+pids")) != 0) {
    removeWhatIsLeft();
    return fail(own, err);
  }
  const fs::path path = own / ("world-" + std::to_string(++groupsMade));
  if (::mkdir(path.c_str(), 0755) != 0) {
    err = errno;
    removeWhatIsLeft();
    return fail(path, err);
  }
  int procs = -1;
  if ((err = writeCgroupFile(path / "pids.max", std::to_string(maxProcesses))) == 0) {
    procs = ::open((path / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) err = errno;
  }
  if (procs < 0) {
    ::rmdir(path.c_str());
    removeWhatIsLeft();
    return fail(path, err);
  }
  ++liveGroups;
  return std::unique_ptr<WorldGroup>(new WorldGroup(path, fdio::UniqueFd(procs)));
}

WorldGroup::~WorldGroup() {
  procs_.reset(-1);
  // The world's processes leave it as the kernel ends them, moments after the launcher: a
  // short wait for them, never an unbounded one.
  auto tryRemove = [this] { return ::rmdir(path_.c_str()) == 0 ? 0 : errno; };
  int err = tryRemove();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitForEnd_ ? 2 : 0);
  auto pause = std::chrono::milliseconds(1);
  while (err == EBUSY && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    err = tryRemove();
  }
  std::lock_guard lock(groupsMutex);
  --liveGroups;
  if (err != 0 && err != ENOENT) groupsToRemove.push_back(path_);
  removeWhatIsLeft();
}

int sweepStaleWorldGroups() {
  const fs::path base = worldGroupBase();
  if (base.empty()) return 0;
  const std::string prefix = kWorldGroupPrefix;
  int swept = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Ours, or a core still running (one we may not signal runs too).
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code inner;
    for (fs::directory_iterator world(it->path(), inner), last; !inner && world != last; world.increment(inner))
      if (world->is_directory(inner)) ::rmdir(world->path().c_str());  // refused while it holds a process
    if (::rmdir(it->path().c_str()) == 0) ++swept;
  }
  return swept;
}

}  // namespace qm::pf
