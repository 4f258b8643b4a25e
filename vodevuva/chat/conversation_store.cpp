#include "chat/conversation_store.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "chat/conversation_cache.h"
#include "chat/conversation_json.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/sha256.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

using nlohmann::json;

// The names of the files that writes cut off by a crash may have left temporaries of.
std::vector<std::string> temporaryOwners(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (const auto mark = name.rfind(".tmp-"); mark != std::string::npos && mark > 0) names.push_back(name.substr(0, mark));
  }
  return names;
}

bool hasSuffix(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Where ".damaged-<ms>" or ".skipped-<ms>" begins in the name of a file set aside; npos otherwise.
std::size_t setAsideMark(const std::string& name) {
  for (const std::string_view mark : {".json.damaged-", ".json.skipped-"}) {
    const auto at = name.rfind(mark);
    if (at == std::string::npos || at == 0) continue;
    const std::string_view digits = std::string_view(name).substr(at + mark.size());
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return at + 5;  // after ".json"
  }
  return std::string::npos;
}

// Set aside later than `other`, by the time in its name.
bool newerAside(const std::string& name, const std::string& other, std::size_t mark) {
  auto stamp = [mark](const std::string& n) {
    const std::string digits = n.substr(n.find('-', mark) + 1);
    return std::make_pair(digits.size(), digits);
  };
  return stamp(other) < stamp(name);
}

}  // namespace

ConversationStore::ConversationStore(const std::filesystem::path& dataDir, std::size_t limit,
                                     std::function<void()> blockWrites)
    : dir_(dataDir / "conversations"),
      indexPath_(dataDir / "conversations.json"),
      legacyPath_(dataDir / "chats.json"),
      blockWrites_(std::move(blockWrites)),
      limit_(limit) {}

std::string ConversationStore::fileName(const std::string& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += ch;
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  // "~" never comes out of the escaping above, so the two kinds of name cannot meet.
  if (name.empty() || name.size() > 200) name = "~" + sha256Hex(id);
  return name + ".json";
}

void ConversationStore::setWriteFunction(StateWriter::WriteFn write) {
  std::lock_guard<std::mutex> lock(writeFnMutex_);
  writeFn_ = std::move(write);
}

bool ConversationStore::writeFile(const std::filesystem::path& file, std::string_view text, std::string* error,
                                  bool flushed) {
  StateWriter::WriteFn write;
  {
    std::lock_guard<std::mutex> lock(writeFnMutex_);
    write = writeFn_;
  }
  if (write) return write(file, text, error);
  if (flushed) return pf::writeFileAtomic(file, text, 0600, error);
  unflushed_.store(true);
  return pf::replaceFileUnflushed(file, text, 0600, error);
}

void ConversationStore::setReadHook(std::function<void(const std::string& id)> hook) {
  std::lock_guard<std::mutex> lock(writeFnMutex_);
  readHook_ = std::move(hook);
}

void ConversationStore::markUnreadable(const std::filesystem::path& what, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadable_.empty())
      unreadable_ = "无法读取会话存储 " + what.string() + "（" + reason +
                    "）。为免覆盖已有会话，在能读取之前不保存任何更改；请检查其权限后重试。";
  }
  logLine(LogLevel::Error, "conversation store " + what.string() + " cannot be read (" + reason +
                               "); nothing is written or removed until it can be read");
  if (blockWrites_) blockWrites_();
}

std::string ConversationStore::unreadable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreadable_;
}

bool ConversationStore::unreadableNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !unreadable_.empty();
}

std::vector<std::string> ConversationStore::missing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {missing_.begin(), missing_.end()};
}

bool ConversationStore::readWhole() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreadable_.empty() && missing_.empty() && asides_.empty() && !keepLegacy_;
}

std::vector<ConversationStore::Held> ConversationStore::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::string ConversationStore::heldReason(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& h : held_)
    if (h.id == id) return h.reason;
  return {};
}

std::optional<ConversationStore::Held> ConversationStore::heldOne(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& h : held_)
    if (h.id == id) return h;
  return std::nullopt;
}

