#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/removal_record.h"
#include "foundation/state_file.h"

namespace qm {

// The images attached to local chat messages: one file "<id>.blob" per attachment under
// "attachments", listed in "attachments.json". Uploads arrive as Base64. An import is appended
// to "attachments.journal" rather than rewriting the index, so it costs the same however many are
// stored; the journal is folded into the index at start, past kJournalFoldLines and with every
// other change. The index names the last journal line it holds, so a line folded is never
// applied twice.
class AttachmentStore {
 public:
  static constexpr std::int64_t kMaxBytes = 20971520;  // 20 MiB, decoded
  static constexpr std::size_t kMaxFilenameBytes = 120;
  static constexpr std::size_t kJournalFoldLines = 1024;
  // Far above any line of ours (a record with a 120-byte name): a longer one is damaged.
  static constexpr std::size_t kMaxJournalLineBytes = 4096;

  struct Record {
    std::string id;
    std::string filename;
    std::string mimeType;
    std::string kind;
    std::int64_t sizeBytes = 0;
    std::int64_t createdAtMs = 0;

    nlohmann::json toJson() const;
    bool operator==(const Record&) const = default;
  };

  explicit AttachmentStore(std::filesystem::path root);
  ~AttachmentStore();
  AttachmentStore(const AttachmentStore&) = delete;
  AttachmentStore& operator=(const AttachmentStore&) = delete;

  // Reads the index once, before any other call. A damaged index is set aside, never
  // overwritten; an element that is not understood is kept as it is across every rewrite.
  // Temporaries of interrupted writes are removed, and the files of removals the index records;
  // an entry whose file is gone and a file no entry names are kept and said, never removed.
  // An index or folder that cannot be read leaves everything as it is (see unreadable()).
  void load();
  // Empty, or why the index or the folder cannot be read: nothing is stored, written or
  // removed meanwhile. Reads again first, so a mended store is taken.
  std::string unreadable();
  // The record JSON, or {"error": text}.
  nlohmann::json import(const std::string& filename, const std::string& base64);
  std::optional<Record> find(const std::string& id) const;
  std::vector<Record> records() const;
  // Empty for an id that is not of the form import makes, so no id can name another file.
  std::filesystem::path blobPath(const std::string& id) const;
  std::string readBase64(const std::string& id) const;
  // The index that no longer lists them, and records their removal, is written before the files
  // go. False (and nothing removed) when it could not be written; `error` says why.
  bool remove(const std::string& id, std::string* error = nullptr);
  bool removeAll(const std::vector<std::string>& ids, std::string* error = nullptr);
  // Rewrites the index from the records, the journal's included, and returns once it is written;
  // false when it was not. The journal is emptied after.
  bool persist() const;

  const std::filesystem::path& indexPath() const { return index_; }
  const std::filesystem::path& journalPath() const { return journal_; }
  std::size_t size() const;
  // "att_" and 12 characters of 0-9 and a-z.
  static bool validId(const std::string& id);
  // The stored name: the last path component, cut to its last 120 bytes on a character
  // boundary; "attachment" when empty.
  static std::string storedFilename(const std::string& name);
  // Replaces the index write, for tests that need it to fail.
  void setIndexWriteFunction(StateWriter::WriteFn write);

 private:
  std::string indexText() const;
  void removeTemporaries() const;
  // Takes `loaded` as the records; removes the files of the removals recorded, and says what
  // has no file or no entry.
  void reconcile(std::vector<Record> loaded, bool folderListed);
  void loadLocked();  // caller holds readMutex_
  // After the index was set aside: every image file there is, listed again.
  std::vector<Record> recoverFromFiles();
  // Applies the journal's lines past `folded` to `loaded` and the removal record. Lines that
  // cannot be read are kept beside the journal and said. False (refused, nothing written) when
  // the journal cannot be read or what it holds could not be kept.
  bool replayJournal(std::vector<Record>& loaded, std::uint64_t folded, std::string* why);
  // Caller holds changeMutex_. Appends one line holding `change`; false with `error` when it is
  // not on disk (nothing of it stays in the journal).
  bool appendLocked(nlohmann::json change, std::string* error);
  bool persistLocked() const;  // caller holds changeMutex_
  // Empty, or why the index cannot be written over as it is now.
  std::string indexUnreadableNow() const;

  const std::filesystem::path dir_;
  const std::filesystem::path index_;
  const std::filesystem::path journal_;
  std::mutex readMutex_;      // one load at a time; taken before changeMutex_
  // One journal append or fold at a time, so a fold never empties a line it did not take in.
  mutable std::mutex changeMutex_;
  mutable std::uint64_t seq_ = 0;           // the last journal line's; guarded by changeMutex_
  mutable std::uint64_t journalBytes_ = 0;  // what the journal holds; guarded by changeMutex_
  mutable std::size_t journalLines_ = 0;    // lines since the last fold; guarded by changeMutex_
  mutable bool journalCut_ = false;  // a failed append may have left part of a line past journalBytes_
  mutable std::uint64_t foldedSeq_ = 0;     // written into the index; guarded by mutex_
  mutable std::mutex mutex_;  // leaf: guards records_ and unreadable_
  std::vector<Record> records_;
  std::vector<nlohmann::json> foreign_;  // elements not understood: written back as they were
  RemovalRecord removing_;
  mutable std::string unreadable_;  // set by a write that finds the index unreadable
  mutable StateWriter writer_;  // last: finishes its writes before the records go
};

}  // namespace qm
