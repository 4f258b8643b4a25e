/*
 * Keeps the list of workspace folders in a JSON file and turns a caller's relative path into a
 * place inside one of them. Reads first look whether the file changed on disk; changes are made in
 * memory, written out whole and undone if the write fails. A root is recognised by the device,
 * inode and real path noted by `identifyRoot`, so another folder put under the same name is
 * refused. `resolve` checks the path as text and then looks it up from the opened root. It does
 * not look at permission levels, which are left to `checkPermission`.
 */
#include "workspace/workspace.h"
#include "platform/shortage.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/confined_fs.h"
#include "platform/confined_world.h"
#include "platform/paths.h"

namespace qm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `toString` uses the number of a permission as the index, so the order here must follow the enum.
const char* const kNames[] = {"READ_ONLY", "READ_WRITE", "EXECUTE", "FULL"};

const char* kNoWorkspaces =
    "本设备尚未配置任何工作区，文件与终端能力已拒绝执行。请在 Vodevuva 界面里添加一个工作目录。";
const char* kNotRelative = "只接受工作区内的相对路径，不允许宿主机绝对路径。";
const char* kDotDot = "路径不允许包含 `..`。";
const char* kEscape = kPathEscape;

// A refused path that is another name of one of the core's own files says which file, and how
// to find its other names; any other refusal is the escape it is.
std::string escapeText(const pf::ProtectedFolders* guard, const std::shared_ptr<const pf::fdio::UniqueFd>& rootDir,
                       const std::string& inside) {
  // Every condition must hold for the special text: a regular file, not the root, with at least
  // two names, known to the guard. The entry itself is looked at; a link is not followed.
  struct stat st {};
  if (!guard || !rootDir || inside.empty() ||
      ::fstatat(rootDir->get(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink < 2 || !guard->isOwnFile(st.st_dev, st.st_ino))
    return kEscape;
  // Device and inode together tell which of the core's files this is. If none matches any more,
  // the plain refusal is given.
  for (const pf::ProtectedFolders::LinkedFile& linked : guard->linkedFiles()) {
    struct stat own {};
    if (::lstat(linked.path.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino)
      return pf::ownFileOtherNameText(linked.path);
  }
  return kEscape;
}
const char* kNulInPath = "路径不能包含 NUL 字符。";

ResolvedPath refuse(std::string error) {
  ResolvedPath result;
  result.error = std::move(error);
  return result;
}

// Makes "." and blank text the same empty path, which stands for the workspace root.
std::string trimPathText(const std::string& text) {
  std::string t = pf::trim(text);
  if (t == ".") t.clear();
  return t;
}

// Reads a member that must be a string when present.
std::string stringMember(const json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  return it->get<std::string>();  // throws for any other type, null included
}

// Compares whole components, so /w/ab is not inside /w/a as a test on the text's beginning would
// have it. The root counts as inside itself. Both paths must be normalised already, as links and
// ".." are not looked at.
bool isInside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || r->native() != t->native()) return false;
  }
  return true;
}

// An inode number is unique only within its device, so both are compared.
bool sameRoot(const Workspace& workspace, const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_dev) == workspace.rootDevice &&
         static_cast<std::uint64_t>(st.st_ino) == workspace.rootInode;
}

}  // namespace