std::size_t ConversationStore::heldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::size_t ConversationStore::storedBytes() const {
  std::size_t bytes = heldBytes();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, stored] : stored_) bytes += stored.size;
  return bytes;
}

std::size_t ConversationStore::storedBytes(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stored_.find(id);
  return it == stored_.end() ? 0 : it->second.size;
}

std::size_t ConversationStore::heldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& h : held_) bytes += h.size;
  return bytes;
}

void ConversationStore::hold(const std::string& id, const std::string& reason, std::size_t position,
                             const std::filesystem::path& aside) {
  logLine(LogLevel::Warn, "conversation " + logQuote(id) + " of " + indexPath_.string() + " not loaded (" + reason +
                              "); it stays listed, and its file and journal are kept");
  // Counted as it was last found: its copy aside, or the file at its name.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(aside.empty() ? path(id) : aside, ec);
  Held one{id, reason, aside, ec ? 0 : static_cast<std::size_t>(bytes), position};
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& h : held_)
    if (h.id == id) {
      h = std::move(one);
      return;
    }
  held_.push_back(std::move(one));
}

std::optional<ConversationStore::Held> ConversationStore::release(const std::string& id) {
  std::optional<Held> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; });
    if (it == held_.end()) return std::nullopt;
    released = std::move(*it);
    held_.erase(it);
  }
  removing_.begin(id);
  return released;
}

void ConversationStore::putBack(Held held) {
  removing_.settle(held.id);
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(std::move(held));
}

void ConversationStore::deleted(const Held& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  asides_.erase(held.aside);
  missing_.erase(held.id);
}

std::vector<std::string> ConversationStore::dueRemovals() const {
  std::set<std::string> listed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listed = loadedIds_;
    for (const auto& h : held_) listed.insert(h.id);
    for (const auto& [id, stored] : stored_) listed.insert(id);
  }
  return removing_.due(listed);
}

void ConversationStore::settle(const std::string& id) {
  std::error_code ec;
  if (std::filesystem::exists(path(id), ec) || ec) return;  // its file goes first
  removing_.settle(id);
}

std::string ConversationStore::indexText(const std::vector<std::string>& ids) const {
  // A held conversation keeps its place: put back, it is no older than it was.
  std::vector<std::string> listed = ids;
  std::vector<std::pair<std::size_t, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& h : held_) held.emplace_back(h.position, h.id);
  }
  std::sort(held.begin(), held.end());
  for (const auto& [position, id] : held)
    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(std::min(position, listed.size())), id);
  nlohmann::json index{{"conversations", std::move(listed)}};
  removing_.writeTo(index);
  return dumpStateJson(index);
}

void ConversationStore::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stored_.clear();
  indexed_.reset();
  held_.clear();
  loadedIds_.clear();
  indexedText_.clear();
  converting_ = false;
  keepLegacy_ = false;
  unreadable_.clear();
  missing_.clear();
}

void ConversationStore::beginRead() {
  int removed = pf::removeStaleTemporaries(legacyPath_.parent_path(),
                                           {legacyPath_.filename().string(), indexPath_.filename().string()});
  removed += pf::removeStaleTemporaries(dir_, temporaryOwners(dir_));
  if (removed > 0)
    logLine(LogLevel::Warn, "removed " + std::to_string(removed) + " temporary file(s) an interrupted write of the "
                                "conversations left");
  std::lock_guard<std::mutex> lock(mutex_);
  asides_.clear();
}

std::filesystem::path ConversationStore::setAside(const std::filesystem::path& file, const std::string& why) {
  std::filesystem::path aside = file;
  aside += ".skipped-" + std::to_string(nowEpochMs());
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    // Left where it is, the next start would take it for a file no conversation owns.
    logLine(LogLevel::Error, file.string() + " could not be loaded (" + why + ") and cannot be moved aside (" +
                                 ec.message() + ")");
    markUnreadable(file, why + "; " + ec.message());
    return {};
  }
  logLine(LogLevel::Warn, file.string() + " could not be loaded (" + why + "); kept as " + aside.string());
  std::lock_guard<std::mutex> lock(mutex_);
  asides_.insert(aside);
  return aside;
}

JsonLimits ConversationStore::readLimits() const {
  JsonLimits limits = conversationStoreLimits(limit());
  limits.stop = readStop_.get_token();
  return limits;
}

