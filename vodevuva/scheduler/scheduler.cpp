/*
 * Admits sub-tasks, queues them, runs each in an agent loop on a worker thread and records how it
 * ended. A submission is checked, journaled and queued; dispatchReady picks what may start, launch
 * hands it to a worker, and complete writes the terminal record, wakes waiters and may dispatch
 * again. Foreground runs skip the queue and use the caller's thread, but share the same records.
 * One mutex guards the task map, the queue, the history and the snapshots, while hooks, journal
 * callbacks, progress and stop requests run without it, because they may call back in. Shutdown
 * refuses new work, stops what is live and waits for workers and foreground runs before joining
 * threads.
 */
#include "scheduler/scheduler.h"

#include "foundation/text.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/result.h"

namespace qm::runtime {

using nlohmann::json;

namespace {

std::string shortId() { return pf::randomId("task_", 10); }

void sendProgress(const ProgressCallback& progress, ProgressEvent event) {
  if (!progress) return;
  try {
    progress(event);
  } catch (...) {
    // The scheduler's own notices never affect the task.
  }
}

}  // namespace

// ---- records ----

json TaskSnapshot::toJson() const {
  json out = json::object();
  out["taskId"] = taskId;
  out["sessionId"] = sessionId;
  out["runId"] = runId;
  out["parentTaskId"] = parentTaskId;
  out["task"] = task;
  out["state"] = toString(state);
  out["depth"] = depth;
  out["maxRounds"] = maxRounds;
  out["rounds"] = rounds;
  out["timeoutMs"] = timeoutMs;
  out["workspace"] = workspace;
  out["access"] = enumText(access);
  out["origin"] = origin;
  out["createdAtMs"] = createdAtMs;
  // Absent for a task that ended while still queued, since only launch and runForeground set a
  // start time.
  if (startedAtMs > 0) out["startedAtMs"] = startedAtMs;
  if (isTerminal(state)) {
    out["finishedAtMs"] = finishedAtMs;
    // Counted from creation, so time spent in the queue is included: created at 1000, started at
    // 4000 and finished at 9000 gives 8000.
    out["elapsedMs"] = finishedAtMs - createdAtMs;
  }
  if (!result.empty()) out["result"] = result;
  if (!error.empty()) out["error"] = error;
  return out;
}

const char* toString(TaskLifecyclePhase phase) {
  switch (phase) {
    case TaskLifecyclePhase::Queued:
      return "queued";
    case TaskLifecyclePhase::Started:
      return "started";
    case TaskLifecyclePhase::CancelRequested:
      return "cancel-requested";
    case TaskLifecyclePhase::Completed:
      return "completed";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

// ---- scheduler ----

struct TaskScheduler::Entry {
  // Read and written under mutex_ once the entry is in tasks_; code that needs it without the lock
  // works on a copy.
  TaskSnapshot snapshot;
  TaskExecutionContext context;
  ProgressCallback progress;
  std::stop_source stop;
  // Set from the moment dispatchReady picks the task until launch marks it RUNNING or gives up.
  // The state is still QUEUED then, so this flag keeps a second pass from picking the task again
  // and makes it count as holding a slot.
  bool launching = false;
  // Set before the journal hears of the cancellation, so that the task is not started meanwhile
  // and a second cancel does nothing.
  bool cancelRequested = false;
  bool completing = false;  // the terminal snapshot is being recorded; it is recorded once
};

// The options are const from here on, so the one limit that can change later is copied into the
// atomic defaultMaxRounds_.
TaskScheduler::TaskScheduler(ModelClientFactory modelClients, std::shared_ptr<ToolHost> baseTools, Options options,
                             AdmissionHook admissionHook, CancelNotifier cancelNotifier)
    : modelClients_(std::move(modelClients)),
      baseTools_(std::move(baseTools)),
      options_(options),
      admissionHook_(std::move(admissionHook)),
      cancelNotifier_(std::move(cancelNotifier)),
      defaultMaxRounds_(options.defaultMaxRounds) {}

TaskScheduler::~TaskScheduler() { shutdown(); }

std::int64_t TaskScheduler::now() const { return options_.clock ? options_.clock() : nowEpochMs(); }

TaskScheduler::SubmitResult TaskScheduler::submit(TaskSpec spec) {
  SubmitResult out;
  // Clears the id as well, so a refused result never carries one.
  auto refuse = [&out](std::string error) {
    out.accepted = false;
    out.taskId.clear();
    out.error = std::move(error);
    return out;
  };
  if (shuttingDown_) return refuse("vodevuva is shutting down");
  if (spec.task.empty()) return refuse("task must not be empty");
  // With the default maxDepth of 2, depths 1 and 2 pass while 0 and 3 are refused.
  if (spec.depth < 1 || spec.depth > options_.maxDepth) return refuse("task depth exceeds the Vodevuva admission limit");
  if (spec.access == WorkspaceAccess::UNKNOWN) return refuse("workspace access must be none, read, or write");
  if (usesWorkspace(spec.access) && spec.workspace.empty())
    return refuse("workspace access requires a stable workspace key");
  if (spec.timeoutMs < 0 || spec.timeoutMs > options_.maxTimeoutMs) return refuse("task timeout exceeds the Vodevuva budget");
  if (spec.maxRounds < 0) return refuse("task maxRounds must not be negative");
  // Called without the lock and only for a spec that passed the checks above. What the hook leaves
  // in spec is what gets recorded and run.
  if (admissionHook_) {
    std::string refusal = admissionHook_(spec);
    if (!refusal.empty()) return refuse(std::move(refusal));
  }
  // A place among those waiting is held from here to the queue, so racing submissions never
  // pass the bound together.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids of tasks that ended or started stay in the queue until a prune, so a full count may be
    // stale. With 250 ids queued and 6 submissions admitting, the sum is 256; if 10 of those ids
    // are no longer waiting, the prune leaves 246 and the task is admitted.
    if (queue_.size() + admitting_ >= kMaxQueuedTasks) pruneQueueLocked();
    if (queue_.size() + admitting_ >= kMaxQueuedTasks) return refuse(std::string(kQueueFullText));
    ++admitting_;
  }
  // Gives the place back on each early return or exception between here and the queue. Its
  // destructor takes mutex_, so it must not run with held still true while this thread has the
  // lock.
  struct Place {
    TaskScheduler& scheduler;
    bool held = true;
    ~Place() {
      if (!held) return;
      std::lock_guard<std::mutex> lock(scheduler.mutex_);
      --scheduler.admitting_;
    }
  } place{*this};

  // Copied before spec.workspace is moved away below, so that the context handed to the task's
  // tool host names the admitted workspace and access.
  spec.context.workspace = spec.workspace;
  spec.context.access = spec.access;
  auto entry = std::make_shared<Entry>();
  TaskSnapshot& s = entry->snapshot;
  s.taskId = shortId();
  s.sessionId = spec.context.sessionId;
  s.runId = spec.context.runId;
  s.parentTaskId = spec.context.parentTaskId;
  s.task = std::move(spec.task);
  s.depth = spec.depth;
  s.origin = std::move(spec.origin);
  s.workspace = std::move(spec.workspace);
  s.access = spec.access;
  s.maxRounds = spec.maxRounds;
  s.timeoutMs = spec.timeoutMs;
  s.state = TaskState::QUEUED;
  s.createdAtMs = now();
  entry->context = std::move(spec.context);
  entry->progress = entry->context.progress;

  try {
    // The entry is not in tasks_ yet, so no other thread can see it and its snapshot needs no
    // lock. A journal that throws refuses the task before it becomes visible, leaving nothing to
    // undo but the held place.
    lifecycle(entry, TaskLifecyclePhase::Queued, entry->snapshot);
  } catch (const std::exception& e) {
    return refuse(describe(e, "task admission journal failed"));
  } catch (...) {
    return refuse("task admission journal failed");
  }

  const std::string id = entry->snapshot.taskId;
  bool lateForShutdown = false;
  bool parentCancelled = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_[id] = entry;
    // Shutdown's sweep may have passed since the check above; it would never see this task.
    lateForShutdown = shuttingDown_.load();
    // Nor would the cancellation of a parent that is already on its way out, or that has just
    // ended (a cancelled model call now ends at once, so the parent can finish before its last
    // child request arrives).
    if (!entry->snapshot.parentTaskId.empty()) {
      auto parent = tasks_.find(entry->snapshot.parentTaskId);
      if (parent != tasks_.end()) {
        const TaskState parentState = parent->second->snapshot.state;
        // A parent that ended in some other way does not cancel the child, and neither does one
        // whose record is gone. A live parent counts as cancelled as soon as its flag or its stop
        // source says so, even before its terminal record is written.
        parentCancelled = parentState == TaskState::CANCELLED ||
                          (!isTerminal(parentState) &&
                           (parent->second->cancelRequested || parent->second->stop.stop_requested()));
      }
    }
    // The task is in tasks_ either way, but a cancelled one never enters the queue. Its flag also
    // makes a concurrent cancel leave it to the finishQueued call below.
    if (lateForShutdown || parentCancelled)
      entry->cancelRequested = true;
    else
      queue_.push_back(id);
    // Dropped under the same lock as the push, so a racing submission sees this task counted
    // exactly once, either as admitting or as queued.
    --admitting_;
    place.held = false;
  }
  // Also true for a task that is cancelled right below: it has an id and a record, so the caller
  // learns its end through get or wait.
  out.accepted = true;
  out.taskId = id;
  out.error.clear();
  if (lateForShutdown) {
    finishQueued(entry, TaskState::CANCELLED, "vodevuva shut down before task admission", false);
    return out;
  }
  if (parentCancelled) {
    finishQueued(entry, TaskState::CANCELLED, "parent task was cancelled", false);
    return out;
  }
  // Runs on the submitting thread, which may therefore launch other waiting tasks as well.
  dispatchReady();
  return out;
}

TaskScheduler::SubmitResult TaskScheduler::submit(const std::string& task, std::int32_t depth,
                                                  const std::string& origin, ProgressCallback progress) {
  // Leaves workspace, access, rounds and timeout at their defaults, so such a task has no
  // workspace and takes the default round limit.
  TaskSpec spec;
  spec.task = task;
  spec.depth = depth;
  spec.origin = origin;
  spec.context.progress = std::move(progress);
  return submit(std::move(spec));
}

void TaskScheduler::setDefaultMaxRounds(std::int32_t rounds) {
  if (rounds >= 0) defaultMaxRounds_.store(rounds);
}

std::int32_t TaskScheduler::defaultRoundsNow() const {
  if (options_.defaultMaxRoundsNow) {
    const std::int32_t rounds = options_.defaultMaxRoundsNow();
    // Zero is a valid answer and is returned as it is; only a negative one falls through. With 20
    // kept here, an answer of 0 gives 0 and an answer of -1 gives 20.
    if (rounds >= 0) return rounds;
  }
  return defaultMaxRounds_.load();
}

// Foreground runs count too, as their records are RUNNING. A task that is still launching does
// not.
std::int32_t TaskScheduler::activeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::int32_t count = 0;
  for (const auto& [id, entry] : tasks_)
    if (entry->snapshot.state == TaskState::RUNNING) ++count;
  return count;
}

