#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"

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

// The system's text for an errno value.
std::string reasonText(int error);

// Paths a snapshot could not read: nothing at or below them is compared, replaced or deleted.
class UnreadSet {
 public:
  void add(const std::string& path) { paths_.insert(path); }
  bool empty() const { return paths_.empty(); }
  // The path is one of them or lies below one.
  bool covers(const std::string& path) const;
  const std::set<std::string>& paths() const { return paths_; }

 private:
  std::set<std::string> paths_;
};

// [{"path", "reason"}], in the given order.
nlohmann::json unreadJson(const std::vector<UnreadPath>& unread);
// The first few paths with their reasons, for a warning.
std::string unreadSummary(const std::vector<UnreadPath>& unread);

// A restore stages its contents in a folder of this name prefix at the workspace root.
inline constexpr std::string_view kStagingPrefix = ".vodevuva-restore-";

inline constexpr const char* kNotInWorkspace = "checkpoint 不属于该 workspace";

}  // namespace qm::detail
