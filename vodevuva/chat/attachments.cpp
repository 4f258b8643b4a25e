#include "chat/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/clock.h"
#include "foundation/credential.h"
#include "foundation/ids.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

using nlohmann::json;

json failure(const std::string& message) { return json{{"error", message}}; }

bool startsWith(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::string_view sig) {
  if (bytes.size() < offset + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

struct Format {
  const char* mimeType;
  const char* kind;
};

std::optional<Format> sniff(const std::vector<std::uint8_t>& b) {
  using namespace std::string_view_literals;
  if (startsWith(b, 0, "\x89PNG\r\n\x1a\n"sv)) return Format{"image/png", "IMAGE"};
  if (startsWith(b, 0, "\xFF\xD8\xFF"sv)) return Format{"image/jpeg", "IMAGE"};
  if (startsWith(b, 0, "GIF8"sv)) return Format{"image/gif", "IMAGE"};
  if (startsWith(b, 0, "RIFF"sv) && startsWith(b, 8, "WEBP"sv)) return Format{"image/webp", "IMAGE"};
  if (startsWith(b, 0, "%PDF"sv)) return Format{"application/pdf", "PDF"};
  return std::nullopt;
}

// A member read for the index: absent gives the default, another type throws.
std::string textMember(const json& j, const char* key, const char* fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return it->get<std::string>();
}

std::int64_t numberMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (!it->is_number()) throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

}  // namespace

json AttachmentStore::Record::toJson() const {
  return json{{"createdAtMs", createdAtMs}, {"filename", filename}, {"id", id},
              {"kind", kind},               {"mimeType", mimeType}, {"sizeBytes", sizeBytes}};
}

AttachmentStore::AttachmentStore(std::filesystem::path root)
    : dir_(root / "attachments"),
      index_(root / "attachments.json"),
      writer_("attachments-index", index_, [this] { return indexText(); }) {}

AttachmentStore::~AttachmentStore() = default;

bool AttachmentStore::validId(const std::string& id) {
  if (id.size() != 16 || id.compare(0, 4, "att_") != 0) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::string AttachmentStore::storedFilename(const std::string& name) {
  std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  if (base.size() > kMaxFilenameBytes) {
    std::size_t cut = base.size() - kMaxFilenameBytes;
    // Never start inside a character: move forward past continuation bytes.
    while (cut < base.size() && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) ++cut;
    base.erase(0, cut);
  }
  base = pf::toUtf8Lossy(base);
  if (base.empty()) return "attachment";
  return base;
}

std::filesystem::path AttachmentStore::blobPath(const std::string& id) const {
  if (!validId(id)) return {};
  return dir_ / (id + ".blob");
}

std::size_t AttachmentStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void AttachmentStore::setIndexWriteFunction(StateWriter::WriteFn write) { writer_.setWriteFunction(std::move(write)); }

void AttachmentStore::load() {
  std::lock_guard<std::mutex> reading(readMutex_);
  loadLocked();
}

void AttachmentStore::loadLocked() {
  removeTemporaries();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    foreign_.clear();
    unreadable_.clear();
  }
  removing_.load(json::object(), index_.string());
  const StateFolder folder = inspectStateFolder(dir_);
  StateFileRead read = readStateFile(index_);
  auto refuse = [&](const std::filesystem::path& what, const std::string& why) {
    // Nothing is written over what could not be read, and no file goes for want of its entry.
    writer_.block();
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = stateFileRefusal(what, why);
  };
  if (read.status == StateFileStatus::Unreadable) return refuse(index_, read.detail);
  if (folder.status == StateFileStatus::Unreadable) return refuse(dir_, folder.detail);
  writer_.unblock();
  if (read.status == StateFileStatus::Missing || read.status == StateFileStatus::SetAside) {
    // No index to say what the files are: each image there is listed again, none taken for
    // one nobody wants.
    if (folder.status == StateFileStatus::Loaded) recoverFromFiles();
    return;
  }

  const json& root = read.document;
  std::vector<Record> loaded;
  std::vector<json> foreign;
  auto list = root.is_object() ? root.find("attachments") : root.end();
  if (!root.is_object() || list == root.end() || !list->is_array()) {
    // Not ours in shape: kept whole beside, and the files it must have listed listed again.
    if (setStateFileAside(index_, "it lists no attachments") == StateFileStatus::Unreadable)
      return refuse(index_, "it lists no attachments");
    if (folder.status == StateFileStatus::Loaded) recoverFromFiles();
    return;
  }
  removing_.load(root, index_.string());
  for (const json& element : *list) {
    try {
      if (!element.is_object()) throw std::invalid_argument("element is not an object");
      Record r;
      r.id = textMember(element, "id", "");
      if (!validId(r.id)) throw std::invalid_argument("malformed id");
      r.filename = textMember(element, "filename", "attachment");
      r.mimeType = textMember(element, "mimeType", "");
      r.kind = textMember(element, "kind", "");
      r.sizeBytes = numberMember(element, "sizeBytes");
      r.createdAtMs = numberMember(element, "createdAtMs");
      loaded.push_back(std::move(r));
    } catch (const std::exception& e) {
      // Perhaps of a newer version: written back as it is, never dropped.
      logLine(LogLevel::Warn, "attachment index element not understood (" + std::string(e.what()) + "); kept as it is: " +
                                  logQuote(element.dump(), 300));
      foreign.push_back(element);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = std::move(foreign);
  }
  reconcile(std::move(loaded), folder.status == StateFileStatus::Loaded);
}

std::string AttachmentStore::unreadable() {
  auto now = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_;
  };
  if (now().empty()) return {};
  std::lock_guard<std::mutex> reading(readMutex_);
  std::string still;
  // Another reader may have read it again meanwhile.
  (void)stateFileWritable(index_.string(), now(), [&] {
    loadLocked();
    return now();
  }, &still);
  return still;
}

void AttachmentStore::recoverFromFiles() {
  std::vector<Record> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".blob") != 0) continue;
    Record r;
    r.id = name.substr(0, name.size() - 5);
    std::error_code kindError;
    if (!validId(r.id) || it->is_symlink(kindError) || !it->is_regular_file(kindError)) continue;
    StateText head = readStateText(it->path(), static_cast<std::size_t>(kMaxBytes), false, false);
    if (head.status != StateFileStatus::Loaded) continue;
    const std::vector<std::uint8_t> bytes(head.text.begin(), head.text.end());
    const auto format = sniff(bytes);
    if (!format) continue;
    r.filename = "attachment";
    r.mimeType = format->mimeType;
    r.kind = format->kind;
    r.sizeBytes = static_cast<std::int64_t>(bytes.size());
    std::error_code timeError;
    const auto written = std::filesystem::last_write_time(it->path(), timeError);
    r.createdAtMs = timeError ? nowEpochMs()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::file_clock::to_sys(written).time_since_epoch())
                                    .count();
    found.push_back(std::move(r));
  }
  std::sort(found.begin(), found.end(), [](const Record& a, const Record& b) { return a.createdAtMs < b.createdAtMs; });
  const std::size_t count = found.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_ = std::move(found);
  }
  if (count == 0) return;
  logLine(LogLevel::Warn, std::to_string(count) + " attachment file(s) listed again from the attachments folder");
  persist();
}