// Notes which folder the path leads to now, links followed. Identity and real path come from one
// descriptor, so they belong to the same folder even if the name changes hands meanwhile.
bool identifyRoot(Workspace& workspace) {
  const int fd = ::open(workspace.hostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const fs::path real = pf::currentPathOf(fd);
  const bool known = ::fstat(fd, &st) == 0 && !real.empty();
  // Sets the three fields together or not at all; an empty `rootReal` therefore means not
  // identified yet.
  if (known) {
    workspace.rootDevice = static_cast<std::uint64_t>(st.st_dev);
    workspace.rootInode = static_cast<std::uint64_t>(st.st_ino);
    workspace.rootReal = real;
  }
  ::close(fd);
  return known;
}

std::string rootGoneText(const Workspace& workspace) {
  return pf::toUtf8Lossy("工作区 " + workspace.label + " 的根目录 " + workspace.hostPath.string() +
                         " 已不存在。如果它被移走或改了名，请把它放回原处；否则请删除该工作区，再添加现在的目录。");
}

// Says what now lies at the registered path, for a root that was refused. It looks again on its
// own, so it describes the present state rather than the one met when the root was opened.
std::string swappedRootText(const Workspace& workspace) {
  std::string now;
  // Looked at again while it changes under us: a link swapped back between the two looks says
  // nothing of where it led.
  for (int attempt = 0; now.empty(); ++attempt) {
    struct stat st {};
    if (::lstat(workspace.hostPath.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return rootGoneText(workspace);
      now = "无法查看的路径（" + std::string(std::strerror(errno)) + "）";
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(workspace.hostPath.c_str(), target, sizeof target);
      // `readlink` does not end the text with a NUL, so the length it returns is used.
      if (n > 0) {
        now = "一个指向 " + std::string(target, static_cast<std::size_t>(n)) + " 的链接";
      } else if ((errno == EINVAL || errno == ENOENT) && attempt < 3) {
        // The link was replaced or removed between the two looks. Three repeats are allowed, then
        // the reason for the failure is given instead.
        continue;
      } else {
        now = "一个链接（读不出它指向哪里：" + std::string(n == 0 ? "链接是空的" : std::strerror(errno)) + "）";
      }
    } else if (!S_ISDIR(st.st_mode)) {
      now = "一个文件而不是目录";
    } else if (workspace.rootReal.empty()) {
      // Comes before the comparison, because there is no device or inode to compare with yet.
      now = "一个登记时还不存在、至今未能打开的目录";
    } else if (sameRoot(workspace, st)) {
      // The folder is the right one, but its noted real path no longer leads there without a link.
      now = "同一目录，但通往它的路径经过了链接或已被移动";
    } else {
      now = "另一个目录";
    }
  }
  // Labels and paths may hold bytes that are not UTF-8, which the answer must not.
  return pf::toUtf8Lossy("工作区 " + workspace.label + " 的根目录已不是登记时的那个目录：登记的是 " +
                         workspace.hostPath.string() + "，它现在是" + now +
                         "。如确认无误，请删除该工作区后重新添加，以接受现在的目录。");
}

const char* toString(WorkspacePermission permission) {
  // A number outside the table is shown as the lowest level.
  const int value = static_cast<int>(permission);
  return value >= 1 && value <= 3 ? kNames[value] : kNames[0];
}

WorkspacePermission parsePermission(const std::string& text) {
  if (text == "READ_WRITE") return WorkspacePermission::READ_WRITE;
  if (text == "EXECUTE") return WorkspacePermission::EXECUTE;
  if (text == "FULL") return WorkspacePermission::FULL;
  // Unknown text gives the least access. Loading compares the result with the text to notice this.
  return WorkspacePermission::READ_ONLY;
}

// Used for the file as well. What `identifyRoot` noted is not included, so a new process
// identifies the roots afresh.
json toJson(const Workspace& workspace) {
  return json{{"id", workspace.id},
              {"label", workspace.label},
              {"hostPath", workspace.hostPath.string()},
              {"permission", toString(workspace.permission)}};
}

// Makes one spelling out of many: "/w/a/../b/" becomes "/w/b". This works on the text, so a ".."
// is removed without regard to links. `out` is written only on success.
bool normalHostPath(const fs::path& input, fs::path& out) {
  std::error_code ec;
  fs::path absolute = fs::absolute(input, ec);
  if (ec) return false;
  fs::path normal = absolute.lexically_normal();
  // A trailing slash leaves an empty last part, which is cut off; "/" has nothing else and stays.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  (void)fs::status(normal, ec);
  // A path that does not exist is fine, as it may be about to be created. Other errors, such as a
  // folder that may not be searched, refuse it.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return false;
  out = std::move(normal);
  return true;
}

// Reads nothing yet. The guard is held by pointer and used in `resolve`, so it must outlive the
// registry; it may be null.
WorkspaceRegistry::WorkspaceRegistry(const fs::path& dataDir, const pf::ProtectedFolders* protectedFolders)
    : file_(dataDir / "workspaces.json"), protected_(protectedFolders) {}

// Reads the file even when it looks unchanged.
void WorkspaceRegistry::load() {
  std::lock_guard lock(mutex_);
  loadLocked();
}

// Const, as reading calls reach it through `freshLocked`. Needs `mutex_` held.
void WorkspaceRegistry::loadLocked() const {
  // Looked at before the read: a change made while it is read is read at the next call.
  seen_ = lookAtFile(file_);
  StateFileRead read = readStateFile(file_);
  if (read.status == StateFileStatus::Unreadable) {
    // The list served stays as it was, and the text kept here stands against writing until the
    // file can be read.
    unreadable_ = stateFileRefusal(file_, read.detail);
    return;
  }
  // Only a list read whole replaces the one served: one gone or damaged while running costs no
  // workspace, and the next change writes them back.
  unreadable_.clear();
  if (read.status == StateFileStatus::SetAside) setAside_ = read.asidePath;
  if (read.status != StateFileStatus::Loaded) return;
  const json& root = read.document;
  // An object is accepted as well as an array; its values are then read as the entries.
  auto entries = root.is_object() ? root.find("workspaces") : root.end();
  if (!root.is_object() || entries == root.end() || !(entries->is_array() || entries->is_object())) {
    // Not ours in shape: kept aside whole rather than read as no workspaces and written over.
    StateFileStatus moved = setStateFileAside(file_, "it lists no workspaces", &setAside_);
    if (moved == StateFileStatus::Unreadable) unreadable_ = stateFileRefusal(file_, "it lists no workspaces");
    return;
  }
  // A root already identified stays the folder it was while its record is unchanged.
  std::vector<Workspace> before = std::move(workspaces_);
  workspaces_.clear();
  foreign_.clear();
  std::size_t index = 0;
  for (const json& element : *entries) {
    // Counted from 1, for the log line about an entry not understood.
    ++index;
    // An entry not understood (perhaps of a newer version) is kept as it is and written back:
    // dropping it would lose the workspace at the next save.
    std::string fault;
    try {
      if (!element.is_object()) throw std::invalid_argument("not an object");
      Workspace workspace;
      workspace.id = stringMember(element, "id", "");
      workspace.label = stringMember(element, "label", "");
      const std::string hostPath = stringMember(element, "hostPath", "");
      // A level left out means READ_WRITE, whereas one that is present but unknown is served as
      // READ_ONLY.
      const std::string permission = stringMember(element, "permission", "READ_WRITE");
      workspace.permission = parsePermission(permission);
      // "WRITE", for example, is parsed as READ_ONLY, whose name differs, so the original text is
      // kept for the next save.
      if (permission != toString(workspace.permission)) workspace.unknownPermission = permission;
      if (workspace.id.empty()) throw std::invalid_argument("no \"id\"");
      if (hostPath.empty()) throw std::invalid_argument("no \"hostPath\"");
      workspace.hostPath = fs::path(hostPath);
      // Identifying it afresh would accept whatever folder has since been put under that name.
      const auto known = std::find_if(before.begin(), before.end(), [&](const Workspace& seen) {
        return seen.id == workspace.id && seen.hostPath == workspace.hostPath && !seen.rootReal.empty();
      });
      if (known != before.end()) {
        workspace.rootDevice = known->rootDevice;
        workspace.rootInode = known->rootInode;
        workspace.rootReal = known->rootReal;
      } else {
        // May fail, for instance when the folder is not there. The entry is kept, and `find` and
        // `openRoot` try again.
        identifyRoot(workspace);
      }
      if (workspace.unknownPermission)
        logLine(LogLevel::Warn, "workspace " + logQuote(workspace.id) + " of " + file_.string() + ": permission " +
                                    logQuote(json(permission).dump()) +
                                    " is no level this version knows; it is served as READ_ONLY and kept as it is "
                                    "in the file until a level is set");
      workspaces_.push_back(std::move(workspace));
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "entry " + std::to_string(index) + " of " + file_.string() + " not understood (" +
                                  e.what() + "); kept as it is: " + logQuote(element.dump(), 300));
      foreign_.push_back(element);
    }
  }
}

// Reads the list again if the file differs from what was last seen, so edits made outside show at
// the next call. Needs `mutex_` held.
void WorkspaceRegistry::freshLocked() const {
  const FileSeen now = lookAtFile(file_);
  if (now == seen_) return;
  if (now.there) return loadLocked();
  // Gone, or out of reach, since: what was read is kept; a write is refused only while out of reach.
  seen_ = now;
  unreadable_ = stateFileUnreadableNow(file_);
}

// Call it before changing the list. It takes in outside edits first, so that the save which
// follows does not write over them.
bool WorkspaceRegistry::writableLocked(std::string* error) const {
  std::string still;
  freshLocked();
  // The function passed in looks at the file again and returns the refusal that then stands, empty
  // when there is none.
  if (stateFileWritable(file_, unreadable_, [this] {
        freshLocked();
        return unreadable_;
      }, &still))
    return true;
  // Said from now on, and read afresh once it can be read.
  unreadable_ = still;
  // `still` was copied just above, so it may be moved from; `error` may be null.
  if (error) *error = std::move(still);
  return false;
}

std::string WorkspaceRegistry::unreadable() const {
  std::lock_guard lock(mutex_);
  freshLocked();
  // A refusal noted earlier may be out of date, so it is tried again before it is repeated.
  if (!unreadable_.empty()) (void)writableLocked(nullptr);
  return unreadable_;
}

// Where a damaged or foreign list was moved. Reading a good list afterwards does not clear it.
std::filesystem::path WorkspaceRegistry::setAside() const {
  std::lock_guard lock(mutex_);
  freshLocked();
  return setAside_;
}

// One message for each workspace served below what its file entry says, naming it by its id when
// it has no label.
std::vector<std::string> WorkspaceRegistry::permissionsNotUnderstood() const {
  std::lock_guard lock(mutex_);
  freshLocked();
  std::vector<std::string> out;
  for (const auto& workspace : workspaces_)
    if (workspace.unknownPermission)
      out.push_back("工作区 " + (workspace.label.empty() ? workspace.id : workspace.label) + " 的权限档位 " +
                    json(*workspace.unknownPermission).dump() + " 无法识别，暂按 READ_ONLY 使用；" + file_.string() +
                    " 中的原值保持不变，在界面重新设置该工作区的权限后才会改写。");
  return out;
}

std::vector<Workspace> WorkspaceRegistry::list() const {
  std::lock_guard lock(mutex_);
  freshLocked();
  // A copy, so the caller can go through it without the lock.
  return workspaces_;
}

std::optional<Workspace> WorkspaceRegistry::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  freshLocked();
  for (auto& workspace : workspaces_) {
    if (workspace.id != id) continue;
    // The folder may have been absent when the list was read. Done on the stored entry, so the
    // identity is kept for later calls.
    if (workspace.rootReal.empty()) identifyRoot(workspace);
    return workspace;
  }
  return std::nullopt;
}

