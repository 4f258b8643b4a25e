#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::pf {

// Replaces the file's content so that a crash at any point leaves either the old or the new
// content, never a mixture: a temporary file in the same directory is written and flushed to
// disk, renamed over the target, and the directory is flushed too. Missing parent directories
// are created with mode 0700; the file gets `mode`. On failure returns false and, when `error`
// is not null, describes the failure there; the target is then untouched.
bool writeFileAtomic(const std::filesystem::path& file, std::string_view content,
                     unsigned mode = 0600, std::string* error = nullptr);

// Removes the file and flushes its directory. A missing file counts as success.
bool removeFileDurable(const std::filesystem::path& file);

}  // namespace qm::pf
