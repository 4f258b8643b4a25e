/*
 * Reads the files stores keep their state in and writes them back in the background. openStateFile
 * sorts a path into missing, unreadable or open; readStateText takes its bytes within a bound, and
 * readStateFile parses them, setting a damaged file aside under another name. What cannot be read
 * is reported as unreadable and left in place, so that stores can refuse to write over it.
 * StateWriter counts requests, and a single drain turns them into writes that flush can wait for.
 * A process-wide table keeps the same read failure from being logged again and again.
 */
#include "foundation/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "platform/fd_io.h"
#include "platform/own_folders.h"

namespace qm {
namespace {

// The new name lies in the same folder, so a rename to it stays on one file system: a.json becomes
// a.json.damaged- followed by the epoch milliseconds.
std::filesystem::path besideWithSuffix(const std::filesystem::path& file, const char* what) {
  return file.parent_path() / (file.filename().string() + "." + what + "-" + std::to_string(nowEpochMs()));
}

}  // namespace

namespace {

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* kindText(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISLNK(mode)) return "it is a link";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISSOCK(mode)) return "it is a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  return "it is not a regular file";
}

// What was last said of each file that could not be read: a store reads it again at each change
// it refuses, and the log says it again only once what is wrong with it changes. Bounded: past the
// bound it starts over.
class UnreadableSaid {
 public:
  // True when the caller should log. try_emplace leaves an existing entry alone, so the old detail
  // is still there to compare with.
  bool first(const std::filesystem::path& file, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (said_.size() >= kKept) said_.clear();
    auto [at, added] = said_.try_emplace(file.string(), detail);
    if (!added && at->second == detail) return false;
    at->second = detail;
    return true;
  }
  // Called once the file opens or is missing, so that a later failure is logged even if its text
  // is the same as before.
  void forget(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!said_.empty()) said_.erase(file.string());
  }

 private:
  static constexpr std::size_t kKept = 1024;
  std::mutex mutex_;
  std::map<std::string, std::string> said_;
};

UnreadableSaid& unreadableSaid() {
  static UnreadableSaid said;
  return said;
}

// With `log` false the table is not touched either, so a quiet check does not swallow the line a
// later logged one would write.
StateText unreadable(const std::filesystem::path& file, std::string detail, bool log = true) {
  StateText result;
  result.status = StateFileStatus::Unreadable;
  result.detail = std::move(detail);
  if (log && unreadableSaid().first(file, result.detail))
    logLine(LogLevel::Error, file.string() + " cannot be read (" + result.detail +
                               "); it is left as it is and will not be written until it can be read");
  return result;
}

}  // namespace

