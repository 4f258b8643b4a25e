/*
 * Runs commands as child processes and keeps a record of each while it runs and for a time after
 * it ends. `start` registers the record, then takes one of three ways: the shared runner for a
 * command without a world, a worker thread for one that got a slot, or a queue that `worldFreed`
 * empties as slots come back. The ends of all three ways meet in `endLocked`, which stores the
 * result, trims old records and hands back the listeners. `mutex_` guards the records, queues and
 * counts; functions named Locked need it held, while listeners and kill requests run after it is
 * released.
 */
#include "workspace/terminal.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "foundation/clock.h"
#include "foundation/ids.h"

#include "workspace/error_json.h"

namespace qm {
namespace {

using json = nlohmann::json;

// The longest pause of `wait` between two looks at the command; a notification or a nearer
// deadline ends it sooner.
constexpr auto kPollInterval = std::chrono::milliseconds(80);
// Ids of unread results the bound took, kept so that a later read is told why it finds nothing.
constexpr std::size_t kForgottenKept = 4096;

// A task sees only its own commands; a caller without a task (the gateway's own calls, which
// may name any task anyway) sees them all.
bool visibleTo(const TerminalService::Command& record, const std::string& owner) {
  // A command started without a task has an empty `ownerTaskId`, so it is hidden from a caller
  // that names a task.
  return owner.empty() || owner == record.ownerTaskId;
}

// The order decides when several flags are set: not started wins over killed, and killed over
// timed out. The exit code plays no part, so a command that ended with code 1 is still EXITED.
CommandState finalState(const ProcessResult& result) {
  if (!result.started) return CommandState::FAILED;
  if (result.killed) return CommandState::KILLED;
  if (result.timedOut) return CommandState::TIMEOUT;
  return CommandState::EXITED;
}

// Offsets count bytes, but a reader's offset may fall inside a character: the slice then
// starts at that character, so what it returns is always whole UTF-8.
std::string outputFrom(const std::string& text, std::int64_t offset) {
  // Zero or a negative offset asks for the whole text.
  if (offset <= 0) return text;
  // A reader that polls with the last `nextOffsetBytes` lands exactly on the end when nothing new
  // came, and gets an empty text. The check also keeps the index below in range.
  if (static_cast<std::uint64_t>(offset) >= text.size()) return {};
  // Bytes of the form 10xxxxxx continue a character. In "a中" (61 E4 B8 AD) offset 2 falls on B8,
  // so start steps back to 1 and the whole 中 is returned.
  auto start = static_cast<std::size_t>(offset);
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(start);
}

// Whole mebibytes are shown as MB, anything else as bytes: 67108864 gives "64 MB", while 1572864,
// one and a half, stays a byte count.
std::string sizeText(std::size_t bytes) {
  return bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MB"
                                                                               : std::to_string(bytes) + " 字节";
}

// Reads the record's changing fields, so the caller holds `mutex_`. The offset cuts stdout alone;
// stderr comes whole each time. `nextOffsetBytes` is the full stdout size, not that of the slice:
// with 10 bytes printed and offset 4, the reader gets what follows byte 4 and 10 as its next
// offset.
json resultJson(const TerminalService::Command& record, std::int64_t offset, std::size_t outputBound) {
  const ProcessResult& result = record.result;
  // A command queued for a world is RUNNING too, so it takes this path and also gets the waiting
  // note below.
  const bool running = record.state == CommandState::RUNNING && record.control;
  // A running command shows what it has printed so far, so progress can be read as it comes.
  ProcessControl::Output soFar;
  if (running) soFar = record.control->outputSoFar();
  // A reference, so that a large output is not copied once more; `soFar` is declared outside the
  // condition because it must outlive it.
  const std::string& stdoutText = running ? soFar.stdoutText : result.stdoutText;
  json out = {
      {"commandId", record.id},
      {"command", record.command},
      {"state", enumText(record.state)},
      {"exitCode", result.exitCode},
      {"stdout", outputFrom(stdoutText, offset)},
      {"stderr", running ? soFar.stderrText : result.stderrText},
      {"truncated", running ? soFar.truncated : result.truncated},
      {"durationMs", result.durationMs},
      {"executedAs", result.executedAs},
      {"nextOffsetBytes", static_cast<std::int64_t>(stdoutText.size())},
  };
  if (!result.error.empty()) out["error"] = result.error;
  if (result.signal > 0) out["signal"] = result.signal;
  // The output is gone by now, so stdout and stderr above are empty. Without this note a reader
  // would take that for a command that printed nothing.
  if (record.droppedBytes > 0) {
    out["truncated"] = true;
    out["outputDropped"] = "本命令结束后，其输出（" + std::to_string(record.droppedBytes) +
                           " 字节）长时间未被读取，为限制内存已被丢弃：所有已结束命令的输出合计最多保留 " +
                           sizeText(outputBound) + "，最早结束的先丢弃";
  }
  if (record.waiting) out["waiting"] = "同时运行的隔离环境已达上限，本命令正在排队，轮到它时才开始运行";
  return out;
}

// Call it with `mutex_` released: a listener may call the service again, which would lock the same
// mutex twice. Listeners run in the order they were added, as their keys count upwards.
void tell(std::map<std::uint64_t, std::function<void()>>& listeners) {
  for (auto& [key, ended] : listeners) {
    try {
      ended();
    } catch (...) {
      // A listener's failure is its own; the others are still told.
    }
  }
}

}  // namespace

TerminalService::TerminalService(WorldSlots& worlds)
    : worlds_(worlds), worldsFreed_(std::make_unique<WorldSlots::Subscription>(worlds, [this] { worldFreed(); })) {}

TerminalService::~TerminalService() {
  // Ends the commands, and waits for them, while every member they use is still there.
  shutdown();
  // Dropped by hand, before the other members go, so that no call of `worldFreed` can reach a
  // member already destroyed.
  worldsFreed_.reset();
}

// Registers a command and returns its id without waiting for it to end. Refusals are thrown before
// the record is entered or counted, so they leave nothing to undo; a failed dispatch is undone
// below.
std::string TerminalService::start(const ProcessOptions& options, const std::string& workspaceId,
                                   const std::string& command, const std::string& ownerTaskId) {
  // A cheap early answer; the check that counts is the one repeated under the lock.
  if (shuttingDown_.load()) throw std::runtime_error("process host is shutting down");
  auto record = std::make_shared<Command>();
  record->id = pf::randomId("cmd_", 10);
  record->command = command;
  record->workspaceId = workspaceId;
  record->ownerTaskId = ownerTaskId;
  record->startedAtMs = nowEpochMs();
  record->control = std::make_shared<ProcessControl>();
  // Lets the one signal sent by `shutdown` reach this run.
  record->control->stopFd = stopping_.fd();
  record->world = options.sandbox.profile != SandboxProfile::OFF;

  // The options are copied, as the command may start long after the caller's own have gone.
  Pending next{record, options};
  // Given back after the lock: the pool then tells worldFreed, which takes it.
  WorldSlots::Held unused;
  std::lock_guard<std::mutex> lock(mutex_);
  // `shutdown` sets the flag before it takes `mutex_`. A command that passes here is therefore
  // registered by the time `shutdown` walks the records, and a later one is refused.
  if (shuttingDown_.load()) throw std::runtime_error("process host is shutting down");
  // Those already waiting go first.
  if (record->world) next.options.sandbox.slot = waitingWorlds_.empty() ? worlds_.tryTake() : nullptr;
  // True when the pool had no free slot, and also when others queue already, in which case the
  // pool was not even asked.
  const bool waits = record->world && !next.options.sandbox.slot;
  // With a bound of 64, the command that finds 64 queued is refused. A bound of 0 refuses whatever
  // cannot start at once.
  if (waits && waitingWorlds_.size() >= worldsWaiting_)
    throw CommandRefused("同时运行的隔离环境已达上限 " + std::to_string(worlds_.atOnce()) + " 个，另有 " +
                         std::to_string(waitingWorlds_.size()) +
                         " 个命令在排队，本命令未运行。请等其中一些结束（wait_command），或结束不再需要的（kill_command），然后再试");
  if (!record->world && runningWithoutWorld_ >= withoutWorldAtOnce_)
    throw CommandRefused("不在隔离环境中运行的命令同时最多 " + std::to_string(withoutWorldAtOnce_) +
                         " 个，现已达到上限，本命令未运行。请等其中一些结束（wait_command），或结束不再需要的（kill_command），然后再试");
  // A record passed over earlier, because it was unread or waited on, may have become free to go
  // since.
  dropReadRecordsLocked();
  commands_[record->id] = record;
  // Queued commands are counted as well, so `shutdown` waits for their end like that of the
  // others.
  ++workerCount_;
  if (!record->world) ++runningWithoutWorld_;
  if (waits) {
    record->waiting = true;
    waitingWorlds_.push_back(std::move(next));
    return record->id;
  }
  try {
    dispatchLocked(next);
  } catch (...) {
    unused = std::move(next.options.sandbox.slot);
    // Takes back the entry and the counts made above. Left in, `workerCount_` would stay above 0
    // and `shutdown` would wait for good.
    commands_.erase(record->id);
    --workerCount_;
    if (!record->world) --runningWithoutWorld_;
    workerDone_.notify_all();
    throw;
  }
  return record->id;
}

void TerminalService::dispatchLocked(Pending& next) {
  if (!next.record->world) {
    // The callback holds the record, so it lives until its end is stored. It takes `mutex_`, which
    // is held here, so it has to come from another thread.
    withoutWorld_.run(next.options, next.record->control,
                      [this, record = next.record](ProcessResult result) { ended(record, std::move(result)); });
    return;
  }
  pending_.push_back(std::move(next));
  // `pending_` already includes this command. With two free workers and two pending, one is woken;
  // with two free and three pending, each free one has work coming and a new thread is needed.
  if (freeWorkers_ >= pending_.size()) {
    commandReady_.notify_one();
    return;
  }
  try {
    // Started under the lock so the worker is counted before it can look.
    ++freeWorkers_;
    workers_.start("command worker", [this] { workerLoop(); });
  } catch (...) {
    --freeWorkers_;
    // `mutex_` was held throughout, so the last element is still the one just added. Moving it
    // back gives the caller its slot and options again.
    next = std::move(pending_.back());
    pending_.pop_back();
    throw;
  }
}

// Looked at by later calls of `start`; commands already queued keep their place even above a lower
// bound.
void TerminalService::setWorldsWaiting(std::size_t waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  worldsWaiting_ = waiting;
}

void TerminalService::setWithoutWorldAtOnce(std::size_t atOnce) {
  std::lock_guard<std::mutex> lock(mutex_);
  withoutWorldAtOnce_ = atOnce;
}

// A worker already waiting keeps the time it began with.
void TerminalService::setWorkerKeepIdle(std::chrono::milliseconds keepIdle) {
  std::lock_guard<std::mutex> lock(mutex_);
  workerKeepIdle_ = keepIdle;
}

// Takes effect at once on the records held, not just at the next end.
void TerminalService::setFinishedBounds(std::size_t records, std::size_t outputBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  finishedMax_ = records;
  finishedOutputBytes_ = outputBytes;
  boundUnreadLocked();
}

// A new worker is already counted in `freeWorkers_` when it gets here. It gives up that count on
// taking a command and gets it back in `runCommand`.
void TerminalService::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The worker counts itself among the free ones: with nothing pending and four kept, a fifth free
  // worker skips the wait and leaves.
  for (;;) {
    // Past the few kept, a worker whose command ended goes at once: a burst of commands would
    // otherwise leave as many idle threads behind for a while.
    if (freeWorkers_ <= pending_.size() + kIdleWorkersKept)
      commandReady_.wait_for(lock, workerKeepIdle_, [this] { return !pending_.empty() || shuttingDown_.load(); });
    // Done in the same hold of the lock as the look at `pending_`, so `dispatchLocked` cannot
    // count on a worker that is about to leave.
    --freeWorkers_;
    // Nothing came in time, there were too many free workers, or the service shuts down. During a
    // shutdown a pending command is still taken, so that its end gets stored.
    if (pending_.empty()) return;
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    runCommand(next);
    // Lets go of the record and options before the lock is taken again, so freeing them holds
    // nobody up.
    next = Pending{};
    lock.lock();
  }
}

