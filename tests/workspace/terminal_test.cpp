#include "workspace/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <iostream>
#include <thread>

#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "support/thread_count.h"
#include "terminal_fixture.h"

namespace qm {
namespace {

using nlohmann::json;

ProcessOptions shell(const std::string& command, std::uint32_t timeoutMs = 30000) {
  ProcessOptions options;
  options.command = command;
  options.timeoutMs = timeoutMs;
  return options;
}

// Read from the full list, so commands of any owner can be checked.
std::string stateOf(const TerminalService& service, const std::string& id) {
  for (const json& entry : service.list())
    if (entry["commandId"] == id) return entry["state"].get<std::string>();
  return "MISSING";
}

TEST(TerminalServiceTest, ReportsTheEndedCommandInKeyOrder) {
  TerminalService service;
  const std::string id = service.start(shell("printf hello; printf oops >&2; exit 3"), "ws_1", "demo", "");
  EXPECT_EQ(id.rfind("cmd_", 0), 0u);
  EXPECT_EQ(id.size(), 14u);
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));

  const json result = service.snapshot(id, 0, "");
  EXPECT_EQ(result["state"], "EXITED");
  EXPECT_EQ(result["exitCode"], 3);
  EXPECT_EQ(result["stdout"], "hello");
  EXPECT_EQ(result["stderr"], "oops");
  EXPECT_EQ(result["executedAs"], "/bin/sh -c");
  EXPECT_EQ(result["nextOffsetBytes"], 5);
  EXPECT_EQ(result["command"], "demo");
  EXPECT_EQ(result["commandId"], id);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_FALSE(result.contains("error"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "commandId", "durationMs", "executedAs", "exitCode",
                                            "nextOffsetBytes", "state", "stderr", "stdout", "truncated"}));
}

// A command ended by a signal says which, beside the code a shell would give; a command that
// gives that code itself names no signal.
TEST(TerminalServiceTest, ACommandEndedByASignalNamesIt) {
  TerminalService service;
  const struct {
    const char* command;
    int code;
    int signal;
  } cases[] = {{"kill -9 $$", 137, 9}, {"kill -TERM $$", 143, 15}, {"exit 137", 137, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = service.start(shell(c.command), "ws_1", c.command, "");
    ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
    const json result = service.snapshot(id, 0, "");
    EXPECT_EQ(result["state"], "EXITED");
    EXPECT_EQ(result["exitCode"], c.code);
    if (c.signal) EXPECT_EQ(result.value("signal", 0), c.signal);
    else EXPECT_FALSE(result.contains("signal"));
  }
}

TEST(TerminalServiceTest, RunningCommandShowsNothingYetAndKillEndsIt) {
  TerminalService service;
  const std::string id = service.start(shell("sleep 30"), "ws_1", "sleep 30", "");
  const json running = service.snapshot(id, 0, "");
  EXPECT_EQ(running["state"], "RUNNING");
  EXPECT_EQ(running["exitCode"], -1);
  EXPECT_EQ(running["stdout"], "");
  EXPECT_EQ(running["stderr"], "");
  EXPECT_EQ(running["executedAs"], "");
  EXPECT_EQ(running["durationMs"], 0);
  EXPECT_EQ(running["truncated"], false);
  EXPECT_EQ(running["nextOffsetBytes"], 0);
  EXPECT_FALSE(running.contains("error"));

  EXPECT_TRUE(service.kill(id, ""));
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(stateOf(service, id), "KILLED");
  EXPECT_TRUE(service.kill(id, ""));  // finished: found, left alone
  EXPECT_EQ(stateOf(service, id), "KILLED");
  EXPECT_FALSE(service.kill("cmd_missing000", ""));
}

// A command printing a line a second: each line can be read while it runs, from the offset the
// last read gave, soon after it was printed.
TEST(TerminalServiceTest, RunningCommandShowsWhatItHasPrintedSoFarFromTheOffset) {
  TerminalService service;
  const std::string id = service.start(
      shell("for i in 1 2 3; do echo \"line-$i $(date +%s%N)\"; sleep 1; done; sleep 30"), "ws_1", "lines", "");
  std::int64_t offset = 0;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    json seen;
    ASSERT_TRUE(test::eventually([&] {
      seen = service.snapshot(id, offset, "");
      return !seen["stdout"].get<std::string>().empty();
    }));
    const auto readAt = std::chrono::system_clock::now();
    EXPECT_EQ(seen["state"], "RUNNING");
    const std::string line = seen["stdout"];
    ASSERT_EQ(line.rfind("line-" + std::to_string(i) + " ", 0), 0u) << line;
    ASSERT_EQ(line.back(), '\n') << line;
    EXPECT_EQ(seen["nextOffsetBytes"], offset + static_cast<std::int64_t>(line.size()));
    // The product's promise: a line is there within a second of its printing.
    const auto printedAt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(std::stoll(line.substr(line.find(' ') + 1)))));
    EXPECT_LT(readAt - printedAt, std::chrono::seconds(1)) << line;
    offset = seen["nextOffsetBytes"];
    // From 0 it is all of it so far.
    EXPECT_EQ(service.snapshot(id, 0, "")["stdout"].get<std::string>().size(), static_cast<std::size_t>(offset));
  }
  EXPECT_TRUE(service.kill(id, ""));
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  const json ended = service.snapshot(id, offset, "");
  EXPECT_EQ(ended["state"], "KILLED");
  EXPECT_EQ(ended["stdout"], "");
  EXPECT_EQ(ended["nextOffsetBytes"], offset);
}

