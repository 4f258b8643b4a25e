#include "foundation/subprocess.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>
#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/confined_world.h"
#include "platform/process.h"
#include "platform/shortage.h"
#include "platform/strict_tree.h"

extern char** environ;

namespace qm {
namespace {

constexpr const char* kDirectExec = "direct exec (no shell)";
constexpr std::uint32_t kNoLimit = 4294967295u;
constexpr std::int64_t kKillGraceMs = 5000;
// What a pipe may still hold after the child has gone; also the bound when a process that left
// the group keeps a pipe open.
constexpr int kDrainMs = 120;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Children here have no console code page: their output is taken as UTF-8 and repaired.
std::string consoleToUtf8(const std::string& bytes) {
  if (bytes.empty()) return {};
  return pf::toUtf8Lossy(bytes);
}

constexpr const char* kPrivateTempPrefix = "qm-run-";

bool stopSignalled(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

}  // namespace

PrivateTemp::~PrivateTemp() { remove(); }

void PrivateTemp::remove() {
  if (path_.empty()) return;
  pf::StrictTree parent(path_.parent_path());
  parent.removeTree(path_.filename().string());
  path_.clear();
}

bool PrivateTemp::make(std::string* error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // Our pid in the name tells the next start whose it was, once we are gone.
  std::string name = (base / (std::string(kPrivateTempPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    *error = base.string() + ": " + std::strerror(errno);
    return false;
  }
  path_ = name;
  return true;
}

namespace {

// The supervisor every run starts under, named when it is not there to be executed.
std::string missingSupervisor() {
  const std::string supervisor = pf::supervisorPath();
  if (::access(supervisor.c_str(), X_OK) == 0) return {};
  return "：" + supervisor + ": " + std::strerror(errno);
}

// The folder of the program `argv` names: its own path, or the first PATH entry holding an
// executable of that name; empty when there is none.
std::filesystem::path programFolder(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return {};
  const std::string& name = argv.front();
  std::error_code ec;
  if (name.find('/') != std::string::npos) return std::filesystem::absolute(name, ec).parent_path();
  const std::string found = pf::findProgram(name);
  return found.empty() ? std::filesystem::path() : std::filesystem::path(found).parent_path();
}

// What a program in a world may get of ours when its caller named no environment.
bool worldVariable(const char* entry) {
  for (const char* name : {"PATH=", "HOME=", "USER=", "LOGNAME=", "LANG=", "LC_ALL=", "LC_CTYPE=", "TZ=", "TERM="})
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

bool tempVariable(const std::string& entry) {
  for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) {
    if (entry.compare(0, std::strlen(name), name) == 0) return true;
  }
  return false;
}

}  // namespace

void ProcessControl::attach(std::int64_t processId, std::int64_t jobId) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    pid = processId;
    job = jobId;
  }
  if (killRequested.load()) requestKill();
}

void ProcessControl::requestKill() {
  killRequested.store(true);
  std::lock_guard<std::mutex> lock(mutex);
  // The supervisor ends the tree and then itself; killed at once, it could not. The run's own
  // thread kills the group once the supervisor has gone. A world ends with its launcher.
  if (world && job > 1) {
    pf::killProcessGroup(job);
  } else if (pid > 1) {
    pf::askToEnd(pid);
  }
}

void ProcessControl::detach() {
  std::lock_guard<std::mutex> lock(mutex);
  pid = 0;
  job = 0;
}

namespace {

// The length of the text's longest prefix that ends on a whole UTF-8 character.
std::size_t wholeCharacters(const std::string& text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[end - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? end - 1 : text.size();
}

}  // namespace

ProcessControl::Output ProcessControl::outputSoFar() const {
  Output copy;
  {
    std::lock_guard<std::mutex> lock(outputMutex_);
    copy = output_;
  }
  copy.stdoutText.resize(wholeCharacters(copy.stdoutText));
  copy.stderrText.resize(wholeCharacters(copy.stderrText));
  copy.stdoutText = consoleToUtf8(copy.stdoutText);
  copy.stderrText = consoleToUtf8(copy.stderrText);
  return copy;
}

void ProcessControl::appendOutput(int stream, const char* data, std::size_t size, bool truncated) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  (stream == 1 ? output_.stdoutText : output_.stderrText).append(data, size);
  output_.truncated = output_.truncated || truncated;
}

void ProcessControl::dropOutput() {
  Output none;
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::swap(output_, none);
}

const char* defaultShellName() { return "/bin/sh -c"; }

void sweepLeftPrivateTemps() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const pf::StrictTree parent(base);
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kPrivateTempPrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::strlen(kPrivateTempPrefix));
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Only a folder whose core has ended: a living one (ours, or another core's) keeps its own.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    parent.removeTree(name);
  }
}

