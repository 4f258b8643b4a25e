#include "chat/attachments.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "foundation/clock.h"
#include "foundation/credential.h"
#include "foundation/ids.h"
#include "foundation/log.h"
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
  removeTemporaries();
  StateFileRead read = readStateFile(index_);
  if (read.status == StateFileStatus::Unreadable) writer_.block();
  if (read.status == StateFileStatus::Missing) reconcile({}, true);
  if (read.status != StateFileStatus::Loaded) return;

  const json& root = read.document;
  std::vector<Record> loaded;
  std::size_t skipped = 0;
  if (!root.is_object()) {
    ++skipped;
  } else if (auto it = root.find("attachments"); it != root.end()) {
    if (!it->is_array()) {
      ++skipped;
    } else {
      for (const json& element : *it) {
        try {
          if (!element.is_object()) throw std::invalid_argument("element is not an object");
          Record r;
          r.id = textMember(element, "id", "");
          if (r.id.empty()) continue;
          if (!validId(r.id)) throw std::invalid_argument("malformed id");
          r.filename = textMember(element, "filename", "attachment");
          r.mimeType = textMember(element, "mimeType", "");
          r.kind = textMember(element, "kind", "");
          r.sizeBytes = numberMember(element, "sizeBytes");
          r.createdAtMs = numberMember(element, "createdAtMs");
          loaded.push_back(std::move(r));
        } catch (const std::exception& e) {
          ++skipped;
          logLine(LogLevel::Warn, "attachment index element passed over: " + logQuote(e.what()));
        }
      }
    }
  }
  if (skipped > 0) {
    const auto aside = copyStateFileAside(index_);
    logLine(LogLevel::Warn, std::to_string(skipped) + " attachment index element(s) could not be read; the file is kept as " +
                                aside.string());
  }
  // Elements passed over may name files: those stay.
  reconcile(std::move(loaded), skipped == 0);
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

void AttachmentStore::reconcile(std::vector<Record> loaded, bool dropOrphanFiles) {
  const std::size_t listed = loaded.size();
  std::error_code ec;
  std::erase_if(loaded, [&](const Record& r) {
    std::error_code missing;
    return !std::filesystem::exists(blobPath(r.id), missing) && !missing;  // an unreadable directory drops none
  });
  std::vector<std::filesystem::path> orphans;
  if (dropOrphanFiles) {
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".blob") != 0) continue;
      const std::string id = name.substr(0, name.size() - 5);
      if (!validId(id)) continue;
      if (std::none_of(loaded.begin(), loaded.end(), [&](const Record& r) { return r.id == id; }))
        orphans.push_back(it->path());
    }
  }
  const std::size_t dropped = listed - loaded.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_ = std::move(loaded);
  }
  if (dropped > 0) {
    logLine(LogLevel::Warn, std::to_string(dropped) + " attachment(s) of the index have no file and are dropped");
    persist();
  }
  for (const auto& orphan : orphans) pf::removeFileDurable(orphan);
  if (!orphans.empty())
    logLine(LogLevel::Warn, std::to_string(orphans.size()) + " attachment file(s) with no index entry removed");
}

json AttachmentStore::import(const std::string& filename, const std::string& base64) {
  auto decoded = base64.empty() ? std::nullopt : base64DecodeLenient(base64);
  if (!decoded || decoded->empty()) return failure("附件内容为空或不是合法的 base64");
  if (static_cast<std::int64_t>(decoded->size()) > kMaxBytes) return failure("附件超过 20 MB 上限");
  const auto format = sniff(*decoded);
  if (!format) return failure("只支持 PNG / JPEG / GIF / WebP 图片");
  if (std::string_view(format->kind) != "IMAGE") return failure("端侧模型只能读图片；PDF 请在网关会话里使用");

  Record r;
  r.id = pf::randomId("att_", 12);
  r.filename = storedFilename(filename);
  r.mimeType = format->mimeType;
  r.kind = format->kind;
  r.sizeBytes = static_cast<std::int64_t>(decoded->size());
  r.createdAtMs = nowEpochMs();

  std::string error;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!pf::writeFileAtomic(blobPath(r.id), bytes, 0600, &error)) {
    logLine(LogLevel::Error, "attachment not stored: " + error);
    // Only a file that could not even be created counts as "cannot open".
    return failure(error.rfind("cannot create", 0) == 0 ? "无法写入附件文件" : "附件写入失败");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
  }
  persist();
  return r.toJson();
}

std::optional<AttachmentStore::Record> AttachmentStore::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Record& r : records_)
    if (r.id == id) return r;
  return std::nullopt;
}

std::string AttachmentStore::readBase64(const std::string& id) const {
  if (!find(id)) return {};
  const auto path = blobPath(id);
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return {};
  return base64Encode(bytes);
}

void AttachmentStore::remove(const std::string& id) { removeAll({id}); }

void AttachmentStore::removeAll(const std::vector<std::string>& ids) {
  std::vector<std::string> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(records_, [&](const Record& r) {
      if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) return false;
      removed.push_back(r.id);
      return true;
    });
  }
  if (removed.empty()) return;
  // The index first: a crash in between leaves a file with no entry, which the next start removes.
  persist();
  for (const auto& id : removed)
    if (const auto path = blobPath(id); !path.empty()) pf::removeFileDurable(path);
}

void AttachmentStore::persist() const {
  writer_.request();
  writer_.flush();
}

std::string AttachmentStore::indexText() const {
  json array = json::array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Record& r : records_) array.push_back(r.toJson());
  }
  return dumpStateJson(json{{"attachments", std::move(array)}});
}

}  // namespace qm
