#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "checkpoint/checkpoint.h"
#include "checkpoint/checkpoint_store.h"
#include "checkpoint/restore_journal.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/sha256.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "workspace/workspace.h"

// A restore is all or nothing. Its journal in the store names the staging folder before the
// folder exists; every new content is then written in full to that folder at the workspace
// root, and only then does the workspace change, one rename at a time, each announced in the
// journal before it happens. A failure undoes the renames done so far from memory; a crash is
// undone at the next start from the journal. An undo takes back only what the workspace still
// holds as the restore left it: what someone changed since stands, and an old version that
// cannot go back is kept in a folder of its own. Either way the journal and the staging folder
// are then gone. Renames never follow links and never leave the workspace.

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using detail::kStagingPrefix;
using detail::kJournalPrefix;
using detail::kJournalSuffix;
constexpr const char* kRolledBack = "恢复失败，已撤销本次恢复的全部改动，工作区保持恢复前的状态；请检查 failedPaths。";
constexpr const char* kUnreadLeft = "快照时无法读取的路径未被恢复或删除，保持原样；见 leftInPlace。";
constexpr const char* kPartial = "部分文件恢复失败，工作区可能处于中间状态；请检查 failedPaths。";
constexpr const char* kRolledBackAt = "恢复未能完整完成，已撤销本次恢复的全部改动，工作区保持恢复前的状态。挡在路上的是：";
constexpr const char* kPartialAt = "部分文件恢复失败，工作区可能处于中间状态。挡在路上的是：";
constexpr const char* kUnchangedAt = "恢复未能完整完成，工作区未被改动。挡在路上的是：";
constexpr const char* kStoppedRestore =
    "Vodevuva 正在停止，checkpoint 恢复已中断；下次启动时撤销已做的改动，工作区回到恢复前的状态。";
// A change whose way a writer beside the restore blocks just now is tried again this often.
constexpr int kUndoPasses = 50;
constexpr std::chrono::milliseconds kUndoPause{20};

using Op = detail::RestoreOp;
using detail::folderNames;
using detail::keepAndClear;
using detail::parentOf;
using detail::related;
using detail::removeEmptied;
using detail::snapshotFolders;
using detail::undoAll;

std::string firstPathOf(const std::vector<std::string>& changed, const std::vector<std::string>& added) {
  return !changed.empty() ? changed.front() : !added.empty() ? added.front() : std::string();
}

std::string named(const std::string& path) { return "“" + pf::toUtf8Lossy(path) + "”"; }

// What the entry at the path is now, as the end of a sentence about it.
std::string whatIsAt(const pf::StrictTree& tree, const std::string& path) {
  const pf::FileStatus status = tree.linkStatus(path);
  switch (status.kind) {
    case pf::FileKind::SYMLINK: {
      std::string target;
      if (tree.readLink(path, target)) return "现在是一个指向 " + named(target) + " 的链接";
      return "现在是一个链接";
    }
    case pf::FileKind::FILE:
      return "现在是一个文件";
    case pf::FileKind::DIRECTORY:
      return "现在是一个文件夹";
    case pf::FileKind::OTHER:
      return "现在是一个特殊文件";
    default:
      return status.missing() ? "已不存在" : "无法读取（" + detail::reasonText(status.error) + "）";
  }
}

// What stands in the way of a file or folder at the path: the first step of its way that is no
// folder; with `place`, also what holds the path itself when it is not a file (FILE) or folder
// (DIRECTORY). Empty when nothing is seen in the way.
std::string obstacleAt(const pf::StrictTree& tree, const std::string& path, pf::FileKind place = pf::FileKind::NONE) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (tree.linkStatus(prefix).kind != pf::FileKind::DIRECTORY) return named(prefix) + " " + whatIsAt(tree, prefix);
  }
  if (place == pf::FileKind::NONE) return "";
  const bool file = place == pf::FileKind::FILE;
  const pf::FileKind kind = tree.linkStatus(path).kind;
  if (kind == pf::FileKind::SYMLINK || kind == pf::FileKind::OTHER || (file && kind == pf::FileKind::DIRECTORY) ||
      (!file && kind == pf::FileKind::FILE))
    return named(path) + " " + whatIsAt(tree, path);
  return "";
}

// Where a walked tree differs from the snapshot, beyond what the restore puts back: entries it
// leaves standing (links, special files, names that are not UTF-8, folders it could not read,
// files the snapshot does not have) and snapshot entries missing. Paths below what the
// snapshot could not read are not compared.
struct Differences {
  json leftInPlace = json::array();
  json notRestored = json::array();
  bool unknown = false;  // the walk could not see the whole tree

