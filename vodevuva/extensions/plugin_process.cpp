// One plug-in child: its start, its pipes, its standard error in the log, and the
// JSON-RPC exchange with it.
#include "extensions/plugin_host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "extensions/plugin_starter.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "platform/own_folders.h"
#include "platform/process.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNotRunning = "process plugin is not running";
constexpr int kExitSettleMs = 2000;
constexpr const char* kTimedOut = "process plugin request timed out or disconnected";
constexpr const char* kCancelled = "process plugin request cancelled";

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

}  // namespace

// ---- one plug-in process ----

ProcessPluginHost::PluginProcess::PluginProcess(std::string commandText, std::vector<std::string> arguments,
                                                fs::path folder, std::vector<std::string> environment,
                                                NotificationBounds bounds)
    : command(std::move(commandText)), args(std::move(arguments)), cwd(std::move(folder)),
      environment_(std::move(environment)), bounds_(bounds) {}

ProcessPluginHost::PluginProcess::~PluginProcess() { stop(0); }

namespace {

// A plug-in's standard error in the core's log: enough to see what it says, never enough to
// fill the disk or drown the core's own lines.
constexpr double kStderrLinesPerSecond = 10;
constexpr double kStderrBurstLines = 100;
constexpr std::size_t kStderrLineBytes = 300;

}  // namespace

void ProcessPluginHost::PluginProcess::relayStderr(int fd) {
  using Seconds = std::chrono::duration<double>;
  const std::string tag = "[plugin-v2] " + logQuote(stderrTag) + " stderr: ";
  double tokens = kStderrBurstLines;
  auto refilled = Clock::now();
  std::uint64_t dropped = 0;
  std::string pending;
  bool overLong = false;
  auto emit = [&](const std::string& line) {
    const auto now = Clock::now();
    tokens = std::min(kStderrBurstLines, tokens + Seconds(now - refilled).count() * kStderrLinesPerSecond);
    refilled = now;
    if (tokens < 1) {
      ++dropped;
      return;
    }
    tokens -= 1;
    if (dropped > 0) {
      logLine(LogLevel::Warn, tag + std::to_string(dropped) + " lines dropped (more than the log takes)");
      dropped = 0;
    }
    logLine(LogLevel::Info, tag + logQuote(line, kStderrLineBytes));
  };
  char buffer[8192];
  // Once told to stop, what is already written is still read, within a bound: a writer outside
  // the plug-in's tree could keep the stream going for ever.
  std::size_t afterStop = 0;
  constexpr std::size_t kReadAfterStop = std::size_t{1} << 20;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    const bool stopping = stopRelay_.load();
    if (p.revents == 0) {
      if (stopping) break;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (stopping) break;
      continue;
    }
    if (n <= 0) break;
    if (stopping && (afterStop += static_cast<std::size_t>(n)) > kReadAfterStop) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        emit(pending);
        pending.clear();
        overLong = false;
      } else if (!overLong) {
        pending.push_back(buffer[i]);
        // The rest of a line past what is shown is passed over as it comes.
        if (pending.size() > kStderrLineBytes + 8) overLong = true;
      }
    }
  }
  if (!pending.empty()) emit(pending);
  if (dropped > 0) logLine(LogLevel::Warn, tag + std::to_string(dropped) + " lines dropped (more than the log takes)");
  ::close(fd);
}

void ProcessPluginHost::PluginProcess::endStderrRelay() {
  if (!stderrRelay_.joinable()) return;
  stopRelay_ = true;
  stderrRelay_.join();
  stopRelay_ = false;
}

