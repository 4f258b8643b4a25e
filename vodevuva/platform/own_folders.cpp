/*
 * Opens each of a few folders once and keeps a descriptor for it with its device, inode and real
 * path, so that later paths are resolved through the descriptor instead of by name. hold() fills a
 * table guarded by a mutex; reach() matches a path against the real paths in that table, and
 * pathNow() and openReachedFolder() build on its answer. The match is by text against the recorded
 * real path, so a folder has to be held first, and a path spelled through a link to it is opened
 * by name like any other.
 */
#include "platform/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/confined_world.h"
#include "platform/paths.h"

namespace qm::pf {

namespace fs = std::filesystem;

namespace {

// Others than the owner (and root) may change the folder's entries: `why` says how, else empty.
std::string openToOthers(const struct stat& st, bool held) {
  const uid_t self = ::geteuid();
  // The folder itself must be this user's own, and root's will not do; a folder on the way may
  // also be root's, as / usually is.
  if (held ? st.st_uid != self : (st.st_uid != self && st.st_uid != 0))
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // In a sticky folder only an entry's owner renames or removes it.
  if (!held && (st.st_mode & S_ISVTX) != 0) return {};
  if ((st.st_mode & S_IWOTH) != 0) return "every user may write in it";
  // A group of its own (the user's private group) lets no one else in.
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid())
    return "its group (gid " + std::to_string(st.st_gid) + ") may write in it";
  return {};
}

}  // namespace

