#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <filesystem>
#include <functional>
#include <memory>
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
// cannot be opened or read, or when `keepGoing` says to stop (asked between pieces).
bool hashTreeFile(const pf::StrictTree& tree, const std::string& relative, std::string& hex,
                  const std::function<bool()>& keepGoing = {});
// The whole file, at most `limit` bytes (false beyond); without following links.
bool readTreeFile(const pf::StrictTree& tree, const std::string& relative, std::uint64_t limit, std::string& out,
                  pf::FileStamp* stamp = nullptr);

// The workspace's root through the registry's one door (identity checked, no link followed);
// null with `refusal` set to the failure object when the root is not the folder registered.
std::unique_ptr<pf::StrictTree> heldRoot(const Workspace& workspace, nlohmann::json& refusal);

// The permission bits a manifest entry records; -1 when it records none (older snapshots).
int recordedMode(const nlohmann::json& entry);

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
// Its journal in the store: restore-<id>.journal, the first line naming the staging folder.
inline constexpr std::string_view kJournalPrefix = "restore-";
inline constexpr std::string_view kJournalSuffix = ".journal";

// Staging folders of the restores running in this process, held from before the folder is made
// until it is gone.
void holdStaging(const std::string& name);
void releaseStaging(const std::string& name);
// The staging folders that interrupted restores' journals in the store name.
std::set<std::string> journaledStagings(const std::filesystem::path& storeRoot);
// A top-level folder name is a staging folder of ours (not a user's folder of the same shape).
bool isOwnStaging(const std::string& name, const std::set<std::string>& journaled);

// The key of an untracked entry: kind ("link", "other" or "name" for a name that is not
// UTF-8), the raw path and a link's target, hex-encoded; and the path back, as UTF-8.
std::string untrackedKey(const char* kind, const std::string& relative, const std::string& target);
std::string untrackedPath(const std::string& key);

// Where two walks of one tree differ: an entry that came, went or changed, named itself (never
// the next one in order); empty when they hold the same, or when either could not be read whole.
std::string firstDifference(const WalkResult& a, const WalkResult& b);

inline constexpr const char* kNotInWorkspace = "checkpoint 不属于该 workspace";

}  // namespace qm::detail