bool ConversationStore::cutShort() {
  if (!readStop_.stop_requested()) return false;
  markUnreadable(dir_, "the read was stopped as Vodevuva stops");
  return true;
}

std::optional<ReadConversation> ConversationStore::readFile(const std::filesystem::path& file,
                                                            const std::string& expectedId, std::string* why,
                                                        std::filesystem::path* aside) {
  StateFileRead read = readStateFile(file, readLimits());
  if (why && read.status == StateFileStatus::Unreadable) *why = "its file " + file.string() + " cannot be read: " + read.detail;
  if (why && read.status == StateFileStatus::SetAside)
    *why = "its file was set aside as " + read.asidePath.string() + ": " + read.detail;
  if (aside && read.status == StateFileStatus::SetAside) *aside = read.asidePath;
  // Listed, it is held back alone: the others are no less readable for it.
  if (read.status == StateFileStatus::Unreadable && !expectedId.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      missing_.insert(expectedId);
    }
    logLine(LogLevel::Error, "conversation file " + file.string() + " cannot be read (" + read.detail +
                                 "); only changes to its own conversation wait until it can");
    return std::nullopt;
  }
  if (read.status == StateFileStatus::Unreadable) {
    markUnreadable(file, read.detail);
    std::lock_guard<std::mutex> lock(mutex_);
    missing_.insert(expectedId.empty() ? file.filename().string() : expectedId);
  }
  if (read.status == StateFileStatus::SetAside) {
    std::lock_guard<std::mutex> lock(mutex_);
    asides_.insert(read.asidePath);
  }
  if (read.status != StateFileStatus::Loaded) return std::nullopt;  // a damaged file is set aside alone
  try {
    ChatConversation c = conversationFromJson(std::move(read.document));
    read.document = json();
    if (c.id.empty()) throw std::invalid_argument("it holds no id");
    if (expectedId.empty() ? fileName(c.id) != file.filename().string() : c.id != expectedId)
      throw std::invalid_argument("it holds another conversation");
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file, sizeError);
    ReadConversation result;
    result.stored.fields = conversationFields(c);
    auto digest = conversationDigest(result.stored.fields, c.messages, c.transcript, readStop_.get_token());
    if (!digest) {
      // Not read to its end: it stays as it is, and nothing is written or removed after.
      cutShort();
      if (why) *why = "the read was stopped as Vodevuva stops";
      return std::nullopt;
    }
    result.stored.digest = std::move(*digest);
    result.stored.messageCount = c.messages.size();
    result.stored.transcriptCount = c.transcript.size();
    result.stored.size = sizeError ? 0 : static_cast<std::size_t>(size);
    result.c = std::move(c);
    return result;
  } catch (const std::exception& e) {
    const std::filesystem::path moved = setAside(file, describe(e));
    if (why) *why = moved.empty() ? "its file cannot be loaded: " + describe(e)
                                  : "its file was set aside as " + moved.string() + ": " + describe(e);
    if (aside) *aside = moved;
    return std::nullopt;
  }
}

bool ConversationStore::readContent(const std::string& id, json& messages, json& transcript,
                                    std::string* error) const {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(writeFnMutex_);
    hook = readHook_;
  }
  if (hook) hook(id);
  StateFileRead read = readStateFile(path(id), readLimits());
  try {
    if (read.status != StateFileStatus::Loaded)
      throw std::runtime_error(read.detail.empty() ? std::string("it is missing") : read.detail);
    ChatConversation c = conversationFromJson(std::move(read.document));
    if (c.id != id) throw std::invalid_argument("it holds another conversation");
    messages = std::move(c.messages);
    transcript = std::move(c.transcript);
    return true;
  } catch (const std::exception& e) {
    const std::string why = "file of conversation " + logQuote(id) + " cannot be read back: " + describe(e);
    logLine(LogLevel::Error, why);
    if (error) *error = why;
    return false;
  }
}