// Two tasks conflict when they share a non-empty workspace key and at least one may write. READ
// with READ on the same key run together, READ with WRITE do not, and NONE conflicts with nothing.
bool TaskScheduler::workspaceConflict(const TaskSnapshot& a, const TaskSnapshot& b) {
  if (a.workspace.empty() || b.workspace.empty() || a.workspace != b.workspace) return false;
  if (a.access == WorkspaceAccess::NONE || b.access == WorkspaceAccess::NONE) return false;
  return !(a.access == WorkspaceAccess::READ && b.access == WorkspaceAccess::READ);
}

// Runs the callback on the calling thread and lets its exceptions through, because each caller
// answers them differently: submit refuses, launch fails the task, cancel takes its request back,
// and complete ignores them. Must be called without mutex_.
void TaskScheduler::lifecycle(const EntryPtr& entry, TaskLifecyclePhase phase, const TaskSnapshot& snapshot) {
  if (!entry->context.lifecycle) return;
  TaskLifecycleEvent event;
  event.phase = phase;
  event.snapshot = snapshot;
  entry->context.lifecycle(event);
}

// Pairs with the increment in dispatchReady: each picked task must reach this once, on whichever
// path launch or its worker takes, or shutdown would wait for ever.
void TaskScheduler::releaseWorkerSlot() {
  // Under the lock, so that a waiter that has just tested the count cannot miss the wake-up; a
  // worker touches nothing of the scheduler after this.
  std::lock_guard<std::mutex> lock(mutex_);
  liveWorkers_.fetch_sub(1);
  stateChanged_.notify_all();
}

