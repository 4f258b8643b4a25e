#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The one rule of what a store may delete: only what it wrote down as going, never what is merely
// not listed. A store writes the ids it begins to remove in its index ("removing"), in the same
// write that drops them from its list, so no crash leaves one without the other; a sweep removes
// only those, and only while its list does not name them again. Whatever else it finds without
// an owner is kept and said. A file written ahead of its entry is recorded the same way until the
// entry is on disk.
namespace qm {

class RemovalRecord {
 public:
  static constexpr const char* kMember = "removing";
  // No index keeps more than this many removals under way; older ones are let go (their files
  // stay, and are said as found without an owner).
  static constexpr std::size_t kMaxIds = 4096;

  // Takes the removals an index holds (its member "removing"); anything of another shape there
  // is passed over and said.
  void load(const nlohmann::json& index, const std::string& what);
  void begin(const std::string& id);
  // Its files are gone: the next write of the index no longer holds it.
  void settle(const std::string& id);
  bool holds(const std::string& id) const;
  // The ids to remove now: recorded, and not named by `listed` (a store made again under a
  // recorded id keeps what it has).
  std::vector<std::string> due(const std::set<std::string>& listed) const;
  // The member to write beside the list; nothing when no removal is under way.
  void writeTo(nlohmann::json& index) const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;  // leaf
  std::vector<std::string> ids_;
};

// What a store found with no owner and kept: said once on the log (by the caller) and shown by
// `status` until `key` is said again. An empty text takes the notice back.
void sayKeptUnowned(const std::string& key, const std::string& text);
std::vector<std::string> keptUnownedNotes();

}  // namespace qm
