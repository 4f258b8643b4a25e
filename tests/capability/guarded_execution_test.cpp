/*
 * Tests the guarded path that a capability call takes before and after its handler: ordered
 * refusals, argument filling, the turn checkpoint, and replay by idempotency key. The fixture owns
 * the registry, policy, workspaces, recording checkpoints and guard, and its handlers record what
 * reached them, so a test can tell a call that ran from one that was refused or replayed. Calls
 * enter either as a ToolInvocation or in the gateway form, where a JSON meta object supplies the
 * same fields. Several tests start threads to check that concurrent deliveries share one run and
 * that writes wait for their round's checkpoint. State builds up within a test, so the order of
 * its calls matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "capability/guarded_execution.h"
#include "services_fixture.h"

namespace qm {
namespace {

using nlohmann::json;
using test::RecordingCheckpoints;

// Deadlines are wall-clock milliseconds since the epoch, hence system_clock; a steady_clock value
// could not be compared with them.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Members are shared by the calls of one test, and gtest builds a new fixture for the next, so
// keys and checkpoint claims do not leak between tests.
class GuardedExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspaces.put({"ws-rw", "项目", "/tmp/project", WorkspacePermission::READ_WRITE});
    workspaces.put({"ws-ro", "只读", "/tmp/readonly", WorkspacePermission::READ_ONLY});
    workspaces.put({"ws-b", "另一个", "/tmp/other", WorkspacePermission::FULL});

    registry.add(capability("write_note", "WRITE", {"workspace", "path"}));
    registry.add(capability("peek", "READ_ONLY", {"path"}));
    // UNKNOWN stands for a capability whose effect was not declared; the guard treats it as
    // mutating.
    registry.add(capability("system_info", "UNKNOWN", {}));
    registry.add(capability("create_checkpoint", "WRITE", {"workspace"}));
    registry.add(capability("disabled_one", "READ_ONLY", {}));
    policy.setEnabled("disabled_one", false);
    // The policy accepts a name the registry lacks, which lets a test show that the disabled check
    // comes before the lookup.
    policy.setEnabled("never_registered", false);
  }

  // Builds a definition whose handler reports its own name and the arguments it received. An
  // effect name that does not exist throws from value() during set-up.
  CapabilityDef capability(const std::string& name, const std::string& effect, std::vector<std::string> required) {
    CapabilityDef def;
    def.name = name;
    def.effect = enumFromName<CapabilityEffect>(effect).value();
    def.parameters = {{"type", "object"}, {"properties", json::object()}, {"required", required}};
    // The name is captured by copy because the definition outlives this function's parameter. The
    // handler can run on several threads at once, hence the atomic counter and the lock.
    def.invocationHandler = [this, name](const runtime::ToolInvocation& call) {
      ++runs;
      {
        std::lock_guard lock(seenMutex);
        seen.push_back(call);
      }
      return json{{"ran", name}, {"arguments", call.arguments}};
    };
    return def;
  }

  json run(const runtime::ToolInvocation& invocation) {
    return guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, invocation);
  }

  // An empty callId means no idempotency key: such calls are neither stored nor replayed. Tests
  // that need replay pass a key.
  static runtime::ToolInvocation call(const std::string& name, json arguments, const std::string& callId = "") {
    runtime::ToolInvocation invocation;
    invocation.name = name;
    invocation.arguments = std::move(arguments);
    invocation.callId = callId;
    return invocation;
  }

  // Returns a copy made under the lock. At least one recording handler must have run, since back()
  // on an empty vector is undefined.
  runtime::ToolInvocation lastSeen() {
    std::lock_guard lock(seenMutex);
    return seen.back();
  }

  CapabilityRegistry registry;
  CapabilityPolicy policy;
  test::FixedWorkspaces workspaces;
  RecordingCheckpoints checkpoints;
  InvocationGuard guard;
  // Counts just the handlers built by capability(); definitions written out inside a test do not
  // add to it.
  std::atomic<int> runs{0};
  std::mutex seenMutex;
  std::vector<runtime::ToolInvocation> seen;
};

TEST_F(GuardedExecutionTest, RefusalsComeInTheirFixedOrder) {
  std::stop_source stopped;
  // Stopped up front, so a token taken from it later already reports cancellation.
  stopped.request_stop();
  // A case starts from a write_note call without arguments, and setup changes it. Many cases carry
  // a second or third fault on purpose, so the expected code also shows which check comes first.
  struct Case {
    const char* what;
    std::function<void(runtime::ToolInvocation&)> setup;
    const char* code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cancelled beats everything", [&](auto& i) {
         // Three grounds at once: cancelled, disabled and long past its deadline. Cancellation
         // must win.
         i.stopToken = stopped.get_token();
         i.name = "never_registered";
         i.deadlineEpochMs = 1;
       },
       "TASK_CANCELLED", "task was cancelled before capability execution"},
      {"deadline reached (this very millisecond)", [](auto& i) {
         // Read just before the call, so the guard's own clock shows the same millisecond or a
         // later one. Equality has to count as expired, or the outcome would depend on timing.
         i.deadlineEpochMs = nowMs();
         i.name = "never_registered";
       },
       "DEADLINE_EXCEEDED", "capability deadline expired before execution"},
      {"disabled though unregistered", [](auto& i) { i.name = "never_registered"; }, "CAPABILITY_DISABLED",
       "Capability is disabled by the control plane"},
      {"disabled and registered", [](auto& i) { i.name = "disabled_one"; }, "CAPABILITY_DISABLED",
       "Capability is disabled by the control plane"},
      {"unknown", [](auto& i) { i.name = "nope"; }, "UNKNOWN_CAPABILITY", "Unknown capability: nope"},
      {"mismatch before missing arguments", [](auto& i) {
         // Also has an unparsable access and no path; the mismatch between ws-rw and ws-ro is
         // reported before either.
         i.workspace = "ws-rw";
         i.access = runtime::parseWorkspaceAccess("bogus");
         i.arguments = {{"workspace", "ws-ro"}};
       },
       "WORKSPACE_MISMATCH", "capability arguments do not match the admitted workspace"},
      {"workspace not a string", [](auto& i) { i.arguments = {{"workspace", 42}}; }, "INVALID_ARGUMENT",
       "workspace must be a string"},
      {"null workspace counts as none", [](auto& i) { i.arguments = {{"workspace", nullptr}}; },
       "WORKSPACE_REQUIRED", "this capability requires an Vodevuva workspace handle"},
      {"workspace required", [](auto& i) { i.arguments = json::object(); }, "WORKSPACE_REQUIRED",
       "this capability requires an Vodevuva workspace handle"},
      {"workspace unknown", [](auto& i) { i.arguments = {{"workspace", "ghost"}}; }, "WORKSPACE_NOT_FOUND",
       "the Vodevuva workspace handle is unknown or no longer valid"},
      {"admitted unknown workspace", [](auto& i) {
         // The unknown workspace is reported ahead of the bad access value, so the lookup comes
         // before the access check.
         i.workspace = "ghost";
         i.access = runtime::parseWorkspaceAccess("bogus");
       },
       "WORKSPACE_NOT_FOUND", "the Vodevuva workspace handle is unknown or no longer valid"},
      {"admitted without access", [](auto& i) {
         i.workspace = "ws-rw";
         i.access = runtime::WorkspaceAccess::NONE;
       },
       "PERMISSION_DENIED", "this task was admitted without workspace access"},
      {"empty access", [](auto& i) {
         // An empty access string is an error and does not stand for "none".
         i.workspace = "ws-rw";
         i.access = runtime::parseWorkspaceAccess("");
       },
       "INVALID_ARGUMENT", "workspace access must be none, read, or write"},
      {"unknown access", [](auto& i) {
         i.workspace = "ws-rw";
         i.access = runtime::parseWorkspaceAccess("admin");
       },
       "INVALID_ARGUMENT", "workspace access must be none, read, or write"},
      {"level too low", [](auto& i) {
         // The workspace's own level is too low for a write. The message gives its display name,
         // the level it has and the level needed.
         i.workspace = "ws-ro";
         i.access = runtime::WorkspaceAccess::WRITE;
       },
       "PERMISSION_DENIED", "工作区 只读 的权限档位是 READ_ONLY，此操作需要 READ_WRITE。请在 Vodevuva 界面调整。"},
      {"read task, mutating capability", [](auto& i) {
         i.workspace = "ws-rw";
         i.access = runtime::WorkspaceAccess::READ;
       },
       "PERMISSION_DENIED", "a read-only task cannot invoke a mutating capability"},
      {"read task, effect UNKNOWN", [](auto& i) {
         // ws-rw would permit a write and system_info requires no arguments, so the undeclared
         // effect is the sole ground for refusal.
         i.name = "system_info";
         i.workspace = "ws-rw";
         i.access = runtime::WorkspaceAccess::READ;
       },
       "PERMISSION_DENIED", "a read-only task cannot invoke a mutating capability"},
      {"missing required argument", [](auto& i) {
         // The admitted workspace has already been filled in, so of the two required arguments
         // just path is missing.
         i.workspace = "ws-rw";
         i.access = runtime::WorkspaceAccess::WRITE;
       },
       "INVALID_ARGUMENT", "missing required argument: path"},
  };
  for (const auto& c : cases) {
    auto invocation = call("write_note", json::object(), std::string("key-") + c.what);
    c.setup(invocation);
    const json result = run(invocation);
    // Compares the whole object, so a refusal carries exactly these two members.
    EXPECT_EQ(result, (json{{"error", c.text}, {"errorCode", c.code}})) << c.what;
  }
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(guard.entryCount(), 0u);  // refusals leave no trace under their keys
  EXPECT_TRUE(checkpoints.calls().empty());
}

TEST_F(GuardedExecutionTest, ArgumentsAreNormalisedForTheHandler) {
  // An array is no argument object.
  run(call("system_info", json::array({1, 2})));
  EXPECT_EQ(lastSeen().arguments, json::object());

  // The admitted workspace fills in a missing one and passes an equal one.
  auto admitted = call("peek", {{"path", nullptr}});  // a null member counts as present
  admitted.workspace = "ws-rw";
  admitted.access = runtime::WorkspaceAccess::WRITE;
  admitted.sessionId = "s1";
  EXPECT_EQ(run(admitted)["ran"], "peek");
  // The handler sees the workspace added to its arguments, while the null path is passed on
  // unchanged: the required check asks whether a member is there, not what it holds.
  EXPECT_EQ(lastSeen().arguments, (json{{"path", nullptr}, {"workspace", "ws-rw"}}));
  EXPECT_EQ(lastSeen().workspace, "ws-rw");
  EXPECT_EQ(lastSeen().sessionId, "s1");
  admitted.arguments["workspace"] = "ws-rw";
  EXPECT_EQ(run(admitted)["ran"], "peek");

  // Access "none" with a workspace still runs what needs no workspace.
  auto none = call("system_info", json::object());
  none.workspace = "ws-b";
  EXPECT_EQ(run(none)["ran"], "system_info");
  // The workspace is filled in even for a capability that does not ask for one.
  EXPECT_EQ(lastSeen().arguments, (json{{"workspace", "ws-b"}}));

  // Access levels apply only together with an admitted workspace.
  auto unadmitted = call("write_note", {{"workspace", "ws-ro"}, {"path", "a"}});
  unadmitted.access = runtime::WorkspaceAccess::READ;
  EXPECT_EQ(run(unadmitted)["ran"], "write_note");
}

TEST_F(GuardedExecutionTest, HandlerFailuresBecomeErrorObjects) {
  // Three definitions outside the fixture's helper: one that throws, one with no handler at all,
  // and one using the plain form that receives arguments without the invocation.
  CapabilityDef thrower;
  thrower.name = "thrower";
  thrower.handler = [](const json&) -> json { throw std::runtime_error("disk on fire"); };
  registry.add(thrower);
  CapabilityDef empty;
  empty.name = "empty";
  registry.add(empty);
  CapabilityDef plain;
  plain.name = "plain";
  plain.handler = [](const json& arguments) { return json{{"echo", arguments}}; };
  registry.add(plain);

  // An exception becomes its message without an errorCode, which sets it apart from the coded
  // refusals. Under a key the failure is kept, so a retry gets the old error and does not run
  // again.
  EXPECT_EQ(run(call("thrower", json::object(), "t1")), (json{{"error", "disk on fire"}}));
  // Stored and replayed like any result.
  EXPECT_EQ(run(call("thrower", json::object(), "t1")), (json{{"error", "disk on fire"}, {"deduplicated", true}}));
  const json none = run(call("empty", json::object()));
  // The wording for a missing handler is left open; the test asks just for some message and no
  // code.
  EXPECT_TRUE(none["error"].is_string());
  EXPECT_FALSE(none.contains("errorCode"));
  EXPECT_EQ(run(call("plain", {{"a", 1}})), (json{{"echo", {{"a", 1}}}}));
}

TEST_F(GuardedExecutionTest, ReplayIsMarkedDeduplicated) {
  auto invocation = call("system_info", {{"x", 1}}, "key-1");
  const json first = run(invocation);
  EXPECT_FALSE(first.contains("deduplicated"));
  json second = run(invocation);
  EXPECT_EQ(second["deduplicated"], true);
  // Apart from the mark, a replay must equal the first result.
  second.erase("deduplicated");
  EXPECT_EQ(second, first);
  EXPECT_EQ(run(invocation)["deduplicated"], true);
  EXPECT_EQ(runs.load(), 1);

  CapabilityDef scalar;
  scalar.name = "scalar";
  scalar.handler = [](const json&) { return json(42); };
  registry.add(scalar);
  // A bare number has no member to hold the mark, so the replay looks the same as the first
  // result.
  EXPECT_EQ(run(call("scalar", json::object(), "key-2")), json(42));
  EXPECT_EQ(run(call("scalar", json::object(), "key-2")), json(42));
}

TEST_F(GuardedExecutionTest, KeyIsBoundToTheCallAndItsOrigin) {
  // The same key with other arguments, or for another capability, is refused and runs nothing;
  // the first call's arguments still replay.
  EXPECT_EQ(run(call("system_info", {{"x", 1}}, "reused"))["arguments"]["x"], 1);
  // A conflicting key gets an error without an errorCode, and the stored entry is left as it was.
  const json refused = {{"error", "Idempotency key reused was already used for another call on this device; "
                                  "nothing was run."}};
  // Same capability with other arguments here, another capability in the next call: both name and
  // arguments belong to what the key stands for.
  EXPECT_EQ(run(call("system_info", {{"x", 2}}, "reused")), refused);
  EXPECT_EQ(run(call("peek", {{"path", "p"}}, "reused")), refused);
  const json replay = run(call("system_info", {{"x", 1}}, "reused"));
  EXPECT_EQ(replay["deduplicated"], true);
  EXPECT_EQ(replay["arguments"]["x"], 1);
  EXPECT_EQ(runs.load(), 1);

  // A gateway key equal to a local key does not see the local result, nor the reverse.
  const std::string localKey = "local:s:r:1:call_0";
  run(call("system_info", json::object(), localKey));
  const json fromGateway = guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, "system_info",
                                                    json::object(), {{"idempotencyKey", localKey}});
  EXPECT_FALSE(fromGateway.contains("deduplicated"));
  // One run for the key "reused", one for the local call and one for the gateway call. The repeat
  // below replays and adds none.
  EXPECT_EQ(runs.load(), 3);
  const json again = guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, "system_info",
                                              json::object(), {{"idempotencyKey", localKey}});
  EXPECT_EQ(again["deduplicated"], true);
  EXPECT_EQ(runs.load(), 3);
}

// A key of any length is kept by its digest: a long one still replays, and a reply repeats no
// more than the start of it.
TEST_F(GuardedExecutionTest, ALongKeyIsKeptByItsDigest) {
  // A key of 4 MiB. The guard's stored bytes must stay under 64 KiB, which would be impossible if
  // it held the key text itself.
  const std::string key(std::size_t{4} << 20, 'k');
  const json meta = {{"idempotencyKey", key}};
  guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, "system_info", json::object(), meta);
  const json again =
      guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, "system_info", json::object(), meta);
  EXPECT_EQ(again["deduplicated"], true);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(guard.entryCount(), 1u);
  EXPECT_LT(guard.resultBytes(), std::uint64_t{1} << 16);
}

TEST_F(GuardedExecutionTest, SixteenDeliveriesOfOneKeyRunTheHandlerOnce) {
  // Holds the winning handler inside its run until the other deliveries have been answered.
  std::latch release(1);
  std::atomic<int> handlerRuns{0};
  CapabilityDef slow;
  slow.name = "slow";
  slow.handler = [&](const json&) {
    ++handlerRuns;
    release.wait();
    return json{{"done", true}};
  };
  registry.add(slow);

  // Brings the sixteen threads to the guard together. The futures are declared after both latches,
  // so they are destroyed first, and a future from std::async joins its thread before the latches
  // go away.
  std::latch start(16);
  std::vector<std::future<json>> results;
  for (int i = 0; i < 16; ++i) {
    // The async policy is required: deferred tasks would not start until get(), and the latch
    // would never collect its sixteen arrivals.
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return run(call("slow", json::object(), "gateway-retry"));
    }));
  }
  // Let the deliveries that lost the race come back while the winner is still running.
  std::vector<json> early;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (early.size() < 15 && std::chrono::steady_clock::now() < giveUp) {
    for (auto& result : results) {
      // get() leaves a future invalid, so a reply already collected is skipped on later passes and
      // the winner's future stays behind.
      if (result.valid() && result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        early.push_back(result.get());
      }
    }
  }
  EXPECT_EQ(early.size(), 15u);  // not fatal: the winner must still be let go, or the test hangs
  // A delivery that meets a running one is refused at once instead of waiting for its result.
  for (const auto& reply : early) {
    EXPECT_EQ(reply, (json{{"error", "This invocation is already executing on this device (duplicate idempotency key "
                                     "gateway-retry)."}}));
  }
  release.count_down();
  for (auto& result : results) {
    if (result.valid()) {
      EXPECT_EQ(result.get(), (json{{"done", true}}));
    }
  }
  EXPECT_EQ(handlerRuns.load(), 1);
  // Once the winner has finished, the same key yields its stored result, where earlier it gave the
  // "already executing" error.
  EXPECT_EQ(run(call("slow", json::object(), "gateway-retry")), (json{{"deduplicated", true}, {"done", true}}));
  EXPECT_EQ(handlerRuns.load(), 1);
}

// Builds a write that names its workspace in the arguments and has no admitted one. The callId
// must differ between writes meant to run, or the second would be replayed.
runtime::ToolInvocation turnWrite(const std::string& runId, int round, const std::string& workspace,
                                  const std::string& callId) {
  runtime::ToolInvocation invocation;
  invocation.name = "write_note";
  invocation.arguments = {{"workspace", workspace}, {"path", "a.txt"}};
  invocation.runId = runId;
  invocation.round = round;
  invocation.callId = callId;
  return invocation;
}

TEST_F(GuardedExecutionTest, OneCheckpointPerRunRoundAndWorkspace) {
  const std::string runId = "abcdefgh-ijkl";
  // The first write of round 3 takes the checkpoint and the second reuses it. Another workspace,
  // another round or another run takes a new one, so these five calls make four.
  run(turnWrite(runId, 3, "ws-rw", "c1"));
  run(turnWrite(runId, 3, "ws-rw", "c2"));
  run(turnWrite(runId, 3, "ws-b", "c3"));
  run(turnWrite(runId, 4, "ws-rw", "c4"));
  run(turnWrite("short", 0, "ws-rw", "c5"));

  // Never: read-only effect, create_checkpoint itself, round -1, no run.
  auto readOnly = turnWrite(runId, 5, "ws-rw", "c6");
  readOnly.name = "peek";
  run(readOnly);
  auto explicitCheckpoint = turnWrite(runId, 5, "ws-rw", "c7");
  explicitCheckpoint.name = "create_checkpoint";
  run(explicitCheckpoint);
  run(turnWrite(runId, -1, "ws-rw", "c8"));
  run(turnWrite("", 5, "ws-rw", "c9"));
  auto unknownEffect = turnWrite(runId, 6, "ws-rw", "c10");
  unknownEffect.name = "system_info";  // UNKNOWN counts as mutating
  run(unknownEffect);

  const auto calls = checkpoints.calls();
  // Four from the first group and one from the UNKNOWN effect. Round 0 counts as a real round,
  // unlike -1.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].workspaceId, "ws-rw");
  EXPECT_EQ(calls[0].label, "turn 3 · run abcdefgh");
  EXPECT_EQ(calls[1].workspaceId, "ws-b");
  EXPECT_EQ(calls[1].label, "turn 3 · run abcdefgh");
  EXPECT_EQ(calls[2].label, "turn 4 · run abcdefgh");
  // A run id shorter than eight characters is used whole.
  EXPECT_EQ(calls[3].label, "turn 0 · run short");
  EXPECT_EQ(calls[4].label, "turn 6 · run abcdefgh");
  EXPECT_EQ(runs.load(), 10);
}

TEST_F(GuardedExecutionTest, FailedCheckpointRefusesTheWriteAndHoldsNothing) {
  checkpoints.setMode(RecordingCheckpoints::Mode::FAIL);
  // The text after the colon is the checkpoint service's own message, passed on to the caller.
  const json refused = run(turnWrite("run-1", 2, "ws-rw", "k"));
  EXPECT_EQ(refused, (json{{"error", "无法建立 turn checkpoint，为保证可恢复性拒绝执行该写操作：无法写入 checkpoint 内容"}}));
  EXPECT_EQ(runs.load(), 0);
  // An entry left behind would make a retry with this key look like a duplicate instead of running
  // it.
  EXPECT_EQ(guard.entryCount(), 0u);

  // Same key, same round: the checkpoint is tried again and the write runs.
  checkpoints.setMode(RecordingCheckpoints::Mode::OK);
  EXPECT_EQ(run(turnWrite("run-1", 2, "ws-rw", "k"))["ran"], "write_note");
  // The recorder counts attempts, so the failed one is included.
  EXPECT_EQ(checkpoints.calls().size(), 2u);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(GuardedExecutionTest, ThrowingCheckpointHoldsNothing) {
  checkpoints.setMode(RecordingCheckpoints::Mode::THROW);
  // Unlike a handler's exception, one from the checkpoint service leaves the function. Both the
  // key and the round's claim have to be given up on that way out.
  EXPECT_THROW(run(turnWrite("run-1", 2, "ws-rw", "k")), std::runtime_error);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(guard.entryCount(), 0u);
  EXPECT_TRUE(guard.claimTurnCheckpoint("run-1", 2, "ws-rw"));  // the claim was withdrawn
  // Gives back the claim made by the probe above; otherwise the next write would find the round's
  // checkpoint held by another caller.
  guard.releaseTurnCheckpoint("run-1", 2, "ws-rw");

  checkpoints.setMode(RecordingCheckpoints::Mode::OK);
  EXPECT_EQ(run(turnWrite("run-1", 2, "ws-rw", "k"))["ran"], "write_note");  // not "already executing"
  EXPECT_EQ(checkpoints.calls().size(), 2u);
}

TEST_F(GuardedExecutionTest, ConcurrentWriteWaitsForTheRoundsCheckpoint) {
  // The first checkpoint blocks at the gate and then fails; the second attempt succeeds.
  checkpoints.setMode(RecordingCheckpoints::Mode::FAIL_AFTER_GATE);
  auto first = std::async(std::launch::async, [&] { return run(turnWrite("run-9", 1, "ws-rw", "first")); });
  // Makes sure the first write is inside its checkpoint before the second starts; otherwise either
  // could claim the round.
  ASSERT_TRUE(checkpoints.waitForCalls(1));
  auto second = std::async(std::launch::async, [&] { return run(turnWrite("run-9", 1, "ws-rw", "second")); });
  // The second write must not run while the round's checkpoint is still being written.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(runs.load(), 0);
  checkpoints.openGate();
  EXPECT_TRUE(first.get().contains("error"));
  // The first checkpoint failed, so the second write takes its own before it runs.
  EXPECT_EQ(second.get()["ran"], "write_note");
  EXPECT_EQ(checkpoints.calls().size(), 2u);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(GuardedExecutionTest, GatewayFormReadsMetaAndBudgets) {
  CapabilityDef echo;
  echo.name = "echo";
  // Echoes the invocation's fields, which shows how meta was mapped.
  echo.invocationHandler = [](const runtime::ToolInvocation& call) {
    return json{{"callId", call.callId},       {"sessionId", call.sessionId},
                {"runId", call.runId},         {"taskId", call.taskId},
                {"round", call.round},         {"deadline", call.deadlineEpochMs},
                {"access", enumText(call.access)}, {"workspace", call.workspace},
                {"resultBytes", call.resultBytes}, {"stdoutBytes", call.stdoutBytes},
                {"stderrBytes", call.stderrBytes}};
  };
  registry.add(echo);
  auto gateway = [&](const json& meta) {
    return guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, "echo", json::object(), meta);
  };

  const json defaults = gateway(json::object());
  // Defaults for an empty meta. Round -1 means no round and so no turn checkpoint; deadline 0
  // means none.
  EXPECT_EQ(defaults, (json{{"callId", ""}, {"sessionId", ""}, {"runId", ""}, {"taskId", ""}, {"round", -1},
                            {"deadline", 0}, {"access", "none"}, {"workspace", ""}, {"resultBytes", 49152},
                            {"stdoutBytes", 98304}, {"stderrBytes", 98304}}));

  // A fractional round is truncated, 2.9 to 2, and the workspace may be an object with an id as
  // well as a plain string.
  const json full = gateway({{"sessionId", "s"}, {"runId", "r"}, {"taskId", "t"}, {"round", 2.9},
                             {"deadlineAtMs", nowMs() + 600000}, {"access", "write"}, {"workspace", {{"id", "ws-b"}}}});
  EXPECT_EQ(full["round"], 2);
  EXPECT_EQ(full["workspace"], "ws-b");
  EXPECT_EQ(full["access"], "write");
  // A level the mapping does not know (it is exact) is refused where the admitted workspace is checked.
  EXPECT_EQ(gateway({{"access", "Write"}, {"workspace", "ws-rw"}}),
            (json{{"error", "workspace access must be none, read, or write"}, {"errorCode", "INVALID_ARGUMENT"}}));
  // A boolean converts like a number, and a workspace object without an id counts as no workspace.
  EXPECT_EQ(gateway({{"round", true}})["round"], 1);
  EXPECT_EQ(gateway({{"workspace", json::object()}})["workspace"], "");

  struct Budget {
    json meta;
    std::uint64_t resultBytes;
    std::uint64_t stdoutBytes;
  };
  // A budget counts when it is a positive integer no larger than the default; 0, -5, 1000.0,
  // "1000" and 1000000 all give 49152. Top-level values are read only when budgets is not an
  // object: with 7 there, 2000 applies, but beside a budgets object that lacks resultBytes it is
  // ignored.
  const std::vector<Budget> budgets = {
      {{{"budgets", {{"resultBytes", 1000}}}}, 1000, 98304},
      {{{"budgets", {{"resultBytes", 1000000}}}}, 49152, 98304},
      {{{"budgets", {{"resultBytes", 49152}}}}, 49152, 98304},
      {{{"budgets", {{"resultBytes", 0}}}}, 49152, 98304},
      {{{"budgets", {{"resultBytes", -5}}}}, 49152, 98304},
      {{{"budgets", {{"resultBytes", 1000.0}}}}, 49152, 98304},
      {{{"budgets", {{"resultBytes", "1000"}}}}, 49152, 98304},
      {{{"budgets", 7}, {"resultBytes", 2000}, {"stdoutBytes", 500}}, 2000, 500},
      {{{"budgets", {{"stdoutBytes", 500}}}, {"resultBytes", 2000}}, 49152, 500},
      {{{"resultBytes", 1u}}, 1, 98304},
  };
  for (const auto& b : budgets) {
    const json result = gateway(b.meta);
    // Even the row with a budget of 1 returns the full echo: this function passes the budget on
    // and does not cut the result to it.
    ASSERT_TRUE(result.contains("resultBytes")) << result.dump() << b.meta.dump();
    EXPECT_EQ(result["resultBytes"], b.resultBytes) << b.meta.dump();
    EXPECT_EQ(result["stdoutBytes"], b.stdoutBytes) << b.meta.dump();
    EXPECT_EQ(result["stderrBytes"], 98304) << b.meta.dump();
  }

  // Floating-point numbers beyond the target type saturate instead of converting out of range.
  struct Huge {
    json meta;
    std::int64_t round;
    std::int64_t deadline;
  };
  // Converting an out-of-range double to an integer is undefined in C++, so the value is limited
  // first: a round of 3e9 becomes 2147483647. In range, the fraction is cut toward zero, -2.5 to
  // -2. The negative deadlines still let the handler run, so they do not count as expired.
  const std::vector<Huge> huge = {
      {{{"round", 1e300}, {"deadlineAtMs", 1e300}}, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {{{"round", -1e300}, {"deadlineAtMs", -1e300}}, std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int64_t>::min()},
      {{{"round", 3e9}, {"deadlineAtMs", -2.5}}, std::numeric_limits<std::int32_t>::max(), -2},
  };
  for (const auto& h : huge) {
    const json result = gateway(h.meta);
    EXPECT_EQ(result["round"], h.round) << h.meta.dump();
    EXPECT_EQ(result["deadline"], h.deadline) << h.meta.dump();
  }

  // Wrongly typed meta leaves the function with the JSON library's type error.
  EXPECT_THROW(gateway(json::array()), json::type_error);
  EXPECT_THROW(gateway({{"idempotencyKey", 5}}), json::type_error);
  EXPECT_THROW(gateway({{"workspace", 5}}), json::type_error);
}

}  // namespace
}  // namespace qm