ProcessRun::ProcessRun(ProcessOptions options, std::shared_ptr<ProcessControl> control)
    : options_(std::move(options)), control_(std::move(control)), child_(std::make_unique<pf::ChildProcess>()) {}

ProcessRun::~ProcessRun() {
  // Detached before the child is reaped, also when an exception left a run early: once reaped,
  // the group id may be reused and a late kill must not reach a stranger.
  if (control_ && phase_ != Phase::Ended && phase_ != Phase::Created) control_->detach();
}

void ProcessRun::start() {
  ProcessResult& result = result_;
  const ProcessOptions& options = options_;
  startMs_ = nowMs();
  phase_ = Phase::Ended;  // until the child has started
  pf::ignoreSigpipe();

  pf::SpawnRequest request;
  if (options.args.empty()) {
    request.argv = {"/bin/sh", "-c", options.command};
    result.executedAs = defaultShellName();
  } else {
    request.argv = options.args;
    result.executedAs = kDirectExec;
  }
  if (!options.env.empty()) {
    request.replaceEnv = true;
    for (const auto& [key, value] : options.env) request.env.push_back(key + "=" + value);
  }
  request.cwd = options.cwd.string();
  // Every end of the run ends everything the program started.
  request.superviseTree = true;
  if (options.cwdDir) request.cwdFd = options.cwdDir->get();

  // The world is described here, before the child exists; the launcher makes it.
  if (options.sandbox.enforced) {
    const pf::WorldSupport support = pf::confinedWorldSupport();
    if (!support.available) {
      result.error = pf::noWorldText(support.why);
      return;
    }
    slot_ = options.sandbox.slot ? options.sandbox.slot : WorldSlots::process().tryTake("本次运行未开始", &result.error);
    if (!slot_) return;
    for (const auto& path : options.sandbox.writablePaths) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        result.error = "无法准备沙箱，命令未运行：" + path.string() + ": " + std::strerror(ENOENT);
        return;
      }
    }
    world_ = std::make_unique<pf::WorldView>();
    pf::WorldView& world = *world_;
    world.writable = options.sandbox.writablePaths;
    world.readOnly = options.sandbox.shownPaths;
    world.maxProcesses = options.sandbox.maxProcesses;
    world.maxDataBytes = options.sandbox.maxDataBytes;
    world.maxMemoryBytes = options.sandbox.maxMemoryBytes;
    if (options.sandbox.workspaceDir)
      world.held.push_back({options.sandbox.workspaceDir, options.sandbox.profile == SandboxProfile::WORKSPACE});
    world.held.insert(world.held.end(), options.sandbox.heldDirs.begin(), options.sandbox.heldDirs.end());
    // The program starts where its folder lies now, inside the world; one the world does not
    // show is refused by the launcher rather than run elsewhere.
    if (options.cwdDir) {
      world.workingFolder = pf::currentPathOf(options.cwdDir->get());
      if (world.workingFolder.empty()) {
        result.error = pf::noWorldText("工作目录已被删除");
        return;
      }
    } else if (!options.cwd.empty()) {
      std::error_code cwdError;
      world.workingFolder = std::filesystem::canonical(options.cwd, cwdError);
      if (cwdError) world.workingFolder = options.cwd;
    }
    // The supervisor every run starts under must be there to be executed, also where a link to
    // it leads, and also when it was installed beneath /tmp, which the world makes its own.
    const std::filesystem::path supervisor = pf::supervisorPath();
    world.readOnly.push_back(supervisor.parent_path());
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(supervisor, ec);
    if (!ec && real.parent_path() != supervisor.parent_path()) world.readOnly.push_back(real.parent_path());
    if (!options.sandbox.readablePaths.empty()) {
      world.systemOnly = true;
      world.readOnly.insert(world.readOnly.end(), options.sandbox.readablePaths.begin(),
                            options.sandbox.readablePaths.end());
      // So must the program the caller named, found as the launcher would find it.
      const std::filesystem::path program = programFolder(request.argv);
      if (!program.empty()) world.readOnly.push_back(program);
    }
    request.world = &world;
    // Only what the caller chose passes in, or else the few variables a program needs: never
    // the core's own.
    if (!request.replaceEnv) {
      request.replaceEnv = true;
      for (char** e = environ; e && *e; ++e)
        if (worldVariable(*e)) request.env.emplace_back(*e);
    }
    std::erase_if(request.env, tempVariable);
    for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) request.env.push_back(std::string(name) + "/tmp");
    world.environment = request.env;
  }

  pf::ChildProcess& child = *child_;
  if (control_) {
    {
      std::lock_guard<std::mutex> lock(control_->mutex);
      control_->world = request.world != nullptr;
    }
    // From the fork on: a stop while a world is still being made ends it.
    request.onForked = [c = control_.get()](std::int64_t pid) {
      if (pid > 0) {
        c->attach(pid, pid);
      } else {
        c->detach();
      }
    };
  }
  int err = 0;
  switch (child.start(request, &err)) {
    case pf::ChildProcess::Start::PipeFailed:
      result.error = pf::shortOf(err) ? pf::shortageText(err) : "无法创建管道";
      return;
    case pf::ChildProcess::Start::SpawnFailed:
      if (pf::shortOf(err)) {
        result.error = pf::shortageText(err);
        return;
      }
      result.error = "无法启动进程 (" + std::to_string(err) + ")";
      if (err == ENOENT || err == EACCES) result.error += missingSupervisor();
      return;
    case pf::ChildProcess::Start::ConfinementFailed:
      if (pf::shortOf(err)) {
        result.error = pf::shortageText(err);
        return;
      }
      if (request.world) {
        // The launcher's own words go to the log; the caller gets ours.
        if (child.launcherSaid()) logLine(LogLevel::Warn, "world launcher: " + pf::toUtf8Lossy(child.failureText()));
        result.error = pf::noWorldText(child.failureText().empty() ? std::string(std::strerror(err))
                                       : child.launcherSaid()     ? pf::launcherFailureText(child.failureText())
                                                                  : pf::toUtf8Lossy(child.failureText()));
        return;
      }
      result.error = "无法施加沙箱，命令未运行 (" + std::to_string(err) + ")";
      if (!child.failureText().empty()) result.error += "：" + pf::toUtf8Lossy(child.failureText());
      return;
    case pf::ChildProcess::Start::Started:
      break;
  }
  result.started = true;
  group_ = child.pid();
  stopFd_ = control_ ? control_->stopFd : -1;
  deadlineMs_ = options.timeoutMs == kNoLimit ? -1 : nowMs() + static_cast<std::int64_t>(options.timeoutMs);
  phase_ = Phase::Running;
}

