#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "runtime/agent_event_store.h"

namespace qm {

// Durable agent event store: one file per session under <data dir>/agent-events, named by the
// SHA-256 of the session id, one checksummed batch envelope per line. A journal that fails
// validation is refused, never repaired; only a torn last line (a crash mid-append) is ignored
// on read and cut before the next append.
class JsonlAgentEventStore : public runtime::AgentEventStore {
 public:
  static constexpr std::uint64_t kMaxLineBytes = std::uint64_t{16} << 20;

  // One batch line is refused beyond `maxLineBytes`, on write and on read.
  explicit JsonlAgentEventStore(std::filesystem::path dataDir, std::uint64_t maxLineBytes = kMaxLineBytes);
  ~JsonlAgentEventStore() override;
  JsonlAgentEventStore(const JsonlAgentEventStore&) = delete;
  JsonlAgentEventStore& operator=(const JsonlAgentEventStore&) = delete;

  std::filesystem::path journalPath(const std::string& sessionId) const;

  // Reads and validates the whole file.
  std::vector<runtime::AgentEvent> load(const std::string& sessionId,
                                        std::uint64_t afterSequence) const override;
  // Reads from the batch that holds the page's first event, by an index of the batches kept
  // while reading and appending; the whole file only when it changed behind our back.
  std::vector<runtime::AgentEvent> loadPage(const std::string& sessionId, std::uint64_t afterSequence,
                                            std::uint64_t limit) const override;
  // An empty batch returns at once, without checking anything but the session id. Returns only
  // once the batch is on disk.
  std::vector<runtime::AgentEvent> append(const std::string& sessionId,
                                          std::uint64_t expectedLastSequence,
                                          std::vector<runtime::AgentEvent> events) override;
  bool removeSession(const std::string& sessionId) override;
  std::vector<std::string> unownedSessions(const std::set<std::string>& kept) const override;

 private:
  struct ReadResult {
    std::vector<runtime::AgentEvent> events;
    std::uint64_t validBytes = 0;  // just past the last line feed
    bool tornTail = false;         // bytes follow the last line feed
    std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;  // first sequence, line offset
  };

  // What the last full read or append of a session established, so that an append to an
  // unchanged file need not read it again.
  struct KnownFile {
    pf::FileStamp stamp;
    std::uint64_t lastSequence = 0;
    std::uint64_t validBytes = 0;
    bool tornTail = false;
    std::string tail;  // the file's last bytes, a cheap check against same-size edits
    std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;  // first sequence, line offset
  };

  ReadResult readLocked(const std::string& sessionId) const;
  // The known state of an existing file, from memory when the file is as we left it.
  KnownFile currentLocked(const std::string& sessionId, const std::filesystem::path& file,
                          const pf::FileStamp& stamp) const;
  bool tailMatches(const std::filesystem::path& file, const KnownFile& known) const;
  void rememberLocked(const std::string& sessionId, const std::filesystem::path& file,
                      KnownFile known) const;

  std::filesystem::path root_;
  const std::uint64_t maxLineBytes_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, KnownFile> known_;
};

}  // namespace qm