// Entries kept without being understood do not count.
bool WorkspaceRegistry::empty() const {
  std::lock_guard lock(mutex_);
  freshLocked();
  return workspaces_.empty();
}

// The text and the folder are checked before the lock is taken, so a slow disk does not hold up
// other callers at that point.
WorkspaceRegistry::AddResult WorkspaceRegistry::add(const std::string& hostPath, const std::string& label,
                                                    WorkspacePermission permission) {
  AddResult result;
  const std::string trimmed = pf::trim(hostPath);
  if (trimmed.empty()) {
    result.error = "目录不能为空";
    return result;
  }
  if (pf::hasNul(trimmed)) {
    result.error = "目录不能包含 NUL 字符";
    return result;
  }
  // As a shell would: "~" and "~/..." are the user's home; "~name" is left as written.
  fs::path given(trimmed);
  if (trimmed == "~") given = pf::homeDirectory();
  else if (trimmed.rfind("~/", 0) == 0) given = pf::homeDirectory() / trimmed.substr(2);
  fs::path normal;
  std::error_code ec;
  if (!normalHostPath(given, normal) || !fs::is_directory(normal, ec)) {
    result.error = "目录不存在：" + trimmed;
    return result;
  }

  std::lock_guard lock(mutex_);
  if (!writableLocked(&result.error)) return result;
  for (const auto& workspace : workspaces_) {
    // Both paths were normalised, so "/w/a/" and "/w/a" are found to be the same.
    if (workspace.hostPath == normal) {
      result.error = "该目录已经是工作区";
      return result;
    }
  }
  Workspace workspace;
  workspace.id = pf::randomId("ws_", 8);
  workspace.label = label;
  // Names taken from the disk may be any bytes; what is shown and serialised must be UTF-8.
  if (workspace.label.empty()) workspace.label = pf::toUtf8Lossy(normal.filename().string());
  // "/" has no file name, so its whole path becomes the label.
  if (workspace.label.empty()) workspace.label = pf::toUtf8Lossy(normal.string());
  workspace.hostPath = normal;
  workspace.permission = permission;
  identifyRoot(workspace);
  workspaces_.push_back(workspace);
  if (!persist(&result.error)) {
    // `persist` writes the list as it stands, so the entry had to go in first. The lock is still
    // held, so the last entry is the one just added.
    workspaces_.pop_back();
    return result;
  }
  result.ok = true;
  result.workspace = std::move(workspace);
  return result;
}

