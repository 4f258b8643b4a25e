/*
 * Takes snapshots of a workspace into a store directory and thins them out by age. A snapshot
 * walks the tree from a held root, keeps file contents as blobs named by their SHA-256, and writes
 * its manifest last, so a folder whose manifest does not load is passed over by every lookup here.
 * Unchanged content is linked from the previous snapshot's blobs with the help of a digest cache
 * per workspace. Index, digest caches and recovery state each have their own mutex, while a lock
 * per workspace keeps two snapshots of the same workspace apart.
 */
#include "checkpoint/checkpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <mutex>
#include <set>
#include <unordered_set>

#include "checkpoint/checkpoint_store.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "foundation/sha256.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/confined_fs.h"
#include "platform/paths.h"

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace detail {

json failure(const std::string& message) { return json{{"error", message}}; }

// A missing key, a value of another type and a non-object all give the empty string, so callers
// cannot tell these from a member that is really empty.
std::string textMember(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count: 3.0 or "3" gives the fallback, just as a missing key does.
std::int64_t integerMember(const json& object, const char* key, std::int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return fallback;
}

bool flagMember(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. hex is set only after the
// last piece; false means either a read failure or a refusal from keepGoing, and the caller has to
// look at its own stop state to tell which.
bool hashTreeFile(const pf::StrictTree& tree, const std::string& relative, std::string& hex,
                  const std::function<bool()>& keepGoing) {
  pf::ConfinedFile file = tree.openRegular(relative);
  if (!file.isOpen()) return false;
  Sha256 hasher;
  std::string piece;
  std::uint64_t offset = 0;
  for (;;) {
    if (keepGoing && !keepGoing()) return false;
    if (!file.readAt(offset, 65536, piece)) return false;
    // An empty piece marks the end of the file. With full reads, 70000 bytes arrive as 65536, then
    // 4464, then nothing.
    if (piece.empty()) break;
    hasher.update(piece);
    offset += piece.size();
  }
  hex = hasher.finishHex();
  return true;
}

// stamp is filled as soon as the file is open, even if the size check then refuses it. After a
// false return, out may hold part of the content and must not be used.
bool readTreeFile(const pf::StrictTree& tree, const std::string& relative, std::uint64_t limit, std::string& out,
                  pf::FileStamp* stamp) {
  pf::FileStamp seen;
  pf::ConfinedFile file = tree.openRegular(relative, &seen);
  if (!file.isOpen()) return false;
  if (stamp) *stamp = seen;
  // Checked before the first read, so an oversized file is refused without loading it into memory.
  if (seen.size > limit) return false;
  if (!file.readAt(0, static_cast<std::size_t>(seen.size), out)) return false;
  // A file that grew since the stat is read to its end, within the limit.
  std::string more;
  for (;;) {
    if (!file.readAt(out.size(), 65536, more)) return false;
    if (more.empty()) return true;
    out += more;
    // Tested after each appended piece, so out passes the limit by one piece at most before the
    // file is refused.
    if (out.size() > limit) return false;
  }
}

namespace {

// Names of staging folders held by this process. Journals on disk cover the others, see
// isOwnStaging().
struct StagingNames {
  std::mutex mutex;  // leaf
  std::set<std::string> names;
};

StagingNames& stagingNames() {
  static StagingNames names;
  return names;
}

// The loop variable is unsigned char on purpose: a signed byte of 0x80 or more would give a
// negative index into the digits. "/a" becomes "2f61".
std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// The names form a set, so holding one name twice is still undone by a single releaseStaging().
void holdStaging(const std::string& name) {
  std::lock_guard<std::mutex> hold(stagingNames().mutex);
  stagingNames().names.insert(name);
}

void releaseStaging(const std::string& name) {
  std::lock_guard<std::mutex> hold(stagingNames().mutex);
  stagingNames().names.erase(name);
}

// The prefix alone is not enough: a user's folder that merely begins the same way is ordinary
// content unless a journal or this process names it.
bool isOwnStaging(const std::string& name, const std::set<std::string>& journaled) {
  if (!std::string_view(name).starts_with(kStagingPrefix)) return false;
  if (journaled.count(name)) return true;
  std::lock_guard<std::mutex> hold(stagingNames().mutex);
  return stagingNames().names.count(name) > 0;
}

// Collects the staging folder named in the header of each journal in the store. A journal that
// cannot be opened, has no complete first line or does not parse adds nothing, and a directory
// error ends the scan with the names found so far.
std::set<std::string> journaledStagings(const fs::path& storeRoot) {
  std::set<std::string> names;
  if (storeRoot.empty()) return names;
  std::error_code ec;
  for (fs::directory_iterator it(storeRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kJournalPrefix, 0) != 0 || !std::string_view(name).ends_with(kJournalSuffix)) continue;
    // The header is the first line and names the folder before it is made.
    StateFileOpen opened = openStateFile(it->path());
    if (opened.status != StateFileStatus::Loaded) continue;
    // One byte more than the longest accepted header, leaving room for its newline.
    std::string line(65537, '\0');
    const ssize_t got = ::pread(opened.fd.get(), line.data(), line.size(), 0);
    if (got <= 0) continue;
    line.resize(static_cast<std::size_t>(got));
    const std::size_t lineEnd = line.find('\n');
    // Without a newline the header is cut short or too long, and a name taken from part of it
    // could be wrong.
    if (lineEnd == std::string::npos || lineEnd > 65536) continue;
    line.resize(lineEnd);
    json header;
    if (parseJson(line, header)) {
      const std::string staging = textMember(header, "staging");
      if (!staging.empty()) names.insert(staging);
    }
  }
  return names;
}

// Names and link targets are hex-coded because they may hold colons or bytes that are not UTF-8;
// the key then stays plain text and splits cleanly at its colons. A link "a" to "b" gives
// "link:61:62", so pointing it elsewhere changes the key.
std::string untrackedKey(const char* kind, const std::string& relative, const std::string& target) {
  std::string key = std::string(kind) + ":" + hexOf(relative);
  if (!target.empty()) key += ":" + hexOf(target);
  return key;
}

// Takes the path back out of a key built by untrackedKey(). In "link:61:62" the colons are at 4
// and 7, so the two characters from 5 on, "61", decode to "a". The result is made valid UTF-8, so
// for an odd name it may differ from the bytes on disk.
std::string untrackedPath(const std::string& key) {
  const auto first = key.find(':');
  if (first == std::string::npos) return {};
  const auto second = key.find(':', first + 1);
  const std::string hex = key.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return pf::toUtf8Lossy(raw);
}

// A null return comes with refusal filled in, ready to be handed to the caller as the answer.
std::unique_ptr<pf::StrictTree> heldRoot(const Workspace& workspace, json& refusal) {
  std::string text;
  const std::shared_ptr<const pf::fdio::UniqueFd> root = openRegisteredRoot(workspace, &text);
  if (!root) {
    refusal = failure(text);
    return nullptr;
  }
  auto tree = std::make_unique<pf::StrictTree>(*root);
  if (!tree->isOpen()) {
    refusal = failure("无法打开工作区根目录：" + reasonText(tree->openError()));
    return nullptr;
  }
  return tree;
}

// Gives -1 when no usable mode was recorded. Only permission bits are accepted: 04755 is above
// 0777 and is therefore treated as unknown.
int recordedMode(const json& entry) {
  const std::int64_t mode = integerMember(entry, "mode", -1);
  return mode >= 0 && mode <= 0777 ? static_cast<int>(mode) : -1;
}

std::string reasonText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A path is covered by its own entry or by that of a folder above it. For "a/b/c" the lookups are
// "a/b/c", "a" and "a/b"; whole components are compared, so an entry "a" does not cover "ab/c".
bool UnreadSet::covers(const std::string& path) const {
  if (paths_.empty()) return false;
  if (paths_.count(path)) return true;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (paths_.count(path.substr(0, slash))) return true;
  }
  return false;
}

nlohmann::json unreadJson(const std::vector<UnreadPath>& unread) {
  json list = json::array();
  for (const UnreadPath& item : unread) list.push_back(json{{"path", item.path}, {"reason", item.reason}});
  return list;
}

// Names the first five and then gives the total, not the remainder: seven entries show five names
// followed by the count 7.
std::string unreadSummary(const std::vector<UnreadPath>& unread) {
  std::string text;
  for (std::size_t i = 0; i < unread.size() && i < 5; ++i) {
    if (i > 0) text += "、";
    text += unread[i].path + "（" + unread[i].reason + "）";
  }
  if (unread.size() > 5) text += " 等 " + std::to_string(unread.size()) + " 处";
  return text;
}

// Accepts only a relative path whose components are all real names, so joining it to a root cannot
// climb out by "..". Top-level ".git" is refused as well, while "sub/.git" passes.
bool safeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || pf::hasNul(path)) return false;
  std::size_t start = 0;
  bool first = true;
  // The comparison includes path.size() so that a trailing slash is seen: for "a/" the second
  // round starts at 2, finds an empty part and refuses the path.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part(path.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (first && part == ".git") return false;
    first = false;
    start = slash + 1;
  }
  return true;
}

}  // namespace detail