void AttachmentStore::removeTemporaries() const {
  std::error_code ec;
  std::vector<std::string> blobs;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.find(".blob.tmp-");
    if (mark != std::string::npos && validId(name.substr(0, mark))) blobs.push_back(name.substr(0, mark + 5));
  }
  int removed = blobs.empty() ? 0 : pf::removeStaleTemporaries(dir_, blobs);
  if (index_.has_parent_path()) removed += pf::removeStaleTemporaries(index_.parent_path(), {index_.filename().string()});
  if (removed > 0)
    logLine(LogLevel::Warn, "removed " + std::to_string(removed) + " attachment temporary file(s) an interrupted write left");
}

void AttachmentStore::reconcile(std::vector<Record> loaded, bool folderListed) {
  std::set<std::string> listed;
  for (const Record& r : loaded) listed.insert(r.id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An element not understood may still name its file.
    for (const json& element : foreign_)
      if (element.is_object())
        if (auto id = element.find("id"); id != element.end() && id->is_string()) listed.insert(id->get<std::string>());
    records_ = std::move(loaded);
  }
  // Only what a removal wrote down goes: a deletion cut short by the end of the last run.
  const std::vector<std::string> due = removing_.due(listed);
  std::size_t removed = 0;
  for (const auto& id : due) {
    const auto path = blobPath(id);
    std::error_code ec;
    if (!path.empty() && std::filesystem::exists(path, ec) && pf::removeFileDurable(path)) ++removed;
    if (path.empty() || !std::filesystem::exists(path, ec)) removing_.settle(id);
  }
  if (removed > 0) logLine(LogLevel::Info, "removed " + std::to_string(removed) + " attachment file(s) whose deletion was cut short");
  if (!due.empty()) persist();
  if (!folderListed) return;
  std::size_t noFile = 0;
  for (const auto& id : listed) {
    std::error_code missing;
    if (validId(id) && !std::filesystem::exists(blobPath(id), missing) && !missing) ++noFile;
  }
  std::vector<std::string> orphans;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".blob") != 0) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (validId(id) && listed.count(id) == 0) orphans.push_back(name);
  }
  std::string note;
  if (noFile > 0) {
    logLine(LogLevel::Warn, std::to_string(noFile) + " attachment(s) of " + index_.string() +
                                " have no file in " + dir_.string() + "; their entries are kept");
    note = std::to_string(noFile) + " 个附件在 " + dir_.string() + " 中找不到文件，其记录已原样保留";
  }
  if (!orphans.empty()) {
    logLine(LogLevel::Warn, std::to_string(orphans.size()) + " attachment file(s) in " + dir_.string() +
                                " have no entry in " + index_.string() + "; kept, not removed (first: " +
                                logQuote(orphans.front()) + ")");
    if (!note.empty()) note += "；";
    note += std::to_string(orphans.size()) + " 个附件文件在 " + index_.string() + " 中没有记录，已原样保留在 " +
            dir_.string() + "；不需要的可直接删除";
  }
  sayKeptUnowned("attachments", note);
}