StateFileOpen openStateFile(const std::filesystem::path& file, bool logUnreadable) {
  StateFileOpen result;
  // Closes the descriptor and moves `result` out, so each use must return at once.
  auto unreadableOpen = [&](std::string detail) {
    StateText said = unreadable(file, std::move(detail), logUnreadable);
    result.status = said.status;
    result.detail = std::move(said.detail);
    result.fd.reset(-1);
    return std::move(result);
  };
  // Never a link, never a wait on a FIFO's writer or a device, never inherited by a child; in
  // the core's own folders, through the folder held since the start.
  const pf::Reached at = pf::reach(file);
  result.fd.reset(::openat(at.fd(), at.rel(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!result.fd.valid()) {
    // Kept now, as the calls below may change errno.
    const int error = errno;
    if (error == ENOENT) {
      unreadableSaid().forget(file);
      return result;  // Missing
    }
    // O_NOFOLLOW gives ELOOP for a link in the last place, but too many links earlier in the path
    // give it too; only the look at the entry itself tells them apart.
    if (error == ELOOP) {
      struct stat st {};
      if (::fstatat(at.fd(), at.rel(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        const bool dangling = ::fstatat(at.fd(), at.rel(), &st, 0) != 0;
        return unreadableOpen(dangling ? "it is a link that leads nowhere" : "it is a link");
      }
    }
    return unreadableOpen(errnoText(error));
  }
  struct stat st {};
  // Asks the open descriptor, not the name, so the answer holds for the very file that will be
  // read. A FIFO opens without waiting and is refused here.
  if (::fstat(result.fd.get(), &st) != 0) return unreadableOpen(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return unreadableOpen(kindText(st.st_mode));
  result.size = static_cast<std::uint64_t>(st.st_size);
  result.status = StateFileStatus::Loaded;
  unreadableSaid().forget(file);
  return result;
}

// A file that is too large, or empty where that is not allowed, counts as damaged; a failed open
// or read does not, and such a file is never moved. With `moveDamaged` false a damaged file stays
// in place and is reported as Unreadable with `damaged` set.
StateText readStateText(const std::filesystem::path& file, std::size_t maxBytes, bool emptyIsDamaged,
                        bool moveDamaged, bool logUnreadable) {
  StateFileOpen opened = openStateFile(file, logUnreadable);
  StateText result;
  if (opened.status != StateFileStatus::Loaded) {
    result.status = opened.status;
    result.detail = std::move(opened.detail);
    return result;
  }
  const int fd = opened.fd.get();
  const std::uint64_t size = opened.size;
  // Clears the text first, so no partial content leaves with a damaged result.
  auto aside = [&](std::string why) {
    result.text.clear();
    result.detail = std::move(why);
    result.damaged = true;
    result.status = moveDamaged ? setStateFileAside(file, result.detail, &result.asidePath) : StateFileStatus::Unreadable;
    return std::move(result);
  };
  result.oversized = size > maxBytes;
  if (result.oversized)
    return aside("it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
                 " a state file may hold");
  // Read straight into the text, sized once as the file was opened; one that grew since is
  // taken on piece by piece, still within the bound.
  const std::size_t room = std::max(maxBytes, maxBytes + 1);  // a byte past the bound tells a file that passed it
  std::size_t got = 0;
  // The spare byte lets the end be seen without growing: a 100-byte file gets 101, the first read
  // can fill 100 and the next returns 0. If `maxBytes` is the largest size_t, adding 1 wraps to 0
  // and the max above keeps the bound itself.
  result.text.resize(std::min(static_cast<std::size_t>(size) + 1, room));
  for (;;) {
    // Within the bound there is always at least one more byte of room, so read is not asked for
    // zero bytes, whose answer of 0 would pass for the end of the file.
    if (got == result.text.size()) result.text.resize(std::min(got + 65536, room));
    const ssize_t n = ::read(fd, result.text.data() + got, result.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Returns a fresh result, so the part already read is dropped.
    if (n < 0) return unreadable(file, errnoText(errno), logUnreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > maxBytes) {
      result.oversized = true;
      return aside("it grew past the " + std::to_string(maxBytes) + " bytes a state file may hold");
    }
  }
  result.text.resize(got);
  if (result.text.empty() && emptyIsDamaged) return aside("it is empty");
  result.status = StateFileStatus::Loaded;
  return result;
}

// An empty string means the file can be opened or is missing; either way nothing stands against
// writing it.
std::string stateFileUnreadableNow(const std::filesystem::path& file) {
  const StateFileOpen now = openStateFile(file);
  return now.status == StateFileStatus::Unreadable ? stateFileRefusal(file, now.detail) : std::string();
}

// An empty `refusal` means the last read went well: an absolute path is then opened again to see
// that it still can be, and a relative one is taken as writable. Otherwise `readAgain` must load
// the file anew and return an empty string on success. `still` may be null and is set only when
// the answer is false.
bool stateFileWritable(const std::filesystem::path& file, const std::string& refusal,
                       const std::function<std::string()>& readAgain, std::string* still) {
  if (refusal.empty()) {
    std::string now = file.is_absolute() ? stateFileUnreadableNow(file) : std::string();
    if (now.empty()) return true;
    if (still) *still = std::move(now);
    return false;
  }
  std::string now = readAgain();  // mended by now, perhaps; nothing was written meanwhile
  if (now.empty()) {
    logLine(LogLevel::Info, file.string() + " can be read again");
    return true;
  }
  if (still) *still = std::move(now);
  return false;
}

// If the move fails the answer is Unreadable rather than SetAside, so the caller does not start
// afresh and write over the damaged content.
StateFileStatus setStateFileAside(const std::filesystem::path& file, const std::string& why,
                                  std::filesystem::path* asidePath) {
  std::string error;
  const auto aside = moveStateFileAside(file, "damaged", &error);
  if (aside.empty()) {
    logLine(LogLevel::Error, file.string() + " is damaged (" + why + ") and cannot be moved aside (" + error +
                                 "); it is left as it is and will not be written");
    return StateFileStatus::Unreadable;
  }
  if (asidePath) *asidePath = aside;
  logLine(LogLevel::Warn, file.string() + " is damaged (" + why + "); kept as " + aside.string() +
                              ", starting without it");
  return StateFileStatus::SetAside;
}

// Missing is reported only when the name itself does not exist, so a store does not take a folder
// it cannot reach for a new, empty one.
StateFolder inspectStateFolder(const std::filesystem::path& dir, bool logUnreadable) {
  StateFolder result;
  const pf::Reached at = pf::reach(dir);
  struct stat st {};
  if (::fstatat(at.fd(), at.rel(), &st, 0) != 0) {
    const int error = errno;
    struct stat named {};
    // The first look follows links, so ENOENT may also come from a link whose target is gone; the
    // second looks at the name itself.
    if (error == ENOENT && ::fstatat(at.fd(), at.rel(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return result;  // Missing
    result.status = StateFileStatus::Unreadable;
    // A link to a folder on a disk not mounted yet: what it held is still there, elsewhere.
    result.detail = error == ENOENT ? "it is a link that leads nowhere" : errnoText(error);
  } else if (!S_ISDIR(st.st_mode)) {
    result.status = StateFileStatus::Unreadable;
    result.detail = "it is not a folder";
  } else {
    // Opening proves that the folder can be listed; the access check after it, made for the
    // effective user, covers reaching the files in it.
    const int fd = ::openat(at.fd(), at.rel(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      result.status = StateFileStatus::Unreadable;
      result.detail = errnoText(errno);
    } else {
      ::close(fd);
      // Listing is not enough: its files are opened by name.
      if (::faccessat(at.fd(), at.rel(), R_OK | X_OK, AT_EACCESS) != 0) {
        result.status = StateFileStatus::Unreadable;
        result.detail = errnoText(errno);
      } else {
        result.status = StateFileStatus::Loaded;
      }
    }
  }
  if (result.status == StateFileStatus::Unreadable && logUnreadable)
    logLine(LogLevel::Error, "store folder " + dir.string() + " cannot be read (" + result.detail +
                                 "); nothing in it is written or removed until it can be read");
  return result;
}

// The text is never empty, and stateFileUnreadableNow and stateFileWritable rely on that: to them
// an empty string means no refusal.
std::string stateFileRefusal(const std::filesystem::path& file, const std::string& detail) {
  return "无法读取 " + file.string() + "（" + detail + "）。为免覆盖其中的内容，在能读取之前不保存任何更改；请检查后重试。";
}

StateFileRead readStateFile(const std::filesystem::path& file, const JsonLimits& limits) {
  StateFileRead result;
  StateText read = readStateText(file, limits.maxBytes);
  result.status = read.status;
  result.detail = std::move(read.detail);
  result.asidePath = std::move(read.asidePath);
  if (read.status != StateFileStatus::Loaded) return result;
  JsonParseResult parsed = parseJson(read.text, result.document, limits);
  read.text = std::string();
  if (parsed) return result;
  // A failed parse hands back a null document, not whatever part was built.
  result.document = nlohmann::json();
  result.detail = parsed.message();
  // Not read to its end is not damaged: it stays where it is.
  result.status = parsed.fault == JsonFault::Stopped ? StateFileStatus::Unreadable
                                                     : setStateFileAside(file, result.detail, &result.asidePath);
  return result;
}

// Uses lstat, so a link is described itself and not its target. When the look fails the result is
// returned as constructed, whatever the reason.
FileSeen lookAtFile(const std::filesystem::path& file) {
  FileSeen seen;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return seen;
  seen.there = true;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds go into one number: 5 s and 20 ns give 5000000020. Widening before the
  // multiplication keeps it in 64 bits.
  seen.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  seen.ctimeNs = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return seen;
}

// Returns an empty path on failure, with the reason in `error` unless that is null.
std::filesystem::path moveStateFileAside(const std::filesystem::path& file, const char* what, std::string* error) {
  const auto aside = besideWithSuffix(file, what);
  const pf::Reached from = pf::reach(file);
  const pf::Reached to = pf::reach(aside);
  if (::renameat(from.fd(), from.rel(), to.fd(), to.rel()) != 0) {
    if (error) *error = errnoText(errno);
    return {};
  }
  return aside;
}

// An empty file is copied too, since `emptyIsDamaged` is false. The copy is written with access
// for the owner alone, and an empty path means there is none.
std::filesystem::path copyStateFileAside(const std::filesystem::path& file, const char* what) {
  StateText read = readStateText(file, kStateFileMaxBytes, false);
  if (read.status != StateFileStatus::Loaded) return {};
  const auto aside = besideWithSuffix(file, what);
  std::string error;
  if (!pf::writeFileAtomic(aside, read.text, 0600, &error)) {
    logLine(LogLevel::Error, "cannot keep a copy of " + file.string() + ": " + error);
    return {};
  }
  return aside;
}

// Invalid UTF-8 is replaced instead of making dump throw, so one bad string does not keep the
// whole document from being saved.
std::string dumpStateJson(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StateWriter::StateWriter(std::string name, std::filesystem::path file, Produce produce)
    : name_(std::move(name)), file_(std::move(file)), produce_(std::move(produce)) {
  write_ = [](const std::filesystem::path& f, std::string_view content, std::string* error) {
    return pf::writeFileAtomic(f, content, 0600, error);
  };
}

// Here `commit` does the writing itself, and a function given to setWriteFunction is not used.
StateWriter::StateWriter(std::string name, std::filesystem::path file, Commit commit)
    : name_(std::move(name)), file_(std::move(file)), commit_(std::move(commit)) {}

// stopping_ wakes a drain out of its retry pause for one last try. flush may return before that
// try, so the join is what waits for it; the thread uses these members until then.
StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  flush();
  group_.joinAll();
}

// Only counts the change, so many requests cost few writes: if 5, 6 and 7 arrive while 4 is being
// written, the next write covers all three. running_ is changed under the same mutex, so a request
// is either seen by the running drain or starts a new one. While blocked, requests are not
// counted.
void StateWriter::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocked_) return;
    ++requested_;
    if (running_) {
      wake_.notify_all();  // a drain waiting to retry writes now
      return;              // the running drain sees the new request before it stops
    }
    running_ = true;
  }
  try {
    group_.start(name_, [this] { drain(); });
  } catch (...) {
    // No thread to be had: write on the caller's thread rather than not at all.
    drain();
  }
}

// Waits for the requests counted so far, not for later ones. written_ tells that they were tried
// and stored_ that they reached the disk: with target 7, a failed write leaves written_ at 7 and
// stored_ lower, and the answer is false.
bool StateWriter::flush(std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = requested_;
  done_.wait(lock, [&] { return written_ >= target || blocked_; });
  if (!blocked_ && stored_ >= target) return true;
  // Every write since the target was counted failed, the last one for this reason.
  if (error) *error = blocked_ ? std::string() : lastError_;
  return false;  // a blocked writer has kept nothing
}

// Both conditions are signalled: done_ frees callers in flush, wake_ ends a retry pause. A write
// already under way is not stopped.
void StateWriter::block() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
    done_.notify_all();
  }
  wake_.notify_all();
}

// Requests made while blocked are not made up for; a new request is needed to write those changes.
void StateWriter::unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ = false;
}

// A pause already begun keeps its old length. Zero or less turns the retries off.
void StateWriter::setRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  retryDelay_ = delay;
}

bool StateWriter::failing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_;
}

std::string StateWriter::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

// A write under way keeps the function it copied; the next one takes the new.
void StateWriter::setWriteFunction(WriteFn write) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_ = std::move(write);
}

// Counts attempts, failed ones included.
std::uint64_t StateWriter::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::uint64_t StateWriter::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

// Runs until all requests are tried and no retry is due. The mutex is released while the state is
// produced and written, so request does not wait for the disk.
void StateWriter::drain() {
  for (;;) {
    std::uint64_t target;
    WriteFn write;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (written_ >= requested_ || blocked_) {
        // A write that failed is tried again after a pause, and once more when the writer goes,
        // so that a change kept in memory reaches the disk once there is room.
        if (failing_ && !blocked_ && retryDelay_.count() > 0 && !lastTried_) {
          const bool asked = wake_.wait_for(lock, retryDelay_, [&] { return requested_ > written_ || stopping_ || blocked_; });
          if (stopping_) lastTried_ = true;
          // A retry is made to look like a new request: with both counts at 7, requested_ becomes
          // 8. A real request during the pause has already raised it and is not counted twice.
          if (!blocked_ && (!asked || requested_ == written_)) ++requested_;
          continue;
        }
        running_ = false;
        // When blocked, this gives up the requests still waiting; stored_ stays, so they do not
        // pass for saved.
        written_ = requested_;
        done_.notify_all();
        return;
      }
      target = requested_;
      write = write_;
    }
    // The state is taken after the request was counted, so it holds every change the request
    // stood for.
    bool ok = false;
    std::string error;
    try {
      if (commit_) {
        ok = commit_(&error);
      } else {
        const std::string content = produce_();
        ok = write(file_, content, &error);
      }
    } catch (const std::exception& e) {
      // An exception while producing or writing counts as a failed write and is retried like one.
      error = describe(e);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Retries that fail the same way are not logged again.
    if (!ok && (!failing_ || error != lastError_))
      logLine(LogLevel::Error, "cannot write " + file_.string() + ": " + error +
                                   (commit_ ? "; the files not yet written stay as they were" : "; the old file stays"));
    if (ok && failing_) logLine(LogLevel::Info, file_.string() + " written again after failed writes");
    lastError_ = ok ? std::string() : error;
    ++writes_;
    failing_ = !ok;
    if (!ok) ++failures_;
    else stored_ = target;
    // Moves on after a failure too, or flush would wait for as long as the disk refuses.
    written_ = target;
    done_.notify_all();
  }
}

}  // namespace qm
