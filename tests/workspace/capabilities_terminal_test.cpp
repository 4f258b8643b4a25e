/*
 * Drives the four terminal capabilities as a caller would, by looking each up by name in a
 * registry and running its handler against real child processes. The fixture registers an
 * executable and a read-write workspace, and the tests go in either through the plain handler,
 * which carries no task, or through the invocation handler, which adds a task id, deadline, stop
 * token and output budgets. A typical path starts a command, takes its id from the reply and
 * passes that id to the output, wait or kill capability. All of them share one terminal service,
 * whose list of commands shows whether a refused call started anything.
 */
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "capability/guarded_execution.h"
#include "capability/sandbox.h"
#include "runtime/loop.h"
#include "terminal_fixture.h"

namespace qm {
namespace {

using nlohmann::json;

// Compared as a whole string by the hand-over tests, so a change of wording in the reply has to be
// made here as well.
const char* const kHandBackNote =
    "Still running and handed back as a background command. It has already started - do NOT run it again. "
    "Read its output with command_output, or wait_command, or stop it with kill_command.";

// Fills the checkpoint parameter of the guarded path with a fixed reply and touches no files.
class NoCheckpoints : public CheckpointCreator {
 public:
  json create(const Workspace&, const std::string&) override { return {{"checkpoint", "cp"}}; }
};

// Each test gets fresh directories, registries and terminal service, so ids and command lists
// never carry over from one test to the next.
class TerminalCapabilitiesTest : public ::testing::Test {
 protected:
  // The docs workspace is a subdirectory of proj registered with a lower permission. That gives
  // the refusal test a known workspace in which commands may not run.
  TerminalCapabilitiesTest() {
    std::filesystem::create_directories(dir.path() / "sub");
    std::filesystem::create_directories(dir.path() / "docs");
    exec = workspaces.add(dir.path().string(), "proj", WorkspacePermission::EXECUTE).workspace.id;
    write = workspaces.add((dir.path() / "docs").string(), "docs", WorkspacePermission::READ_WRITE).workspace.id;
    registerTerminalCapabilities(registry, workspaces, terminals);
  }

  CapabilityDef def(const std::string& name) { return registry.find(name).value(); }
  // Takes bare arguments only, so the call has no task, deadline or stop token. Exceptions from
  // the handler reach the test, which the wrong-type cases rely on.
  json call(const std::string& name, const json& args) { return def(name).handler(args); }
  // Works on its own copy of the invocation, so setting the name leaves the caller's object as it
  // was.
  json invoke(const std::string& name, runtime::ToolInvocation invocation) {
    invocation.name = name;
    return def(name).invocationHandler(invocation);
  }
  // Leaves the deadline, stop token and byte budgets at their defaults; tests that need them set
  // them on the returned object.
  static runtime::ToolInvocation forTask(const std::string& taskId, json args) {
    runtime::ToolInvocation invocation;
    invocation.taskId = taskId;
    invocation.arguments = std::move(args);
    return invocation;
  }
  // The descriptor test runs in a free function that needs the protected workspace id, registries
  // and run().
  friend int outOfDescriptors(TerminalCapabilitiesTest& test);
  // Overwrites any workspace in the arguments with the executable one. Tests of the workspace
  // argument itself therefore use call() directly.
  json run(json args) {
    args["workspace"] = exec;
    return call("run_command", args);
  }
  // Starts in the background and waits for the end; the final result.
  json runToEnd(json args) {
    // The 20000 ms bound the wait and not the command. Reading the id with at() makes a refused
    // start throw here, where indexing a const object by an absent key would be undefined.
    args["background"] = true;
    const json started = run(args);
    const std::string id = started.at("commandId");
    return call("wait_command", {{"commandId", id}, {"timeoutMs", 20000}});
  }

