/*
 * Reads zip archives through libarchive in one forward pass over their headers, to list entries,
 * unpack them below a folder, or load one into memory. The public functions share the same path: a
 * UTF-8 locale is set for the thread, a fresh reader is opened, and each header goes through
 * describe, whose refusal ends the call. Unpacking then turns the entry's name into checked pieces
 * and walks them by descriptor from the destination, so no full path is resolved again. Failures
 * return false with text in the optional error; whatever was unpacked before a failure stays on
 * disk.
 */
#include "platform/zip_archive.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "platform/fd_io.h"

namespace qm::pf {

namespace {

using fdio::UniqueFd;

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;



// The library's text belongs to the reader, so it is copied into the result before the reader can
// be freed.
std::string libraryError(archive* a, const char* what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text ? text : "unknown error");
}

// Zip names are converted to the thread's locale as headers are read; under the plain C locale
// every non-ASCII name fails and comes back without a name. Read under a UTF-8 locale, a name
// flagged as UTF-8 arrives as it is; one that is not valid UTF-8 is refused (see describe).
class Utf8Names {
 public:
  Utf8Names() {
    // Made once and kept for the life of the process, shared by all threads. If it cannot be made,
    // the thread's locale stays as it was and the destructor has nothing to restore.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  // uselocale acts on the calling thread alone, so the object must end on the thread that made it.
  // Callers declare it before the Reader, so the locale outlasts the reader.
  ~Utf8Names() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = nullptr;
};

Reader openZip(const std::filesystem::path& path, std::string* error) {
  Reader a(archive_read_new());
  if (!a) {
    setError(error, "out of memory");
    return nullptr;
  }
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    setError(error, libraryError(a.get(), "cannot open archive"));
    return nullptr;
  }
  return a;
}

// False when the entry's name cannot be read as UTF-8: such an entry is refused, never skipped.
bool describe(archive_entry* e, ArchiveEntry& out, std::string* error) {
  // listZip reuses one entry for the whole pass, so fields of the previous header must be cleared
  // here.
  out = ArchiveEntry{};
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) {
    setError(error, kZipNameNotUtf8);
    return false;
  }
  out.name = name;
  const mode_t type = archive_entry_filetype(e);
  // Tested before the file type, because a hard link can also carry a regular file's type and
  // would then pass as FILE.
  if (archive_entry_hardlink(e) != nullptr)
    out.type = ArchiveEntryType::HARDLINK;
  else if (type == AE_IFREG)
    out.type = ArchiveEntryType::FILE;
  else if (type == AE_IFDIR)
    out.type = ArchiveEntryType::DIRECTORY;
  else if (type == AE_IFLNK)
    out.type = ArchiveEntryType::SYMLINK;
  else
    out.type = ArchiveEntryType::OTHER;
  // One execute bit is enough, whoever it is for: 0744 & 0111 leaves 0100 and counts, 0644 & 0111
  // leaves 0.
  out.executable = (archive_entry_perm(e) & 0111) != 0;
  return true;
}

// Pieces of a relative path with empty and "." pieces dropped; false for an absolute path or a
// ".." piece.
bool splitRelative(const std::string& relative, std::vector<std::string>& pieces) {
  // "a/./b//c" gives a, b, c, and "." gives true with no pieces. On false, pieces may already hold
  // those before the "..".
  if (relative.empty() || relative.front() == '/') return false;
  std::size_t start = 0;
  // With "a/" the second round starts at 2, equal to the size, and yields an empty piece that is
  // dropped; the next start of 3 ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string piece = relative.substr(start, end - start);
    if (piece == "..") return false;
    if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return true;
}

// Opens (making when missing) each directory piece below `root`; -1 with errno on failure.
int openDirectories(int root, const std::vector<std::string>& pieces, std::size_t count, mode_t mode) {
  // A duplicate, so the loop can close each level without closing the caller's root. A count of 0
  // returns this duplicate, and the caller owns the result either way.
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (std::size_t i = 0; i < count && dir >= 0; ++i) {
    // EEXIST also covers a file or a link of that name; the openat below refuses both. The mode
    // applies just to folders made here, not to ones already present.
    if (::mkdirat(dir, pieces[i].c_str(), mode) != 0 && errno != EEXIST) {
      const int saved = errno;
      ::close(dir);
      errno = saved;
      return -1;
    }
    const int next = ::openat(dir, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, and callers build their message from it.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  return dir;
}


}  // namespace

// A visit that returns false ends the pass early, which still counts as success.
bool listZip(const std::filesystem::path& archivePath, const std::function<bool(const ArchiveEntry&)>& visit,
             std::string* error) {
  const Utf8Names utf8;
  Reader a = openZip(archivePath, error);
  if (!a) return false;
  archive_entry* e = nullptr;
  ArchiveEntry entry;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      setError(error, libraryError(a.get(), "cannot read archive"));
      return false;
    }
    if (!describe(e, entry, error)) return false;
    if (!visit(entry)) return true;
  }
}

bool extractZip(const std::filesystem::path& archivePath, const std::filesystem::path& dest,
                const std::function<std::string(const std::string&)>& relativeName, const ZipExtractLimits& limits,
                std::string* error) {
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    setError(error, std::string("cannot open destination: ") + std::strerror(errno));
    return false;
  }
  return extractZipInto(archivePath, root.get(), relativeName, limits, error);
}

