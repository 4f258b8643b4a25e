#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/subprocess.h"
#include "foundation/world_slots.h"
#include "platform/fd_io.h"

namespace qm {

class WorkspaceRegistry;

namespace detail {

struct GitPlace;

// The git runs of one service, which its stop ends: each run's control is held while it runs.
class GitRuns {
 public:
  // The control of one more run; null once stopped (the run does not start).
  std::shared_ptr<ProcessControl> begin();
  void end(const std::shared_ptr<ProcessControl>& control);
  // Ends the runs under way and refuses every later one.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::set<std::shared_ptr<ProcessControl>> live_;
};

}  // namespace detail

// Where a lease stands: a creation or removal under way is written down before its git runs, so
// that what a killed one left is known by the next start.
enum class LeaseState { READY, CREATING, REMOVING };

// One leased git worktree, registered as a workspace of its own.
struct WorktreeLease {
  std::string id;               // "wt_" and 8 of [0-9a-z]
  std::string workspaceId;      // the tree's own workspace
  std::string sourceWorkspace;  // the workspace it was derived from
  std::string branch;           // "quenmark/" + id
  std::string owner;            // recorded only
  std::filesystem::path path;   // <dataDir>/worktrees/<id>
  std::int64_t createdAtMs = 0;
  std::int64_t expiresAtMs = 0;  // 0 or less: never expires
  LeaseState state = LeaseState::READY;

  // The seven members agents see; the path stays private.
  nlohmann::json toJson() const;
};

// Leased git worktrees of workspaces, recorded in <dataDir>/worktrees.json. No thread of its
// own: git runs on the caller's thread, never under the service's lock.
class WorktreeService {
 public:
  struct Limits {
    std::uint64_t maxWorktrees = 8;
    std::int64_t defaultLeaseMs = 3600000;
  };

  struct CreateResult {
    bool ok = false;
    std::string error;
    WorktreeLease lease;
  };

  struct RemoveResult {
    bool ok = false;
    std::string error;
    bool hadUncommittedChanges = false;
  };

  WorktreeService(std::filesystem::path dataDir, WorkspaceRegistry& registry, Limits limits);
  WorktreeService(std::filesystem::path dataDir, WorkspaceRegistry& registry);
  WorktreeService(const WorktreeService&) = delete;
  WorktreeService& operator=(const WorktreeService&) = delete;

  // The leases agents see: not a creation still under way (nor one a killed core left).
  std::vector<WorktreeLease> list() const;
  std::optional<WorktreeLease> find(const std::string& id) const;
  // `slot`: the world slot the caller holds for it; null: one of its own, or false.
  static bool isGitRepository(const std::filesystem::path& dir, WorldSlots::Held slot = nullptr);

  CreateResult create(const std::string& sourceWorkspaceId, const std::string& owner, std::int64_t leaseMs);
  // Without force, uncommitted changes, commits only the lease's branch holds, and a tree whose
  // state cannot be read all refuse; nothing is changed then.
  RemoveResult remove(const std::string& id, bool force);
  // Removes the expired leases whose trees hold no work; the others stay and are logged. Ends
  // early, and its git run under way with it, once `stop` is called.
  int reclaimExpired(std::int64_t nowMs);
  // Takes apart what creations and removals a killed or stopped core left half done, as the
  // ledger names them (the tree, its registration in the source repository, its branch, its
  // workspace); nothing the ledger does not name. A record stays while something it names stays.
  // Ends early at `stop`. Returns the records settled.
  int reclaimInterrupted();
  // Every git run under way ends at once and none starts afterwards.
  void stop() { runs_.stop(); }
  // Through the state-file door: a ledger that cannot be read is left, and every creation and
  // removal is refused (with `unreadable()`) until it can be; a damaged one is set aside.
  void load();
  std::string unreadable() const;
  // A creation's record that is no lease yet: under way, or what it made waits to be taken
  // apart, at the next creation (`retried`: it failed in this run) or else at the next start.
  struct Unfinished {
    WorktreeLease record;
    bool underWay = false;
    bool retried = false;
  };
  // The leases, or nothing with `refusal` while the ledger cannot be read (read again first).
  // `unfinished`, when given, gets the records of creations that are no lease.
  std::optional<std::vector<WorktreeLease>> listReadable(std::string* refusal,
                                                         std::vector<Unfinished>* unfinished = nullptr);