// Call with mutex_ held. A picked task is not taken out of the queue when it starts; it leaves
// here, once its state is no longer QUEUED. With a, b, c queued and b running, c moves into b's
// place and the queue is cut to two.
void TaskScheduler::pruneQueueLocked() {
  // Ids no longer waiting leave in one pass; the order of the rest stays.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    auto found = tasks_.find(queue_[i]);
    if (found == tasks_.end() || found->second->snapshot.state != TaskState::QUEUED) continue;
    if (keep != i) queue_[keep] = std::move(queue_[i]);
    ++keep;
  }
  queue_.resize(keep);
}

// Starts as many waiting tasks as the limits allow, one a pass. The lock is dropped before each
// launch, since launching calls the journal and progress callbacks, and the busy list is built
// anew afterwards because anything may have changed.
void TaskScheduler::dispatchReady() {
  for (;;) {
    if (shuttingDown_) return;
    EntryPtr picked;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Those holding a slot are gathered once a pass: a full house ends it at once, and each
      // waiting task is weighed against these few alone, so admission stays linear.
      std::vector<const TaskSnapshot*> busy;
      for (const auto& [id, entry] : tasks_)
        if (entry->snapshot.state == TaskState::RUNNING || entry->launching) busy.push_back(&entry->snapshot);
      // A foreground run takes up one of these places, although it never waits for one itself.
      if (static_cast<std::int64_t>(busy.size()) >= options_.maxConcurrent) return;
      pruneQueueLocked();
      // Oldest first, but a blocked task does not hold up those behind it. If a running task
      // writes to workspace w, a queued reader of w is passed over and a later task without a
      // workspace starts.
      for (const auto& id : queue_) {
        const EntryPtr& entry = tasks_.at(id);
        if (entry->launching || entry->cancelRequested) continue;
        if (std::none_of(busy.begin(), busy.end(),
                         [&](const TaskSnapshot* b) { return workspaceConflict(*b, entry->snapshot); })) {
          picked = entry;
          break;
        }
      }
      if (!picked) return;
      // Both changes are made under the lock that chose the task: the flag reserves its slot and
      // workspace against other passes, and the count makes shutdown wait for a worker that has no
      // thread yet.
      picked->launching = true;
      liveWorkers_.fetch_add(1);
    }
    launch(picked);
  }
}

