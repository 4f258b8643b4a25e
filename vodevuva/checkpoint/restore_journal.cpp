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

// The start finishes what a restore left: its journal says how far it came, and what it changed
// is taken back, or, once it had completed, its leftovers removed.

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using detail::kJournalPrefix;
using detail::kJournalSuffix;
using detail::kStagingPrefix;
constexpr const char* kKeptPrefix = "vodevuva-restore-kept-";

using Op = detail::RestoreOp;
using detail::folderNames;
using detail::keepAndClear;
using detail::parentOf;
using detail::removeEmptied;
using detail::snapshotFolders;
using detail::undoAll;

// The root of a journal that names its folder by path only: a registered workspace's, opened by
// its identity, and only while that path still leads to that very folder. Null otherwise.
std::shared_ptr<const pf::fdio::UniqueFd> registeredRootAt(const std::vector<Workspace>& registered,
                                                           const std::string& path) {
  for (const Workspace& workspace : registered) {
    if (workspace.hostPath.string() != path && workspace.rootReal.string() != path) continue;
    auto dir = openRegisteredRoot(workspace, nullptr);
    if (!dir) continue;
    struct stat held {};
    struct stat named {};
    if (::fstat(dir->get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return dir;
  }
  return nullptr;
}

// Whether something other than a folder stands on the way to the path now (a link swapped in, a
// folder renamed away): a state a writer beside the restore may be passing through.
bool wayBlocked(const pf::StrictTree& tree, const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (tree.linkStatus(path.substr(0, slash)).kind != pf::FileKind::DIRECTORY) return true;
  }
  return false;
}

}  // namespace

