#include "platform/protected_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/fd_io.h"
#include "platform/shortage.h"

namespace qm::pf {
namespace {

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Deeper than any real tree; a climb that never reaches the top is cut off and counts as covered.
constexpr int kMaxClimb = 4096;

// What the kernel holds for the name of an open file; empty when it cannot say.
std::string namedPath(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/') return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// mountinfo writes a space, tab, newline and backslash as three octal digits after a backslash.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount that holds `fd` and whether `fd` is its top; false when the kernel cannot say.
bool mountOf(int fd, std::uint64_t& mountId, bool& isTop) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
    return false;
  mountId = sx.stx_mnt_id;
  isTop = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The folder of its file system a mount shows at its top, and where it is mounted.
bool mountEntry(std::uint64_t mountId, std::string& root, std::string& mountPoint) {
  std::string table;
  fdio::readSmallFile("/proc/self/mountinfo", table, std::size_t{64} << 20);
  std::istringstream in(table);
  std::string line;
  const std::string id = std::to_string(mountId);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mount, parent, device, top, point;
    if (!(fields >> mount >> parent >> device >> top >> point)) continue;
    if (mount != id) continue;
    root = unescapeMountField(top);
    mountPoint = unescapeMountField(point);
    return true;
  }
  return false;
}

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool ProtectedFolders::identify(const std::filesystem::path& folder, Folder& out, std::string* error) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (error) *error = folder.string() + ": " + std::strerror(errno);
    if (fd >= 0) fdio::closeFd(fd);
    return false;
  }
  out = Folder{st.st_dev, st.st_ino, {}, nullptr};
  // Where the folder lies in its file system, so a mount of a folder inside it is known too.
  std::uint64_t mountId = 0;
  bool top = false;
  std::string root, mountPoint;
  const std::string path = namedPath(fd);
  if (mountOf(fd, mountId, top) && mountEntry(mountId, root, mountPoint) && !path.empty() && within(path, mountPoint)) {
    const std::string rest = mountPoint == "/" ? path : path.substr(mountPoint.size());
    out.inFileSystem = root == "/" ? (rest.empty() ? "/" : rest) : root + rest;
  }
  out.dir = std::make_shared<const fdio::UniqueFd>(fd);
  return true;
}

bool ProtectedFolders::add(const std::filesystem::path& folder, std::string* error) {
  Folder id{};
  if (!identify(folder, id, error)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  folders_.push_back(std::move(id));
  return true;
}

bool ProtectedFolders::exempt(const std::filesystem::path& folder, std::string* error) {
  Folder id{};
  if (!identify(folder, id, error)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  exempt_.push_back(std::move(id));
  return true;
}

std::vector<std::filesystem::path> mountedPlaces(const HeldFolder& folder) {
  std::vector<std::filesystem::path> places;
  if (folder.inFileSystem.empty()) return places;
  std::string table;
  fdio::readSmallFile("/proc/self/mountinfo", table, std::size_t{64} << 20);
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string mount, parent, device, top, point;
    if (!(fields >> mount >> parent >> device >> top >> point)) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2 || ::makedev(major, minor) != folder.device) continue;
    const std::string root = unescapeMountField(top);
    const std::string at = unescapeMountField(point);
    if (within(folder.inFileSystem, root)) {
      const std::string rest = root == "/" ? folder.inFileSystem : folder.inFileSystem.substr(root.size());
      places.emplace_back(at == "/" ? (rest.empty() ? "/" : rest) : at + rest);
    } else if (within(root, folder.inFileSystem)) {
      places.emplace_back(at);
    }
  }
  return places;
}

std::vector<HeldFolder> ProtectedFolders::held() const {
  std::vector<HeldFolder> out;
  for (const Folder& folder : snapshot().folders) out.push_back(HeldFolder{folder.dir, folder.device, folder.inode, folder.inFileSystem});
  return out;
}