// False with `error` left as it was means that no workspace has this id; a failed save fills it
// in.
bool WorkspaceRegistry::remove(const std::string& id, std::string* error) {
  std::lock_guard lock(mutex_);
  if (!writableLocked(error)) return false;
  // A hand-edited file may hold an id twice: every entry of it goes, or none does.
  std::vector<Workspace> before = workspaces_;
  std::erase_if(workspaces_, [&](const Workspace& workspace) { return workspace.id == id; });
  if (workspaces_.size() == before.size()) return false;
  if (!persist(error)) {
    // Puts back the entries in their old order, so memory agrees with the file that was not
    // replaced.
    workspaces_ = std::move(before);
    return false;
  }
  return true;
}

bool WorkspaceRegistry::setPermission(const std::string& id, WorkspacePermission permission, std::string* error) {
  std::lock_guard lock(mutex_);
  if (!writableLocked(error)) return false;
  for (auto& workspace : workspaces_) {
    if (workspace.id == id) {
      const Workspace before = workspace;
      workspace.permission = permission;
      // Otherwise `persist` would write the old unknown text back over the level just set.
      workspace.unknownPermission.reset();
      if (!persist(error)) {
        workspace = before;
        return false;
      }
      return true;
    }
  }
  return false;
}

// Writes the whole list from memory, so the caller holds `mutex_` and has made its change already.
// On failure it leaves the undoing to the caller.
bool WorkspaceRegistry::persist(std::string* error) const {
  json array = json::array();
  for (const auto& workspace : workspaces_) {
    json entry = toJson(workspace);
    // A level not understood goes back as it was written, not as the READ_ONLY it is served as.
    if (workspace.unknownPermission) entry["permission"] = *workspace.unknownPermission;
    array.push_back(std::move(entry));
  }
  // Entries not understood go after the known ones, so their place in the file may change.
  for (const json& element : foreign_) array.push_back(element);
  json root{{"workspaces", std::move(array)}};
  // A host path that is not UTF-8 must not make the write throw; it is kept as well as JSON can.
  const std::string text = dumpLossy(root, 2);
  std::string detail;
  if (pf::writeFileAtomic(file_, text, 0600, &detail)) {
    // Keeps the next call from taking our own write for an outside change and reading it back.
    seen_ = lookAtFile(file_);
    return true;
  }
  logLine(LogLevel::Error, "cannot write " + file_.string() + ": " + detail);
  if (error) *error = "无法保存工作区列表 " + file_.string() + "：" + detail;
  return false;
}