  bool none() const { return !unknown && leftInPlace.empty() && notRestored.empty(); }
  static void note(json& list, const std::string& path) {
    if (list.size() < kMaxListed) list.push_back(path);
  }
  static constexpr std::size_t kMaxListed = 100;
};

Differences compareWithSnapshot(const WalkResult& walk, const std::map<std::string, json>& expected,
                                const std::optional<std::map<std::string, int>>& folders,
                                const std::set<std::string>& snapshotUntracked, const detail::UnreadSet& unread) {
  Differences out;
  out.unknown = walk.failed || walk.clipped;
  if (folders) {
    std::map<std::string, int> live;
    for (const WalkedFolder& folder : walk.folders)
      if (!unread.covers(folder.path)) live[folder.path] = folder.mode;
    for (const auto& [path, mode] : *folders) {
      auto it = live.find(path);
      if (it == live.end() || (mode >= 0 && it->second != mode)) Differences::note(out.notRestored, path);
    }
    for (const auto& [path, mode] : live)
      if (!folders->count(path)) Differences::note(out.leftInPlace, path);
  }
  std::set<std::string> files;
  for (const WalkedFile& file : walk.files) {
    if (unread.covers(file.path)) continue;
    files.insert(file.path);
    if (!expected.count(file.path)) Differences::note(out.leftInPlace, file.path);
  }
  for (const WalkedFile& file : walk.files) {
    auto it = expected.find(file.path);
    if (it == expected.end()) continue;
    const int mode = detail::recordedMode(it->second);
    if (mode >= 0 && file.mode != mode) Differences::note(out.notRestored, file.path);
  }
  for (const auto& [path, entry] : expected) {
    if (!files.count(path)) Differences::note(out.notRestored, path);
  }
  for (const UnreadPath& dir : walk.unread) {
    if (!unread.covers(dir.path)) Differences::note(out.leftInPlace, dir.path);
  }
  const std::set<std::string> live(walk.untracked.begin(), walk.untracked.end());
  for (const std::string& key : live) {
    const std::string path = detail::untrackedPath(key);
    if (unread.covers(path)) continue;
    // A name that is not UTF-8 cannot be compared: it never counts as the snapshot's.
    if (key.rfind("name:", 0) == 0 || !snapshotUntracked.count(key)) Differences::note(out.leftInPlace, path);
  }
  for (const std::string& key : snapshotUntracked) {
    if (!live.count(key) || key.rfind("name:", 0) == 0) Differences::note(out.notRestored, detail::untrackedPath(key));
  }
  return out;
}

// Lines are announced in batches, each flushed to disk once, before the changes they name are
// made. Undoing a change that was announced but never made is a no-op, so a batch may be
// announced whole and cut short.
class Journal {
 public:
  explicit Journal(fs::path file) : file_(std::move(file)) {}
  bool add(const std::vector<json>& lines) {
    std::string text;
    for (const json& line : lines) text += dumpLossy(line) + "\n";
    return pf::appendDurable(file_, text, nullptr) == pf::AppendResult::Ok;
  }
  void remove() {
    std::error_code ec;
    fs::remove(file_, ec);
  }

 private:
  fs::path file_;
};

}  // namespace

namespace detail {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void removeEmptied(const pf::StrictTree& tree, std::string dir, const std::set<std::string>& kept) {
  while (!dir.empty() && !kept.count(dir)) {
    if (!tree.removeDirectory(dir, nullptr)) return;
    dir = parentOf(dir);
  }
}

bool snapshotFolders(const json& manifest, const detail::UnreadSet& unread,
                     std::optional<std::map<std::string, int>>& folders) {
  if (!manifest.contains("folders")) return true;
  if (!manifest["folders"].is_array()) return false;
  folders.emplace();
  for (const json& entry : manifest["folders"]) {
    const std::string path = detail::textMember(entry, "path");
    if (!detail::safeRelativePath(path) || pf::toUtf8Lossy(path) != path) return false;
    if (!unread.covers(path)) (*folders)[path] = detail::recordedMode(entry);
  }
  return true;
}

std::set<std::string> folderNames(const std::optional<std::map<std::string, int>>& folders) {
  std::set<std::string> names;
  if (folders)
    for (const auto& [path, mode] : *folders) names.insert(path);
  return names;
}

}  // namespace detail

namespace {

// The first entry, in path order, that one of two lists sorted by path holds and the other does
// not, or that both hold otherwise; empty when none. Named by `path`.
template <class T, class Path, class Key>
std::string firstDiffering(const std::vector<T>& a, const std::vector<T>& b, Path path, Key key) {
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if (j >= b.size() || (i < a.size() && path(a[i]) < path(b[j]))) return path(a[i]);
    if (i >= a.size() || path(b[j]) < path(a[i])) return path(b[j]);
    if (key(a[i]) != key(b[j])) return path(a[i]);
    ++i;
    ++j;
  }
  return "";
}

}  // namespace