namespace {

constexpr const char* kClipWarning = "工作区文件数超过快照上限，快照不完整；未纳入的文件无法 diff/恢复。";
constexpr const char* kWalkWarning = "读取工作区目录失败，快照不完整；未纳入的文件无法 diff/恢复。";
const std::string kUnreadWarning = "部分目录或文件无法读取，快照不完整；恢复时这些路径下的内容保持原样，不会被改写或删除：";
constexpr const char* kBudgetWarning = "部分文件超过内容预算，只记录了指纹；这些文件改动后无法恢复。";
// A name with this prefix fails validId(), which wants "ck_" in front, so a renamed checkpoint is
// ignored by index scans.
constexpr const char* kTrashPrefix = ".pruned-";
// Stands for the size of a file whose stat failed. Being the largest value, it sends the file into
// the over-limit branch of create(), where it is hashed piece by piece and not loaded whole.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
// A digest is remembered under a file's stamp only when the file was last changed this long
// before the snapshot began: the file system's clock is coarse, and a write in the same tick
// could otherwise leave the stamp as it was.
constexpr std::int64_t kRacyMarginNs = 100'000'000;

// An id becomes a directory name under the store, so separators, ".." and NUL are refused before
// any path is built from it.
bool validId(const std::string& id) {
  return id.size() >= 3 && id.compare(0, 3, "ck_") == 0 && id.find("..") == std::string::npos &&
         id.find('/') == std::string::npos && id.find('\\') == std::string::npos && !pf::hasNul(id);
}

const char* kindText(CheckpointKind kind) { return kind == CheckpointKind::TURN ? "TURN" : "USER"; }

}  // namespace

