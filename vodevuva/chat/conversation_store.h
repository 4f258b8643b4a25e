#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/conversation.h"
#include "foundation/removal_record.h"
#include "foundation/state_file.h"

namespace qm {

// One conversation as its file on disk has it: its text by its digest, and what tells a change
// of it without the text.
struct StoredConversation {
  nlohmann::json fields;
  std::string digest;  // of the text written
  std::size_t messageCount = 0;
  std::size_t transcriptCount = 0;
  std::size_t size = 0;  // of the file
};

// A conversation file read whole, with what is known of it on disk.
struct ReadConversation {
  ChatConversation c;
  StoredConversation stored;
};

// The conversations on disk: one file each under "conversations/", listed in order by
// "conversations.json", with the digest of each file as written, the files set aside, and
// whether the store can be read at all. Its own mutex guards what it knows; no file is read or
// written under it, and nothing is called out of it while it is held.
class ConversationStore {
 public:
  // `blockWrites` is called once the store is found unreadable: nothing may be written then.
  ConversationStore(const std::filesystem::path& dataDir, std::size_t limit, std::function<void()> blockWrites);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& indexPath() const { return indexPath_; }
  const std::filesystem::path& legacyPath() const { return legacyPath_; }
  // The file of a conversation: its name is made from the id, whatever bytes the id holds.
  std::filesystem::path path(const std::string& id) const { return dir_ / fileName(id); }
  static std::string fileName(const std::string& id);

  // The size the files are kept within together; each is read up to twice this.
  std::size_t limit() const { return limit_.load(); }
  // The bytes of the conversation files as last read or written, those held back included.
  std::size_t storedBytes() const;
  // The bytes of one conversation's file as last read or written; 0 when none is known.
  std::size_t storedBytes(const std::string& id) const;
  void setLimit(std::size_t bytes) { limit_.store(bytes); }
  // The last write failed on the limit.
  bool tooLarge() const { return tooLarge_.load(); }
  // Replaces the write of each file (tests make it fail).
  void setWriteFunction(StateWriter::WriteFn write);
  // Without `flushed` (the conversion's many files, whose older copy stays in chats.json until
  // they are all on disk) nothing is flushed now: the conversion's end flushes them at once.
  bool writeFile(const std::filesystem::path& file, std::string_view text, std::string* error, bool flushed = true);
  // Called with the id before a conversation's file is read back (tests hold a read there).
  void setReadHook(std::function<void(const std::string& id)> hook);

  // The unreadable state. Nothing is written, and changes are refused, while `unreadable()` is set.
  void markUnreadable(const std::filesystem::path& what, const std::string& reason);
  std::string unreadable() const;
  bool unreadableNow() const;
  // Conversations known to be left out because their file could not be read.
  std::vector<std::string> missing() const;
  // Conversations the index lists that could not be loaded (file missing, set aside or
  // unreadable, journal not valid), with why: they stay listed, and their files and journals
  // stay, until mended by hand and read at a later start.
  struct Held {
    std::string id;
    std::string reason;
    std::filesystem::path aside;  // the copy set aside, when its file was moved out of the way
    std::size_t size = 0;         // its file's bytes as last found, counted in the store's bound
    std::size_t position = 0;     // where the index listed it: it keeps its place there
  };
  std::vector<Held> held() const;
  std::optional<Held> heldOne(const std::string& id) const;
  std::string heldReason(const std::string& id) const;
  std::size_t heldCount() const;
  // Listed but held back for `reason`, at `position` of the index; the file is left as it is.
  void hold(const std::string& id, const std::string& reason, std::size_t position,
            const std::filesystem::path& aside = {});
  // A held conversation the user deleted: no longer listed, and recorded as going, in the next
  // write of the index; `putBack` when that write failed.
  std::optional<Held> release(const std::string& id);
  void putBack(Held held);
  // Its deletion is written: what it referred to is no one's any more, and no longer keeps the
  // read from being whole.
  void deleted(const Held& held);
  // The removals the index recorded whose conversation is not listed again: their files and
  // journals go now. `settle` once a journal went: its record is let go with its file.
  std::vector<std::string> dueRemovals() const;
  void settle(const std::string& id);
  // Read whole: nothing unreadable, missing or set aside, and no chats.json kept.
  bool readWhole() const;
  // Forgets all it knows, for a read of the store again; the writer must be blocked.
  void reset();
  // A new read of the store starts: removes the temporaries of writes cut off.
  void beginRead();

