#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_store.h"
#include "platform/strict_tree.h"

// What a restore and the start's recovery of an interrupted one share; not for other subsystems.
namespace qm::detail {

// One change made to the workspace, in the form the journal keeps it.
struct RestoreOp {
  std::string kind;  // "aside", "mkdir", "rmdir", "place", "mode"
  std::string path;
  std::string staged;  // aside: the backup's name; place: the staged file's name
  std::uint64_t device = 0, inode = 0;
  std::string sha256 = {};  // place: the content put there
  int mode = -1;            // mode: the folder's mode to set, and the one it had
  int previousMode = -1;

  nlohmann::json toJson() const {
    nlohmann::json j{{"op", kind}, {"path", path}};
    if (!staged.empty()) j["staged"] = staged;
    if (kind == "place") {
      j["device"] = device;
      j["inode"] = inode;
      j["sha256"] = sha256;
    }
    if (kind == "mode") {
      j["mode"] = mode;
      j["previousMode"] = previousMode;
    }
    return j;
  }
  static bool fromJson(const nlohmann::json& j, RestoreOp& op) {
    op.kind = textMember(j, "op");
    op.path = textMember(j, "path");
    op.staged = textMember(j, "staged");
    op.device = static_cast<std::uint64_t>(integerMember(j, "device"));
    op.inode = static_cast<std::uint64_t>(integerMember(j, "inode"));
    op.sha256 = textMember(j, "sha256");
    op.mode = static_cast<int>(integerMember(j, "mode", -1));
    op.previousMode = static_cast<int>(integerMember(j, "previousMode", -1));
    if (!safeRelativePath(op.path)) return false;
    if (op.kind == "mode") return op.previousMode >= 0 && op.previousMode <= 0777;
    if (op.staged.find('/') != std::string::npos || op.staged == "." || op.staged == "..") return false;
    if ((op.kind == "aside" || op.kind == "place") && op.staged.empty()) return false;
    return op.kind == "aside" || op.kind == "mkdir" || op.kind == "rmdir" || op.kind == "place";
  }
};

// One path is the other or lies below it.
bool related(const std::string& a, const std::string& b);

// Takes changes back, newest first, each only while the workspace holds what the restore left
// there. An announced change that was never made leaves nothing to take back. The backups that
// could not go back stay in the staging folder and are listed in `kept` (path, backup name).
// With `waiting`, a change whose way is blocked now, and every older one on a related path, is
// not given up but handed back there, in order, for another try.
// True when the workspace is as it was before the restore, apart from what waits.
bool undoAll(const pf::StrictTree& tree, const std::string& staging, const std::vector<RestoreOp>& done,
             std::vector<std::pair<std::string, std::string>>& kept, std::vector<RestoreOp>* waiting = nullptr);

// Moves the backups that could not go back out of the staging folder into a folder of their
// own at the workspace root and removes the staging folder; a line for the log, if any.
std::string keepAndClear(const pf::StrictTree& tree, const std::string& staging,
                         const std::vector<std::pair<std::string, std::string>>& kept);

std::string parentOf(const std::string& path);

// Removes the directories left empty by a deletion, upward, never the root nor a folder the
// snapshot has.
void removeEmptied(const pf::StrictTree& tree, std::string dir, const std::set<std::string>& kept);

// The folders a snapshot records, with their modes (-1: none recorded); nothing for older
// snapshots, which record none. False when the list is damaged.
bool snapshotFolders(const nlohmann::json& manifest, const UnreadSet& unread,
                     std::optional<std::map<std::string, int>>& folders);
std::set<std::string> folderNames(const std::optional<std::map<std::string, int>>& folders);

}  // namespace qm::detail
