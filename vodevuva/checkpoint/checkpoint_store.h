#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/strict_tree.h"

// Helpers the checkpoint sources share; not for other subsystems.
namespace qm::detail {

// The failure object of every checkpoint operation: {"error": message}.
nlohmann::json failure(const std::string& message);

// Typed reads of manifest members that tolerate hand-edited or damaged values.
std::string textMember(const nlohmann::json& object, const char* key);
std::int64_t integerMember(const nlohmann::json& object, const char* key, std::int64_t fallback = 0);
bool flagMember(const nlohmann::json& object, const char* key);

// The SHA-256 of a regular file of the tree, read without following links; false when it
// cannot be opened or read.
bool hashTreeFile(const pf::StrictTree& tree, const std::string& relative, std::string& hex);
// The whole file, at most `limit` bytes (false beyond); without following links.
bool readTreeFile(const pf::StrictTree& tree, const std::string& relative, std::uint64_t limit, std::string& out,
                  pf::FileStamp* stamp = nullptr);

// A restore stages its contents in a folder of this name prefix at the workspace root.
inline constexpr std::string_view kStagingPrefix = ".vodevuva-restore-";

inline constexpr const char* kNotInWorkspace = "checkpoint 不属于该 workspace";

}  // namespace qm::detail
