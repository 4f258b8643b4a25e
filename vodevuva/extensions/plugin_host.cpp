#include "extensions/plugin_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>

#include "apps/app_installer.h"
#include "apps/manifest.h"
#include "foundation/ids.h"
#include "foundation/json_parse.h"
#include "foundation/log.h"
#include "foundation/starter_thread.h"
#include "foundation/state_file.h"
#include "foundation/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "workspace/capabilities_terminal.h"

namespace qm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNotRunning = "process plugin is not running";
constexpr int kExitSettleMs = 2000;
constexpr const char* kTimedOut = "process plugin request timed out or disconnected";
constexpr const char* kCancelled = "process plugin request cancelled";
// A plug-in removed at once, or at the core's stop: what its leaving on end of input and the
// end of its tree may take after its shutdown, so a stop stays well inside its 2 s.
constexpr int kHurriedGraceMs = 200;
constexpr int kHurriedKillMs = 300;

json objectSchema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

std::string normalizedEffect(const std::string& text) {
  static const std::set<std::string> kKnown = {"READ_ONLY", "WRITE", "EXTERNAL_SIDE_EFFECT", "UNKNOWN"};
  return kKnown.count(text) ? text : "UNKNOWN";
}

std::string normalizedSourceType(const std::string& text) {
  static const std::set<std::string> kKnown = {"NATIVE", "MCP", "GAME", "PROCESS_PLUGIN"};
  return kKnown.count(text) ? text : "PROCESS_PLUGIN";
}

json invocationError(const std::string& message, const char* code) { return json{{"error", message}, {"code", code}}; }

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Handshakes of one scan that run at once.
constexpr std::size_t kMaxParallelStarts = 8;

// At most this many words of an entry point are taken for files of the package.
constexpr std::size_t kMaxEntryWords = 8;