  test::TempDir dir;
  test::TempDir data;
  // Built from data's path, so data has to be declared before it.
  WorkspaceRegistry workspaces{data.path()};
  std::string exec;   // the registry's ids of the two workspaces
  std::string write;
  CapabilityRegistry registry;
  TerminalService terminals;  // declared last: ends its commands before the rest goes
};

TEST_F(TerminalCapabilitiesTest, RegistersFourRecordsInOrder) {
  const auto list = registry.snapshot();
  // Fatal on purpose: the loop below indexes four records and must not run on a shorter list.
  ASSERT_EQ(list->size(), 4u);
  struct Expect {
    const char* name;
    const char* display;
    const char* effect;
    std::vector<std::string> required;
  };
  const Expect expected[] = {{"run_command", "执行命令", "EXTERNAL_SIDE_EFFECT", {"workspace"}},
                             {"command_output", "读取命令输出", "READ_ONLY", {"commandId"}},
                             {"wait_command", "等待命令结束", "READ_ONLY", {"commandId"}},
                             {"kill_command", "终止命令", "EXTERNAL_SIDE_EFFECT", {"commandId"}}};
  for (std::size_t i = 0; i < 4; ++i) {
    const CapabilityDef& d = (*list)[i];
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(d.displayName, expected[i].display);
    EXPECT_EQ(enumText(d.effect), expected[i].effect);
    EXPECT_EQ(d.parameters["type"], "object");
    EXPECT_EQ(d.parameters["required"], json(expected[i].required));
    // Three keys means type, required and properties, with nothing else in the schema.
    EXPECT_EQ(d.parameters.size(), 3u);
    EXPECT_EQ(d.scope, CapabilityScope::DEVICE);
    EXPECT_EQ(d.source, "builtin");
    EXPECT_EQ(d.definitionVersion, "v1-native");
    EXPECT_EQ(d.outputSchema, json::object());
    EXPECT_TRUE(d.handler);
    EXPECT_TRUE(d.invocationHandler);
  }
  const json props = (*list)[0].parameters["properties"];
  // Whole-value comparison: an extra or changed key inside the property fails too, while key order
  // plays no part.
  EXPECT_EQ(props["args"], json({{"type", "array"},
                                 {"items", {{"type", "string"}}},
                                 {"description", "Alternative to command: exec argv directly, no shell."}}));
  EXPECT_EQ(props["sandbox"]["enum"], json({"OFF", "WORKSPACE", "READ_ONLY"}));
  EXPECT_EQ(props["timeoutMs"], json({{"type", "integer"}}));
  EXPECT_EQ(props["background"], json({{"type", "boolean"}}));
  // Pins the number of arguments, so adding or dropping one fails here even though only some are
  // compared in full.
  EXPECT_EQ(props.size(), 8u);
  EXPECT_EQ((*list)[1].parameters["properties"],
            json({{"commandId", {{"type", "string"}}}, {"offsetBytes", {{"type", "integer"}}}}));
  EXPECT_EQ((*list)[3].description, "Terminate a background command and its whole process tree. Idempotent.");
}

// Each case goes through both handlers and must give the same single-key reply, so neither way in
// may skip a check or add an error code.
TEST_F(TerminalCapabilitiesTest, RefusalsStartNothing) {
  struct Case {
    json args;
    std::string error;
  };
  // Non-string entries in args do not count, so [3, true] is as good as no arguments, and a
  // command of blanks is empty once trimmed. The NUL strings are built with explicit lengths,
  // since a plain literal would end at the NUL. In the last one the literal is split before the 2
  // because \02 would otherwise be read as one octal escape.
  const Case cases[] = {
      {{{"workspace", "ws_nope"}, {"command", "true"}},
       "未知的 workspace：ws_nope。可用：" + exec + "(proj), " + write + "(docs)"},
      {{{"command", "true"}}, "未知的 workspace：(未提供)。可用：" + exec + "(proj), " + write + "(docs)"},
      {{{"workspace", write}, {"command", "true"}},
       "工作区 docs 的权限档位是 READ_WRITE，此操作需要 EXECUTE。请在 Vodevuva 界面调整。"},
      {{{"workspace", exec}, {"command", "true"}, {"cwd", "../x"}}, "路径不允许包含 `..`。"},
      {{{"workspace", exec}, {"command", "true"}, {"cwd", "missing"}}, "路径不存在：missing"},
      {{{"workspace", exec}, {"command", " \t\r\n "}}, "必须提供 command 或 args"},
      {{{"workspace", exec}}, "必须提供 command 或 args"},
      {{{"workspace", exec}, {"args", {3, true}}}, "必须提供 command 或 args"},
      {{{"workspace", exec}, {"args", "true"}}, "必须提供 command 或 args"},
      // The system would cut each of these at the NUL and run or open something else.
      {{{"workspace", exec + std::string("\0x", 2)}, {"command", "true"}}, "workspace 不能包含 NUL 字符"},
      {{{"workspace", exec}, {"command", "true"}, {"cwd", std::string("sub\0/..", 7)}}, "cwd 不能包含 NUL 字符"},
      {{{"workspace", exec}, {"command", std::string("true\0; rm x", 11)}}, "command 不能包含 NUL 字符"},
      {{{"workspace", exec}, {"args", {"/bin/echo", std::string("a\0b", 3)}}}, "args 不能包含 NUL 字符"},
      {{{"workspace", exec}, {"command", "true"}, {"env", {{std::string("A\0B", 3), "1"}}}},
       "env 的变量名和值不能包含 NUL 字符"},
      {{{"workspace", exec}, {"command", "true"}, {"env", {{"A", std::string("1\0" "2", 3)}}}},
       "env 的变量名和值不能包含 NUL 字符"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("run_command", c.args), json({{"error", c.error}})) << c.args.dump();
    EXPECT_EQ(invoke("run_command", forTask("task_x", c.args)), json({{"error", c.error}})) << c.args.dump();
  }
  // An empty list after every case shows that the refusals came before any command was recorded.
  EXPECT_EQ(terminals.list(), json::array());
}

TEST_F(TerminalCapabilitiesTest, CommandIdsWithANulAreRefused) {
  // Starts from a real id, so that a lookup which stopped at the NUL would find this command and
  // answer instead of refusing.
  const std::string id = runToEnd({{"command", "true"}})["commandId"];
  const json refusal = {{"error", "commandId 不能包含 NUL 字符"}};
  for (const char* name : {"command_output", "wait_command", "kill_command"})
    EXPECT_EQ(call(name, {{"commandId", id + std::string("\0x", 2)}}), refusal) << name;
  // The untouched id still works, so the refusals above come from the added bytes alone.
  EXPECT_EQ(call("command_output", {{"commandId", id}})["state"], "EXITED");
}

// With nothing registered the reply says that no workspace is configured, rather than calling ws_a
// unknown and listing none.
TEST_F(TerminalCapabilitiesTest, NoWorkspaceAtAllIsRefusedWithTheRegistrysWords) {
  test::TempDir emptyData;
  WorkspaceRegistry none{emptyData.path()};
  CapabilityRegistry other;
  registerTerminalCapabilities(other, none, terminals);
  EXPECT_EQ(other.find("run_command")->handler({{"workspace", "ws_a"}, {"command", "true"}}),
            json({{"error", "本设备尚未配置任何工作区，文件与终端能力已拒绝执行。请在 Vodevuva 界面里添加一个工作目录。"}}));
}

// A wrong JSON type is thrown as type_error, unlike a bad value, which comes back as an error
// reply. Callers of the bare handlers have to be ready for both.
TEST_F(TerminalCapabilitiesTest, WronglyTypedArgumentsThrowAndStartNothing) {
  // The last two are not objects at all, so no argument can be looked up in them.
  const json cases[] = {
      {{"workspace", 5}, {"command", "true"}},
      {{"workspace", exec}, {"command", 5}},
      {{"workspace", exec}, {"command", "true"}, {"cwd", json::array()}},
      {{"workspace", exec}, {"command", "true"}, {"sandbox", 1}},
      {{"workspace", exec}, {"command", "true"}, {"timeoutMs", "5"}},
      {{"workspace", exec}, {"command", "true"}, {"background", "yes"}},
      json::array({1, 2}),
      json("text"),
  };
  for (const json& args : cases) {
    EXPECT_THROW(call("run_command", args), json::type_error) << args.dump();
  }
  EXPECT_THROW(call("command_output", {{"commandId", 7}}), json::type_error);
  EXPECT_THROW(call("command_output", {{"commandId", "x"}, {"offsetBytes", "1"}}), json::type_error);
  // An explicit null is a wrong type here and does not count as leaving timeoutMs out.
  EXPECT_THROW(call("wait_command", {{"commandId", "x"}, {"timeoutMs", nullptr}}), json::type_error);
  EXPECT_THROW(call("kill_command", json::array()), json::type_error);
  EXPECT_EQ(terminals.list(), json::array());
}

TEST_F(TerminalCapabilitiesTest, ForegroundCommandEndsWithItsResult) {
  test::writeFile(dir.path() / "sub" / "file.txt", "x");
  // The blanks around the command are there to be trimmed: the list below holds it without them.
  // The listing shows only file.txt, which proves that cwd was taken relative to the workspace.
  const json reply = run({{"command", "  ls; printf done >&2  "}, {"cwd", "sub"}});
  EXPECT_EQ(reply["state"], "EXITED");
  EXPECT_EQ(reply["exitCode"], 0);
  EXPECT_EQ(reply["stdout"], "file.txt\n");
  EXPECT_EQ(reply["stderr"], "done");
  EXPECT_EQ(reply["sandbox"], "OFF");
  // The field is left out when the sandbox is OFF, so readers must test for its presence.
  EXPECT_FALSE(reply.contains("sandboxEnforced"));
  EXPECT_EQ(reply["executedAs"], "/bin/sh -c");
  EXPECT_FALSE(reply.contains("note"));
  EXPECT_FALSE(reply.contains("errorCode"));
  EXPECT_EQ(terminals.list()[0]["command"], "ls; printf done >&2");
}

// The reply's sandbox field gives the profile that was applied, not the name that was asked for.
TEST_F(TerminalCapabilitiesTest, SandboxNamesThatAreNotProfilesRunUnrestricted) {
  for (const char* name : {"Workspace", "off", "none", "OFF"}) {
    const json reply = run({{"command", "printf ok"}, {"sandbox", name}});
    EXPECT_EQ(reply["stdout"], "ok") << name;
    EXPECT_EQ(reply["sandbox"], "OFF") << name;
  }
}

TEST_F(TerminalCapabilitiesTest, ArgumentVectorRunsWithoutShell) {
  // The number 3 is dropped from the vector and not turned into text, so echo prints only
  // "status". With no command given, the reply names the program instead.
  json reply = run({{"args", {"/bin/echo", 3, "status"}}});
  EXPECT_EQ(reply["stdout"], "status\n");
  EXPECT_EQ(reply["executedAs"], "direct exec (no shell)");
  EXPECT_EQ(reply["command"], "/bin/echo");

  // When both are given, args is what runs and command is only reported back. The literal $HOME;
  // in the output shows that no shell expanded or split it.
  reply = run({{"command", "echo from-shell"}, {"args", {"/bin/echo", "$HOME;", "direct"}}});
  EXPECT_EQ(reply["stdout"], "$HOME; direct\n");
  EXPECT_EQ(reply["command"], "echo from-shell");
}

TEST_F(TerminalCapabilitiesTest, ForegroundHandsBackALongCommand) {
  // The sleep outlasts the 300 ms by far, so the reply has to be the hand-over and not a finished
  // result.
  test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", "300ms");
  const json reply = run({{"command", "sleep 30"}});
  EXPECT_EQ(reply["state"], "RUNNING");
  // A command that is still running has no exit code yet, and -1 stands in its place.
  EXPECT_EQ(reply["exitCode"], -1);
  EXPECT_EQ(reply["stdout"], "");
  EXPECT_EQ(reply["note"], kHandBackNote);
  EXPECT_EQ(reply["sandbox"], "OFF");
  const std::string id = reply["commandId"];

  EXPECT_EQ(call("command_output", {{"commandId", id}})["state"], "RUNNING");
  EXPECT_EQ(call("kill_command", {{"commandId", id}}), json({{"commandId", id}, {"ok", true}}));
  // The kill reply holds only the id and ok, so the final state has to be read through a wait.
  const json waited = call("wait_command", {{"commandId", id}, {"timeoutMs", 20000}});
  EXPECT_EQ(waited["finished"], true);
  EXPECT_EQ(waited["state"], "KILLED");
  // Killing a command that has already ended succeeds with the same reply, so a caller may repeat
  // the kill.
  EXPECT_EQ(call("kill_command", {{"commandId", id}}), json({{"commandId", id}, {"ok", true}}));
}

TEST_F(TerminalCapabilitiesTest, HandOffTimeFromTheEnvironment) {
  // A short command is answered whole unless the hand-off time reads as something small.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "-5", "soon"}) {
    test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", value);
    const json reply = run({{"command", "sleep 0.3; printf ok"}});
    EXPECT_EQ(reply["state"], "EXITED") << (value ? value : "unset");
    EXPECT_FALSE(reply.contains("note")) << (value ? value : "unset");
  }
  // A leading blank and trailing letters do not spoil the number, so " 300ms" reads as 300.
  for (const char* value : {"300", " 300ms"}) {
    test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", value);
    const json reply = run({{"command", "sleep 30"}});
    EXPECT_EQ(reply["note"], kHandBackNote) << value;
    call("kill_command", {{"commandId", reply["commandId"]}});
  }
}

TEST_F(TerminalCapabilitiesTest, BackgroundAnswersAtOnce) {
  // The shell's printf turns the octal escapes into the two bytes of one accented letter, so the
  // output is five bytes long: a, b, two for the letter, z. The offsets below count these bytes,
  // not characters.
  const json reply = run({{"command", "printf 'ab\\303\\251z'"}, {"background", true}});
  // Exactly state, note and commandId: a background start carries no output.
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["state"], "RUNNING");
  EXPECT_EQ(reply["note"], "Poll with command_output or wait_command.");
  const std::string id = reply["commandId"];