// Whatever the run throws becomes a result: an end that was not stored would leave the command
// RUNNING and its waiters waiting.
void TerminalService::runCommand(Pending& next) {
  const std::shared_ptr<Command>& record = next.record;
  ProcessResult result;
  try {
    result = runProcess(next.options, record->control);
  } catch (const std::exception& e) {
    // Starts from a fresh result, so nothing half filled is mixed with the error.
    result = ProcessResult{};
    result.error = std::string("process host failure: ") + e.what();
  } catch (...) {
    result = ProcessResult{};
    result.error = "unknown process host failure";
  }
  // The world has ended: its slot goes back now, not under the lock (the next waiting one takes it).
  next.options.sandbox.slot.reset();
  Listeners told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++freeWorkers_;  // before the caller learns of the end, so its next command comes back here
    told = endLocked(record, std::move(result));
  }
  tell(told);
}

// The end of a command without a world, called back by `withoutWorld_`. No worker was used, so
// `freeWorkers_` stays as it is.
void TerminalService::ended(const std::shared_ptr<Command>& record, ProcessResult result) {
  Listeners told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    told = endLocked(record, std::move(result));
  }
  tell(told);
}

// Call it exactly once for a command, with `mutex_` held, since it takes the command off the
// running counts. The caller tells the returned listeners after unlocking.
TerminalService::Listeners TerminalService::endLocked(const std::shared_ptr<Command>& record, ProcessResult result) {
  Listeners listeners;
  record->result = std::move(result);
  record->state = finalState(record->result);
  // Taken out of the record, so they cannot be told twice; a later call of the function from
  // `whenEnded` finds nothing left to erase.
  listeners.swap(record->endListeners);
  // What it printed while it ran is in the result now; a second copy would double every record.
  if (record->control) record->control->dropOutput();
  if (!record->world) --runningWithoutWorld_;
  // Counted before the bounds are applied, so the new record falls under them too. With 60 MB
  // held, a bound of 64 MB and 10 MB more, the oldest outputs go until the sum fits.
  record->outputBytes = record->result.stdoutText.size() + record->result.stderrText.size();
  heldOutputBytes_ += record->outputBytes;
  finished_.push_back(record);
  dropReadRecordsLocked();
  boundUnreadLocked();
  --workerCount_;
  workerDone_.notify_all();
  return listeners;
}

