/*
 * Keeps a locked, ordered list of the ids whose removal has begun, oldest first. load replaces it
 * from a store's index and writeTo puts it back there, begin and settle add and drop one id, and
 * due gives those the store's own list does not name. Apart from that, a process-wide map under
 * its own mutex holds one notice per key.
 */
#include "foundation/removal_record.h"

#include <algorithm>
#include <map>

#include "foundation/log.h"

namespace qm {

using nlohmann::json;

// Builds the new list unlocked and logs on the way, so the leaf mutex is held only for the move.
// An index without the member leaves the record empty.
void RemovalRecord::load(const json& index, const std::string& what) {
  std::vector<std::string> ids;
  auto it = index.is_object() ? index.find(kMember) : index.end();
  if (index.is_object() && it != index.end()) {
    if (!it->is_array()) {
      logLine(LogLevel::Warn, "\"" + std::string(kMember) + "\" of " + what + " is not a list; nothing of it is removed");
    } else {
      for (const json& id : *it) {
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
          if (std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end()) ids.push_back(id.get<std::string>());
        } else {
          logLine(LogLevel::Warn, "removal of " + what + " not understood, nothing removed for it: " +
                                      logQuote(id.dump(), 300));
        }
      }
    }
  }
  // The front is the oldest: of 4100 ids the first 4 go.
  if (ids.size() > kMaxIds) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(kMaxIds));
  std::lock_guard<std::mutex> lock(mutex_);
  ids_ = std::move(ids);
}

void RemovalRecord::begin(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An id begun twice keeps its place, so it does not become younger.
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
  ids_.push_back(id);
  if (ids_.size() > kMaxIds) ids_.erase(ids_.begin());
}

void RemovalRecord::settle(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
}

bool RemovalRecord::holds(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

// Changes nothing here; an id stays due until settle drops it.
std::vector<std::string> RemovalRecord::due(const std::set<std::string>& listed) const {
  std::vector<std::string> due;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& id : ids_)
    if (listed.count(id) == 0) due.push_back(id);
  return due;
}

void RemovalRecord::writeTo(json& index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With nothing recorded, a member already in `index` stays as it is.
  if (!ids_.empty()) index[kMember] = ids_;
}

bool RemovalRecord::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ids_.empty();
}

namespace {

struct Notes {
  std::mutex mutex;  // leaf
  std::map<std::string, std::string> byKey;
};

Notes& notes() {
  static Notes n;
  return n;
}

}  // namespace

void sayKeptUnowned(const std::string& key, const std::string& text) {
  Notes& n = notes();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (text.empty()) n.byKey.erase(key);
  else n.byKey[key] = text;
}

std::vector<std::string> keptUnownedNotes() {
  Notes& n = notes();
  std::lock_guard<std::mutex> lock(n.mutex);
  std::vector<std::string> texts;
  for (const auto& [key, text] : n.byKey) texts.push_back(text);
  return texts;
}

}  // namespace qm
