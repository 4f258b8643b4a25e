/*
 * Checks TaskScheduler from the outside, through submit, get, list, cancel and wait. The Admission
 * tests cover what submit refuses and what a hook or lifecycle notice can change; the Dispatch
 * tests cover when admitted tasks start, how they end, and what history and callbacks show. Gates
 * keep chosen tasks running, so slots and workspaces stay taken while others are submitted. The
 * work happens on other threads, so tests poll for a state before reading results, and callbacks
 * that write to a test's locals take a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>

#include "scheduler_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;
using runtime::TaskLifecycleEvent;
using runtime::TaskLifecyclePhase;

using Admission = SchedulerFixture;

TEST_F(Admission, RefusalTable) {
  struct Case {
    const char* name;
    // Applied to a fresh, otherwise valid spec, so a refusal can be traced to this one change.
    std::function<void(TaskSpec&)> edit;
    std::string error;  // empty: admitted
  };
  // Limits are probed on both sides: depth 0 and 3 fail while 1 and 2 pass, and a timeout of
  // 1800000 passes while 1800001 fails.
  const std::vector<Case> cases = {
      {"depth 0", [](TaskSpec& s) { s.depth = 0; }, "task depth exceeds the Vodevuva admission limit"},
      {"depth 3", [](TaskSpec& s) { s.depth = 3; }, "task depth exceeds the Vodevuva admission limit"},
      {"depth 1", [](TaskSpec& s) { s.depth = 1; }, ""},
      {"depth 2", [](TaskSpec& s) { s.depth = 2; }, ""},
      {"empty task", [](TaskSpec& s) { s.task.clear(); }, "task must not be empty"},
      {"blank task is kept", [](TaskSpec& s) { s.task = " "; }, ""},
      {"access READ", [](TaskSpec& s) { s.access = runtime::parseWorkspaceAccess("READ"); },
       "workspace access must be none, read, or write"},
      {"access empty", [](TaskSpec& s) { s.access = runtime::parseWorkspaceAccess(""); },
       "workspace access must be none, read, or write"},
      {"read without workspace", [](TaskSpec& s) { s.access = WorkspaceAccess::READ; },
       "workspace access requires a stable workspace key"},
      {"write without workspace", [](TaskSpec& s) { s.access = WorkspaceAccess::WRITE; },
       "workspace access requires a stable workspace key"},
      {"none with workspace", [](TaskSpec& s) { s.workspace = "ws_a"; }, ""},
      {"timeout -1", [](TaskSpec& s) { s.timeoutMs = -1; }, "task timeout exceeds the Vodevuva budget"},
      {"timeout 1800001", [](TaskSpec& s) { s.timeoutMs = 1800001; }, "task timeout exceeds the Vodevuva budget"},
      {"timeout 1800000", [](TaskSpec& s) { s.timeoutMs = 1800000; }, ""},
      {"maxRounds -1", [](TaskSpec& s) { s.maxRounds = -1; }, "task maxRounds must not be negative"},
      {"maxRounds 0", [](TaskSpec& s) { s.maxRounds = 0; }, ""},
      {"hook quota", [](TaskSpec& s) { s.task = "quota please"; }, "quota"},
      // Earlier checks win over later ones.
      {"depth before access",
       [](TaskSpec& s) {
         // Two faults in one spec: the reply names only the depth, which fixes the order of the
         // checks.
         s.depth = 0;
         s.access = runtime::parseWorkspaceAccess("bad");
       },
       "task depth exceeds the Vodevuva admission limit"},
  };
  // The hook's returned text is the refusal reason; an empty string lets the task in.
  auto scheduler = make({}, [](TaskSpec& s) { return s.task == "quota please" ? std::string("quota") : std::string(); });
  for (const auto& c : cases) {
    TaskSpec s = spec("t");
    c.edit(s);
    auto result = scheduler->submit(std::move(s));
    EXPECT_EQ(result.accepted, c.error.empty()) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // A refused task gets no id, so a caller cannot go on to wait for it by mistake.
    EXPECT_EQ(result.taskId.empty(), !c.error.empty()) << c.name;
    if (result.accepted) {
      // The id is the five characters of "task_" and ten more; rfind from position 0 matches only
      // at the start, so it works as a prefix test.
      EXPECT_EQ(result.taskId.size(), 15u);
      EXPECT_EQ(result.taskId.rfind("task_", 0), 0u);
      // Waiting here keeps slots free for the next case and leaves nothing queued when the list is
      // read below.
      EXPECT_TRUE(reaches(*scheduler, result.taskId, TaskState::SUCCEEDED)) << c.name;
    }
  }
  // Refused tasks leave no trace.
  for (const auto& s : scheduler->list()) EXPECT_NE(s.state, TaskState::QUEUED);
  // Six cases carry an empty error: depth 1, depth 2, blank task, none with workspace, timeout
  // 1800000 and maxRounds 0. A refused task that left a record would raise the count.
  EXPECT_EQ(scheduler->list().size(), 6u);

  scheduler->shutdown();
  // The same spec would be admitted before shutdown, so the refusal comes from the shutdown alone.
  auto late = scheduler->submit(spec("t"));
  EXPECT_FALSE(late.accepted);
  EXPECT_EQ(late.error, "vodevuva is shutting down");
}

TEST_F(Admission, HookMayRewriteTheSpecAndTheContextFollows) {
  std::vector<TaskLifecycleEvent> events;
  std::mutex eventsMutex;
  // The hook gets the spec by reference and runs before the task is recorded, so its edits show in
  // the snapshot and in the task's tool calls.
  auto scheduler = make({}, [](TaskSpec& s) {
    s.workspace = "ws_rewritten";
    s.access = WorkspaceAccess::READ;
    return std::string();
  });
  base->on("read_file", [](const runtime::ToolInvocation& call) { return json{{"ws", call.workspace}}.dump(); });
  TaskSpec s = spec("t");
  s.context.lifecycle = [&](const TaskLifecycleEvent& e) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(e);
  };
  // The gate is opened before the submit, so nothing waits. The hold is still needed because it
  // scripts the one read_file call checked below; an unscripted task answers without calling a
  // tool.
  auto gate = model->hold("t");
  gate->open();
  std::string id = submitted(*scheduler, std::move(s));
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  auto snap = scheduler->get(id);
  EXPECT_EQ(snap->workspace, "ws_rewritten");
  EXPECT_EQ(snap->access, WorkspaceAccess::READ);
  // The task's tool calls are pinned to the rewritten workspace.
  auto calls = base->invocations();
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().workspace, "ws_rewritten");
  EXPECT_EQ(calls.back().access, WorkspaceAccess::READ);
  // The workspace is carried twice, as a field of the invocation and inside its arguments, and
  // both must follow the hook.
  EXPECT_EQ(calls.back().arguments.value("workspace", ""), "ws_rewritten");
}

TEST_F(Admission, ThrowingQueuedNoticeRefusesTheTask) {
  auto scheduler = make();
  TaskSpec s = spec("t");
  s.context.lifecycle = [](const TaskLifecycleEvent& e) {
    // The queued notice is sent within submit, so its exception can still turn the admission into
    // a refusal that carries the exception's text.
    if (e.phase == TaskLifecyclePhase::Queued) throw std::runtime_error("journal full");
  };
  auto result = scheduler->submit(std::move(s));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.error, "journal full");
  // The refused task must not stay behind as a queued record that nobody holds an id for.
  EXPECT_TRUE(scheduler->list().empty());

  TaskSpec silent = spec("t");
  silent.context.lifecycle = [](const TaskLifecycleEvent&) { throw std::runtime_error(""); };
  // Here the refusal carries the scheduler's own text instead of one taken from the exception.
  EXPECT_EQ(scheduler->submit(std::move(silent)).error, "task admission journal failed");
}

using Dispatch = SchedulerFixture;

TEST_F(Dispatch, AtMostFourRunAndTheFifthStartsWhenOneFinishes) {
  auto scheduler = make();
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // The hold is set before the submit; in the other order the task could reach the model
    // unscripted and finish at once.
    gates.push_back(model->hold("t" + std::to_string(i)));
    ids.push_back(submitted(*scheduler, spec("t" + std::to_string(i))));
  }
  // submit launches a task that can start before returning.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stateOf(*scheduler, ids[i]), TaskState::RUNNING) << i;
  EXPECT_EQ(stateOf(*scheduler, ids[4]), TaskState::QUEUED);
  // Queued tasks are not counted: five are known, four hold a slot.
  EXPECT_EQ(scheduler->activeCount(), 4);

  // Lets a task from the middle finish, so the freed slot need not be that of the oldest task.
  gates[1]->open();
  ASSERT_TRUE(reaches(*scheduler, ids[1], TaskState::SUCCEEDED));
  // The fifth task is still held by its own gate, so RUNNING lasts long enough to be seen.
  ASSERT_TRUE(reaches(*scheduler, ids[4], TaskState::RUNNING));
  EXPECT_GT(scheduler->get(ids[4])->startedAtMs, 0);
  for (auto& g : gates) g->open();
  for (auto& id : ids) EXPECT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  EXPECT_EQ(scheduler->get(ids[4])->result, "done: t4");
}

// Tasks waiting to start are bounded: past the bound a submission is refused with a text that
// says what to do, and a place freed by a cancel or a start is taken again.
TEST_F(Dispatch, QueuedTasksAreBoundedWithARefusal) {
  TaskScheduler::Options options;
  // With one slot and a held blocker, each later task has to queue, so the queue length is exactly
  // the number submitted after it.
  options.maxConcurrent = 1;
  auto scheduler = make(options);
  auto gate = model->hold("blocker");
  const std::string blocker = submitted(*scheduler, spec("blocker"));
  ASSERT_EQ(stateOf(*scheduler, blocker), TaskState::RUNNING);
  std::vector<std::string> queued;
  // Fills the queue to the bound. These tasks share one text, which is allowed because each submit
  // makes its own record and id.
  for (std::size_t i = 0; i < TaskScheduler::kMaxQueuedTasks; ++i) queued.push_back(submitted(*scheduler, spec("q")));
  const auto refused = scheduler->submit(spec("one too many"));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.error, TaskScheduler::kQueueFullText);
  EXPECT_TRUE(refused.taskId.empty());
  // Cancelling a queued task gives its place back at once: one submission fits, and the next finds
  // the queue full again.
  ASSERT_TRUE(scheduler->cancel(queued.front()));
  EXPECT_TRUE(scheduler->submit(spec("in its place")).accepted);
  EXPECT_FALSE(scheduler->submit(spec("again too many")).accepted);
  gate->open();
  ASSERT_TRUE(reaches(*scheduler, blocker, TaskState::SUCCEEDED));
  // queued[0] was cancelled, so queued[1] is the oldest one left. The check is for "no longer
  // QUEUED" because an unscripted task may be finished before RUNNING can be seen.
  ASSERT_TRUE(eventually([&] { return stateOf(*scheduler, queued[1]) != TaskState::QUEUED; }));
  EXPECT_TRUE(scheduler->submit(spec("once one started")).accepted);
}

TEST_F(Dispatch, WorkspaceExclusionTable) {
  struct Case {
    const char* name;
    std::string ws1, access1, ws2, access2;
    // Whether the second task may run beside the first. If not, it must be QUEUED right after its
    // submit and start once the first ends.
    bool together;
  };
  const Case cases[] = {
      {"two readers", "W", "read", "W", "read", true},
      {"reader then writer", "W", "read", "W", "write", false},
      {"writer then reader", "W", "write", "W", "read", false},
      {"two writers", "W", "write", "W", "write", false},
      {"writer and none", "W", "write", "W", "none", true},
      {"different workspaces", "W", "write", "X", "write", true},
      {"no workspace", "", "none", "", "none", true},
  };
  for (const auto& c : cases) {
    // A new scheduler for each case, so no task of an earlier case can take a slot or a workspace.
    auto scheduler = make();
    // The model is shared by all cases, so the case name goes into the task text to keep the
    // scripts apart.
    auto first = model->hold(std::string("first ") + c.name);
    auto second = model->hold(std::string("second ") + c.name);
    std::string a = submitted(*scheduler, spec(std::string("first ") + c.name, 1, c.ws1, c.access1));
    std::string b = submitted(*scheduler, spec(std::string("second ") + c.name, 1, c.ws2, c.access2));
    EXPECT_EQ(stateOf(*scheduler, a), TaskState::RUNNING) << c.name;
    // Read without polling, as the decision is made during submit. For "reader then writer", b is
    // QUEUED here and runs only after first opens.
    EXPECT_EQ(stateOf(*scheduler, b), c.together ? TaskState::RUNNING : TaskState::QUEUED) << c.name;
    first->open();
    // The second task is still behind its own gate, so RUNNING is the expected sight; a run that
    // has already ended is accepted too.
    EXPECT_TRUE(reaches(*scheduler, b, TaskState::RUNNING) || stateOf(*scheduler, b) == TaskState::SUCCEEDED)
        << c.name;
    second->open();
    EXPECT_TRUE(reaches(*scheduler, b, TaskState::SUCCEEDED)) << c.name;
  }
}

// Three tasks fit the four default slots, so the writer waits for its workspace and not for a
// slot. Were the queue strictly first in, first out, the waiting writer would also hold back the
// task on X.
TEST_F(Dispatch, BlockedWriterIsPassedOverByALaterTaskOnAnotherWorkspace) {
  auto scheduler = make();
  auto reader = model->hold("reader");
  auto writer = model->hold("writer");
  auto other = model->hold("other");
  std::string r = submitted(*scheduler, spec("reader", 1, "W", "read"));
  std::string w = submitted(*scheduler, spec("writer", 1, "W", "write"));
  std::string o = submitted(*scheduler, spec("other", 1, "X", "write"));
  EXPECT_EQ(stateOf(*scheduler, r), TaskState::RUNNING);
  EXPECT_EQ(stateOf(*scheduler, w), TaskState::QUEUED);
  EXPECT_EQ(stateOf(*scheduler, o), TaskState::RUNNING);
  // Ends the last reader on W, which is what the writer waits for; the task on X goes on running
  // and does not matter to it.
  reader->open();
  ASSERT_TRUE(reaches(*scheduler, w, TaskState::RUNNING));
  writer->open();
  other->open();
  EXPECT_TRUE(reaches(*scheduler, w, TaskState::SUCCEEDED));
  EXPECT_TRUE(reaches(*scheduler, o, TaskState::SUCCEEDED));
}

TEST_F(Dispatch, HistoryKeepsTheLast64FinishedTasks) {
  auto scheduler = make();
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    ids.push_back(submitted(*scheduler, spec("t" + std::to_string(i))));
    // One task at a time, so finishing order equals submission order and it is certain which
    // record is the oldest.
    ASSERT_TRUE(reaches(*scheduler, ids.back(), TaskState::SUCCEEDED));
  }
  // 65 finished tasks less the 64 kept leaves one to drop, the first.
  EXPECT_FALSE(scheduler->get(ids[0]).has_value());
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(scheduler->get(ids[i]).has_value()) << i;
  EXPECT_EQ(scheduler->list().size(), 64u);
  EXPECT_FALSE(scheduler->cancel(ids[0]));
  // An unknown id is reported among the finished with an error. Left as pending, it would keep a
  // caller waiting for a task that can never end.
  auto waited = scheduler->wait(std::vector<std::string>{ids[0]}, 0, {});
  ASSERT_EQ(waited.finished.size(), 1u);
  EXPECT_EQ(waited.finished[0].error, "unknown taskId");
}

TEST_F(Dispatch, SuccessfulTaskReportsPhasesAndProgressInOrder) {
  auto scheduler = make();
  std::mutex m;
  std::vector<std::string> phases;
  std::vector<std::string> progress;
  TaskSpec s = spec("t", 1, "W", "write");
  s.maxRounds = 5;
  s.timeoutMs = 60000;
  s.context.sessionId = "s1";
  s.context.runId = "r1";
  s.context.parentTaskId = "r1";
  s.context.lifecycle = [&](const TaskLifecycleEvent& e) {
    std::lock_guard<std::mutex> lock(m);
    // Records the notice together with the state in its snapshot, so the test also fails if a
    // notice is sent before the state has changed.
    phases.push_back(std::string(runtime::toString(e.phase)) + ":" + runtime::toString(e.snapshot.state));
  };
  s.context.progress = [&](const runtime::ProgressEvent& e) {
    std::lock_guard<std::mutex> lock(m);
    progress.push_back(e.phase);
  };
  // The script keeps its own reference to the gate, so dropping the returned pointer right after
  // opening it does no harm.
  model->hold("t")->open();
  std::string id = submitted(*scheduler, std::move(s));
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::SUCCEEDED));
  // Reaching SUCCEEDED is not enough, since the last progress event may come after the state is
  // visible.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !progress.empty() && progress.back() == "finished";
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(phases, (std::vector<std::string>{"queued:QUEUED", "started:RUNNING", "completed:SUCCEEDED"}));
  EXPECT_EQ(progress.front(), "spawned");
  auto snap = scheduler->get(id);
  EXPECT_EQ(snap->result, "done: t");
  // Two model calls: one that asks for read_file and one that answers.
  EXPECT_EQ(snap->rounds, 2);
  EXPECT_EQ(snap->sessionId, "s1");
  EXPECT_EQ(snap->parentTaskId, "r1");
  EXPECT_GE(snap->finishedAtMs, snap->startedAtMs);
  // The loop's calls carry the task's own identity.
  auto call = base->invocations().back();
  // The call carries the id of the running task itself, not that of its parent "r1".
  EXPECT_EQ(call.taskId, id);
  EXPECT_EQ(call.sessionId, "s1");
  EXPECT_EQ(call.runId, "r1");
}

TEST_F(Dispatch, RoundLimitsAndModelFailures) {
  // Asks for a tool in every round and never answers, so only a round limit can end it, and that
  // end counts as FAILED.
  model->on("loops", [](const json&, const json&) {
    return callsReply(json::array({toolCall("c", "read_file")}));
  });
  model->on("three rounds", [](const json& messages, const json&) {
    // If each round adds the call and its one result, the list grows 2, 4, 6 and then 8: three
    // tool rounds, then the answer. A limit of 2 would fail it.
    if (messages.size() < 8) return callsReply(json::array({toolCall("c", "read_file")}));
    return answerReply("finally");
  });
  model->on("model down", [](const json&, const json&) -> json { throw std::runtime_error("model down"); });

  TaskScheduler::Options options;
  options.defaultMaxRounds = 2;
  auto scheduler = make(options);
  std::string a = submitted(*scheduler, spec("loops"));
  ASSERT_TRUE(reaches(*scheduler, a, TaskState::FAILED));
  EXPECT_EQ(scheduler->get(a)->rounds, 2);

  scheduler->setDefaultMaxRounds(-1);  // ignored
  std::string b = submitted(*scheduler, spec("loops"));
  ASSERT_TRUE(reaches(*scheduler, b, TaskState::FAILED));
  // Still 2, so the negative value neither replaced the limit nor removed it.
  EXPECT_EQ(scheduler->get(b)->rounds, 2);

  TaskSpec own = spec("loops");
  // A limit in the spec wins over the scheduler's default, here 3 over 2.
  own.maxRounds = 3;
  std::string c = submitted(*scheduler, std::move(own));
  ASSERT_TRUE(reaches(*scheduler, c, TaskState::FAILED));
  EXPECT_EQ(scheduler->get(c)->rounds, 3);

  scheduler->setDefaultMaxRounds(0);  // no limit
  std::string d = submitted(*scheduler, spec("three rounds"));
  ASSERT_TRUE(reaches(*scheduler, d, TaskState::SUCCEEDED));
  EXPECT_EQ(scheduler->get(d)->result, "finally");

  std::string e = submitted(*scheduler, spec("model down"));
  ASSERT_TRUE(reaches(*scheduler, e, TaskState::FAILED));
  // The text of the model's exception becomes the task's error unchanged.
  EXPECT_EQ(scheduler->get(e)->error, "model down");
}

// The default round limit asked at each task's start holds for that task; a negative answer
// leaves the one kept.
TEST_F(Dispatch, TheRoundLimitAskedAtEachStartHoldsForThatTask) {
  model->on("loops", [](const json&, const json&) {
    return callsReply(json::array({toolCall("c", "read_file")}));
  });
  // Atomic because the scheduler may ask for the value on a thread other than the one that sets
  // it.
  std::atomic<std::int32_t> now{1};
  TaskScheduler::Options options;
  options.defaultMaxRounds = 2;
  options.defaultMaxRoundsNow = [&now] { return now.load(); };
  auto scheduler = make(options);
  for (const std::int32_t asked : {1, 3, -1}) {
    SCOPED_TRACE(asked);
    now = asked;
    std::string id = submitted(*scheduler, spec("loops"));
    ASSERT_TRUE(reaches(*scheduler, id, TaskState::FAILED));
    // Asked 1 gives 1 round and asked 3 gives 3; asked -1 falls back to defaultMaxRounds, which is
    // 2.
    EXPECT_EQ(scheduler->get(id)->rounds, asked >= 0 ? asked : 2);
  }
}

TEST(DispatchWithoutModel, MissingOrFailingModelFactoryFailsTheTask) {
  struct Case {
    TaskScheduler::ModelClientFactory factory;
    std::string error;
  };
  // Three ways to have no client: no factory, a factory that returns null, and one that throws.
  // The first two share a text, the last keeps its own.
  const Case cases[] = {
      {{}, "no model client available"},
      {[] { return std::shared_ptr<runtime::ModelClient>(); }, "no model client available"},
      {[]() -> std::shared_ptr<runtime::ModelClient> { throw std::runtime_error("settings broken"); },
       "settings broken"},
  };
  for (const auto& c : cases) {
    TaskScheduler scheduler(c.factory, nullptr, {});
    std::vector<std::string> progress;
    std::mutex m;
    auto result = scheduler.submit("t", 1, "CHAT", [&](const runtime::ProgressEvent& e) {
      std::lock_guard<std::mutex> lock(m);
      progress.push_back(e.phase + "|" + e.detail);
    });
    // The lack of a model does not show at admission; the task is accepted first and fails when it
    // runs.
    ASSERT_TRUE(result.accepted);
    ASSERT_TRUE(eventually([&] {
      auto s = scheduler.get(result.taskId);
      return s && s->state == TaskState::FAILED;
    }));
    EXPECT_EQ(scheduler.get(result.taskId)->error, c.error);
    EXPECT_EQ(scheduler.get(result.taskId)->origin, "CHAT");
    // The failure event can trail the FAILED state, so both events are awaited before they are
    // compared.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return progress.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(progress[0], "spawned|t");
    // Detail holds the task text when spawned and the error when failed, for example
    // "failed|settings broken".
    EXPECT_EQ(progress[1], "failed|" + c.error);
  }
}

TEST_F(Dispatch, FailingStartNoticeFailsTheTaskAndThrowingCompletionStillEndsIt) {
  auto scheduler = make();
  TaskSpec s = spec("t");
  s.context.lifecycle = [](const TaskLifecycleEvent& e) {
    // A start that cannot be recorded must not run: the task fails with a prefixed error and its
    // start time stays 0.
    if (e.phase == TaskLifecyclePhase::Started) throw std::runtime_error("disk full");
  };
  std::string id = submitted(*scheduler, std::move(s));
  ASSERT_TRUE(reaches(*scheduler, id, TaskState::FAILED));
  EXPECT_EQ(scheduler->get(id)->error, "task start journal failed: disk full");
  EXPECT_EQ(scheduler->get(id)->startedAtMs, 0);

  TaskSpec t = spec("u");
  t.context.lifecycle = [](const TaskLifecycleEvent& e) {
    // By now the work is done, so the throw is not allowed to change the outcome or leave the task
    // unfinished.
    if (e.phase == TaskLifecyclePhase::Completed) throw std::runtime_error("journal gone");
  };
  std::string id2 = submitted(*scheduler, std::move(t));
  EXPECT_TRUE(reaches(*scheduler, id2, TaskState::SUCCEEDED));
}

// Whatever the callbacks throw, the worker ends the record, frees its place and lets the next run.
TEST_F(Dispatch, ThrowingProgressNeverLeavesTheTaskRunning) {
  TaskScheduler::Options options;
  // With a single slot the second task can run only if the first gave its place back, so a leaked
  // slot shows as a failure below.
  options.maxConcurrent = 1;
  auto scheduler = make(options);
  TaskSpec s = spec("t");
  s.context.progress = [](const runtime::ProgressEvent&) { throw std::runtime_error("ui gone"); };
  s.context.lifecycle = [](const TaskLifecycleEvent& e) {
    if (e.phase == TaskLifecyclePhase::Completed) throw std::runtime_error("journal gone");
  };
  std::string id = submitted(*scheduler, std::move(s));
  std::string next = submitted(*scheduler, spec("next"));
  // Any final state will do; which one a throwing callback leads to is left open here.
  ASSERT_TRUE(eventually([&] { return runtime::isTerminal(stateOf(*scheduler, id)); }));
  EXPECT_TRUE(reaches(*scheduler, next, TaskState::SUCCEEDED));
  // Read without polling, so a task's place must already be free by the time its final state can
  // be seen.
  EXPECT_EQ(scheduler->activeCount(), 0);
}

TEST_F(Dispatch, ListIsOrderedByCreationTime) {
  // A clock that moves only when told to: the later tasks are created a tick after the first.
  auto tick = std::make_shared<std::atomic<std::int64_t>>(1700000000000);
  TaskScheduler::Options options;
  options.clock = [tick] { return tick->load(); };
  auto scheduler = make(options);
  std::string first = submitted(*scheduler, spec("a"));
  ASSERT_TRUE(reaches(*scheduler, first, TaskState::SUCCEEDED));
  tick->fetch_add(1);
  // A set, because these three may share a creation time and their order among themselves is not
  // promised.
  std::set<std::string> later;
  for (int i = 0; i < 3; ++i) later.insert(submitted(*scheduler, spec("b")));
  auto all = scheduler->list();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].taskId, first);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(later.count(all[i].taskId));
    EXPECT_LE(all[i - 1].createdAtMs, all[i].createdAtMs);
  }
  // The first was created at 1700000000000 and the rest at 1700000000001, so this pair must differ
  // while the others may be equal.
  EXPECT_LT(all[0].createdAtMs, all[1].createdAtMs);
}

}  // namespace
}  // namespace qm::test