void TerminalService::worldFreed() {
  std::vector<Listeners> told;
  // Given back after the lock; the pool then comes round to us again.
  std::vector<WorldSlots::Held> unused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once shutdown has begun the queue is left alone: `shutdown` ends those commands as killed.
    while (!waitingWorlds_.empty() && !shuttingDown_.load()) {
      WorldSlots::Held slot = worlds_.tryTake();
      if (!slot) break;
      Pending next = std::move(waitingWorlds_.front());
      waitingWorlds_.pop_front();
      // A copy, because a successful dispatch moves the record out of `next` and the handler below
      // needs it.
      const std::shared_ptr<Command> record = next.record;
      record->waiting = false;
      next.options.sandbox.slot = std::move(slot);
      try {
        dispatchLocked(next);
      } catch (...) {
        // `next` ends with this pass, still under the lock; moved here, the slot outlives it.
        unused.push_back(std::move(next.options.sandbox.slot));
        ProcessResult failed;
        failed.error = "process host failure: no worker could be started";
        // The caller of `start` has had its id for a while, so the failure is stored as the
        // command's end instead of thrown.
        told.push_back(endLocked(record, std::move(failed)));
      }
    }
  }
  unused.clear();
  for (Listeners& listeners : told) tell(listeners);
}

// The record is taken by value because the caller's pointer may be the one in `commands_`, which
// storing the end can erase.
bool TerminalService::dropWaitingLocked(std::shared_ptr<Command> record, Listeners* told) {
  if (!record->waiting) return false;
  for (auto it = waitingWorlds_.begin(); it != waitingWorlds_.end(); ++it) {
    if (it->record != record) continue;
    waitingWorlds_.erase(it);
    record->waiting = false;
    ProcessResult ended;
    ended.killed = true;
    ended.error = "命令在排队等待隔离环境时被终止，没有运行";
    *told = endLocked(record, std::move(ended));
    // Set again by hand, as `finalState` looks at whether the command started before it looks at
    // killed.
    record->state = CommandState::KILLED;
    return true;
  }
  return false;
}