// The first path where two walks of one tree differ (a file's identity, size or time, a folder,
// an entry the snapshot cannot hold, a folder unread); empty when they agree.
std::string detail::firstDifference(const WalkResult& a, const WalkResult& b) {
  if (a.failed != b.failed || a.clipped != b.clipped) return "";
  auto same = [](const auto&) { return 0; };
  std::string at = firstDiffering(
      a.files, b.files, [](const WalkedFile& f) { return f.path; },
      [](const WalkedFile& f) { return std::make_tuple(f.stamp.device, f.stamp.inode, f.stamp.size, f.stamp.mtimeNs, f.mode); });
  if (at.empty())
    at = firstDiffering(a.folders, b.folders, [](const WalkedFolder& f) { return f.path; },
                        [](const WalkedFolder& f) { return f.mode; });
  if (at.empty()) {
    at = firstDiffering(a.untracked, b.untracked, [](const std::string& key) { return key; }, same);
    if (!at.empty()) return detail::untrackedPath(at);
  }
  if (at.empty()) at = firstDiffering(a.unread, b.unread, [](const UnreadPath& u) { return u.path; }, same);
  return at;
}

json CheckpointService::restore(const Workspace& workspace, const std::string& checkpointId) {
  if (std::string refusal = awaitRecovery(kStoppedBeforeRestoreText); !refusal.empty()) return detail::failure(refusal);
  auto lock = workspaceLock(workspace.id);
  std::lock_guard<std::mutex> hold(*lock);
  return restoreLocked(workspace, checkpointId);
}

