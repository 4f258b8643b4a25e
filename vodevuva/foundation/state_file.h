#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/json_parse.h"
#include "foundation/thread_group.h"
#include "platform/fd_io.h"

// The one door to the core's state files (the stores' JSON files, the registries, the settings
// and model properties): read once at start-up, rewritten after changes.
namespace qm {

enum class StateFileStatus {
  Missing,     // no file: start empty
  Loaded,      // `document` (or `text`) holds what was read
  SetAside,    // damaged: renamed to `asidePath` and kept; start empty
  Unreadable,  // cannot be read (left in place), or damaged and could not be moved: it must not be overwritten
};

// No state file of ours grows past this; a bigger one is read no further than its size.
inline constexpr std::size_t kStateFileMaxBytes = std::size_t{64} << 20;

struct StateText {
  StateFileStatus status = StateFileStatus::Missing;
  std::string text;
  std::filesystem::path asidePath;
  std::string detail;  // why it was set aside or cannot be read, for the log and the caller
  bool oversized = false;  // it holds more than the bound: left unread
  bool damaged = false;    // damaged: set aside, or, by a report, left where it is
};

// Reads a state file whole. Only a regular file is opened, without following a link and without
// blocking (a FIFO, a device, a folder or a link is Unreadable and left as it is); its size is
// checked before it is read, and one past `maxBytes` is set aside unread. A file that cannot be
// opened for another reason than its absence (rights, a folder on the way that cannot be
// searched) is Unreadable too. With `emptyIsDamaged` a file of 0 bytes is set aside: our writers
// never leave one. Without `moveDamaged` (a report that writes nothing) a damaged file is only
// Unreadable. Without `logUnreadable` (a file polled again and again, whose reader reports it
// once itself) nothing goes to the log.
StateText readStateText(const std::filesystem::path& file, std::size_t maxBytes = kStateFileMaxBytes,
                        bool emptyIsDamaged = true, bool moveDamaged = true, bool logUnreadable = true);

// Opens a state file for a reader that reads it its own way (a stream, ranges of a journal) with
// the checks of readStateText short of reading: Missing, Loaded (a regular file: `fd` open, `size`
// as it was opened) or Unreadable (logged, left in place). Any bound on the size is the caller's.
struct StateFileOpen {
  StateFileStatus status = StateFileStatus::Missing;
  pf::fdio::UniqueFd fd;
  std::uint64_t size = 0;
  std::string detail;
};
StateFileOpen openStateFile(const std::filesystem::path& file, bool logUnreadable = true);

// Moves a damaged state file beside itself ("<name>.damaged-<ms>") and says so on the log:
// SetAside with the new name, or Unreadable when it could not be moved (it stays, unwritten).
StateFileStatus setStateFileAside(const std::filesystem::path& file, const std::string& why,
                                  std::filesystem::path* aside = nullptr);

// What a store folder is: Missing (nothing at its name: it is made when first written), Loaded
// (a folder that can be listed) or Unreadable (a dangling link, a file, a folder that cannot be
// listed or searched): never empty. A link to a folder is followed. Unreadable is logged unless
// `logUnreadable` is false (a watcher's poll, which says it itself when it changes).
struct StateFolder {
  StateFileStatus status = StateFileStatus::Missing;
  std::string detail;
};
StateFolder inspectStateFolder(const std::filesystem::path& dir, bool logUnreadable = true);

// A file as its metadata shows it (a link not followed): what was read of it while it was so need
// not be read again until it changes.
struct FileSeen {
  bool there = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileSeen&) const = default;
};
FileSeen lookAtFile(const std::filesystem::path& file);

// The refusal of a change while `file` cannot be read: it names the file and why.
std::string stateFileRefusal(const std::filesystem::path& file, const std::string& detail);

// The refusal of a write over `file` as it is now: empty when it is missing or a regular file
// that opens for reading; else stateFileRefusal naming why. The door every writer of the
// settings, the credential and the stores passes at each change, not only at start.
std::string stateFileUnreadableNow(const std::filesystem::path& file);