  const json waited = call("wait_command", {{"commandId", id}, {"timeoutMs", 20000}});
  EXPECT_EQ(waited["finished"], true);
  EXPECT_EQ(waited["state"], "EXITED");
  EXPECT_EQ(call("command_output", {{"commandId", id}})["stdout"], "ab\u00e9z");
  // Offset 3 falls on the second byte of the accented letter, and the read moves back to byte 2 so
  // that the letter comes out whole.
  EXPECT_EQ(call("command_output", {{"commandId", id}, {"offsetBytes", 3}})["stdout"], "\u00e9z");
  // Offsets beyond the end, even ones too large for a signed 64-bit integer, give empty output and
  // no error.
  EXPECT_EQ(call("command_output", {{"commandId", id}, {"offsetBytes", 1e300}})["stdout"], "");
  EXPECT_EQ(call("command_output", {{"commandId", id}, {"offsetBytes", 18446744073709551615ull}})["stdout"], "");
  // A boolean counts as a number here: true is 1, so only the a is skipped.
  EXPECT_EQ(call("command_output", {{"commandId", id}, {"offsetBytes", true}})["stdout"], "b\u00e9z");
  // Reading from 2 returns the remaining three bytes, and 2 + 3 = 5 is where the next read goes
  // on.
  EXPECT_EQ(call("command_output", {{"commandId", id}, {"offsetBytes", 2}})["nextOffsetBytes"], 5);
}

