/*
 * Turns the JSON manifests of one folder into capabilities whose handlers return a fixed result,
 * and hands them to the registry as one source. A scan lists the files in path order, parses each
 * into a definition, leaves out reserved names and publishes what remains in one go. The watcher
 * compares a signature of names, sizes and times with the one the last scan stored, and rescans
 * when they differ. Scans and that comparison share scanMutex_; the refusal text has its own
 * mutex, so unreadable() does not wait for a scan.
 */
#include "extensions/declarative.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kSource = "declarative";

json defaultParameters() { return json{{"type", "object"}, {"properties", json::object()}}; }

// True for a regular file (or a link to one) named *.json directly in the folder.
bool isDeclarationFile(const fs::directory_entry& entry) {
  std::error_code ec;
  bool regular = false;
  // symlink_status does not follow links, so a link falls to the other branch, where
  // is_regular_file follows it; a dangling one gives false.
  const auto type = entry.symlink_status(ec).type();
  if (!ec && type == fs::file_type::regular)
    regular = true;
  else
    regular = entry.is_regular_file(ec) && !ec;
  // The comparison is case-sensitive: "a.JSON" is passed over, and so is a file named just
  // ".json", whose extension() is empty.
  return regular && entry.path().extension() == ".json";
}

std::vector<fs::path> declarationFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  // A listing error part-way (the folder removed meanwhile) ends the listing, keeping what was read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (isDeclarationFile(*it)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting fixes which of two files with the same capability name
  // wins in scanLocked.
  std::sort(files.begin(), files.end());
  return files;
}

// nlohmann's value() throws its type error for a member of another type, which fails the file.
bool parseManifest(const json& doc, CapabilityDef* def, std::string* error) {
  // value() also throws when the document is not an object, so a top-level array fails the file
  // too.
  const std::string name = doc.value("name", std::string());
  if (name.empty()) {
    *error = "manifest 缺少 name";
    return false;
  }
  const std::string kind = doc.value("kind", std::string("static"));
  if (kind != "static") {
    *error = "暂不支持的 kind: " + kind + "（Phase A 仅支持 static）";
    return false;
  }
  def->name = name;
  def->displayName = doc.value("displayName", name);
  def->description = doc.value("description", std::string());
  const auto params = doc.find("parameters");
  // A "parameters" of another type is replaced by the default schema and does not fail the file.
  def->parameters = params != doc.end() && params->is_object() ? *params : defaultParameters();
  // Only the exact text "SHARED" shares; "shared" or an unknown word gives DEVICE.
  def->scope = doc.value("scope", std::string("DEVICE")) == "SHARED" ? CapabilityScope::SHARED : CapabilityScope::DEVICE;
  def->effect = enumFromName(doc.value("effect", std::string("UNKNOWN")), CapabilityEffect::UNKNOWN);
  def->source = kSource;
  const auto resultIt = doc.find("result");
  json result = resultIt != doc.end() ? *resultIt : json::object();
  // The handler owns its copy of the result and ignores the arguments, so it needs neither the
  // file nor this object later.
  def->handler = [result = std::move(result)](const json&) { return result; };
  return true;
}

}  // namespace

DeclarativeCapabilities::DeclarativeCapabilities(CapabilityRegistry& registry, fs::path directory,
                                                 ExtensionWatchOptions options)
    : registry_(registry), directory_(std::move(directory)), watcher_("declarative-watch", options.pollInterval) {}

DeclarativeCapabilities::~DeclarativeCapabilities() { stop(); }

int DeclarativeCapabilities::scan() {
  std::lock_guard lock(scanMutex_);
  return scanLocked();
}

