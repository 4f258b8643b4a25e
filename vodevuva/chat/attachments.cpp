/*
 * Stores imported images as blob files and keeps their records in a JSON index with an append-only
 * journal beside it. An import journals a begin line, writes the blob, then journals an add line;
 * persistLocked later folds the journal into the index and empties it. load must run first: it
 * reads the index, replays newer journal lines over it and reconciles the result with the folder.
 * Removal saves the index before deleting files. Where locks nest, the order is readMutex_,
 * changeMutex_, mutex_: loading, journal and folding, lists in memory.
 */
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
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/append_file.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

using nlohmann::json;

json failure(const std::string& message) { return json{{"error", message}}; }

bool startsWith(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::string_view sig) {
  // Checked before an iterator is formed, so a short buffer is no match instead of a read past its
  // end.
  if (bytes.size() < offset + sig.size()) return false;
  // char may be signed: without the cast, the PNG signature's first byte 0x89 would compare as
  // -119 against 137 and fail.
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
  // RIFF is a container other formats use too, so the tag at offset 8 decides; bytes 4 to 7 hold a
  // length and are passed over.
  if (startsWith(b, 0, "RIFF"sv) && startsWith(b, 8, "WEBP"sv)) return Format{"image/webp", "IMAGE"};
  // Recognised so that import can refuse it with its own message, and so that recoverFromFiles can
  // list such a blob.
  if (startsWith(b, 0, "%PDF"sv)) return Format{"application/pdf", "PDF"};
  return std::nullopt;
}

// A member read for the index: absent gives the default, another type throws.
std::string textMember(const json& j, const char* key, const char* fallback) {
  // A null member is present, not absent, so it throws like any other wrong type.
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return it->get<std::string>();
}

// Absent gives 0. A float is taken too and cut toward zero, so 12.9 reads as 12.
std::int64_t numberMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (!it->is_number()) throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}

// An index element or a journal record; throws what it cannot take.
AttachmentStore::Record recordFrom(const json& element) {
  if (!element.is_object()) throw std::invalid_argument("element is not an object");
  AttachmentStore::Record r;
  r.id = textMember(element, "id", "");
  // The empty default fails here as well, which makes the id the one member a record cannot do
  // without.
  if (!AttachmentStore::validId(r.id)) throw std::invalid_argument("malformed id");
  r.filename = textMember(element, "filename", "attachment");
  r.mimeType = textMember(element, "mimeType", "");
  r.kind = textMember(element, "kind", "");
  r.sizeBytes = numberMember(element, "sizeBytes");
  r.createdAtMs = numberMember(element, "createdAtMs");
  return r;
}

// Index member with the number of the last journal line the index already includes. Replay skips
// lines up to it; otherwise lines left behind by a failed truncation could bring back attachments
// removed since.
constexpr const char* kFoldedMember = "journalSeq";

}  // namespace

json AttachmentStore::Record::toJson() const {
  return json{{"createdAtMs", createdAtMs}, {"filename", filename}, {"id", id},
              {"kind", kind},               {"mimeType", mimeType}, {"sizeBytes", sizeBytes}};
}

// Does not read the index; load does. The callback holds `this` and renders the index at the time
// the writer asks for it.
AttachmentStore::AttachmentStore(std::filesystem::path root)
    : dir_(root / "attachments"),
      index_(root / "attachments.json"),
      journal_(root / "attachments.journal"),
      writer_("attachments-index", index_, [this] { return indexText(); }) {}

AttachmentStore::~AttachmentStore() {
  // A clean end leaves the index whole; what cannot be folded now stays in the journal.
  std::lock_guard<std::mutex> change(changeMutex_);
  // With no lines appended since the last fold there is nothing to take over, so the index is left
  // alone.
  if (journalLines_ > 0) persistLocked();
}