// Copies the record under the lock and opens the folder after releasing it, so a slow disk does
// not block the list.
std::shared_ptr<const pf::fdio::UniqueFd> WorkspaceRegistry::openRoot(const std::string& workspaceId,
                                                                      std::string* refusal, bool* missing) const {
  if (missing) *missing = false;
  std::optional<Workspace> workspace;
  {
    // The last record with the id, as resolve() takes it.
    std::lock_guard lock(mutex_);
    freshLocked();
    for (Workspace& candidate : workspaces_) {
      if (candidate.id != workspaceId) continue;
      // Late identification, kept in the stored entry; the copy is taken afterwards so that it has
      // it too.
      if (candidate.rootReal.empty()) identifyRoot(candidate);
      workspace = candidate;
    }
  }
  if (!workspace) {
    if (refusal) *refusal = "未知的 workspace：" + pf::toUtf8Lossy(workspaceId);
    return nullptr;
  }
  return openRegisteredRoot(*workspace, refusal, missing);
}

// Opens the folder that was registered, or returns null with the reason. `missing` is set only
// when the registered name is gone altogether, not when something else lies there.
std::shared_ptr<const pf::fdio::UniqueFd> openRegisteredRoot(const Workspace& workspace, std::string* refusal,
                                                             bool* missing) {
  if (missing) *missing = false;
  auto gone = [&] {
    struct stat named {};
    if (missing && ::lstat(workspace.hostPath.c_str(), &named) != 0 && errno == ENOENT) *missing = true;
  };
  // With no identity noted there is nothing to compare an opened folder with, so it is refused.
  if (workspace.rootReal.empty()) {
    if (refusal) *refusal = swappedRootText(workspace);
    gone();
    return nullptr;
  }
  // Where it really lay, each part taken as it is: a link put in since leads nowhere.
  struct open_how how {};
  // `O_PATH` gives a descriptor that serves as a starting point for lookups but cannot be read
  // from.
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // Repeated when interrupted or asked to try again, with a limit so that a path under constant
  // change cannot hold the caller.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, AT_FDCWD, workspace.rootReal.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  // Saved at once, since the calls that follow may change `errno`.
  const int openError = fd < 0 ? errno : 0;
  auto dir = std::make_shared<const pf::fdio::UniqueFd>(static_cast<int>(fd));
  struct stat st {};
  // The check is made on the opened descriptor, so the folder compared is the very one handed out,
  // whatever happens to its name.
  if (fd < 0 || ::fstat(dir->get(), &st) != 0 || !sameRoot(workspace, st)) {
    if (openError == ENOENT) gone();
    // Running short of resources says nothing about the folder, so it is not reported as a swapped
    // root.
    if (refusal) *refusal = pf::shortOf(openError) ? pf::shortageText(openError) : swappedRootText(workspace);
    return nullptr;
  }
  return dir;
}

