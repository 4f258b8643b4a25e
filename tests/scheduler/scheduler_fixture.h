/*
 * Gives the scheduler tests a real TaskScheduler with scripted surroundings: the model answers by
 * task text and tool calls land in a recording host. A test scripts or holds a task on the model,
 * submits a spec, then asks for snapshots until the wanted state shows. Model and notification
 * list are reached from worker threads as well as the test's own, so each has a mutex. Scripts
 * belong before the submit, since a task can start before submit returns.
 */
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "scheduler/scheduler.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/scripted_peers.h"
#include "support/thread_count.h"

namespace qm::test {

using runtime::TaskScheduler;
using runtime::TaskSnapshot;
using runtime::TaskSpec;
using runtime::TaskState;
using runtime::WorkspaceAccess;

constexpr auto kLimit = kHangLimit;


// Runs fn on a thread of its own and joins it; false when it did not end within the limit.
inline bool endsInTime(const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lock(m);
    inTime = cv.wait_for(lock, kLimit, [&] { return done; });
  }
  // Joined even after a missed limit: fn's thread still uses these locals, and destroying a
  // joinable std::thread terminates the process. So fn must end at some point.
  t.join();
  return inTime;
}

// A model client shared by every task that answers by the task's text (the first user message).
// Unknown tasks answer "done: <task>" at once.
class TaskModel : public runtime::ModelClient {
 public:
  using Step = std::function<nlohmann::json(const nlohmann::json& messages, const nlohmann::json& tools)>;

  void on(const std::string& task, Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_[task] = std::move(step);
  }
  // The task stays in its first model call until the gate opens, then calls one tool (so a stop
  // requested meanwhile ends it cancelled) and answers "done: <task>" in the next round.
  std::shared_ptr<Gate> hold(const std::string& task) {
    auto gate = std::make_shared<Gate>();
    on(task, [gate, task](const nlohmann::json& messages, const nlohmann::json&) {
      // The first call holds at most two messages, the second being the task text; a longer list
      // means the tool round is over.
      if (messages.size() <= 2) {
        gate->wait(kLimit);
        return callsReply(nlohmann::json::array({toolCall("c1", "read_file")}));
      }
      return answerReply("done: " + task);
    });
    return gate;
  }

  nlohmann::json chat(const nlohmann::json& messages, const nlohmann::json& tools, std::stop_token) override {
    std::string task = messages.size() > 1 ? messages[1].value("content", std::string()) : std::string();
    Step step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(task);
      offered_[task] = tools;
      auto it = steps_.find(task);
      if (it != steps_.end()) step = it->second;
    }
    // Runs on a copy after the lock is released, because a held step blocks on its gate and would
    // otherwise stall other tasks' calls.
    if (step) return step(messages, tools);
    return answerReply("done: " + task);
  }

  nlohmann::json toolsOffered(const std::string& task) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = offered_.find(task);
    // Null when the task never reached the model; otherwise the tools of its latest call, as each
    // call overwrites the entry.
    return it == offered_.end() ? nlohmann::json() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Step> steps_;
  std::map<std::string, nlohmann::json> offered_;
  std::vector<std::string> calls_;
};

inline TaskSpec spec(const std::string& task, std::int32_t depth = 1, const std::string& workspace = "",
                     const std::string& access = "none") {
  TaskSpec s;
  s.task = task;
  s.depth = depth;
  s.origin = "CHAT";
  s.workspace = workspace;
  // Unknown words are not refused here, so a test can carry a bad level as far as submit.
  s.access = runtime::parseWorkspaceAccess(access);
  return s;
}

// A scheduler over a shared task model and a recording base host.
class SchedulerFixture : public ::testing::Test {
 protected:
  std::unique_ptr<TaskScheduler> make(TaskScheduler::Options options = {}, TaskScheduler::AdmissionHook hook = {}) {
    return std::make_unique<TaskScheduler>([this] { return model; }, base, options, std::move(hook),
                                           [this](const std::string& id) {
                                             std::function<void(const std::string&)> extra;
                                             {
                                               std::lock_guard<std::mutex> lock(mutex);
                                               notified.push_back(id);
                                               // Copied under the lock and called outside it, so
                                               // that onNotify may itself call notifiedIds without
                                               // locking the same mutex twice.
                                               extra = onNotify;
                                             }
                                             if (extra) extra(id);
                                           });
  }

  std::string submitted(TaskScheduler& s, TaskSpec task) {
    auto result = s.submit(std::move(task));
    EXPECT_TRUE(result.accepted) << result.error;
    return result.taskId;
  }

  bool reaches(TaskScheduler& s, const std::string& id, TaskState state) {
    // Looks for exactly this state, so a short RUNNING can be missed; hold the task on a gate when
    // waiting for it.
    return eventually([&] {
      auto snap = s.get(id);
      return snap && snap->state == state;
    });
  }

  TaskState stateOf(TaskScheduler& s, const std::string& id) {
    auto snap = s.get(id);
    EXPECT_TRUE(snap.has_value()) << id;
    // LOST stands in for a missing record, after the check above has already failed the test.
    return snap ? snap->state : TaskState::LOST;
  }

  std::vector<std::string> notifiedIds() {
    std::lock_guard<std::mutex> lock(mutex);
    return notified;
  }

  std::shared_ptr<TaskModel> model = std::make_shared<TaskModel>();
  std::shared_ptr<RecordingToolHost> base = std::make_shared<RecordingToolHost>();
  // Guards notified and onNotify.
  std::mutex mutex;
  std::vector<std::string> notified;
  std::function<void(const std::string&)> onNotify;
};

}  // namespace qm::test