// The shape is "att_" plus 12 characters, as import makes it: "att_0a1b2c3d4e5f" passes. Slashes
// and dots cannot pass, so a path built from a valid id stays inside the attachments folder.
bool AttachmentStore::validId(const std::string& id) {
  if (id.size() != 16 || id.compare(0, 4, "att_") != 0) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

std::string AttachmentStore::storedFilename(const std::string& name) {
  // Both separators count, so a Windows path is cut to its last part too. A name ending in a
  // separator leaves nothing and becomes "attachment" below.
  std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  if (base.size() > kMaxFilenameBytes) {
    // The front is dropped, which keeps the extension. A name 5 bytes too long loses its first 5
    // bytes, and more if that lands inside a UTF-8 character, whose continuation bytes have the
    // form 10xxxxxx.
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
  // Callers have to test for the empty path before they touch the file system with it.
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

// The caller holds readMutex_. State from an earlier load is cleared first, so the function can
// run again after a refusal.
void AttachmentStore::loadLocked() {
  removeTemporaries();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    foreign_.clear();
    unreadable_.clear();
  }
  // Starts without pending removals; those the index recorded are read further down, once its
  // shape is known to be right.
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
  // Lifts the block an earlier refused load may have left; a journal that cannot be taken blocks
  // the writer again.
  writer_.unblock();
  std::string journalFault;
  // No index to say what the files are: each image there is listed again, none taken for one
  // nobody wants, and the journal's records over them.
  auto listAgain = [&] {
    std::vector<Record> found;
    if (folder.status == StateFileStatus::Loaded) found = recoverFromFiles();
    // Without an index nothing counts as folded. Line numbers start at 1, so 0 lets every numbered
    // line apply.
    if (!replayJournal(found, 0, &journalFault)) return refuse(journal_, journalFault);
    const bool write = !found.empty() || !removing_.empty();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_ = std::move(found);
    }
    if (write) persist();
  };
  if (read.status == StateFileStatus::Missing || read.status == StateFileStatus::SetAside) return listAgain();

  const json& root = read.document;
  std::vector<Record> loaded;
  std::vector<json> foreign;
  auto list = root.is_object() ? root.find("attachments") : root.end();
  if (!root.is_object() || list == root.end() || !list->is_array()) {
    // Not ours in shape: kept whole beside, and the files it must have listed listed again.
    if (setStateFileAside(index_, "it lists no attachments") == StateFileStatus::Unreadable)
      return refuse(index_, "it lists no attachments");
    return listAgain();
  }
  // Has to come before the replay, because an add line there settles the removal noted for its id.
  removing_.load(root, index_.string());
  for (const json& element : *list) {
    try {
      loaded.push_back(recordFrom(element));
    } catch (const std::exception& e) {
      // Perhaps of a newer version: written back as it is, never dropped.
      logLine(LogLevel::Warn, "attachment index element not understood (" + std::string(e.what()) + "); kept as it is: " +
                                  logQuote(element.dump(), 300));
      foreign.push_back(element);
    }
  }
  std::uint64_t folded = 0;
  // A missing or oddly typed number reads as 0, and the whole journal is then replayed.
  if (auto seq = root.find(kFoldedMember); seq != root.end() && seq->is_number_unsigned()) folded = seq->get<std::uint64_t>();
  if (!replayJournal(loaded, folded, &journalFault)) return refuse(journal_, journalFault);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = std::move(foreign);
    foldedSeq_ = folded;
  }
  // Runs after the replay, so attachments known just from the journal count as listed and their
  // files are not reported as orphans.
  reconcile(std::move(loaded), folder.status == StateFileStatus::Loaded);
  bool unfolded = false;
  {
    // Scoped, because persist takes changeMutex_ itself and would deadlock if it were still held.
    std::lock_guard<std::mutex> changing(changeMutex_);
    unfolded = journalBytes_ > 0;
  }
  if (unfolded) persist();
}