// Lists what a snapshot covers without reading file contents. Trouble is reported in the result
// and not thrown: failed for an unusable root or walk, clipped when a limit was hit, unread for
// folders that could not be listed. Entries left out as links, special files or odd names are kept
// as keys in untracked.
WalkResult walkWorkspace(const pf::StrictTree& tree, const fs::path& storeRoot, std::uint64_t maxFiles,
                         const pf::ProtectedFolders* protectedFolders) {
  WalkResult result;
  if (!tree.isOpen() || (protectedFolders && protectedFolders->covers(tree.rootDescriptor()))) {
    result.failed = true;  // a workspace inside the core's own state holds nothing it may take
    return result;
  }
  struct stat storeStat {};
  // The store is recognised by device and inode, not by its path, so it is left out even if it is
  // reached under another spelling.
  const bool haveStore = !storeRoot.empty() && ::stat(storeRoot.c_str(), &storeStat) == 0;
  const std::set<std::string> journaled = detail::journaledStagings(storeRoot);
  int error = 0;
  std::vector<pf::UnreadDirectory> unread;
  const bool opened = tree.walk(
      [&](const pf::StrictTree::Entry& entry) {
        using Step = pf::StrictTree::Step;
        // The slash in the comparison keeps ".gitignore" and the like in the snapshot. Only the
        // workspace's own ".git" is skipped; a nested one is walked as an ordinary folder.
        if (entry.relative == ".git" || entry.relative.compare(0, 5, ".git/") == 0) return Step::SKIP;
        // Our own temporaries: a restore's staging folder and what a file write is replacing.
        if (entry.kind == pf::FileKind::DIRECTORY && entry.relative.find('/') == std::string::npos &&
            detail::isOwnStaging(entry.relative, journaled))
          return Step::SKIP;
        // For a name at the top level rfind gives npos, and adding 1 wraps to 0, so the whole name
        // is tested.
        if (entry.kind == pf::FileKind::FILE &&
            pf::ConfinedRoot::isReplaceTemporary(std::string_view(entry.relative).substr(entry.relative.rfind('/') + 1)))
          return Step::SKIP;
        // Names that are not UTF-8 could not be written back under the same name; links and
        // special files are not snapshot content. All are known by a key, so a change shows.
        const bool oddName = pf::toUtf8Lossy(entry.relative) != entry.relative;
        // This comes before the folder branch, so a folder with an odd name is recorded by one key
        // and not entered.
        if (oddName || entry.kind == pf::FileKind::SYMLINK || entry.kind == pf::FileKind::OTHER) {
          std::string target;
          // If the link cannot be read the target stays empty, and the key simply lacks its last
          // part.
          if (!oddName && entry.kind == pf::FileKind::SYMLINK) tree.readLink(entry.relative, target);
          result.untracked.push_back(detail::untrackedKey(oddName ? "name" : entry.kind == pf::FileKind::SYMLINK ? "link" : "other",
                                                          entry.relative, target));
          return Step::SKIP;
        }
        if (haveStore && entry.kind == pf::FileKind::DIRECTORY && entry.stamp.device == storeStat.st_dev &&
            entry.stamp.inode == storeStat.st_ino)
          return Step::SKIP;
        if (protectedFolders && entry.kind == pf::FileKind::DIRECTORY) {
          // Whatever cannot be held open to be told counts as the core's.
          const pf::fdio::UniqueFd held = tree.holdDirectory(entry.relative);
          if (!held.valid() || protectedFolders->holdsDirectory(held.get())) {
            result.owned.push_back(entry.relative);
            return Step::SKIP;
          }
        }
        if (entry.kind == pf::FileKind::DIRECTORY) {
          // Folders are part of the tree too: an empty one, and each one's mode, go back.
          if (result.folders.size() >= maxFiles) {
            result.clipped = true;
            return Step::STOP;
          }
          // A mode of -1 means unknown; create() then leaves it out of the manifest.
          result.folders.push_back(WalkedFolder{entry.relative, entry.statFailed ? -1 : static_cast<int>(entry.mode & 0777)});
          return Step::DESCEND;
        }
        if (entry.kind != pf::FileKind::FILE) return Step::SKIP;
        // A hard link to the core's key, credential or a state file is the core's, not the
        // workspace's.
        if (protectedFolders && entry.links > 1 && protectedFolders->isOwnFile(static_cast<dev_t>(entry.stamp.device),
                                                            static_cast<ino_t>(entry.stamp.inode))) {
          result.owned.push_back(entry.relative);
          return Step::SKIP;
        }
        if (result.files.size() >= maxFiles) {
          result.clipped = true;
          return Step::STOP;
        }
        WalkedFile file;
        file.path = entry.relative;
        // After a failed stat the file stays in the list with its default stamp, so the snapshot
        // still shows that it existed.
        if (entry.statFailed) {
          file.size = kUnknownSize;
        } else {
          file.size = entry.stamp.size;
          file.stamp = entry.stamp;
          file.mode = static_cast<int>(entry.mode & 0777);
        }
        result.files.push_back(std::move(file));
        return Step::SKIP;
      },
      unread, &error);
  if (!opened) result.failed = true;
  for (const pf::UnreadDirectory& dir : unread) {
    if (dir.relative.empty()) {
      result.failed = true;  // the root itself could not be read to its end
    } else {
      result.unread.push_back(UnreadPath{pf::toUtf8Lossy(dir.relative), detail::reasonText(dir.error)});
    }
  }
  // Sorting by path makes the manifest's order independent of the order in which the file system
  // lists entries.
  std::sort(result.files.begin(), result.files.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  std::sort(result.folders.begin(), result.folders.end(),
            [](const WalkedFolder& a, const WalkedFolder& b) { return a.path < b.path; });
  std::sort(result.unread.begin(), result.unread.end(),
            [](const UnreadPath& a, const UnreadPath& b) { return a.path < b.path; });
  std::sort(result.untracked.begin(), result.untracked.end());
  // A list as long as the file limit says too little to be kept.
  if (result.unread.size() > maxFiles || result.untracked.size() > maxFiles) result.clipped = true;
  return result;
}

CheckpointService::CheckpointService(const fs::path& dataDir) : CheckpointService(dataDir, Limits{}) {}

CheckpointService::CheckpointService(const fs::path& dataDir, Limits limits)
    : root_(dataDir / "checkpoints"), limits_(limits) {}

// Waits for the background deletions started by prune(), so none of them outlives the service.
CheckpointService::~CheckpointService() { removals_.joinAll(); }

// The flag is set under the mutex so that a waiter in awaitRecovery() cannot test it, miss the
// change and then sleep through the notification.
void CheckpointService::stop() {
  std::lock_guard<std::mutex> hold(recoveryMutex_);
  stopping_.store(true);
  recoveryEnded_.notify_all();
}

// From here on create() waits, until recovery ends, the service stops or the wait runs out.
void CheckpointService::holdUntilRecovered() {
  std::lock_guard<std::mutex> hold(recoveryMutex_);
  recovering_ = true;
}

// An empty result means go ahead. A wait that runs out gives the recovering text, and a stop
// during recovery gives the caller's own text.
std::string CheckpointService::awaitRecovery(std::string_view stopped) const {
  std::unique_lock<std::mutex> hold(recoveryMutex_);
  if (!recoveryEnded_.wait_for(hold, limits_.recoveryWait, [this] { return !recovering_ || stopping_.load(); }))
    return std::string(kRecoveringText);
  // If recovery has ended, a stop that came at the same time is not reported here.
  return recovering_ ? std::string(stopped) : std::string();
}

// The first request for an id creates its mutex. Callers get shared ownership and lock it after
// locksMutex_ is released, so a long snapshot of one workspace does not hold up the others.
std::shared_ptr<std::mutex> CheckpointService::workspaceLock(const std::string& workspaceId) const {
  std::lock_guard<std::mutex> hold(locksMutex_);
  auto& lock = locks_[workspaceId];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

// Failures come back as an object with an "error" member, which callers must test before using the
// result. Otherwise the result is an object with a "files" array; the other members are not
// checked here.
json CheckpointService::loadManifest(const std::string& checkpointId) const {
  if (checkpointId.empty() || !validId(checkpointId)) return detail::failure("无效的 checkpoint id");
  // A manifest is never moved or rewritten: one that cannot be read keeps its checkpoint out of
  // every list and prune until it can.
  const StateText read = readStateText(root_ / checkpointId / "manifest.json", kStateFileMaxBytes, false, false);
  if (read.status == StateFileStatus::Missing) return detail::failure("checkpoint 不存在或已被清理：" + checkpointId);
  if (read.status != StateFileStatus::Loaded)
    return detail::failure("checkpoint 清单无法读取：" + checkpointId + "（" + read.detail + "）");
  json manifest;
  if (!parseJson(read.text, manifest) || !manifest.is_object() || !manifest.contains("files") ||
      !manifest["files"].is_array())
    return detail::failure("checkpoint 清单损坏：" + checkpointId);
  return manifest;
}

// The caller must hold indexMutex_. Brings the index in line with the store: manifests already
// known are not read again, ones that failed to load are tried again on each call, and entries
// whose folder is gone are dropped.
void CheckpointService::refreshIndexLocked() const {
  std::error_code ec;
  std::unordered_set<std::string> present;
  fs::directory_iterator it(root_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!validId(name)) continue;
    present.insert(name);
    if (index_.count(name)) continue;
    const json manifest = loadManifest(name);
    // This also passes over a checkpoint still being made, since its manifest is written last.
    if (manifest.contains("error")) continue;
    IndexEntry entry;
    entry.workspaceId = detail::textMember(manifest, "workspaceId");
    // Clamped before the cast: -1 would otherwise turn into a huge unsigned number and rank as the
    // newest checkpoint.
    entry.sequence = static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::integerMember(manifest, "sequence")));
    entry.createdNs = detail::integerMember(manifest, "createdAtNs");
    // Without a usable nanosecond time the millisecond one is scaled up: 5 ms becomes 5000000 ns.
    if (entry.createdNs < 1) entry.createdNs = detail::integerMember(manifest, "createdAtMs") * 1000000;
    entry.kind = detail::textMember(manifest, "kind") == "TURN" ? CheckpointKind::TURN : CheckpointKind::USER;
    index_.emplace(std::move(name), std::move(entry));
  }
  if (ec) return;  // keep what is known rather than forget everything
  for (auto at = index_.begin(); at != index_.end();) {
    at = present.count(at->first) ? std::next(at) : index_.erase(at);
  }
}

