/*
 * Vets a zip package before it is unpacked, and finds its manifest inside the archive and its
 * payload folder on disk. The archive scans walk the entry list through callbacks and judge each
 * name in one normal form, without reading file contents. Faults met inside a callback are kept in
 * locals and become the error text once the listing has ended. The functions share no state, so
 * running the entry check before the manifest lookup is the caller's duty. Containment is decided
 * from path text alone.
 */
#include "apps/archive_inspection.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "foundation/text.h"
#include "platform/zip_archive.h"

namespace qm::apps {

namespace fs = std::filesystem;

std::string normalizeArchiveName(std::string name) {
  while (!name.empty() && name.back() == '\r') name.pop_back();
  // Slashes are unified before the prefix loop so that `.\` counts as `./`: `.\app\m.json` ends up
  // as `app/m.json`. The result may still be absolute, as `.//x` becomes `/x`, so the path check
  // must run on the returned name, not on the raw one.
  std::replace(name.begin(), name.end(), '\\', '/');
  std::size_t skip = 0;
  while (name.size() - skip >= 2 && name.compare(skip, 2, "./") == 0) skip += 2;
  return name.substr(skip);
}

std::string unsafeEntryName(std::string_view name) {
  const char* unsafe = "Application archive contains an unsafe path";
  if (name.empty()) return {};
  if (name.front() == '/' || name.front() == '-') return unsafe;
  if (name.size() > 1 && name[1] == ':') return unsafe;
  if (name.find('\0') != std::string_view::npos) return unsafe;
  std::size_t start = 0;
  while (start < name.size()) {
    // Whole pieces are compared, so `a/../b` is refused at its second piece while `a..b/c` passes.
    // Only `/` splits, hence the need for a normalised name. For the last piece, start moves past
    // the end and the loop stops.
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return unsafe;
    start = end + 1;
  }
  return {};
}

bool safeArchiveEntries(const fs::path& archive, std::string* error) {
  std::size_t count = 0;
  std::string unsafeName;
  // Every name is checked before any type: an unsafe path is the fault reported whenever there
  // is one, wherever the first link lies.
  std::string typeFault;
  std::string listError;
  const bool listed = pf::listZip(
      archive,
      [&](const pf::ArchiveEntry& entry) {
        const std::string name = normalizeArchiveName(entry.name);
        if (!name.empty()) {
          // Entries without a name are not counted. Number 50001 ends the scan, and its message
          // shares unsafeName with the path faults.
          if (++count > kMaxArchiveEntries) {
            unsafeName = "Application archive contains more than " + std::to_string(kMaxArchiveEntries) + " entries";
            return false;
          }
          unsafeName = unsafeEntryName(name);
          if (!unsafeName.empty()) return false;
        }
        // A nameless entry still gets unpacked as nothing, but its type must be one we make.
        if (!typeFault.empty()) return true;
        switch (entry.type) {
          case pf::ArchiveEntryType::FILE:
          case pf::ArchiveEntryType::DIRECTORY: break;
          case pf::ArchiveEntryType::SYMLINK:
          case pf::ArchiveEntryType::HARDLINK: typeFault = "Application archive contains an unsupported link"; break;
          case pf::ArchiveEntryType::OTHER: typeFault = "Application archive contains an unsupported entry type"; break;
        }
        return true;
      },
      &listError);
  if (!listed) {
    *error = listError == pf::kZipNameNotUtf8 ? "Application archive contains a name that is not UTF-8"
                                              : "Unable to inspect application archive";
    return false;
  }
  if (!unsafeName.empty()) {
    *error = unsafeName;
    return false;
  }
  if (!typeFault.empty()) {
    *error = typeFault;
    return false;
  }
  return true;
}

std::optional<std::string> manifestEntry(const fs::path& archive, const std::string& manifestName,
                                         std::string* error) {
  std::optional<std::string> found;
  bool several = false;
  std::string listError;
  const bool listed = pf::listZip(
      archive,
      [&](const pf::ArchiveEntry& entry) {
        // Apart from trailing CRs the raw spelling is kept and returned, since the caller looks
        // the entry up by it again; the normalised copy serves for matching.
        std::string raw = entry.name;
        while (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string name = normalizeArchiveName(raw);
        bool match = name == manifestName;
        if (!match && std::count(name.begin(), name.end(), '/') == 1) {
          const std::string tail = "/" + manifestName;
          // With `m.json` wanted, `app/m.json` matches, `a/b/m.json` has one slash too many, and
          // `/m.json` is no longer than the tail because its folder name is empty.
          match = name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        }
        if (!match) return true;
        if (found) {
          several = true;
          return false;
        }
        found = std::move(raw);
        return true;
      },
      &listError);
  if (!listed) {
    *error = "Unable to inspect application archive";
    return std::nullopt;
  }
  if (several) {
    *error = "Application archive contains multiple manifests";
    return std::nullopt;
  }
  return found;
}

fs::path locatePayload(const fs::path& unpacked, const std::string& manifestName) {
  std::error_code ec;
  if (fs::is_regular_file(unpacked / manifestName, ec)) return unpacked;
  std::vector<fs::path> folders;
  fs::directory_iterator it(unpacked, ec);
  // An error while opening or stepping ends the loop with the folders gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) folders.push_back(it->path());
  }
  // Sorted, so which of two payload folders wins does not depend on the file system.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    std::error_code fileError;
    if (fs::is_regular_file(folder / manifestName, fileError)) return folder;
  }
  return {};
}

namespace {
// A trailing separator names the same folder, not one below it.
fs::path normalFolder(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.empty() && !normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}
}  // namespace

bool containedBy(const fs::path& candidate, const fs::path& root) {
  const fs::path c = normalFolder(candidate);
  const fs::path r = normalFolder(root);
  auto ci = c.begin();
  // Compared piece by piece, so `/a/bc` does not lie in `/a/b`, as a string prefix test would have
  // it. Equal paths use up both iterators and give false.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++ci) {
    if (ci == c.end() || ci->native() != ri->native()) return false;
  }
  return ci != c.end();
}

std::string readFile(const fs::path& file) { return pf::readTextFile(file); }

}  // namespace qm::apps
