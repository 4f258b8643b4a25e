#include <gtest/gtest.h>

#include <stop_token>

#include "scheduler/scheduler.h"

namespace qm::runtime {
namespace {

using nlohmann::json;

TEST(TaskSnapshotJson, DefaultSnapshotHasOnlyTheFixedKeys) {
  TaskSnapshot s;
  EXPECT_EQ(s.toJson(), json::parse(R"({"access":"none","createdAtMs":0,"depth":0,"maxRounds":0,
      "origin":"","parentTaskId":"","rounds":0,"runId":"","sessionId":"","state":"QUEUED","task":"",
      "taskId":"","timeoutMs":0,"workspace":""})"));
}

TEST(TaskSnapshotJson, TimesResultAndErrorFollowTheState) {
  struct Case {
    TaskState state;
    std::int64_t created, started, finished;
    std::string result, error;
    json expectExtra;  // keys beyond the fixed ones
  };
  const Case cases[] = {
      {TaskState::CANCELLED, 500, 0, 700, "", "task was cancelled before admission",
       {{"finishedAtMs", 700}, {"elapsedMs", 200}, {"error", "task was cancelled before admission"}}},
      {TaskState::SUCCEEDED, 1000, 4000, 9000, "ok", "",
       {{"startedAtMs", 4000}, {"finishedAtMs", 9000}, {"elapsedMs", 8000}, {"result", "ok"}}},
      {TaskState::FAILED, 10, 20, 30, "", "", {{"startedAtMs", 20}, {"finishedAtMs", 30}, {"elapsedMs", 20}}},
      {TaskState::RUNNING, 10, 20, 0, "partial", "", {{"startedAtMs", 20}, {"result", "partial"}}},
      {TaskState::LOST, 10, 0, 0, "", "", {{"finishedAtMs", 0}, {"elapsedMs", -10}}},
  };
  for (const auto& c : cases) {
    TaskSnapshot s;
    s.taskId = "task_0123456789";
    s.state = c.state;
    s.createdAtMs = c.created;
    s.startedAtMs = c.started;
    s.finishedAtMs = c.finished;
    s.result = c.result;
    s.error = c.error;
    json expected = TaskSnapshot{}.toJson();
    expected["taskId"] = "task_0123456789";
    expected["state"] = toString(c.state);
    expected["createdAtMs"] = c.created;
    expected.update(c.expectExtra);
    EXPECT_EQ(s.toJson(), expected) << toString(c.state);
  }
}

TEST(TaskExecutionContext, CopiesShareTheStopStateAndMovedFromHasNone) {
  std::stop_source source;
  TaskExecutionContext original;
  original.sessionId = "s";
  original.stop = source.get_token();
  original.lifecycle = [](const TaskLifecycleEvent&) {};
  TaskExecutionContext copy = original;
  source.request_stop();
  EXPECT_TRUE(copy.stop.stop_requested());
  EXPECT_TRUE(copy.lifecycle);

  TaskExecutionContext moved = std::move(original);
  EXPECT_TRUE(moved.stop.stop_requested());
  EXPECT_FALSE(original.stop.stop_possible());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(original.lifecycle);
  EXPECT_TRUE(original.sessionId.empty());
}

TEST(TaskRecords, DefaultsAndPhaseWords) {
  TaskSpec spec;
  EXPECT_EQ(spec.depth, 0);
  EXPECT_EQ(spec.access, WorkspaceAccess::NONE);
  EXPECT_EQ(spec.context.access, WorkspaceAccess::NONE);
  EXPECT_FALSE(spec.context.asyncWait);
  EXPECT_STREQ(toString(TaskLifecyclePhase::Queued), "queued");
  EXPECT_STREQ(toString(TaskLifecyclePhase::Started), "started");
  EXPECT_STREQ(toString(TaskLifecyclePhase::CancelRequested), "cancel-requested");
  EXPECT_STREQ(toString(TaskLifecyclePhase::Completed), "completed");
}

}  // namespace
}  // namespace qm::runtime