void ConversationStore::loadFiles(const Add& add, bool& write) {
  StateFileRead index = readStateFile(indexPath_, readLimits());
  if (index.status == StateFileStatus::Unreadable) {
    markUnreadable(indexPath_, index.detail);
    return;
  }
  // A folder that is a link leading nowhere (a disk not mounted yet) or a file is no empty
  // folder: what it held is still wanted.
  const StateFolder folder = inspectStateFolder(dir_);
  std::map<std::string, std::filesystem::path> files;
  std::set<std::string> others;  // links, folders, FIFOs under a conversation's name: never removed
  std::map<std::string, std::filesystem::path> asides;  // by the name they were set aside from
  bool listed = true;
  if (folder.status == StateFileStatus::Unreadable) {
    markUnreadable(dir_, folder.detail);
    listed = false;
  } else {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kindError;
      if (const auto mark = setAsideMark(name); mark != std::string::npos) {
        // The newest copy set aside of each name: a listed file gone points to it.
        auto& newest = asides[name.substr(0, mark)];
        if (newest.empty() || newerAside(name, newest.filename().string(), mark)) newest = it->path();
        continue;
      }
      if (!hasSuffix(name, ".json")) continue;
      if (it->is_regular_file(kindError) && !it->is_symlink(kindError)) files[name] = it->path();
      else others.insert(name);
    }
    // A folder that cannot be listed is not empty: the files it holds are unknown.
    listed = !ec || ec == std::errc::no_such_file_or_directory;
    if (!listed) markUnreadable(dir_, ec.message());
  }
  // A conversation whose file was read but that cannot be taken (its journal fails validation,
  // its run cannot be closed) stays listed with its file and journal as they are, until mended.
  std::size_t position = 0;  // in the index, of the one being read
  auto take = [&](ReadConversation read) {
    const std::string id = read.c.id;
    try {
      if (add(std::move(read))) write = true;
      std::lock_guard<std::mutex> lock(mutex_);
      loadedIds_.insert(id);
    } catch (const std::exception& e) {
      hold(id, describe(e), position);
    }
  };
  std::optional<std::vector<std::string>> listedIds;
  removing_.load(nlohmann::json::object(), indexPath_.string());
  if (index.status == StateFileStatus::Loaded) {
    const json& root = index.document;
    auto list = root.is_object() ? root.find("conversations") : root.end();
    if (root.is_object() && list != root.end() && list->is_array()) {
      listedIds.emplace();
      std::set<std::string> seen;
      for (const json& id : *list) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty() && seen.insert(id.get<std::string>()).second)
          listedIds->push_back(id.get<std::string>());
        else
          logLine(LogLevel::Warn, "entry of " + indexPath_.string() + " passed over: " + logQuote(id.dump(), 300));
      }
      removing_.load(root, indexPath_.string());
    } else {
      setAside(indexPath_, "it lists no conversations");
    }
  }

  if (listedIds) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      indexed_ = *listedIds;
      indexedText_ = dumpStateJson(index.document);
    }
    for (; position < listedIds->size(); ++position) {
      if (cutShort()) return;
      const std::string& id = (*listedIds)[position];
      auto file = files.find(fileName(id));
      std::string why;
      std::filesystem::path aside;
      if (file == files.end() && (!listed || others.count(fileName(id)) > 0)) {
        // Not a regular file (or not listed): the door says what it is, and it stays where it is.
        // Its name may still be opened in a folder that can be searched but not listed.
        if (auto c = readFile(path(id), id, &why, &aside)) take(std::move(*c));
        else hold(id, why, position, aside);
        continue;
      }
      if (file == files.end()) {
        // Gone is not deleted: it stays listed, so a file put back is read at the next start.
        if (auto copy = asides.find(fileName(id)); copy != asides.end())
          hold(id, "its file " + path(id).string() + " is missing; it was set aside as " + copy->second.string(),
               position, copy->second);
        else
          hold(id, "its file " + path(id).string() + " is missing", position);
        continue;
      }
      const std::filesystem::path found = file->second;
      files.erase(file);
      if (auto c = readFile(found, id, &why, &aside)) take(std::move(*c));
      else hold(id, why, position, aside);
    }
    // Only a removal the index recorded deletes a file; any other file it does not name is kept.
    if (cutShort() || unreadableNow()) return;
    const std::vector<std::string> due = dueRemovals();
    for (const auto& id : due) {
      auto file = files.find(fileName(id));
      if (file == files.end()) continue;
      if (pf::removeFileDurable(file->second))
        logLine(LogLevel::Info, "removed " + file->second.string() + ", whose conversation's deletion was cut short");
      files.erase(file);
    }
    if (!due.empty()) write = true;
    if (!files.empty())
      logLine(LogLevel::Warn, std::to_string(files.size()) + " file(s) in " + dir_.string() + " that " + indexPath_.string() +
                                  " does not list are kept, not removed (first: " + files.begin()->second.string() + ")");
    sayKeptUnowned("conversation-files",
                   files.empty() ? std::string()
                                 : std::to_string(files.size()) + " 个会话文件不在 " + indexPath_.string() + " 中，已原样保留在 " +
                                       dir_.string() + "；不需要的可直接删除，要找回的可将其 id 加入 " +
                                       indexPath_.string() + " 的 \"conversations\" 后重启");
    return;
  }
  // No index to be read: every conversation file there is, least recently updated first. One
  // that is no regular file holds the store as unreadable until it is mended.
  sayKeptUnowned("conversation-files", {});
  for (const auto& name : others) (void)readFile(dir_ / name, {});
  std::vector<std::pair<ReadConversation, std::filesystem::path>> found;
  for (const auto& [name, file] : files)
    if (auto read = readFile(file, {})) {
      ResidentCache::shed(read->c);  // read back if its run needs closing
      found.emplace_back(std::move(*read), file);
    }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.c.updatedAtMs, a.first.c.id) < std::tie(b.first.c.updatedAtMs, b.first.c.id);
  });
  if (cutShort()) return;
  for (auto& [c, file] : found) take(std::move(c));
  if (!files.empty()) write = true;
}