std::vector<HeldFolder> ProtectedFolders::exempted() const {
  std::vector<HeldFolder> out;
  for (const Folder& folder : snapshot().exempt) out.push_back(HeldFolder{folder.dir, folder.device, folder.inode, folder.inFileSystem});
  return out;
}

bool ProtectedFolders::protectFile(const std::filesystem::path& file, std::string* error) {
  const int fd = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = file.parent_path().string() + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  files_.push_back(File{std::make_shared<const fdio::UniqueFd>(fd), file.filename().string()});
  return true;
}

namespace {

// Bounds what one folder's listing may cost; the core's folders hold a few dozen entries.
constexpr std::size_t kMaxListed = 65536;

}  // namespace

void ProtectedFolders::eachOwnFile(const std::function<bool(const std::filesystem::path&, const std::string&,
                                                            const struct stat&, std::uint64_t)>& visit) const {
  std::vector<File> files;
  std::vector<std::shared_ptr<const fdio::UniqueFd>> folders;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    files = files_;
    for (const Folder& folder : folders_) folders.push_back(folder.dir);
  }
  // A folder is listed whole, so names of one file inside it (the key's temporary while it is
  // made, say) are told from names elsewhere. `only`: just that one of its files is the core's.
  auto listFolder = [&](const fdio::UniqueFd& held, const std::string* only) -> bool {
    const int fd = ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      fdio::closeFd(fd);
      return false;
    }
    struct Named {
      std::string name;
      struct stat st;
    };
    std::vector<Named> regular;
    std::size_t listed = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (++listed > kMaxListed) break;
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || entry->d_type == DT_DIR || entry->d_type == DT_LNK) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      regular.push_back(Named{name, st});
    }
    ::closedir(dir);
    const std::filesystem::path where = [&] {
      char buffer[PATH_MAX];
      const std::string link = "/proc/self/fd/" + std::to_string(held.get());
      const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
      return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)))
                                                               : std::filesystem::path();
    }();
    for (const Named& file : regular) {
      if (only && file.name != *only) continue;
      std::uint64_t here = 0;
      for (const Named& other : regular) here += sameObject(other.st, file.st) ? 1 : 0;
      if (visit(where, file.name, file.st, here)) return true;
    }
    return false;
  };
  for (const File& file : files)
    if (listFolder(*file.folder, &file.name)) return;
  for (const auto& folder : folders)
    if (folder && listFolder(*folder, nullptr)) return;
}

bool ProtectedFolders::isOwnFile(dev_t device, ino_t inode) const {
  bool own = false;
  eachOwnFile([&](const std::filesystem::path&, const std::string&, const struct stat& st, std::uint64_t) {
    own = st.st_dev == device && st.st_ino == inode;
    return own;
  });
  return own;
}

std::vector<ProtectedFolders::LinkedFile> ProtectedFolders::linkedFiles() const {
  std::vector<LinkedFile> linked;
  std::vector<std::pair<dev_t, ino_t>> seen;
  eachOwnFile([&](const std::filesystem::path& folder, const std::string& name, const struct stat& st,
                  std::uint64_t namesHere) {
    if (static_cast<std::uint64_t>(st.st_nlink) <= namesHere) return false;
    for (const auto& [device, inode] : seen)
      if (device == st.st_dev && inode == st.st_ino) return false;
    seen.emplace_back(st.st_dev, st.st_ino);
    linked.push_back(LinkedFile{folder / name, static_cast<std::uint64_t>(st.st_nlink)});
    return linked.size() >= 64;
  });
  return linked;
}

bool ProtectedFolders::empty() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return folders_.empty();
}

ProtectedFolders::Snapshot ProtectedFolders::snapshot() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return Snapshot{folders_, exempt_};
}