std::function<void()> TerminalService::whenEnded(const std::string& id, const std::string& owner,
                                                 std::function<void()> ended) {
  std::shared_ptr<Command> record;
  std::uint64_t key = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(id);
    if (it != commands_.end() && visibleTo(*it->second, owner) && it->second->state == CommandState::RUNNING) {
      record = it->second;
      key = ++nextListener_;
      record->endListeners.emplace(key, std::move(ended));
      // The count keeps both bounds away from the record until the returned function is called.
      ++record->waiters;
    }
  }
  if (!record) {
    // No lock is held here, so the listener may call the service.
    ended();
    return [] {};
  }
  // Uses the service, so it must be called while the service exists. A second call would lower the
  // count another waiter relies on.
  return [this, record, key] {
    std::lock_guard<std::mutex> lock(mutex_);
    record->endListeners.erase(key);
    --record->waiters;
  };
}

// Drops read records, oldest first, until `kFinishedKept` remain or none can go. Unread ones count
// towards the number but are passed over: with 203 finished and two of them read, both go and 201
// stay.
void TerminalService::dropReadRecordsLocked() {
  for (auto it = finished_.begin(); finished_.size() > kFinishedKept && it != finished_.end();) {
    const std::shared_ptr<Command>& record = *it;
    if (!record->delivered || record->waiters > 0) {
      ++it;
      continue;
    }
    auto entry = commands_.find(record->id);
    // Erases the entry only if it is this very record, not another that has taken the same id.
    if (entry != commands_.end() && entry->second == record) commands_.erase(entry);
    forgetLocked(*record);
    heldOutputBytes_ -= record->outputBytes;
    // Comes last, because `record` refers to the list element being erased.
    it = finished_.erase(it);
  }
}