// Checks run from cheap to costly: the texts, the workspace, the root, then the disk. A refusal
// comes back as a result with its error set.
ResolvedPath WorkspaceRegistry::resolve(const std::string& workspaceId, const std::string& relativePath,
                                        PathMode mode) const {
  // System calls end a path at the first NUL, so the path used would differ from the one checked.
  if (pf::hasNul(workspaceId)) return refuse(kNulInWorkspace);
  if (pf::hasNul(relativePath)) return refuse(kNulInPath);
  const std::vector<Workspace> workspaces = list();
  if (workspaces.empty()) return refuse(kNoWorkspaces);

  const Workspace* workspace = nullptr;
  for (const auto& candidate : workspaces) {
    // There is no break, so the last record with the id is taken, as `openRoot` does.
    if (candidate.id == workspaceId) workspace = &candidate;
  }
  if (!workspace) {
    std::string text = "未知的 workspace：" + (workspaceId.empty() ? std::string("(未提供)") : workspaceId) + "。可用：";
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      if (i > 0) text += ", ";
      text += workspaces[i].id + "(" + workspaces[i].label + ")";
    }
    return refuse(pf::toUtf8Lossy(text));
  }

  std::string refusal;
  bool missing = false;
  std::shared_ptr<const pf::fdio::UniqueFd> rootDir = openRoot(workspace->id, &refusal, &missing);
  // A root removed altogether holds no path at all, which is said below path by path.
  if (!rootDir && !missing) return refuse(refusal);

  std::string text = trimPathText(relativePath);
  for (char& c : text) {
    // Done before the checks, so that "a\..\b" is split into parts and its ".." is seen.
    if (c == '\\') c = '/';
  }
  // Used in messages alone; the lookup goes on with the bytes as given.
  const std::string quoted = pf::toUtf8Lossy(text);
  const fs::path relative(text);
  // A colon is refused wherever it stands, which covers "C:/x" and also a plain name such as
  // "a:b".
  if (relative.is_absolute() || text.find(':') != std::string::npos) return refuse(kNotRelative);
  for (const auto& component : relative) {
    // Refused even where the result would stay inside, as in "a/../b": if a is a link, the disk
    // and the text would disagree about where that leads.
    if (component == "..") return refuse(kDotDot);
  }

  fs::path target;
  if (!normalHostPath(workspace->hostPath / relative, target)) return refuse("无法解析路径：" + quoted);
  fs::path root;
  if (!normalHostPath(workspace->hostPath, root)) return refuse("工作区根目录不可用");
  // Compares text with text; links are dealt with by the lookups that follow.
  if (!isInside(root, target)) return refuse(kEscape);

  // For root /w and "./a//b" the target is /w/a/b and this becomes "a/b". The root itself gives
  // ".", turned into the empty text.
  std::string inside = target.lexically_relative(root).generic_string();
  if (inside == ".") inside.clear();

  // The text check above does not see links: every part of the path that exists is also
  // looked up from the workspace directory itself, and a link leading out counts as an escape.
  pf::ConfinedRoot confined(rootDir, protected_);
  if (!confined.isOpen() && pf::shortOf(confined.openError())) return refuse(pf::shortageText(confined.openError()));
  if (!confined.isOpen() && confined.openError() == EXDEV) return refuse(kEscape);  // a root inside the core's state
  if (mode == PathMode::MUST_EXIST) {
    const pf::FileStatus status = confined.status(inside);
    if (status.kind == pf::FileKind::NONE) {
      // The causes are told apart in order: a shortage says nothing of the path, EXDEV means it
      // led outside, and the rest is reported as not existing.
      if (pf::shortOf(status.error)) return refuse(pf::shortageText(status.error));
      if (status.error == EXDEV) return refuse(escapeText(protected_, rootDir, inside));
      // The root itself: what is gone, and what to do about it.
      if (inside.empty()) return refuse("路径不存在：" + (missing ? rootGoneText(*workspace) : std::string(".")));
      return refuse("路径不存在：" + quoted);
    }
  } else if (mode == PathMode::PARENT_MUST_EXIST) {
    // "a/b/c.txt" gives "a/b"; a name without a slash gives the empty text, the root itself.
    const std::string parent = inside.find('/') == std::string::npos ? "" : inside.substr(0, inside.rfind('/'));
    const pf::FileStatus status = confined.status(parent);
    if (status.kind == pf::FileKind::NONE) {
      if (pf::shortOf(status.error)) return refuse(pf::shortageText(status.error));
      return refuse(status.error == EXDEV ? std::string(kEscape) : "上级目录不存在：" + quoted);
    }
    // The last part need not exist, but if it is a link leading out, a write through it would land
    // outside although the parent is inside.
    if (!inside.empty() && confined.linkStatus(inside).kind == pf::FileKind::SYMLINK &&
        confined.status(inside).error == EXDEV) {
      return refuse(kEscape);
    }
  } else if (confined.isOpen()) {
    // Here the path need not exist. For "a/b/c" the lookups are "a", "a/b" and "a/b/c", so a link
    // leading out is found at whichever part it stands.
    std::string prefix;
    for (const auto& component : fs::path(inside)) {
      prefix = prefix.empty() ? component.string() : prefix + "/" + component.string();
      const pf::FileStatus status = confined.status(prefix);
      if (status.kind == pf::FileKind::NONE) {
        if (pf::shortOf(status.error)) return refuse(pf::shortageText(status.error));
        if (status.error == EXDEV) return refuse(kEscape);
        // Nothing can lie below a part that is not there, so the rest needs no lookup.
        break;
      }
    }
  }

  ResolvedPath result;
  result.ok = true;
  result.path = std::move(target);
  result.relative = std::move(inside);
  result.root = std::move(root);
  // Hands on the opened root, so the caller can work from the folder that was checked. It may be
  // null when the root is gone and the mode does not ask for an existing path.
  result.rootDir = std::move(rootDir);
  return result;
}

std::string WorkspaceRegistry::checkPermission(const Workspace& workspace, WorkspacePermission needed) const {
  // The levels are ordered by number and a higher one includes those below it, so FULL passes for
  // whatever is needed. An empty text means allowed.
  if (static_cast<int>(workspace.permission) >= static_cast<int>(needed)) return "";
  return "工作区 " + workspace.label + " 的权限档位是 " + toString(workspace.permission) + "，此操作需要 " +
         toString(needed) + "。请在 Vodevuva 界面调整。";
}

}  // namespace qm