json AttachmentStore::import(const std::string& filename, const std::string& base64) {
  auto decoded = base64.empty() ? std::nullopt : base64DecodeLenient(base64);
  if (!decoded || decoded->empty()) return failure("附件内容为空或不是合法的 base64");
  if (static_cast<std::int64_t>(decoded->size()) > kMaxBytes) return failure("附件超过 20 MB 上限");
  const auto format = sniff(*decoded);
  if (!format) return failure("只支持 PNG / JPEG / GIF / WebP 图片");
  if (std::string_view(format->kind) != "IMAGE") return failure("端侧模型只能读图片；PDF 请在网关会话里使用");
  if (std::string refused = unreadable(); !refused.empty()) return failure(refused);

  Record r;
  r.id = pf::randomId("att_", 12);
  r.filename = storedFilename(filename);
  r.mimeType = format->mimeType;
  r.kind = format->kind;
  r.sizeBytes = static_cast<std::int64_t>(decoded->size());
  r.createdAtMs = nowEpochMs();

  // The file is written before its entry: until the entry is on disk, the index records it as to
  // go, so a crash between the two leaves a record the next start acts on, not an owner-less file.
  removing_.begin(r.id);
  if (!persist()) {
    removing_.settle(r.id);
    return failure("附件写入失败：无法保存附件列表 " + index_.string());
  }
  std::string error;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!pf::writeFileAtomic(blobPath(r.id), bytes, 0600, &error)) {
    removing_.settle(r.id);
    logLine(LogLevel::Error, "attachment not stored: " + error);
    // The file and the system's reason, whichever step failed.
    return failure("无法写入附件文件 " + blobPath(r.id).string() + "：" + error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
  }
  removing_.settle(r.id);
  if (!persist()) {
    // Not listed on disk: the image is not kept, in memory or as a file.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(records_, [&](const Record& kept) { return kept.id == r.id; });
    }
    pf::removeFileDurable(blobPath(r.id));
    return failure("附件写入失败：无法保存附件列表 " + index_.string());
  }
  return r.toJson();
}