void ProcessPluginHost::PluginProcess::start(Starter& starter) {
  pf::ignoreSigpipe();
  std::lock_guard requestLock(requestMutex_);
  if (running()) return;
  // The app's folder where it lies now, so that a folder on the way renamed since the start never
  // has the plug-in started from what was planted at its old name.
  const std::filesystem::path folder = pf::pathNow(cwd);
  if (folder.empty()) throw std::runtime_error("cannot start process plugin: its folder " + cwd.string() + " is gone");
  pf::SpawnRequest spawn;
  spawn.argv.push_back(pf::pathNow(command).string());
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = environment_;
  spawn.replaceEnv = true;
  spawn.cwd = folder.string();
  spawn.pipeStdin = true;
  // What the plug-in starts goes with it, also in sessions of its own.
  spawn.superviseTree = true;
  auto child = std::make_unique<pf::ChildProcess>();
  pf::ChildProcess::Start outcome = pf::ChildProcess::Start::SpawnFailed;
  int error = 0;
  starter.run([&] { outcome = child->start(spawn, &error); });
  if (outcome == pf::ChildProcess::Start::PipeFailed) throw std::runtime_error("cannot create process plugin pipes");
  if (outcome != pf::ChildProcess::Start::Started)
    throw std::runtime_error("cannot start process plugin (error " + std::to_string(error) + ": " +
                             std::strerror(error) + ")");
  endStderrRelay();
  const int stderrFd = child->takeStderr();
  if (stderrFd >= 0) {
    try {
      stderrRelay_ = std::thread([this, stderrFd] { relayStderr(stderrFd); });
    } catch (const std::exception&) {
      ::close(stderrFd);  // no relay: the plug-in's writes to standard error fail
    }
  }
  std::lock_guard lock(stateMutex_);
  child_ = std::move(child);
  buffer_.clear();
  discarding_ = false;
}

bool ProcessPluginHost::PluginProcess::childExited() const {
  std::lock_guard lock(stateMutex_);
  return !child_ || child_->exited();
}

bool ProcessPluginHost::PluginProcess::running() const { return !childExited(); }

std::int64_t ProcessPluginHost::PluginProcess::pid() const {
  std::lock_guard lock(stateMutex_);
  return child_ ? child_->pid() : 0;
}

bool ProcessPluginHost::PluginProcess::writeAll(const std::string& bytes, Clock::time_point deadline,
                                                const Cancel& cancel) {
  const int fd = child_ ? child_->stdinFd() : -1;
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // A child that does not read its input: wait for room, but never past the deadline.
    const int wait = remainingMs(deadline);
    if (wait <= 0 || cancel()) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, std::min(wait, 50)) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

ProcessPluginHost::PluginProcess::Read ProcessPluginHost::PluginProcess::readLine(Clock::time_point deadline,
                                                                                   std::string* line,
                                                                                   const Cancel& cancel) {
  const int fd = child_ ? child_->stdoutFd() : -1;
  std::size_t searched = 0;  // bytes at the front of buffer_ known to hold no line feed
  while (true) {
    if (Clock::now() >= deadline) return Read::Timeout;
    if (cancel()) return Read::Cancelled;
    if (discarding_) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) {
        buffer_.clear();
      } else {
        buffer_.erase(0, end + 1);
        discarding_ = false;
      }
      searched = 0;
    }
    if (!discarding_) {
      const auto end = buffer_.find('\n', searched);
      searched = buffer_.size();
      if (end != std::string::npos) {
        line->assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return Read::Line;
      }
      if (buffer_.size() > kMaxPluginLineBytes) {
        // The rest of this line is dropped as it comes; the next line is read again.
        buffer_.clear();
        discarding_ = true;
        throw std::runtime_error("process plugin response exceeds 4 MiB");
      }
    }
    if (fd < 0) return Read::Gone;
    const int wait = remainingMs(deadline);
    if (wait < 1) return Read::Timeout;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, std::min(wait, 15));
    if (ready < 0 && errno != EINTR) return Read::Gone;
    if (ready > 0) {
      char chunk[8192];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // Every writer is gone: the child is ending. Give it a moment to be seen as ended, so
        // the next call finds the plug-in unavailable rather than a pipe with no reader.
        const auto settle = std::min(deadline, Clock::now() + std::chrono::milliseconds(kExitSettleMs));
        while (!childExited() && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Read::Gone;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      return Read::Gone;
    }
    // Nothing waits: a child that has ended is noticed here, though a grandchild may still
    // hold the pipe open.
    if (childExited()) return Read::Gone;
  }
}