// Applies the journal to `loaded` and rebuilds the counters that appendLocked goes on from. False
// means the journal could not be read or its damaged lines not saved; the caller then refuses, so
// the journal is not emptied.
bool AttachmentStore::replayJournal(std::vector<Record>& loaded, std::uint64_t folded, std::string* why) {
  // Oversized, it is set aside by the read and said there.
  StateText read = readStateText(journal_, kStateFileMaxBytes, false, true);
  std::lock_guard<std::mutex> changing(changeMutex_);
  // Numbering goes on from the index even when the journal is empty. Starting from 0 would give
  // new lines numbers that the next replay skips.
  seq_ = folded;
  journalBytes_ = 0;
  journalLines_ = 0;
  journalCut_ = false;
  if (read.status == StateFileStatus::Unreadable) {
    *why = read.detail;
    return false;
  }
  if (read.status != StateFileStatus::Loaded) return true;
  journalBytes_ = read.text.size();
  std::string damaged;
  std::size_t damagedLines = 0;
  bool wholeLineDamaged = false;
  std::string firstFault;
  std::vector<std::string> begun;
  // Returns an empty string when the line was taken or may be skipped, otherwise the fault to
  // report.
  auto apply = [&](const json& change) -> std::string {
    auto seq = change.is_object() ? change.find("seq") : change.end();
    if (seq == change.end() || !seq->is_number_unsigned() || seq->get<std::uint64_t>() == 0) return "no line number";
    const std::uint64_t number = seq->get<std::uint64_t>();
    seq_ = std::max(seq_, number);
    if (number <= folded) return {};  // the index holds it
    auto byId = [&](const std::string& id) {
      return std::find_if(loaded.begin(), loaded.end(), [&](const Record& r) { return r.id == id; });
    };
    if (auto add = change.find("add"); add != change.end()) {
      Record r;
      try {
        r = recordFrom(*add);
      } catch (const std::exception& e) {
        return e.what();
      }
      // An add line proves the import finished, so its file is no longer due to go.
      removing_.settle(r.id);
      // Replacing a record with the same id keeps ids unique when the folder scan has already
      // listed the file.
      if (auto at = byId(r.id); at != loaded.end()) *at = std::move(r);
      else loaded.push_back(std::move(r));
      return {};
    }
    if (auto begin = change.find("begin"); begin != change.end() && begin->is_string() && validId(begin->get<std::string>())) {
      // Held back until all lines are read, since the matching add comes later in the journal.
      if (byId(begin->get<std::string>()) == loaded.end()) begun.push_back(begin->get<std::string>());
      return {};
    }
    return "not a change of ours";
  };
  JsonLimits limits;
  limits.maxDepth = 4;
  limits.maxBytes = kMaxJournalLineBytes;
  limits.maxElements = 64;
  std::string_view rest(read.text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Lines are written with their newline, so a last line without one is an unfinished append and
    // is refused even if it happens to parse.
    const bool torn = end == std::string_view::npos;
    const std::string_view line = rest.substr(0, end);
    rest = torn ? std::string_view{} : rest.substr(end + 1);
    std::string fault;
    json change;
    if (torn) fault = "cut short";
    else if (line.size() > kMaxJournalLineBytes) fault = "longer than " + std::to_string(kMaxJournalLineBytes) + " bytes";
    else if (auto parsed = parseJson(line, change, limits); !parsed) fault = parsed.message();
    else fault = apply(change);
    if (fault.empty()) continue;
    damaged.append(line);
    if (!torn) damaged += '\n';
    ++damagedLines;
    // A torn last line does not count here: its append did not finish, so it cannot stand for an
    // add that import reported as done.
    wholeLineDamaged = wholeLineDamaged || !torn;
    if (firstFault.empty()) firstFault = fault;
  }
  // A file is written ahead of its record and goes by the journal when the record never came. A
  // whole line that cannot be read may be that record: then no file goes for want of it.
  if (!wholeLineDamaged)
    for (const auto& id : begun)
      if (std::none_of(loaded.begin(), loaded.end(), [&](const Record& r) { return r.id == id; })) removing_.begin(id);
  if (damagedLines == 0) {
    sayKeptUnowned("attachments-journal", {});
    return true;
  }
  std::filesystem::path aside = journal_;
  aside += ".damaged-" + std::to_string(nowEpochMs());
  std::string error;
  // The damaged lines have to be on disk elsewhere before a later fold empties the journal. If
  // they cannot be, the load fails and the journal stays untouched.
  if (!pf::writeFileAtomic(aside, damaged, 0600, &error)) {
    *why = std::to_string(damagedLines) + " line(s) cannot be read (" + firstFault + ") and cannot be kept aside: " + error;
    logLine(LogLevel::Error, journal_.string() + ": " + *why + "; it is left as it is and nothing is stored until it can be");
    return false;
  }
  logLine(LogLevel::Warn, journal_.string() + ": " + std::to_string(damagedLines) + " line(s) cannot be read (first: " +
                              firstFault + "); kept as " + aside.string() + ", the rest taken into " + index_.string());
  sayKeptUnowned("attachments-journal", "附件记录 " + journal_.string() + " 中有 " + std::to_string(damagedLines) +
                                            " 行无法读取，已原样保留在 " + aside.string() +
                                            "；其中的附件若仍在 " + dir_.string() + " 中，文件也已保留");
  return true;
}

