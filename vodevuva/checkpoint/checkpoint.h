#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capability/workspace_services.h"
#include "foundation/thread_group.h"
#include "platform/append_file.h"
#include "platform/protected_folders.h"
#include "platform/strict_tree.h"

namespace qm {

// One regular file of a workspace as the walk found it.
struct WalkedFile {
  std::string path;        // relative, '/'-separated, UTF-8
  std::uint64_t size = 0;  // all ones when the size could not be read
  pf::FileStamp stamp;     // device and inode zero when unknown
  int mode = -1;           // permission bits; -1 when unknown
};

// One directory of a workspace (the root aside) as the walk found it.
struct WalkedFolder {
  std::string path;  // relative, '/'-separated, UTF-8
  int mode = -1;     // permission bits; -1 when unknown
};

// A directory or file a walk or snapshot could not read: what it holds is unknown, not absent.
struct UnreadPath {
  std::string path;  // relative, '/'-separated, UTF-8
  std::string reason;
};

struct WalkResult {
  std::vector<WalkedFile> files;  // sorted by path, byte-wise
  std::vector<WalkedFolder> folders;  // sorted by path, byte-wise
  bool clipped = false;           // more regular files than the limit
  bool failed = false;            // the root could not be read
  std::vector<UnreadPath> unread; // directories that could not be read, sorted by path
  // Entries a snapshot does not hold (links, special files, names that are not UTF-8), each as
  // a key that changes when the entry does; sorted. See detail::untrackedPath.
  std::vector<std::string> untracked;
  // Folders of the core's own state met in the tree: left out, and never restored into.
  std::vector<std::string> owned;
};

// The files of a workspace that snapshots, restores and change reports all agree on: regular
// files only (links are never followed or listed), without the top-level ".git", without the
// checkpoint store when it lies inside the workspace, and without the core's own temporaries (a
// restore's staging folder this process made or a journal in the store names, a file write's
// temporary this process is writing). What it does not hold is listed as untracked.
// The core's own folders (`protectedFolders`) are left out too; a root inside one fails.
// The tree is the workspace's root as the registry's door handed it out: nothing is looked up by
// the root's name.
WalkResult walkWorkspace(const pf::StrictTree& tree, const std::filesystem::path& storeRoot,
                         std::uint64_t maxFiles, const pf::ProtectedFolders* protectedFolders = nullptr);

// Automatic turn checkpoints and the ones asked for are kept apart, so a long run of turns can
// never push out a checkpoint someone made on purpose.
enum class CheckpointKind { TURN, USER };

// Snapshots of workspaces in <data>/checkpoints: one directory per checkpoint with its
// manifest.json and a blobs folder of the captured contents, named by their SHA-256.
class CheckpointService : public CheckpointCreator {
 public:
  struct Limits {
    std::uint64_t maxFiles = 5000;
    std::uint64_t maxFileBytes = 4194304;
    std::uint64_t maxTotalBytes = 268435456;
    std::uint64_t maxCheckpoints = 8;  // per workspace and kind
    // A snapshot not taken within this is given up with an error rather than hold the turn.
    std::chrono::milliseconds maxCreateTime{120000};
    // While the start's recovery has not ended, a creation, restore or change report waits this
    // long for it and is refused past that.
    std::chrono::milliseconds recoveryWait{5000};
  };
  // The service stops: a snapshot under way is given up at once; none starts afterwards; the
  // recovery ends at its next journal.
  void stop();
  static constexpr std::string_view kStoppedText = "Vodevuva 正在停止，checkpoint 创建已取消。";
  // A restore or a change report the stop ends before it began: nothing was changed.
  static constexpr std::string_view kStoppedBeforeRestoreText = "Vodevuva 正在停止，checkpoint 恢复未开始，工作区未被改动。";
  static constexpr std::string_view kStoppedBeforeReportText = "Vodevuva 正在停止，改动查看已取消。";
  static constexpr std::string_view kRecoveringText =
      "上次中断的 checkpoint 恢复仍在收尾，请稍后再试。";
  // From now until `recover` has run, creations, restores and change reports wait for it (see
  // Limits::recoveryWait): none of them sees a workspace an interrupted restore left half done,
  // nor is a creation's folder taken for one a crash cut off.
  void holdUntilRecovered();

  explicit CheckpointService(const std::filesystem::path& dataDir);
  CheckpointService(const std::filesystem::path& dataDir, Limits limits);
  ~CheckpointService() override;
  CheckpointService(const CheckpointService&) = delete;
  CheckpointService& operator=(const CheckpointService&) = delete;