// Takes a picked task from QUEUED to RUNNING and gives it a thread. Cancellation is tested before
// and after the start is journaled, because the lock is off during that call. Endings here pass
// false for dispatch, as the loop in dispatchReady goes on by itself and would otherwise be
// entered recursively.
void TaskScheduler::launch(const EntryPtr& entry) {
  // Must be called with mutex_ held, because cancelRequested is a plain bool.
  auto stopped = [&] {
    return entry->cancelRequested || entry->stop.stop_requested() || shuttingDown_.load();
  };
  try {
    TaskSnapshot started;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopped()) {
        entry->launching = false;
        // finishQueued takes mutex_ itself, which is not recursive, so keeping the lock here would
        // deadlock.
        lock.unlock();
        finishQueued(entry, TaskState::CANCELLED, "task was cancelled before admission", false);
        releaseWorkerSlot();
        return;
      }
      started = entry->snapshot;
    }
    // Changed on the copy only: if the journal refuses the start, the record has never shown
    // RUNNING or a start time.
    started.state = TaskState::RUNNING;
    started.startedAtMs = now();
    try {
      lifecycle(entry, TaskLifecyclePhase::Started, started);
    } catch (const std::exception& e) {
      finishQueued(entry, TaskState::FAILED, "task start journal failed: " + describe(e, "unknown"), false);
      releaseWorkerSlot();
      return;
    } catch (...) {
      finishQueued(entry, TaskState::FAILED, "task start journal failed: unknown", false);
      releaseWorkerSlot();
      return;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopped()) {
        entry->launching = false;
        lock.unlock();
        finishQueued(entry, TaskState::CANCELLED, "task was cancelled before worker launch", false);
        releaseWorkerSlot();
        return;
      }
      // From here the record is RUNNING, and a cancellation reaches the task through its stop
      // token. One that arrived earlier saw launching set and left the ending to the check above.
      entry->snapshot = started;
      entry->launching = false;
    }
    ProgressEvent spawned;
    spawned.taskId = started.taskId;
    spawned.phase = "spawned";
    spawned.detail = started.task;
    spawned.depth = started.depth;
    // Sent before the thread exists, so it comes ahead of any progress the loop reports.
    sendProgress(entry->progress, std::move(spawned));

    std::string launchError;
    try {
      // The lambda holds its own pointer to the entry, which keeps it alive even if its record is
      // dropped from tasks_.
      workers_.start("task " + started.taskId, [this, entry] { workerMain(entry); });
    } catch (const std::exception& e) {
      launchError = describe(e, "cannot launch child task");
    }
    // No worker will run, so its two duties are done here: recording the end and giving back the
    // slot.
    if (!launchError.empty()) {
      LoopOutcome failed;
      failed.error = launchError;
      finish(entry, failed, false);
      releaseWorkerSlot();
    }
  } catch (...) {
    releaseWorkerSlot();
  }
}

// The slot is released last, after execute has recorded the end and perhaps launched further
// tasks. Nothing may escape, since an exception leaving a thread's function ends the process.
void TaskScheduler::workerMain(const EntryPtr& entry) {
  try {
    execute(entry, entry->progress, entry->stop.get_token());
  } catch (...) {
  }
  releaseWorkerSlot();
}