// The caller holds scanMutex_. It is not recursive, and poll() arrives with it held, which is why
// poll() calls this and not scan().
int DeclarativeCapabilities::scanLocked() {
  // Taken before anything is read: a change made while the scan runs shows at the next poll.
  std::string signature = directorySignature();
  std::vector<CapabilityDef> defs;
  // What cannot be read is not "none": the capabilities published stay until it can be.
  auto refuse = [&](const std::string& why) {
    logLine(LogLevel::Error, "[declarative] " + why + "; the capabilities loaded before stay");
    {
      std::lock_guard state(stateMutex_);
      unreadable_ = "无法读取声明式能力目录 " + directory_.string() + "（" + why + "）";
    }
    // Stored on a refusal too, so the watcher does not repeat the failed scan and its log line at
    // each poll. This moves the signature away, so each use of refuse must return at once.
    lastSignature_ = std::move(signature);
    return -1;
  };
  const StateFolder folder = inspectStateFolder(directory_);
  if (folder.status == StateFileStatus::Unreadable) return refuse(directory_.string() + ": " + folder.detail);
  std::error_code ec;
  // A missing folder skips the loop with defs empty: the scan then publishes an empty list and
  // returns 0, unlike the -1 of an unreadable one.
  if (folder.status == StateFileStatus::Loaded && fs::is_directory(directory_, ec)) {
    const std::set<std::string> builtins = reservedCapabilityNames(registry_);
    for (const fs::path& file : declarationFiles(directory_)) {
      const std::string fileName = logQuote(file.filename().string());
      try {
        // Read at start, before the core serves: a huge file is refused unread.
        StateText read = readStateText(file, kJsonMaxBytes, false, false, false);
        // One unreadable file ends the whole scan and drops the definitions gathered so far; an
        // oversized or malformed one costs only itself.
        if (read.status == StateFileStatus::Unreadable && !read.oversized)
          return refuse(file.string() + ": " + read.detail);
        if (read.status != StateFileStatus::Loaded)
          throw std::runtime_error(read.oversized ? "larger than " + std::to_string(kJsonMaxBytes) + " bytes" : read.detail);
        std::string text = std::move(read.text);
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        const json doc = parseJsonOrThrow(text);
        CapabilityDef def;
        std::string error;
        // error doubles as the verdict: a refused manifest and a reserved name both leave it
        // filled, so only an accepted definition reaches the branch that stores it.
        if (parseManifest(doc, &def, &error) && builtins.count(capabilityNameKey(def.name))) {
          error = "capability name is reserved by a built-in capability: " + def.name;
        } else if (error.empty()) {
          const std::string key = capabilityNameKey(def.name);
          // The later file wins: if a.json and b.json both declare "lamp", the one from b.json
          // stays and counts once.
          std::erase_if(defs, [&](const CapabilityDef& d) { return capabilityNameKey(d.name) == key; });
          defs.push_back(std::move(def));
          continue;
        }
        logLine(LogLevel::Warn, "[declarative] 跳过 " + fileName + ": " + logQuote(error, 300));
      } catch (const std::exception& e) {
        logLine(LogLevel::Warn, "[declarative] 无法解析 " + fileName + ": " + logQuote(e.what(), 300));
      }
    }
  }
  {
    std::lock_guard state(stateMutex_);
    unreadable_.clear();
  }
  // Counted before the move below empties defs.
  const int count = static_cast<int>(defs.size());
  // Published on every scan, changed or not: a rescan always makes a new registry version.
  publishUntaken(registry_, kSource, std::move(defs), "[declarative]");
  registry_.publishFreed();
  // Stored last, so an exception while publishing leaves the change unrecorded.
  lastSignature_ = std::move(signature);
  return count;
}

std::string DeclarativeCapabilities::unreadable() const {
  std::lock_guard state(stateMutex_);
  return unreadable_;
}

// Gives for example "a.json:120:<ticks>|b.json:45:<ticks>|". A missing folder and one without
// declaration files both give an empty string, which is also what lastSignature_ starts as, so
// polling alone does not scan an empty folder.
std::string DeclarativeCapabilities::directorySignature() const {
  std::error_code ec;
  if (!fs::is_directory(directory_, ec)) return {};
  std::vector<std::string> entries;
  for (const fs::path& file : declarationFiles(directory_)) {
    std::error_code fileEc;
    const auto size = fs::file_size(file, fileEc);
    if (fileEc) continue;
    const std::string ticks = fileTimeTicks(file, fileEc);
    if (fileEc) continue;
    entries.push_back(file.filename().string() + ":" + std::to_string(size) + ":" + ticks);
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "|";
  return out;
}

void DeclarativeCapabilities::startWatching() {
  watcher_.start([this] { poll(); });
}

void DeclarativeCapabilities::stop() { watcher_.stop(); }

void DeclarativeCapabilities::poll() {
  std::lock_guard lock(scanMutex_);
  // Compared under scanMutex_ because scans write lastSignature_ under it.
  if (directorySignature() == lastSignature_) return;
  const int count = scanLocked();
  // A refused scan (-1) has already logged its reason.
  if (count >= 0) logLine(LogLevel::Info, "[declarative] 目录变化，重扫得到 " + std::to_string(count) + " 个声明式能力");
}

}  // namespace qm