TEST_F(TerminalCapabilitiesTest, WaitCommandIsBounded) {
  const std::string id = run({{"command", "sleep 30"}, {"background", true}})["commandId"];
  // Running out of waiting time is no error and does not stop the command; the reply only says
  // that it has not finished.
  const json reply = call("wait_command", {{"commandId", id}, {"timeoutMs", 10}});
  EXPECT_EQ(reply["finished"], false);
  EXPECT_EQ(reply["state"], "RUNNING");
  EXPECT_EQ(call("wait_command", {{"commandId", "cmd_unknown000"}}),
            json({{"error", "未知的 commandId：cmd_unknown000"}}));
  EXPECT_EQ(call("command_output", {{"commandId", "cmd_unknown000"}}),
            json({{"error", "未知的 commandId：cmd_unknown000"}}));
  // An absent commandId is looked up as an empty string, so the message ends right after the
  // colon.
  EXPECT_EQ(call("kill_command", json::object()), json({{"error", "未知的 commandId："}}));
}

// A finished command cleared since it ended is said so to kill_command as to its read.
TEST_F(TerminalCapabilitiesTest, AKillOfACommandClearedSinceItEndedSaysSo) {
  // Keeps a single finished command, the same 1 that the refusal text below quotes.
  terminals.setFinishedBounds(1, std::size_t{1} << 20);
  const std::string first = run({{"command", "true"}, {"background", true}})["commandId"];
  // The first ends before the second starts, so it is the one the bound clears.
  ASSERT_TRUE(test::eventually([&] {
    const json listed = terminals.list();
    return listed.size() == 1 && listed[0]["commandId"] == first && listed[0]["state"] != "RUNNING";
  }, test::kPollLimit));
  const std::string second = run({{"command", "true"}, {"background", true}})["commandId"];
  // Waits for the list to hold the second command alone. Two finished commands exceed the bound of
  // one, so the first has been cleared by then.
  ASSERT_TRUE(test::eventually([&] {
    const json listed = terminals.list();
    return listed.size() == 1 && listed[0]["commandId"] == second && listed[0]["state"] != "RUNNING";
  }, test::kPollLimit));
  const json cleared = {{"error", "命令 " + first + " 已结束，但其结果长时间未被读取，已被清除：已结束的命令最多保留 1 条，最早结束的先清除"}};
  EXPECT_EQ(call("kill_command", {{"commandId", first}}), cleared);
  EXPECT_EQ(call("command_output", {{"commandId", first}}), cleared);
  // An id that was never given out still gets the plain unknown reply, so the two situations stay
  // distinguishable.
  EXPECT_EQ(call("kill_command", {{"commandId", "cmd_unknown000"}}), json({{"error", "未知的 commandId：cmd_unknown000"}}));
}