std::string AttachmentStore::unreadable() {
  auto now = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreadable_;
  };
  // The usual case returns here without waiting for a load in progress.
  if (now().empty()) return {};
  std::lock_guard<std::mutex> reading(readMutex_);
  std::string still;
  // Another reader may have read it again meanwhile.
  (void)stateFileWritable(index_.string(), now(), [&] {
    // Not load(), which would lock readMutex_ a second time and deadlock.
    loadLocked();
    return now();
  }, &still);
  return still;
}

std::vector<AttachmentStore::Record> AttachmentStore::recoverFromFiles() {
  std::vector<Record> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".blob") != 0) continue;
    Record r;
    r.id = name.substr(0, name.size() - 5);
    std::error_code kindError;
    // The symlink test is needed by itself, because is_regular_file follows links and would accept
    // one that points to a regular file elsewhere.
    if (!validId(r.id) || it->is_symlink(kindError) || !it->is_regular_file(kindError)) continue;
    // Read whole, not just its head: the byte count becomes the record's size.
    StateText head = readStateText(it->path(), static_cast<std::size_t>(kMaxBytes), false, false);
    if (head.status != StateFileStatus::Loaded) continue;
    const std::vector<std::uint8_t> bytes(head.text.begin(), head.text.end());
    const auto format = sniff(bytes);
    if (!format) continue;
    // The blob does not hold the name it was imported under, so the default stands in; type and
    // size come from the bytes, the time from the file.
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
  // Directory order is unspecified; sorting by time restores the order in which imports append.
  std::sort(found.begin(), found.end(), [](const Record& a, const Record& b) { return a.createdAtMs < b.createdAtMs; });
  if (!found.empty())
    logLine(LogLevel::Warn, std::to_string(found.size()) + " attachment file(s) listed again from the attachments folder");
  return found;
}