// Finds the workspace's newest checkpoint whose manifest still loads, or nothing. Candidates are
// copied under the lock, then sorted and read without it, so file reads for them do not block the
// index.
std::optional<std::string> CheckpointService::latestId(const std::string& workspaceId) const {
  std::vector<std::pair<std::string, IndexEntry>> mine;
  {
    std::lock_guard<std::mutex> hold(indexMutex_);
    refreshIndexLocked();
    for (const auto& item : index_) {
      const IndexEntry& e = item.second;
      if (e.workspaceId == workspaceId && !(e.sequence == 0 && e.createdNs < 0)) mine.push_back(item);
    }
  }
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
    // The sequence decides first, then the time; the name settles full ties so that the answer is
    // the same on every call.
    if (a.second.sequence != b.second.sequence) return a.second.sequence > b.second.sequence;
    if (a.second.createdNs != b.second.createdNs) return a.second.createdNs > b.second.createdNs;
    return a.first > b.first;
  });
  // The index remembers a manifest once it loaded; one damaged since is passed over.
  for (const auto& item : mine) {
    const json manifest = loadManifest(item.first);
    if (!manifest.contains("error") && detail::textMember(manifest, "workspaceId") == workspaceId) return item.first;
  }
  return std::nullopt;
}

// Counts one kind in one workspace, so frequent TURN checkpoints cannot push out USER ones. With a
// limit of 3 and five entries, the two oldest go.
void CheckpointService::prune(const std::string& workspaceId, CheckpointKind kind) {
  std::vector<std::pair<std::string, IndexEntry>> mine;
  {
    std::lock_guard<std::mutex> hold(indexMutex_);
    refreshIndexLocked();
    for (const auto& item : index_) {
      if (item.second.workspaceId == workspaceId && item.second.kind == kind) mine.push_back(item);
    }
  }
  // The order checkpoints were made in, whatever the wall clock said.
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
    if (a.second.sequence != b.second.sequence) return a.second.sequence < b.second.sequence;
    if (a.second.createdNs != b.second.createdNs) return a.second.createdNs < b.second.createdNs;
    return a.first < b.first;
  });
  while (mine.size() > limits_.maxCheckpoints) {
    // The directory's own name, checked when indexed: always a child of the store. Once renamed
    // it is no checkpoint for any reader; a crash before its deletion leaves it to recover().
    std::error_code ec;
    const fs::path doomed = root_ / (kTrashPrefix + mine.front().first);
    fs::rename(root_ / mine.front().first, doomed, ec);
    if (ec) {
      // If the rename fails, the folder is deleted in place, on this thread.
      fs::remove_all(root_ / mine.front().first, ec);
    } else {
      // Starting the background task can throw, for example when no thread can be had; the
      // deletion is then done here.
      try {
        // The path is captured by value because the task can outlive this round of the loop.
        removals_.start("checkpoint-prune", [doomed] {
          std::error_code ignored;
          fs::remove_all(doomed, ignored);
        });
      } catch (const std::exception&) {
        fs::remove_all(doomed, ec);
      }
    }
    {
      std::lock_guard<std::mutex> hold(indexMutex_);
      // Should the folder have survived under its own name, the next refresh finds its manifest
      // and indexes it again.
      index_.erase(mine.front().first);
    }
    mine.erase(mine.begin());
  }
}

