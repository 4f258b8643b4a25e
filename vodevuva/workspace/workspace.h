#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/workspace_services.h"
#include "foundation/state_file.h"
#include "platform/protected_folders.h"

namespace qm {

// "READ_ONLY", "READ_WRITE", "EXECUTE" or "FULL".
const char* toString(WorkspacePermission permission);
// The level whose name equals the text exactly; anything else is READ_ONLY.
WorkspacePermission parsePermission(const std::string& text);

// The refusal of a path that leads out of its workspace, or into the core's own state.
inline constexpr const char* kPathEscape = "路径逃逸出工作区，已拒绝。";

// The refusal of a workspace id holding a NUL.
inline constexpr const char* kNulInWorkspace = "workspace 不能包含 NUL 字符";

// {"hostPath", "id", "label", "permission"}.
nlohmann::json toJson(const Workspace& workspace);

struct ResolvedPath {
  bool ok = false;
  std::filesystem::path path;  // absolute, normal form
  std::string relative;        // '/'-separated from the workspace root, "" for the root
  std::string error;
  std::filesystem::path root;  // the workspace directory the path was confined to
  // That directory, opened and verified to be the registered one.
  std::shared_ptr<const pf::fdio::UniqueFd> rootDir;
};

// The refusal of a workspace whose root is no longer the folder that was registered.
std::string swappedRootText(const Workspace& workspace);
// The refusal of a workspace whose root is gone from its registered path.
std::string rootGoneText(const Workspace& workspace);

// The one door to a workspace's root: opened (O_PATH) where it really lay, without following a
// link on the way, and confirmed by device and inode to be the folder the record identifies.
// Null with the refusal text when it is not, or when the record identifies no folder (its root
// was missing when it was registered or loaded). `missing` (may be null) is set when nothing at
// all lies at the registered path any more.
std::shared_ptr<const pf::fdio::UniqueFd> openRegisteredRoot(const Workspace& workspace, std::string* refusal,
                                                             bool* missing = nullptr);
// Records what the root is now, reached as the user named it (links included): from then on
// only that folder is this workspace. False when nothing can be opened there.
bool identifyRoot(Workspace& workspace);

// The workspaces of this device with their permission levels, mirrored into workspaces.json.
class WorkspaceRegistry : public WorkspaceLookup {
 public:
  enum class PathMode { MUST_EXIST = 0, PARENT_MUST_EXIST = 1, UNCHECKED = 2 };

  struct AddResult {
    bool ok = false;
    Workspace workspace;
    std::string error;
  };

  // What lies in `protectedFolders` (the core's own state) is out of every workspace.
  explicit WorkspaceRegistry(const std::filesystem::path& dataDir, const pf::ProtectedFolders* protectedFolders = nullptr);
  WorkspaceRegistry(const WorkspaceRegistry&) = delete;
  WorkspaceRegistry& operator=(const WorkspaceRegistry&) = delete;

  // Through the state-file door: a file that cannot be read is left, and every change is refused
  // (with `unreadable()`) until it can be; a damaged one is set aside (`setAside()` names it).
  // Each later call reads it again only once it changed (identity, size, times) since.
  void load();
  std::vector<Workspace> list() const;
  // Empty, or why the list cannot be read (read again first, so a mended file is taken).
  std::string unreadable() const;
  // Where a damaged list was moved at load; empty when none was.
  std::filesystem::path setAside() const;
  // One text per workspace whose permission in the file names no level this version knows: it
  // is served as READ_ONLY and its value kept as written. Empty when there are none.
  std::vector<std::string> permissionsNotUnderstood() const;
  // The record carries the root's identity whenever its folder exists (one missing at load is
  // identified here, when it has come), for `openRegisteredRoot`.
  std::optional<Workspace> find(const std::string& id) const override;
  bool empty() const;
  AddResult add(const std::string& hostPath, const std::string& label, WorkspacePermission permission);
  // False with `error` empty for an unknown id; with `error` set when the change was refused or
  // not written (nothing changed then, in memory or on disk).
  bool remove(const std::string& id, std::string* error = nullptr);
  bool setPermission(const std::string& id, WorkspacePermission permission, std::string* error = nullptr);

  ResolvedPath resolve(const std::string& workspaceId, const std::string& relativePath, PathMode mode) const;
  std::string checkPermission(const Workspace& workspace, WorkspacePermission needed) const override;
  // The workspace's root, opened (O_PATH) without following a link and confirmed to be the
  // folder registered, by device and inode; null with the refusal text when it is not.
  // `missing` (may be null) is set when nothing at all lies at its path any more.
  std::shared_ptr<const pf::fdio::UniqueFd> openRoot(const std::string& workspaceId, std::string* refusal,
                                                     bool* missing = nullptr) const;

  const std::filesystem::path& file() const { return file_; }
  // For confining each access to a resolved path the way `resolve` judged it; may be null.
  const pf::ProtectedFolders* protectedFolders() const { return protected_; }

 private:
  bool persist(std::string* error) const;  // caller holds mutex_
  void loadLocked() const;  // caller holds mutex_; a reread while unreadable is no change
  bool writableLocked(std::string* error) const;  // caller holds mutex_
  void freshLocked() const;  // caller holds mutex_: loads again when the file changed since it was seen

  std::filesystem::path file_;
  const pf::ProtectedFolders* protected_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::vector<Workspace> workspaces_;  // a root missing at load is identified when first used
  mutable std::vector<nlohmann::json> foreign_;  // entries not understood: written back as they were
  mutable std::string unreadable_;             // the refusal while the list cannot be read
  mutable std::filesystem::path setAside_;
  mutable FileSeen seen_;  // the file as it was last read or written
};

// Absolute and lexically normal, without a trailing separator; false when examining the
// existing leading part of the path fails for a reason other than absence.
bool normalHostPath(const std::filesystem::path& input, std::filesystem::path& out);

}  // namespace qm
