#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enum_names.h"
#include "foundation/process_runs.h"
#include "foundation/subprocess.h"
#include "foundation/thread_group.h"
#include "foundation/world_slots.h"
#include "platform/unix_socket.h"

namespace qm {

enum class CommandState { RUNNING, EXITED, FAILED, TIMEOUT, KILLED };

// A command the service will not start (too many waiting for a world); what() says why.
class CommandRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <>
struct EnumNames<CommandState> {
  static constexpr std::array<std::pair<CommandState, std::string_view>, 5> table{{
      {CommandState::RUNNING, "RUNNING"},
      {CommandState::EXITED, "EXITED"},
      {CommandState::FAILED, "FAILED"},
      {CommandState::TIMEOUT, "TIMEOUT"},
      {CommandState::KILLED, "KILLED"}}};
};

// The commands agents run on the device: one child process per command. Commands without a
// world are started and waited on together by one thread the service owns (the child dies with
// the thread that started it, so it cannot be the caller's), so a command that waits holds no
// thread. A command in a world runs to its end on a worker thread of its own, as making the
// world may take a while; the pool of worlds bounds them. A few workers wait a while for the
// next command before they end, so a run of short commands reuses one thread; a burst leaves no
// crowd of idle threads behind. A
// running command's record stays for as long as it runs. Of the finished ones only the newest
// kFinishedKept read ones are kept; unread ones stay too, up to kFinishedMax records and
// kFinishedOutputBytes of output in all: past those the oldest unread lose their output first
// and then their record, which a later read is told. One somebody waits on is never touched.
class TerminalService {
 public:
  // Bounds what a long-lived service holds of output already read; the oldest such record
  // goes first.
  static constexpr std::size_t kFinishedKept = 200;
  // Bounds what it holds of results nobody read: records, and their output in bytes.
  static constexpr std::size_t kFinishedMax = 1000;
  static constexpr std::size_t kFinishedOutputBytes = std::size_t{64} << 20;
  // Commands without a world running at once: each holds a child and its pipes.
  static constexpr std::size_t kWithoutWorldAtOnce = 256;
  // Workers kept waiting for the next command once theirs has ended, and for how long.
  static constexpr std::size_t kIdleWorkersKept = 4;
  static constexpr std::chrono::milliseconds kWorkerKeepIdle{30000};
  // A command in a world (any profile but OFF) takes a slot of the pool of worlds, shared with
  // every other kind of world. With none free it waits its turn, holding no thread; past
  // kWorldsWaiting waiting it is refused. Commands without a world are never held by it.
  static constexpr std::size_t kWorldsWaiting = 64;

  struct Command {
    std::string id;
    std::string command;  // for display only; the child runs from the process options
    std::string workspaceId;
    CommandState state = CommandState::RUNNING;
    ProcessResult result;
    std::int64_t startedAtMs = 0;
    std::string ownerTaskId;
    std::shared_ptr<ProcessControl> control;
    // A snapshot of the ended command was handed out; only then may the record be dropped.
    bool delivered = false;
    int waiters = 0;
    // Told once, when the command ends (whenEnded).
    std::map<std::uint64_t, std::function<void()>> endListeners;
    bool world = false;    // runs in a world: takes a slot of the pool
    bool waiting = false;  // a world command still waiting its turn
    // Bytes of output held once it ended; dropped when the bound on unread output took it.
    std::size_t outputBytes = 0;
    std::size_t droppedBytes = 0;
  };

  explicit TerminalService(WorldSlots& worlds = WorldSlots::process());
  ~TerminalService();
  TerminalService(const TerminalService&) = delete;
  TerminalService& operator=(const TerminalService&) = delete;

  // Throws std::runtime_error("process host is shutting down") once shutdown has begun, and
  // with the refusal's text when too many world commands wait already.
  std::string start(const ProcessOptions& options, const std::string& workspaceId, const std::string& command,
                    const std::string& ownerTaskId);
  // True when the command exists for this owner; only a running one is told to stop.
  bool kill(const std::string& id, const std::string& owner);
  // False when the command still ran at the deadline. A stop request kills the command and
  // the wait goes on until it has ended.
  bool wait(const std::string& id, int timeoutMs, std::stop_token stop, const std::string& owner) const;
  // Calls `ended` once, from the thread that stores the end, when the command ends (at once, on
  // this thread, when it has ended already, or is unknown or hidden from the owner). The record
  // stays for the caller until the returned function is called, which also takes the listener
  // back if it has not been called yet; call it once, never under a lock `ended` takes.
  std::function<void()> whenEnded(const std::string& id, const std::string& owner, std::function<void()> ended);
  // How many running commands of the task were told to stop.
  int killOwner(const std::string& taskId);
  // Refuses new commands, kills the running ones and returns once every worker has ended.
  void shutdown();
  // Another bound on world commands waiting their turn (tests).
  void setWorldsWaiting(std::size_t waiting);
  // Other bounds on commands without a world running at once, and on finished records and
  // their output (tests, benchmarks).
  void setWithoutWorldAtOnce(std::size_t atOnce);
  void setFinishedBounds(std::size_t records, std::size_t outputBytes);
  // Another wait of a kept worker for its next command before it ends (tests).
  void setWorkerKeepIdle(std::chrono::milliseconds keepIdle);