  // The turn checkpoint of the guarded path.
  nlohmann::json create(const Workspace& workspace, const std::string& label) override {
    return create(workspace, label, CheckpointKind::TURN);
  }
  nlohmann::json create(const Workspace& workspace, const std::string& label, CheckpointKind kind);
  nlohmann::json restore(const Workspace& workspace, const std::string& checkpointId);
  nlohmann::json diff(const Workspace& workspace, const std::string& checkpointId) const;

  nlohmann::json loadManifest(const std::string& checkpointId) const;
  std::optional<std::string> latestId(const std::string& workspaceId) const;

  // Finishes or undoes a restore that a crash interrupted, once: its journal and staging folder
  // are gone afterwards, whatever could not be undone. Deletes what a crash left of a pruned
  // checkpoint. Called once at start-up, before any restore (see holdUntilRecovered), or the
  // recovery is cut short by `stop`. Returns a line per restore found,
  // for the log. A journal that names its folder only by path (an older release's) is acted on
  // only when that path is a root of `registered` and still leads to the folder registered.
  std::vector<std::string> recover(const std::vector<Workspace>& registered = {});

  const std::filesystem::path& root() const { return root_; }
  const Limits& limits() const { return limits_; }
  // Set once, before any snapshot: what lies in these folders is never captured or restored.
  void protect(const pf::ProtectedFolders* folders) { protected_ = folders; }
  // What a snapshot past Limits::maxCreateTime answers.
  std::string lateText() const;

  // Test hook, called before each change a restore makes to the workspace with the change's
  // number (from 1): FAIL makes that change fail; CRASH stops the restore where it stands,
  // with nothing undone, as if the process had died there.
  enum class Fault { NONE, FAIL, CRASH };
  void setRestoreFault(std::function<Fault(int step)> fault) { restoreFault_ = std::move(fault); }

 private:
  struct IndexEntry {
    std::string workspaceId;
    std::uint64_t sequence = 0;
    std::int64_t createdNs = 0;
    CheckpointKind kind = CheckpointKind::USER;
  };
  // What one workspace's last snapshot learned: the digest of each file under its stamp.
  struct HashCache {
    struct Item {
      pf::FileStamp stamp;
      std::string sha256;
    };
    std::unordered_map<std::string, Item> byPath;
  };

  std::shared_ptr<std::mutex> workspaceLock(const std::string& workspaceId) const;
  // Empty once no recovery is awaited; the refusal when it did not end in time.
  // Empty once the recovery has ended; else why the caller is refused (`stopped` at the stop).
  std::string awaitRecovery(std::string_view stopped) const;
  void refreshIndexLocked() const;  // indexMutex_ held
  void prune(const std::string& workspaceId, CheckpointKind kind);
  std::string cachedDigest(const std::string& workspaceId, const WalkedFile& file) const;
  nlohmann::json restoreLocked(const Workspace& workspace, const std::string& checkpointId);

  const std::filesystem::path root_;
  const Limits limits_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex recoveryMutex_;  // leaf
  mutable std::condition_variable recoveryEnded_;
  bool recovering_ = false;  // guarded by recoveryMutex_
  std::function<Fault(int)> restoreFault_;
  const pf::ProtectedFolders* protected_ = nullptr;

  mutable std::mutex locksMutex_;  // leaf
  mutable std::map<std::string, std::shared_ptr<std::mutex>> locks_;

  mutable std::mutex indexMutex_;  // leaf
  mutable std::map<std::string, IndexEntry> index_;
  std::uint64_t lastSequence_ = 0;  // the creation order, across workspaces

  mutable std::mutex cacheMutex_;  // leaf
  std::map<std::string, std::shared_ptr<const HashCache>> caches_;

  // Pruned checkpoints are renamed out of sight at once and deleted here, off the turn's path.
  ThreadGroup removals_{1};
};

class CapabilityRegistry;
class WorkspaceRegistry;
// create_checkpoint, show_changes and restore_checkpoint.
void registerCheckpointCapabilities(CapabilityRegistry& registry, WorkspaceRegistry& workspaces,
                                    CheckpointService& checkpoints);

namespace detail {
struct DiffOp {
  char kind;  // ' ', '-' or '+'
  const std::string* line;
};
std::vector<std::string> splitLines(const std::string& text);
std::vector<DiffOp> middleOps(const std::vector<std::string>& a, std::size_t a0, std::size_t a1,
                              const std::vector<std::string>& b, std::size_t b0, std::size_t b1);
// The unified text of one changed file; empty when no text is made.
std::string fileDiffText(const std::string& path, const std::string& before, const std::string& after);
// A manifest path that may be joined to a workspace root: relative, no empty, "." or ".."
// component, no NUL, not inside the top-level ".git".
bool safeRelativePath(const std::string& path);
}  // namespace detail

}  // namespace qm
