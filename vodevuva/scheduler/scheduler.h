#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/thread_group.h"
#include "runtime/agent_protocol.h"
#include "runtime/loop.h"

namespace qm::runtime {

struct TaskSnapshot {
  std::string taskId;
  std::string sessionId;
  std::string runId;
  std::string parentTaskId;
  std::string task;
  TaskState state = TaskState::QUEUED;
  std::string result;
  std::string error;
  std::string workspace;
  WorkspaceAccess access = WorkspaceAccess::NONE;
  std::int32_t depth = 0;
  std::int32_t maxRounds = 0;
  std::int32_t rounds = 0;
  std::int64_t timeoutMs = 0;
  std::int64_t createdAtMs = 0;
  std::int64_t startedAtMs = 0;  // 0 until launched
  std::int64_t finishedAtMs = 0;
  std::string origin;

  TaskSnapshot() = default;
  TaskSnapshot(const TaskSnapshot&) = default;
  TaskSnapshot(TaskSnapshot&&) = default;
  TaskSnapshot& operator=(const TaskSnapshot&) = default;
  TaskSnapshot& operator=(TaskSnapshot&&) = default;

  nlohmann::json toJson() const;
};

enum class TaskLifecyclePhase : std::int32_t {
  Queued = 0,
  Started = 1,
  CancelRequested = 2,
  Completed = 3,
};

// The journal word of a phase: "queued", "started", "cancel-requested", "completed".
const char* toString(TaskLifecyclePhase phase);

struct TaskLifecycleEvent {
  TaskLifecyclePhase phase = TaskLifecyclePhase::Queued;
  TaskSnapshot snapshot;
};

// Who starts or waits for tasks, and under which workspace and access.
struct TaskExecutionContext {
  std::string sessionId;
  std::string runId;
  std::string parentTaskId;
  std::string workspace;  // empty: none admitted
  WorkspaceAccess access = WorkspaceAccess::NONE;
  std::function<void(const TaskLifecycleEvent&)> lifecycle;  // called without the scheduler's lock
  ProgressCallback progress;
  std::stop_token stop;
  bool asyncWait = false;  // wait_task answers with the waiting-tasks marker instead of blocking
};

struct TaskSpec {
  std::string task;
  std::int32_t depth = 0;
  std::string origin;
  std::string workspace;
  WorkspaceAccess access = WorkspaceAccess::NONE;
  std::int32_t maxRounds = 0;  // 0: the scheduler's default
  std::int64_t timeoutMs = 0;  // 0: the default budget
  TaskExecutionContext context;

  TaskSpec() = default;
  TaskSpec(TaskSpec&&) = default;
  TaskSpec& operator=(TaskSpec&&) = default;
  TaskSpec(const TaskSpec&) = delete;
  TaskSpec& operator=(const TaskSpec&) = delete;
};

class SchedulerToolHost;

// Runs delegated sub-tasks through the agent loop, each on a worker thread of its own, under
// depth, concurrency and workspace rules. Destruction shuts it down and joins every worker.
class TaskScheduler {
 public:
  // Bytes of a foreground task's text its record keeps (the run itself gets all of it).
  static constexpr std::size_t kKeptTaskTextBytes = 4096;
  // What finished records' texts may take in all; past it the oldest go.
  static constexpr std::size_t kHistoryBytes = std::size_t{16} << 20;
  // Tasks waiting to start; past it a submission is refused with kQueueFullText.
  static constexpr std::size_t kMaxQueuedTasks = 256;
  static constexpr std::string_view kQueueFullText =
      "too many sub-tasks are waiting to start (at most 256); wait for some to finish with wait_task, or cancel "
      "them, before starting more";
  struct Options {
    std::int32_t maxConcurrent = 4;
    std::int32_t maxDepth = 2;
    std::int32_t defaultMaxRounds = 0;
    // When set, asked at each task's start for the default round limit (the model settings as
    // they are then); a negative answer leaves the one kept here.
    std::function<std::int32_t()> defaultMaxRoundsNow;
    std::int64_t maxWaitMs = 600000;
    std::int64_t maxTimeoutMs = 1800000;
    std::int32_t historyLimit = 64;
    // The wall clock of the task records, in epoch milliseconds; empty: the system's.
    std::function<std::int64_t()> clock;
  };

  struct SubmitResult {
    bool accepted = false;
    std::string taskId;
    std::string error;
  };

  struct WaitRequest {
    std::vector<std::string> taskIds;
    WaitPolicy policy = WaitPolicy::ALL;
    std::int32_t minSucceeded = 0;
    std::int64_t timeoutMs = 0;  // 0 or less: maxWaitMs
    std::string sessionId;       // non-empty: tasks of other sessions are unknown
    std::string runId;           // non-empty: tasks of other runs are unknown
  };

  struct WaitResult {
    bool timedOut = false;
    bool interrupted = false;
    bool conditionMet = false;
    std::vector<TaskSnapshot> finished;
    std::vector<std::string> pending;
  };

  using ModelClientFactory = std::function<std::shared_ptr<ModelClient>()>;
  // A non-empty result refuses the task with that text; the hook may rewrite the TaskSpec.
  using AdmissionHook = std::function<std::string(TaskSpec&)>;
  using CancelNotifier = std::function<void(const std::string& taskId)>;

