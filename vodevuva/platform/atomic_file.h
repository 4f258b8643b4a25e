#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::pf {

// Replaces the file's content so that a crash at any point leaves either the old or the new
// content, never a mixture: a temporary file in the same directory is written and flushed to
// disk, renamed over the target, and the directory is flushed too. Missing parent directories
// are created with mode 0700; the file gets `mode`. On failure returns false and, when `error`
// is not null, describes the failure there; the target is then untouched and no temporary file
// is left. The temporary is named "<file>.tmp-" and 16 hex digits.
bool writeFileAtomic(const std::filesystem::path& file, std::string_view content,
                     unsigned mode = 0600, std::string* error = nullptr);

// The same replacement without flushing anything: a crash of this process still leaves the old
// or the new content, but the machine's may leave neither until flushFileSystemOf has returned.
// For many files written at once whose older copy is kept elsewhere until they are all flushed.
bool replaceFileUnflushed(const std::filesystem::path& file, std::string_view content, unsigned mode = 0600,
                          std::string* error = nullptr);

// Flushes everything written on the file system that holds `dir`, then `dir` itself: what
// replaceFileUnflushed wrote there is on disk once this returns true.
bool flushFileSystemOf(const std::filesystem::path& dir, std::string* error = nullptr);

// Removes the file and flushes its directory. A missing file counts as success.
bool removeFileDurable(const std::filesystem::path& file);

// Removes the temporaries writeFileAtomic leaves in `dir` when the process dies before its
// rename, for the files named in `names` only. It waits for writes in progress in that
// directory, so a live temporary is never taken. Returns how many were removed.
int removeStaleTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Takes group and world access from `dir` and from the regular files and folders among `names`
// in it, when they belong to this user; links are left alone. Returns a line per change, for the log.
std::vector<std::string> tightenPrivateModes(const std::filesystem::path& dir, const std::vector<std::string>& names);

}  // namespace qm::pf