// A character cut by a read stays out until its rest comes: what is shown is always whole UTF-8.
TEST(TerminalServiceTest, ARunningCommandsOutputCutInsideACharacterShowsOnlyWholeOnes) {
  TerminalService service;
  const std::string id = service.start(shell("printf 'a\\344\\270'; sleep 30"), "", "cut", "");
  ASSERT_TRUE(test::eventually([&] { return service.snapshot(id, 0, "")["stdout"] == "a"; }));
  EXPECT_EQ(service.snapshot(id, 0, "")["nextOffsetBytes"], 1);
  service.kill(id, "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
}

// A listener hears the end once; one for a command ended, unknown or hidden hears it at once;
// one taken back hears nothing.
TEST(TerminalServiceTest, WhenEndedTellsEachListenerOnceOrAtOnce) {
  TerminalService service;
  const std::string id = service.start(shell("sleep 30"), "", "sleep", "task-a");
  std::atomic<int> told{0}, takenBack{0}, hidden{0}, unknown{0};
  auto disarm = service.whenEnded(id, "task-a", [&] { ++told; });
  auto gone = service.whenEnded(id, "task-a", [&] { ++takenBack; });
  gone();
  service.whenEnded(id, "task-b", [&] { ++hidden; })();
  service.whenEnded("cmd_missing000", "", [&] { ++unknown; })();
  EXPECT_EQ(hidden.load(), 1);
  EXPECT_EQ(unknown.load(), 1);
  EXPECT_EQ(told.load(), 0);
  EXPECT_TRUE(service.kill(id, "task-a"));
  ASSERT_TRUE(test::eventually([&] { return told.load() == 1; }));
  disarm();
  std::atomic<int> late{0};
  service.whenEnded(id, "task-a", [&] { ++late; })();
  EXPECT_EQ(late.load(), 1);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(takenBack.load(), 0);
}

TEST(TerminalServiceTest, KillRightAfterStartStillEndsKilled) {
  TerminalService service;
  const std::string id = service.start(shell("sleep 30"), "", "sleep", "");
  service.kill(id, "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(stateOf(service, id), "KILLED");
}

TEST(TerminalServiceTest, KillEndsTheWholeProcessGroup) {
  test::TempDir dir;
  TerminalService service;
  const std::string id = service.start(
      shell("echo $$ > '" + (dir / "sh").string() + "'; sleep 30 & echo $! > '" + (dir / "gc").string() + "'; wait"),
      "", "tree", "");
  const pid_t shellPid = test::readPid(dir / "sh");
  const pid_t grandchild = test::readPid(dir / "gc");
  ASSERT_GT(shellPid, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(service.kill(id, ""));
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(stateOf(service, id), "KILLED");
  EXPECT_TRUE(
      test::eventually([&] { return test::processEnded(shellPid) && test::processEnded(grandchild); }, test::kPollLimit));
}

// A grandchild that left the command's session and group goes with it however the command
// ends: killed, timed out, or the service shut down.
TEST(TerminalServiceTest, EveryEndOfACommandEndsWhatLeftItsSession) {
  for (const std::string end : {"kill", "timeout", "shutdown"}) {
    SCOPED_TRACE(end);
    test::TempDir dir;
    TerminalService service;
    const std::string command = "setsid -f sh -c 'echo $$ > \"" + (dir / "gc").string() +
                                "\"; exec sleep 411' </dev/null >/dev/null 2>&1; sleep 412";
    const std::string id = service.start(shell(command, end == "timeout" ? 3000 : 30000), "", "escape", "");
    const pid_t grandchild = test::readPid(dir / "gc");
    ASSERT_GT(grandchild, 0);
    if (end == "kill") {
      EXPECT_TRUE(service.kill(id, ""));
      ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
      EXPECT_EQ(stateOf(service, id), "KILLED");
    } else if (end == "timeout") {
      ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
      EXPECT_EQ(stateOf(service, id), "TIMEOUT");
    } else {
      service.shutdown();
      EXPECT_EQ(stateOf(service, id), "KILLED");
    }
    EXPECT_TRUE(test::eventually([&] { return test::processEnded(grandchild); }, test::kPollLimit)) << grandchild;
  }
}

TEST(TerminalServiceTest, TimeLimitEndsAsTimeout) {
  TerminalService service;
  // Long enough that even a busy machine's shell prints before the limit ends it.
  const std::string id = service.start(shell("printf early; sleep 30", 3000), "", "slow", "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  const json result = service.snapshot(id, 0, "");
  EXPECT_EQ(result["state"], "TIMEOUT");
  EXPECT_EQ(result["stdout"], "early");
}

TEST(TerminalServiceTest, KillRacingTheTimeLimitEndsOnceAndStaysEnded) {
  test::TempDir dir;
  TerminalService service;
  // The kill lands just before, at or just after the time limit: whichever wins, the command
  // ends once, KILLED or TIMEOUT, and nothing of its tree survives.
  for (int delayMs : {250, 290, 300, 310, 350}) {
    SCOPED_TRACE(delayMs);
    const auto gcFile = dir / ("gc" + std::to_string(delayMs));
    const auto started = std::chrono::steady_clock::now();
    const std::string id = service.start(shell("sleep 30 & echo $! > '" + gcFile.string() + "'; wait", 300), "", "race", "");
    // The tree is in place before the race wherever the machine allows; a shell too slow to make
    // it inside the limit leaves nothing behind to outlive the command.
    EXPECT_TRUE(test::eventually([&] { return test::pidWritten(gcFile) > 0 || stateOf(service, id) != "RUNNING"; },
                                 test::kPollLimit));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(delayMs));
    EXPECT_TRUE(service.kill(id, ""));
    ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
    const std::string state = stateOf(service, id);
    EXPECT_TRUE(state == "KILLED" || state == "TIMEOUT") << state;
    EXPECT_TRUE(service.kill(id, ""));
    EXPECT_EQ(stateOf(service, id), state);
    if (const pid_t grandchild = test::pidWritten(gcFile); grandchild > 0) {
      EXPECT_TRUE(test::eventually([&] { return test::processEnded(grandchild); }, test::kPollLimit));
    }
  }
}

TEST(TerminalServiceTest, ChildThatCannotStartEndsFailed) {
  test::TempDir dir;
  ProcessOptions options = shell("true");
  options.cwd = dir / "missing";
  TerminalService service;
  const std::string id = service.start(options, "", "true", "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  const json result = service.snapshot(id, 0, "");
  EXPECT_EQ(result["state"], "FAILED");
  EXPECT_EQ(result["exitCode"], -1);
  EXPECT_EQ(result["error"].get<std::string>().rfind("无法启动进程 (", 0), 0u);
}

TEST(TerminalServiceTest, OutputSlicesFollowByteOffsetsOnCharacterBoundaries) {
  TerminalService service;
  // a b é(2 bytes) €(3 bytes) z: 8 bytes
  const std::string id = service.start(shell("printf 'ab\\303\\251\\342\\202\\254z'; printf err >&2"), "", "utf8", "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  struct Case {
    std::int64_t offset;
    std::string stdoutText;
  };
  const Case cases[] = {
      {0, "ab\u00e9\u20acz"}, {-4, "ab\u00e9\u20acz"}, {1, "b\u00e9\u20acz"}, {2, "\u00e9\u20acz"},
      {3, "\u00e9\u20acz"},   {4, "\u20acz"},          {5, "\u20acz"},        {6, "\u20acz"},
      {7, "z"},               {8, ""},                 {1000, ""},
  };
  for (const Case& c : cases) {
    const json result = service.snapshot(id, c.offset, "");
    EXPECT_EQ(result["stdout"], c.stdoutText) << "offset " << c.offset;
    EXPECT_EQ(result["stderr"], "err") << "offset " << c.offset;
    EXPECT_EQ(result["nextOffsetBytes"], 8) << "offset " << c.offset;
    EXPECT_NO_THROW(result.dump()) << "offset " << c.offset;
  }
}

TEST(TerminalServiceTest, InvalidOutputBytesStillGiveValidJson) {
  TerminalService service;
  const std::string id = service.start(shell("printf 'a\\377b\\303'"), "", "bad", "");
  ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  for (std::int64_t offset : {0, 1, 2, 3, 4, 5}) {
    EXPECT_NO_THROW(service.snapshot(id, offset, "").dump()) << "offset " << offset;
  }
}

TEST(TerminalServiceTest, OwnerRuleHidesOtherTasksCommands) {
  TerminalService service;
  const std::string owned = service.start(shell("sleep 30"), "", "owned", "task_a");
  const std::string ownerless = service.start(shell("sleep 30"), "", "free", "");
  const std::string unknownText = "未知的 commandId：";

  struct Case {
    std::string owner;
    std::string id;
    bool visible;
  };
  const Case cases[] = {
      {"", owned, true},          {"task_a", owned, true},     {"task_b", owned, false},
      {"", ownerless, true},      {"task_a", ownerless, false}, {"TASK_A", owned, false},
  };
  for (const Case& c : cases) {
    const json snap = service.snapshot(c.id, 0, c.owner);
    if (c.visible) {
      EXPECT_EQ(snap["state"], "RUNNING") << c.owner << " " << c.id;
      EXPECT_FALSE(service.wait(c.id, 100, {}, c.owner)) << c.owner << " " << c.id;
    } else {
      EXPECT_EQ(snap, json({{"error", unknownText + c.id}})) << c.owner << " " << c.id;
      EXPECT_TRUE(service.wait(c.id, 100, {}, c.owner)) << c.owner << " " << c.id;
      EXPECT_FALSE(service.kill(c.id, c.owner)) << c.owner << " " << c.id;
    }
  }
  EXPECT_EQ(stateOf(service, owned), "RUNNING");  // hidden kills did nothing
  EXPECT_EQ(stateOf(service, ownerless), "RUNNING");
  EXPECT_TRUE(service.kill(owned, "task_a"));
  ASSERT_TRUE(service.wait(owned, test::kHangLimitMs, {}, "task_a"));
  EXPECT_EQ(stateOf(service, owned), "KILLED");
  // The empty owner reaches a task's command too.
  EXPECT_TRUE(service.kill(ownerless, ""));
  ASSERT_TRUE(service.wait(ownerless, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(stateOf(service, ownerless), "KILLED");
}

TEST(TerminalServiceTest, KillOwnerStopsOnlyThatTasksRunningCommands) {
  TerminalService service;
  const std::string done = service.start(shell("true"), "", "done", "task_a");
  ASSERT_TRUE(service.wait(done, test::kHangLimitMs, {}, "task_a"));
  const std::string a1 = service.start(shell("sleep 30"), "", "a1", "task_a");
  const std::string a2 = service.start(shell("sleep 30"), "", "a2", "task_a");
  const std::string b = service.start(shell("sleep 30"), "", "b", "task_b");

  EXPECT_EQ(service.killOwner(""), 0);
  EXPECT_EQ(service.killOwner("task_a"), 2);
  ASSERT_TRUE(service.wait(a1, test::kHangLimitMs, {}, "task_a"));
  ASSERT_TRUE(service.wait(a2, test::kHangLimitMs, {}, "task_a"));
  EXPECT_EQ(stateOf(service, a1), "KILLED");
  EXPECT_EQ(stateOf(service, a2), "KILLED");
  EXPECT_EQ(stateOf(service, done), "EXITED");
  EXPECT_EQ(stateOf(service, b), "RUNNING");
}

TEST(TerminalServiceTest, WaitBoundsAndStopRequests) {
  TerminalService service;
  const std::string finished = service.start(shell("true"), "", "true", "");
  ASSERT_TRUE(service.wait(finished, test::kHangLimitMs, {}, ""));
  EXPECT_FALSE(service.wait(finished, 0, {}, ""));
  EXPECT_FALSE(service.wait(finished, -5, {}, ""));
  EXPECT_TRUE(service.wait("cmd_nothere00", 1000, {}, ""));

  const std::string running = service.start(shell("sleep 30"), "", "sleep", "");
  EXPECT_FALSE(service.wait(running, 200, {}, ""));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(service.wait(running, test::kHangLimitMs, stop.get_token(), ""));
  EXPECT_EQ(stateOf(service, running), "KILLED");
}

TEST(TerminalServiceTest, ListHoldsEveryCommandInIdOrder) {
  TerminalService service;
  EXPECT_EQ(service.list(), json::array());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(service.start(shell("exit 0"), "ws", "cmd " + std::to_string(i), "t"));
  for (const auto& id : ids) ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, "t"));
  std::sort(ids.begin(), ids.end());
  const json list = service.list();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[i]["commandId"], ids[i]);
    EXPECT_EQ(list[i]["state"], "EXITED");
    EXPECT_EQ(list[i]["ownerTaskId"], "t");
    EXPECT_GT(list[i]["startedAtMs"].get<std::int64_t>(), 0);
    EXPECT_EQ(list[i].size(), 5u);
  }
}

TEST(TerminalServiceTest, ShutdownKillsRunningCommandsAndJoinsEveryWorker) {
  test::TempDir dir;
  const int threadsBefore = test::threadCount();
  TerminalService service;
  std::vector<std::string> ids;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    ids.push_back(service.start(shell("echo $$ > '" + (dir / ("sh" + n)).string() + "'; sleep 30 & echo $! > '" +
                                      (dir / ("gc" + n)).string() + "'; wait"),
                                "", "tree " + n, "task_" + n));
    pids.push_back(test::readPid(dir / ("sh" + n)));
    pids.push_back(test::readPid(dir / ("gc" + n)));
  }
  const std::string ended = service.start(shell("true"), "", "true", "");
  ASSERT_TRUE(service.wait(ended, test::kHangLimitMs, {}, ""));

  service.shutdown();
  EXPECT_EQ(test::threadCount(), threadsBefore);
  for (const auto& id : ids) EXPECT_EQ(stateOf(service, id), "KILLED");
  EXPECT_EQ(stateOf(service, ended), "EXITED");
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::eventually([&] { return test::processEnded(pid); }, test::kPollLimit)) << pid;
  }

  try {
    service.start(shell("true"), "", "late", "");
    FAIL() << "start after shutdown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "process host is shutting down");
  }
  EXPECT_EQ(service.list().size(), 4u);  // nothing of the refused start remains
  service.shutdown();                    // nothing left to wait for
  EXPECT_TRUE(service.kill(ids[0], "task_0"));
}