bool extractZipInto(const std::filesystem::path& archivePath, int destDir,
                    const std::function<std::string(const std::string&)>& relativeName, const ZipExtractLimits& limits,
                    std::string* error) {
  const Utf8Names utf8;
  Reader a = openZip(archivePath, error);
  if (!a) return false;
  // The caller keeps ownership of destDir; this duplicate is what gets closed on return.
  UniqueFd root(::fcntl(destDir, F_DUPFD_CLOEXEC, 0));
  if (root.get() < 0) {
    setError(error, std::string("cannot open destination: ") + std::strerror(errno));
    return false;
  }
  // Asked before each header and each block of data, so a stop takes effect within a large entry
  // too. Without a callback it never stops.
  auto stopped = [&] {
    if (!limits.stopped || !limits.stopped()) return false;
    setError(error, "stopped");
    return true;
  };
  // Counts bytes as they are unpacked, over all entries together, rather than relying on sizes
  // stated in headers.
  std::uint64_t total = 0;
  std::vector<char> buffer(65536);
  archive_entry* e = nullptr;
  for (;;) {
    if (stopped()) return false;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      setError(error, libraryError(a.get(), "cannot read archive"));
      return false;
    }
    ArchiveEntry entry;
    if (!describe(e, entry, error)) return false;
    if (entry.type != ArchiveEntryType::FILE && entry.type != ArchiveEntryType::DIRECTORY) {
      setError(error, "entry is neither a file nor a directory: " + entry.name);
      return false;
    }
    const std::string relative = relativeName(entry.name);
    // An empty answer from relativeName means skip this entry; reading the next header passes over
    // its data.
    if (relative.empty()) continue;
    std::vector<std::string> pieces;
    if (!splitRelative(relative, pieces)) {
      setError(error, "unsafe entry name: " + entry.name);
      return false;
    }
    // A name such as "./" stands for the destination itself, which is already open.
    if (pieces.empty()) continue;
    // A file's own name counts as a piece: with maxDepth 2, "a/b" passes and "a/b/c" is refused.
    if (pieces.size() > limits.maxDepth) {
      setError(error, "an entry nests deeper than " + std::to_string(limits.maxDepth) + " folders");
      return false;
    }
    const bool isDir = entry.type == ArchiveEntryType::DIRECTORY;
    // For a file the last piece is left out: "a/b/c.txt" opens a and b, and c.txt is created in b
    // below. For a directory entry every piece is made.
    UniqueFd parent(openDirectories(root.get(), pieces, isDir ? pieces.size() : pieces.size() - 1,
                                    limits.ownerOnly ? 0700 : 0755));
    if (parent.get() < 0) {
      setError(error, "cannot create directory for " + entry.name + ": " + std::strerror(errno));
      return false;
    }
    if (isDir) continue;
    // O_EXCL makes an existing file, or a second entry mapped to the same name, fail the call
    // instead of being overwritten. Repeated directory entries are accepted.
    UniqueFd out(::openat(parent.get(), pieces.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    limits.ownerOnly ? (entry.executable ? 0700 : 0600) : (entry.executable ? 0755 : 0644)));
    if (out.get() < 0) {
      setError(error, "cannot create " + entry.name + ": " + std::strerror(errno));
      return false;
    }
    for (;;) {
      if (stopped()) return false;
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        setError(error, libraryError(a.get(), "cannot read entry"));
        return false;
      }
      total += static_cast<std::uint64_t>(n);
      // Checked before the write, so the block that passes the limit never reaches the disk; a
      // total exactly at the limit is allowed.
      if (total > limits.maxTotalBytes) {
        setError(error, "archive unpacks to more than the limit");
        return false;
      }
      if (!fdio::writeFully(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        setError(error, "cannot write " + entry.name + ": " + std::strerror(errno));
        return false;
      }
    }
    // Closed by hand because a write error may be reported only at close; release keeps UniqueFd
    // from closing the descriptor a second time.
    if (::close(out.release()) != 0) {
      setError(error, "cannot write " + entry.name + ": " + std::strerror(errno));
      return false;
    }
  }
}

// The first regular file with exactly this name wins. Headers before it are described too, so an
// unreadable name ahead of it fails the call. On a read error, out keeps the bytes read so far.
bool readZipEntry(const std::filesystem::path& archivePath, const std::string& name, std::size_t maxBytes,
                  std::string* out, bool* cut, std::string* error) {
  out->clear();
  if (cut) *cut = false;
  const Utf8Names utf8;
  Reader a = openZip(archivePath, error);
  if (!a) return false;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      setError(error, "no such entry: " + name);
      return false;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      setError(error, libraryError(a.get(), "cannot read archive"));
      return false;
    }
    ArchiveEntry entry;
    if (!describe(e, entry, error)) return false;
    if (entry.name != name || entry.type != ArchiveEntryType::FILE) continue;
    char buffer[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n == 0) return true;
      if (n < 0) {
        setError(error, libraryError(a.get(), "cannot read entry"));
        return false;
      }
      // Cannot wrap, since out never grows past maxBytes. With maxBytes 100000 and 65536 bytes
      // held, room is 34464: a block of 40000 is trimmed to that and sets cut. An entry of exactly
      // maxBytes ends on the next read with cut still false.
      const std::size_t room = maxBytes - out->size();
      const std::size_t got = static_cast<std::size_t>(n);
      out->append(buffer, std::min(room, got));
      // Past the cap nothing more is kept, so a huge entry costs no memory.
      if (got > room) {
        if (cut) *cut = true;
        return true;
      }
    }
  }
}

}  // namespace qm::pf