// Answers from the last snapshot's digests without touching the file. An empty string means
// unknown: no stamp, no cache, or a stamp that has changed since.
std::string CheckpointService::cachedDigest(const std::string& workspaceId, const WalkedFile& file) const {
  if (file.stamp.device == 0 && file.stamp.inode == 0) return {};
  std::shared_ptr<const HashCache> cache;
  {
    std::lock_guard<std::mutex> hold(cacheMutex_);
    auto it = caches_.find(workspaceId);
    if (it == caches_.end()) return {};
    // The shared pointer is copied so that the lookup can run without the lock, even if create()
    // replaces the cache meanwhile.
    cache = it->second;
  }
  auto it = cache->byPath.find(file.path);
  if (it == cache->byPath.end() || !(it->second.stamp == file.stamp)) return {};
  return it->second.sha256;
}

// The limit's count is divided by 1000 in whole numbers, so 90500 is shown as 90 seconds.
std::string CheckpointService::lateText() const {
  return "创建 checkpoint 超时（超过 " + std::to_string(limits_.maxCreateTime.count() / 1000) +
         " 秒，工作区中的文件过大或过多），已放弃；请移走大文件后重试。";
}

// Makes one checkpoint and returns its id, or an object with "error". Files that cannot be read or
// exceed the budget only make it incomplete; a stop, a passed deadline or a failed write gives up
// and removes the folder.
json CheckpointService::create(const Workspace& workspace, const std::string& label, CheckpointKind kind) {
  if (stopping_.load()) return detail::failure(std::string(kStoppedText));
  if (std::string refusal = awaitRecovery(kStoppedText); !refusal.empty()) return detail::failure(refusal);
  // Declared before the guard so that the mutex is still alive when the guard unlocks it. Waiting
  // for it does not count against the deadline, which is set afterwards.
  auto lock = workspaceLock(workspace.id);
  std::lock_guard<std::mutex> hold(*lock);
  // Taken before the walk; remember() measures the age of a file's last change against this
  // moment.
  const std::int64_t began = pf::wallClockNs();
  // A huge file (a sparse one of a terabyte, say) is read piece by piece: the stop and the
  // deadline are looked at between pieces.
  const auto deadline = std::chrono::steady_clock::now() + limits_.maxCreateTime;
  std::string cut;
  // The first cause found stays in cut, so once this returns false it keeps doing so, and the
  // message handed to abandon() names that cause.
  auto keepGoing = [&] {
    if (cut.empty() && stopping_.load()) cut = kStoppedText;
    if (cut.empty() && std::chrono::steady_clock::now() > deadline) cut = lateText();
    return cut.empty();
  };

  json rootRefusal;
  const std::unique_ptr<pf::StrictTree> rootTree = detail::heldRoot(workspace, rootRefusal);
  if (!rootTree) return rootRefusal;
  const pf::StrictTree& tree = *rootTree;
  std::error_code ec;
  std::string rootError;
  if (!pf::makePrivateDirectories(root_, &rootError))
    return detail::failure("无法创建 checkpoint 存储目录 " + pf::toUtf8Lossy(root_.string()) + "：" + rootError);
  // Before the walk, so a store inside the workspace is recognised and left out.
  const WalkResult walk = walkWorkspace(tree, root_, limits_.maxFiles, protected_);

  // The folder and the system's reason, whichever step failed.
  auto cannotMake = [](const fs::path& folder, int error) {
    return detail::failure("无法创建 checkpoint 存储目录 " + pf::toUtf8Lossy(folder.string()) + "：" + std::strerror(error));
  };
  std::string id;
  int idError = EEXIST;
  // Exclusive creation ensures that the folder belongs to this call alone. Only a name already
  // taken is worth another try; any other error would just repeat.
  for (int attempt = 0; attempt < 16 && id.empty(); ++attempt) {
    std::string candidate = pf::randomId("ck_", 10);
    idError = 0;
    if (pf::makeDirectoryExclusive(root_ / candidate, &idError)) {
      id = std::move(candidate);
    } else if (idError != EEXIST) {
      break;
    }
  }
  if (id.empty()) return cannotMake(root_, idError);
  const fs::path dir = root_ / id;
  const fs::path blobs = dir / "blobs";
  int blobsError = 0;
  if (!pf::makeDirectoryExclusive(blobs, &blobsError)) {
    fs::remove_all(dir, ec);
    return cannotMake(blobs, blobsError);
  }
  // Each failure after this point goes through here, so no half-made folder is left for later
  // scans to look at.
  auto abandon = [&](const std::string& message) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return detail::failure(message);
  };

  // Asked before the new manifest exists, so the answer is an earlier checkpoint. The workspace
  // lock keeps another create() from pruning it while its blobs are being linked.
  const std::optional<std::string> previous = latestId(workspace.id);
  // Held open for the whole snapshot: thousands of links and writes then cost no path lookups.
  const pf::OpenDirectory blobDir(blobs);
  const pf::OpenDirectory previousBlobs(previous ? root_ / *previous / "blobs" : fs::path());
  std::shared_ptr<const HashCache> oldCache;
  {
    std::lock_guard<std::mutex> guard(cacheMutex_);
    auto it = caches_.find(workspace.id);
    if (it != caches_.end()) oldCache = it->second;
  }
  // Built afresh and not updated in place: files that have left the workspace drop out, and
  // readers of the old cache are undisturbed.
  auto newCache = std::make_shared<HashCache>();
  // The later of the two times is used because mtime can be set back by a program, while that very
  // act moves ctime. With the 100 ms margin, a file changed 40 ms before the start is not
  // remembered, one changed 250 ms before is.
  auto remember = [&](const std::string& path, const pf::FileStamp& stamp, const std::string& sha) {
    if (sha.empty() || (stamp.device == 0 && stamp.inode == 0)) return;
    if (std::max(stamp.mtimeNs, stamp.ctimeNs) + kRacyMarginNs >= began) return;
    newCache->byPath[path] = HashCache::Item{stamp, sha};
  };

  // Digests whose blob this snapshot already holds, so files with equal content share one blob.
  std::unordered_set<std::string> stored;
  bool complete = !walk.clipped && !walk.failed && walk.unread.empty();
  std::vector<UnreadPath> unread = walk.unread;
  // Why a file could not be read, for the snapshot's list of what it does not know.
  auto unreadFile = [&](const std::string& path) {
    // Opens the file once more just to learn the reason. If that now works, the earlier failure is
    // put down to a change during reading.
    int error = 0;
    pf::ConfinedFile probe = tree.openRegular(path, nullptr, &error);
    unread.push_back(UnreadPath{path, probe.isOpen() ? "changed while it was read" : detail::reasonText(error)});
  };
  std::uint64_t total = 0;
  bool overBudget = false;
  json files = json::array();
  for (const WalkedFile& file : walk.files) {
    if (!keepGoing()) return abandon(cut);
    std::string sha;
    if (oldCache && file.stamp.device != 0) {
      auto it = oldCache->byPath.find(file.path);
      if (it != oldCache->byPath.end() && it->second.stamp == file.stamp) sha = it->second.sha256;
    }
    bool captured = false;
    // The per-file test comes first and catches kUnknownSize before the addition could wrap. With
    // a total limit of 100 and 80 used, a file of 30 is only fingerprinted, yet a later one of 15
    // is still captured.
    if (file.size > limits_.maxFileBytes || file.size + total > limits_.maxTotalBytes) {
      if (sha.empty() && !detail::hashTreeFile(tree, file.path, sha, keepGoing)) sha.clear();
      // hashTreeFile() returns false for a stop as well as for a read error; without this check a
      // stopped run would list the file as unreadable.
      if (!cut.empty()) return abandon(cut);
      if (!sha.empty()) remember(file.path, file.stamp, sha);
      if (sha.empty()) {
        unreadFile(file.path);
      } else {
        overBudget = true;
      }
      complete = false;
    } else {
      bool shared = false;
      if (!sha.empty()) {
        // Unchanged since the last snapshot: its blob there is linked, not copied.
        shared = stored.count(sha) || blobDir.shareFrom(previousBlobs, sha);
        if (shared) {
          stored.insert(sha);
          // Shared and duplicate content counts too, so the budget measures the size of the
          // workspace and not the disk space newly used.
          total += file.size;
          captured = true;
          remember(file.path, file.stamp, sha);
        }
      }
      // Reached when no digest was known, or when the previous snapshot has no blob to link, for
      // instance because the file was only fingerprinted then.
      if (!shared) {
        std::string content;
        pf::FileStamp stamp;
        // The stamp comes from the file as opened here, not from the walk, so the remembered
        // digest belongs to the bytes actually read.
        if (!detail::readTreeFile(tree, file.path, limits_.maxFileBytes, content, &stamp)) {
          sha.clear();
          unreadFile(file.path);
          complete = false;
        } else {
          sha = sha256Hex(content);
          total += content.size();
          if (!stored.count(sha)) {
            // A file that was touched or moved has a new stamp or path but the same digest, so
            // linking is tried once more before the content is written.
            if (!blobDir.shareFrom(previousBlobs, sha) && !blobDir.writeNew(sha, content))
              return abandon("无法写入 checkpoint 内容");
            stored.insert(sha);
          }
          captured = true;
          remember(file.path, stamp, sha);
        }
      }
    }
    if (!captured) complete = false;
    // An empty sha256 marks a file that could not be read; a digest with captured false marks one
    // whose content was not stored.
    json entry{{"captured", captured}, {"path", file.path}, {"sha256", sha}, {"sizeBytes", file.size}};
    if (file.mode >= 0) entry["mode"] = file.mode;
    files.push_back(std::move(entry));
  }

  std::string gitHead;
  {
    // Without a readable HEAD file the field stays empty, which is no reason to fail.
    pf::ConfinedFile head = tree.openRegular(".git/HEAD");
    std::string bytes;
    if (head.isOpen() && head.readAt(0, 65536, bytes)) {
      gitHead = pf::trim(bytes);
      if (gitHead.size() > 200) gitHead.resize(200);
    }
  }

  const std::int64_t createdNs = pf::wallClockNs();
  const std::int64_t createdMs = pf::wallClockNs() / 1000000;
  std::uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> guard(indexMutex_);
    refreshIndexLocked();
    sequence = lastSequence_;
    for (const auto& item : index_) sequence = std::max(sequence, item.second.sequence);
    // One counter serves all workspaces. It goes past both the highest number on disk and the last
    // one given out: with 4 given out and 7 found, the next is 8. Keeping the last one prevents
    // reuse after the newest checkpoint is deleted.
    lastSequence_ = ++sequence;
  }
  std::sort(unread.begin(), unread.end(), [](const UnreadPath& a, const UnreadPath& b) { return a.path < b.path; });
  json folders = json::array();
  for (const WalkedFolder& folder : walk.folders) {
    json entry{{"path", folder.path}};
    if (folder.mode >= 0) entry["mode"] = folder.mode;
    folders.push_back(std::move(entry));
  }
  // In the manifest "clipped" covers a failed walk as well as a reached limit; only the warning
  // returned below tells them apart.
  json manifest{{"clipped", walk.clipped || walk.failed},
                      {"complete", complete},
                      {"createdAtMs", createdMs},
                      {"createdAtNs", createdNs},
                      {"files", std::move(files)},
                      {"folders", std::move(folders)},
                      {"gitHead", gitHead},
                      {"id", id},
                      {"kind", kindText(kind)},
                      {"label", label},
                      {"sequence", sequence},
                      {"workspaceId", workspace.id}};
  // What the snapshot could not read: a restore leaves it as it finds it.
  if (!unread.empty()) manifest["unread"] = detail::unreadJson(unread);
  // What it does not hold, so that a restore can tell what was there then from what is new.
  if (!walk.untracked.empty()) manifest["untracked"] = walk.untracked;
  // This write turns the folder into a checkpoint. Blobs and sequence are settled by now, so
  // whoever loads the manifest finds them complete.
  if (!pf::writeFileAtomic(dir / "manifest.json", dumpLossy(manifest), 0600))
    return abandon("无法写入 checkpoint 清单");
  {
    std::lock_guard<std::mutex> guard(indexMutex_);
    // Assignment and not emplace, because a refresh on behalf of another workspace may already
    // have indexed the new manifest.
    index_[id] = IndexEntry{workspace.id, sequence, createdNs, kind};
  }
  {
    std::lock_guard<std::mutex> guard(cacheMutex_);
    // Replaced only after the manifest is written, so a failed attempt keeps the old digests.
    // remember() must not be called after this move.
    caches_[workspace.id] = std::move(newCache);
  }
  // Runs after the new entry is indexed, so that it counts towards the limit, and still under the
  // workspace lock.
  prune(workspace.id, kind);

  json result{{"checkpoint", id}, {"complete", complete}, {"fileCount", walk.files.size()}};
  if (!unread.empty()) result["unread"] = detail::unreadJson(unread);
  // The gravest cause wins. The last branch can name the budget alone, because a file that could
  // not be read has already put an entry in unread.
  if (walk.clipped) {
    result["warning"] = kClipWarning;
  } else if (walk.failed) {
    result["warning"] = kWalkWarning;
  } else if (!unread.empty()) {
    // Each cause named on its own: an unreadable file is not one over the budget.
    result["warning"] = kUnreadWarning + detail::unreadSummary(unread) + (overBudget ? std::string("\n") + kBudgetWarning : "");
  } else if (!complete) {
    result["warning"] = kBudgetWarning;
  }
  return result;
}

}  // namespace qm