json CheckpointService::restoreLocked(const Workspace& workspace, const std::string& checkpointId) {
  const json manifest = loadManifest(checkpointId);
  if (manifest.contains("error")) return manifest;
  if (detail::textMember(manifest, "workspaceId") != workspace.id) return detail::failure(detail::kNotInWorkspace);
  if (detail::flagMember(manifest, "clipped"))
    return detail::failure("该 checkpoint 建立时文件数超上限，快照不完整，拒绝恢复。");

  // What the snapshot could not read is neither compared, replaced nor deleted.
  detail::UnreadSet unread;
  if (manifest.contains("unread")) {
    if (!manifest["unread"].is_array()) return detail::failure("checkpoint 清单损坏：" + checkpointId);
    for (const json& item : manifest["unread"]) {
      const std::string path = detail::textMember(item, "path");
      if (!detail::safeRelativePath(path)) return detail::failure("checkpoint 清单损坏：" + checkpointId);
      unread.add(path);
    }
  }
  std::map<std::string, json> expected;
  for (const json& entry : manifest["files"]) {
    // A path from the store still decides where we write: it must stay a plain relative path.
    const std::string path = detail::textMember(entry, "path");
    if (!detail::safeRelativePath(path) || pf::toUtf8Lossy(path) != path)
      return detail::failure("checkpoint 清单损坏：" + checkpointId);
    // A file the snapshot could not read (older snapshots list it with no digest and nothing else).
    if (detail::textMember(entry, "sha256").empty()) {
      unread.add(path);
      continue;
    }
    expected[path] = entry;
  }
  for (auto it = expected.begin(); it != expected.end();) {
    it = unread.covers(it->first) ? expected.erase(it) : std::next(it);
  }
  std::optional<std::map<std::string, int>> folders;
  if (!snapshotFolders(manifest, unread, folders)) return detail::failure("checkpoint 清单损坏：" + checkpointId);

  json rootRefusal;
  const std::unique_ptr<pf::StrictTree> rootTree = detail::heldRoot(workspace, rootRefusal);
  if (!rootTree) return rootRefusal;
  const pf::StrictTree& tree = *rootTree;
  const WalkResult live = walkWorkspace(tree, root_, limits_.maxFiles, protected_);
  // Never written into the core's own folders, whatever an older snapshot holds of them.
  detail::UnreadSet owned;
  for (const std::string& path : live.owned) owned.add(path);
  // What the snapshot holds there is not put back: named, and never counted as verified.
  std::set<std::string> ownedNow;
  for (const std::string& path : live.owned) {
    detail::UnreadSet one;
    one.add(path);
    bool held = false;
    for (const auto& [file, entry] : expected) held = held || one.covers(file);
    if (folders)
      for (const auto& [folder, mode] : *folders) held = held || one.covers(folder);
    if (held) ownedNow.insert(path);
  }
  for (auto it = expected.begin(); it != expected.end();) it = owned.covers(it->first) ? expected.erase(it) : std::next(it);
  if (folders)
    for (auto it = folders->begin(); it != folders->end();) it = owned.covers(it->first) ? folders->erase(it) : std::next(it);
  const std::set<std::string> keptFolders = folderNames(folders);
  if (live.clipped) return detail::failure("当前工作区文件数超过上限，拒绝恢复以避免遗漏新增文件。");
  std::vector<UnreadPath> unreadNow;
  for (const UnreadPath& item : live.unread) {
    if (!unread.covers(item.path)) unreadNow.push_back(item);
  }
  if (live.failed || !unreadNow.empty()) {
    json refusal = detail::failure("读取当前工作区失败，拒绝恢复以避免遗漏新增文件。");
    if (!unreadNow.empty()) refusal["unread"] = detail::unreadJson(unreadNow);
    return refusal;
  }
  std::vector<std::string> changed, added;
  std::set<std::string> seen;
  const std::function<bool()> keepGoing = [this] { return !stopping_.load(); };
  for (const WalkedFile& file : live.files) {
    if (unread.covers(file.path)) continue;
    seen.insert(file.path);
    auto it = expected.find(file.path);
    if (it == expected.end()) {
      added.push_back(file.path);
      continue;
    }
    std::string sha = cachedDigest(workspace.id, file);
    if (sha.empty() && !detail::hashTreeFile(tree, file.path, sha, keepGoing)) sha.clear();
    if (stopping_.load()) return detail::failure(kStoppedRestore);
    const int mode = detail::recordedMode(it->second);
    if (sha.empty() || sha != detail::textMember(it->second, "sha256") || (mode >= 0 && file.mode >= 0 && mode != file.mode))
      changed.push_back(file.path);
  }
  for (const auto& [path, entry] : expected) {
    if (!seen.count(path)) changed.push_back(path);
  }
  // Folders of the snapshot that are gone or whose mode changed.
  std::vector<std::string> folderWork;
  if (folders) {
    std::map<std::string, int> liveFolders;
    for (const WalkedFolder& folder : live.folders) liveFolders[folder.path] = folder.mode;
    for (const auto& [path, mode] : *folders) {
      auto it = liveFolders.find(path);
      if (it == liveFolders.end() || (mode >= 0 && it->second != mode)) folderWork.push_back(path);
    }
  }
  // Folders made since the snapshot go once empty, deepest first, as emptied ones do.
  std::vector<std::string> addedFolders;
  if (folders)
    for (auto it = live.folders.rbegin(); it != live.folders.rend(); ++it)
      if (!folders->count(it->path) && !unread.covers(it->path) && !owned.covers(it->path)) addedFolders.push_back(it->path);
  std::sort(addedFolders.rbegin(), addedFolders.rend());
  // Left as they stand: whatever is there now at a path the snapshot could not read.
  json leftInPlace = json::array();
  for (const std::string& path : unread.paths()) {
    if (!tree.linkStatus(path).missing()) leftInPlace.push_back(path);
  }
  std::set<std::string> snapshotUntracked;
  if (manifest.contains("untracked") && manifest["untracked"].is_array()) {
    for (const json& key : manifest["untracked"]) {
      if (key.is_string()) snapshotUntracked.insert(key.get<std::string>());
    }
  }
  // The restore is verified only when the tree then matches the snapshot; what it leaves or
  // cannot bring back is listed.
  auto settle = [&](json& result, const WalkResult& after) {
    const Differences differences = compareWithSnapshot(after, expected, folders, snapshotUntracked, unread);
    json left = leftInPlace;
    for (const json& path : differences.leftInPlace) left.push_back(path);
    if (!left.empty()) result["leftInPlace"] = std::move(left);
    json notRestored = differences.notRestored;
    for (const std::string& path : ownedNow) notRestored.push_back(path);
    if (!notRestored.empty()) result["notRestored"] = std::move(notRestored);
    result["verified"] = unread.empty() && differences.none() && ownedNow.empty();
  };

  const fs::path blobs = root_ / checkpointId / "blobs";
  json unrestorable = json::array();
  for (const std::string& path : changed) {
    const json& entry = expected[path];
    const std::string sha = detail::textMember(entry, "sha256");
    std::error_code ec;
    const bool present = sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos &&
                         fs::exists(blobs / sha, ec);
    if (!detail::flagMember(entry, "captured") || !present) {
      unrestorable.push_back(path);
      if (unrestorable.size() >= 5) break;
    }
  }
  if (!unrestorable.empty()) {
    json refusal = detail::failure("以下文件的快照内容未被捕获（超预算），无法恢复；整体拒绝以避免部分恢复。");
    refusal["unrestorable"] = std::move(unrestorable);
    return refusal;
  }

  json result{{"checkpoint", checkpointId}, {"deletedFiles", 0}, {"restoredFiles", 0}, {"verified", false}};
  if (!unread.empty()) result["warning"] = kUnreadLeft;
  auto failedWith = [&](const std::string& path, bool undone, const std::string& obstacle) {
    if (obstacle.empty()) {
      result["error"] = undone ? kRolledBack : kPartial;
    } else {
      result["error"] = std::string(undone ? kRolledBackAt : kPartialAt) + obstacle +
                        (undone ? "。请在工作区不再被其他程序改动时重试。" : "；请检查 failedPaths。");
    }
    result["failedPaths"] = json::array({path});
    if (!undone) result["partial"] = true;
    return result;
  };
  // Whether the tree, as a walk finds it now, is the snapshot in every file and folder the
  // restore answers for: each file the very one it put back or found unchanged, none added, each
  // folder there. Empty when it is; else what stands in the way, and `where` its path.
  std::map<std::string, pf::FileStamp> unchanged;  // as the first walk found them
  for (const WalkedFile& file : live.files)
    if (expected.count(file.path)) unchanged[file.path] = file.stamp;
  std::map<std::string, pf::FileStamp> placed;  // files put back, as they were staged
  auto notWhole = [&](const WalkResult& after, std::string& where) -> std::string {
    if (after.failed || after.clipped) {
      where = firstPathOf(changed, added);
      return "恢复后无法完整读取工作区";
    }
    std::map<std::string, const WalkedFile*> files;
    for (const WalkedFile& file : after.files)
      if (!unread.covers(file.path) && !owned.covers(file.path)) files[file.path] = &file;
    for (const auto& [path, entry] : expected) {
      where = path;
      auto it = files.find(path);
      if (it == files.end()) {
        const std::string obstacle = obstacleAt(tree, path, pf::FileKind::FILE);
        return obstacle.empty() ? named(path) + " 在恢复过程中被移走" : obstacle;
      }
      const pf::FileStamp& now = it->second->stamp;
      bool same = false;
      if (auto put = placed.find(path); put != placed.end()) {
        same = now.device == put->second.device && now.inode == put->second.inode;
      } else if (auto before = unchanged.find(path); before != unchanged.end()) {
        same = now.device == before->second.device && now.inode == before->second.inode &&
               now.size == before->second.size && now.mtimeNs == before->second.mtimeNs;
      }
      const int mode = detail::recordedMode(entry);
      if (!same || (mode >= 0 && it->second->mode >= 0 && it->second->mode != mode))
        return named(path) + " 在恢复过程中被其他程序改动";
    }
    for (const auto& [path, file] : files) {
      where = path;
      if (!expected.count(path)) return named(path) + " 是恢复过程中新出现的文件";
    }
    if (folders) {
      std::map<std::string, int> now;
      for (const WalkedFolder& folder : after.folders) now[folder.path] = folder.mode;
      for (const auto& [path, mode] : *folders) {
        where = path;
        auto it = now.find(path);
        if (it == now.end()) {
          const std::string obstacle = obstacleAt(tree, path, pf::FileKind::DIRECTORY);
          return obstacle.empty() ? named(path) + " " + whatIsAt(tree, path) : obstacle;
        }
        if (mode >= 0 && it->second != mode) return named(path) + " 的权限在恢复过程中被其他程序改动";
      }
    }
    where.clear();
    return "";
  };
  if (changed.empty() && added.empty() && folderWork.empty()) {
    for (const std::string& path : addedFolders) removeEmptied(tree, path, keptFolders);
    const WalkResult after = addedFolders.empty() ? live : walkWorkspace(tree, root_, limits_.maxFiles, protected_);
    std::string where;
    if (const std::string obstacle = notWhole(after, where); !obstacle.empty()) {
      result["error"] = kUnchangedAt + obstacle + "。请在工作区不再被其他程序改动时重试。";
      result["failedPaths"] = json::array({where});
      return result;
    }
    settle(result, after);
    return result;
  }

  // The journal names the staging folder before it exists, so a crash at any point leaves
  // nothing that the next start cannot find.
  const std::string firstPath = !changed.empty() ? changed.front() : !added.empty() ? added.front() : folderWork.front();
  const std::string staging = std::string(kStagingPrefix) + pf::randomId("", 10);
  // Held before the folder exists, so no walk of this process takes it for the user's.
  struct StagingHold {
    std::string name;
    explicit StagingHold(std::string n) : name(std::move(n)) { detail::holdStaging(name); }
    ~StagingHold() { detail::releaseStaging(name); }
  } stagingHold(staging);
  std::string journalName = std::string(kJournalPrefix) + pf::randomId("", 10) + std::string(kJournalSuffix);
  Journal journal(root_ / journalName);
  // The root's identity goes with it, so a recovery touches that folder and no other.
  if (!journal.add({json{{"checkpoint", checkpointId},
                         {"device", workspace.rootDevice},
                         {"inode", workspace.rootInode},
                         {"real", workspace.rootReal.string()},
                         {"root", workspace.hostPath.string()},
                         {"staging", staging}}})) {
    journal.remove();
    return failedWith(firstPath, true, "");
  }
  // Stage every content in full, checked against its digest, before anything changes.
  int error = 0;
  if (!tree.makeDirectory(staging, &error)) {
    journal.remove();
    return failedWith(staging, true, "");  // the folder that could not be made, not a file of the user's
  }
  std::vector<Op> staged(changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // The stop ends the restore between two files; the start's recovery clears what is staged.
    if (stopping_.load()) return detail::failure(kStoppedRestore);
    const std::string sha = detail::textMember(expected[changed[i]], "sha256");
    bool ok = false;
    const std::string content = pf::readTextFile(blobs / sha, &ok);
    Sha256 hasher;
    hasher.update(content);
    pf::FileStamp stamp;
    // The snapshot's mode; a snapshot that recorded none keeps the mode the file has now.
    int mode = detail::recordedMode(expected[changed[i]]);
    if (mode < 0 && tree.linkStatus(changed[i]).kind == pf::FileKind::FILE) mode = tree.permissionBits(changed[i]);
    const std::string name = "s" + std::to_string(i);
    if (!ok || hasher.finishHex() != sha || !tree.createFile(staging + "/" + name, content, mode, &stamp, &error)) {
      tree.removeTree(staging);
      journal.remove();
      return failedWith(changed[i], true, "");
    }
    staged[i] = Op{"place", changed[i], name, stamp.device, stamp.inode, sha};
    placed[changed[i]] = stamp;
  }
  tree.syncDirectory(staging);
  // A writer beside the restore makes the plan stale: the tree must still be the one compared,
  // else nothing is changed and the answer says where it moved.
  if (const std::string moved = detail::firstDifference(live, walkWorkspace(tree, root_, limits_.maxFiles, protected_));
      !moved.empty()) {
    tree.removeTree(staging);
    journal.remove();
    result["error"] = kUnchangedAt + named(moved) + " 在准备恢复期间被其他程序改动。请在工作区不再被其他程序改动时重试。";
    result["failedPaths"] = json::array({moved});
    return result;
  }

  // What each entry is as far as this restore knows: as the walk found it, then as its own
  // changes left it. An entry found otherwise on the way was changed beside the restore.
  std::map<std::string, pf::FileKind> known;
  for (const WalkedFile& file : live.files) known[file.path] = pf::FileKind::FILE;
  for (const WalkedFolder& folder : live.folders) known[folder.path] = pf::FileKind::DIRECTORY;
  for (const std::string& key : live.untracked) {
    if (key.rfind("link:", 0) == 0) known[detail::untrackedPath(key)] = pf::FileKind::SYMLINK;
    if (key.rfind("other:", 0) == 0) known[detail::untrackedPath(key)] = pf::FileKind::OTHER;
  }
  auto forget = [&](const std::string& path) {
    for (auto it = known.lower_bound(path); it != known.end() && related(it->first, path);) it = known.erase(it);
  };
  auto changedBeside = [&](const std::string& path) {
    const pf::FileStatus status = tree.linkStatus(path);
    const auto it = known.find(path);
    const pf::FileKind was = it == known.end() ? pf::FileKind::NONE : it->second;
    if (status.kind == pf::FileKind::NONE) return !status.missing() || was != pf::FileKind::NONE;
    return status.kind != was;
  };

  std::vector<Op> done;
  int step = 0;
  struct Crash {};
  struct Stopped {};
  int asideCount = 0;
  // Makes an announced change and remembers it for the undo.
  auto perform = [&](Op op) {
    // Between two changes: the journal says what the start's recovery is to undo.
    if (stopping_.load()) throw Stopped{};
    ++step;
    const Fault fault = restoreFault_ ? restoreFault_(step) : Fault::NONE;
    if (fault == Fault::CRASH) throw Crash{};
    if (fault == Fault::FAIL) return false;
    int e = 0;
    bool ok = false;
    if (op.kind == "aside") {
      ok = tree.rename(op.path, staging + "/" + op.staged, true, &e);
    } else if (op.kind == "mkdir") {
      ok = tree.makeDirectory(op.path, &e);
    } else if (op.kind == "rmdir") {
      ok = tree.removeDirectory(op.path, &e);
    } else if (op.kind == "mode") {
      ok = tree.setDirectoryMode(op.path, op.mode, &e);
    } else {
      ok = tree.rename(staging + "/" + op.staged, op.path, true, &e);
    }
    if (ok) {
      if (op.kind == "aside" || op.kind == "rmdir") forget(op.path);
      if (op.kind == "mkdir") known[op.path] = pf::FileKind::DIRECTORY;
      if (op.kind == "place") known[op.path] = pf::FileKind::FILE;
      done.push_back(std::move(op));
    }
    return ok;
  };
  auto announce = [&](const std::vector<Op>& ops) {
    std::vector<json> lines;
    for (const Op& op : ops) lines.push_back(op.toJson());
    return journal.add(lines);
  };
  auto apply = [&](Op op) { return announce({op}) && perform(std::move(op)); };
  // The path whose change failed, or empty when the whole batch was made.
  auto run = [&](const std::vector<Op>& ops) -> std::string {
    if (ops.empty()) return {};
    if (!announce(ops)) return ops.front().path;
    for (const Op& op : ops) {
      if (!perform(op)) return op.path;
    }
    return {};
  };
  auto moveAside = [&](const std::string& path) {
    return apply(Op{"aside", path, "b" + std::to_string(asideCount++)});
  };
  // Empties a directory that stands where a file goes back, when it holds nothing but directories.
  std::function<bool(const std::string&)> clearDirectory = [&](const std::string& dir) {
    std::vector<std::string> names;
    if (!tree.listNames(dir, names)) return false;
    for (const auto& name : names) {
      const std::string child = dir + "/" + name;
      if (tree.linkStatus(child).kind != pf::FileKind::DIRECTORY || !clearDirectory(child)) return false;
    }
    return apply(Op{"rmdir", dir, ""});
  };
  // Settles the restore here and now: nothing is left for the next start to replay. A change
  // whose way a writer beside the restore blocks just now is tried again for a short while.
  auto rollBack = [&](const std::string& path, std::string obstacle) {
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<Op> waiting;
    bool undone = undoAll(tree, staging, done, kept, &waiting);
    for (int pass = 0; !waiting.empty() && pass < kUndoPasses; ++pass) {
      // The journal stays for the start's recovery, which undoes what is still to undo.
      if (stopping_.load()) return detail::failure(kStoppedRestore);
      std::this_thread::sleep_for(kUndoPause);
      const std::vector<Op> again = std::move(waiting);
      undone = undoAll(tree, staging, again, kept, &waiting) && undone;
    }
    if (!waiting.empty()) undone = undoAll(tree, staging, waiting, kept) && undone;
    const std::string note = keepAndClear(tree, staging, kept);
    journal.remove();
    if (!note.empty()) logLine(LogLevel::Warn, "restore of " + workspace.hostPath.string() + " undone in part: " + note);
    return failedWith(path, undone, obstacle);
  };
  // The restore moves aside whatever holds a path it puts back: what it cannot pass is on the way.
  auto failAt = [&](const std::string& path) { return rollBack(path, obstacleAt(tree, path)); };
  // Nothing is moved aside or made in place of what a writer beside the restore changed.
  auto failBeside = [&](const std::string& path) {
    return rollBack(path, named(path) + " 在恢复开始后被其他程序改动，" + whatIsAt(tree, path));
  };

  try {
    std::vector<Op> batch;
    for (const std::string& path : added) batch.push_back(Op{"aside", path, "b" + std::to_string(asideCount++)});
    if (std::string failed = run(batch); !failed.empty()) return failAt(failed);
    batch.clear();
    // Files going back into real directories, over a file or into an empty place, are planned
    // in one batch; anything in the way of a parent or a directory where a file goes is
    // handled on its own.
    std::set<std::string> plannedDirs;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const std::string& path = changed[i];
      std::vector<Op> plan;
      bool simple = true;
      for (std::size_t slash = path.find('/'); simple && slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (plannedDirs.count(prefix)) continue;
        if (changedBeside(prefix)) return failBeside(prefix);
        const pf::FileStatus status = tree.linkStatus(prefix);
        if (status.kind == pf::FileKind::DIRECTORY) continue;
        simple = status.missing();
        if (simple) {
          plan.push_back(Op{"mkdir", prefix, ""});
          plannedDirs.insert(prefix);
        }
      }
      if (simple) {
        if (changedBeside(path)) return failBeside(path);
        const pf::FileStatus status = tree.linkStatus(path);
        simple = status.kind != pf::FileKind::DIRECTORY;
        if (simple && !status.missing()) plan.push_back(Op{"aside", path, "b" + std::to_string(asideCount++)});
      }
      if (simple) {
        plan.push_back(staged[i]);
        batch.insert(batch.end(), plan.begin(), plan.end());
        continue;
      }
      for (const Op& op : plan) {
        if (op.kind == "mkdir") plannedDirs.erase(op.path);
      }
      if (std::string failed = run(batch); !failed.empty()) return failAt(failed);
      batch.clear();
      plannedDirs.clear();
      // Every parent must be a real directory: what stands in the way (a file, a link) is moved aside.
      std::string prefix;
      bool ok = true;
      for (std::size_t slash = path.find('/'); ok && slash != std::string::npos; slash = path.find('/', slash + 1)) {
        prefix = path.substr(0, slash);
        if (changedBeside(prefix)) return failBeside(prefix);
        const pf::FileStatus status = tree.linkStatus(prefix);
        if (status.kind == pf::FileKind::DIRECTORY) continue;
        if (!status.missing()) ok = moveAside(prefix);
        ok = ok && apply(Op{"mkdir", prefix, ""});
      }
      if (ok && changedBeside(path)) return failBeside(path);
      if (ok) {
        const pf::FileStatus status = tree.linkStatus(path);
        if (status.kind == pf::FileKind::DIRECTORY) {
          ok = clearDirectory(path);
        } else if (!status.missing()) {
          ok = moveAside(path);
        }
      }
      if (!ok || !apply(staged[i])) return failAt(path);
    }
    if (std::string failed = run(batch); !failed.empty()) return failAt(failed);
    // The snapshot's folders, empty ones too, parents first, in place of whatever stands there
    // now (a link, a file); then their modes, deepest first, so that a folder made read-only no
    // longer needs to be written into or passed through.
    for (const std::string& path : folderWork) {
      if (changedBeside(path)) return failBeside(path);
      const pf::FileStatus status = tree.linkStatus(path);
      if (status.kind == pf::FileKind::DIRECTORY) continue;
      if (!status.missing() && !moveAside(path)) return failAt(path);
      if (!apply(Op{"mkdir", path, ""})) return failAt(path);
    }
    std::vector<std::pair<std::string, int>> modes;
    if (folders) modes.assign(folders->rbegin(), folders->rend());
    for (const auto& [path, mode] : modes) {
      if (mode < 0 || tree.linkStatus(path).kind != pf::FileKind::DIRECTORY) continue;
      const int now = tree.permissionBits(path);
      if (now < 0 || (now & 0777) == mode) continue;
      Op op{"mode", path, ""};
      op.mode = mode;
      op.previousMode = now & 0777;
      if (!apply(std::move(op))) return failAt(path);
    }
    // The folders the deletions emptied go now, each announced, so that the check below sees the
    // tree as it stays and an undo brings them back; never the root nor a folder of the snapshot.
    auto removeEmptiedHere = [&](std::string dir) -> std::string {
      while (!dir.empty() && !keptFolders.count(dir) && !owned.covers(dir)) {
        std::vector<std::string> names;
        if (tree.linkStatus(dir).kind != pf::FileKind::DIRECTORY || !tree.listNames(dir, names) || !names.empty())
          return {};
        if (!apply(Op{"rmdir", dir, ""})) return dir;
        dir = parentOf(dir);
      }
      return {};
    };
    for (const std::string& path : added)
      if (std::string failed = removeEmptiedHere(parentOf(path)); !failed.empty()) return failAt(failed);
    for (const std::string& path : addedFolders)
      if (std::string failed = removeEmptiedHere(path); !failed.empty()) return failAt(failed);
  } catch (const Crash&) {
    return detail::failure("restore stopped by a test fault");
  } catch (const Stopped&) {
    return detail::failure(kStoppedRestore);
  }

  // Said done only once the tree is seen to be the snapshot; else undone, saying what stands in
  // the way.
  const WalkResult after = walkWorkspace(tree, root_, limits_.maxFiles, protected_);
  if (std::string where; true) {
    if (const std::string obstacle = notWhole(after, where); !obstacle.empty()) return rollBack(where, obstacle);
  }
  if (stopping_.load()) return detail::failure(kStoppedRestore);
  if (!journal.add({json{{"op", "commit"}}})) return rollBack(firstPath, "");
  tree.removeTree(staging);
  journal.remove();
  result["restoredFiles"] = changed.size();
  result["deletedFiles"] = added.size();
  settle(result, after);
  return result;
}

}  // namespace qm