void TaskScheduler::execute(const EntryPtr& entry, ProgressCallback progress, std::stop_token stop) {
  LoopOutcome outcome;
  TaskSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The fields the run needs are taken once under the lock, so the loop below never reads the
    // shared record.
    snap = entry->snapshot;
  }
  try {
    std::shared_ptr<ModelClient> client = modelClients_ ? modelClients_() : nullptr;
    if (!client) {
      outcome.error = "no model client available";
    } else {
      TaskExecutionContext context = entry->context;
      // The host this task works through gets the task's own id as parent, the link by which
      // cancel finds children, and the task's own stop token. asyncWait is off because a worker
      // can block on its own thread.
      context.parentTaskId = snap.taskId;
      context.stop = stop;
      context.asyncWait = false;
      SchedulerToolHost host(baseTools_, *this, snap.depth, snap.origin, std::move(context));

      LoopOptions options;
      // Resolved at start and not at submission: if a task given 0 rounds waits while the default
      // goes from 10 to 30, it runs with 30.
      options.maxRounds = snap.maxRounds >= 1 ? snap.maxRounds : defaultRoundsNow();
      // Zero leaves the timeout that LoopOptions sets by itself.
      if (snap.timeoutMs > 0) options.timeoutMs = snap.timeoutMs;
      options.depth = snap.depth;
      options.taskId = snap.taskId;
      options.sessionId = snap.sessionId;
      options.runId = snap.runId;
      options.workspace = snap.workspace;
      options.access = snap.access;
      outcome = runLoop(*client, host, snap.task, options, progress, stop);
    }
  } catch (const std::exception& e) {
    // Starts from a fresh outcome, so no partial text or round count reaches the record.
    outcome = LoopOutcome{};
    outcome.status = LoopStatus::FAILED;
    outcome.error = describe(e, "task failed");
  } catch (...) {
    outcome = LoopOutcome{};
    outcome.status = LoopStatus::FAILED;
    outcome.error = "task failed";
  }

  // Recorded before the closing progress event, so a listener that looks the task up on hearing it
  // does not find it still running.
  finish(entry, outcome);

  ProgressEvent done;
  done.taskId = snap.taskId;
  done.phase = outcome.status == LoopStatus::FINAL_ANSWER ? "finished" : "failed";
  done.detail = outcome.error;
  done.depth = snap.depth;
  sendProgress(progress, std::move(done));
}

// For a task whose loop ran or was about to. The state passed on is ignored, as complete takes it
// from the outcome.
void TaskScheduler::finish(const EntryPtr& entry, const LoopOutcome& outcome, bool dispatch) {
  complete(entry, &outcome, TaskState::FAILED, std::string(), dispatch);
}

// For a task that never reached its loop; state and error are recorded as given.
void TaskScheduler::finishQueued(const EntryPtr& entry, TaskState state, const std::string& error, bool dispatch) {
  complete(entry, nullptr, state, error, dispatch);
}

void TaskScheduler::complete(const EntryPtr& entry, const LoopOutcome* outcome, TaskState state,
                             const std::string& error, bool dispatch) {
  TaskSnapshot done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Done even if another thread is already completing the task, so that a failed launch stops
    // holding a slot.
    if (!outcome) entry->launching = false;
    // Cancellation and shutdown may race to complete the same queued task: record it once.
    if (entry->completing || isTerminal(entry->snapshot.state)) return;
    // Claims the ending while the lock is off for the journal. A rival that arrives meanwhile
    // returns above without journaling, recording or dispatching.
    entry->completing = true;
    done = entry->snapshot;
  }
  if (outcome) {
    done.state = outcome->toTaskState();
    done.result = outcome->finalText;
    done.error = outcome->error;
    done.rounds = outcome->rounds;
  } else {
    done.state = state;
    done.error = error;
  }
  done.finishedAtMs = now();
  try {
    // Journaled before the terminal state is published, so whoever returns from wait finds the
    // Completed event already offered to the journal.
    lifecycle(entry, TaskLifecyclePhase::Completed, done);
  } catch (...) {
    // A journal that cannot take the end must not leave the task live for ever.
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // State, history and wake-up change under one lock, so a waiter sees either the live task or
    // its full result.
    entry->snapshot = done;
    entry->completing = false;
    history_.push_back(done.taskId);
    pruneHistoryLocked();
    stateChanged_.notify_all();
  }
  // The end may have freed a slot or a workspace that a queued task was waiting for.
  if (dispatch) dispatchReady();
}

void TaskScheduler::notifyCancelled(const std::string& taskId) {
  if (!cancelNotifier_) return;
  try {
    cancelNotifier_(taskId);
  } catch (...) {
  }
}

// Call with mutex_ held. Drops the oldest finished records until both limits hold: with a limit of
// 64, the 65th ending removes one, and three records of 6 MiB each exceed 16 MiB, so one goes and
// 12 MiB stay. A limit of 0 or less keeps none.
void TaskScheduler::pruneHistoryLocked() {
  const std::size_t limit = options_.historyLimit > 0 ? static_cast<std::size_t>(options_.historyLimit) : 0;
  // Finished records are kept by bytes as well as by count: a result can be large.
  std::size_t bytes = 0;
  for (const std::string& id : history_)
    if (const auto it = tasks_.find(id); it != tasks_.end()) {
      const TaskSnapshot& s = it->second->snapshot;
      bytes += s.task.size() + s.result.size() + s.error.size();
    }
  while (history_.size() > limit || (bytes > kHistoryBytes && !history_.empty())) {
    if (const auto it = tasks_.find(history_.front()); it != tasks_.end()) {
      const TaskSnapshot& s = it->second->snapshot;
      bytes -= s.task.size() + s.result.size() + s.error.size();
    }
    std::string id = std::move(history_.front());
    history_.pop_front();
    auto it = tasks_.find(id);
    // A foreground run may reuse the id of a finished task, so an id in the history can name a
    // live run, whose record must stay.
    if (it != tasks_.end() && it->second->snapshot.state != TaskState::RUNNING) tasks_.erase(it);
  }
}