void ConversationStore::adopt(const std::string& id, StoredConversation stored) {
  std::lock_guard<std::mutex> lock(mutex_);
  stored_[id] = std::move(stored);
}

bool ConversationStore::holds(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_.count(id) > 0;
}

std::optional<std::size_t> ConversationStore::heldAs(const std::string& id, std::size_t messageCount,
                                                     std::size_t transcriptCount, const json& fields) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stored_.find(id);
  if (it == stored_.end()) return std::nullopt;
  // Every change sets the update time or the length of the lists, or marks it touched.
  const StoredConversation& s = it->second;
  if (messageCount != s.messageCount || transcriptCount != s.transcriptCount || fields != s.fields) return std::nullopt;
  return s.size;
}

void ConversationStore::beginConversion(bool keepLegacy) {
  std::lock_guard<std::mutex> lock(mutex_);
  indexed_.reset();
  converting_ = true;
  keepLegacy_ = keepLegacy;
}

void ConversationStore::dropAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  stored_.clear();
}

bool ConversationStore::listedInIndex(const std::string& id) const {
  return indexed_ && std::find(indexed_->begin(), indexed_->end(), id) != indexed_->end();
}

bool ConversationStore::write(std::vector<std::string> ids, std::map<std::string, Copy> copies, const Fit& fit,
                              Written& written, std::string* error) {
  // Only conversations that differ from their file are serialised and written.
  std::map<std::string, StoredConversation> changed;
  std::map<std::string, std::string> texts;
  for (auto& [id, copy] : copies) {
    std::string text = conversationText(copy.fields, copy.messages, copy.transcript);
    std::string digest = sha256Hex(text);
    written.marks[id] = Mark{copy.messages.size(), copy.transcript.size(), copy.fields};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto last = stored_.find(id); last != stored_.end() && last->second.digest == digest) continue;
    }
    changed[id] = StoredConversation{std::move(copy.fields), std::move(digest), copy.messages.size(),
                                     copy.transcript.size(), text.size()};
    texts[id] = std::move(text);
  }
  copies.clear();
  bool converting = false;
  bool keepLegacy = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : ids)
      if (changed.count(id) > 0 || !listedInIndex(id)) written.pending.insert(id);
    converting = converting_;
    keepLegacy = keepLegacy_;
  }

  auto sizeOf = [&](const std::string& id) -> std::size_t {
    if (auto it = changed.find(id); it != changed.end()) return it->second.size;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stored_.find(id);
    return it == stored_.end() ? 0 : it->second.size;
  };
  // Held ones count as last found: put back, they are in the store again.
  std::size_t size = indexText(ids).size() + heldBytes();
  for (const auto& id : ids) size += sizeOf(id);
  // Each file is read back up to twice the limit, so a conversion keeps all an older store held;
  // the next change brings the store within the limit.
  if (!converting && size > limit() && !fit(ids, size, sizeOf, written.evicted)) {
    tooLarge_.store(true);
    throw std::length_error("the conversations would pass the store's limit of " + std::to_string(limit()) +
                            " bytes even without the idle ones");
  }
  tooLarge_.store(false);

  // A conversation new to the disk is written down as going, in the index as it stands, before
  // its file is written: a kill in between leaves a record the next start acts on, not a file
  // without an owner.
  std::vector<std::string> fresh;
  std::string recorded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : ids)
      if (changed.count(id) > 0 && stored_.count(id) == 0 && !listedInIndex(id)) fresh.push_back(id);
    if (!converting && indexed_ && !indexedText_.empty()) recorded = indexedText_;
  }
  if (!fresh.empty() && !recorded.empty()) {
    for (const auto& id : fresh) removing_.begin(id);
    json before = json::parse(recorded, nullptr, false);
    if (before.is_object()) {
      removing_.writeTo(before);
      const std::string text = dumpStateJson(before);
      if (!writeFile(indexPath_, text, error)) {
        for (const auto& id : fresh) removing_.settle(id);
        return false;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      indexedText_ = text;
    }
  }

  for (const auto& id : ids) {
    auto entry = changed.find(id);
    if (entry == changed.end()) continue;
    if (!writeFile(path(id), texts[id], error)) return false;
    texts.erase(id);
    std::lock_guard<std::mutex> lock(mutex_);
    stored_[id] = std::move(entry->second);
    if (listedInIndex(id)) written.pending.erase(id);
  }
  // Those the index no longer names are written down as going, in the same write.
  const std::set<std::string> kept(ids.begin(), ids.end());
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, stored] : stored_)
      if (kept.count(id) == 0) gone.push_back(id);
  }
  for (const auto& id : gone) removing_.begin(id);
  for (const auto& id : ids) removing_.settle(id);  // made again under its id
  const std::string index = indexText(ids);
  bool indexChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    indexChanged = !indexed_ || *indexed_ != ids || indexedText_ != index;
  }
  // The conversion's files reach the disk before the index that names them, and before
  // chats.json, which holds them until then, goes.
  if (unflushed_.exchange(false) && !pf::flushFileSystemOf(dir_, error)) {
    unflushed_.store(true);
    return false;
  }
  if (indexChanged) {
    if (!writeFile(indexPath_, index, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    indexed_ = ids;
    indexedText_ = index;
  }
  written.pending.clear();
  if (converting) {
    // Only now is every conversation of chats.json in a file of its own.
    std::error_code ec;
    if (keepLegacy) {
      std::filesystem::path aside = legacyPath_;
      aside += ".skipped-" + std::to_string(nowEpochMs());
      std::filesystem::rename(legacyPath_, aside, ec);
    } else if (!pf::removeFileDurable(legacyPath_)) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      // Left in place, the next start would convert it again over what was written since.
      *error = "cannot move " + legacyPath_.string() + " out of the way: " + ec.message();
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      converting_ = false;
    }
    logLine(LogLevel::Info, legacyPath_.string() + " converted: " + std::to_string(ids.size()) + " conversation(s)");
  }
  // The index no longer names these. Only now: a change that this write fails puts them back,
  // perhaps out of memory, and their files must still hold them.
  for (const auto& id : gone) {
    if (!pf::removeFileDurable(path(id)))
      logLine(LogLevel::Warn, "file of removed conversation " + logQuote(id) + " not deleted; the next start removes it");
    std::lock_guard<std::mutex> lock(mutex_);
    stored_.erase(id);
  }
  written.kept = std::move(ids);
  return true;
}

}  // namespace qm