  nlohmann::json list() const;
  // The command's result from a byte offset of its output, or {"error": ...}.
  nlohmann::json snapshot(const std::string& id, std::int64_t offsetBytes, const std::string& owner) const;
  // Why the command is not known to this owner: it ended and its record was cleared since (read
  // or not), or the id is unknown.
  std::string unknownText(const std::string& id, const std::string& owner) const;

 private:
  using Listeners = std::map<std::uint64_t, std::function<void()>>;
  struct Pending {
    std::shared_ptr<Command> record;
    ProcessOptions options;
  };
  void workerLoop();
  void runCommand(Pending& next);
  // Stores the end of a command and tells those waiting for it.
  void ended(const std::shared_ptr<Command>& record, ProcessResult result);
  // Hands the command to a free worker, or to a new one; when none can be started it throws and
  // `next` is left as it was.
  void dispatchLocked(Pending& next);
  // Stores the end; returns the listeners to tell, outside the lock.
  Listeners endLocked(const std::shared_ptr<Command>& record, ProcessResult result);
  // A slot of the pool came back: those waiting take what is free, oldest first.
  void worldFreed();
  // Ends a world command that still waits, as killed; false when it does not wait.
  bool dropWaitingLocked(std::shared_ptr<Command> record, Listeners* told);
  bool killVisible(const std::string& id, const std::string& owner) const;
  void dropReadRecordsLocked();
  std::string unknownTextLocked(const std::string& id, const std::string& owner) const;
  // Keeps unread results within their bounds, oldest first: output goes before records.
  void boundUnreadLocked();

  mutable std::mutex mutex_;
  // Also wakes waiters, so a wait ends as soon as its command does.
  mutable std::condition_variable_any workerDone_;
  std::map<std::string, std::shared_ptr<Command>> commands_;
  std::list<std::shared_ptr<Command>> finished_;  // oldest end first
  std::size_t finishedMax_ = kFinishedMax;
  std::size_t finishedOutputBytes_ = kFinishedOutputBytes;
  std::size_t heldOutputBytes_ = 0;  // of the records in finished_
  // Ids whose record a bound took, newest last, so a later read is told so, and whether it had
  // been read; bounded.
  struct Forgotten {
    std::string owner;
    std::string id;
    bool read = false;
  };
  std::deque<Forgotten> forgotten_;
  void forgetLocked(const Command& record);
  std::size_t runningWithoutWorld_ = 0;
  std::size_t withoutWorldAtOnce_ = kWithoutWorldAtOnce;
  std::chrono::milliseconds workerKeepIdle_ = kWorkerKeepIdle;
  int workerCount_ = 0;  // commands started and not yet ended
  std::deque<Pending> pending_;  // started, not yet taken by a worker
  WorldSlots& worlds_;
  std::deque<Pending> waitingWorlds_;  // world commands waiting their turn, oldest first
  std::size_t worldsWaiting_ = kWorldsWaiting;
  // Workers free for a command, those about to take one of `pending_` included; a worker counts
  // itself free again before it tells anyone its command ended.
  std::size_t freeWorkers_ = 0;
  std::condition_variable commandReady_;
  std::atomic<bool> shuttingDown_{false};
  // Every run watches it: one signal stops them all at once, each killing its own child.
  pf::WakeEvent stopping_;
  std::uint64_t nextListener_ = 0;  // under mutex_
  // Never dropped under mutex_: it waits for a call of worldFreed under way.
  std::unique_ptr<WorldSlots::Subscription> worldsFreed_;
  ProcessRuns withoutWorld_;  // joined, like the workers, before the records they fill go away
  ThreadGroup workers_;  // last: joined before the records the workers fill go away
};

}  // namespace qm
