/*
 * Gives callers file operations inside configured workspaces: listing, reading, inspecting,
 * searching, writing and making directories, all answered in JSON. Apart from the workspace list,
 * a handler has the WorkspaceRegistry turn a handle and a path into a root directory and a
 * relative path, then does its file work through a pf::ConfinedRoot built on that root and the
 * registry's protected folders. The writing handlers share resolveForWrite, which settles
 * permission before the path. Refusals are returned as error JSON, while a wrongly typed argument
 * throws a json exception out of the handler.
 */
#include "workspace/capabilities_fs.h"
#include "platform/shortage.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/text.h"
#include "platform/confined_fs.h"

#include "workspace/error_json.h"

namespace qm {

namespace {

using nlohmann::json;
using PathMode = WorkspaceRegistry::PathMode;

constexpr std::size_t kMaxListed = 500;
// Both the default and the ceiling of one read; the maxBytes argument can only make it smaller.
constexpr std::uint64_t kReadWindow = 131072;
// Counts entries looked at, whether they match or not, so a search with few matches in a huge tree
// still ends.
constexpr int kMaxExamined = 20000;
// Limits only the folders named in a search result; their full number is reported beside them.
constexpr std::size_t kMaxUnreadListed = 20;
constexpr std::size_t kMaxMatches = 500;
// Bounds the content of one write, and also how large an old file may be to be read back for the
// line counts.
constexpr std::size_t kMaxContent = 4194304;

const char* kWorkspaceDescription = "Workspace handle from list_workspaces (never a host path).";
const char* kPathDescription = "Path relative to the workspace root, e.g. src/main.cpp. '..' is rejected.";

json stringProp(const std::string& description) { return json{{"type", "string"}, {"description", description}}; }

json objectSchema(json properties, const std::vector<std::string>& required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

// A missing key gives an empty string, which the handlers treat as "not given". A present value of
// another type throws.
std::string stringArg(const json& args, const char* key) { return args.value(key, std::string()); }

// An empty `a` is the workspace root, and the result must then not start with a slash, or it would
// no longer be relative.
std::string joinRelative(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Any JSON number, a fraction cut toward zero and kept inside the signed 64-bit range.
std::int64_t integerArg(const json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
    // settled before the cast.
    if (std::isnan(d)) return 0;
    // The bound lies a little below 2^63, about 9.223e18, so whatever passes both tests fits.
    // Values between the bound and the real limit are rounded out to the limit.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    // Without this test a number such as 2^63 would turn negative in the conversion.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();  // type error for anything but a number
}

// A newline ends a line and does not start another: "a\n" is one line, "\n" is one empty line, and
// an empty text has none. A last line without a newline still counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      // Dropping the carriage return makes a CRLF line equal to its LF twin, so a change of line
      // endings alone is not counted as changed lines.
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it is cleared before the next line is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Glob of '*' (any run of bytes but '/') and '?' (one byte but '/'); everything else literal,
// ASCII letters in either case. Linear backtracking over the last '*', so no pattern can make
// a match take more than pattern length times name length steps. The pattern is prepared once
// for a whole walk: the literal run before the first '*' and the one after the last must stand
// at the name's two ends, which rules most names out in a few byte comparisons.
class Glob {
 public:
  // "src*.CPP" is stored as "src*.cpp" with a head of 3 and a tail of 4. With several stars, as in
  // "a*b*c", the head ends at the first and the tail begins after the last, leaving the middle to
  // full().
  explicit Glob(const std::string& pattern) : pattern_(pattern) {
    for (char& c : pattern_) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    const auto first = pattern_.find('*');
    if (first == std::string::npos) {
      head_ = pattern_.size();
      exact_ = true;
    } else {
      head_ = first;
      tail_ = pattern_.size() - pattern_.rfind('*') - 1;
    }
  }

  bool matches(std::string_view name) const {
    if (exact_) return name.size() == pattern_.size() && same(0, name, 0, name.size());
    // Keeps head and tail from claiming the same bytes: "ab*ba" must not match "aba", which has 3
    // bytes where 4 are needed. It also keeps the subtraction on the next line from wrapping below
    // zero.
    if (name.size() < head_ + tail_) return false;
    if (!same(0, name, 0, head_) || !same(pattern_.size() - tail_, name, name.size() - tail_, tail_)) return false;
    return full(name);
  }

 private:
  static unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

  bool one(char p, char n) const {
    // The pattern was lowered once in the constructor, so only the name's byte is lowered here.
    // Refusing '/' first means that not even a '/' in the pattern matches one.
    return n != '/' && (p == '?' || static_cast<unsigned char>(p) == lower(static_cast<unsigned char>(n)));
  }

  // `count` bytes of the pattern from `p` against the name's from `n`, no '*' among them.
  bool same(std::size_t p, std::string_view name, std::size_t n, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i)
      if (!one(pattern_[p + i], name[n + i])) return false;
    return true;
  }

  // Walks both strings and, on a mismatch, returns to the last star and lets it take one byte
  // more. For "*.cpp" against "a.c.cpp", the star first takes "a", fails after ".c", then grows to
  // "a.c", and the rest matches. Only the last star needs retrying, since a longer run for an
  // earlier one could not help.
  bool full(std::string_view name) const {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
      if (p < pattern_.size() && pattern_[p] == '*') {
        // The star starts out matching nothing; starN marks the first name byte it has not taken
        // yet.
        starP = p++;
        starN = n;
      } else if (p < pattern_.size() && one(pattern_[p], name[n])) {
        ++p;
        ++n;
      } else if (starP != std::string::npos && name[starN] != '/') {
        p = starP + 1;
        n = ++starN;
      } else {
        return false;
      }
    }
    while (p < pattern_.size() && pattern_[p] == '*') ++p;
    // Reaching the end of the name is not enough: pattern left over beyond trailing stars means
    // that something was still required.
    return p == pattern_.size();
  }

  std::string pattern_;  // letters lowered
  std::size_t head_ = 0;  // literal bytes before the first '*'
  std::size_t tail_ = 0;  // literal bytes after the last '*'
  bool exact_ = false;   // no '*' at all
};

json listWorkspaces(WorkspaceRegistry& registry) {
  json array = json::array();
  for (const auto& workspace : registry.list()) {
    array.push_back({{"workspace", workspace.id}, {"label", workspace.label}, {"permission", toString(workspace.permission)}});
  }
  // Having no workspace is reported as an error that tells the user what to set up, since an empty
  // list would give no hint why file access fails.
  if (array.empty()) {
    return errorJson("本设备尚未配置任何工作区，文件与命令能力不可用。请在 Vodevuva 界面添加一个工作目录。");
  }
  return json{{"workspaces", std::move(array)}};
}

json listDirectory(WorkspaceRegistry& registry, const json& args) {
  const std::string path = stringArg(args, "path");
  const std::string workspace = stringArg(args, "workspace");
  const ResolvedPath resolved = registry.resolve(workspace, path, PathMode::MUST_EXIST);
  if (!resolved.ok) return errorJson(resolved.error);
  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  if (root.status(resolved.relative).kind != pf::FileKind::DIRECTORY) return errorJson("不是目录");

  std::vector<std::string> names;
  // Asks for one name beyond the limit so that a cut can be noticed. With 501 ordinary entries the
  // last one finds the list full and sets truncated; with exactly 500 the loop simply ends.
  root.listNames(resolved.relative, kMaxListed + 1, names);
  json entries = json::array();
  bool truncated = false;
  for (const auto& name : names) {
    if (entries.size() == kMaxListed) {
      truncated = true;
      break;
    }
    // Built from the raw name, because the converted one in the reply may differ from what is on
    // disk and would then not find the entry.
    const std::string entryPath = joinRelative(resolved.relative, name);
    const pf::FileStatus own = root.linkStatus(entryPath);
    // The core's own folders, and links into them, are passed over as if absent.
    if ((own.kind == pf::FileKind::DIRECTORY || own.kind == pf::FileKind::SYMLINK) && root.isProtected(entryPath)) continue;
    // `own` describes the entry itself and `followed` what it leads to. A link to a file is thus
    // listed as "symlink" but carries the size of its target.
    const pf::FileStatus followed = root.status(entryPath);
    // File names can hold arbitrary bytes, and the JSON library refuses to serialise invalid UTF-8
    // by default, so the name is converted first.
    json entry{{"name", pf::toUtf8Lossy(name)}};
    if (own.kind == pf::FileKind::SYMLINK) {
      entry["type"] = "symlink";
    } else if (followed.kind == pf::FileKind::DIRECTORY) {
      entry["type"] = "dir";
    } else if (followed.kind == pf::FileKind::FILE) {
      entry["type"] = "file";
    } else {
      entry["type"] = "other";
    }
    if (followed.kind == pf::FileKind::FILE) entry["sizeBytes"] = followed.size;
    entries.push_back(std::move(entry));
  }
  return json{{"path", resolved.relative}, {"entries", std::move(entries)}, {"truncated", truncated}};
}

// Reads one window per call and returns the offset for the next. For a file of 300000 bytes with
// default arguments, the calls return 131072, 131072 and 37856 bytes, and the third reports
// truncated as false.
json readFile(WorkspaceRegistry& registry, const json& args) {
  const std::string path = stringArg(args, "path");
  const std::string workspace = stringArg(args, "workspace");
  const ResolvedPath resolved = registry.resolve(workspace, path, PathMode::MUST_EXIST);
  if (!resolved.ok) return errorJson(resolved.error);
  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  const pf::FileStatus status = root.status(resolved.relative);
  if (status.kind != pf::FileKind::FILE) return errorJson("不是普通文件");
  const std::int64_t totalBytes = status.size;

  std::int64_t offset = 0;
  // A negative offset is read as the start of the file, and this also makes the later cast to
  // unsigned harmless.
  if (args.contains("offsetBytes")) offset = std::max<std::int64_t>(0, integerArg(args["offsetBytes"]));
  std::uint64_t window = kReadWindow;
  // A negative maxBytes becomes a huge unsigned number, so std::min turns it into the full window.
  if (args.contains("maxBytes")) window = std::min(static_cast<std::uint64_t>(integerArg(args["maxBytes"])), kReadWindow);

  // The file is opened through the workspace directory, so a link swapped in after the checks
  // still cannot lead the read outside; a FIFO swapped in is refused, never waited on.
  int openError = 0;
  pf::ConfinedFile file = root.openRead(resolved.relative, &openError);
  // Tested before the general failure, which a shortage would also satisfy, so that running out of
  // a resource is named as such.
  if (!file.isOpen() && pf::shortOf(openError)) return errorJson(pf::shortageText(openError));
  if (!file.isOpen() || !file.isRegular()) return errorJson("无法打开文件");
  std::string raw;
  file.readAt(static_cast<std::uint64_t>(offset), static_cast<std::size_t>(window), raw);
  // Taken from the raw bytes before conversion. The converted text can have another length, and
  // nextOffsetBytes has to remain a position in the file.
  const auto bytesRead = static_cast<std::int64_t>(raw.size());
  std::string content = pf::toUtf8Lossy(raw);
  // Any difference means that bytes were replaced, so writing this text back would not restore the
  // original file.
  const bool sanitized = content != raw;
  return json{{"path", resolved.relative},
              {"content", std::move(content)},
              {"sanitized", sanitized},
              {"bytesRead", bytesRead},
              {"totalBytes", totalBytes},
              {"truncated", offset + bytesRead < totalBytes},
              {"nextOffsetBytes", offset + bytesRead}};
}

// `exists` can be a constant, since a path that failed to resolve has already been answered with
// an error. For a link to a directory both isDirectory and isSymlink are true, because one follows
// the link and the other does not.
json statPath(WorkspaceRegistry& registry, const json& args) {
  const std::string path = stringArg(args, "path");
  const std::string workspace = stringArg(args, "workspace");
  const ResolvedPath resolved = registry.resolve(workspace, path, PathMode::MUST_EXIST);
  if (!resolved.ok) return errorJson(resolved.error);
  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  const pf::FileStatus followed = root.status(resolved.relative);
  const pf::FileStatus own = root.linkStatus(resolved.relative);
  json result{{"path", resolved.relative},
              {"exists", true},
              {"isDirectory", followed.kind == pf::FileKind::DIRECTORY},
              {"isFile", followed.kind == pf::FileKind::FILE},
              {"isSymlink", own.kind == pf::FileKind::SYMLINK}};
  if (followed.kind == pf::FileKind::FILE) result["sizeBytes"] = followed.size;
  return result;
}

// Walks the subtree below the path and matches the glob against each entry's name, never its whole
// path. Two limits stop the walk, and folders that could not be read are reported beside the
// matches.
json findFiles(WorkspaceRegistry& registry, const json& args) {
  const std::string path = stringArg(args, "path");
  const std::string workspace = stringArg(args, "workspace");
  const ResolvedPath resolved = registry.resolve(workspace, path, PathMode::MUST_EXIST);
  if (!resolved.ok) return errorJson(resolved.error);
  const std::string pattern = stringArg(args, "pattern");
  if (pattern.empty()) return errorJson("pattern 不能为空");

  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  // Built once before the walk, so that its preparation is not repeated for every entry.
  const Glob glob(pattern);
  json matches = json::array();
  int examined = 0;
  bool walkCut = false;
  std::vector<pf::UnreadDirectory> unread;
  root.walk(
      resolved.relative,
      [&](const pf::WalkEntry& entry) {
        if (matches.size() >= kMaxMatches) return false;
        // Tested before the count goes up, so a tree of exactly 20000 entries is searched in full
        // and only one more marks the walk as cut.
        if (examined >= kMaxExamined) {
          walkCut = true;  // an entry is left unexamined, so the matches may be incomplete
          return false;
        }
        ++examined;
        // Entries that are not regular files use up the examination limit too, but can never be
        // matches.
        if (entry.regularFile && glob.matches(entry.name)) matches.push_back(pf::toUtf8Lossy(entry.relative()));
        return true;
      },
      unread);
  // Has to be computed before `matches` is moved into the result. Reaching 500 matches counts as
  // truncated even if no more exist, because the walk stops without finding out.
  const bool truncated = walkCut || matches.size() >= kMaxMatches;
  json result{{"matches", std::move(matches)}, {"truncated", truncated}};
  if (!unread.empty()) {
    // Folders that could not be searched: the answer says so rather than pass for complete.
    json folders = json::array();
    for (const pf::UnreadDirectory& dir : unread) {
      if (folders.size() >= kMaxUnreadListed) break;
      // The stored error number is turned into the system's own text for it.
      folders.push_back(json{{"path", pf::toUtf8Lossy(dir.relative)},
                             {"reason", std::error_code(dir.error, std::generic_category()).message()}});
    }
    result["incomplete"] = true;
    result["unreadFolders"] = std::move(folders);
    // The full number, not the length of the shortened list: with 35 unread folders, 20 are named
    // and the count says 35.
    result["unreadFolderCount"] = unread.size();
  }
  return result;
}

// The writing handlers' common start: the workspace must exist and allow writing before the
// path is even resolved. Empty `refusal` on success.
ResolvedPath resolveForWrite(WorkspaceRegistry& registry, const json& args, PathMode mode, json& refusal) {
  const std::string workspaceId = stringArg(args, "workspace");
  // Runs before the handle is looked up or quoted in a message, since a NUL byte inside it could
  // cut the text short wherever it is handled as a C string.
  if (pf::hasNul(workspaceId)) {
    refusal = errorJson(kNulInWorkspace);
    return {};
  }
  const auto workspace = registry.find(workspaceId);
  if (!workspace) {
    refusal = errorJson("未知的 workspace：" + workspaceId);
    return {};
  }
  // An empty string means permitted; any other text is the reason for the refusal and is passed on
  // unchanged.
  if (std::string denied = registry.checkPermission(*workspace, WorkspacePermission::READ_WRITE); !denied.empty()) {
    refusal = errorJson(denied);
    return {};
  }
  ResolvedPath resolved = registry.resolve(workspaceId, stringArg(args, "path"), mode);
  if (!resolved.ok) refusal = errorJson(resolved.error);
  return resolved;
}

// Replaces or extends a file and reports how many lines changed. Permission, path and size are
// settled first, then the old text is read for the counts, and only after that is the file
// replaced; reading later would compare the new text with itself.
json writeFile(WorkspaceRegistry& registry, const json& args) {
  json refusal;
  const ResolvedPath resolved = resolveForWrite(registry, args, PathMode::PARENT_MUST_EXIST, refusal);
  if (!refusal.is_null()) return refusal;
  const std::string content = stringArg(args, "content");
  // Exactly 4194304 bytes are still accepted. The limit applies to this call's content, not to the
  // file that an append produces.
  if (content.size() > kMaxContent) return errorJson("内容超过 4 MiB 上限");
  const bool append = args.value("append", false);

  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  // Used only for the line counts. A missing, larger or unreadable old file leaves it empty and
  // does not stop the write; linesRemoved is then 0.
  std::string previous;
  const pf::FileStatus status = root.status(resolved.relative);
  if (status.kind == pf::FileKind::FILE && status.size >= 0 && static_cast<std::uint64_t>(status.size) <= kMaxContent) {
    pf::ConfinedFile old = root.openRead(resolved.relative);
    // A failed read may leave part of the text behind, and clearing it keeps the counts from
    // resting on a fragment.
    if (!old.isOpen() || !old.isRegular() || !old.readAt(0, kMaxContent, previous)) previous.clear();
  }

  std::int64_t added = 0;
  std::int64_t removed = 0;
  if (append) {
    // Counts the lines of the joined text, because an append may continue an unfinished line.
    // Adding "b\n" to "a" gives "ab" and 0 new lines, while adding it to "a\n" gives 1.
    added = static_cast<std::int64_t>(splitLines(previous + content).size()) -
            static_cast<std::int64_t>(splitLines(previous).size());
  } else {
    const auto oldLines = splitLines(previous);
    const auto newLines = splitLines(content);
    // Skips the lines both versions share at the start, then those at the end, and counts the rest
    // as changed. From a, b, c to a, x, y, c one line matches at each end, giving 1 removed and 2
    // added. An unchanged line between two edits counts on both sides.
    std::size_t p = 0;
    while (p < oldLines.size() && p < newLines.size() && oldLines[p] == newLines[p]) ++p;
    std::size_t s = 0;
    // Subtracting p keeps a line from being counted in both runs. From "a", "a" to "a" the prefix
    // takes the only new line, so s stays 0 and one line is removed.
    while (s < oldLines.size() - p && s < newLines.size() - p &&
           oldLines[oldLines.size() - 1 - s] == newLines[newLines.size() - 1 - s]) {
      ++s;
    }
    removed = static_cast<std::int64_t>(oldLines.size() - p - s);
    added = static_cast<std::int64_t>(newLines.size() - p - s);
  }

  // Replaced, never written in place: a crash leaves the old or the new file, and a hard link
  // to a file elsewhere keeps that file as it was. An append copies the old content first.
  int error = 0;
  switch (root.replaceFile(resolved.relative, content, append, &error)) {
    case pf::ConfinedRoot::Replace::DONE: break;
    case pf::ConfinedRoot::Replace::NOT_OPENED:
      if (pf::shortOf(error)) return errorJson(pf::shortageText(error));
      // EXDEV from the confined root is reported as a path leaving the workspace; any other cause
      // gets the general message.
      return errorJson(error == EXDEV ? kPathEscape : "无法写入文件");
    case pf::ConfinedRoot::Replace::NOT_WRITTEN:
      return errorJson(pf::shortOf(error) ? pf::shortageText(error) : "写入失败");
  }
  return json{{"path", resolved.relative},
              {"bytesWritten", static_cast<std::int64_t>(content.size())},
              {"appended", append},
              {"linesAdded", added},
              {"linesRemoved", removed}};
}

json makeDirectory(WorkspaceRegistry& registry, const json& args) {
  json refusal;
  // The target and its parents may not exist yet, so the path is resolved without that demand.
  // makeDirectories then creates them through the confined root.
  const ResolvedPath resolved = resolveForWrite(registry, args, PathMode::UNCHECKED, refusal);
  if (!refusal.is_null()) return refusal;
  pf::ConfinedRoot root(resolved.rootDir, registry.protectedFolders());
  int error = 0;
  // Shortage is tested first, then a path leaving the workspace, and the general message is the
  // last resort.
  if (!root.makeDirectories(resolved.relative, &error))
    return errorJson(pf::shortOf(error) ? pf::shortageText(error) : error == EXDEV ? kPathEscape : "创建目录失败");
  return json{{"path", resolved.relative}, {"created", true}};
}

// Fills in everything but the handler, which the caller must set before adding the definition. The
// scope is the same for all file capabilities.
CapabilityDef definition(const char* name, const char* displayName, CapabilityEffect effect, const char* description,
                         json parameters) {
  CapabilityDef def;
  def.name = name;
  def.displayName = displayName;
  def.description = description;
  def.parameters = std::move(parameters);
  def.effect = effect;
  def.scope = CapabilityScope::DEVICE;
  return def;
}

}  // namespace

void registerFilesystemCapabilities(CapabilityRegistry& capabilities, WorkspaceRegistry& workspaces) {
  // The handlers copy this pointer and use it on later calls, so the WorkspaceRegistry must
  // outlive the registered capabilities.
  WorkspaceRegistry* registry = &workspaces;
  const json w = stringProp(kWorkspaceDescription);
  const json p = stringProp(kPathDescription);

  {
    CapabilityDef def = definition(
        "list_workspaces", "列出工作区", CapabilityEffect::READ_ONLY,
        "List the workspaces this device exposes. Returns opaque handles to use with the file and command capabilities.",
        json{{"type", "object"}, {"properties", json::object()}});
    def.handler = [registry](const json&) { return listWorkspaces(*registry); };
    capabilities.add(std::move(def));
  }
  {
    // Only the workspace is required. Without a path, stringArg passes an empty one to resolve.
    CapabilityDef def = definition("list_directory", "列出目录", CapabilityEffect::READ_ONLY,
                                   "List entries of a directory inside a workspace.",
                                   objectSchema({{"workspace", w}, {"path", p}}, {"workspace"}));
    def.handler = [registry](const json& args) { return listDirectory(*registry, args); };
    capabilities.add(std::move(def));
  }
  {
    CapabilityDef def = definition(
        "read_file", "读取文件", CapabilityEffect::READ_ONLY,
        "Read a UTF-8 text file inside a workspace. Large files are truncated; use offsetBytes to continue.",
        objectSchema({{"workspace", w},
                      {"path", p},
                      {"offsetBytes", {{"type", "integer"}}},
                      {"maxBytes", {{"type", "integer"}}}},
                     {"workspace", "path"}));
    def.handler = [registry](const json& args) { return readFile(*registry, args); };
    capabilities.add(std::move(def));
  }
  {
    // The effect only describes the capability; write permission is checked in resolveForWrite on
    // every call.
    CapabilityDef def = definition(
        "write_file", "写入文件", CapabilityEffect::WRITE, "Create or overwrite a text file inside a workspace. Requires READ_WRITE.",
        objectSchema({{"workspace", w},
                      {"path", p},
                      {"content", stringProp("Full new file content.")},
                      {"append", {{"type", "boolean"}}}},
                     {"workspace", "path", "content"}));
    def.handler = [registry](const json& args) { return writeFile(*registry, args); };
    capabilities.add(std::move(def));
  }
  {
    CapabilityDef def = definition("make_directory", "创建目录", CapabilityEffect::WRITE,
                                   "Create a directory (including parents) inside a workspace. Requires READ_WRITE.",
                                   objectSchema({{"workspace", w}, {"path", p}}, {"workspace", "path"}));
    def.handler = [registry](const json& args) { return makeDirectory(*registry, args); };
    capabilities.add(std::move(def));
  }
  {
    CapabilityDef def = definition("stat_path", "查看文件信息", CapabilityEffect::READ_ONLY,
                                   "Return type and size of a path inside a workspace.",
                                   objectSchema({{"workspace", w}, {"path", p}}, {"workspace", "path"}));
    def.handler = [registry](const json& args) { return statPath(*registry, args); };
    capabilities.add(std::move(def));
  }
  {
    // Both arguments marked required still reach findFiles as empty strings if a caller omits
    // them, which is why it tests the pattern itself.
    CapabilityDef def = definition(
        "find_files", "查找文件", CapabilityEffect::READ_ONLY,
        "Recursively find files whose name matches a glob (* and ?) inside a workspace subtree.",
        objectSchema({{"workspace", w},
                      {"pattern", stringProp("Filename glob, e.g. *.cpp")},
                      {"path", stringProp("Optional subdirectory to search under.")}},
                     {"workspace", "pattern"}));
    def.handler = [registry](const json& args) { return findFiles(*registry, args); };
    capabilities.add(std::move(def));
  }
}

}  // namespace qm
