#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::apps {

// Archives hold at most this many named entries.
inline constexpr std::size_t kMaxArchiveEntries = 50000;

// An entry name with trailing CRs dropped, backslashes made slashes and leading "./" removed.
std::string normalizeArchiveName(std::string name);

// Why a normalised, non-empty entry name may not be unpacked: empty when it may.
// Absolute names, drive prefixes, ".." pieces and names starting with '-' are refused.
std::string unsafeEntryName(std::string_view name);

// Every entry of the zip is checked, none skipped: names, count and types (regular files and
// directories only). False with the fixed message in `error` otherwise.
bool safeArchiveEntries(const std::filesystem::path& archive, std::string* error);

// The archive's own spelling of the one entry that is `manifestName` at the top level or one
// folder down. Empty when none (error untouched), when several (error set) or when the archive
// cannot be listed (error set).
std::optional<std::string> manifestEntry(const std::filesystem::path& archive, const std::string& manifestName,
                                         std::string* error);

// The folder whose root holds `manifestName` as a regular file: `unpacked` itself, else the
// first of its folders by name; empty when none.
std::filesystem::path locatePayload(const std::filesystem::path& unpacked, const std::string& manifestName);

// True when `candidate` lies strictly inside `root`, both taken lexically.
bool containedBy(const std::filesystem::path& candidate, const std::filesystem::path& root);

// The whole file; empty when it cannot be opened.
std::string readFile(const std::filesystem::path& file);

}  // namespace qm::apps
