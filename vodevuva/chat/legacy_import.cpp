#include "chat/legacy_import.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <memory>
#include <map>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/conversation_cache.h"
#include "chat/conversation_json.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/sha256.h"
#include "foundation/state_file.h"

namespace qm {
namespace {

using nlohmann::json;

bool hasJsonSuffix(const std::string& name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads the conversations of an older chats.json one at a time: only the element being read is
// built, each within the nesting and element bounds of a store file. An element past them is
// handed on as a string, which no conversation is, so it is passed over like any bad element.
class LegacyElements {
 public:
  using Take = std::function<void(json)>;
  LegacyElements(const JsonLimits& limits, Take take) : limits_(limits), take_(std::move(take)) {}
  std::size_t structureFaults() const { return faults_; }

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(json::string_t& v) { return value(json(std::move(v))); }
  bool binary(json::binary_t&) { return value(json()); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    if (depth_ == 1) rootKey_ = k;
    else if (building()) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

 private:
  // Depth 1 is the root, 2 the list of conversations, 3 and on an element.
  bool building() const { return inList_ && depth_ >= 3; }
  bool value(json v) {
    if (depth_ == 0) {
      ++faults_;  // the root is no object
      return true;
    }
    if (depth_ == 1) {
      if (rootKey_ == "conversations") ++faults_;  // not a list
      return true;
    }
    if (!inList_) return true;
    if (depth_ == 2) {
      take_(std::move(v));
      return true;
    }
    if (++elements_ > limits_.maxElements) tooMuch_ = true;
    if (!tooMuch_) place(std::move(v));
    return true;
  }
  bool open(json container) {
    ++depth_;
    if (depth_ == 1) {
      if (!container.is_object()) ++faults_;
      rootIsObject_ = container.is_object();
      return true;
    }
    if (depth_ == 2) {
      if (rootIsObject_ && rootKey_ == "conversations") {
        if (container.is_array()) inList_ = true;
        else ++faults_;
      }
      return true;
    }
    if (!inList_) return true;
    if (depth_ == 3) {
      element_ = std::move(container);
      stack_.assign(1, &element_);
      elements_ = 1;
      tooMuch_ = false;
      return true;
    }
    if (++elements_ > limits_.maxElements || depth_ - 2 > limits_.maxDepth) tooMuch_ = true;
    if (!tooMuch_) stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (building() && !tooMuch_) {
      if (depth_ == 3) {
        stack_.clear();
        take_(std::move(element_));
        element_ = json();
      } else {
        stack_.pop_back();
      }
    } else if (building() && depth_ == 3) {
      stack_.clear();
      element_ = json();
      take_(json("too large or too deep"));
    }
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }
  json* place(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  JsonLimits limits_;
  Take take_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  std::string rootKey_;
  bool inList_ = false;
  json element_;
  std::vector<json*> stack_;
  std::string key_;
  std::size_t elements_ = 0;
  bool tooMuch_ = false;
  std::size_t faults_ = 0;
};

// chats.json opened through the state files' door, read a piece at a time: the parser takes a
// character at a time, which a stream would lock and unlock for each. The stop ends the text
// between two pieces, so that a huge file is not read to its end first.
class LegacyText {
 public:
  StateFileStatus status = StateFileStatus::Missing;
  std::uint64_t size = 0;
  std::string detail;

  LegacyText(const std::filesystem::path& legacyPath, std::stop_token stop) : stop_(std::move(stop)) {
    StateFileOpen opened = openStateFile(legacyPath);
    status = opened.status;
    size = opened.size;
    detail = std::move(opened.detail);
    fd_ = std::move(opened.fd);
  }
  bool failed() const { return failed_; }
  bool stopped() const { return stopped_; }

  // The characters from the first to the end, for the parser's iterator adapter.
  class Chars {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Chars() = default;
    explicit Chars(LegacyText* text) : text_(text) {}
    const char& operator*() const { return text_->piece_[text_->at_]; }
    Chars& operator++() {
      ++text_->at_;
      return *this;
    }
    Chars operator++(int) {
      Chars before = *this;
      ++*this;
      return before;
    }
    // Only "at the end" is ever asked.
    bool operator==(const Chars& other) const { return atEnd() == other.atEnd(); }
    bool operator!=(const Chars& other) const { return !(*this == other); }

   private:
    bool atEnd() const { return text_ == nullptr || !text_->more(); }
    LegacyText* text_ = nullptr;
  };
  Chars begin() { return Chars(this); }
  Chars end() { return Chars(); }

 private:
  // True while a character is there to take, reading the next piece when this one is used up.
  bool more() {
    if (at_ < length_) return true;
    if (done_) return false;
    if (stop_.stop_requested()) {
      done_ = true;
      stopped_ = true;
      return false;
    }
    for (;;) {
      const ssize_t n = ::read(fd_.get(), piece_.data(), piece_.size());
      if (n < 0 && errno == EINTR) continue;
      at_ = 0;
      length_ = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0) {
        done_ = true;
        failed_ = n < 0;
        return false;
      }
      return true;
    }
  }

  std::stop_token stop_;
  pf::fdio::UniqueFd fd_;
  std::vector<char> piece_ = std::vector<char>(std::size_t{1} << 18);
  std::size_t at_ = 0;
  std::size_t length_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

}  // namespace

bool importLegacyStore(ConversationStore& store, const LegacyAdd& addLoaded, const std::function<void()>& discard) {
  const std::filesystem::path& legacyPath = store.legacyPath();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(legacyPath, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  const JsonLimits limits = conversationStoreLimits(store.limit());
  // A first pass only checks the text, so that a damaged file is set aside whole, as before,
  // and never half converted; the second builds one conversation at a time.
  auto setLegacyAside = [&](const std::string& why) {
    std::filesystem::path aside = legacyPath;
    aside += ".damaged-" + std::to_string(nowEpochMs());
    std::error_code renameError;
    std::filesystem::rename(legacyPath, aside, renameError);
    if (renameError) {
      store.markUnreadable(legacyPath, why + "; " + renameError.message());
      return;
    }
    logLine(LogLevel::Warn, legacyPath.string() + " is damaged (" + why + "); kept as " + aside.string() +
                                ", starting without it");
  };
  if (ec) {
    store.markUnreadable(legacyPath, ec.message());
    return false;
  }
  {
    // A link, a FIFO or a folder in its place is left as it is, and the store waits for it.
    LegacyText in(legacyPath, store.readStop());
    if (in.status == StateFileStatus::Missing) return false;
    if (in.status != StateFileStatus::Loaded) {
      store.markUnreadable(legacyPath, in.detail);
      return false;
    }
    if (in.size > limits.maxBytes) {
      setLegacyAside("it is larger than " + std::to_string(limits.maxBytes) + " bytes");
      return false;
    }
    const bool wellFormed = json::accept(in.begin(), in.end());
    // Cut short is not damaged: it stays as it is for the next start.
    if (in.stopped()) {
      store.cutShort();
      return false;
    }
    if (in.failed()) {
      store.markUnreadable(legacyPath, "it cannot be read");
      return false;
    }
    if (!wellFormed) {
      setLegacyAside("it is not well-formed JSON");
      return false;
    }
  }

  // chats.json may be older than the conversation files: an older version run again after this
  // one wrote them. Nothing is deleted for it: the newer copy of each conversation wins by its
  // update time, and the older one is kept aside. The files are read first, one at a time, and
  // kept as what the list shows.
  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(store.dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindError;
    if (hasJsonSuffix(name, ".json") && it->is_regular_file(kindError) && !it->is_symlink(kindError)) files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    store.markUnreadable(store.dir(), ec.message());
    return false;
  }
  std::sort(files.begin(), files.end());
  struct OnDisk {
    ReadConversation read;
    std::filesystem::path file;
  };
  std::map<std::string, OnDisk> onDisk;
  std::vector<std::string> fileOrder;
  for (const auto& file : files) {
    auto read = store.readFile(file, {});
    if (!read) continue;  // set aside, or the store is unreadable and nothing is written
    ResidentCache::shed(read->c);
    const std::string id = read->c.id;
    fileOrder.push_back(id);
    onDisk.emplace(id, OnDisk{std::move(*read), file});
  }
  if (store.unreadableNow()) return false;

  std::size_t skipped = 0;
  std::set<std::string> seen;
  bool writeFailed = false;
  bool abandoned = false;
  auto add = [&](ChatConversation c, std::optional<StoredConversation> stored) {
    const std::string id = c.id;
    try {
      addLoaded(std::move(c), std::move(stored));
    } catch (const std::exception& e) {
      ++skipped;
      logLine(LogLevel::Warn, "conversation " + logQuote(id) + " passed over at start-up: " + logQuote(describe(e), 300));
    }
  };
  auto take = [&](json element) {
    if (abandoned) return;
    if (store.readStop().stop_requested()) {
      abandoned = true;  // the stop is taken between two conversations
      return;
    }
    try {
      ChatConversation c = conversationFromJson(std::move(element));
      element = json();
      if (c.id.empty()) return;
      if (!seen.insert(c.id).second) throw std::invalid_argument("the id is listed twice");
      json fields = conversationFields(c);
      std::string text = conversationText(fields, c.messages, c.transcript);
      std::string digest = sha256Hex(text);
      if (auto known = onDisk.find(c.id); known != onDisk.end()) {
        OnDisk file = std::move(known->second);
        onDisk.erase(known);
        if (file.read.stored.digest == digest) {
          add(std::move(file.read.c), std::move(file.read.stored));
          return;
        }
        if (file.read.c.updatedAtMs >= c.updatedAtMs) {
          logLine(LogLevel::Warn, file.file.string() + " is newer than its copy in " + legacyPath.string() +
                                      "; the file is kept, and so is " + legacyPath.string());
          ++skipped;
          add(std::move(file.read.c), std::move(file.read.stored));
          return;
        }
        const std::filesystem::path aside = copyStateFileAside(file.file);
        if (aside.empty()) {
          store.markUnreadable(file.file, "an older copy that cannot be kept aside");
          abandoned = true;
          return;
        }
        logLine(LogLevel::Warn, legacyPath.string() + " holds a newer copy of " + file.file.string() +
                                    "; the file's is kept as " + aside.string());
      }
      // Written at once, so that it need not stay in memory; one that could not be stays for the
      // writer, which finishes the conversion.
      std::optional<StoredConversation> stored;
      if (!writeFailed) {
        std::string error;
        if (store.writeFile(store.path(c.id), text, &error, false)) {
          stored = StoredConversation{std::move(fields), std::move(digest), c.messages.size(), c.transcript.size(),
                                      text.size()};
        } else {
          writeFailed = true;
          logLine(LogLevel::Warn, "conversion of " + legacyPath.string() + " left to the writer: " + error);
        }
      }
      text.clear();
      text.shrink_to_fit();
      add(std::move(c), std::move(stored));
    } catch (const std::exception& e) {
      ++skipped;
      logLine(LogLevel::Warn, "conversation passed over at start-up: " + logQuote(describe(e), 300));
    }
  };
  LegacyElements elements(limits, take);
  bool parsed = false;
  {
    LegacyText in(legacyPath, store.readStop());
    parsed = in.status == StateFileStatus::Loaded && json::sax_parse(in.begin(), in.end(), &elements) && !in.failed();
  }
  // The files it wrote so far stay: the next start converts again, and takes each as it is
  // when it holds the same conversation.
  if ((!parsed || abandoned) && store.cutShort()) abandoned = true;
  if (!parsed && !abandoned) store.markUnreadable(legacyPath, "it changed or could not be read while it was converted");
  if (!parsed || abandoned) {
    // Nothing of a conversion cut short is kept: the next read starts it again.
    discard();
    store.dropAll();
    return false;
  }
  skipped += elements.structureFaults();
  for (const auto& id : fileOrder) {
    auto known = onDisk.find(id);
    if (known == onDisk.end()) continue;
    logLine(LogLevel::Info, known->second.file.string() + " is not in " + legacyPath.string() + "; kept");
    add(std::move(known->second.read.c), std::move(known->second.read.stored));
  }
  if (skipped > 0)
    logLine(LogLevel::Warn, std::to_string(skipped) + " conversation(s) of " + legacyPath.string() +
                                " were not loaded from it; the file is kept beside the converted store");
  store.beginConversion(skipped > 0);
  logLine(LogLevel::Info, "converting " + legacyPath.string() + " to one file per conversation in " + store.dir().string());
  return true;
}

}  // namespace qm
