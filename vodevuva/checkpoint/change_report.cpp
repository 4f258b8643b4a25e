/*
 * Compares a stored checkpoint with the workspace as it is now and returns the differences as one
 * JSON report. The manifest is indexed by path, the live tree is walked, and files are matched by
 * digest and mode; folders and links follow in later passes. Small captured text files also get a
 * unified diff, built by trimming the common start and end and aligning the lines between. All
 * passes add to one capped list, and the diff texts draw on one shared budget.
 */
#include <algorithm>
#include <map>
#include <set>

#include "checkpoint/checkpoint.h"
#include "checkpoint/checkpoint_store.h"
#include "foundation/text.h"

namespace qm {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxChanges = 500;
constexpr std::uint64_t kMaxTextFileBytes = 262144;
constexpr std::size_t kMaxLines = 4000;
// Bounds the alignment table in middleOps: 513 by 513 cells of four bytes, about 1 MiB at worst.
constexpr std::size_t kMaxTableLines = 512;
// Limits the text of one file, while kReportBudget limits the sum over all files in a report.
constexpr std::size_t kFileTextLimit = 16383;
constexpr std::size_t kReportBudget = 49152;

}  // namespace

namespace detail {

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and empty text
// gives none. Two files that differ only there therefore produce no diff text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Aligns the half-open ranges a0..a1 and b0..b1. The ops point into a and b instead of copying
// lines, so both vectors must stay alive and unchanged while the result is used.
std::vector<DiffOp> middleOps(const std::vector<std::string>& a, std::size_t a0, std::size_t a1,
                              const std::vector<std::string>& b, std::size_t b0, std::size_t b1) {
  std::vector<DiffOp> ops;
  const std::size_t na = a1 - a0, nb = b1 - b0;
  // With one side empty there is nothing to align, and with a side above the limit the table would
  // grow too large, so everything old is removed and everything new added.
  if (na == 0 || nb == 0 || na > kMaxTableLines || nb > kMaxTableLines) {
    for (std::size_t i = a0; i < a1; ++i) ops.push_back({'-', &a[i]});
    for (std::size_t j = b0; j < b1; ++j) ops.push_back({'+', &b[j]});
    return ops;
  }
  const std::size_t cols = nb + 1;
  std::vector<std::int32_t> table((na + 1) * cols, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::int32_t& { return table[i * cols + j]; };
  // Cell (i, j) holds the length of the longest common subsequence of the lines from i and from j
  // onward. Filling runs backwards because each cell needs its lower and right neighbours; the
  // extra last row and column stay 0 as the base.
  for (std::size_t i = na; i-- > 0;) {
    for (std::size_t j = nb; j-- > 0;) {
      at(i, j) = a[a0 + i] == b[b0 + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  // Walks forward along the longer remainder, and a tie removes first. For old x, y and new y, x
  // both remainders are 1, so the result is -x, then y kept, then +x.
  while (i < na && j < nb) {
    if (a[a0 + i] == b[b0 + j]) {
      ops.push_back({' ', &a[a0 + i]});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ops.push_back({'+', &b[b0 + j]});
      ++j;
    } else {
      ops.push_back({'-', &a[a0 + i]});
      ++i;
    }
  }
  for (; i < na; ++i) ops.push_back({'-', &a[a0 + i]});
  for (; j < nb; ++j) ops.push_back({'+', &b[b0 + j]});
  return ops;
}

// Builds a single hunk from the first to the last differing line. An empty result means no text to
// show (too large, binary, too many lines or equal lines), not that the files are the same.
std::string fileDiffText(const std::string& path, const std::string& before, const std::string& after) {
  if (before.size() > kMaxTextFileBytes || after.size() > kMaxTextFileBytes) return {};
  if (before.find('\0') != std::string::npos || after.find('\0') != std::string::npos) return {};
  const std::vector<std::string> a = splitLines(before), b = splitLines(after);
  const std::size_t n = a.size(), m = b.size();
  if (n > kMaxLines || m > kMaxLines) return {};
  std::size_t p = 0;
  while (p < std::min(n, m) && a[p] == b[p]) ++p;
  // The suffix may not reach into the prefix. For old {x} and new {x, x}, p is 1 and s stays 0,
  // which leaves one added line; an overlap would make the ranges below run backwards.
  std::size_t s = 0;
  while (s < n - p && s < m - p && a[n - 1 - s] == b[m - 1 - s]) ++s;
  if (p == n && p == m) return {};
  // Up to three context lines on each side; taking max first keeps the unsigned subtraction from
  // wrapping. With ten lines and only the fifth changed, p is 4, s is 5, c is 1 and t is 3, giving
  // "@@ -2,7 +2,7 @@".
  const std::size_t c = std::max<std::size_t>(p, 3) - 3;
  const std::size_t t = std::min<std::size_t>(s, 3);
  const std::size_t oldCount = n - s - c + t, newCount = m - s - c + t;
  // An empty side names the line before the hunk, so two lines added to an empty file give "@@
  // -0,0 +1,2 @@".
  const std::size_t oldStart = oldCount > 0 ? c + 1 : c, newStart = newCount > 0 ? c + 1 : c;
  std::string text = "--- a/" + path + "\n+++ b/" + path + "\n@@ -" + std::to_string(oldStart) + "," +
                     std::to_string(oldCount) + " +" + std::to_string(newStart) + "," + std::to_string(newCount) +
                     " @@\n";
  auto line = [&](char kind, const std::string& body) {
    // Checked before a line is added, so lines are kept whole and the text can pass the limit by
    // the last one.
    if (text.size() > kFileTextLimit) return;
    text += kind;
    text += body;
    text += '\n';
  };
  for (std::size_t k = c; k < p; ++k) line(' ', a[k]);
  for (const DiffOp& op : middleOps(a, p, n - s, b, p, m - s)) line(op.kind, *op.line);
  for (std::size_t k = n - s; k < n - s + t; ++k) line(' ', a[k]);
  if (text.size() > kFileTextLimit) text += "[diff truncated]\n";
  // The lines are raw file bytes, and nlohmann's dump by default throws on a string that is not
  // valid UTF-8.
  return pf::toUtf8Lossy(text);
}

}  // namespace detail

json CheckpointService::diff(const Workspace& workspace, const std::string& checkpointId) const {
  if (std::string refusal = awaitRecovery(kStoppedBeforeReportText); !refusal.empty()) return detail::failure(refusal);
  std::string id = checkpointId;
  if (id.empty()) {
    auto latest = latestId(workspace.id);
    if (!latest) return detail::failure("该工作区还没有 checkpoint，请先调用 create_checkpoint。");
    id = *latest;
  }
  const json manifest = loadManifest(id);
  // A manifest that could not be loaded carries its own error and is already the reply.
  if (manifest.contains("error")) return manifest;
  // The id comes from the caller and may belong to another workspace, whose files would make every
  // comparison meaningless.
  if (detail::textMember(manifest, "workspaceId") != workspace.id) return detail::failure(detail::kNotInWorkspace);

  std::map<std::string, json> index;
  for (const json& entry : manifest["files"]) index[detail::textMember(entry, "path")] = entry;
  // Files below a path the snapshot could not read were not absent then: they are not "added".
  detail::UnreadSet unreadThen;
  json unreadList = json::array();
  if (manifest.contains("unread") && manifest["unread"].is_array()) {
    for (const json& item : manifest["unread"]) {
      const std::string path = detail::textMember(item, "path");
      if (path.empty()) continue;
      unreadThen.add(path);
      unreadList.push_back(path);
    }
  }

  json rootRefusal;
  const std::unique_ptr<pf::StrictTree> rootTree = detail::heldRoot(workspace, rootRefusal);
  if (!rootTree) return rootRefusal;
  const pf::StrictTree& tree = *rootTree;
  WalkResult live = walkWorkspace(tree, root_, limits_.maxFiles, protected_);
  // The core's own folders are not the workspace's: whatever an older snapshot holds of them is
  // not reported.
  detail::UnreadSet owned;
  for (const std::string& path : live.owned) owned.add(path);
  for (auto it = index.begin(); it != index.end();) it = owned.covers(it->first) ? index.erase(it) : std::next(it);
  // A cut-short walk proves presence but not absence, so the later passes for deleted folders and
  // for links are skipped when this is set.
  const bool liveCut = live.clipped || live.failed || !live.unread.empty();
  if (liveCut) {
    // Files the cut-short walk never reached are looked up one by one, so none of them is
    // reported deleted while it is still there.
    std::set<std::string> walked;
    for (const auto& file : live.files) walked.insert(file.path);
    std::vector<WalkedFile> more;
    for (const auto& [path, entry] : index) {
      if (walked.count(path) || !detail::safeRelativePath(path)) continue;
      pf::FileStamp stamp;
      const pf::FileStatus status = tree.linkStatus(path, &stamp);
      if (status.kind == pf::FileKind::FILE) {
        more.push_back(WalkedFile{path, stamp.size, stamp});
      } else if (!status.missing() && status.kind == pf::FileKind::NONE) {
        more.push_back(WalkedFile{path, ~std::uint64_t{0}, {}});  // cannot tell: not called deleted
      }
    }
    live.files.insert(live.files.end(), more.begin(), more.end());
    // The looked-up files were put at the end; sorting restores path order, which also decides
    // what is kept once the list is full.
    std::sort(live.files.begin(), live.files.end(),
              [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  }

  const fs::path blobs = root_ / id / "blobs";
  std::size_t budget = kReportBudget;
  bool listTruncated = false, diffTruncated = false;
  json changes = json::array();
  // Every pass reports through here. The 501st change is dropped and only sets listTruncated, so
  // changeCount is the number listed, not the number found.
  auto append = [&](json change) {
    if (changes.size() < kMaxChanges) {
      changes.push_back(std::move(change));
    } else {
      listTruncated = true;
    }
  };
  std::set<std::string> seen;
  for (const WalkedFile& file : live.files) {
    // Recorded before any continue, so a file that is still there cannot show up as deleted below.
    seen.insert(file.path);
    auto it = index.find(file.path);
    // The all-ones size marks a file whose state could not be read; it is reported as -1 and is
    // also too large for a text diff.
    const std::int64_t afterSize = file.size == ~std::uint64_t{0} ? -1 : static_cast<std::int64_t>(file.size);
    if (it == index.end()) {
      if (!unreadThen.covers(file.path))
        append(json{{"afterSizeBytes", afterSize}, {"path", file.path}, {"status", "added"}});
      continue;
    }
    const json& entry = it->second;
    const std::string before = detail::textMember(entry, "sha256");
    if (before.empty()) continue;
    std::string sha = cachedDigest(workspace.id, file);
    // The file is read and hashed only when the cache has no digest for it.
    const bool hashed = !sha.empty() || detail::hashTreeFile(tree, file.path, sha);
    json change{{"afterSizeBytes", afterSize},
                {"beforeSizeBytes", detail::integerMember(entry, "sizeBytes")},
                {"path", file.path},
                {"status", "modified"}};
    if (!hashed) {
      // Not known to be unchanged, so not passed over in silence.
      change["unreadable"] = true;
      append(std::move(change));
      continue;
    }
    // A restore puts the mode back too, so a change of mode alone is a change.
    const int modeBefore = detail::recordedMode(entry);
    const bool modeChanged = modeBefore >= 0 && file.mode >= 0 && modeBefore != file.mode;
    if (modeChanged) {
      change["modeBefore"] = modeBefore;
      change["modeAfter"] = file.mode;
    }
    if (sha == before) {
      if (modeChanged) append(std::move(change));
      continue;
    }
    // The text is an extra: if the old blob or the live file cannot be read, the change is still
    // listed, just without a diff.
    if (budget > 0 && detail::flagMember(entry, "captured") && file.size <= kMaxTextFileBytes) {
      bool blobRead = false;
      const std::string old = pf::readTextFile(blobs / before, &blobRead);
      std::string now;
      if (blobRead && detail::readTreeFile(tree, file.path, kMaxTextFileBytes, now)) {
        const std::string text = detail::fileDiffText(file.path, old, now);
        if (!text.empty()) {
          // A text that does not fit is left out whole, and a later, smaller one may still be
          // used: with 1000 bytes left, 1200 is dropped and a following 400 leaves 600.
          if (text.size() <= budget) {
            budget -= text.size();
            change["diff"] = text;
          } else {
            diffTruncated = true;
          }
        }
      }
    }
    append(std::move(change));
  }
  for (const auto& [path, entry] : index) {
    if (seen.count(path)) continue;
    append(json{{"beforeSizeBytes", detail::integerMember(entry, "sizeBytes")}, {"path", path}, {"status", "deleted"}});
  }
  // Folders whose mode changed (older snapshots record none).
  if (manifest.contains("folders") && manifest["folders"].is_array()) {
    std::map<std::string, int> modes;
    for (const WalkedFolder& folder : live.folders) modes[folder.path] = folder.mode;
    for (const json& folder : manifest["folders"]) {
      const std::string path = detail::textMember(folder, "path");
      const int before = detail::recordedMode(folder);
      auto now = modes.find(path);
      // A negative mode means none is known. A folder missing from the live walk is left to the
      // next pass.
      if (before < 0 || unreadThen.covers(path) || now == modes.end() || now->second < 0 || now->second == before) continue;
      append(json{{"folder", true}, {"modeAfter", now->second}, {"modeBefore", before}, {"path", path}, {"status", "modified"}});
    }
  }

  // Folders of the snapshot that are gone, empty ones included (their files, if any, are above).
  if (manifest.contains("folders") && manifest["folders"].is_array() && !liveCut) {
    std::set<std::string> folders;
    for (const WalkedFolder& folder : live.folders) folders.insert(folder.path);
    for (const json& folder : manifest["folders"]) {
      const std::string path = detail::textMember(folder, "path");
      if (path.empty() || folders.count(path) || unreadThen.covers(path) || owned.covers(path)) continue;
      append(json{{"folder", true}, {"path", path}, {"status", "deleted"}});
    }
  }
  // Links and special files are no snapshot content, but one added, gone or pointed elsewhere is
  // a change all the same.
  if (!liveCut) {
    // Keys are matched by path but compared whole, so a link at the same path with a different key
    // counts as modified.
    auto byPath = [](const std::vector<std::string>& keys) {
      std::map<std::string, std::string> out;
      for (const std::string& key : keys) out[detail::untrackedPath(key)] = key;
      return out;
    };
    std::vector<std::string> thenKeys;
    if (manifest.contains("untracked") && manifest["untracked"].is_array())
      for (const json& key : manifest["untracked"])
        if (key.is_string()) thenKeys.push_back(key.get<std::string>());
    const auto then = byPath(thenKeys);
    const auto now = byPath(live.untracked);
    auto entry = [](const std::string& path, const std::string& key, const char* status) {
      json change{{"path", path}, {"status", status}};
      if (key.rfind("link:", 0) == 0) change["link"] = true;
      else if (key.rfind("other:", 0) == 0) change["special"] = true;
      return change;
    };
    for (const auto& [path, key] : now) {
      if (unreadThen.covers(path) || owned.covers(path)) continue;
      auto before = then.find(path);
      if (before == then.end()) append(entry(path, key, "added"));
      else if (before->second != key) append(entry(path, key, "modified"));
    }
    // A path in seen was a link or special file and is a regular file now, which the file pass has
    // already dealt with.
    for (const auto& [path, key] : then)
      if (!now.count(path) && !unreadThen.covers(path) && !owned.covers(path) && !seen.count(path))
        append(entry(path, key, "deleted"));
  }

  // The count must come before the move: braced initialisers run left to right, and the moved-from
  // list would count as 0.
  json report{{"changeCount", changes.size()},
              {"changes", std::move(changes)},
              {"checkpoint", id},
              {"complete", detail::flagMember(manifest, "complete")},
              {"createdAtMs", detail::integerMember(manifest, "createdAtMs")},
              {"diffTruncated", diffTruncated},
              {"listTruncated", listTruncated}};
  if (liveCut) report["liveClipped"] = true;
  if (!unreadList.empty()) report["unreadAtCheckpoint"] = std::move(unreadList);
  if (!live.unread.empty()) report["unreadNow"] = detail::unreadJson(live.unread);
  return report;
}

}  // namespace qm