  TaskScheduler(ModelClientFactory modelClients, std::shared_ptr<ToolHost> baseTools, Options options,
                AdmissionHook admissionHook = {}, CancelNotifier cancelNotifier = {});
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  SubmitResult submit(TaskSpec spec);
  SubmitResult submit(const std::string& task, std::int32_t depth, const std::string& origin,
                      ProgressCallback progress);
  // Negative values are ignored; running tasks keep the limit they started with.
  void setDefaultMaxRounds(std::int32_t rounds);
  std::int32_t activeCount() const;

  // True when this call requested the cancellation of a live task.
  bool cancel(const std::string& taskId);
  // Cancels every live task of one session and run; returns how many this call cancelled.
  std::int32_t cancelRun(const std::string& sessionId, const std::string& runId, bool journal);
  // Refuses new work, stops every task and returns once every worker thread and foreground run
  // has ended. Must not be called from a task of this scheduler.
  void shutdown();

  std::vector<TaskSnapshot> list() const;  // oldest createdAtMs first
  std::vector<TaskSnapshot> listRun(const std::string& sessionId, const std::string& runId) const;
  std::optional<TaskSnapshot> get(const std::string& taskId) const;

  WaitResult wait(const WaitRequest& request, std::stop_token stop);
  WaitResult wait(const std::vector<std::string>& taskIds, std::int64_t timeoutMs, std::stop_token stop);

  // Runs one task on the caller's thread, recorded like a scheduled task. An empty id gets a
  // new one; an id of a task that is still live is refused (status 7).
  LoopOutcome runForeground(const std::string& task, const std::string& taskId, const std::string& origin,
                            ProgressCallback progress, std::stop_token stop);

  // A scheduling tool host over `base` (the scheduler's own base host when null).
  std::shared_ptr<ToolHost> toolsForDepth(std::int32_t depth, const std::string& origin,
                                          std::shared_ptr<ToolHost> base, TaskExecutionContext context);

  std::int32_t maxDepth() const { return options_.maxDepth; }
  const Options& options() const { return options_; }

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  void dispatchReady();
  // Drops from the queue the ids no longer waiting.
  void pruneQueueLocked();
  static bool workspaceConflict(const TaskSnapshot& a, const TaskSnapshot& b);
  void lifecycle(const EntryPtr& entry, TaskLifecyclePhase phase, const TaskSnapshot& snapshot);
  void launch(const EntryPtr& entry);
  void workerMain(const EntryPtr& entry);
  void execute(const EntryPtr& entry, ProgressCallback progress, std::stop_token stop);
  void finish(const EntryPtr& entry, const LoopOutcome& outcome, bool dispatch = true);
  void finishQueued(const EntryPtr& entry, TaskState state, const std::string& error, bool dispatch = true);
  void complete(const EntryPtr& entry, const LoopOutcome* outcome, TaskState state, const std::string& error,
                bool dispatch);
  void pruneHistoryLocked();
  // Tells the cancel notifier (if any) that a task was stopped; never under the lock, never throws.
  void notifyCancelled(const std::string& taskId);
  void releaseWorkerSlot();

  ModelClientFactory modelClients_;
  std::shared_ptr<ToolHost> baseTools_;
  std::int64_t now() const;

  const Options options_;
  AdmissionHook admissionHook_;
  CancelNotifier cancelNotifier_;
  mutable std::mutex mutex_;
  std::condition_variable_any stateChanged_;
  std::map<std::string, EntryPtr> tasks_;
  std::deque<std::string> queue_;
  std::size_t admitting_ = 0;  // under mutex_: submissions holding a place in the queue
  std::deque<std::string> history_;
  std::atomic<std::int32_t> defaultMaxRounds_;
  std::int32_t defaultRoundsNow() const;
  std::atomic<std::int32_t> liveWorkers_{0};  // changed under mutex_ so that waiters never miss it
  std::atomic<bool> shuttingDown_{false};
  std::int32_t foregroundRuns_ = 0;  // under mutex_
  ThreadGroup workers_;
};

// Adds run_task, wait_task, task_output and cancel_task to another host, and pins every other
// call to the context's workspace.
class SchedulerToolHost : public ToolHost {
 public:
  SchedulerToolHost(std::shared_ptr<ToolHost> base, TaskScheduler& scheduler, std::int32_t depth,
                    std::string origin, TaskExecutionContext context);

  bool canSpawn() const;
  nlohmann::json listTools() override;
  std::string invoke(const std::string& name, const nlohmann::json& arguments) override;
  std::string invoke(const ToolInvocation& invocation) override;

 private:
  std::string runTask(const nlohmann::json& args);
  std::string waitTask(const nlohmann::json& args);
  std::string taskOutput(const nlohmann::json& args);
  std::string cancelTask(const nlohmann::json& args);
  std::string forward(ToolInvocation call);
  bool visible(const TaskSnapshot& snapshot) const;

  const std::shared_ptr<ToolHost> base_;
  TaskScheduler& scheduler_;
  const std::int32_t depth_;
  const std::string origin_;
  const TaskExecutionContext context_;
};

}  // namespace qm::runtime