// ---- cancellation, shutdown, listing ----

bool TaskScheduler::cancel(const std::string& taskId) {
  // Returns false for an unknown or finished task and for one already asked to stop, so one
  // request is journaled and notified once.
  EntryPtr entry;
  bool idleQueued = false;
  TaskSnapshot snap;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tasks_.find(taskId);
    if (it == tasks_.end() || isTerminal(it->second->snapshot.state)) return false;
    entry = it->second;
    if (entry->stop.stop_requested() || entry->cancelRequested) return false;
    // Only a queued task that nobody is launching has to be ended here. A launching one is ended
    // by launch, a running one by its worker.
    idleQueued = entry->snapshot.state == TaskState::QUEUED && !entry->launching;
    entry->cancelRequested = true;
    snap = entry->snapshot;
  }
  try {
    lifecycle(entry, TaskLifecyclePhase::CancelRequested, snap);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The journal refused the request, so it is withdrawn: no stop is sent and the task may still
    // run.
    entry->cancelRequested = false;
    return false;
  }
  // Stop callbacks run on this thread inside the call, hence no lock. This must follow the journal
  // call, as a stop cannot be taken back.
  entry->stop.request_stop();
  notifyCancelled(taskId);
  if (idleQueued) finishQueued(entry, TaskState::CANCELLED, "task was cancelled before admission");
  // The children go with their parent (and theirs with them; depth bounds the recursion).
  std::vector<std::string> children;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, child] : tasks_)
      if (child->snapshot.parentTaskId == taskId && !isTerminal(child->snapshot.state)) children.push_back(id);
  }
  // Called after the lock is released, since cancel takes it. A child that is already stopping or
  // has ended simply returns false, which does not change this result.
  for (const auto& id : children) cancel(id);
  return true;
}

std::int32_t TaskScheduler::cancelRun(const std::string& sessionId, const std::string& runId, bool journal) {
  std::vector<EntryPtr> selected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : tasks_) {
      const TaskSnapshot& s = entry->snapshot;
      if (s.sessionId != sessionId || s.runId != runId || isTerminal(s.state)) continue;
      if (entry->stop.stop_requested() || entry->cancelRequested) continue;
      // The whole run is marked under one lock before any task is stopped, so a slot freed by the
      // first cancellation cannot start another task of the same run.
      entry->cancelRequested = true;
      selected.push_back(entry);
    }
  }
  std::int32_t count = 0;
  for (const auto& entry : selected) {
    // Without journaling there is no event that could fail, so each selected task is stopped and
    // counted.
    if (journal) {
      TaskSnapshot snap;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        snap = entry->snapshot;
      }
      try {
        lifecycle(entry, TaskLifecyclePhase::CancelRequested, snap);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        entry->cancelRequested = false;
        // The task goes on and is left out of the count, while the others are still cancelled.
        continue;
      }
    }
    entry->stop.request_stop();
    notifyCancelled(entry->snapshot.taskId);
    ++count;
    bool idleQueued = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read again because a launch under way at selection may have ended since. If the task gets
      // completed by another thread after this, complete ignores the second ending.
      idleQueued = entry->snapshot.state == TaskState::QUEUED && !entry->launching;
    }
    if (idleQueued) finishQueued(entry, TaskState::CANCELLED, "task was cancelled before admission");
  }
  return count;
}

void TaskScheduler::shutdown() {
  // Only the first call does the work. A destructor that runs after an explicit shutdown returns
  // here.
  if (shuttingDown_.exchange(true)) return;
  std::vector<EntryPtr> toStop;
  std::vector<EntryPtr> queued;
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, entry] : tasks_) {
      if (entry->snapshot.state == TaskState::QUEUED) {
        // Launching tasks are marked too, but are kept out of the queued list: launch sees the
        // flag at its next check and ends them itself.
        entry->cancelRequested = true;
        toStop.push_back(entry);
        if (!entry->launching) queued.push_back(entry);
      } else if (entry->snapshot.state == TaskState::RUNNING) {
        toStop.push_back(entry);
        running.push_back(id);
      }
    }
  }
  // Stop callbacks run on this thread: never under the lock, so they may call back in.
  for (const auto& entry : toStop) entry->stop.request_stop();
  for (const auto& id : running) notifyCancelled(id);
  for (const auto& entry : queued) {
    TaskSnapshot snap;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      snap = entry->snapshot;
    }
    try {
      lifecycle(entry, TaskLifecyclePhase::CancelRequested, snap);
    } catch (...) {
      // The task is still ended below: a queued task must not outlive the scheduler.
    }
    try {
      // The dispatch this leads to returns at once, because shuttingDown_ is already set.
      finishQueued(entry, TaskState::CANCELLED, "vodevuva shut down before task admission");
    } catch (...) {
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stateChanged_.notify_all();
    // The count includes tasks picked but not yet on a thread, so no launch can still be using the
    // scheduler afterwards.
    stateChanged_.wait(lock, [this] { return liveWorkers_.load() == 0 && foregroundRuns_ == 0; });
  }
  // A worker that has released its slot may still be returning from its function; joining waits
  // for that last stretch.
  workers_.joinAll();
}