TEST(TerminalServiceTest, DestructorEndsWhatStillRuns) {
  test::TempDir dir;
  const int threadsBefore = test::threadCount();
  pid_t pid = 0;
  {
    TerminalService service;
    service.start(shell("echo $$ > '" + (dir / "sh").string() + "'; exec sleep 30"), "", "sleep", "");
    pid = test::readPid(dir / "sh");
  }
  EXPECT_EQ(test::threadCount(), threadsBefore);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::eventually([&] { return test::processEnded(pid); }, test::kPollLimit));
}

TEST(TerminalServiceTest, FinishedWorkersAreJoinedAsNewCommandsStart) {
  const int threadsBefore = test::threadCount();
  TerminalService service;
  for (int i = 0; i < 20; ++i) {
    const std::string id = service.start(shell("true"), "", "true", "");
    ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  }
  // At most the last worker is still waiting to be joined.
  EXPECT_LE(test::threadCount(), threadsBefore + 1);
}

// Commands without a world that wait hold no thread each: however many run, a few threads start
// and wait on them all, and each still ends on its own (killed, timed out or exited).
TEST(TerminalServiceTest, CommandsWithoutAWorldWaitOnAFewThreads) {
  const int threadsBefore = test::threadCount();
  TerminalService service;
  constexpr int kBurst = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) ids.push_back(service.start(shell("echo up; exec sleep 600"), "", "sleep", ""));
  const std::string timed = service.start(shell("echo up; exec sleep 600", 300), "", "timed", "");
  const std::string quick = service.start(shell("printf done; exit 4"), "", "quick", "");
  for (const auto& id : ids)
    ASSERT_TRUE(test::eventually([&] { return service.snapshot(id, 0, "")["stdout"] == "up\n"; })) << id;
  const int few = threadsBefore + static_cast<int>(ProcessRuns::kThreads);
  EXPECT_LE(test::threadCount(), few);

  ASSERT_TRUE(service.wait(quick, test::kHangLimitMs, {}, ""));
  const json done = service.snapshot(quick, 0, "");
  EXPECT_EQ(done["state"], "EXITED");
  EXPECT_EQ(done["exitCode"], 4);
  EXPECT_EQ(done["stdout"], "done");
  ASSERT_TRUE(service.wait(timed, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(service.snapshot(timed, 0, "")["state"], "TIMEOUT");
  for (const auto& id : ids) EXPECT_EQ(service.snapshot(id, 0, "")["state"], "RUNNING") << id;

  for (const auto& id : ids) ASSERT_TRUE(service.kill(id, ""));
  for (const auto& id : ids) {
    ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
    EXPECT_EQ(service.snapshot(id, 0, "")["state"], "KILLED") << id;
  }
  EXPECT_LE(test::threadCount(), few);
}

// After a burst of world commands only the few kept workers stay: the others end as soon as
// their command has, not once their wait for a next one runs out (made longer here than the
// test may last).
TEST(TerminalWorlds, ABurstLeavesOnlyTheKeptWorkersBehind) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  test::TempDir dir;
  constexpr int kBurst = 12;
  WorldSlots worlds(kBurst);
  const int threadsBefore = test::threadCount();
  TerminalService service(worlds);
  service.setWorkerKeepIdle(std::chrono::hours(1));
  const auto world = [&](const std::string& command) {
    ProcessOptions options = shell(command);
    options.sandbox = resolveSandbox(SandboxProfile::READ_ONLY, dir.path());
    return options;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < kBurst; ++i) ids.push_back(service.start(world("exec sleep 600"), "", "sleep", ""));
  ASSERT_TRUE(test::eventually([&] { return test::threadCount() >= threadsBefore + kBurst; })) << test::threadCount();
  for (const auto& id : ids) {
    ASSERT_TRUE(service.kill(id, ""));
    ASSERT_TRUE(service.wait(id, test::kHangLimitMs, {}, ""));
  }
  const int kept = threadsBefore + static_cast<int>(TerminalService::kIdleWorkersKept);
  EXPECT_TRUE(test::eventually([&] { return test::threadCount() <= kept; })) << test::threadCount() << " > " << kept;
  // The kept ones take the next commands.
  const std::string next = service.start(world("true"), "", "true", "");
  ASSERT_TRUE(service.wait(next, test::kHangLimitMs, {}, ""));
  EXPECT_LE(test::threadCount(), kept);
}