  // Renames a file that cannot be loaded out of the way, so that nothing takes it for a file no
  // conversation owns; the name it got, empty when it stayed.
  std::filesystem::path setAside(const std::filesystem::path& file, const std::string& why);
  // A conversation file as read at start-up; nothing when it was set aside or could not be read.
  // `expectedId` empty takes the id the file holds, when the file's name is the one that id has.
  // `why` gets the reason when it gives nothing, `aside` the copy it was set aside as. A listed
  // one that cannot be read holds back itself only; one found without the index holds the store.
  std::optional<ReadConversation> readFile(const std::filesystem::path& file, const std::string& expectedId,
                                           std::string* why = nullptr, std::filesystem::path* aside = nullptr);
  // Reads a conversation's messages and transcript back from its file, for one that left memory;
  // false (logged, with `error`) when the file cannot be read or holds another.
  bool readContent(const std::string& id, nlohmann::json& messages, nlohmann::json& transcript,
                   std::string* error) const;

  // Ends the reads under way, and those to come, between two values: the core is stopping. A
  // start-up read so ended is not whole, and the store then writes and removes nothing.
  void stopReading() { readStop_.request_stop(); }
  std::stop_token readStop() const { return readStop_.get_token(); }
  // True, with the store marked unreadable, when the stop has ended the read.
  bool cutShort();

  // Start-up: the index and the files it names, each handed to `add` (which throws to have it set
  // aside; true when it changed the conversation). `write` tells that the store must be written.
  using Add = std::function<bool(ReadConversation)>;
  void loadFiles(const Add& add, bool& write);

  // What the files hold, as read at start-up or written since.
  void adopt(const std::string& id, StoredConversation stored);
  bool holds(const std::string& id) const;
  // The size of its file when the file holds a conversation with these counts and fields.
  std::optional<std::size_t> heldAs(const std::string& id, std::size_t messageCount, std::size_t transcriptCount,
                                    const nlohmann::json& fields) const;
  // A conversion of chats.json is under way (set aside, not removed, when `keepLegacy`).
  void beginConversion(bool keepLegacy);
  // A conversion cut short: nothing of it is kept.
  void dropAll();

  // One write of the store: the conversations in order, and copies of those that may have changed.
  struct Copy {
    nlohmann::json fields;
    nlohmann::json messages;
    nlohmann::json transcript;
  };
  // What the files hold of a conversation once a write is whole.
  struct Mark {
    std::size_t messageCount = 0;
    std::size_t transcriptCount = 0;
    nlohmann::json fields;
  };
  struct Written {
    std::set<std::string> pending;  // conversations not (yet) safely on disk
    std::map<std::string, Mark> marks;
    std::vector<std::pair<std::string, std::int64_t>> evicted;  // left out to fit, with their update time
    std::vector<std::string> kept;
  };
  // Removes idle conversations from `ids` until `size` fits; false when it cannot.
  using Fit = std::function<bool(std::vector<std::string>& ids, std::size_t& size,
                                 const std::function<std::size_t(const std::string&)>& sizeOf,
                                 std::vector<std::pair<std::string, std::int64_t>>& evicted)>;
  // Writes the files of the conversations that changed, then the index when the set or order
  // changed, then removes the files of conversations that went. Writer only, one call at a time.
  // Throws std::length_error when the store would pass its limit even after `fit`.
  bool write(std::vector<std::string> ids, std::map<std::string, Copy> copies, const Fit& fit, Written& written,
             std::string* error);

 private:
  bool listedInIndex(const std::string& id) const;
  std::size_t heldBytes() const;
  std::string indexText(const std::vector<std::string>& ids) const;
  JsonLimits readLimits() const;

  const std::filesystem::path dir_;         // conversations/
  const std::filesystem::path indexPath_;   // conversations.json
  const std::filesystem::path legacyPath_;  // chats.json
  std::function<void()> blockWrites_;
  std::atomic<std::size_t> limit_;
  std::atomic<bool> tooLarge_{false};
  mutable std::mutex writeFnMutex_;
  StateWriter::WriteFn writeFn_;        // under writeFnMutex_
  std::function<void(const std::string&)> readHook_;  // under writeFnMutex_

  mutable std::mutex mutex_;
  std::map<std::string, StoredConversation> stored_;
  std::optional<std::vector<std::string>> indexed_;  // the ids the index on disk lists
  bool converting_ = false;                           // chats.json goes once the store is written whole
  std::atomic<bool> unflushed_{false};                // files written without a flush since the last one
  bool keepLegacy_ = false;                           // ... set aside, not removed: part of it was not loaded
  std::string unreadable_;                            // the refusal while the store cannot be read
  std::set<std::string> missing_;                     // conversations whose file could not be read
  std::vector<Held> held_;                            // listed, not loaded: kept listed
  std::set<std::string> loadedIds_;                   // read at this start, for the removals due
  std::string indexedText_;                           // the index on disk as last read or written
  RemovalRecord removing_;
  // Files set aside by this read, but for those of held conversations deleted since: what they
  // referred to is not known.
  std::set<std::filesystem::path> asides_;
  std::stop_source readStop_;
};

}  // namespace qm