// Remembers whether the result had been read, which picks the text a later reader gets. Past the
// bound the oldest is lost, and its id then counts as unknown.
void TerminalService::forgetLocked(const Command& record) {
  forgotten_.push_back(Forgotten{record.ownerTaskId, record.id, record.delivered});
  if (forgotten_.size() > kForgottenKept) forgotten_.pop_front();
}

// Goes by age alone, read or unread. The first pass takes output and leaves the records, so state
// and exit code can still be read; the second takes whole records when there are too many.
void TerminalService::boundUnreadLocked() {
  for (auto it = finished_.begin(); heldOutputBytes_ > finishedOutputBytes_ && it != finished_.end(); ++it) {
    Command& record = **it;
    if (record.waiters > 0 || record.outputBytes == 0) continue;
    record.droppedBytes += record.outputBytes;
    heldOutputBytes_ -= record.outputBytes;
    // Set to 0 so the bytes are not subtracted again when the record itself goes.
    record.outputBytes = 0;
    // Swapping with an empty string frees the memory, which `clear` need not do.
    std::string().swap(record.result.stdoutText);
    std::string().swap(record.result.stderrText);
  }
  for (auto it = finished_.begin(); finished_.size() > finishedMax_ && it != finished_.end();) {
    const std::shared_ptr<Command> record = *it;
    if (record->waiters > 0) {
      ++it;
      continue;
    }
    auto entry = commands_.find(record->id);
    if (entry != commands_.end() && entry->second == record) commands_.erase(entry);
    forgetLocked(*record);
    heldOutputBytes_ -= record->outputBytes;
    it = finished_.erase(it);
  }
}

// True says that the command is known to this owner, not that it was stopped: one that has ended
// is left as it is.
bool TerminalService::killVisible(const std::string& id, const std::string& owner) const {
  std::shared_ptr<ProcessControl> control;
  Listeners told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(id);
    if (it == commands_.end() || !visibleTo(*it->second, owner)) return false;
    // A command still waiting for a world ends here; waits (const) may stop one too.
    if (it->second->waiting) const_cast<TerminalService*>(this)->dropWaitingLocked(it->second, &told);
    else if (it->second->state == CommandState::RUNNING) control = it->second->control;
  }
  tell(told);
  // The control is shared, so it stays valid here even if the record was dropped after unlocking.
  if (control) control->requestKill();
  return true;
}

bool TerminalService::kill(const std::string& id, const std::string& owner) { return killVisible(id, owner); }

bool TerminalService::wait(const std::string& id, int timeoutMs, std::stop_token stop,
                           const std::string& owner) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The record stays while we wait, so the caller can still read how it ended.
  std::shared_ptr<Command> pinned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(id);
    if (it != commands_.end() && visibleTo(*it->second, owner)) {
      pinned = it->second;
      ++pinned->waiters;
    }
  }
  // Lowers the count on whichever way the function is left. The lock inside the loop is released
  // before this runs, so taking `mutex_` here does not block on itself.
  struct Unpin {
    std::mutex& mutex;
    const std::shared_ptr<Command>& record;
    ~Unpin() {
      if (!record) return;
      std::lock_guard<std::mutex> lock(mutex);
      --record->waiters;
    }
  } unpin{mutex_, pinned};
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (stop.stop_requested()) killVisible(id, owner);
    std::unique_lock<std::mutex> lock(mutex_);
    // An id that is unknown or hidden from the owner counts as ended, so `wait` does not sit out
    // its time on it.
    const auto ended = [&] {
      auto it = commands_.find(id);
      return it == commands_.end() || !visibleTo(*it->second, owner) || it->second->state != CommandState::RUNNING;
    };
    if (ended()) return true;
    // The worker's notification ends the pause early, and so does a stop request, which the
    // next pass turns into a kill.
    const auto until = std::min(std::chrono::steady_clock::now() + kPollInterval, deadline);
    // Given a token already stopped, `wait_until` returns at once, and the loop would spin until
    // the command ended. From then on the wait goes without the token.
    if (stop.stop_requested()) {
      if (workerDone_.wait_until(lock, until, ended)) return true;
    } else if (workerDone_.wait_until(lock, stop, until, ended)) {
      return true;
    }
  }
}