int ProcessRun::watch(std::vector<pollfd>& fds) const {
  if (phase_ == Phase::Ended || phase_ == Phase::Created) return 0;
  const pf::ChildProcess& child = *child_;
  if (phase_ != Phase::Draining && child.exitFd() >= 0) fds.push_back({child.exitFd(), POLLIN, 0});
  if (phase_ == Phase::Running && stopFd_ >= 0) fds.push_back({stopFd_, POLLIN, 0});
  for (int i = 0; i < 2; ++i)
    if (child.outputFd(i) >= 0) fds.push_back({child.outputFd(i), POLLIN, 0});
  std::int64_t wait = deadlineMs_ < 0 ? -1 : std::max<std::int64_t>(0, deadlineMs_ - nowMs());
  // Without a pid descriptor the end is only seen by asking.
  if (phase_ != Phase::Draining && child.exitFd() < 0 && (wait < 0 || wait > 10)) wait = 10;
  return static_cast<int>(std::min<std::int64_t>(wait, 1000000));
}

void ProcessRun::advance() {
  pf::ChildProcess& child = *child_;
  const pf::OutputSink sink = [this](int stream, const char* data, std::size_t size) {
    Capture& capture = stream == 1 ? out_ : err_;
    const std::uint64_t limit = options_.maxOutputBytes;
    const std::uint64_t room = limit > capture.text.size() ? limit - capture.text.size() : 0;
    const std::size_t take = room < size ? static_cast<std::size_t>(room) : size;
    capture.text.append(data, take);
    if (take < size) capture.truncated = true;  // the rest is read and dropped, so the child never blocks
    if (control_) control_->appendOutput(stream, data, take, capture.truncated);
  };
  for (;;) {
    if (phase_ == Phase::Ended || phase_ == Phase::Created) return;
    child.readReady(0, sink);
    child.readReady(1, sink);
    const bool late = deadlineMs_ >= 0 && nowMs() >= deadlineMs_;
    switch (phase_) {
      case Phase::Running:
        if (stopFd_ >= 0 && stopSignalled(stopFd_)) {
          control_->requestKill();  // the owner stops: this run ends its own child
          stopFd_ = -1;
        }
        if (child.exited()) {
          // Asked to end: the supervisor has ended the tree and itself.
          if (control_ && control_->killRequested.load()) child.endGroup();
          endWait();
          continue;
        }
        if (!late) return;
        result_.timedOut = true;
        deadlineMs_ = nowMs() + kKillGraceMs;
        if (child.askToEnd()) {
          phase_ = Phase::Ending;
          return;
        }
        child.endGroup();
        phase_ = Phase::EndWait;
        continue;
      case Phase::Ending:
        if (!late && !child.exited()) return;
        child.endGroup();
        deadlineMs_ = nowMs() + kKillGraceMs;
        phase_ = Phase::EndWait;
        continue;
      case Phase::EndWait:
        if (!late && !child.exited()) return;
        endWait();
        continue;
      case Phase::Draining:
        if (!late && (child.outputFd(0) >= 0 || child.outputFd(1) >= 0)) return;
        finish();
        return;
      default:
        return;
    }
  }
}