// Walks down from / and opens each part from the descriptor of the one before, so the folder
// judged is the one the next step goes through. For /home/u/data, the folders /, /home and /home/u
// are judged as on the way and /home/u/data as held. The first finding ends the walk.
std::string exposureOf(const fs::path& dir) {
  if (!dir.is_absolute()) return {};
  fdio::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path way = "/";
  const fs::path normal = dir.lexically_normal();
  auto part = normal.begin();
  ++part;  // the root
  for (;;) {
    if (!at.valid()) return way.string() + ": cannot be opened (" + std::strerror(errno) + ")";
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return way.string() + ": " + std::strerror(errno);
    while (part != normal.end() && (part->empty() || *part == ".")) ++part;
    // Tested only after empty parts are skipped: /a/b/ ends in an empty part, and b would
    // otherwise be judged by the looser rule for folders on the way.
    const bool last = part == normal.end();
    if (std::string why = openToOthers(st, last); !why.empty()) return way.string() + ": " + why;
    if (last) return {};
    way /= *part;
    // A link put here since the path was resolved makes this fail instead of being followed, and
    // the next round reports it under `way`.
    at.reset(::openat(at.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ++part;
  }
}

// The system calls run without the lock, so two threads may open the same folder; the label is
// looked up again under the lock and the first entry added wins.
std::optional<OwnFolder> OwnFolders::hold(const std::string& label, const fs::path& name, bool make,
                                          std::string* error) {
  if (auto had = held(label)) return had;
  auto fail = [&](std::string why) -> std::optional<OwnFolder> {
    if (error) *error = name.string() + ": " + why;
    return std::nullopt;
  };
  std::string made;
  if (make && !makePrivateDirectories(name, &made)) return fail(made);
  // Links on the way are followed this once: this is where the core's folder lies from now on.
  fdio::UniqueFd dir(::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(std::strerror(errno));
  OwnFolder folder;
  folder.label = label;
  std::error_code ec;
  folder.name = name.is_absolute() ? name : fs::absolute(name, ec);
  if (ec) folder.name = name;
  // Asked of the descriptor, not found by resolving the name again, so that path, device and inode
  // describe one folder even if the name changes meanwhile.
  folder.real = currentPathOf(dir.get());
  if (folder.real.empty()) return fail("removed while it was opened");
  folder.device = st.st_dev;
  folder.inode = st.st_ino;
  // Judged once, here; a later change of owner or mode does not show in the stored text.
  folder.exposed = exposureOf(folder.real);
  folder.dir = std::make_shared<const fdio::UniqueFd>(std::move(dir));
  std::lock_guard lock(mutex_);
  for (const OwnFolder& had : folders_)
    if (had.label == label) return had;  // another thread held it first
  folders_.push_back(folder);
  return folder;
}

std::optional<OwnFolder> OwnFolders::held(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const OwnFolder& folder : folders_)
    if (folder.label == label) return folder;
  return std::nullopt;
}

std::vector<OwnFolder> OwnFolders::all() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

// Compares device and inode, not paths: a name that takes another way to the same folder is not
// reported.
std::vector<MovedName> OwnFolders::moved() const {
  std::vector<OwnFolder> folders = all();
  std::vector<MovedName> out;
  for (OwnFolder& folder : folders) {
    struct stat st {};
    std::string now;
    if (::stat(folder.name.c_str(), &st) != 0) {
      now = errno == ENOENT ? std::string("不存在的位置") : std::string("无法访问的位置（") + std::strerror(errno) + "）";
    } else if (!S_ISDIR(st.st_mode)) {
      now = "一个不是目录的文件";
    } else if (st.st_dev != folder.device || st.st_ino != folder.inode) {
      std::error_code ec;
      const fs::path there = fs::canonical(folder.name, ec);
      now = "另一个目录" + (ec ? std::string() : " " + there.string());
    }
    if (!now.empty()) out.push_back({std::move(folder), std::move(now)});
  }
  return out;
}

OwnFolders& ownFolders() {
  static OwnFolders* folders = new OwnFolders;  // never destroyed: read until the last thread ends
  return *folders;
}

Reached reach(const fs::path& path) {
  Reached out;
  out.rel_ = path.string();
  if (!path.is_absolute()) return out;
  const fs::path normal = path.lexically_normal();
  std::size_t deepest = 0;
  for (const OwnFolder& folder : ownFolders().all()) {
    const fs::path rel = normal.lexically_relative(folder.real);
    if (rel.empty() || *rel.begin() == "..") continue;  // not below it
    // A folder held inside another (the key inside the data folder) is reached through its own.
    const std::size_t depth = folder.real.string().size();
    // Both folders contain the path, so the longer name is the deeper one, whatever their order in
    // the table. With /d and /d/key held, /d/key/k is reached as k from /d/key.
    if (out.base_ && depth <= deepest) continue;
    deepest = depth;
    out.base_ = folder.dir;
    out.rel_ = rel.string();
  }
  return out;
}

fs::path pathNow(const fs::path& path) {
  const Reached reached = reach(path);
  if (!reached.held()) return path;
  const fs::path now = currentPathOf(reached.fd());
  if (now.empty()) return {};
  const fs::path rel = reached.rel();
  return rel == "." ? now : now / rel;
}

fdio::UniqueFd openReachedFolder(const fs::path& dir, bool make) {
  const fs::path at = dir.empty() ? fs::path(".") : dir;
  const Reached reached = reach(at);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!reached.held()) {
    if (make) makePrivateDirectories(at);
    return fdio::UniqueFd(::open(at.c_str(), kFlags));
  }
  fdio::UniqueFd folder(::openat(reached.fd(), reached.rel(), kFlags));
  if (folder.valid() || errno != ENOENT || !make) return folder;
  // Made one folder at a time from the held one, never by a name from the root.
  folder.reset(::openat(reached.fd(), ".", kFlags));
  for (const fs::path& part : fs::path(reached.rel())) {
    if (!folder.valid()) break;
    if (part.empty() || part == ".") continue;
    // The parent is flushed after each new entry; EEXIST covers parts already there or just made
    // by someone else.
    if (::mkdirat(folder.get(), part.c_str(), 0700) == 0)
      ::fsync(folder.get());
    else if (errno != EEXIST)
      return fdio::UniqueFd();
    folder.reset(::openat(folder.get(), part.c_str(), kFlags));
  }
  return folder;
}

}  // namespace qm::pf
