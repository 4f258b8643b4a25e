/*
 * Pins what callers and implementers of the loop's interfaces can rely on: the two ways to call a
 * tool host, the defaults of the invocation record and of the progress event, and a model client
 * used through its base class. One host implements just the call by name and relies on the base
 * class for the call by record; a decorator overrides both and wraps that host. Their recorded
 * calls show which fields get through each layer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/loop.h"

namespace qm::runtime {
namespace {

using nlohmann::json;

// Implements only the call by name, the way a plain host does.
class RecordingHost : public ToolHost {
 public:
  using ToolHost::invoke;
  json listTools() override { return json::array({{{"type", "function"}}}); }
  std::string invoke(const std::string& name, const json& arguments) override {
    // The concurrency test calls one host from four threads, and an unguarded emplace_back on the
    // vector would be a data race.
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(name, arguments);
    return json{{"ok", name}}.dump();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> calls;
};

// A decorator that handles one tool itself and forwards every other call with the same record.
class Decorator : public ToolHost {
 public:
  explicit Decorator(std::shared_ptr<ToolHost> inner) : inner_(std::move(inner)) {}
  json listTools() override { return inner_->listTools(); }
  // Wraps the name in a record and goes through the overload below, so both kinds of call are
  // recorded and routed alike. The other fields keep their defaults, which is why the second seen
  // call has access NONE.
  std::string invoke(const std::string& name, const json& arguments) override {
    ToolInvocation call;
    call.name = name;
    call.arguments = arguments;
    return invoke(call);
  }
  std::string invoke(const ToolInvocation& call) override {
    // Recorded before the name is checked, so calls answered here are kept as well as forwarded
    // ones.
    seen.push_back(call);
    if (call.name == "own") return R"({"own":true})";
    return inner_->invoke(call);
  }
  std::vector<ToolInvocation> seen;

 private:
  std::shared_ptr<ToolHost> inner_;
};

// Gives the fields values unlike their defaults, so that a dropped one shows up. The source is
// taken by reference because the caller needs it to request a stop that the token then sees.
ToolInvocation busyInvocation(std::stop_source& stop) {
  ToolInvocation call;
  call.callId = "call-1";
  call.name = "read_file";
  call.arguments = {{"path", "a.txt"}};
  call.sessionId = "s";
  call.runId = "r";
  call.taskId = "t";
  call.workspace = "ws";
  call.access = WorkspaceAccess::WRITE;
  call.round = 3;
  call.deadlineEpochMs = 123;
  call.resultBytes = 1;
  call.stdoutBytes = 2;
  call.stderrBytes = 3;
  call.stopToken = stop.get_token();
  return call;
}

TEST(ToolHost, DefaultCallByRecordPassesOnlyNameAndArguments) {
  RecordingHost host;
  std::stop_source stop;
  // A stop already requested does not keep the default call by record from reaching the host.
  stop.request_stop();
  EXPECT_EQ(host.invoke(busyInvocation(stop)), R"({"ok":"read_file"})");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].first, "read_file");
  EXPECT_EQ(host.calls[0].second, (json{{"path", "a.txt"}}));
}

TEST(ToolHost, DecoratorForwardsTheSameRecord) {
  auto inner = std::make_shared<RecordingHost>();
  Decorator outer(inner);
  std::stop_source stop;
  ToolInvocation call = busyInvocation(stop);
  EXPECT_EQ(outer.invoke(call), R"({"ok":"read_file"})");
  EXPECT_EQ(outer.invoke("own", json::object()), R"({"own":true})");
  ASSERT_EQ(outer.seen.size(), 2u);
  EXPECT_EQ(outer.seen[0].deadlineEpochMs, 123);
  EXPECT_EQ(outer.seen[0].workspace, "ws");
  // The copy shares the stop state of the loop's source.
  stop.request_stop();
  EXPECT_TRUE(outer.seen[0].stopToken.stop_requested());
  EXPECT_EQ(outer.seen[1].access, WorkspaceAccess::NONE);
  // Two calls entered the decorator, but it answered "own" itself, so one reached the inner host.
  EXPECT_EQ(inner->calls.size(), 1u);
  EXPECT_EQ(outer.listTools(), inner->listTools());
}

TEST(ToolHost, SharedHostTakesConcurrentCalls) {
  auto host = std::make_shared<RecordingHost>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([host] {
      // Four threads with 100 calls each give the 400 expected below; the joins come first, so
      // that count is read without the lock.
      for (int i = 0; i < 100; ++i) {
        ToolInvocation call;
        call.name = "x";
        host->invoke(call);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(host->calls.size(), 400u);
}

TEST(ToolInvocation, Defaults) {
  ToolInvocation call;
  EXPECT_EQ(call.callId, "");
  EXPECT_EQ(call.name, "");
  EXPECT_EQ(call.arguments, json::object());
  EXPECT_EQ(call.access, WorkspaceAccess::NONE);
  EXPECT_EQ(call.round, 0);
  EXPECT_EQ(call.deadlineEpochMs, 0);
  EXPECT_EQ(call.resultBytes, 49152u);
  EXPECT_EQ(call.stdoutBytes, 98304u);
  EXPECT_EQ(call.stderrBytes, 98304u);
  // A default token has no stop state, so no stop can ever be requested through it.
  EXPECT_FALSE(call.stopToken.stop_possible());
  EXPECT_FALSE(call.stopToken.stop_requested());
}

TEST(ProgressEvent, Defaults) {
  ProgressEvent p;
  // Minus one means not known, which keeps it apart from a real count of 0.
  EXPECT_EQ(p.linesAdded, -1);
  EXPECT_EQ(p.linesRemoved, -1);
  EXPECT_EQ(p.durationMs, -1);
  EXPECT_TRUE(p.success);
  EXPECT_EQ(p.depth, 0);
  EXPECT_EQ(p.phase, "");
  EXPECT_EQ(p.errorCode, "");
}

class EchoModel : public ModelClient {
 public:
  json chat(const json& messages, const json& tools, std::stop_token) override {
    return {{"role", "assistant"}, {"content", std::to_string(messages.size()) + "/" + std::to_string(tools.size())}};
  }
};

TEST(ModelClient, HeldBySharedPointerAndCalledThroughTheInterface) {
  std::shared_ptr<ModelClient> model = std::make_shared<EchoModel>();
  json reply = model->chat(json::array({{{"role", "user"}, {"content", "hi"}}}), json::array(), {});
  // One message and no tools give "1/0", so both arguments arrived.
  EXPECT_EQ(reply["content"], "1/0");
}

}  // namespace
}  // namespace qm::runtime