// The command needs 0.2 s. Taken literally, 0, -5 or true (1 ms) would end it as TIMEOUT, and
// 18446744073709551615 forced into a signed 64-bit integer would become -1. EXITED for each shows
// that small values are raised and huge ones limited.
TEST_F(TerminalCapabilitiesTest, TimeLimitsAreClampedNotWrapped) {
  for (const json& timeout : {json(0), json(-5), json(999), json(true), json(1e12), json(18446744073709551615ull)}) {
    const json end = runToEnd({{"command", "sleep 0.2; printf ok"}, {"timeoutMs", timeout}});
    EXPECT_EQ(end["state"], "EXITED") << timeout.dump();
  }
}

TEST_F(TerminalCapabilitiesTest, CommandsOfAnotherTaskAreUnknown) {
  const json started = invoke("run_command", forTask("task_a", {{"workspace", exec},
                                                                {"command", "sleep 30"},
                                                                {"background", true}}));
  const std::string id = started["commandId"];
  // The same words as for an id that does not exist, so another task cannot tell that the command
  // is there.
  const json unknown = {{"error", "未知的 commandId：" + id}};
  EXPECT_EQ(invoke("command_output", forTask("task_b", {{"commandId", id}})), unknown);
  EXPECT_EQ(invoke("wait_command", forTask("task_b", {{"commandId", id}, {"timeoutMs", 100}})), unknown);
  EXPECT_EQ(invoke("kill_command", forTask("task_b", {{"commandId", id}})), unknown);
  // A caller without a task (the gateway's own call) sees every command.
  EXPECT_EQ(call("command_output", {{"commandId", id}})["state"], "RUNNING");
  EXPECT_EQ(invoke("command_output", forTask("task_a", {{"commandId", id}}))["state"], "RUNNING");
  EXPECT_EQ(terminals.list()[0]["ownerTaskId"], "task_a");

  // The task's cancellation callback reaches the command.
  EXPECT_EQ(terminals.killOwner("task_a"), 1);
  const json waited = invoke("wait_command", forTask("task_a", {{"commandId", id}, {"timeoutMs", 20000}}));
  EXPECT_EQ(waited["state"], "KILLED");
  // TASK_CANCELLED marks a call whose own stop token fired. This wait had none, so it reports only
  // the state KILLED.
  EXPECT_FALSE(waited.contains("errorCode"));
}

TEST_F(TerminalCapabilitiesTest, InvocationDeadlineAndCancellationBeforeStart) {
  runtime::ToolInvocation late =
      forTask("task_a", {{"workspace", exec}, {"command", "true"}});
  // One millisecond after the epoch, so the deadline has long passed when the call arrives.
  late.deadlineEpochMs = 1;
  EXPECT_EQ(invoke("run_command", late),
            json({{"error", "capability deadline expired"}, {"errorCode", "DEADLINE_EXCEEDED"}}));

  std::stop_source stop;
  stop.request_stop();
  // The background value has the wrong type and would throw if it were read. Getting the
  // cancellation reply instead shows that the stop token is checked first.
  runtime::ToolInvocation cancelled =
      forTask("task_a", {{"workspace", exec}, {"command", "true"}, {"background", "not checked yet"}});
  cancelled.stopToken = stop.get_token();
  EXPECT_EQ(invoke("run_command", cancelled),
            json({{"error", "task was cancelled before process start"}, {"errorCode", "TASK_CANCELLED"}}));
  EXPECT_EQ(terminals.list(), json::array());
}