TEST(TerminalServiceTest, FiftyCommandsAtOnceEachKeepTheirOwnOutput) {
  TerminalService service;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    ids.push_back(service.start(shell("sleep 0.3; printf 'out-" + n + "'; printf 'err-" + n + "' >&2; exit " +
                                      std::to_string(i % 7)),
                                "", "cmd " + n, "task_" + std::to_string(i % 3)));
  }
  for (int i = 0; i < 50; ++i) {
    const std::string owner = "task_" + std::to_string(i % 3);
    ASSERT_TRUE(service.wait(ids[i], test::kHangLimitMs, {}, owner)) << i;
    const json result = service.snapshot(ids[i], 0, owner);
    EXPECT_EQ(result["state"], "EXITED") << i;
    EXPECT_EQ(result["exitCode"], i % 7) << i;
    EXPECT_EQ(result["stdout"], "out-" + std::to_string(i)) << i;
    EXPECT_EQ(result["stderr"], "err-" + std::to_string(i)) << i;
    EXPECT_EQ(result["command"], "cmd " + std::to_string(i)) << i;
  }
  EXPECT_EQ(service.list().size(), 50u);
}

// Of the finished commands the newest are kept, and never one whose result was not read yet:
// whoever started a command always gets how it ended.
TEST(TerminalServiceTest, FinishedHistoryKeepsTheNewestAndNeverARunningOrUnreadCommand) {
  const std::size_t kept = TerminalService::kFinishedKept;
  ASSERT_EQ(kept, 200u);
  TerminalService service;
  // Long enough to outlast the loop below on a slow machine; the kill at the end stops it.
  const std::string running = service.start(shell("sleep 600", 900000), "", "oldest", "");
  ProcessOptions quick;
  quick.args = {"/bin/true"};
  constexpr std::size_t kUnread = 3;  // the oldest ones, never read
  std::vector<std::string> finished;  // in the order they ended
  for (std::size_t i = 0; i < kept + 5; ++i) {
    finished.push_back(service.start(quick, "", "true", ""));
    ASSERT_TRUE(service.wait(finished.back(), test::kHangLimitMs, {}, ""));
    if (i >= kUnread) {
      ASSERT_EQ(service.snapshot(finished.back(), 0, "")["state"], "EXITED");
    }
  }
  EXPECT_EQ(service.list().size(), kept + 1);
  EXPECT_EQ(stateOf(service, running), "RUNNING");
  for (std::size_t i = 0; i < kUnread; ++i) EXPECT_EQ(stateOf(service, finished[i]), "EXITED") << i;
  // The read ones after them went instead.
  for (std::size_t i = kUnread; i < kUnread + 5; ++i) {
    EXPECT_EQ(stateOf(service, finished[i]), "MISSING") << i;
    EXPECT_EQ(service.snapshot(finished[i], 0, ""),
              json({{"error", "命令 " + finished[i] + " 已结束，其结果已读取过，之后已被清除：已读取的结果最多保留 " +
                                  std::to_string(TerminalService::kFinishedKept) + " 条，最早结束的先清除"}}));
    EXPECT_FALSE(service.kill(finished[i], ""));
    EXPECT_TRUE(service.wait(finished[i], 100, {}, ""));
  }
  for (std::size_t i = kUnread + 5; i < finished.size(); ++i) EXPECT_EQ(stateOf(service, finished[i]), "EXITED") << i;
  for (std::size_t i = 0; i < kUnread; ++i) EXPECT_EQ(service.snapshot(finished[i], 0, "")["state"], "EXITED") << i;

  // A snapshot of a running command hands nothing out. Once it ends, the long one is the newest
  // finished record and pushes out the oldest read one.
  EXPECT_EQ(service.snapshot(running, 0, "")["state"], "RUNNING");
  EXPECT_TRUE(service.kill(running, ""));
  ASSERT_TRUE(service.wait(running, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(service.list().size(), kept);
  EXPECT_EQ(stateOf(service, running), "KILLED");
  EXPECT_EQ(stateOf(service, finished[0]), "MISSING");
  EXPECT_EQ(stateOf(service, finished[1]), "EXITED");
}


// Commands without a world are bounded: just under the bound one more starts, at it the next is
// refused with the bound and what to do, and once one has ended another starts again.
TEST(TerminalServiceTest, CommandsWithoutAWorldAreBoundedAndPastTheBoundRefusedWithATextSayingSo) {
  ASSERT_EQ(TerminalService::kWithoutWorldAtOnce, 256u);
  TerminalService service;
  service.setWithoutWorldAtOnce(3);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(service.start(shell("exec sleep 600", 900000), "", "sleep", ""));
  try {
    service.start(shell("true"), "", "one too many", "");
    FAIL() << "started past the bound";
  } catch (const CommandRefused& refused) {
    EXPECT_STREQ(refused.what(),
                 "不在隔离环境中运行的命令同时最多 3 个，现已达到上限，本命令未运行。请等其中一些结束（wait_command），"
                 "或结束不再需要的（kill_command），然后再试");
  }
  EXPECT_EQ(service.list().size(), 3u);
  ASSERT_TRUE(service.kill(ids[0], ""));
  ASSERT_TRUE(service.wait(ids[0], test::kHangLimitMs, {}, ""));
  const std::string next = service.start(shell("true"), "", "true", "");
  EXPECT_TRUE(service.wait(next, test::kHangLimitMs, {}, ""));
  EXPECT_EQ(stateOf(service, next), "EXITED");
}

// Results nobody reads are bounded by bytes and by records: the oldest lose their output first,
// then their record, and a later read is told which, never a bare "unknown"; a caller of
// another task still learns nothing of them.
TEST(TerminalServiceTest, UnreadResultsAreBoundedOldestFirstAndAReadSaysWhatWasDropped) {
  TerminalService service;
  service.setFinishedBounds(5, 3000);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(service.start(shell("printf '%01000d' " + std::to_string(i)), "", "print", "task_a"));
    ASSERT_TRUE(service.wait(ids.back(), test::kHangLimitMs, {}, ""));
  }
  EXPECT_EQ(service.list().size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(service.snapshot(ids[i], 0, "task_a"),
              json({{"error", "命令 " + ids[i] +
                                  " 已结束，但其结果长时间未被读取，已被清除：已结束的命令最多保留 5 条，最早结束的先清除"}}))
        << i;
    EXPECT_EQ(service.snapshot(ids[i], 0, "task_b"), json({{"error", "未知的 commandId：" + ids[i]}})) << i;
  }
  for (int i = 3; i < 5; ++i) {
    const json cut = service.snapshot(ids[i], 0, "task_a");
    EXPECT_EQ(cut["state"], "EXITED") << i;
    EXPECT_EQ(cut["stdout"], "") << i;
    EXPECT_EQ(cut["truncated"], true) << i;
    EXPECT_EQ(cut["outputDropped"],
              "本命令结束后，其输出（1000 字节）长时间未被读取，为限制内存已被丢弃：所有已结束命令的输出合计最多保留 "
              "3000 字节，最早结束的先丢弃")
        << i;
  }
  for (int i = 5; i < 8; ++i) {
    const json whole = service.snapshot(ids[i], 0, "task_a");
    EXPECT_EQ(whole["stdout"].get<std::string>().size(), 1000u) << i;
    EXPECT_FALSE(whole.contains("outputDropped")) << i;
  }
}
}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Worlds running at once are bounded: past the bound a world command waits its turn on no
// thread of its own, past the waiting room it is refused, and a command without a world is never
// held; one that waits can be ended before it ever runs.
TEST(TerminalWorlds, PastTheBoundAWorldWaitsItsTurnOrIsRefusedAndACommandWithoutOneIsNeverHeld) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  test::TempDir dir;
  WorldSlots worlds(1);
  TerminalService service(worlds);
  service.setWorldsWaiting(24);
  const auto world = [&](const std::string& command) {
    ProcessOptions options = shell(command);
    options.sandbox = resolveSandbox(SandboxProfile::READ_ONLY, dir.path());
    return options;
  };
  const std::string first = service.start(world("sleep 30"), "ws", "first", "");
  ASSERT_TRUE(test::eventually([&] { return !service.snapshot(first, 0, "").contains("waiting"); }));
  const std::string second = service.start(world("echo second"), "ws", "second", "");
  const json waiting = service.snapshot(second, 0, "");
  EXPECT_EQ(waiting["state"], "RUNNING");
  EXPECT_TRUE(waiting.contains("waiting")) << waiting.dump();

  // The waiting room fills without a thread more.
  const int threads = test::threadCount();
  std::vector<std::string> queued;
  for (int i = 0; i < 23; ++i) queued.push_back(service.start(world("echo queued"), "ws", "queued", "task-q"));
  EXPECT_EQ(test::threadCount(), threads);
  try {
    service.start(world("echo refused"), "ws", "refused", "");
    ADD_FAILURE() << "a world past the waiting room was started";
  } catch (const CommandRefused& refused) {
    EXPECT_NE(std::string(refused.what()).find("上限 1 个，另有 24 个命令在排队"), std::string::npos) << refused.what();
  }

  // Without a world: not held, it runs and ends while the world still runs and the rest wait.
  const auto began = std::chrono::steady_clock::now();
  const std::string off = service.start(shell("echo off"), "ws", "off", "");
  ASSERT_TRUE(service.wait(off, test::kHangLimitMs, {}, ""));
  const auto offMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  RecordProperty("offCommandMsWhileWorldsWait", std::to_string(offMs));
  std::cout << "a command without a world ran in " << offMs << " ms while 24 worlds waited\n";
  EXPECT_EQ(service.snapshot(off, 0, "")["stdout"], "off\n");
  EXPECT_EQ(stateOf(service, first), "RUNNING");
  EXPECT_TRUE(service.snapshot(second, 0, "").contains("waiting"));

  // Those that wait end before they run, whoever ends them.
  EXPECT_EQ(service.killOwner("task-q"), 23);
  for (const std::string& id : queued) {
    const json ended = service.snapshot(id, 0, "");
    EXPECT_EQ(ended["state"], "KILLED") << ended.dump();
    EXPECT_EQ(ended["stdout"], "");
    EXPECT_NE(ended.value("error", "").find("排队"), std::string::npos) << ended.dump();
  }

  // The next one's turn comes when the running world ends.
  EXPECT_TRUE(service.kill(first, ""));
  ASSERT_TRUE(service.wait(second, test::kHangLimitMs, {}, ""));
  const json ran = service.snapshot(second, 0, "");
  EXPECT_EQ(ran["state"], "EXITED") << ran.dump();
  EXPECT_EQ(ran["stdout"], "second\n");
  EXPECT_FALSE(ran.contains("waiting"));

  // A stop ends what still waits.
  service.start(world("sleep 30"), "ws", "holds", "");
  const std::string last = service.start(world("echo last"), "ws", "last", "");
  service.shutdown();
  EXPECT_EQ(stateOf(service, last), "KILLED");
}

