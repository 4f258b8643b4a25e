#pragma once
#include <filesystem>
#include <system_error>

namespace qm::pf {

// Exchanges two existing paths in one step (renameat2 RENAME_EXCHANGE), so a crash leaves either
// both as they were or both swapped. Where the file system cannot exchange, three renames
// through `spare` (which must not exist) stand in, and a failure midway undoes the ones done.
std::error_code exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b,
                              const std::filesystem::path& spare);

}  // namespace qm::pf
