#include "foundation/state_file.h"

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
  if (ec || status.type() == std::filesystem::file_type::not_found) return result;  // Missing

  bool ok = false;
  std::string text;
  if (std::filesystem::is_regular_file(status)) text = pf::readTextFile(file, &ok);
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
  flush();
  group_.joinAll();
}

void StateWriter::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocked_) return;
    ++requested_;
    if (running_) return;  // the running drain sees the new request before it stops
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
  return stored_ >= target;
}

void StateWriter::block() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ = true;
  done_.notify_all();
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
      std::lock_guard<std::mutex> lock(mutex_);
      if (written_ >= requested_ || blocked_) {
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
    if (!ok)
      logLine(LogLevel::Error, "cannot write " + file_.string() + ": " + error +
                                   (commit_ ? "; the files not yet written stay as they were" : "; the old file stays"));
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    if (!ok) ++failures_;
    else stored_ = target;
    written_ = target;
    done_.notify_all();
  }
}

}  // namespace qm