// No timeoutMs is given, so the half second left until the deadline becomes the command's limit
// and ends the 30 s sleep. The wait itself has no deadline, which means TIMEOUT can only come from
// the limit set at the start.
TEST_F(TerminalCapabilitiesTest, DeadlineBoundsTheCommandsTimeLimit) {
  runtime::ToolInvocation soon =
      forTask("task_a", {{"workspace", exec}, {"command", "sleep 30"}, {"background", true}});
  soon.deadlineEpochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         500;
  const std::string id = invoke("run_command", soon)["commandId"];
  const json end = invoke("wait_command", forTask("task_a", {{"commandId", id}, {"timeoutMs", 20000}}));
  EXPECT_EQ(end["state"], "TIMEOUT");
}

TEST_F(TerminalCapabilitiesTest, CancellationDuringForegroundWaitKillsTheCommand) {
  std::stop_source stop;
  runtime::ToolInvocation invocation =
      forTask("task_a", {{"workspace", exec}, {"command", "sleep 30"}});
  invocation.stopToken = stop.get_token();
  // Stops only once the command is in the list. An earlier stop would be answered as cancelled
  // before process start, which is a different reply. The thread is declared after the stop
  // source, so it is joined before the source goes away.
  std::jthread canceller([&] {
    test::eventually([&] { return !terminals.list().empty(); }, test::kPollLimit);
    stop.request_stop();
  });
  const json reply = invoke("run_command", invocation);
  EXPECT_EQ(reply["state"], "KILLED");
  EXPECT_EQ(reply["error"], "task cancellation terminated the process tree");
  EXPECT_EQ(reply["errorCode"], "TASK_CANCELLED");
  EXPECT_FALSE(reply.contains("note"));
}

TEST_F(TerminalCapabilitiesTest, WaitCommandUnderCancelledTaskKillsAndMarks) {
  const std::string id = invoke("run_command", forTask("task_a", {{"workspace", exec},
                                                                  {"command", "sleep 30"},
                                                                  {"background", true}}))["commandId"];
  // Already stopped before the wait begins, whereas the start above had no such token. The wait
  // must kill the command, see it end and report finished, not return early with it still running.
  std::stop_source stop;
  stop.request_stop();
  runtime::ToolInvocation waiting = forTask("task_a", {{"commandId", id}, {"timeoutMs", 20000}});
  waiting.stopToken = stop.get_token();
  const json reply = invoke("wait_command", waiting);
  EXPECT_EQ(reply["finished"], true);
  EXPECT_EQ(reply["state"], "KILLED");
  EXPECT_EQ(reply["errorCode"], "TASK_CANCELLED");
  EXPECT_EQ(reply["error"], "task cancellation terminated the process tree");
}

TEST_F(TerminalCapabilitiesTest, WaitCommandEndsWhenTheCommandEnds) {
  const std::string id = run({{"command", "sleep 0.3; printf ok"}, {"background", true}})["commandId"];
  // A steady clock, so that an adjustment of the system time cannot spoil the measurement.
  const auto before = std::chrono::steady_clock::now();
  const json reply = call("wait_command", {{"commandId", id}, {"timeoutMs", 600000}});
  // Far below the ten minutes it was allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_EQ(reply["finished"], true);
  EXPECT_EQ(reply["state"], "EXITED");
  EXPECT_EQ(reply["stdout"], "ok");
}

TEST_F(TerminalCapabilitiesTest, CancellingAWaitEndsTheWholeProcessTree) {
  // Through wait_command on a background command, and through a foreground run_command.
  for (const bool foreground : {false, true}) {
    // Separate file names per round: the second round's canceller would otherwise find the first
    // round's complete pid file and stop too soon.
    const std::string tag = foreground ? "fg" : "bg";
    const std::filesystem::path shPid = dir.path() / ("sh_" + tag);
    const std::filesystem::path gcPid = dir.path() / ("gc_" + tag);
    // The shell records its own pid, starts a sleep as its child and records that pid too, then
    // waits so that both are alive when the stop comes.
    const std::string command =
        "echo $$ > '" + shPid.string() + "'; sleep 30 & echo $! > '" + gcPid.string() + "'; wait";
    std::stop_source stop;
    std::jthread canceller([&] {
      // The redirection creates the file empty before echo fills it, so a closing newline is the
      // sign of a complete pid. This file is written last, so the shell's pid is complete as well.
      test::eventually([&] {
        const std::string text = test::readFile(gcPid);
        return !text.empty() && text.back() == '\n';
      }, test::kPollLimit);
      stop.request_stop();
    });
    json reply;
    if (foreground) {
      runtime::ToolInvocation invocation = forTask("task_a", {{"workspace", exec}, {"command", command}});
      invocation.stopToken = stop.get_token();
      reply = invoke("run_command", invocation);
    } else {
      const std::string id = invoke("run_command", forTask("task_a", {{"workspace", exec},
                                                                      {"command", command},
                                                                      {"background", true}}))["commandId"];
      runtime::ToolInvocation waiting = forTask("task_a", {{"commandId", id}, {"timeoutMs", 20000}});
      waiting.stopToken = stop.get_token();
      reply = invoke("wait_command", waiting);
      EXPECT_EQ(reply["finished"], true);
    }
    EXPECT_EQ(reply["state"], "KILLED") << tag;
    EXPECT_EQ(reply["errorCode"], "TASK_CANCELLED") << tag;
    const pid_t shell = test::readPid(shPid);
    const pid_t grandchild = test::readPid(gcPid);
    // Zero and negative numbers name no single process, so the check for its end would mean
    // nothing.
    ASSERT_GT(shell, 0);
    ASSERT_GT(grandchild, 0);
    // The reply tells of the shell; the sleep below it is a process of its own and has to be
    // looked up by pid. Polling allows both a moment to disappear.
    EXPECT_TRUE(test::eventually([&] { return test::processEnded(shell) && test::processEnded(grandchild); }, test::kPollLimit))
        << tag;
  }
}