json ProcessPluginHost::PluginProcess::request(const std::string& method, const json& params, int timeoutMs,
                                               const NotificationFn& onNotification, const std::atomic<bool>* cancel,
                                               bool outlivesCancel) {
  const Cancel cancelled{cancel, outlivesCancel ? nullptr : &callsCancelled_};
  std::vector<std::pair<std::string, json>> notifications;
  json result;
  std::exception_ptr failure;
  // Counted from the ask: callers queued behind one that never answers time out with their own
  // time, not one time-out after another.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock requestLock(requestMutex_, std::defer_lock);
    try {
      if (cancelled()) throw std::runtime_error(kCancelled);
      if (!requestMutex_.lockUnless(deadline, cancelled))
        throw std::runtime_error(cancelled() ? kCancelled : kTimedOut);
      requestLock = std::unique_lock(requestMutex_, std::adopt_lock);
      if (childExited()) throw std::runtime_error(kNotRunning);
      const std::string id = uuid4();
      const std::string text = json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n";
      if (!writeAll(text, deadline, cancelled))
        throw std::runtime_error(cancelled() ? kCancelled : "cannot write to process plugin");
      bool answered = false;
      std::string line;
      std::size_t noticeCount = 0;
      std::size_t noticeBytes = 0;
      while (!answered) {
        const Read got = readLine(deadline, &line, cancelled);
        if (got == Read::Cancelled) throw std::runtime_error(kCancelled);
        if (got != Read::Line) throw std::runtime_error(kTimedOut);
        json message;
        if (!parseJson(line, message)) throw std::runtime_error("process plugin emitted invalid JSON");
        if (!message.is_object())
          throw std::runtime_error(std::string("cannot use value() with ") + message.type_name());
        const auto idIt = message.find("id");
        if (idIt == message.end()) {
          const auto methodIt = message.find("method");
          if (methodIt != message.end()) {
            ++noticeCount;
            noticeBytes += line.size();
            if (noticeCount > bounds_.count || noticeBytes > bounds_.bytes)
              throw Misbehaving("process plugin sent more notifications than one request takes");
            std::string name = methodIt->get<std::string>();
            std::erase_if(notifications, [&](const auto& n) { return n.first == name; });
            notifications.emplace_back(std::move(name), message.value("params", json::object()));
          }
          continue;
        }
        if (idIt->get<std::string>() != id) continue;
        if (const auto error = message.find("error"); error != message.end())
          throw std::runtime_error(error->value("message", std::string("process plugin request failed")));
        result = message.value("result", json::object());
        answered = true;
      }
    } catch (const Misbehaving&) {
      // Nothing of a plug-in that broke the bounds is applied.
      notifications.clear();
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Outside the process lock, so a listener further on may ask this plug-in's status, or stop it.
  if (onNotification)
    for (const auto& [name, body] : notifications) onNotification(name, body);
  if (failure) std::rethrow_exception(failure);
  return result;
}

void ProcessPluginHost::PluginProcess::cancelCalls() {
  callsCancelled_ = true;
  requestMutex_.wakeWaiters();
}

void ProcessPluginHost::PluginProcess::stop(int graceMs, int killGraceMs) {
  std::lock_guard requestLock(requestMutex_);
  std::unique_ptr<pf::ChildProcess> child;
  {
    std::lock_guard lock(stateMutex_);
    child = std::move(child_);
  }
  buffer_.clear();
  discarding_ = false;
  if (!child) {
    endStderrRelay();
    return;
  }
  const auto discard = [](int, const char*, std::size_t) {};
  child->closeStdin();
  const bool left = child->waitExit(graceMs, discard);
  // The whole tree goes: a child that ignored end of input and everything it started.
  child->terminate(killGraceMs);
  if (!left) child->waitExit(1000, discard);
  child->reap();
  // Its last lines are read before the relay ends (the stream ends with the tree).
  endStderrRelay();
}

}  // namespace qm