  const std::filesystem::path& ledgerPath() const { return ledgerPath_; }
  const std::filesystem::path& worktreeRoot() const { return root_; }

 private:
  bool persist(std::string* error) const;  // caller holds mutex_
  void loadLocked();                        // caller holds mutex_
  bool writableLocked(std::string* error);  // caller holds mutex_
  // Why a ledger element may not drive deletions; empty when it may.
  std::string ledgerFault(const WorktreeLease& lease) const;
  // The lease's record: set to `state`, or dropped (nullopt), and the ledger written. False when
  // the ledger could not be written (the record on disk is then as before).
  bool rewrite(const std::string& id, std::optional<LeaseState> state, std::string* error);
  // Removes the tree, its registration in the source repository (`atSource`, null: none to
  // reach) and its branch; `initializing`: a creation's, which git may still hold locked.
  // Returns what stays.
  std::vector<std::string> takeApart(const WorktreeLease& lease, const detail::GitPlace* atSource, bool initializing);
  // Undoes what a creation did, and drops its record once nothing of it stays. Empty when all
  // went; else what stays.
  std::string undoCreation(const WorktreeLease& lease, const detail::GitPlace* atSource);
  // Undoes a creation no run of this process works on, in a world slot of its own and in the
  // source repository only as the registry holds it. Nothing when it was not tried (another
  // works on it, or no slot is free: `busy` says why); else what stays, empty when all went.
  std::optional<std::string> undoLeftCreation(const WorktreeLease& lease, std::string* busy);
  // The creations of this run whose undo left something are tried again, at the next creation.
  void retryLeftUndos();
  bool gitRepository(const std::filesystem::path& dir, WorldSlots::Held slot);

  std::filesystem::path ledgerPath_;
  std::filesystem::path root_;  // absolute
  WorkspaceRegistry& registry_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<WorktreeLease> leases_;  // CREATING ones count against the limit
  std::set<std::string> inFlight_;      // creations of this process under way
  std::vector<nlohmann::json> foreign_;  // ledger elements not understood: written back as they were
  std::string unreadable_;      // the refusal while the ledger cannot be read
  std::set<std::string> removing_;  // leases a removal works on now
  std::set<std::string> undoLeft_;  // failed creations of this run whose undo left something
  detail::GitRuns runs_;
};

namespace detail {

// Where one git run works, and the only places it may write.
struct GitPlace {
  std::filesystem::path workTree;   // the run's directory and GIT_WORK_TREE
  std::filesystem::path gitDir;     // GIT_DIR
  std::filesystem::path commonDir;  // GIT_COMMON_DIR; empty: the same as gitDir
  std::vector<std::filesystem::path> writable;
  // Shown read-only besides the tree and the system (the other leases, which git's bookkeeping
  // must see to keep them).
  std::vector<std::filesystem::path> readable;
  // The source repository's top level as the registry verified it (O_PATH), or null. The run
  // shows it and its ".git" by this descriptor, never by name, and is refused when the folder no
  // longer lies where `commonDir` (or `gitDir`) names its ".git".
  std::shared_ptr<const pf::fdio::UniqueFd> source;
  // The world slot one operation holds for all its runs, so that none is refused halfway (nor
  // the undo of what it did); null: each run takes a slot of its own.
  WorldSlots::Held slot;

  // The top level of a repository: its own ".git", writes only inside `dir`.
  static GitPlace repository(const std::filesystem::path& dir);
  // The same for a source root the registry opened and verified, found where it lies now.
  static GitPlace repository(std::shared_ptr<const pf::fdio::UniqueFd> held, const std::filesystem::path& dir);
};

// Runs git with the arguments at `place`, on that repository only (never one found further up,
// nor one a ".git" or "commondir" file names). The kernel confines the run: it writes only
// beneath `place.writable` and a temporary folder of its own. Hooks, fsmonitor, filter drivers
// and transports are switched off through the environment (which is otherwise only the
// allowlisted variables), so a repository an agent may write cannot make git start a program of
// its choosing.
// With `runs`, the run is one of theirs: their stop ends it, and after it none starts.
ProcessResult runGit(const GitPlace& place, const std::vector<std::string>& args, std::uint32_t timeoutMs,
                     GitRuns* runs = nullptr);
ProcessResult runGit(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     std::uint32_t timeoutMs);

// One message for a failed git run: context, "：" and the trimmed error output cut to 400 bytes.
std::string gitError(const ProcessResult& result, const std::string& context);

}  // namespace detail

}  // namespace qm