TEST_F(TerminalCapabilitiesTest, InvocationBudgetsSetTheOutputCap) {
  runtime::ToolInvocation small =
      forTask("task_a", {{"workspace", exec}, {"command", "printf 0123456789abcdef; printf 0123456789 >&2"}});
  // The larger budget, 10, applies to both streams. Of the 16 bytes on stdout the first 10 are
  // kept, where a cap of 4 would leave "0123". The 10 bytes on stderr fit exactly, so the
  // truncation mark is due to stdout.
  small.stdoutBytes = 4;
  small.stderrBytes = 10;
  const json reply = invoke("run_command", small);
  EXPECT_EQ(reply["stdout"], "0123456789");
  EXPECT_EQ(reply["stderr"], "0123456789");
  EXPECT_EQ(reply["truncated"], true);
}

// Every NAME=value line the child saw, as a set.
std::set<std::string> envLines(const json& reply) {
  // A set, because the order in which env prints its lines carries no meaning.
  std::set<std::string> lines;
  std::istringstream in(reply["stdout"].get<std::string>());
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST_F(TerminalCapabilitiesTest, EnvironmentIsTheAllowlistPlusCleanExtras) {
  // Long enough for each foreground call to come back with its whole output.
  test::ScopedEnv handoff("QM_SYNC_HANDOFF_MS", "20000");
  // Not among the listed names, so it must not reach the child; the exact set comparison below
  // would show it.
  test::ScopedEnv secret("SERVICE_TOKEN", "hunter2");
  test::ScopedEnv lang("LANG", "C.UTF-8");
  // Differs from PATH only in case and must stay out, so the listed names are matched with their
  // case.
  test::ScopedEnv lowercase("path", "/lower");
  // Collected after the variables above are set, so the changed LANG is part of what is expected.
  std::set<std::string> inherited;
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR",
                           "TERM", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) inherited.insert(std::string(name) + "=" + value);
  }

  struct Case {
    json env;
    std::set<std::string> added;
    bool replacesPath;
  };
  // In the first case the names containing token, api key, secret or password are dropped whatever
  // their case, as are the number 5 and the empty name. PATH replaces the inherited value, while
  // Path is a separate variable beside it. An env that is an array or a string adds nothing.
  const Case cases[] = {
      {json({{"BUILD_TOKEN", "x"},
             {"myApiKey", "x"},
             {"x_api_key", "x"},
             {"Secret_Path", "x"},
             {"db_password", "x"},
             {"MODE", "fast"},
             {"PATH", "/usr/bin:/bin:/custom"},
             {"Path", "other"},
             {"EMPTY", 5},
             {"", "nameless"}}),
       {"MODE=fast", "PATH=/usr/bin:/bin:/custom", "Path=other"},
       true},
      {json::array({"MODE=fast"}), {}, false},
      {json("MODE=fast"), {}, false},
      {json(), {}, false},
  };
  for (const Case& c : cases) {
    json args = {{"args", {"/usr/bin/env"}}};
    // A null in the table means that env is not passed at all.
    if (!c.env.is_null()) args["env"] = c.env;
    std::set<std::string> expected;
    for (const auto& line : inherited) {
      // The prefix test drops only the inherited PATH line, since the one from the case takes its
      // place.
      if (!(c.replacesPath && line.rfind("PATH=", 0) == 0)) expected.insert(line);
    }
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(envLines(run(args)), expected) << c.env.dump();
  }
}

TEST_F(TerminalCapabilitiesTest, ChildNeverInheritsTheWholeEnvironment) {
  // The objects are kept on the heap in a vector so that the variables stay unset until the test
  // ends; a local inside the loop would go after each pass.
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR",
                           "TERM", "TEMP", "TMP"}) {
    cleared.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
  }
  test::ScopedEnv other("QM_PRIVATE_SETTING", "x");
  // With nothing to inherit the child gets a basic PATH. The next call adds one variable and gets
  // no PATH, so this fallback belongs to an environment that is otherwise empty.
  EXPECT_EQ(envLines(run({{"args", {"/usr/bin/env"}}})), std::set<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(envLines(run({{"args", {"/usr/bin/env"}}, {"env", {{"MODE", "x"}}}})), std::set<std::string>{"MODE=x"});
}