// The files of the package folder that the manifest's entry point names (its command and
// arguments, read as paths inside the folder), whether they exist yet or not. Never throws.
std::vector<fs::path> entryPointFiles(const fs::path& folder, const json& manifest) {
  std::vector<fs::path> out;
  if (!manifest.is_object()) return out;
  const auto entry = manifest.find("entrypoint");
  if (entry == manifest.end() || !entry->is_object()) return out;
  std::vector<std::string> words;
  if (const auto c = entry->find("command"); c != entry->end() && c->is_string()) words.push_back(c->get<std::string>());
  if (const auto a = entry->find("args"); a != entry->end()) {
    if (a->is_string()) {
      words.push_back(a->get<std::string>());
    } else if (a->is_structured()) {
      for (const json& w : *a)
        if (w.is_string() && words.size() < kMaxEntryWords) words.push_back(w.get<std::string>());
    }
  }
  for (const std::string& word : words) {
    if (word.empty() || word.size() > 1024 || word.find('\0') != std::string::npos) continue;
    const fs::path relative = fs::path(word).lexically_normal();
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") continue;
    out.push_back(folder / relative);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// "path:size:ticks", or "path:-" for a file that cannot be looked at.
std::string fileEntry(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return file.string() + ":-";
  const auto size = fs::file_size(file, ec);
  if (ec) return file.string() + ":-";
  const std::string ticks = fileTimeTicks(file, ec);
  if (ec) return file.string() + ":-";
  return file.string() + ":" + std::to_string(size) + ":" + ticks;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (const auto& [name, value] : allowlistedChildEnvironment()) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::string safeError(const std::exception& e) {
  const char* what = e.what();
  std::string text = what ? what : "plugin error";
  if (text.size() > 512) text.resize(512);
  return text;
}

std::string resolveNodeCommand(const std::string& command) {
  const std::string lower = lowerAscii(command);
  if (lower != "node" && lower != "node.exe") return command;
  for (const char* name : {"node", "nodejs"}) {
    std::string found = pf::findProgram(name);
    if (!found.empty()) return found;
  }
  return command;
}

// ---- the starter thread ----

class ProcessPluginHost::Starter : public StarterThread {
 public:
  Starter() : StarterThread("plugin-starter") {}
};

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
  pf::SpawnRequest spawn;
  spawn.argv.push_back(command);
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = environment_;
  spawn.replaceEnv = true;
  spawn.cwd = cwd.string();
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

// ---- the host ----

ProcessPluginHost::ProcessPluginHost(CapabilityRegistry& registry, fs::path appsDirectory, ProcessPluginOptions options)
    : registry_(registry),
      appsDirectory_(std::move(appsDirectory)),
      options_(options),
      starter_(std::make_unique<Starter>()),
      watcher_("plugin-watch", options.pollInterval) {}

ProcessPluginHost::~ProcessPluginHost() { stop(); }

ProcessPluginHost::NotificationFn ProcessPluginHost::forwarder(const std::weak_ptr<LoadedPlugin>& plugin) {
  return [this, plugin](const std::string& method, const json& params) {
    if (auto strong = plugin.lock()) onNotification(strong, method, params);
  };
}

void ProcessPluginHost::replaceCatalog(const std::shared_ptr<LoadedPlugin>& plugin, const json& capabilities,
                                       const json& extensionList) {
  std::vector<CapabilityDef> defs;
  if (capabilities.is_array()) {
    for (const json& entry : capabilities) {
      if (!entry.is_object()) continue;
      const std::string name = entry.value("name", std::string());
      if (name.empty()) continue;
      CapabilityDef def;
      def.name = name;
      def.displayName = entry.value("displayName", name);
      def.description = entry.value("description", std::string());
      if (const auto it = entry.find("descriptions"); it != entry.end() && it->is_object())
        for (const auto& [lang, text] : it->items())
          if (text.is_string()) def.descriptions[lang] = text.get<std::string>();
      const auto params = entry.find("parameters");
      def.parameters = params != entry.end() && params->is_object() ? *params : objectSchema();
      const auto output = entry.find("outputSchema");
      def.outputSchema = output != entry.end() && output->is_object() ? *output : json::object();
      def.scope = entry.value("scope", std::string("DEVICE")) == "SHARED" ? CapabilityScope::SHARED : CapabilityScope::DEVICE;
      def.effect = enumFromName(normalizedEffect(entry.value("effect", std::string("UNKNOWN"))), CapabilityEffect::UNKNOWN);
      def.sourceType = normalizedSourceType(entry.value("sourceType", std::string("PROCESS_PLUGIN")));
      def.sourceId = entry.value("sourceId", plugin->packageId);
      def.sourceName = entry.value("sourceName", plugin->displayName);
      def.sourceCapabilityName = entry.value("sourceCapabilityName", name);
      def.definitionVersion =
          entry.value("definitionVersion", "plugin-v2-" + plugin->packageId + "-" + plugin->version + "-" + name);
      def.source = plugin->source;
      std::weak_ptr<LoadedPlugin> weak = plugin;
      def.handler = [this, weak, name, timeoutMs = options_.invokeTimeoutMs](const json& arguments) -> json {
        // The time-out counts from when the caller asked, its wait for a thread included; a
        // call that waited it all out is not sent, as the plug-in could only answer too late.
        std::string refusal;
        const std::optional<int> leftMs = timeLeftOfCall(timeoutMs, callAskedAt(), &refusal);
        if (!leftMs) return invocationError(refusal, "PLUGIN_INVOCATION_FAILED");
        auto strong = weak.lock();
        if (!strong || !strong->process->running())
          return invocationError("Process plugin is unavailable", "PLUGIN_UNAVAILABLE");
        try {
          return strong->process->request("capability.invoke", json{{"capability", name}, {"arguments", arguments}},
                                          *leftMs, forwarder(weak));
        } catch (const Misbehaving& e) {
          quarantine(strong, safeError(e));
          return invocationError(safeError(e), "PLUGIN_INVOCATION_FAILED");
        } catch (const std::exception& e) {
          return invocationError(safeError(e), "PLUGIN_INVOCATION_FAILED");
        }
      };
      defs.push_back(std::move(def));
    }
  }
  // A plug-in may not take over a name the program itself offers.
  const std::set<std::string> builtins = reservedCapabilityNames(registry_);
  std::erase_if(defs, [&](const CapabilityDef& d) {
    if (!builtins.count(capabilityNameKey(d.name))) return false;
    logLine(LogLevel::Warn, "[plugin-v2] " + logQuote(plugin->packageId) +
                                ": capability name is reserved by a built-in capability: " + logQuote(d.name));
    return true;
  });
  // Held across the check and the publication, as removeRecord holds it across the removal and
  // the withdrawal: a record removed meanwhile (a start cut short, a notification after an
  // unload) publishes nothing that would answer PLUGIN_UNAVAILABLE.
  std::lock_guard publishLock(publishMutex_);
  {
    std::lock_guard lock(mutex_);
    if (std::find(plugins_.begin(), plugins_.end(), plugin) == plugins_.end()) return;
    plugin->extensions = extensionList.is_array() ? extensionList : json::array();
  }
  publishUntaken(registry_, plugin->source, std::move(defs), "[plugin-v2]");
}

void ProcessPluginHost::onNotification(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& method,
                                       const json& params) {
  if (method != "plugin.catalogChanged") return;
  replaceCatalog(plugin, params.value("capabilities", json::array()), params.value("extensions", json::array()));
}

int ProcessPluginHost::scan() {
  std::lock_guard lock(scanMutex_);
  if (closed_.load()) return 0;
  return scanLocked();
}

ProcessPluginHost::NotificationBounds ProcessPluginHost::notificationBounds() const {
  return NotificationBounds{options_.maxNotificationsPerRequest, options_.maxNotificationBytesPerRequest};
}

int ProcessPluginHost::scanLocked() {
  // Taken before anything is read: a change made while the scan runs shows at the next poll.
  std::string signature = directorySignature();
  scanned_ = true;
  std::error_code ec;
  pf::makePrivateDirectories(appsDirectory_);
  std::vector<fs::path> candidates;
  if (fs::is_directory(appsDirectory_, ec)) {
    fs::directory_iterator it(appsDirectory_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path folder = it->path();
      std::error_code typeEc;
      if (!fs::is_directory(folder, typeEc) || folder.filename().string().ends_with(".previous")) continue;
      if (AppInstaller::isDisabled(folder)) continue;
      const fs::path manifest = folder / "plugin.manifest.json";
      if (fs::is_regular_file(manifest, typeEc)) candidates.push_back(manifest);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  // A running plug-in's folder claims its id first: a folder that appears before it in path
  // order, broken or not, never takes the id from under it.
  std::vector<fs::path> order = candidates;
  {
    std::lock_guard lock(mutex_);
    std::stable_partition(order.begin(), order.end(), [&](const fs::path& manifest) {
      return std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p->manifestPath == manifest; });
    });
  }
  std::vector<std::string> seen;
  std::vector<PendingStart> starts;
  for (const fs::path& manifest : order) {
    if (stopping_.load()) break;
    if (auto pending = prepareCandidate(manifest, &seen)) starts.push_back(std::move(*pending));
  }
  // The handshakes run side by side, so plug-ins that never answer cost one time-out per scan
  // rather than one each; their outcomes are then taken in path order.
  std::vector<json> results(starts.size());
  std::vector<std::string> errors(starts.size());
  {
    ThreadGroup group(kMaxParallelStarts);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      auto handshake = [&, i] {
        try {
          results[i] = startAndInitialize(starts[i]);
        } catch (const std::exception& e) {
          errors[i] = safeError(e);
        }
      };
      try {
        group.start("plugin-start", handshake);
      } catch (const std::exception&) {
        handshake();
      }
    }
    group.joinAll();
  }
  for (std::size_t i = 0; i < starts.size(); ++i) finishStart(starts[i], results[i], errors[i]);
  {
    // Folders that are gone or disabled: a failure is forgotten with them, so a package that
    // comes back (or is enabled again) is started afresh.
    std::lock_guard lock(mutex_);
    const auto isCandidate = [&](const fs::path& folder) {
      return std::binary_search(candidates.begin(), candidates.end(), folder / "plugin.manifest.json");
    };
    std::erase_if(failed_, [&](const auto& f) { return !isCandidate(f.first); });
    std::erase_if(entryPoints_, [&](const auto& e) { return !isCandidate(e.first); });
  }

  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_)
      if (std::find(seen.begin(), seen.end(), p->packageId) == seen.end()) gone.push_back(p->packageId);
  }
  for (const auto& id : gone) removePlugin(id);
  // A name a plug-in that went held is free for whoever was refused it.
  registry_.publishFreed();
  lastSignature_ = std::move(signature);
  std::lock_guard lock(mutex_);
  return static_cast<int>(plugins_.size());
}