void AttachmentStore::removeTemporaries() const {
  std::error_code ec;
  std::vector<std::string> blobs;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.find(".blob.tmp-");
    // For "att_0a1b2c3d4e5f.blob.tmp-x" the mark is at 16, so the first 21 characters give
    // "att_0a1b2c3d4e5f.blob", the file the temporary was meant to become. Names without a valid
    // id are not touched.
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
    // Settled once the file is gone, whether it went now or earlier. A file that could not be
    // removed keeps its record for the next start.
    if (path.empty() || !std::filesystem::exists(path, ec)) removing_.settle(id);
  }
  if (removed > 0) logLine(LogLevel::Info, "removed " + std::to_string(removed) + " attachment file(s) whose deletion was cut short");
  // Saves the shortened removal record. mutex_ is free again here, as writing the index needs it.
  if (!due.empty()) persist();
  // Without a readable folder, every attachment would look as if its file were missing.
  if (!folderListed) return;
  std::size_t noFile = 0;
  for (const auto& id : listed) {
    std::error_code missing;
    // An error from exists() means the answer is unknown, so that file is not counted as missing.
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
  // Allows images alone, though sniff also recognises PDF.
  if (std::string_view(format->kind) != "IMAGE") return failure("端侧模型只能读图片；PDF 请在网关会话里使用");
  // Tries the load again if it was refused before, so a repaired index is picked up without a
  // restart.
  if (std::string refused = unreadable(); !refused.empty()) return failure(refused);

  Record r;
  r.id = pf::randomId("att_", 12);
  r.filename = storedFilename(filename);
  r.mimeType = format->mimeType;
  r.kind = format->kind;
  r.sizeBytes = static_cast<std::int64_t>(decoded->size());
  r.createdAtMs = nowEpochMs();

  // The file is written before its entry: until the entry is on disk, the journal records it as
  // to go, so a crash between the two leaves a record the next start acts on, not an owner-less
  // file.
  std::string error;
  {
    std::lock_guard<std::mutex> change(changeMutex_);
    // Noted in memory before the journal line: another import may fold and empty the journal while
    // this blob is being written, and the index then carries the id instead.
    removing_.begin(r.id);
    if (!appendLocked(json{{"begin", r.id}}, &error)) {
      removing_.settle(r.id);
      return failure(error);
    }
  }
  // changeMutex_ is not held while the blob is written, so a large file does not hold up other
  // changes.
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!pf::writeFileAtomic(blobPath(r.id), bytes, 0600, &error)) {
    // The begin line stays in the journal. Replayed without its add, it makes the next start
    // remove whatever file is there, or settle the id if there is none.
    removing_.settle(r.id);
    logLine(LogLevel::Error, "attachment not stored: " + error);
    // The file and the system's reason, whichever step failed.
    return failure("无法写入附件文件 " + blobPath(r.id).string() + "：" + error);
  }
  std::lock_guard<std::mutex> change(changeMutex_);
  if (!appendLocked(json{{"add", r.toJson()}}, &error)) {
    // Not listed on disk: the image is not kept. A file that stays goes by the record at the next
    // start.
    if (pf::removeFileDurable(blobPath(r.id))) removing_.settle(r.id);
    return failure(error);
  }
  {
    // Listed in memory after the journal line succeeded, so find does not return an attachment
    // that a restart would lose.
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
  }
  removing_.settle(r.id);
  // Listed already in the journal: a fold that fails now is tried again at the next.
  if (journalLines_ >= kJournalFoldLines) persistLocked();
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