namespace detail {

bool related(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 && (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

bool undoAll(const pf::StrictTree& tree, const std::string& staging, const std::vector<Op>& done,
             std::vector<std::pair<std::string, std::string>>& kept, std::vector<Op>* waiting) {
  bool clean = true;
  std::set<std::string> taken;  // written by someone else since the restore wrote them
  std::vector<Op> later;        // newest first
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const Op& op = *it;
    if (waiting) {
      bool wait = wayBlocked(tree, op.path);
      for (const Op& other : later) wait = wait || related(other.path, op.path);
      // A folder this restore made, renamed away or swapped for a link just now.
      if (!wait && op.kind != "place" && op.kind != "aside") {
        const pf::FileStatus status = tree.linkStatus(op.path);
        wait = status.kind == pf::FileKind::SYMLINK || (op.kind == "mkdir" && status.missing());
      }
      if (wait) {
        later.push_back(op);
        continue;
      }
    }
    int error = 0;
    // A change that failed because its way was blocked just then waits for another try.
    auto blocked = [&] {
      if (!waiting || !wayBlocked(tree, op.path)) return false;
      later.push_back(op);
      return true;
    };
    if (op.kind == "place") {
      if (!tree.linkStatus(staging + "/" + op.staged).missing()) continue;  // never put in place
      pf::FileStamp stamp;
      const pf::FileStatus status = tree.linkStatus(op.path, &stamp);
      bool ours = status.kind == pf::FileKind::FILE && stamp.device == op.device && stamp.inode == op.inode;
      std::string sha;
      if (ours && !op.sha256.empty()) ours = detail::hashTreeFile(tree, op.path, sha) && sha == op.sha256;
      if (ours && tree.removeFile(op.path, &error)) continue;
      if (blocked()) continue;
      taken.insert(op.path);
      clean = false;
    } else if (op.kind == "mkdir") {
      if (tree.removeDirectory(op.path, &error) || error == ENOENT) continue;
      if (blocked()) continue;
      taken.insert(op.path);
      clean = false;
    } else if (op.kind == "mode") {
      if (tree.setDirectoryMode(op.path, op.previousMode, &error) || tree.linkStatus(op.path).missing()) continue;
      if (blocked()) continue;
      clean = false;
    } else if (op.kind == "rmdir") {
      if (!taken.count(op.path) && (tree.makeDirectory(op.path, &error) ||
                                    (error == EEXIST && tree.linkStatus(op.path).kind == pf::FileKind::DIRECTORY)))
        continue;
      if (blocked()) continue;
      clean = false;
    } else {
      const std::string backup = staging + "/" + op.staged;
      if (tree.linkStatus(backup).missing()) continue;  // never moved aside
      if (!taken.count(op.path) && tree.rename(backup, op.path, true, &error)) continue;
      if (!taken.count(op.path) && blocked()) continue;
      kept.emplace_back(op.path, op.staged);
      clean = false;
    }
  }
  if (waiting) waiting->assign(later.rbegin(), later.rend());
  return clean;
}

std::string keepAndClear(const pf::StrictTree& tree, const std::string& staging,
                         const std::vector<std::pair<std::string, std::string>>& kept) {
  std::string note;
  if (!kept.empty()) {
    const std::string folder = kKeptPrefix + pf::randomId("", 10);
    bool all = tree.makeDirectory(folder, nullptr);
    for (const auto& [path, backup] : kept) {
      if (!all) break;
      for (std::size_t at = 0, slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
        int error = 0;
        if (!tree.makeDirectory(folder + "/" + path.substr(0, slash), &error) && error != EEXIST) all = false;
      }
      all = all && tree.rename(staging + "/" + backup, folder + "/" + path, true, nullptr);
    }
    // A backup that could not be sorted is kept with the whole folder rather than lost.
    if (!all && !tree.rename(staging, folder + "/unsorted", true, nullptr))
      return "could not keep the old versions of " + std::to_string(kept.size()) + " file(s); they stay in " + staging;
    note = "kept the old versions of " + std::to_string(kept.size()) + " file(s) changed since in " + folder;
  }
  if (!tree.linkStatus(staging).missing() && !tree.removeTree(staging)) {
    if (!note.empty()) note += "; ";
    note += "could not remove " + staging;
  }
  return note;
}

}  // namespace detail

std::vector<std::string> CheckpointService::recover(const std::vector<Workspace>& registered) {
  // Whatever happens below, what waits on it goes on: unless the stop cut it short.
  struct Ended {
    const CheckpointService& service;
    std::mutex& mutex;
    std::condition_variable& ended;
    bool& recovering;
    ~Ended() {
      std::lock_guard<std::mutex> hold(mutex);
      if (!service.stopping_.load()) recovering = false;
      ended.notify_all();
    }
  } ended{*this, recoveryMutex_, recoveryEnded_, recovering_};
  std::vector<std::string> lines;
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end && !stopping_.load(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".pruned-ck_", 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
      continue;
    }
    // A checkpoint folder is written whole before its manifest: one without is a creation that
    // was killed, which nothing would ever list or prune. A manifest that cannot be looked up
    // is not missing.
    if (name.rfind("ck_", 0) == 0 && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code lookup;
      const auto manifest = fs::symlink_status(it->path() / "manifest.json", lookup);
      if (manifest.type() == fs::file_type::not_found) {
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        lines.push_back("removed checkpoint folder " + name + ", whose creation was cut off before its manifest" +
                        (removed ? " (in part: " + removed.message() + ")" : std::string()));
      }
      ec.clear();
      continue;
    }
    if (name.rfind(kJournalPrefix, 0) == 0 && name.size() > std::string(kJournalSuffix).size() &&
        name.compare(name.size() - std::string(kJournalSuffix).size(), std::string::npos, kJournalSuffix) == 0)
      journals.push_back(it->path());
  }
  for (const fs::path& file : journals) {
    if (stopping_.load()) break;  // the rest at the next start
    // Left in place when it cannot be read: it may still hold a restore to finish.
    const StateText read = readStateText(file, kStateFileMaxBytes, false, false);
    if (read.status != StateFileStatus::Loaded) continue;
    const std::string& text = read.text;
    json header;
    std::vector<Op> ops;
    bool committed = false;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line cut short by the crash: its change never began
      json line;
      if (parseJson(std::string_view(text).substr(start, end - start), line) && line.is_object()) {
        if (header.is_null()) {
          header = line;
        } else if (detail::textMember(line, "op") == "commit") {
          committed = true;
        } else {
          Op op;
          if (Op::fromJson(line, op)) ops.push_back(std::move(op));
        }
      }
      start = end + 1;
    }
    if (header.is_null() && text.find('\n') == std::string::npos) {
      // Cut short in its first line: nothing was staged or changed yet.
      fs::remove(file, ec);
      continue;
    }
    const std::string root = detail::textMember(header, "root");
    const std::string staging = detail::textMember(header, "staging");
    if (root.empty() || staging.rfind(kStagingPrefix, 0) != 0 || staging.find('/') != std::string::npos ||
        staging.size() == kStagingPrefix.size()) {
      // Set aside once, so that it is reported once.
      fs::rename(file, fs::path(file.string() + ".damaged"), ec);
      lines.push_back("restore journal " + file.filename().string() + " is unreadable; kept as " +
                      file.filename().string() + ".damaged");
      continue;
    }
    // The folder the restore worked in, by identity; a journal of an older release names it only.
    Workspace where;
    where.label = root;
    where.hostPath = root;
    where.rootReal = detail::textMember(header, "real");
    where.rootDevice = static_cast<std::uint64_t>(detail::integerMember(header, "device"));
    where.rootInode = static_cast<std::uint64_t>(detail::integerMember(header, "inode"));
    std::shared_ptr<const pf::fdio::UniqueFd> dir;
    if (where.rootReal.empty()) {
      dir = registeredRootAt(registered, root);
    } else {
      dir = openRegisteredRoot(where, nullptr);
    }
    std::unique_ptr<pf::StrictTree> held;
    if (dir) {
      held = std::make_unique<pf::StrictTree>(*dir);
    } else {
      // Another folder at that name now: nothing of it is touched, and the journal is kept.
      fs::rename(file, fs::path(file.string() + ".elsewhere"), ec);
      lines.push_back("restore of " + root + " was interrupted, but that path is no longer the folder it worked in; "
                      "nothing was changed; journal kept as " + file.filename().string() + ".elsewhere");
      continue;
    }
    const pf::StrictTree& tree = *held;
    std::string line;
    if (committed) {
      line = "restore of " + root + " had completed; its leftovers were removed";
      if (!tree.linkStatus(staging).missing() && !tree.removeTree(staging)) line += "; could not remove " + staging;
      // The folders that deletions emptied, as the restore itself would have removed them.
      std::set<std::string> keptFolders;
      const json manifest = loadManifest(detail::textMember(header, "checkpoint"));
      std::optional<std::map<std::string, int>> folders;
      if (!manifest.contains("error") && snapshotFolders(manifest, detail::UnreadSet(), folders))
        keptFolders = folderNames(folders);
      for (const Op& op : ops) {
        if (op.kind == "aside") removeEmptied(tree, parentOf(op.path), keptFolders);
      }
    } else {
      std::vector<std::pair<std::string, std::string>> kept;
      const bool undone = undoAll(tree, staging, ops, kept);
      const std::string note = keepAndClear(tree, staging, kept);
      line = "restore of " + root + " was interrupted and has been undone";
      if (!undone) line += " where nothing changed since";
      if (!note.empty()) line += "; " + note;
    }
    // Retired whatever happened: replaying it at a later start could only undo newer work.
    fs::remove(file, ec);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qm
