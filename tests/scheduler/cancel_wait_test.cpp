/*
 * Drives a TaskScheduler through cancel, cancelRun, shutdown and wait, and checks the task states,
 * notifications and wait results that come out. The model is scripted by task text: hold returns a
 * gate that keeps the model call for that text from answering until the test opens it, so a task
 * stays running while the test acts on it. notifiedIds lists the tasks the notifier was told
 * about, and onNotify lets a test open a gate at that very moment. A gate must be opened before a
 * test expects its running task to end, because a stop is seen by the task's loop and does not
 * break off the held model call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "scheduler_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;
using runtime::TaskLifecycleEvent;
using runtime::TaskLifecyclePhase;

using Cancel = SchedulerFixture;

// True is returned just by the call that first requests the cancellation. An unknown id, a
// finished task and a second request all give false.
TEST_F(Cancel, ReturnsFalseForUnknownFinishedAndRepeatedCancels) {
  auto scheduler = make();
  EXPECT_FALSE(scheduler->cancel("task_nope"));
  std::string done = submitted(*scheduler, spec("quick"));
  ASSERT_TRUE(reaches(*scheduler, done, TaskState::SUCCEEDED));
  EXPECT_FALSE(scheduler->cancel(done));

  // The held model call keeps the task alive between the cancel and its effect, so the state in
  // between can be checked.
  auto gate = model->hold("held");
  std::string running = submitted(*scheduler, spec("held"));
  // Cancelled before its model call, the task would end at once.
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  EXPECT_TRUE(scheduler->cancel(running));
  // The notifier hears of it before cancel returns; the task runs until its loop sees the stop.
  EXPECT_EQ(notifiedIds(), std::vector<std::string>{running});
  EXPECT_EQ(stateOf(*scheduler, running), TaskState::RUNNING);
  // The state is still RUNNING here, so the refusal must come from the recorded request and not
  // from the state.
  EXPECT_FALSE(scheduler->cancel(running));
  gate->open();
  ASSERT_TRUE(reaches(*scheduler, running, TaskState::CANCELLED));
  // Neither the refused second cancel nor the end of the task adds a notice; the finished quick
  // task never had one.
  EXPECT_EQ(notifiedIds().size(), 1u);
}

// The blocker takes the only place, so the second task is sure to be queued when it is cancelled.
// No worker has it yet, which is why cancel itself must end it and deliver its last phase.
TEST_F(Cancel, QueuedTaskEndsAtOnceWithItsPhases) {
  TaskScheduler::Options options;
  options.maxConcurrent = 1;
  auto scheduler = make(options);
  auto gate = model->hold("blocker");
  std::string blocker = submitted(*scheduler, spec("blocker"));
  std::vector<std::string> phases;
  // The callback belongs to the scheduler's side and may run on another thread than the test's, so
  // the list is filled under a lock.
  std::mutex m;
  TaskSpec s = spec("waiting");
  s.context.lifecycle = [&](const TaskLifecycleEvent& e) {
    std::lock_guard<std::mutex> lock(m);
    phases.push_back(runtime::toString(e.phase));
  };
  std::string queued = submitted(*scheduler, std::move(s));
  ASSERT_EQ(stateOf(*scheduler, queued), TaskState::QUEUED);
  EXPECT_TRUE(scheduler->cancel(queued));
  // Read straight after cancel, with no polling: a queued task must already be terminal when the
  // call returns.
  auto snap = scheduler->get(queued);
  EXPECT_EQ(snap->state, TaskState::CANCELLED);
  EXPECT_EQ(snap->error, "task was cancelled before admission");
  // Zero marks a task that never started.
  EXPECT_EQ(snap->startedAtMs, 0);
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "cancel-requested", "completed"}));
  EXPECT_EQ(notifiedIds(), std::vector<std::string>{queued});
  // Opening the gate frees the only place. The cancelled task must not be admitted then, which the
  // last check of its state confirms.
  gate->open();
  EXPECT_TRUE(reaches(*scheduler, blocker, TaskState::SUCCEEDED));
  EXPECT_EQ(stateOf(*scheduler, queued), TaskState::CANCELLED);
}

// The cancel-requested notice is raised before the task is stopped, so a callback that throws
// vetoes the cancellation: cancel gives false, the notifier hears nothing and the task goes on to
// succeed.
TEST_F(Cancel, ThrowingCancelNoticeLeavesTheTaskRunning) {
  auto scheduler = make();
  auto gate = model->hold("held");
  TaskSpec s = spec("held");
  s.context.lifecycle = [](const TaskLifecycleEvent& e) {
    if (e.phase == TaskLifecyclePhase::CancelRequested) throw std::runtime_error("no");
  };
  std::string id = submitted(*scheduler, std::move(s));
  EXPECT_FALSE(scheduler->cancel(id));
  EXPECT_TRUE(notifiedIds().empty());
  gate->open();
  EXPECT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
}

TEST_F(Cancel, CancelRunSelectsOneRunAndCountsWhatItCancelled) {
  auto scheduler = make();
  auto gate = model->hold("held");
  // All tasks made here share the text "held", so a single gate holds every one of them. With
  // throwing set, the task's callback refuses the cancel-requested notice.
  auto inRun = [&](const std::string& session, const std::string& run, bool throwing = false) {
    TaskSpec s = spec("held");
    s.context.sessionId = session;
    s.context.runId = run;
    if (throwing)
      s.context.lifecycle = [](const TaskLifecycleEvent& e) {
        if (e.phase == TaskLifecyclePhase::CancelRequested) throw std::runtime_error("no");
      };
    return submitted(*scheduler, std::move(s));
  };
  std::string a1 = inRun("s", "r1");
  std::string a2 = inRun("s", "r1", true);
  std::string b = inRun("s", "r2");
  std::string empty = inRun("s", "");

  // An empty run id selects just the tasks whose run id is empty. Were it a wildcard, the count
  // would be 4 and not 1.
  EXPECT_EQ(scheduler->cancelRun("s", "", false), 1);
  EXPECT_EQ(notifiedIds(), std::vector<std::string>{empty});
  // Journal on: the throwing notice spares its task, the other is counted.
  EXPECT_EQ(scheduler->cancelRun("s", "r1", true), 1);
  // a1 was requested by the call before and is not counted again, and a2 throws once more, so the
  // count is 0.
  EXPECT_EQ(scheduler->cancelRun("s", "r1", true), 0);
  // Journal off: no notice is raised, so nothing throws.
  EXPECT_EQ(scheduler->cancelRun("s", "r1", false), 1);
  gate->open();
  EXPECT_TRUE(reaches(*scheduler, a1, TaskState::CANCELLED));
  EXPECT_TRUE(reaches(*scheduler, a2, TaskState::CANCELLED));
  EXPECT_TRUE(reaches(*scheduler, empty, TaskState::CANCELLED));
  EXPECT_TRUE(reaches(*scheduler, b, TaskState::SUCCEEDED));
}

// Cancelling a task cancels the children it started; a sibling task of the run goes on.
TEST_F(Cancel, CancellingAParentCancelsItsChildren) {
  auto scheduler = make();
  auto childGate = model->hold("child");
  auto otherGate = model->hold("other");
  std::string childId;
  std::mutex m;
  // The script captures this pointer by value and so shares ownership of the gate, while it
  // reaches the other locals by reference.
  auto parentGate = std::make_shared<Gate>();
  model->on("parent", [&, parentGate](const json& messages, const json&) {
    // Two messages or fewer means the parent's first round, when no tool has answered yet. It
    // starts the child through run_task, as a real model would.
    if (messages.size() <= 2) return callsReply(json::array({toolCall("c1", "run_task", json{{"task", "child"}})}));
    {
      std::lock_guard<std::mutex> lock(m);
      // In the second round the last message is the reply of run_task, a JSON text that carries
      // the child's id.
      childId = json::parse(messages.back().value("content", "{}")).value("taskId", "");
    }
    parentGate->wait(kLimit);
    // Another tool call rather than an answer: the parent does not finish with this reply, so its
    // end is owed to the stop.
    return callsReply(json::array({toolCall("c2", "read_file")}));
  });
  TaskSpec s = spec("parent");
  s.context.sessionId = "s";
  s.context.runId = "r";
  std::string parent = submitted(*scheduler, std::move(s));
  TaskSpec o = spec("other");
  o.context.sessionId = "s";
  o.context.runId = "r";
  std::string other = submitted(*scheduler, std::move(o));
  // The id is written by the script on a worker thread, so it is polled and then copied out under
  // the same lock.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !childId.empty();
  }));
  std::string child;
  {
    std::lock_guard<std::mutex> lock(m);
    child = childId;
  }
  auto snap = scheduler->get(child);
  EXPECT_EQ(snap->parentTaskId, parent);
  // The parent is at depth 1 and its child one deeper. The run id below is inherited, since the
  // run_task call names only the task.
  EXPECT_EQ(snap->depth, 2);
  EXPECT_EQ(snap->runId, "r");

  EXPECT_TRUE(scheduler->cancel(parent));
  auto told = notifiedIds();
  // Looks the child up by id, so the order in which parent and child are notified is left open.
  EXPECT_NE(std::find(told.begin(), told.end(), child), told.end());
  EXPECT_FALSE(scheduler->cancel(child));  // already requested with its parent
  parentGate->open();
  childGate->open();
  EXPECT_TRUE(reaches(*scheduler, parent, TaskState::CANCELLED));
  EXPECT_TRUE(reaches(*scheduler, child, TaskState::CANCELLED));
  // This task shares session and run with the parent and still succeeds: cancelling a task follows
  // parentTaskId, not the run.
  otherGate->open();
  EXPECT_TRUE(reaches(*scheduler, other, TaskState::SUCCEEDED));
}

// A child asked for by a task whose cancellation is under way does not outlive it.
TEST_F(Cancel, ChildOfACancelledParentEndsAtOnce) {
  auto scheduler = make();
  // The parent's gate stays closed until the child has ended, so the parent is still alive, with
  // its cancellation pending, when the child is submitted.
  auto gate = model->hold("parent");
  std::string parent = submitted(*scheduler, spec("parent"));
  ASSERT_TRUE(reaches(*scheduler, parent, TaskState::RUNNING));
  ASSERT_TRUE(scheduler->cancel(parent));
  TaskSpec c = spec("late child", 2);
  // Submitting with the parent's id stands for a run_task call that arrives late. No gate holds
  // this child, so it would succeed if it were let run.
  c.context.parentTaskId = parent;
  std::string child = submitted(*scheduler, std::move(c));
  EXPECT_TRUE(reaches(*scheduler, child, TaskState::CANCELLED));
  gate->open();
  EXPECT_TRUE(reaches(*scheduler, parent, TaskState::CANCELLED));
}

using Shutdown = SchedulerFixture;

TEST_F(Shutdown, CancelsQueuedStopsRunningAndJoinsEveryWorker) {
  // Counted before the scheduler exists, so that equality after shutdown means every thread it
  // started has been joined.
  const int threadsBefore = threadCount();
  TaskScheduler::Options options;
  options.maxConcurrent = 1;
  auto scheduler = make(options);
  auto gate = model->hold("running");
  std::string running = submitted(*scheduler, spec("running"));
  std::string q1 = submitted(*scheduler, spec("q1"));
  std::string q2 = submitted(*scheduler, spec("q2"));
  ASSERT_EQ(stateOf(*scheduler, q1), TaskState::QUEUED);
  // The running task's loop goes on once the notifier has been told.
  onNotify = [gate](const std::string&) { gate->open(); };

  ASSERT_TRUE(endsInTime([&] { scheduler->shutdown(); }));
  // Just the running task is notified; the queued ones end without a notice and show the reason in
  // their error.
  EXPECT_EQ(notifiedIds(), std::vector<std::string>{running});
  for (const auto& id : {q1, q2}) {
    auto snap = scheduler->get(id);
    EXPECT_EQ(snap->state, TaskState::CANCELLED);
    EXPECT_EQ(snap->error, "vodevuva shut down before task admission");
  }
  EXPECT_EQ(stateOf(*scheduler, running), TaskState::CANCELLED);
  // The scheduler object outlives its shutdown: get still answers, while submit refuses with an
  // error.
  EXPECT_EQ(scheduler->submit(spec("late")).error, "vodevuva is shutting down");
  EXPECT_EQ(threadCount(), threadsBefore);
  scheduler->shutdown();  // a second call returns at once
  scheduler.reset();
}

// A stop callback that calls back into the scheduler must not find its lock held.
TEST_F(Shutdown, StopCallbacksMayReenterTheScheduler) {
  auto scheduler = make();
  std::atomic<int> reentered{0};
  base->on("block", [&](const runtime::ToolInvocation& call) {
    // A stop_callback runs on the thread that requests the stop, or at once in its constructor if
    // the stop was already requested. Here the requesting thread is inside cancel or shutdown, so
    // list and cancel would deadlock if that code still held the lock.
    std::stop_callback cb(call.stopToken, [&] {
      scheduler->list();
      scheduler->cancel("task_other");
      ++reentered;
    });
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    // The predicate never holds, so the wait ends by the stop token, or by kLimit if the stop
    // never arrives.
    cv.wait_for(lock, call.stopToken, kLimit, [] { return false; });
    return std::string(R"({"stopped":true})");
  });
  model->on("blocker", [](const json& messages, const json&) {
    if (messages.size() <= 2) return callsReply(json::array({toolCall("c", "block")}));
    // Any round after the tool has answered would finish the task normally; the tests below expect
    // CANCELLED, so this answer must not win over the stop.
    return answerReply("late");
  });
  std::string viaCancel = submitted(*scheduler, spec("blocker"));
  // The invocation shows that the tool was reached. The task is cancelled from inside a tool call
  // here, not from a held model call.
  ASSERT_TRUE(eventually([&] { return base->invocations().size() == 1; }));
  EXPECT_TRUE(scheduler->cancel(viaCancel));
  ASSERT_TRUE(reaches(*scheduler, viaCancel, TaskState::CANCELLED));
  // A cancel that comes before the tool registered its callback runs it on the tool's thread,
  // which may be after the task is seen cancelled.
  EXPECT_TRUE(eventually([&] { return reentered.load() == 1; })) << reentered.load();

  // The same path again with shutdown as the source of the stop. Counts carry on from the first
  // half, hence 2 invocations and 2 reentries.
  std::string viaShutdown = submitted(*scheduler, spec("blocker"));
  ASSERT_TRUE(eventually([&] { return base->invocations().size() == 2; }));
  ASSERT_TRUE(endsInTime([&] { scheduler->shutdown(); }));
  EXPECT_TRUE(eventually([&] { return reentered.load() == 2; })) << reentered.load();
  EXPECT_EQ(stateOf(*scheduler, viaShutdown), TaskState::CANCELLED);
}

// Shutdown sweeping between a submission's checks and its queueing must not leave the task
// queued for ever: it ends cancelled like any task queued before the sweep.
TEST_F(Shutdown, SubmissionRacingTheSweepEndsCancelled) {
  auto scheduler = make();
  std::vector<TaskLifecyclePhase> phases;
  TaskSpec s = spec("racing");
  s.context.lifecycle = [&](const TaskLifecycleEvent& e) {
    phases.push_back(e.phase);
    // Calling shutdown from the queued notice puts the sweep inside submit, so the race happens on
    // one thread and on every run. It also needs submit to raise the notice without holding the
    // lock.
    if (e.phase == TaskLifecyclePhase::Queued) scheduler->shutdown();
  };
  auto result = scheduler->submit(std::move(s));
  // The submission had passed its checks before the sweep, so it is accepted and gets an id; the
  // cancellation shows only in the snapshot.
  ASSERT_TRUE(result.accepted);
  auto snap = scheduler->get(result.taskId);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, TaskState::CANCELLED);
  EXPECT_EQ(snap->error, "vodevuva shut down before task admission");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), TaskLifecyclePhase::Completed);
}

// The scheduler goes out of scope with no shutdown call, so its destructor has to stop the tasks
// and join the threads.
TEST_F(Shutdown, DestructorShutsDownWithTasksInFlight) {
  const int threadsBefore = threadCount();
  {
    auto scheduler = make();
    auto gate = model->hold("t");
    onNotify = [gate](const std::string&) { gate->open(); };
    // Six tasks against four default places leave some running and some queued when the block
    // ends. All of them share one gate, which the first notice opens.
    for (int i = 0; i < 6; ++i) submitted(*scheduler, spec("t"));
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

// A fresh scheduler each time, with a running task held until shutdown stops it and trivial
// tasks both running and queued: shutdown must return every time.
TEST_F(Shutdown, ReturnsWithQueuedAndRunningTasksRepeatedly) {
  TaskScheduler::Options options;
  options.maxConcurrent = 2;
  for (int round = 0; round < 200; ++round) {
    auto scheduler = make(options);
    auto gate = model->hold("held");
    {
      // The callback is replaced in each round, so the assignment is made under the fixture's
      // mutex. It captures its round's gate by value.
      std::lock_guard<std::mutex> lock(mutex);
      onNotify = [gate](const std::string&) { gate->open(); };
    }
    std::vector<std::string> ids;
    ids.push_back(submitted(*scheduler, spec("held")));
    for (int i = 0; i < 4; ++i) ids.push_back(submitted(*scheduler, spec("t")));
    ASSERT_TRUE(endsInTime([&] { scheduler->shutdown(); })) << "round " << round;
    for (const auto& id : ids) {
      auto snap = scheduler->get(id);
      ASSERT_TRUE(snap) << id;
      // A trivial task may have finished or been swept, depending on timing, so any terminal state
      // will do.
      EXPECT_TRUE(runtime::isTerminal(snap->state)) << "round " << round << " " << toString(snap->state);
    }
    gate->open();
  }
}

using Wait = SchedulerFixture;

// One finished and one held task under each policy: which waits end at once and what they say.
TEST_F(Wait, PolicyTable) {
  auto scheduler = make();
  std::string done = submitted(*scheduler, spec("quick"));
  ASSERT_TRUE(reaches(*scheduler, done, TaskState::SUCCEEDED));
  auto gate = model->hold("held");
  std::string held = submitted(*scheduler, spec("held"));
  struct Case {
    const char* policy;
    std::int32_t minSucceeded;
    bool met;
  };
  // With one success and one task held, "any" and "condition" with 1 hold at once. "all" and
  // "idle" need the held task to end, and "condition" with 2 needs a second success, so these
  // three run out their 30 ms.
  const Case cases[] = {
      {"all", 0, false}, {"idle", 0, false}, {"any", 0, true}, {"condition", 1, true}, {"condition", 2, false},
  };
  for (const auto& c : cases) {
    TaskScheduler::WaitRequest request;
    request.taskIds = {done, held};
    request.policy = enumFromName<runtime::WaitPolicy>(c.policy).value();
    request.minSucceeded = c.minSucceeded;
    request.timeoutMs = 30;
    auto r = scheduler->wait(request, {});
    EXPECT_EQ(r.conditionMet, c.met) << c.policy << c.minSucceeded;
    EXPECT_EQ(r.timedOut, !c.met) << c.policy << c.minSucceeded;
    // The split into finished and pending does not depend on the policy or on a timeout.
    ASSERT_EQ(r.finished.size(), 1u) << c.policy;
    EXPECT_EQ(r.finished[0].taskId, done);
    EXPECT_EQ(r.pending, std::vector<std::string>{held});
  }

  // A blocked "all" wait wakes when the last task ends.
  TaskScheduler::WaitRequest all;
  // Policy and timeout keep their defaults, and the default policy acts as "all". The outcome is
  // the same if the gate opens before the wait has begun.
  all.taskIds = {done, held};
  auto waiting = std::async(std::launch::async, [&] { return scheduler->wait(all, {}); });
  gate->open();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_TRUE(r.conditionMet);
  EXPECT_EQ(r.finished.size(), 2u);
  EXPECT_TRUE(r.pending.empty());
}

// Over no tasks, "all" holds trivially while "any" does not, since nothing has finished; neither
// blocks.
TEST_F(Wait, EmptyAndUnknownRequestsReturnAtOnce) {
  auto scheduler = make();
  TaskScheduler::WaitRequest all;
  auto r = scheduler->wait(all, {});
  EXPECT_TRUE(r.finished.empty());
  EXPECT_TRUE(r.pending.empty());
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.interrupted);
  EXPECT_TRUE(r.conditionMet);
  TaskScheduler::WaitRequest any;
  any.policy = runtime::WaitPolicy::ANY;
  EXPECT_FALSE(scheduler->wait(any, {}).conditionMet);

  TaskScheduler::WaitRequest unknown;
  // An unknown id comes back as a finished entry in state FAILED, so it counts as ended and cannot
  // keep an "all" wait blocked.
  unknown.taskIds = {"task_never"};
  r = scheduler->wait(unknown, {});
  ASSERT_EQ(r.finished.size(), 1u);
  EXPECT_EQ(r.finished[0].taskId, "task_never");
  EXPECT_EQ(r.finished[0].state, TaskState::FAILED);
  EXPECT_EQ(r.finished[0].error, "unknown taskId");
  EXPECT_TRUE(r.pending.empty());
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.conditionMet);

  // A task of another run counts as unknown; a finished one listed twice comes back twice.
  TaskSpec s = spec("t");
  s.context.runId = "r1";
  std::string id = submitted(*scheduler, std::move(s));
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  TaskScheduler::WaitRequest foreign;
  foreign.taskIds = {id};
  foreign.runId = "r2";
  r = scheduler->wait(foreign, {});
  ASSERT_EQ(r.finished.size(), 1u);
  EXPECT_EQ(r.finished[0].error, "unknown taskId");
  TaskScheduler::WaitRequest twice;
  // Each listed id gets its own entry, so the result has as many entries as the request,
  // duplicates included.
  twice.taskIds = {id, id};
  twice.runId = "r1";
  r = scheduler->wait(twice, {});
  ASSERT_EQ(r.finished.size(), 2u);
  EXPECT_EQ(r.finished[1].result, "done: t");
}

TEST_F(Wait, AnyReturnsWhenTheFirstFinishes) {
  auto scheduler = make();
  auto ga = model->hold("a");
  auto gb = model->hold("b");
  std::string a = submitted(*scheduler, spec("a"));
  std::string b = submitted(*scheduler, spec("b"));
  TaskScheduler::WaitRequest request;
  request.taskIds = {a, b};
  request.policy = runtime::WaitPolicy::ANY;
  auto waiting = std::async(std::launch::async, [&] { return scheduler->wait(request, {}); });
  // Only b is released. a must stay pending in the result, and its own gate is opened at the end
  // so that it can finish.
  gb->open();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_EQ(r.finished.size(), 1u);
  EXPECT_EQ(r.finished[0].taskId, b);
  EXPECT_EQ(r.pending, std::vector<std::string>{a});
  EXPECT_TRUE(r.conditionMet);
  EXPECT_FALSE(r.timedOut);
  ga->open();
}

// Two of the three tasks fail, so at most one can succeed and the required 2 is out of reach. The
// wait still lasts until all three are terminal and then reports an unmet condition, with neither
// timeout nor interruption.
TEST_F(Wait, ConditionEndsWhenAllAreTerminalEvenIfItFails) {
  model->on("bad", [](const json&, const json&) -> json { throw std::runtime_error("bad"); });
  auto scheduler = make();
  auto good = model->hold("good");
  std::string g = submitted(*scheduler, spec("good"));
  std::string b1 = submitted(*scheduler, spec("bad"));
  std::string b2 = submitted(*scheduler, spec("bad"));
  TaskScheduler::WaitRequest request;
  request.taskIds = {g, b1, b2};
  request.policy = runtime::WaitPolicy::CONDITION;
  request.minSucceeded = 2;
  auto waiting = std::async(std::launch::async, [&] { return scheduler->wait(request, {}); });
  // The good task is released only after a failure is on record, so the wait meets failed tasks
  // while one is still running.
  ASSERT_TRUE(reaches(*scheduler, b2, TaskState::FAILED));
  good->open();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_EQ(r.finished.size(), 3u);
  EXPECT_FALSE(r.conditionMet);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.interrupted);

  // Same finished tasks, lower bar: one success is now enough.
  request.minSucceeded = 1;
  EXPECT_TRUE(scheduler->wait(request, {}).conditionMet);
}

TEST_F(Wait, BudgetAndStopEndTheWait) {
  auto scheduler = make();
  auto gate = model->hold("held");
  std::string id = submitted(*scheduler, spec("held"));
  TaskScheduler::WaitRequest request;
  request.taskIds = {id};
  request.timeoutMs = 30;
  auto r = scheduler->wait(request, {});
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.interrupted);
  EXPECT_FALSE(r.conditionMet);
  EXPECT_EQ(r.pending, std::vector<std::string>{id});

  // The scheduler caps the budget; a stop request ends the wait long before it.
  std::stop_source stop;
  request.timeoutMs = 0;
  auto waiting = std::async(std::launch::async, [&] { return scheduler->wait(request, stop.get_token()); });
  // Gives the waiter time to block first. A stop that comes before the wait is the case checked
  // further down.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  r = waiting.get();
  EXPECT_TRUE(r.interrupted);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.pending, std::vector<std::string>{id});

  // Already stopped: answers at once; once the policy holds, neither flag is set.
  r = scheduler->wait(request, stop.get_token());
  EXPECT_TRUE(r.interrupted);
  gate->open();
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // The token is still stopped, so this shows that a satisfied policy takes precedence over the
  // stop.
  r = scheduler->wait(request, stop.get_token());
  EXPECT_FALSE(r.interrupted);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.conditionMet);
}

// Shutdown ends the two tasks in different ways, one swept from the queue and one stopped while
// running, and the waiter must wake for both.
TEST_F(Wait, ShutdownWakesWaitersOnCancelledTasks) {
  TaskScheduler::Options options;
  options.maxConcurrent = 1;
  auto scheduler = make(options);
  auto gate = model->hold("held");
  onNotify = [gate](const std::string&) { gate->open(); };
  std::string running = submitted(*scheduler, spec("held"));
  std::string queued = submitted(*scheduler, spec("queued"));
  auto waiting = std::async(std::launch::async, [&] {
    return scheduler->wait(std::vector<std::string>{running, queued}, 0, {});
  });
  scheduler->shutdown();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  // Cancelled tasks count as finished, so the default policy is met although neither succeeded.
  EXPECT_EQ(r.finished.size(), 2u);
  EXPECT_TRUE(r.conditionMet);
}

}  // namespace
}  // namespace qm::test