std::vector<TaskSnapshot> TaskScheduler::list() const {
  std::vector<TaskSnapshot> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(tasks_.size());
    for (const auto& [id, entry] : tasks_) out.push_back(entry->snapshot);
  }
  // Sorted on copies after the lock is released. Tasks created in the same millisecond come in no
  // fixed order.
  std::sort(out.begin(), out.end(),
            [](const TaskSnapshot& a, const TaskSnapshot& b) { return a.createdAtMs < b.createdAtMs; });
  return out;
}

std::vector<TaskSnapshot> TaskScheduler::listRun(const std::string& sessionId, const std::string& runId) const {
  std::vector<TaskSnapshot> out;
  for (auto& s : list())
    if (s.sessionId == sessionId && s.runId == runId) out.push_back(std::move(s));
  return out;
}

// Empty also for a finished task whose record has left the history.
std::optional<TaskSnapshot> TaskScheduler::get(const std::string& taskId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return std::nullopt;
  return it->second->snapshot;
}

// ---- waiting ----

TaskScheduler::WaitResult TaskScheduler::wait(const WaitRequest& request, std::stop_token stop) {
  // With the default maximum of 600000, a request of 0 waits up to 600000 ms, 5000 waits 5000, and
  // 900000 is cut to 600000.
  std::int64_t budget = request.timeoutMs > 0 ? request.timeoutMs : options_.maxWaitMs;
  if (budget > options_.maxWaitMs) budget = options_.maxWaitMs;
  if (budget < 0) budget = 0;
  // A steady clock, so setting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);

  // Needs mutex_, and the pointer is good only while it is held. A task of another session or run
  // looks the same as one that does not exist.
  auto known = [&](const std::string& id) -> const Entry* {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    const TaskSnapshot& s = it->second->snapshot;
    if (!request.sessionId.empty() && s.sessionId != request.sessionId) return nullptr;
    if (!request.runId.empty() && s.runId != request.runId) return nullptr;
    return it->second.get();
  };
  auto ready = [&] {
    if (request.taskIds.empty()) return true;
    std::int64_t total = 0, terminal = 0, succeeded = 0;
    for (const auto& id : request.taskIds) {
      const Entry* e = known(id);
      if (!e) continue;
      ++total;
      if (isTerminal(e->snapshot.state)) ++terminal;
      if (e->snapshot.state == TaskState::SUCCEEDED) ++succeeded;
    }
    // With no known id there is nothing that could finish, so the wait ends at once.
    if (total == 0) return true;
    if (request.policy == WaitPolicy::ANY) return terminal > 0;
    // Ends early once enough have succeeded, and also when all have ended and no more can. With
    // three tasks and minSucceeded at 2, two successes are enough while the third still runs.
    if (request.policy == WaitPolicy::CONDITION) return succeeded >= request.minSucceeded || terminal == total;
    return terminal == total;
  };

  std::unique_lock<std::mutex> lock(mutex_);
  bool outcome;
  if (stop.stop_requested()) {
    // A stop requested beforehand still gets one look at the records, so finished work is
    // reported.
    outcome = ready();
  } else {
    // Gives up mutex_ while sleeping and holds it again on return. The result is the last answer
    // of ready, so false means the deadline or a stop came first.
    outcome = stateChanged_.wait_until(lock, stop, deadline, ready);
  }

  // Counted again under the same lock hold, so the lists agree with the outcome just obtained.
  WaitResult out;
  std::int64_t total = 0, terminal = 0, succeeded = 0;
  for (const auto& id : request.taskIds) {
    const Entry* e = known(id);
    if (!e) {
      // An unknown id is reported as a failed entry, so the caller gets an answer for each id, but
      // it stays out of the totals.
      TaskSnapshot placeholder;
      placeholder.taskId = id;
      placeholder.state = TaskState::FAILED;
      placeholder.error = "unknown taskId";
      out.finished.push_back(std::move(placeholder));
      continue;
    }
    ++total;
    if (isTerminal(e->snapshot.state)) {
      ++terminal;
      if (e->snapshot.state == TaskState::SUCCEEDED) ++succeeded;
      out.finished.push_back(e->snapshot);
    } else {
      out.pending.push_back(id);
    }
  }
  if (request.policy == WaitPolicy::ANY)
    out.conditionMet = terminal > 0;
  else if (request.policy == WaitPolicy::CONDITION)
    out.conditionMet = succeeded >= request.minSucceeded;
  else
    out.conditionMet = terminal == total;
  // A stop takes precedence over the deadline: the result is then never a timeout, and is
  // interrupted only if the condition did not hold.
  if (stop.stop_requested()) {
    out.interrupted = !outcome;
    out.timedOut = false;
  } else {
    out.interrupted = false;
    out.timedOut = !outcome && !out.pending.empty();
  }
  return out;
}

