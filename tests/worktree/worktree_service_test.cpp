/*
 * Drives WorktreeService against real git repositories in a temporary directory: making a lease,
 * removing it, reclaiming expired or interrupted ones, and keeping the JSON ledger in step. A
 * typical test registers the fixture's repository as a workspace, builds a service over the shared
 * data directory, and compares places that must agree: the lease list, the workspace registry, the
 * ledger file, and git's branches and worktrees. A restart is played by building another service
 * on the same directory and registry, so leases pass between the two through the ledger. A
 * hand-made ledger has to be written before service() is called, because load() runs there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "foundation/clock.h"
#include "foundation/text.h"
#include "foundation/world_slots.h"
#include "platform/confined_world.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "platform/protected_folders.h"
#include "workspace/terminal.h"
#include "worktree_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// RemoveTable matches this as a prefix and the hooks test compares it whole, so a changed wording
// in the service has to be changed here as well.
const char* const kDirty = "工作树内还有未提交的改动；确认要丢弃请用 force=true";
const char* const kNotGit = "该工作区不是 git 仓库，无法派生独立工作树";

// Gives an element without a "state" key, which the loader takes as a finished lease; the
// interrupted-operation test adds the key itself. The two workspace ids are registered nowhere, so
// a test whose undo must reach a repository has to replace "sourceWorkspace" with a real id.
json ledgerElement(const std::string& id, const fs::path& path, std::int64_t expiresAtMs) {
  return json{{"id", id},       {"workspaceId", "ws_00000000"}, {"sourceWorkspace", "ws_11111111"},
              {"branch", "quenmark/" + id}, {"owner", ""}, {"path", path.string()},
              {"createdAtMs", 1},  {"expiresAtMs", expiresAtMs}};
}

TEST_F(WorktreeFixture, CreateMakesTreeBranchWorkspaceAndLedgerThatARestartReads) {
  const std::string source = addSource(WorkspacePermission::EXECUTE);
  auto worktrees = service();
  // Loading when there is no ledger leaves none behind; the file first appears with a creation.
  EXPECT_FALSE(fs::exists(worktrees->ledgerPath()));

  const auto created = worktrees->create(source, "alice 中文", 0);
  ASSERT_TRUE(created.ok) << created.error;
  const WorktreeLease& lease = created.lease;
  EXPECT_THAT(lease.id, MatchesRegex("wt_[0-9a-z]{8}"));
  EXPECT_EQ(lease.branch, "quenmark/" + lease.id);
  EXPECT_EQ(lease.sourceWorkspace, source);
  EXPECT_EQ(lease.path, fs::absolute(dataDir / "worktrees" / lease.id));
  // A requested length of 0 takes the default from the fixture's Limits, 3600000 ms.
  EXPECT_EQ(lease.expiresAtMs - lease.createdAtMs, 3600000);
  EXPECT_NEAR(static_cast<double>(lease.createdAtMs), static_cast<double>(nowEpochMs()), 60000.0);

  EXPECT_EQ(readFile(lease.path / "a.txt"), "hello\n");
  // HEAD resolves to a branch name, so the tree is on its own branch and not detached; commits
  // made there land on the lease's branch, which removal later examines.
  EXPECT_EQ(pf::trim(run(lease.path, {"rev-parse", "--abbrev-ref", "HEAD"})), lease.branch);
  const auto workspace = registry.find(lease.workspaceId);
  ASSERT_TRUE(workspace.has_value());
  EXPECT_NE(lease.workspaceId, source);
  EXPECT_EQ(workspace->label, "worktree " + lease.id);
  EXPECT_EQ(workspace->hostPath, lease.path);
  // The new workspace takes its permission from the source. EXECUTE is used because the fixture's
  // default, READ_WRITE, could not be told apart from a fixed value in the service.
  EXPECT_EQ(workspace->permission, WorkspacePermission::EXECUTE);

  // The file is compared byte for byte: keys sorted by name as nlohmann's default object keeps
  // them, no spaces, non-ASCII text left as UTF-8, and no "state" key once the creation has
  // finished. A new field in the ledger breaks this check on purpose of its exactness.
  const std::string ledger = "[{\"branch\":\"" + lease.branch + "\",\"createdAtMs\":" +
                             std::to_string(lease.createdAtMs) + ",\"expiresAtMs\":" +
                             std::to_string(lease.expiresAtMs) + ",\"id\":\"" + lease.id +
                             "\",\"owner\":\"alice 中文\",\"path\":\"" + lease.path.string() +
                             "\",\"sourceWorkspace\":\"" + source + "\",\"workspaceId\":\"" + lease.workspaceId +
                             "\"}]";
  EXPECT_EQ(readFile(worktrees->ledgerPath()), ledger);
  // The outward form differs from the ledger's: "id" becomes "worktree", "workspaceId" becomes
  // "workspace", and the path on disk is left out.
  EXPECT_EQ(lease.toJson(), (json{{"worktree", lease.id},
                                  {"workspace", lease.workspaceId},
                                  {"sourceWorkspace", source},
                                  {"branch", lease.branch},
                                  {"owner", "alice 中文"},
                                  {"createdAtMs", lease.createdAtMs},
                                  {"expiresAtMs", lease.expiresAtMs}}));

  // A restart reads the same lease back, non-ASCII path included, and can remove its tree.
  WorktreeService again(dataDir, registry);
  // This service is built without the fixture's Limits, yet the lease reads back unchanged,
  // because its expiry is stored as a point in time and not worked out again from a default
  // length.
  again.load();
  ASSERT_EQ(again.list().size(), 1u);
  const WorktreeLease loaded = again.list().front();
  EXPECT_EQ(loaded.toJson(), lease.toJson());
  EXPECT_EQ(loaded.path, lease.path);
  ASSERT_TRUE(again.find(lease.id).has_value());
  // Ids are matched by case: the same eight characters behind "WT_" find nothing.
  EXPECT_FALSE(again.find("WT_" + lease.id.substr(3)).has_value());
  const auto removed = again.remove(lease.id, false);
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(fs::exists(lease.path));
  EXPECT_FALSE(branchExists(lease.branch));
  EXPECT_FALSE(registry.find(lease.workspaceId).has_value());
  // Removing the last lease leaves an empty array, not a missing file. The first service's path is
  // used here because both services share one ledger.
  EXPECT_EQ(readFile(worktrees->ledgerPath()), "[]");
}

TEST_F(WorktreeFixture, CreateRefusesBeforeMakingAnything) {
  // Each refused source is good in the other respects: this one is a real repository that lacks
  // write permission, while the plain folder has FULL permission and lacks a repository. The error
  // then shows which check refused.
  const std::string readOnly = addSource(WorkspacePermission::READ_ONLY);
  fs::create_directories(tmp / "plain");
  const auto plain = registry.add((tmp / "plain").string(), "plain", WorkspacePermission::FULL);
  ASSERT_TRUE(plain.ok);
  auto worktrees = service();

  // The expected text is asked of the registry, so create must hand on the registry's own refusal
  // unaltered. The substring check below makes sure that text is a real refusal; an empty string
  // would make the comparison in the table meaningless.
  const std::string permissionRefusal =
      registry.checkPermission(*registry.find(readOnly), WorkspacePermission::READ_WRITE);
  EXPECT_THAT(permissionRefusal, HasSubstr("READ_WRITE"));
  const struct {
    std::string source;
    std::string error;
  } rows[] = {
      {"ws_nothere", "未知的 workspace：ws_nothere"},
      {readOnly, permissionRefusal},
      {plain.workspace.id, kNotGit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    const auto created = worktrees->create(row.source, "", 0);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.error, row.error);
    // A refusal carries a default lease, with an empty id and zero times, so nothing in the result
    // can be taken for a worktree that exists.
    EXPECT_TRUE(created.lease.id.empty());
    EXPECT_EQ(created.lease.createdAtMs, 0);
  }
  // Neither the folder for trees nor the ledger appears, which shows that the checks come before
  // the first write. The two registry entries are the two workspaces this test added.
  EXPECT_FALSE(fs::exists(worktrees->worktreeRoot()));
  EXPECT_FALSE(fs::exists(worktrees->ledgerPath()));
  EXPECT_EQ(registry.list().size(), 2u);
}

// Only a workspace that is the top level of its repository, with the git directory inside
// it, gives a worktree: nothing outside the workspace is checked out or branched.
TEST_F(WorktreeFixture, CreateStaysInsideTheWorkspace) {
  const char* const outside = "该工作区的 git 目录不在工作区内，无法派生独立工作树";
  const std::string secret = "outside secret\n";
  writeFile(repo / "docs" / "guide.md", "guide\n");
  writeFile(repo / "secret.txt", secret);
  run(repo, {"add", "."});
  run(repo, {"commit", "-q", "-m", "more"});
  const std::string branchesBefore = run(repo, {"branch", "--list"});

  // Three ways for a repository's data to lie elsewhere while something named ".git" is in the
  // workspace: a file that points away, a link to a directory, and a real directory whose
  // "commondir" names the shared store. Each needs its own check, since the last one passes a test
  // that merely asks whether ".git" is a directory inside.
  const fs::path pointer = tmp / "pointer";
  writeFile(pointer / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  const fs::path linked = tmp / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(repo / ".git", linked / ".git");
  const fs::path common = tmp / "common";
  fs::create_directories(common / ".git");
  writeFile(common / ".git" / "commondir", (repo / ".git").string() + "\n");
  writeFile(common / ".git" / "HEAD", "ref: refs/heads/main\n");
  // Real git directories whose parts lead into the repository outside.
  std::vector<fs::path> partlyLinked;
  // One repository for each part, so that a single outward link is enough for a refusal and no
  // case hides behind another. The two parts with a slash get flat folder names,
  // "parts-alternates" and "parts-heads", because the part is used as a folder name directly under
  // the temporary directory.
  for (const char* part : {"objects", "refs", "logs", "packed-refs", "worktrees", "info/alternates", "refs/heads"}) {
    const fs::path dir = tmp / ("parts-" + std::string(part == std::string("info/alternates") ? "alternates"
                                                      : part == std::string("refs/heads") ? "heads" : part));
    run(tmp.path(), {"init", "-q", "-b", "main", dir.filename().string()});
    const fs::path own = dir / ".git" / part;
    // Alternates are a text file that git reads from objects/info, so this case writes the outside
    // object store into that file; the other parts are replaced by links.
    if (std::string(part) == "info/alternates") {
      writeFile(dir / ".git" / "objects" / "info" / "alternates", (repo / ".git" / "objects").string() + "\n");
    } else {
      // A fresh repository has neither packed-refs nor a worktrees directory. They are made in the
      // outside repository first, so that the links lead to something real and a refusal cannot
      // come from a dangling link.
      if (std::string(part) == "packed-refs" || std::string(part) == "worktrees") run(repo, {"pack-refs", "--all"});
      if (std::string(part) == "worktrees") fs::create_directories(repo / ".git" / "worktrees");
      // What init made must go first, since a link cannot be created at a name already taken; for
      // parts init did not make, remove_all does nothing.
      fs::remove_all(own);
      fs::create_symlink(repo / ".git" / part, own);
    }
    partlyLinked.push_back(dir);
  }
  const struct {
    fs::path dir;
    std::string error;
  } rows[] = {
      {pointer, outside},
      {linked, outside},
      {common, outside},
      {partlyLinked[0], outside},
      {partlyLinked[1], outside},
      {partlyLinked[2], outside},
      {partlyLinked[3], outside},
      {partlyLinked[4], outside},
      {partlyLinked[5], outside},
      {partlyLinked[6], outside},
      {repo / "docs", "该工作区不是 git 仓库的顶层目录，无法派生独立工作树"},
  };
  auto worktrees = service();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir.string());
    const auto added = registry.add(row.dir.string(), "probe", WorkspacePermission::FULL);
    ASSERT_TRUE(added.ok) << added.error;
    const auto created = worktrees->create(added.workspace.id, "", 0);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.error, row.error);
  }
  EXPECT_TRUE(worktrees->list().empty());
  EXPECT_FALSE(fs::exists(worktrees->worktreeRoot()));
  EXPECT_EQ(run(repo, {"branch", "--list"}), branchesBefore);
  // Porcelain output starts with the main tree's "worktree " line at position 0. Searching from
  // position 1 therefore finds a second entry if one was registered, and npos means the main tree
  // stands alone.
  EXPECT_EQ(pf::trim(run(repo, {"worktree", "list", "--porcelain"})).find("worktree ", 1), std::string::npos);

  // The repository's own top level still works, and so does a repository nested inside another
  // one: the tree and its branch belong to the inner repository only.
  const fs::path inner = repo / "docs" / "inner";
  // The inner repository lies under docs, which was refused above as a folder that is not the top
  // level. With its own git directory the inner folder is a top level, so being nested is no
  // reason to refuse.
  fs::create_directories(inner);
  run(inner, {"init", "-q", "-b", "main"});
  writeFile(inner / "i.txt", "inner\n");
  run(inner, {"add", "i.txt"});
  run(inner, {"commit", "-q", "-m", "inner"});
  for (const fs::path& dir : {repo, inner}) {
    const auto added = registry.add(dir.string(), "top", WorkspacePermission::READ_WRITE);
    ASSERT_TRUE(added.ok) << added.error;
    const auto created = worktrees->create(added.workspace.id, "", 0);
    ASSERT_TRUE(created.ok) << created.error;
    // Each marker file is committed in just one of the two repositories, so these two lines tell
    // which one was checked out; the branch is then looked up in both, and must be missing from
    // the one not leased.
    EXPECT_EQ(fs::exists(created.lease.path / "secret.txt"), dir == repo);
    EXPECT_EQ(fs::exists(created.lease.path / "i.txt"), dir == inner);
    EXPECT_EQ(git(dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + created.lease.branch}).exitCode, 0);
    EXPECT_EQ(git(dir == repo ? inner : repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + created.lease.branch})
                  .exitCode == 0,
              false);
    EXPECT_TRUE(worktrees->remove(created.lease.id, true).ok);
  }
}

// The lease's ".git" file rewritten to name another repository: removal refuses without force,
// and with force works on the source's repository alone, leaving the other one untouched.
TEST_F(WorktreeFixture, RewrittenGitFileOfALeaseNeverReachesAnotherRepository) {
  const fs::path other = otherRepository("o.txt", "o\n");
  // The index is watched by content and by time, because even a reading command such as git status
  // may refresh and rewrite it. An unchanged pair shows that no such run worked on the other
  // repository.
  const std::string index = readFile(other / ".git" / "index");
  const auto indexTime = fs::last_write_time(other / ".git" / "index");
  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);
  ASSERT_TRUE(created.ok) << created.error;
  writeFile(created.lease.path / ".git", "gitdir: " + (other / ".git").string() + "\n");

  // With its ".git" file changed the tree can no longer be matched to the lease, so its state is
  // unknown. Unknown counts as a refusal, with its own text and not the one for uncommitted
  // changes, and the files stay.
  const auto refused = worktrees->remove(created.lease.id, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.error, StartsWith("无法确认工作树内是否还有未提交的改动："));
  EXPECT_TRUE(fs::exists(created.lease.path / "a.txt"));
  const auto forced = worktrees->remove(created.lease.id, true);
  EXPECT_TRUE(forced.ok) << forced.error;
  EXPECT_FALSE(fs::exists(created.lease.path));
  EXPECT_FALSE(branchExists(created.lease.branch));
  // The forced path has to clear the registration in the source's git directory by the lease's id,
  // since the tree's own ".git" file no longer leads there.
  EXPECT_FALSE(fs::exists(repo / ".git" / "worktrees" / created.lease.id));
  EXPECT_EQ(readFile(other / ".git" / "index"), index);
  EXPECT_EQ(fs::last_write_time(other / ".git" / "index"), indexTime);
  EXPECT_TRUE(worktrees->list().empty());
}

TEST_F(WorktreeFixture, LeaseLengthDefaultsBelowOneAndSaturatesAtTheTop) {
  const std::string source = addSource();
  auto worktrees = service();
  // The rows stand on the borders: -5 is below one and takes the default 3600000; 1 is the
  // shortest length used as given; the largest int64 added to the present time would overflow, so
  // the expiry stops at the largest value instead of wrapping into the past.
  const struct {
    std::int64_t leaseMs;
    std::int64_t expectLength;  // -1: saturated
  } rows[] = {{-5, 3600000}, {1, 1}, {std::numeric_limits<std::int64_t>::max(), -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leaseMs);
    const auto created = worktrees->create(source, "", row.leaseMs);
    ASSERT_TRUE(created.ok) << created.error;
    // The saturated row compares the expiry itself: the creation time has been cut from the
    // requested length, so the difference is smaller than what was asked for.
    if (row.expectLength < 0) {
      EXPECT_EQ(created.lease.expiresAtMs, std::numeric_limits<std::int64_t>::max());
    } else {
      EXPECT_EQ(created.lease.expiresAtMs - created.lease.createdAtMs, row.expectLength);
    }
  }
}

TEST_F(WorktreeFixture, LedgerOverTheLimitLoadsWholeAndCreateRefusesAfterTheProbe) {
  const std::string source = addSource();
  const fs::path root = fs::absolute(dataDir / "worktrees");
  json ledger = json::array();
  // Ten leases, wt_00000000 to wt_00000009, whose folders do not exist. Loading takes them on the
  // strength of their names and paths and does not need the trees to be there.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "wt_0000000" + std::to_string(i);
    ledger.push_back(ledgerElement(id, root / id, 0));
  }
  writeFile(dataDir / "worktrees.json", ledger.dump());
  // Both limits lie below ten, yet the list stays at ten: the limit holds back new creations and
  // does not drop recorded leases. Dropping them at load would lose track of trees and branches
  // that still have to be removed.
  for (std::uint64_t limit : {8u, 3u}) {
    auto worktrees = service(limit);
    EXPECT_EQ(worktrees->list().size(), 10u);
    const auto created = worktrees->create(source, "", 0);
    EXPECT_EQ(created.error,
              "同时存在的工作树已达上限（" + std::to_string(limit) + "），请先归还其中一个");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(readFile(dataDir / "worktrees.json"), ledger.dump());
}

TEST_F(WorktreeFixture, LoadSkipsWhatCannotBeTrustedAndNeverDeletesOutsideItsRoot) {
  const fs::path root = fs::absolute(dataDir / "worktrees");
  const fs::path victim = tmp / "victim";
  writeFile(victim / "keep.txt", "mine");

  // The ids are those expected to load. "object" holds a good entry but no array, "truncated" does
  // not parse, and "mixed" is an array whose elements are judged one by one. There an id with path
  // parts or a path away from root / id is passed over, while wt_ffffffff loads although its path
  // goes through "x/..", because it still comes out at its own place.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  } rows[] = {
      {"object", ledgerElement("wt_aaaaaaaa", root / "wt_aaaaaaaa", 0).dump(), {}},
      {"truncated", "[{\"id\":\"wt_aaaaaaaa\",\"pa", {}},
      {"mixed",
       json::array({ledgerElement("", root / "x", 0), json{{"id", "wt_bbbbbbbb"}, {"branch", "quenmark/wt_bbbbbbbb"},
                                                          {"path", (root / "wt_bbbbbbbb").string()}},
                    5, json{{"id", "wt_cccccccc"}, {"createdAtMs", "1"}},
                    ledgerElement("../../victim", root / "../../victim", 1),
                    ledgerElement("wt_dddddddd", victim, 1),
                    [&] {
                      // Right in everything but the branch. A lease must name "quenmark/" plus its
                      // id; were "main" accepted here, removing the lease would aim at a branch of
                      // the user's.
                      json e = ledgerElement("wt_eeeeeeee", root / "wt_eeeeeeee", 1);
                      e["branch"] = "main";
                      return e;
                    }(),
                    ledgerElement("wt_ffffffff", root / "x" / ".." / "wt_ffffffff", 0)})
           .dump(),
       {"wt_bbbbbbbb", "wt_ffffffff"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dataDir / "worktrees.json", row.text);
    auto worktrees = service();
    std::vector<std::string> ids;
    for (const auto& lease : worktrees->list()) ids.push_back(lease.id);
    EXPECT_EQ(ids, row.ids);
    // Entries pointing at the victim folder have expiry 1, long past, so they would be reclaimed
    // now if they had loaded. The two that did load have expiry 0, which means no expiry, so the
    // count is 0 for them too.
    EXPECT_EQ(worktrees->reclaimExpired(nowEpochMs()), 0);
    // In this table an empty id list stands for a ledger that is not an array, so the same
    // condition picks the cases where the file is moved aside.
    if (row.ids.empty()) {
      // A ledger that is no list is set aside whole, beside, under a name of its own.
      EXPECT_FALSE(fs::exists(dataDir / "worktrees.json"));
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(dataDir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("worktrees.json.damaged-", 0) == 0) {
          kept.push_back(readFile(entry.path()));
          // The copy is taken away after reading, so the next damaged row starts from none and the
          // comparison below can demand exactly one copy with the original bytes.
          fs::remove(entry.path());
        }
      }
      EXPECT_EQ(kept, std::vector<std::string>{row.text});
    } else {
      EXPECT_EQ(readFile(dataDir / "worktrees.json"), row.text);  // load never rewrites
    }
  }
  // Runs on the text the last row left on disk, so "mixed" has to stay last. Its wt_bbbbbbbb entry
  // holds only an id, a branch and a path, and shows what absent fields become: expiry 0 and an
  // empty owner.
  auto worktrees = service();
  ASSERT_TRUE(worktrees->find("wt_bbbbbbbb").has_value());
  EXPECT_EQ(worktrees->find("wt_bbbbbbbb")->expiresAtMs, 0);
  EXPECT_EQ(worktrees->find("wt_bbbbbbbb")->owner, "");
  EXPECT_EQ(readFile(victim / "keep.txt"), "mine");
}

// Ledger entries not understood (of another shape, or a newer version) are kept as they were
// across saves and drive nothing; the ones understood work as ever.
TEST_F(WorktreeFixture, EntriesNotUnderstoodAreKeptAcrossSaves) {
  const std::string source = addSource();
  const fs::path root = fs::absolute(dataDir / "worktrees");
  // Three elements the loader cannot use: a time given as a string, an object with an unknown
  // "tree" key and a version, and a bare number. None becomes a lease, yet each must come back
  // equal after a save.
  const json foreign = json::array({json{{"id", "wt_cccccccc"}, {"createdAtMs", "1"}},
                                    json{{"id", "wt_gggggggg"}, {"tree", (root / "wt_gggggggg").string()}, {"v", 2}}, 5});
  writeFile(dataDir / "worktrees.json", foreign.dump());
  std::vector<std::string> made;
  // Two rounds with a new service each, because the second must carry over what the first wrote:
  // the elements have to survive load and save together, not just one save. The ledger holds 3 + 1
  // = 4 elements after the first round and 3 + 2 = 5 after the second.
  for (int save = 0; save < 2; ++save) {
    auto worktrees = service();
    const auto created = worktrees->create(source, "", 0);
    ASSERT_TRUE(created.ok) << created.error;
    made.push_back(created.lease.id);
    const json ledger = json::parse(readFile(dataDir / "worktrees.json"));
    for (const json& element : foreign)
      EXPECT_NE(std::find(ledger.begin(), ledger.end(), element), ledger.end()) << "save " << save << ": " << element.dump();
    EXPECT_EQ(ledger.size(), foreign.size() + made.size());
  }
  auto worktrees = service();
  EXPECT_EQ(worktrees->list().size(), made.size());
  // Nothing is due: the two real leases still have about an hour, and the kept elements are not
  // looked at, whatever their fields say.
  EXPECT_EQ(worktrees->reclaimExpired(nowEpochMs()), 0);
  ASSERT_TRUE(worktrees->remove(made[0], true).ok);
  const json ledger = json::parse(readFile(dataDir / "worktrees.json"));
  EXPECT_EQ(ledger.size(), foreign.size() + 1);
}

TEST_F(WorktreeFixture, RemoveTable) {
  // Not const, because two rows unregister the source; the loop then registers the repository
  // again and goes on with the new id.
  std::string sourceId = addSource();
  auto worktrees = service();
  using Setup = std::function<void(const WorktreeLease&)>;
  // Leaves the tree clean but with a commit that no other branch reaches, so the refusal must come
  // from the check on the branch and not from the one on uncommitted changes.
  const auto commitOnBranch = [](const WorktreeLease& lease) {
    writeFile(lease.path / "b.txt", "work\n");
    run(lease.path, {"add", "b.txt"});
    run(lease.path, {"commit", "-q", "-m", "work"});
  };
  const auto breakGitLink = [](const WorktreeLease& lease) {
    writeFile(lease.path / ".git", "gitdir: /nonexistent/worktree\n");
  };
  const struct {
    const char* name;
    Setup setup;
    bool force;
    bool ok;
    std::string error;  // a prefix; "<branch>" stands for the lease's branch
    bool had;
    bool gone;          // tree, workspace and lease
    // True demands that the branch is gone. False in a row whose tree is gone leaves the branch
    // unchecked; in a refused row the branch must still exist, as tested further down.
    bool branchGone;
  } rows[] = {
      {"clean", nullptr, false, true, "", false, true, true},
      {"untracked", [](const WorktreeLease& l) { writeFile(l.path / "new.txt", "x"); }, false,
       false, kDirty, true, false, false},
      {"modified, forced", [](const WorktreeLease& l) { writeFile(l.path / "a.txt", "changed"); },
       true, true, "", true, true, true},
      {"commit only on the branch", commitOnBranch, false, false,
       "分支 <branch> 上还有未合并到其他分支的提交；确认要丢弃请用 force=true", false, false, false},
      {"commit only on the branch, forced", commitOnBranch, true, true, "", false, true, true},
      {"commit merged into main",
       [this, commitOnBranch](const WorktreeLease& l) {
         // The fast-forward makes the commit reachable from main, so nothing is lost with the
         // lease's branch and no force is needed. From here on main contains b.txt, so a later row
         // using commitOnBranch would find nothing to commit and fail in its setup.
         commitOnBranch(l);
         run(repo, {"merge", "-q", "--ff-only", l.branch});
       },
       false, true, "", false, true, true},
      {"probe fails", breakGitLink, false, false, "无法确认工作树内是否还有未提交的改动：", false, false, false},
      {"probe fails, forced", breakGitLink, true, true, "", false, true, false},
      {"tree deleted by hand", [](const WorktreeLease& l) { fs::remove_all(l.path); }, false, true,
       "", false, true, true},
      // Without its source, git's world holds the tree alone: its state cannot be read there.
      {"source unregistered", [this](const WorktreeLease& l) { registry.remove(l.sourceWorkspace); },
       false, false, "无法确认工作树内是否还有未提交的改动：", false, false, false},
      {"source unregistered, forced", [this](const WorktreeLease& l) { registry.remove(l.sourceWorkspace); },
       true, true, "", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto created = worktrees->create(sourceId, "", 0);
    ASSERT_TRUE(created.ok) << created.error;
    const WorktreeLease& lease = created.lease;
    if (row.setup) row.setup(lease);

    const auto removed = worktrees->remove(lease.id, row.force);
    EXPECT_EQ(removed.ok, row.ok);
    std::string error = row.error;
    if (auto at = error.find("<branch>"); at != std::string::npos) error.replace(at, 8, lease.branch);
    // Successful rows need the exact comparison, since their expected text is empty and an empty
    // prefix would match any error.
    if (row.ok) {
      EXPECT_EQ(removed.error, "");
    } else {
      EXPECT_THAT(removed.error, StartsWith(error));
    }
    EXPECT_EQ(removed.hadUncommittedChanges, row.had);
    EXPECT_EQ(!fs::exists(lease.path), row.gone);
    EXPECT_EQ(!registry.find(lease.workspaceId).has_value(), row.gone);
    EXPECT_EQ(!worktrees->find(lease.id).has_value(), row.gone);
    if (row.branchGone) {
      EXPECT_FALSE(branchExists(lease.branch));
    }
    // A refusal must leave the branch along with the tree. The forced removal then clears the
    // lease, so each row starts with no other lease, the limit of eight is not approached, and the
    // ledger can be compared with an empty array at the end.
    if (!row.gone) {
      EXPECT_TRUE(branchExists(lease.branch));
      ASSERT_TRUE(worktrees->remove(lease.id, true).ok);
    }
    if (!registry.find(sourceId)) sourceId = addSource();
  }
  const auto unknown = worktrees->remove("wt_nothere", true);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "未知的 worktree：wt_nothere");
  EXPECT_FALSE(unknown.hadUncommittedChanges);
  EXPECT_EQ(readFile(worktrees->ledgerPath()), "[]");
}

TEST_F(WorktreeFixture, ReclaimRemovesOnlyExpiredTreesWithoutWork) {
  const std::string source = addSource();
  std::vector<WorktreeLease> leases;
  {
    // The service that made the leases is gone before the file is edited, so it cannot write its
    // old expiry times over the new ones; the service built afterwards reads the edited ledger.
    auto worktrees = service();
    for (int i = 0; i < 4; ++i) {
      const auto created = worktrees->create(source, "", 0);
      ASSERT_TRUE(created.ok) << created.error;
      leases.push_back(created.lease);
    }
  }
  writeFile(leases[3].path / "unsaved.txt", "work");
  // The time is passed in as an argument, so a small made-up value serves and the test need not
  // wait for a lease to run out.
  const std::int64_t now = 5000000;
  json ledger = json::parse(readFile(dataDir / "worktrees.json"));
  // The four cases in order: 0 does not expire; an expiry equal to now is not yet past; now - 1 is
  // past and its tree is clean, so it goes; the last is past as well but holds unsaved.txt, so it
  // stays. Hence one removal and three leases left.
  const std::int64_t expiries[] = {0, now, now - 1, now - 1};
  // Matching by index relies on the ledger being written in the order the leases were made.
  for (int i = 0; i < 4; ++i) ledger[i]["expiresAtMs"] = expiries[i];
  writeFile(dataDir / "worktrees.json", ledger.dump());

  auto worktrees = service();
  EXPECT_EQ(worktrees->reclaimExpired(now), 1);
  std::vector<std::string> left;
  for (const auto& lease : worktrees->list()) left.push_back(lease.id);
  EXPECT_EQ(left, (std::vector<std::string>{leases[0].id, leases[1].id, leases[3].id}));
  EXPECT_FALSE(fs::exists(leases[2].path));
  EXPECT_EQ(readFile(leases[3].path / "unsaved.txt"), "work");
  EXPECT_TRUE(registry.find(leases[3].workspaceId).has_value());

  // Once stopped, the reclaim runs no git and removes nothing: the lease waits for the next start.
  const std::string ledgerBefore = readFile(dataDir / "worktrees.json");
  // The lease with unsaved work is still expired, so a running service would ask git about its
  // tree. After stop() that question is not put, and an unanswered question must not be taken as
  // permission to remove.
  auto stopped = service();
  stopped->stop();
  EXPECT_EQ(stopped->reclaimExpired(now), 0);
  const auto refused = stopped->remove(leases[3].id, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Vodevuva 正在停止，git 未运行"), std::string::npos) << refused.error;
  EXPECT_EQ(readFile(dataDir / "worktrees.json"), ledgerBefore);
  EXPECT_EQ(readFile(leases[3].path / "unsaved.txt"), "work");
}

// What a creation or removal cut off at each of its steps leaves, as a kill leaves it: the next
// start's reclaim takes apart what the ledger names, by the names it holds (the tree, its
// registration and branch in the source repository, its workspace) and nothing else: not a
// folder of the same shape the ledger does not name, not another tree's registration whose
// folder is gone, not another branch of our prefix.
TEST_F(WorktreeFixture, TheStartTakesApartWhatAnInterruptedOperationLeftAndNothingElse) {
  const std::string source = addSource();
  const fs::path root = fs::absolute(dataDir / "worktrees");
  // The user's own: a tree whose folder is gone (git would prune it), a branch of our prefix,
  // a folder of our shape that no record names.
  run(repo, {"worktree", "add", "-q", "-b", "users", (tmp / "users-tree").string()});
  // Deleting the folder by hand leaves its registration in the repository, just what a general
  // "git worktree prune" would sweep away. The later checks on the list therefore require the undo
  // to take out registrations by name.
  fs::remove_all(tmp / "users-tree");
  run(repo, {"branch", "quenmark/keep-me"});
  writeFile(root / "wt_zzzzzzzz" / "mine.txt", "not ours to take");

  auto listed = [&] { return run(repo, {"worktree", "list", "--porcelain"}); };
  const struct {
    const char* name;
    LeaseState state;
    bool folder, added, registered;
  } rows[] = {
      {"written down only", LeaseState::CREATING, false, false, false},
      {"its folder made", LeaseState::CREATING, true, false, false},
      {"added by git", LeaseState::CREATING, true, true, false},
      {"registered as a workspace", LeaseState::CREATING, true, true, true},
      {"a removal decided", LeaseState::REMOVING, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The letter comes from the row's index, giving wt_aaaaaaaa for the first row up to
    // wt_eeeeeeee for the fifth. The subtraction works because the loop variable is a reference
    // into the array.
    const std::string id = "wt_" + std::string(8, static_cast<char>('a' + (&row - rows)));
    const fs::path tree = root / id;
    // Git makes the folder itself when it adds a tree, so creating one by hand is left to the row
    // that stops before git has run.
    if (row.added) {
      run(repo, {"worktree", "add", "-q", "-b", "quenmark/" + id, tree.string()});
      // Uncommitted work does not hold back this kind of reclaim, unlike reclaimExpired: the tree
      // belongs to a creation that was never handed out or to a removal already decided.
      writeFile(tree / "work.txt", "uncommitted");
    } else if (row.folder) {
      fs::create_directories(tree);
    }
    std::string workspaceId;
    if (row.registered) {
      auto added = registry.add(tree.string(), "worktree " + id, WorkspacePermission::READ_WRITE);
      ASSERT_TRUE(added.ok) << added.error;
      workspaceId = added.workspace.id;
    }
    // The expiry is 0, so the state alone can cause the reclaim. The real source id is filled in
    // because the registration and branch have to be undone in that repository; the workspace id
    // stays empty in rows cut off before registration.
    json element = ledgerElement(id, tree, 0);
    element["workspaceId"] = workspaceId;
    element["sourceWorkspace"] = source;
    element["state"] = row.state == LeaseState::CREATING ? "CREATING" : "REMOVING";
    writeFile(dataDir / "worktrees.json", json::array({element}).dump());

    auto worktrees = service();
    // A creation under way is no lease yet; a removal under way still is.
    EXPECT_EQ(worktrees->list().size(), row.state == LeaseState::CREATING ? 0u : 1u);
    // The count is of records settled, not of things deleted: the first row has no folder, branch
    // or registration, and its ledger entry still counts as one.
    EXPECT_EQ(worktrees->reclaimInterrupted(), 1);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(listed().find(tree.string()), std::string::npos) << listed();
    EXPECT_FALSE(branchExists("quenmark/" + id));
    if (row.registered) {
      EXPECT_FALSE(registry.find(workspaceId).has_value());
    }
    EXPECT_EQ(readFile(dataDir / "worktrees.json"), "[]");
    EXPECT_TRUE(worktrees->list().empty());

    EXPECT_NE(listed().find((tmp / "users-tree").string()), std::string::npos) << listed();
    EXPECT_TRUE(branchExists("quenmark/keep-me"));
    EXPECT_TRUE(branchExists("users"));
    EXPECT_EQ(readFile(root / "wt_zzzzzzzz" / "mine.txt"), "not ours to take");
  }
  EXPECT_EQ(registry.list().size(), 1u);
}

// A stop ends a creation's git runs at once; what they made stays named in the ledger, and the
// next start takes it apart.
TEST_F(WorktreeFixture, AStoppedCreationIsLeftToTheNextStart) {
  const std::string source = addSource();
  // A fill that waits until the stop comes: the checkout runs as long as the test wants.
  const fs::path bin = tmp / "bin";
  // The marker lies in the source's git directory because the confined git run can write there,
  // while a file elsewhere in the temporary directory would be out of its reach.
  const fs::path began = repo / ".git" / "checkout-began";
  fs::create_directories(bin);
  // For checkout the script leaves the marker and becomes a long sleep; exec puts the sleep in the
  // script's own process, so ending that process ends the wait. Other commands go to the real git,
  // found by cutting the first entry, this folder, from PATH; without the cut the script would
  // call itself again.
  writeFile(bin / "git", "#!/bin/sh\n"
                         "if [ \"$1\" = checkout ]; then : > '" + began.string() + "'; exec sleep 600; fi\n"
                         "PATH=${PATH#*:} exec git \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  ScopedEnv path{"PATH", (bin.string() + ":" + std::string(std::getenv("PATH"))).c_str()};
  auto worktrees = service();
  WorktreeService::CreateResult created;
  // create() blocks inside the held checkout, so it needs a thread of its own. The result is read
  // after join(), which orders the thread's write before the reads here.
  std::thread creating([&] { created = worktrees->create(source, "", 0); });
  // Waiting for the marker puts the stop inside the checkout step, when the real "worktree add"
  // has already made the branch. An earlier stop might leave nothing for the next start to clear.
  ASSERT_TRUE(eventually([&] { return fs::exists(began); }));
  worktrees->stop();
  creating.join();
  EXPECT_FALSE(created.ok);
  EXPECT_EQ(created.error, "Vodevuva 正在停止，工作树未创建；已做的部分在下次启动时清除。");
  const json ledger = json::parse(readFile(dataDir / "worktrees.json"));
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["state"], "CREATING");
  const std::string id = ledger[0]["id"];
  EXPECT_TRUE(branchExists("quenmark/" + id));

  auto next = service();
  EXPECT_EQ(next->reclaimInterrupted(), 1);
  EXPECT_FALSE(fs::exists(worktrees->worktreeRoot() / id));
  EXPECT_FALSE(branchExists("quenmark/" + id));
  EXPECT_EQ(readFile(dataDir / "worktrees.json"), "[]");
}

TEST_F(WorktreeFixture, EightConcurrentCreatesNeverPassTheLimit) {
  const std::string source = addSource();
  auto worktrees = service(3);
  std::atomic<int> ready{0};
  // Sized beforehand, so each thread writes its own element and the vector never moves. The
  // jthreads join at the end of the inner block, before the results are read.
  std::vector<WorktreeService::CreateResult> results(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Each thread reports in and spins until all eight have, so that the creations start as
        // close together as possible and compete for the last places.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        results[i] = worktrees->create(source, "t" + std::to_string(i), 0);
      });
    }
  }
  int ok = 0;
  for (const auto& result : results) {
    if (result.ok) ++ok;
    else EXPECT_EQ(result.error, "同时存在的工作树已达上限（3），请先归还其中一个");
  }
  // Exactly three, not at most three: a refused creation must not use up a place either. The
  // registry then holds four entries, the source and three worktrees.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(worktrees->list().size(), 3u);
  EXPECT_EQ(json::parse(readFile(worktrees->ledgerPath())).size(), 3u);
  EXPECT_EQ(registry.list().size(), 4u);
  std::size_t trees = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(worktrees->worktreeRoot())) ++trees;
  EXPECT_EQ(trees, 3u);
}

// Worlds at once are one bound for every kind of world. With the pool full a creation and a
// removal are refused before git runs and change nothing, a command in a world waits its turn,
// and a slot given back by anyone gives it that turn.
TEST_F(WorktreeFixture, GitRunsAndCommandsShareOneBoundOnWorlds) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  const std::string source = addSource();
  auto worktrees = service();
  const auto kept = worktrees->create(source, "kept", 0);
  ASSERT_TRUE(kept.ok) << kept.error;

  // The pool belongs to the whole process, not to this service, so the test can fill it from
  // outside and must empty its hands again before it ends.
  WorldSlots& pool = WorldSlots::process();
  std::vector<WorldSlots::Held> held;
  while (WorldSlots::Held slot = pool.tryTake()) held.push_back(std::move(slot));
  // Getting the full number also shows that the creation above gave back the slots its git runs
  // used.
  ASSERT_EQ(held.size(), WorldSlots::kAtOnce);

  const auto refused = worktrees->create(source, "refused", 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, pool.fullText("工作树未创建"));
  EXPECT_THAT(refused.error, HasSubstr("上限 16 个"));
  EXPECT_EQ(worktrees->list().size(), 1u);
  EXPECT_EQ(registry.list().size(), 2u);
  // Git lists branches by name, so "main" comes before the "quenmark/" branch; a branch left by
  // the refused creation would show up as a third line.
  EXPECT_EQ(pf::trim(run(repo, {"branch", "--list", "--format=%(refname:short)"})), "main\n" + kept.lease.branch);
  std::size_t trees = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(worktrees->worktreeRoot())) ++trees;
  EXPECT_EQ(trees, 1u);

  // Force overrides the checks on unsaved work, not the bound on worlds. The removal must be
  // refused as a whole, since deleting the tree without git would leave the branch and
  // registration behind.
  const auto notRemoved = worktrees->remove(kept.lease.id, true);
  EXPECT_FALSE(notRemoved.ok);
  EXPECT_EQ(notRemoved.error, pool.fullText("工作树未移除"));
  EXPECT_TRUE(fs::exists(kept.lease.path / "a.txt"));
  EXPECT_TRUE(branchExists(kept.lease.branch));
  EXPECT_EQ(worktrees->list().size(), 1u);

  // Any run in a world without a slot of its own is refused the same way.
  ProcessOptions world;
  world.command = "echo turn";
  world.sandbox.profile = SandboxProfile::READ_ONLY;
  world.sandbox.enforced = true;
  const ProcessResult direct = runProcess(world, std::make_shared<ProcessControl>());
  EXPECT_FALSE(direct.started);
  EXPECT_EQ(direct.error, pool.fullText("本次运行未开始"));

  TerminalService terminal;
  // The terminal service takes the same options that runProcess has just refused, and queues them:
  // start() returns an id at once and the snapshot carries a "waiting" entry while no slot is
  // free.
  const std::string queued = terminal.start(world, "ws", "turn", "");
  EXPECT_TRUE(terminal.snapshot(queued, 0, "").contains("waiting"));
  // Destroying one Held gives its slot back. Nothing else is called on the terminal service before
  // the wait, so the freed slot itself must set the queued command going.
  held.pop_back();
  ASSERT_TRUE(terminal.wait(queued, kHangLimitMs, {}, ""));
  const json ran = terminal.snapshot(queued, 0, "");
  EXPECT_EQ(ran["state"], "EXITED") << ran.dump();
  EXPECT_EQ(ran["stdout"], "turn\n");
  // It gave its slot back when it ended: the removal now gets it.
  ASSERT_TRUE(eventually([&] { return pool.taken() == WorldSlots::kAtOnce - 1; }));
  const auto removed = worktrees->remove(kept.lease.id, true);
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(branchExists(kept.lease.branch));
  // Returns the remaining slots; the zero below shows that neither the command nor the removal
  // kept one, which later tests in the same process depend on.
  held.clear();
  EXPECT_EQ(pool.taken(), 0u);
}

// What an agent with write access may put into a repository must not run: hooks, an fsmonitor
// program and filter drivers from the repository's configuration.
TEST_F(WorktreeFixture, RepositoryHooksAndConfiguredProgramsDoNotRun) {
  const fs::path mark = tmp / "ran";
  const fs::path script = tmp / "probe.sh";
  // The closing cat passes input through to output, so as a filter the script leaves content
  // unchanged and the marker file is its one trace.
  writeFile(script, "#!/bin/sh\necho \"$0 $*\" >> '" + mark.string() + "'\ncat\n");
  ::chmod(script.c_str(), 0755);
  // Committed, so that a new worktree checks the attributes out and a.txt there falls under the
  // filter as well.
  writeFile(repo / ".gitattributes", "*.txt filter=evil\n");
  run(repo, {"add", ".gitattributes"});
  run(repo, {"commit", "-q", "-m", "attributes"});
  writeFile(repo / ".git" / "hooks" / "post-checkout", "#!/bin/sh\necho hook >> '" + mark.string() + "'\n");
  ::chmod((repo / ".git" / "hooks" / "post-checkout").c_str(), 0755);
  run(repo, {"config", "core.fsmonitor", script.string()});
  run(repo, {"config", "filter.evil.smudge", script.string()});
  run(repo, {"config", "filter.evil.clean", script.string()});
  // Git treats the failure of a required filter as an error, so blocking the program alone would
  // make the checkout fail. The creation below has to succeed, with the plain content in place.
  run(repo, {"config", "filter.evil.required", "true"});
  // Armed: plain git runs them.
  writeFile(repo / "a.txt", "touched\n");
  // These two runs give the configured programs their chance: status consults the fsmonitor and
  // checkout writes the file through the filter. Their exit codes do not matter, hence git() and
  // not run().
  git(repo, {"status", "--porcelain"});
  git(repo, {"checkout", "a.txt"});
  // Proves that the trap works. Without it, the final check for a missing marker would also pass
  // if the configuration had no effect at all.
  ASSERT_TRUE(fs::exists(mark));
  fs::remove(mark);

  const std::string source = addSource();
  auto worktrees = service();
  const auto created = worktrees->create(source, "", 0);
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(readFile(created.lease.path / "a.txt"), "hello\n");
  writeFile(created.lease.path / "a.txt", "changed\n");
  const auto refused = worktrees->remove(created.lease.id, false);
  // The changed file is still noticed with the filter switched off, so disabling the programs does
  // not cost the check for uncommitted work.
  EXPECT_EQ(refused.error, kDirty);
  EXPECT_TRUE(worktrees->remove(created.lease.id, true).ok);
  EXPECT_FALSE(fs::exists(mark)) << readFile(mark);
}

TEST(GitError, ComposesContextAndTrimmedDetail) {
  const std::string longText(500, 'x');
  const std::string cjk = "中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文"
                          "中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文"
                          "中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文中文";
  // The rows show the order of choice: not started wins over everything, then a timeout, then
  // stderr, then stdout if stderr is blank after trimming, and the bare context if both are.
  // Exactly 400 characters of detail pass whole; 500 are cut to 400 and get an ellipsis.
  const struct {
    bool started;
    bool timedOut;
    std::string err;
    std::string out;
    std::string expected;
  } rows[] = {
      {false, false, "e", "o", "ctx：无法执行 git"},
      {true, true, "e", "o", "ctx：git 超时"},
      {true, false, " \t\r\n", "\n", "ctx"},
      {true, false, "\n fatal: no \n", "out", "ctx：fatal: no"},
      {true, false, "  ", " out\n", "ctx：out"},
      {true, false, std::string(400, 'y'), "", "ctx：" + std::string(400, 'y')},
      {true, false, longText, "", "ctx：" + longText.substr(0, 400) + "…"},
      {true, false, cjk, "", "ctx：" + cjk.substr(0, 400) + "…"},
  };
  for (const auto& row : rows) {
    ProcessResult result;
    result.started = row.started;
    result.timedOut = row.timedOut;
    result.exitCode = 1;
    result.stderrText = row.err;
    result.stdoutText = row.out;
    EXPECT_EQ(detail::gitError(result, "ctx"), row.expected);
  }
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A repository inside the core's own state is never leased, by its own name or a link's.
TEST_F(WorktreeFixture, ARepositoryInTheCoresOwnStateIsNeverLeased) {
  pf::ProtectedFolders own;
  ASSERT_TRUE(own.add(repo));
  std::filesystem::create_directory_symlink(repo, tmp / "link");
  // A second registry that knows the protected folders; the fixture's own registry was built
  // without them and would not refuse.
  WorkspaceRegistry guarded(dataDir, &own);
  WorktreeService worktrees(dataDir, guarded);
  for (const std::filesystem::path& path : {repo, tmp / "link"}) {
    const auto added = guarded.add(path.string(), "src", WorkspacePermission::FULL);
    // Registering the folder succeeds under both names, so the refusal has to come from create().
    // For the link this means judging the folder it leads to, not the name it was given.
    ASSERT_TRUE(added.ok) << added.error;
    const auto created = worktrees.create(added.workspace.id, "", 0);
    EXPECT_FALSE(created.ok) << path;
    EXPECT_EQ(created.error, kPathEscape) << path;
  }
  EXPECT_TRUE(worktrees.list().empty());
  EXPECT_EQ(run(repo, {"branch", "--list"}), "* main\n");
}

// The source's root moved away and back while worktrees are made: each answer is a worktree,
// or a refusal that says the root moved or where it is, never that it holds no repository.
TEST_F(WorktreeFixture, ARootMovedDuringCreationIsSaidAsMovedNeverAsNoRepository) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  const std::string source = addSource(WorkspacePermission::EXECUTE);
  // Room for 64 while 24 rounds run, so the limit can never be the reason for a refusal in this
  // test.
  auto worktrees = service(64);
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    const fs::path away = tmp / "src-moved";
    std::error_code ec;
    // Errors go into ec, because an exception leaving this thread would end the program. Each turn
    // finishes with the move back, so a stop seen at the loop's head finds the root at its own
    // name again.
    while (!stop) {
      fs::rename(repo, away, ec);
      fs::rename(away, repo, ec);
    }
  });
  std::vector<std::string> made;
  // How many rounds succeed depends on timing, so no number is demanded; what is fixed is that a
  // round ends in a worktree or in a refusal of the right kind.
  for (int round = 0; round < 24; ++round) {
    const auto created = worktrees->create(source, "", 0);
    if (created.ok) {
      made.push_back(created.lease.id);
      continue;
    }
    EXPECT_THAT(created.error, ::testing::Not(::testing::AnyOf(HasSubstr("不是 git 仓库"), HasSubstr("git 目录不在工作区内"))))
        << created.error;
    // "src" is also the beginning of "src-moved", so a refusal passes whether it names the
    // registered place or the one the folder has moved to.
    EXPECT_THAT(created.error, HasSubstr((tmp / "src").string())) << created.error;
  }
  stop = true;
  mover.join();
  // Removal waits until the mover has been joined, because it needs the source at rest to undo
  // branches and registrations there.
  for (const std::string& id : made) EXPECT_TRUE(worktrees->remove(id, true).ok) << id;
}

}  // namespace
}  // namespace qm::test
