/*
 * Checks runForeground, which records a caller's run as a task and returns its outcome once the
 * run has ended. Since the call blocks, tests that act on a live run start it on a thread of their
 * own, wait until the scheduler shows it RUNNING, act, open the model gate and only then join the
 * thread. Outcome and record are checked side by side: a stopped run returns STOPPED and is
 * recorded as CANCELLED.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "scheduler_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;

using Foreground = SchedulerFixture;

TEST_F(Foreground, RecordsTheRunUnderItsIdOrANewOne) {
  auto scheduler = make();
  auto out = scheduler->runForeground("hello", "", "GATEWAY", {}, {});
  EXPECT_EQ(out.status, runtime::LoopStatus::FINAL_ANSWER);
  EXPECT_EQ(out.finalText, "done: hello");
  auto all = scheduler->list();
  ASSERT_EQ(all.size(), 1u);
  const TaskSnapshot& s = all[0];
  // A generated id is "task_" and ten more characters: 5 + 10 = 15.
  EXPECT_EQ(s.taskId.size(), 15u);
  EXPECT_EQ(s.taskId.rfind("task_", 0), 0u);
  EXPECT_EQ(s.state, TaskState::SUCCEEDED);
  EXPECT_EQ(s.depth, 1);
  EXPECT_EQ(s.maxRounds, 0);
  EXPECT_EQ(s.timeoutMs, 0);
  EXPECT_EQ(s.origin, "GATEWAY");
  EXPECT_EQ(s.result, "done: hello");
  // A foreground run is never queued, so it starts at the moment it is created.
  EXPECT_EQ(s.startedAtMs, s.createdAtMs);

  // A finished task's id may be reused; the newer run replaces it.
  scheduler->runForeground("first", "gw-1", "GATEWAY", {}, {});
  scheduler->runForeground("second", "gw-1", "GATEWAY", {}, {});
  EXPECT_EQ(scheduler->get("gw-1")->task, "second");
  // The run's tools are those of depth 1: base tools plus the four scheduling tools.
  EXPECT_EQ(model->toolsOffered("second").size(), 5u);
}

TEST_F(Foreground, ALiveTaskIsNeverReplaced) {
  auto scheduler = make();
  auto gate = model->hold("long");
  std::promise<runtime::LoopOutcome> first;
  std::thread runner([&] { first.set_value(scheduler->runForeground("long", "gw-7", "GATEWAY", {}, {})); });
  // The first run must be on record before the second asks for the same id, or the two could swap
  // roles.
  ASSERT_TRUE(reaches(*scheduler, "gw-7", TaskState::RUNNING));
  auto refused = scheduler->runForeground("intruder", "gw-7", "GATEWAY", {}, {});
  EXPECT_EQ(refused.status, runtime::LoopStatus::FAILED);
  EXPECT_EQ(refused.error, "task id is already in use: gw-7");
  // The refused run leaves no trace: the record still belongs to the first one.
  EXPECT_EQ(scheduler->get("gw-7")->task, "long");
  gate->open();
  runner.join();
  EXPECT_EQ(first.get_future().get().status, runtime::LoopStatus::FINAL_ANSWER);
  EXPECT_EQ(stateOf(*scheduler, "gw-7"), TaskState::SUCCEEDED);
}

TEST_F(Foreground, TakesAPlaceWithoutWaitingForOne) {
  auto scheduler = make();
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(model->hold("bg" + std::to_string(i)));
    ids.push_back(submitted(*scheduler, spec("bg" + std::to_string(i))));
  }
  ASSERT_EQ(stateOf(*scheduler, ids[3]), TaskState::RUNNING);
  // Frees one of four places, which the foreground run then takes: 3 + 1 = 4, so the next
  // submission has to queue.
  gates[3]->open();
  ASSERT_TRUE(reaches(*scheduler, ids[3], TaskState::SUCCEEDED));
  auto fg = model->hold("fg");
  std::thread runner([&] { scheduler->runForeground("fg", "fg-1", "GATEWAY", {}, {}); });
  ASSERT_TRUE(reaches(*scheduler, "fg-1", TaskState::RUNNING));
  // Three background tasks and the foreground run fill the four places.
  std::string fifth = submitted(*scheduler, spec("bg4"));
  EXPECT_EQ(stateOf(*scheduler, fifth), TaskState::QUEUED);
  fg->open();
  runner.join();
  // No gate holds "bg4", so it finishes as soon as the foreground run gives its place back.
  EXPECT_TRUE(reaches(*scheduler, fifth, TaskState::SUCCEEDED));
  // A foreground run is not held back by a full house either.
  auto busy = model->hold("busy");
  // Three earlier tasks are still held, so one of these four fills the last place and the other
  // three queue. The foreground run must finish although no place is free.
  for (int i = 0; i < 4; ++i) submitted(*scheduler, spec("busy"));
  EXPECT_EQ(scheduler->runForeground("quick", "", "GATEWAY", {}, {}).status, runtime::LoopStatus::FINAL_ANSWER);
  busy->open();
  for (auto& g : gates) g->open();
}

TEST_F(Foreground, StopAndCancelEndTheRunCancelled) {
  auto scheduler = make();
  std::stop_source stopped;
  stopped.request_stop();
  // The token is stopped before the call, yet the run still gets a record under its id.
  auto out = scheduler->runForeground("x", "a", "GATEWAY", {}, stopped.get_token());
  EXPECT_EQ(out.status, runtime::LoopStatus::STOPPED);
  EXPECT_EQ(stateOf(*scheduler, "a"), TaskState::CANCELLED);

  auto gate = model->hold("long");
  std::promise<runtime::LoopOutcome> result;
  std::thread runner([&] { result.set_value(scheduler->runForeground("long", "b", "GATEWAY", {}, {})); });
  ASSERT_TRUE(reaches(*scheduler, "b", TaskState::RUNNING));
  // A foreground run can be cancelled by id like a submitted task, with the same notice.
  EXPECT_TRUE(scheduler->cancel("b"));
  EXPECT_EQ(notifiedIds(), std::vector<std::string>{"b"});
  gate->open();
  runner.join();
  EXPECT_EQ(result.get_future().get().status, runtime::LoopStatus::STOPPED);
  EXPECT_EQ(stateOf(*scheduler, "b"), TaskState::CANCELLED);
}

TEST_F(Foreground, LoopExceptionIsRecordedAndRethrown) {
  auto scheduler = make();
  base->on("explode", [](const runtime::ToolInvocation&) -> std::string { throw std::runtime_error("boom"); });
  model->on("x", [](const json&, const json&) { return callsReply(json::array({toolCall("c", "explode")})); });
  // The exception from the tool passes through the loop to the caller, so the record must be
  // closed as FAILED before it is rethrown; otherwise the task would look alive for good.
  EXPECT_THROW(scheduler->runForeground("x", "fx", "GATEWAY", {}, {}), std::runtime_error);
  auto snap = scheduler->get("fx");
  EXPECT_EQ(snap->state, TaskState::FAILED);
  EXPECT_EQ(snap->error, "boom");
}

TEST(ForegroundWithoutModel, FailsWithoutAModelClient) {
  // With an empty client factory the run fails through its outcome, not by an exception, and is
  // still recorded with the same error.
  TaskScheduler scheduler({}, nullptr, {});
  auto out = scheduler.runForeground("x", "f", "GATEWAY", {}, {});
  EXPECT_EQ(out.status, runtime::LoopStatus::FAILED);
  EXPECT_EQ(out.error, "no model client available");
  EXPECT_EQ(scheduler.get("f")->state, TaskState::FAILED);
  EXPECT_EQ(scheduler.get("f")->error, "no model client available");
}

TEST_F(Foreground, ShutdownWaitsForForegroundRuns) {
  auto scheduler = make();
  auto gate = model->hold("long");
  std::promise<runtime::LoopOutcome> result;
  std::thread runner([&] { result.set_value(scheduler->runForeground("long", "fg", "GATEWAY", {}, {})); });
  ASSERT_TRUE(reaches(*scheduler, "fg", TaskState::RUNNING));
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  std::promise<void> shutDown;
  auto shutDownFuture = shutDown.get_future();
  // Shutdown blocks until the run ends, and the run ends only when the gate opens, so shutdown
  // needs its own thread while the test thread keeps the gate.
  std::thread closer([&] {
    scheduler->shutdown();
    shutDown.set_value();
  });
  // Shutdown stops the run and tells the notifier, then waits while the model call is held.
  ASSERT_TRUE(eventually([&] { return notifiedIds() == std::vector<std::string>{"fg"}; }));
  // Not being ready after 50 ms shows that shutdown is waiting for the run and has not merely
  // asked it to stop.
  EXPECT_NE(shutDownFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  gate->open();
  EXPECT_EQ(shutDownFuture.wait_for(kLimit), std::future_status::ready);
  closer.join();
  runner.join();
  EXPECT_EQ(result.get_future().get().status, runtime::LoopStatus::STOPPED);
  EXPECT_EQ(stateOf(*scheduler, "fg"), TaskState::CANCELLED);

  // A run that arrives after shutdown is recorded but ends at once.
  auto late = scheduler->runForeground("late", "fg2", "GATEWAY", {}, {});
  EXPECT_EQ(late.status, runtime::LoopStatus::STOPPED);
  EXPECT_EQ(stateOf(*scheduler, "fg2"), TaskState::CANCELLED);
}

}  // namespace
}  // namespace qm::test