// Slots come back from everywhere at once: two services share a pool of two while another
// taker grabs and gives back slots without pause. Every queued command still gets its turn and
// runs, and every slot is back at the end.
TEST(TerminalWorlds, NoTurnIsLostWhenSlotsComeBackFromEverywhereAtOnce) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  test::TempDir dir;
  WorldSlots pool(2);
  TerminalService first(pool);
  TerminalService second(pool);
  std::atomic<bool> done{false};
  std::jthread taker([&] {
    while (!done.load()) {
      if (WorldSlots::Held slot = pool.tryTake()) std::this_thread::yield();
    }
  });
  std::vector<std::pair<TerminalService*, std::string>> started;
  for (int i = 0; i < 24; ++i) {
    ProcessOptions options = shell("echo " + std::to_string(i));
    options.sandbox = resolveSandbox(SandboxProfile::READ_ONLY, dir.path());
    TerminalService& service = i % 2 ? first : second;
    started.emplace_back(&service, service.start(options, "ws", "turn", ""));
  }
  for (std::size_t i = 0; i < started.size(); ++i) {
    auto& [service, id] = started[i];
    ASSERT_TRUE(service->wait(id, test::kHangLimitMs, {}, "")) << i;
    const json ran = service->snapshot(id, 0, "");
    EXPECT_EQ(ran["state"], "EXITED") << ran.dump();
    EXPECT_EQ(ran["stdout"], std::to_string(i) + "\n");
  }
  done = true;
  taker.join();
  EXPECT_EQ(pool.taken(), 0u);
}

}  // namespace
}  // namespace qm
