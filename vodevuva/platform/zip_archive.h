#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::pf {

// Zip archives read in-process. Nothing but zip is opened: any other format (a tar renamed to
// .zip, say) fails as unreadable.

enum class ArchiveEntryType { FILE, DIRECTORY, SYMLINK, HARDLINK, OTHER };

struct ArchiveEntry {
  std::string name;  // the archive's own spelling of the entry's path
  ArchiveEntryType type = ArchiveEntryType::OTHER;
  bool executable = false;  // any execute bit set in the stored mode
};

// Entry names are read as UTF-8: an entry whose name is not valid UTF-8 fails the call, so no
// entry is ever passed over for its name. The error is then exactly this text:
inline constexpr const char* kZipNameNotUtf8 = "entry name is not UTF-8";

// Reads every entry's header in archive order; `visit` returns false to stop early. False with
// the library's reason in `error` when the archive cannot be opened or a header cannot be read.
bool listZip(const std::filesystem::path& archive, const std::function<bool(const ArchiveEntry&)>& visit,
             std::string* error);

struct ZipExtractLimits {
  // Bytes written for all files together; a small archive can inflate without bound.
  std::uint64_t maxTotalBytes = std::uint64_t{2} << 30;
  // Folders an entry's path may pass through, its own name included; every deeper folder
  // would be one more for whoever walks the tree afterwards.
  std::size_t maxDepth = 64;
  // Asked between entries and blocks: true ends the extraction, failed ("stopped").
  std::function<bool()> stopped;
  // For what only this user's core uses: folders 0700, files 0700 or 0600 from the start.
  bool ownerOnly = false;
};

// Unpacks into `dest`, an existing empty directory. `relativeName` turns an entry's name into
// its '/'-separated path below `dest` (empty: skip the entry). Only regular files and
// directories are made; a link or any other type, an absolute path, a ".." piece, a name that
// already exists as a file, a path deeper than the limit, or an entry that would pass the size
// limit fails the whole extraction.
// Files get 0755 when the stored mode has an execute bit, 0644 otherwise, directories 0755
// (0700, 0700, 0600 with `ownerOnly`):
// owners and set-id bits are never restored. Nothing is ever followed through a link.
bool extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                const std::function<std::string(const std::string&)>& relativeName, const ZipExtractLimits& limits,
                std::string* error);

// The same into the open directory `destDir` (left open; nothing above it is looked up).
bool extractZipInto(const std::filesystem::path& archive, int destDir,
                    const std::function<std::string(const std::string&)>& relativeName, const ZipExtractLimits& limits,
                    std::string* error);

// The first `maxBytes` bytes of the regular-file entry spelled exactly `name` (the archive's own
// spelling), as `tar -xOf` with a capped reader would give them; `*cut` says more followed.
// False with the reason when the archive cannot be read or holds no such file entry.
bool readZipEntry(const std::filesystem::path& archive, const std::string& name, std::size_t maxBytes,
                  std::string* out, bool* cut, std::string* error);

}  // namespace qm::pf