// An empty string stands for each failure: unknown id, a file that cannot be read within the size
// limit, or an empty one. The file is read without holding mutex_.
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
  // Each record with its old position, so that a failed save can put it back where it was.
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
  // Ids that match nothing count as already removed.
  if (removed.empty()) return true;
  // Has to come before persist, because the index it writes carries this record of what is to go.
  for (const auto& [at, r] : removed) removing_.begin(r.id);
  // The index that no longer lists them, and says they go, first: a crash in between leaves
  // files the next start removes by that record. While it cannot be written, all stays.
  if (!persist()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [at, r] : removed) {
        removing_.settle(r.id);
        // Ascending positions restore the order: after B and D leave A B C D, B goes back at 1 and
        // D at 3. The min keeps the position valid if the list has become shorter meanwhile.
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

// Returns the refusal text, or an empty string when the index can be opened or does not exist yet,
// since the first write creates it. O_NONBLOCK keeps the open from hanging if a FIFO lies there.
std::string AttachmentStore::indexUnreadableNow() const {
  // An index that can no longer be read may hold what this one does not: it is not written over.
  if (const int fd = ::open(index_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); fd >= 0) {
    ::close(fd);
    return {};
  } else if (errno == ENOENT) {
    return {};
  }
  // errno is turned into text first, before logging or locking can change it.
  const std::string why = std::error_code(errno, std::generic_category()).message();
  logLine(LogLevel::Error, index_.string() + " cannot be read any more (" + why + "); it is not written until it can");
  writer_.block();
  std::lock_guard<std::mutex> lock(mutex_);
  unreadable_ = stateFileRefusal(index_, why);
  return unreadable_;
}

// The caller holds changeMutex_, which guards seq_ and the journal counters. On failure seq_,
// journalBytes_ and journalLines_ stay as they were.
bool AttachmentStore::appendLocked(json change, std::string* error) {
  if (std::string refused = indexUnreadableNow(); !refused.empty()) {
    *error = refused;
    return false;
  }
  const std::string said = "附件写入失败：无法保存附件列表 " + journal_.string() + "：";
  std::string why;
  // A line a failed write left in part would run into the next one.
  if (journalCut_ && !pf::truncateDurable(journal_, journalBytes_, &why)) {
    *error = said + why;
    return false;
  }
  journalCut_ = false;
  // Taken for good after the append succeeded, so a failed line's number is given to the next one.
  change["seq"] = seq_ + 1;
  const std::string line = dumpStateJson(change) + "\n";
  // Replay refuses longer lines as damaged, so one must not be written in the first place.
  if (line.size() > kMaxJournalLineBytes) {
    *error = said + "record too long";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(journal_.parent_path(), ec);
  const pf::AppendResult result = pf::appendDurable(journal_, line, nullptr, &why);
  if (result != pf::AppendResult::Ok) {
    // Remembers that part of a line may be on disk. journalBytes_ still gives the length of the
    // good lines, which the next append cuts back to.
    journalCut_ = result == pf::AppendResult::WriteFailed;
    logLine(LogLevel::Error, "attachment not listed: " + journal_.string() + ": " + why);
    *error = said + why;
    return false;
  }
  ++seq_;
  journalBytes_ += line.size();
  ++journalLines_;
  return true;
}

bool AttachmentStore::persist() const {
  std::lock_guard<std::mutex> change(changeMutex_);
  return persistLocked();
}

// The caller holds changeMutex_, so no line can be appended between noting seq_ and emptying the
// journal; such a line would be lost.
bool AttachmentStore::persistLocked() const {
  if (!indexUnreadableNow().empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the writer runs, since indexText puts it into the index. mutex_ is released again
    // because indexText locks it.
    foldedSeq_ = seq_;
  }
  writer_.request();
  if (!writer_.flush()) return false;
  journalLines_ = 0;
  if (journalBytes_ == 0 && !journalCut_) return true;
  // Lines the index now holds are passed over by their number if they stay.
  std::string why;
  if (pf::truncateDurable(journal_, 0, &why)) {
    journalBytes_ = 0;
    journalCut_ = false;
  } else {
    logLine(LogLevel::Warn, journal_.string() + " not emptied after it was taken into " + index_.string() + ": " + why);
  }
  return true;
}

// Called back by the writer, it takes mutex_ itself, so a caller that waits for a flush must not
// hold that lock.
std::string AttachmentStore::indexText() const {
  json array = json::array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Record& r : records_) array.push_back(r.toJson());
    for (const json& element : foreign_) array.push_back(element);
  }
  json index{{"attachments", std::move(array)}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Left out while it is 0, which loading reads the same way as a missing member.
    if (foldedSeq_ > 0) index[kFoldedMember] = foldedSeq_;
  }
  // Adds the pending removals, so a deletion cut short can be finished at the next start.
  removing_.writeTo(index);
  return dumpStateJson(index);
}

}  // namespace qm