bool ProtectedFolders::holds(const Snapshot& set, int dir, const struct stat& st) {
  bool sameDevice = false;
  for (const Folder& folder : set.folders) {
    if (folder.device == st.st_dev && folder.inode == st.st_ino) return true;
    sameDevice = sameDevice || folder.device == st.st_dev;
  }
  if (!sameDevice) return false;
  // The top of a mount of some folder of the same file system: which folder it shows decides.
  // (A kernel too old to tell mount tops apart leaves only the folders themselves known.)
  std::uint64_t mountId = 0;
  bool top = false;
  if (!mountOf(dir, mountId, top) || !top) return false;
  std::string root, mountPoint;
  if (!mountEntry(mountId, root, mountPoint)) return true;
  for (const Folder& folder : set.folders) {
    if (folder.device == st.st_dev && !folder.inFileSystem.empty() && within(root, folder.inFileSystem)) return true;
  }
  return false;
}

bool ProtectedFolders::holdsDirectory(int dir) const {
  const Snapshot set = snapshot();
  if (set.folders.empty()) return false;
  struct stat st {};
  return ::fstat(dir, &st) != 0 || holds(set, dir, st);
}

bool ProtectedFolders::holdsDirectory(const std::filesystem::path& dir) const {
  if (empty()) return false;
  const int fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;  // what cannot be opened cannot be entered either
  const bool held = holdsDirectory(fd);
  fdio::closeFd(fd);
  return held;
}

bool ProtectedFolders::climb(int dir, const struct stat* clean, int* why) const {
  const auto unjudged = [why](int e) {
    if (why) *why = shortOf(e) ? e : EXDEV;
    return true;
  };
  const Snapshot set = snapshot();
  auto among = [](const std::vector<Folder>& folders, const struct stat& st) {
    for (const Folder& folder : folders)
      if (folder.device == st.st_dev && folder.inode == st.st_ino) return true;
    return false;
  };
  struct stat here {};
  if (::fstat(dir, &here) != 0) {
    const int e = errno;
    fdio::closeFd(dir);
    return unjudged(e);
  }
  int failed = EXDEV;
  for (int step = 0; step < kMaxClimb; ++step) {
    if (holds(set, dir, here)) break;
    if (among(set.exempt, here) || (clean && sameObject(here, *clean))) {
      fdio::closeFd(dir);
      return false;
    }
    // ".." at the top of a mount leads to the folder it is mounted on, so a bind mount is
    // climbed out of like any folder (its top was judged above by what it shows).
    const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    if (up < 0 || ::fstat(up, &above) != 0) {
      failed = errno;
      if (up >= 0) fdio::closeFd(up);
      break;
    }
    fdio::closeFd(dir);
    dir = up;
    if (sameObject(above, here)) {  // the top: nothing above is ours
      fdio::closeFd(dir);
      return false;
    }
    here = above;
  }
  fdio::closeFd(dir);
  return unjudged(failed);
}

bool ProtectedFolders::covers(int fd, const struct stat* clean, int* why) const {
  if (empty()) return false;
  if (why) *why = EXDEV;
  const auto unjudged = [why](int e) {
    if (why) *why = shortOf(e) ? e : EXDEV;
    return true;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unjudged(errno);
  // Another hard link to the key, the credential or a state file holds the same content,
  // whatever its name.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 && isOwnFile(st.st_dev, st.st_ino)) return true;
  if (S_ISDIR(st.st_mode)) {
    const int dir = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return dir < 0 ? unjudged(errno) : climb(dir, clean, why);
  }
  // Anything else is judged by the folder it is in, found by the name the kernel holds for it
  // and confirmed to hold this very object.
  const std::string path = namedPath(fd);
  if (path.empty()) return true;
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return unjudged(errno);
  struct stat named {};
  if (name.empty() || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameObject(named, st)) {
    fdio::closeFd(dir);
    return true;
  }
  return climb(dir, clean, why);
}

bool ProtectedFolders::covers(const std::filesystem::path& path) const {
  if (empty()) return false;
  std::filesystem::path probe = path.lexically_normal();
  for (;;) {
    const int fd = ::open(probe.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      const bool covered = covers(fd);
      fdio::closeFd(fd);
      return covered;
    }
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (!probe.has_relative_path()) return true;
    probe = probe.parent_path();
  }
}

}  // namespace qm::pf