int TerminalService::killOwner(const std::string& taskId) {
  // An empty id would match the commands that belong to no task.
  if (taskId.empty()) return 0;
  std::vector<std::shared_ptr<ProcessControl>> controls;
  std::vector<Listeners> told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Command>> waiting;  // ended after the walk, which an end may change
    for (const auto& [id, record] : commands_) {
      if (record->ownerTaskId != taskId || record->state != CommandState::RUNNING) continue;
      if (record->waiting)
        waiting.push_back(record);
      else
        controls.push_back(record->control);
    }
    // A queued command has no process to kill; the null entry just counts it. Three running and
    // two queued give 5.
    for (const auto& record : waiting)
      if (dropWaitingLocked(record, &told.emplace_back())) controls.push_back(nullptr);
  }
  for (Listeners& listeners : told) tell(listeners);
  for (const auto& control : controls)
    if (control) control->requestKill();
  return static_cast<int>(controls.size());
}

// May be called again, as the destructor does: later calls find nothing to collect but still wait
// for the ends.
void TerminalService::shutdown() {
  std::vector<std::shared_ptr<ProcessControl>> controls;
  std::vector<Listeners> told;
  if (!shuttingDown_.exchange(true)) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Command>> waiting;
    // Copied first, since ending a queued command erases it from `waitingWorlds_`.
    for (const Pending& next : waitingWorlds_) waiting.push_back(next.record);
    for (const auto& [id, record] : commands_)
      if (record->state == CommandState::RUNNING && !record->waiting) controls.push_back(record->control);
    for (const auto& record : waiting) dropWaitingLocked(record, &told.emplace_back());
  }
  for (Listeners& listeners : told) tell(listeners);
  // Asked one after another, thousands of commands took seconds: each kill woke its tree before
  // the next was sent. One signal wakes every run at once, and each ends its own child.
  if (stopping_.valid()) {
    stopping_.signal();
  } else {
    for (const auto& control : controls) control->requestKill();
  }

  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts commands with and without a world, so past this point every end is stored.
    workerDone_.wait(lock, [this] { return workerCount_ == 0; });
  }
  // `mutex_` was taken since the flag was set, so no worker can be between its check and its sleep
  // and miss this.
  commandReady_.notify_all();  // the free workers end
  workers_.joinAll();
  withoutWorld_.stop();
}

// Lists the commands of every owner, finished ones still kept included, in the order of their ids,
// not of their start.
json TerminalService::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& [id, record] : commands_) {
    out.push_back({{"commandId", record->id},
                   {"command", record->command},
                   {"state", enumText(record->state)},
                   {"ownerTaskId", record->ownerTaskId},
                   {"startedAtMs", record->startedAtMs}});
  }
  return out;
}

json TerminalService::snapshot(const std::string& id, std::int64_t offsetBytes, const std::string& owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = commands_.find(id);
  if (it == commands_.end() || !visibleTo(*it->second, owner)) return errorJson(unknownTextLocked(id, owner));
  // Reading a running command does not count. Once an ended one is read, at whatever offset, its
  // record may be dropped.
  if (it->second->state != CommandState::RUNNING) it->second->delivered = true;
  return resultJson(*it->second, offsetBytes, finishedOutputBytes_);
}

std::string TerminalService::unknownText(const std::string& id, const std::string& owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unknownTextLocked(id, owner);
}

std::string TerminalService::unknownTextLocked(const std::string& id, const std::string& owner) const {
  for (const Forgotten& gone : forgotten_) {
    // Another task's cleared command gives the same answer as an id that was not found.
    if (gone.id != id || (!owner.empty() && gone.owner != owner)) continue;
    if (gone.read)
      return "命令 " + id + " 已结束，其结果已读取过，之后已被清除：已读取的结果最多保留 " + std::to_string(kFinishedKept) +
             " 条，最早结束的先清除";
    return "命令 " + id + " 已结束，但其结果长时间未被读取，已被清除：已结束的命令最多保留 " + std::to_string(finishedMax_) +
           " 条，最早结束的先清除";
  }
  return "未知的 commandId：" + id;
}

}  // namespace qm