std::optional<AttachmentStore::Record> AttachmentStore::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& r : records_)
    if (r.id == id) return r;
  return std::nullopt;
}

std::vector<AttachmentStore::Record> AttachmentStore::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::string AttachmentStore::readBase64(const std::string& id) const {
  if (!find(id)) return {};
  const auto path = blobPath(id);
  if (path.empty()) return {};
  StateText read = readStateText(path, static_cast<std::size_t>(kMaxBytes), false, false);
  if (read.status != StateFileStatus::Loaded || read.text.empty()) return {};
  const std::vector<std::uint8_t> bytes(read.text.begin(), read.text.end());
  return base64Encode(bytes);
}

bool AttachmentStore::remove(const std::string& id, std::string* error) { return removeAll({id}, error); }

bool AttachmentStore::removeAll(const std::vector<std::string>& ids, std::string* error) {
  // Not found in an index that could not be read is not gone.
  if (std::string refused = unreadable(); !refused.empty()) {
    if (error) *error = "附件未删除：" + refused;
    return false;
  }
  std::vector<std::pair<std::size_t, Record>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Record> kept;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (std::find(ids.begin(), ids.end(), records_[i].id) == ids.end()) kept.push_back(std::move(records_[i]));
      else removed.emplace_back(i, std::move(records_[i]));
    }
    records_ = std::move(kept);
  }
  if (removed.empty()) return true;
  for (const auto& [at, r] : removed) removing_.begin(r.id);
  // The index that no longer lists them, and says they go, first: a crash in between leaves
  // files the next start removes by that record. While it cannot be written, all stays.
  if (!persist()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [at, r] : removed) {
        removing_.settle(r.id);
        records_.insert(records_.begin() + static_cast<std::ptrdiff_t>(std::min(at, records_.size())), std::move(r));
      }
    }
    const std::string why = "附件未删除：无法保存附件列表 " + index_.string();
    logLine(LogLevel::Error, "attachment(s) not removed: " + index_.string() + " cannot be written");
    if (error) *error = why;
    return false;
  }
  for (const auto& [at, r] : removed) {
    // One that stays is removed by the record at the next start.
    if (const auto path = blobPath(r.id); path.empty() || pf::removeFileDurable(path)) removing_.settle(r.id);
  }
  return true;
}

bool AttachmentStore::persist() const {
  // An index that can no longer be read may hold what this one does not: it is not written over.
  if (const int fd = ::open(index_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); fd >= 0) {
    ::close(fd);
  } else if (errno != ENOENT) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    logLine(LogLevel::Error, index_.string() + " cannot be read any more (" + why + "); it is not written until it can");
    writer_.block();
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = stateFileRefusal(index_, why);
    return false;
  }
  writer_.request();
  return writer_.flush();
}

std::string AttachmentStore::indexText() const {
  json array = json::array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Record& r : records_) array.push_back(r.toJson());
    for (const json& element : foreign_) array.push_back(element);
  }
  json index{{"attachments", std::move(array)}};
  removing_.writeTo(index);
  return dumpStateJson(index);
}

}  // namespace qm
