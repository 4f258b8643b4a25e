#include "foundation/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"

namespace qm {
namespace {

std::filesystem::path besideWithSuffix(const std::filesystem::path& file, const char* what) {
  return file.parent_path() / (file.filename().string() + "." + what + "-" + std::to_string(nowEpochMs()));
}

}  // namespace

StateFileRead readStateFile(const std::filesystem::path& file, const JsonLimits& limits) {
  StateFileRead result;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return result;  // Missing
  if (ec) {
    // A folder we may not search hides whether the file is there: that is no absence.
    result.status = StateFileStatus::Unreadable;
    result.detail = ec.message();
    logLine(LogLevel::Error, file.string() + " cannot be looked up (" + result.detail +
                                 "); it will not be written until it can be read");
    return result;
  }

  bool ok = false;
  std::string text;
  const bool regular = std::filesystem::is_regular_file(status);
  if (regular) text = pf::readTextFile(file, &ok);
  if (regular && !ok) {
    // A file we may not read (or whose read failed) is not damaged: set aside, it would be lost
    // for good once the rights are mended.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    result.status = StateFileStatus::Unreadable;
    result.detail = fd >= 0 ? "it cannot be read" : std::error_code(error, std::generic_category()).message();
    logLine(LogLevel::Error, file.string() + " cannot be read (" + result.detail +
                                 "); it is left as it is and will not be written until it can be read");
    return result;
  }
  if (ok) {
    JsonParseResult parsed = parseJson(text, result.document, limits);
    if (parsed) {
      result.status = StateFileStatus::Loaded;
      return result;
    }
    result.detail = parsed.message();
  } else {
    result.detail = "cannot be read";
  }
  result.document = nlohmann::json();
  const auto aside = besideWithSuffix(file, "damaged");
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    result.status = StateFileStatus::Unreadable;
    logLine(LogLevel::Error, file.string() + " is damaged (" + result.detail + ") and cannot be moved aside (" +
                                 ec.message() + "); it is left as it is and will not be written");
    return result;
  }
  result.status = StateFileStatus::SetAside;
  result.asidePath = aside;
  logLine(LogLevel::Warn, file.string() + " is damaged (" + result.detail + "); kept as " + aside.string() +
                              ", starting without it");
  return result;
}

std::filesystem::path copyStateFileAside(const std::filesystem::path& file) {
  bool ok = false;
  const std::string text = pf::readTextFile(file, &ok);
  if (!ok) return {};
  const auto aside = besideWithSuffix(file, "skipped");
  std::string error;
  if (!pf::writeFileAtomic(aside, text, 0600, &error)) {
    logLine(LogLevel::Error, "cannot keep a copy of " + file.string() + ": " + error);
    return {};
  }
  return aside;
}

std::string dumpStateJson(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

StateWriter::StateWriter(std::string name, std::filesystem::path file, Produce produce)
    : name_(std::move(name)), file_(std::move(file)), produce_(std::move(produce)) {
  write_ = [](const std::filesystem::path& f, std::string_view content, std::string* error) {
    return pf::writeFileAtomic(f, content, 0600, error);
  };
}

StateWriter::StateWriter(std::string name, std::filesystem::path file, Commit commit)
    : name_(std::move(name)), file_(std::move(file)), commit_(std::move(commit)) {}

StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  flush();
  group_.joinAll();
}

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

bool StateWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = requested_;
  done_.wait(lock, [&] { return written_ >= target || blocked_; });
  return !blocked_ && stored_ >= target;  // a blocked writer has kept nothing
}

void StateWriter::block() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
    done_.notify_all();
  }
  wake_.notify_all();
}

void StateWriter::unblock() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ = false;
}

void StateWriter::setRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  retryDelay_ = delay;
}

bool StateWriter::failing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_;
}

void StateWriter::setWriteFunction(WriteFn write) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_ = std::move(write);
}

std::uint64_t StateWriter::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::uint64_t StateWriter::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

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
          if (!blocked_ && (!asked || requested_ == written_)) ++requested_;
          continue;
        }
        running_ = false;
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
    written_ = target;
    done_.notify_all();
  }
}

}  // namespace qm
