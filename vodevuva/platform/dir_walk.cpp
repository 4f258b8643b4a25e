#include "platform/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/fd_io.h"

namespace qm::pf {
namespace {

// Levels below this depth are read whole and closed before their subdirectories are entered,
// so a deep tree cannot use up the process's descriptors.
constexpr std::size_t kHeldLevels = 32;

// One open directory of a walk, read straight from the kernel in blocks as large as glibc's own.
class BlockReader {
 public:
  static constexpr std::size_t kBlockBytes = 32 * 1024;

  explicit BlockReader(int fd) : fd_(fd) {
    try {
      block_ = std::make_unique<char[]>(kBlockBytes);
    } catch (...) {
      fdio::closeFd(fd_);
      throw;
    }
  }
  BlockReader(BlockReader&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        block_(std::move(other.block_)),
        filled_(other.filled_),
        offset_(other.offset_) {}
  BlockReader& operator=(BlockReader&&) = delete;
  ~BlockReader() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) fdio::closeFd(fd_);
    fd_ = -1;
    block_.reset();
  }

  enum class Next { ENTRY, END, FAILED };
  Next next(const char*& name, unsigned char& type) {
    if (offset_ >= filled_) {
      const long n = ::syscall(SYS_getdents64, fd_, block_.get(), kBlockBytes);
      if (n < 0) return Next::FAILED;
      if (n == 0) return Next::END;
      filled_ = static_cast<std::size_t>(n);
      offset_ = 0;
    }
    // The kernel's records have the layout of glibc's dirent64.
    const char* record = block_.get() + offset_;
    unsigned short length = 0;
    std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
    type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
    name = record + offsetof(struct dirent64, d_name);
    offset_ += length;
    return Next::ENTRY;
  }

 private:
  int fd_;
  std::unique_ptr<char[]> block_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

FileKind kindOfType(unsigned char type) {
  switch (type) {
    case DT_REG: return FileKind::FILE;
    case DT_DIR: return FileKind::DIRECTORY;
    case DT_LNK: return FileKind::SYMLINK;
    case DT_UNKNOWN: return FileKind::NONE;
    default: return FileKind::OTHER;
  }
}

// An entry read ahead from a level that was closed early.
struct Buffered {
  std::string name;
  FileKind kind = FileKind::NONE;
  struct stat st {};
  bool statted = false;
  bool statFailed = false;
};

struct Level {
  BlockReader reader;
  std::size_t prefixLength;  // of the walk's path: this directory's path from the start
  std::vector<Buffered> buffered;
  std::size_t nextBuffered = 0;
  bool drained = false;
};

// What the walk knows of one entry, typed and (when asked) statted while its directory is open.
void typeEntry(int dirFd, const char* name, unsigned char type, bool statEach, Buffered& out) {
  out.kind = kindOfType(type);
  const bool wanted = statEach && (out.kind == FileKind::FILE || out.kind == FileKind::DIRECTORY);
  if (!wanted && out.kind != FileKind::NONE) return;
  if (::fstatat(dirFd, name, &out.st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.kind = fdio::kindOf(out.st.st_mode);
    out.statted = true;
  } else {
    out.statFailed = true;
  }
}

bool isDots(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

std::string childPath(const std::string& path, std::size_t prefixLength, std::string_view name) {
  std::string out = path.substr(0, prefixLength);
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool walkDirectories(int top, bool statEach, const std::function<WalkStep(const DirWalkEntry&)>& visit,
                     std::vector<UnreadDirectory>& unread, const std::function<bool(int dir)>& enter) {
  // The start stays open for the whole walk: the subdirectories of a closed level are opened
  // from it, by their path, with the kernel refusing any link on the way.
  std::vector<Level> stack;
  stack.push_back(Level{BlockReader(top), 0, {}, 0, false});
  std::string path;
  Buffered current;
  while (!stack.empty()) {
    Level& level = stack.back();
    path.resize(level.prefixLength);
    const char* name = nullptr;
    if (level.drained) {
      if (level.nextBuffered >= level.buffered.size()) {
        stack.pop_back();
        continue;
      }
      current = std::move(level.buffered[level.nextBuffered++]);
      name = current.name.c_str();
    } else {
      unsigned char type = DT_UNKNOWN;
      const BlockReader::Next next = level.reader.next(name, type);
      if (next == BlockReader::Next::FAILED) {
        unread.push_back({path, errno});
        stack.pop_back();
        continue;
      }
      if (next == BlockReader::Next::END) {
        stack.pop_back();
        continue;
      }
      if (isDots(name)) continue;
      current = Buffered{};
      typeEntry(level.reader.fd(), name, type, statEach, current);
    }
    DirWalkEntry entry;
    entry.parent = path;
    entry.name = name;
    entry.kind = current.kind;
    entry.stat = current.statted ? &current.st : nullptr;
    entry.statFailed = current.statFailed;
    const WalkStep step = visit(entry);
    if (step == WalkStep::STOP) return false;
    if (step != WalkStep::DESCEND || current.kind != FileKind::DIRECTORY) continue;

    int child = -1;
    if (!level.drained) {
      // O_NOFOLLOW: a directory swapped for a link after it was listed is not entered.
      child = ::openat(level.reader.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else {
      struct open_how how {};
      how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const std::string relative = childPath(path, level.prefixLength, name);
      for (int attempt = 0; attempt < 16; ++attempt) {
        child = static_cast<int>(::syscall(SYS_openat2, stack.front().reader.fd(), relative.c_str(), &how, sizeof how));
        if (child >= 0 || (errno != EINTR && errno != EAGAIN)) break;
      }
    }
    if (child < 0) {
      if (errno != ENOENT) unread.push_back({childPath(path, level.prefixLength, name), errno});
      continue;
    }
    if (enter && !enter(child)) {
      fdio::closeFd(child);
      continue;
    }
    const std::string childName(name);  // reading ahead below reuses the block `name` points into
    const std::size_t childPrefix = level.prefixLength + (level.prefixLength == 0 ? 0 : 1) + childName.size();
    if (!level.drained && stack.size() >= kHeldLevels) {
      // The rest of this level is read now and its descriptor let go.
      for (;;) {
        const char* more = nullptr;
        unsigned char type = DT_UNKNOWN;
        const BlockReader::Next next = level.reader.next(more, type);
        if (next == BlockReader::Next::FAILED) unread.push_back({path, errno});
        if (next != BlockReader::Next::ENTRY) break;
        if (isDots(more)) continue;
        Buffered item;
        item.name = more;
        typeEntry(level.reader.fd(), more, type, statEach, item);
        level.buffered.push_back(std::move(item));
      }
      level.reader.close();
      level.drained = true;
    }
    if (!path.empty()) path.push_back('/');
    path.append(childName);
    stack.push_back(Level{BlockReader(child), childPrefix, {}, 0, false});  // may move `level`
  }
  return true;
}

}  // namespace qm::pf