namespace {

// Opens (making it when missing) the folder `name` in `parent`, never through a link: a link or
// a file in its place is removed and the folder made. -1 when that fails.
int openOwnFolder(int parent, const char* name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    ::unlinkat(parent, name, 0);
  }
  return -1;
}

// A plug-in's data folder, apps/.data/<id>, made below the apps folder through descriptors.
bool makePluginDataFolder(const fs::path& appsDirectory, const std::string& packageId) {
  std::error_code ec;
  fs::create_directories(appsDirectory, ec);
  const int apps = ::open(appsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (apps < 0) return false;
  const int data = openOwnFolder(apps, ".data");
  ::close(apps);
  if (data < 0) return false;
  const int own = openOwnFolder(data, packageId.c_str());
  ::close(data);
  if (own < 0) return false;
  ::close(own);
  return true;
}

}  // namespace

std::optional<ProcessPluginHost::PendingStart> ProcessPluginHost::prepareCandidate(const fs::path& manifestPath,
                                                                                  std::vector<std::string>* seen) {
  const fs::path folder = manifestPath.parent_path();
  // Never a link, a FIFO or a huge file; what is wrong with it is recorded below, once.
  const StateText read = readStateText(manifestPath, kJsonMaxBytes, false, false, false);
  const std::string& text = read.text;
  const std::string fingerprint = std::to_string(std::hash<std::string>{}(text));
  std::string stamp = fingerprint;
  json parsed;
  const bool wellFormed = static_cast<bool>(parseJson(text, parsed));
  {
    std::vector<fs::path> files = wellFormed ? entryPointFiles(folder, parsed) : std::vector<fs::path>{};
    for (const fs::path& f : files) stamp += "|" + fileEntry(f);
    std::lock_guard lock(mutex_);
    entryPoints_[folder] = std::move(files);
    // Failed before with these very files: not tried again until they change.
    if (const auto it = failed_.find(folder); it != failed_.end() && it->second.stamp == stamp) {
      const std::string& id = it->second.packageId;
      if (!id.empty() && std::find(seen->begin(), seen->end(), id) == seen->end()) seen->push_back(id);
      return std::nullopt;
    }
  }
  // Two folders with one package id: the first in path order holds it, on every scan, whatever
  // either folder holds besides. A later folder is passed over before it is judged, so its
  // faults never reach the holder's record.
  std::string claimed;
  if (wellFormed && parsed.is_object()) {
    // A package of another kind (a capability pack beside the plug-ins) holds no plug-in id.
    const auto schema = parsed.find("schemaVersion");
    const auto kind = parsed.find("kind");
    const bool otherKind = schema != parsed.end() && *schema == "quenmark.app/v2" &&
                           !(kind != parsed.end() && *kind == "PROCESS_APP");
    const auto it = parsed.find("packageId");
    if (!otherKind && it != parsed.end() && it->is_string()) claimed = it->get<std::string>();
  }
  if (!claimed.empty()) {
    if (std::find(seen->begin(), seen->end(), claimed) != seen->end()) {
      logLine(LogLevel::Warn, "[plugin-v2] skipped " + logQuote(folder.filename().string()) + ": package id " +
                                  logQuote(claimed) + " is already loaded from another folder");
      return std::nullopt;
    }
    seen->push_back(claimed);
  }
  try {
    if (read.status == StateFileStatus::Unreadable) throw std::runtime_error("manifest cannot be read: " + read.detail);
    const json manifest = wellFormed ? parsed : parseJsonOrThrow(text);
    const std::string schema = manifest.value("schemaVersion", std::string());
    if (schema == "quenmark.app/v2") {
      if (manifest.value("kind", std::string()) != "PROCESS_APP") return std::nullopt;
    } else if (schema != "quenmark.app/v1") {
      throw std::runtime_error("unsupported manifest schema version: " + (schema.empty() ? "(missing)" : schema));
    }
    if (!manifest.contains("runtime"))
      throw std::runtime_error("unsupported runtime: (missing)");
    const std::string runtime = manifest.value("runtime", std::string());
    if (runtime != "process-v2") throw std::runtime_error("unsupported runtime: " + runtime);
    const std::string packageId = manifest.value("packageId", std::string());
    if (packageId.empty()) throw std::runtime_error("packageId is required");
    // It names a folder below .data.
    if (!validIdentifier(packageId) || !validAppFolderName(packageId))
      throw std::runtime_error("packageId is not a valid identifier");

    std::shared_ptr<LoadedPlugin> existing;
    {
      std::lock_guard lock(mutex_);
      for (const auto& p : plugins_)
        if (p->packageId == packageId) {
          existing = p;
          break;
        }
    }
    if (existing) {
      if (existing->manifestPath == manifestPath && existing->stamp == stamp && existing->process->running())
        return std::nullopt;
      removePlugin(packageId);
    }

    const json entrypoint = manifest.value("entrypoint", json::object());
    std::string command = entrypoint.value("command", std::string());
    if (command.empty()) throw std::runtime_error("entrypoint.command is required");
    command = resolveNodeCommand(command);
    if (command.find('/') != std::string::npos && command.front() != '/') command = (folder / command).string();
    std::vector<std::string> arguments;
    if (const auto argsIt = entrypoint.find("args"); argsIt != entrypoint.end()) {
      if (argsIt->is_string()) {
        arguments.push_back(argsIt->get<std::string>());
      } else if (argsIt->is_structured()) {
        for (const json& a : *argsIt)
          if (a.is_string()) arguments.push_back(a.get<std::string>());
      }
    }

    auto plugin = std::make_shared<LoadedPlugin>();
    plugin->packageId = packageId;
    plugin->displayName = manifest.value("displayName", packageId);
    plugin->version = manifest.value("version", std::string("0.0.0"));
    plugin->manifestPath = manifestPath;
    plugin->fingerprint = fingerprint;
    plugin->stamp = stamp;
    plugin->source = "process-plugin:" + packageId;
    const fs::path dataDir = appsDirectory_ / ".data" / packageId;
    if (!makePluginDataFolder(appsDirectory_, packageId))
      throw std::runtime_error("cannot create the data folder of " + packageId);
    plugin->process =
        std::make_shared<PluginProcess>(command, arguments, folder, childEnvironment(), notificationBounds());
    plugin->process->stderrTag = packageId;
    {
      std::lock_guard lock(mutex_);
      plugins_.push_back(plugin);
    }
    PendingStart pending;
    pending.manifestPath = manifestPath;
    pending.stamp = stamp;
    pending.plugin = plugin;
    pending.initialize = json{{"protocolVersion", "2.0"}, {"packageId", packageId}, {"packageVersion", plugin->version},
                              {"packageDirectory", folder.string()}, {"dataDirectory", dataDir.string()}};
    return pending;
  } catch (const std::exception& e) {
    recordFailure(manifestPath, stamp, safeError(e), claimed);
    return std::nullopt;
  }
}