TaskScheduler::WaitResult TaskScheduler::wait(const std::vector<std::string>& taskIds, std::int64_t timeoutMs,
                                              std::stop_token stop) {
  WaitRequest request;
  request.taskIds = taskIds;
  request.timeoutMs = timeoutMs;
  return wait(request, std::move(stop));
}

// ---- foreground runs ----

LoopOutcome TaskScheduler::runForeground(const std::string& task, const std::string& taskId, const std::string& origin,
                                         ProgressCallback progress, std::stop_token stop) {
  // Goes past the queue, the admission hook and the concurrency limit. The entry's context stays
  // empty, so nothing of this run is journaled.
  auto entry = std::make_shared<Entry>();
  TaskSnapshot& s = entry->snapshot;
  s.taskId = taskId.empty() ? shortId() : taskId;
  // The loop runs the whole text; the record keeps what a list can show.
  s.task = cutWithMarker(task, kKeptTaskTextBytes);
  s.state = TaskState::RUNNING;
  s.depth = 1;
  s.origin = origin;
  s.createdAtMs = now();
  s.startedAtMs = s.createdAtMs;
  const std::string id = s.taskId;

  bool lateForShutdown = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tasks_.find(id);
    // The id of a finished task may be used again; the new record replaces the old one.
    if (it != tasks_.end() && !isTerminal(it->second->snapshot.state)) {
      LoopOutcome refused;
      refused.error = "task id is already in use: " + id;
      return refused;
    }
    tasks_[id] = entry;
    ++foregroundRuns_;
    lateForShutdown = shuttingDown_.load();
  }
  // Counted above, so shutdown waits for this run; the count is dropped last.
  struct RunCount {
    TaskScheduler& self;
    ~RunCount() {
      std::lock_guard<std::mutex> lock(self.mutex_);
      --self.foregroundRuns_;
      self.stateChanged_.notify_all();
    }
  } runCount{*this};
  // Shutdown's sweep may have passed already; a run that starts that late ends at once.
  if (lateForShutdown) entry->stop.request_stop();

  LoopOutcome outcome;
  {
    // Ties the caller's token to the entry's own stop source, so the loop heeds both the caller
    // and cancel. If the caller has already stopped, the callback runs right here.
    std::stop_callback forward(stop, [entry] { entry->stop.request_stop(); });
    TaskExecutionContext context;
    context.parentTaskId = id;
    context.progress = progress;
    context.stop = entry->stop.get_token();
    try {
      std::shared_ptr<ModelClient> client = modelClients_ ? modelClients_() : nullptr;
      if (!client) {
        outcome.error = "no model client available";
      } else {
        SchedulerToolHost host(baseTools_, *this, 1, origin, std::move(context));
        LoopOptions options;
        options.maxRounds = defaultRoundsNow();
        options.depth = 1;
        options.taskId = id;
        options.workspace = entry->snapshot.workspace;
        options.access = entry->snapshot.access;
        outcome = runLoop(*client, host, task, options, progress, entry->stop.get_token());
      }
    } catch (const std::exception& e) {
      // Recorded as failed so the task does not stay RUNNING; the caller reports the exception.
      LoopOutcome failed;
      failed.error = describe(e, "task failed");
      // Recorded before rethrowing, while the run is still counted, so shutdown cannot return in
      // between.
      finish(entry, failed);
      throw;
    } catch (...) {
      LoopOutcome failed;
      failed.error = "task failed";
      finish(entry, failed);
      throw;
    }
    finish(entry, outcome);
  }
  return outcome;
}

std::shared_ptr<ToolHost> TaskScheduler::toolsForDepth(std::int32_t depth, const std::string& origin,
                                                       std::shared_ptr<ToolHost> base, TaskExecutionContext context) {
  if (!base) base = baseTools_;
  // The host keeps a reference to this scheduler, so it must not be used after the scheduler is
  // gone.
  return std::make_shared<SchedulerToolHost>(std::move(base), *this, depth, origin, std::move(context));
}

}  // namespace qm::runtime