void ProcessRun::endWait() {
  if (control_ && control_->killRequested.load()) result_.killed = true;
  // The leader is not reaped yet, so the group id cannot have been reused: nothing the child
  // left running in its group outlives the run.
  pf::killProcessGroup(group_);
  // What a pipe may still hold after the child has gone.
  deadlineMs_ = nowMs() + kDrainMs;
  phase_ = Phase::Draining;
}

void ProcessRun::finish() {
  if (control_) control_->detach();
  phase_ = Phase::Ended;
  const auto status = child_->reap();
  ProcessResult& result = result_;
  if (status.reaped) {
    if (result.timedOut || result.killed) {
      result.exitCode = 1;  // terminated by us, as a terminated job reports
    } else if (!status.signalled) {
      result.exitCode = status.code;
    } else {
      result.exitCode = 128 + status.code;
      result.signal = status.code;
    }
  } else {
    result.exitCode = 1;  // killed but not yet gone; the destructor reaps it
  }
  if (status.outOfMemory) result.error = pf::worldOutOfMemoryText(options_.sandbox.maxMemoryBytes);
  result.stdoutText = consoleToUtf8(out_.text);
  result.stderrText = consoleToUtf8(err_.text);
  result.truncated = out_.truncated || err_.truncated;
  result.durationMs = nowMs() - startMs_;
  slot_.reset();
}

ProcessResult runProcess(const ProcessOptions& options, const std::shared_ptr<ProcessControl>& control) {
  ProcessRun run(options, control);
  run.start();
  std::vector<pollfd> fds;
  while (!run.ended()) {
    fds.clear();
    const int wait = run.watch(fds);
    ::poll(fds.data(), fds.size(), wait);
    run.advance();
  }
  return run.takeResult();
}

bool startDetached(const ProcessOptions& options, std::string* error, bool /*show*/) {
  if (options.args.empty()) {
    if (error) *error = "startDetached 需要 args";
    return false;
  }
  pf::ignoreSigpipe();
  const int err = pf::spawnDetached(options.args);
  if (err != 0) {
    if (error) *error = pf::shortOf(err) ? pf::shortageText(err) : "CreateProcess 失败 " + std::to_string(err);
    return false;
  }
  return true;
}

}  // namespace qm