json ProcessPluginHost::startAndInitialize(const PendingStart& pending) {
  pending.plugin->process->start(*starter_);
  return pending.plugin->process->request("plugin.initialize", pending.initialize, options_.initializeTimeoutMs,
                                          forwarder(pending.plugin), &stopping_);
}

void ProcessPluginHost::finishStart(const PendingStart& pending, const json& result, const std::string& startError) {
  const std::shared_ptr<LoadedPlugin>& plugin = pending.plugin;
  try {
    if (!startError.empty()) throw std::runtime_error(startError);
    if (!result.is_object()) throw std::runtime_error(std::string("cannot use value() with ") + result.type_name());
    if (result.value("protocolVersion", std::string()) != "2.0")
      throw std::runtime_error("plugin returned an incompatible protocol version");
    replaceCatalog(plugin, result.value("capabilities", json::array()), result.value("extensions", json::array()));
    {
      std::lock_guard lock(mutex_);
      lastErrors_.erase(plugin->packageId);
      failed_.erase(pending.manifestPath.parent_path());
    }
    logLine(LogLevel::Info, "[plugin-v2] loaded " + logQuote(plugin->packageId) + " " + logQuote(plugin->version));
  } catch (const std::exception& e) {
    recordFailure(pending.manifestPath, pending.stamp, safeError(e), plugin->packageId);
  }
}

void ProcessPluginHost::recordFailure(const fs::path& manifestPath, const std::string& stamp, const std::string& error,
                                      const std::string& packageId) {
  const fs::path folder = manifestPath.parent_path();
  logLine(LogLevel::Warn, "[plugin-v2] skipped " + logQuote(folder.filename().string()) + ": " + logQuote(error, 600));
  const std::string key = packageId.empty() ? folder.filename().string() : packageId;
  std::shared_ptr<LoadedPlugin> record;
  {
    std::lock_guard lock(mutex_);
    lastErrors_[key] = error;
    // A stop cut this start short: that is no fault of the plug-in's.
    if (!stopping_.load()) failed_[folder] = FailedLoad{stamp, key, packageId};
    // What goes is this folder's record, or the record of the id this folder holds; a folder
    // name that happens to equal another package's id touches nothing of that package.
    for (const auto& p : plugins_)
      if ((!packageId.empty() && p->packageId == packageId) || p->manifestPath.parent_path() == folder) {
        record = p;
        break;
      }
  }
  if (record) removeRecord(record);
}

void ProcessPluginHost::quarantine(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& error) {
  logLine(LogLevel::Warn, "[plugin-v2] stopped " + logQuote(plugin->packageId) + ": " + logQuote(error, 600));
  {
    std::lock_guard lock(mutex_);
    lastErrors_[plugin->packageId] = error;
    failed_[plugin->manifestPath.parent_path()] = FailedLoad{plugin->stamp, plugin->packageId, plugin->packageId};
  }
  removeRecord(plugin);
}

void ProcessPluginHost::unload(const std::string& packageId) {
  {
    // Unloaded before an enable, an update or a reinstall: the next scan tries it afresh.
    std::lock_guard lock(mutex_);
    std::erase_if(failed_, [&](const auto& f) { return f.second.key == packageId; });
  }
  removePlugin(packageId, Ending::AtOnce);
}

void ProcessPluginHost::removePlugin(const std::string& packageId, Ending ending) {
  std::shared_ptr<LoadedPlugin> plugin;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(plugins_.begin(), plugins_.end(),
                                 [&](const auto& p) { return p->packageId == packageId; });
    if (it == plugins_.end()) return;
    plugin = *it;
  }
  removeRecord(plugin, ending);
}

void ProcessPluginHost::removeRecord(const std::shared_ptr<LoadedPlugin>& plugin, Ending ending) {
  const std::shared_ptr<PluginProcess>& process = plugin->process;
  {
    std::lock_guard publishLock(publishMutex_);
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find(plugins_.begin(), plugins_.end(), plugin);
      if (it == plugins_.end()) return;  // removed meanwhile, or a newer record took its place
      plugins_.erase(it);
      ending_.insert(process);
    }
    registry_.replaceSource(plugin->source, {});
  }
  // Checked after the record is listed as ending: a stop that began meanwhile has either
  // cancelled its calls already or is seen here.
  const bool hurried = ending == Ending::AtOnce || stopping_.load();
  if (hurried) process->cancelCalls();
  if (process->running()) {
    try {
      // A stop that comes while a gentle one waits ends the wait.
      process->request("plugin.shutdown", json::object(),
                       hurried ? options_.hurriedShutdownTimeoutMs : options_.shutdownTimeoutMs, {},
                       hurried ? nullptr : &stopping_, true);
    } catch (const std::exception&) {
    }
  }
  if (hurried || stopping_.load())
    process->stop(std::min(options_.stopGraceMs, kHurriedGraceMs), kHurriedKillMs);
  else
    process->stop(options_.stopGraceMs);
  std::lock_guard lock(mutex_);
  ending_.erase(process);
}

// Only what can change a plug-in: each package folder's manifest and the entry point files it
// names. The folders' contents are never walked.
std::string ProcessPluginHost::directorySignature() const {
  std::error_code ec;
  if (!fs::is_directory(appsDirectory_, ec)) return {};
  std::map<fs::path, std::vector<fs::path>> entryPoints;
  {
    std::lock_guard lock(mutex_);
    entryPoints = entryPoints_;
  }
  std::vector<std::string> entries;
  fs::directory_iterator it(appsDirectory_, ec);
  // An error part-way (a folder removed meanwhile) ends the listing with what was seen.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path folder = it->path();
    std::error_code typeEc;
    if (!fs::is_directory(folder, typeEc) || folder.filename().string().ends_with(".previous")) continue;
    const fs::path manifest = folder / "plugin.manifest.json";
    if (!fs::is_regular_file(manifest, typeEc)) continue;
    entries.push_back(fileEntry(manifest));
    if (const auto e = entryPoints.find(folder); e != entryPoints.end())
      for (const fs::path& file : e->second) entries.push_back(fileEntry(file));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "|";
  return out;
}

void ProcessPluginHost::startWatching(bool scanFirst) {
  if (closed_.load()) return;
  watcher_.start([this] { poll(); }, scanFirst);
}

void ProcessPluginHost::poll() {
  std::lock_guard lock(scanMutex_);
  if (closed_.load()) return;
  if (!scanned_ || directorySignature() != lastSignature_) scanLocked();
}

void ProcessPluginHost::stop() {
  // A start in progress gives up its wait, so stopping never waits out an initialize time-out;
  // calls waiting on a plug-in end at once, answered as cancelled, so none holds the stop.
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_) p->process->cancelCalls();
    for (const auto& p : ending_) p->cancelCalls();
  }
  watcher_.stop();
  std::lock_guard scanLock(scanMutex_);
  std::vector<std::shared_ptr<LoadedPlugin>> all;
  {
    std::lock_guard lock(mutex_);
    all = plugins_;
  }
  // Stopped together, each within its own limits: plug-ins that do not answer their shutdown
  // cost the core's stop one limit, not one each.
  constexpr std::size_t kStoppedAtOnce = 64;
  ThreadGroup stoppers(kStoppedAtOnce);
  for (const auto& plugin : all) {
    try {
      stoppers.start("plugin-stop", [this, plugin] { removeRecord(plugin, Ending::AtOnce); });
    } catch (const std::exception&) {
      removeRecord(plugin, Ending::AtOnce);  // no thread to be had: stopped here
    }
  }
  stoppers.joinAll();
  stopping_ = closed_.load();
}

void ProcessPluginHost::close() {
  closed_ = true;
  stop();
}

json ProcessPluginHost::status() const {
  std::vector<std::shared_ptr<LoadedPlugin>> copy;
  std::vector<json> extensionCopies;
  {
    std::lock_guard lock(mutex_);
    copy = plugins_;
    for (const auto& p : copy) extensionCopies.push_back(p->extensions);
  }
  json out = json::array();
  for (std::size_t i = 0; i < copy.size(); ++i)
    out.push_back(json{{"packageId", copy[i]->packageId},
                       {"displayName", copy[i]->displayName},
                       {"version", copy[i]->version},
                       {"running", copy[i]->process->running()},
                       {"extensions", extensionCopies[i]}});
  return out;
}

json ProcessPluginHost::extensions() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& p : plugins_)
    for (const auto& e : p->extensions) out.push_back(e);
  return out;
}

std::string ProcessPluginHost::lastError(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = lastErrors_.find(key);
  return it == lastErrors_.end() ? std::string() : it->second;
}

}  // namespace qm