// The rule while a state file cannot be read: every change that would write it is refused with
// `refusal` (from stateFileRefusal; empty while it can be read). Each change first reads it again
// with `readAgain`, which answers the refusal that still holds, empty once it can be read; that
// is said on the log, naming `file`. While nothing is refused, `file` is looked at as it is now
// (stateFileUnreadableNow): one made unreadable since the last read is not written over either.
// A store folder named by words rather than a path is not looked at. True when the change may
// write; else `still` gets the text.
bool stateFileWritable(const std::filesystem::path& file, const std::string& refusal,
                       const std::function<std::string()>& readAgain, std::string* still);

struct StateFileRead {
  StateFileStatus status = StateFileStatus::Missing;
  nlohmann::json document;
  std::filesystem::path asidePath;
  std::string detail;  // why it was set aside, for the log
};

// Reads (through readStateText) and parses the file. A file that exists but cannot be read or
// parsed is never treated as empty (the next write would destroy it): one that cannot be parsed
// is renamed to "<name>.damaged-<ms>", one that cannot be read is left where it is (Unreadable);
// both are reported on the log.
StateFileRead readStateFile(const std::filesystem::path& file, const JsonLimits& limits = {});

// Keeps a copy of the file beside it ("<name>.<what>-<ms>", by default "skipped": before a rewrite
// that will leave out elements that could not be loaded). Returns the copy's path, empty when none
// was made.
std::filesystem::path copyStateFileAside(const std::filesystem::path& file, const char* what = "skipped");
// Moves the file beside itself as "<name>.<what>-<ms>": the new name, empty (with `error`) when it
// could not be moved.
std::filesystem::path moveStateFileAside(const std::filesystem::path& file, const char* what, std::string* error);

// The one writer of a state file. `request` records that the state changed and returns at once;
// the writer thread then takes the newest state from `produce` and replaces the file atomically
// (mode 0600). Requests that arrive while a write runs are served by one more write, so a burst
// of changes costs few writes, and an older state never lands after a newer one. A failed write
// leaves the old file and is logged; the next request writes again.
class StateWriter {
 public:
  using Produce = std::function<std::string()>;
  using WriteFn = std::function<bool(const std::filesystem::path&, std::string_view, std::string* error)>;
  // Writes the newest state itself, as several files; true once all of it is on disk.
  using Commit = std::function<bool(std::string* error)>;

  StateWriter(std::string name, std::filesystem::path file, Produce produce);
  // `file` only names the state on the log.
  StateWriter(std::string name, std::filesystem::path file, Commit commit);
  // Writes what is still pending, then joins the writer thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  void request();
  // Returns once the state as of this call has been written (or the write failed); false when
  // no write holding it succeeded, with the system's reason that write failed in `error` (taken
  // then: a later write may clear lastError()).
  bool flush(std::string* error = nullptr);
  // From now on nothing is written: the file on disk holds data that could not be read and
  // could not be moved aside.
  void block();
  // Writes are taken again: what blocked them can be read now.
  void unblock();
  // Replaces the file write, for tests that need a write to fail.
  void setWriteFunction(WriteFn write);
  // With a delay, a failed write is tried again after it (until one succeeds) and once more
  // when the writer goes; without (the default), only the next request writes again.
  void setRetryDelay(std::chrono::milliseconds delay);
  // The last write failed: the state on disk is older than the one in memory.
  bool failing() const;
  // The system's reason the last write failed (naming the file); empty after a good one.
  std::string lastError() const;

  std::uint64_t writes() const;    // write attempts so far
  std::uint64_t failures() const;  // failed ones

 private:
  void drain();

  const std::string name_;
  const std::filesystem::path file_;
  const Produce produce_;
  const Commit commit_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable wake_;  // a retrying drain waits on it
  WriteFn write_;
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;  // requests covered by a finished write
  std::uint64_t stored_ = 0;   // requests covered by a successful write
  std::uint64_t writes_ = 0;
  std::uint64_t failures_ = 0;
  bool running_ = false;
  bool blocked_ = false;
  bool failing_ = false;
  bool stopping_ = false;
  bool lastTried_ = false;  // the write at the writer's end was tried
  std::chrono::milliseconds retryDelay_{0};
  std::string lastError_;
  ThreadGroup group_{1};  // last: joined before the rest goes
};

// Compact JSON as the state files hold it; text that is not valid UTF-8 is written with U+FFFD
// in its place rather than making the whole store unwritable.
std::string dumpStateJson(const nlohmann::json& document);

}  // namespace qm