TEST_F(TerminalCapabilitiesTest, ThroughTheGuardedPath) {
  CapabilityPolicy policy;
  InvocationGuard guard;
  NoCheckpoints checkpoints;
  int calls = 0;
  // The arguments name no workspace here; it is given in the invocation, and the first call can
  // only run if the guarded path hands it on. Each call gets an id of its own so that no two look
  // like the same one.
  auto guarded = [&](const std::string& name, json args, const std::string& access) {
    runtime::ToolInvocation invocation = forTask("task_g", std::move(args));
    invocation.name = name;
    invocation.callId = "call_" + std::to_string(++calls);
    invocation.workspace = exec;
    invocation.access = runtime::parseWorkspaceAccess(access);
    return guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, invocation);
  };

  EXPECT_EQ(guarded("run_command", {{"command", "printf hi"}}, "write")["stdout"], "hi");
  EXPECT_EQ(guarded("run_command", {{"command", "printf hi"}}, "read")["errorCode"], "PERMISSION_DENIED");
  // The same wrong type that makes the bare handler throw is here returned as a reply holding only
  // an error.
  const json typed = guarded("run_command", {{"command", "true"}, {"background", "yes"}}, "write");
  EXPECT_EQ(typed.size(), 1u);
  EXPECT_NE(typed["error"].get<std::string>().find("type must be boolean"), std::string::npos);

  // Has to come last, as the service starts no commands after it.
  terminals.shutdown();
  EXPECT_EQ(guarded("run_command", {{"command", "true"}}, "write"), json({{"error", "process host is shutting down"}}));
}


// In a child of the test, with its descriptors used up: a command that cannot be started says
// that descriptors ran out, never that its path escaped nor a bare number; once some are free
// again the same command runs. 0 when so.
int outOfDescriptors(TerminalCapabilitiesTest& test) {
  // `true` to its end, however long a loaded machine takes to run it.
  const auto runToEnd = [&test](CapabilityRegistry& registry) {
    // Bound to the registry passed in, because the same steps run first against a local registry
    // and later against the fixture's.
    const auto call = [&registry](const std::string& name, const json& args) {
      return registry.find(name).value().handler(args);
    };
    json ran = call("run_command", {{"workspace", test.exec}, {"command", "true"}, {"background", true}});
    const std::string id = ran.value("commandId", std::string());
    // A refused start has no id and is returned at once. Otherwise the wait is repeated for as
    // long as the command runs, so 20 s is not a limit on the whole.
    while (!id.empty() && ran.value("state", std::string("RUNNING")) == "RUNNING")
      ran = call("wait_command", {{"commandId", id}, {"timeoutMs", 20000}});
    return ran;
  };
  // The undefined-behaviour checker reads the type of an object it has not met before through a
  // pipe; with no descriptor left it cannot, and reports the object as one of the wrong type.
  // So one command is run first, by a service of its own: its stop ends its workers, which let
  // go of the command's descriptors only after its end is told, so none comes free below.
  {
    CapabilityRegistry registry;
    TerminalService terminals;
    registerTerminalCapabilities(registry, test.workspaces, terminals);
    // Each failing step returns a number of its own, from 9 to 14, so the exit code alone tells
    // where it stopped.
    if (runToEnd(registry).value("state", std::string()) != "EXITED") return 9;
    terminals.shutdown();
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  // Only lowers the soft limit, and never raises a smaller one. With 256 at most, the loop below
  // needs few opens to use everything up.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Read straight after the failed open, before another call can change errno. Any other reason
  // means that the setup failed, not that this process reached its limit.
  if (errno != EMFILE) return 12;
  const json refused = test.run({{"command", "true"}});
  const std::string error = refused.value("error", std::string());
  int result = 0;
  // All three must hold: the text names the descriptor limit, speaks of no escaping path and is
  // not the general message about a process that could not start.
  if (error.find("文件描述符已达上限（EMFILE）") == std::string::npos || error.find("逃逸") != std::string::npos ||
      error.find("无法启动进程") != std::string::npos) {
    std::fprintf(stderr, "refused with: %s\n", refused.dump().c_str());
    result = 13;
  }
  // Everything held is released before the second run, so a failure there would mean that the
  // refusal left lasting damage.
  for (const int fd : held) ::close(fd);
  const json after = runToEnd(test.registry);
  // An earlier 13 is kept, so the first failure is the one reported.
  if (result == 0 && after.value("state", std::string()) != "EXITED") {
    std::fprintf(stderr, "after: %s\n", after.dump().c_str());
    result = 14;
  }
  return result;
}

TEST_F(TerminalCapabilitiesTest, OutOfDescriptorsIsSaidAsSuch) {
  // This style runs the test binary again for the child, which builds the fixture and its threads
  // anew. A plain fork would copy only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lowered limit and the held descriptors stay in the child process. _exit hands over the
  // result as the exit code without running destructors or exit handlers.
  EXPECT_EXIT(::_exit(outOfDescriptors(*this)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm
