#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include <atomic>
#include <iostream>

#include "checkpoint_fixture.h"
#include "support/eventually.h"
#include "platform/confined_fs.h"

extern char** environ;

namespace qm {
namespace {

using json = nlohmann::json;
using test::CheckpointFixture;
using test::treeState;
namespace fs = std::filesystem;

class Restore : public CheckpointFixture {
 protected:
  void baseline() {
    put("a.txt", "alpha\n");
    put("keep.txt", "kept");
    put("dir/b.txt", "beta");
    put("dir/deep/c.txt", "gamma");
    put("gone/d.txt", "delta");
    put("spot", "a file that becomes a directory");
  }
  // Every way a tree can differ from its snapshot, at once.
  void changeEverything() {
    put("a.txt", "edited");
    fs::remove_all(wsDir / "gone");
    put("new/inner/n.txt", "new file in new folders");
    put("dir/extra.txt", "added beside");
    fs::remove(wsDir / "spot");
    put("spot/inside.txt", "new file where a file was");
    fs::remove_all(wsDir / "dir/deep");
    put("dir/deep", "a file where a folder was");
  }
  // Rebuilds the tree from a treeState record.
  void rebuild(const std::map<std::string, std::string>& state) {
    emptyWorkspace();
    for (const auto& [path, what] : state) {
      if (what == "dir") fs::create_directories(wsDir / path);
      if (what.rfind("file:", 0) == 0) put(path, what.substr(5));
    }
  }
  std::map<std::string, std::string> keptFiles() {
    std::map<std::string, std::string> kept;
    for (auto& e : fs::directory_iterator(wsDir)) {
      if (e.path().filename().string().rfind("vodevuva-restore-kept-", 0) != 0) continue;
      for (const auto& [path, what] : treeState(e.path())) {
        if (what != "dir") kept[path] = what;
      }
    }
    return kept;
  }
  bool leftovers() {
    for (auto& e : fs::directory_iterator(wsDir)) {
      if (e.path().filename().string().rfind(".vodevuva-restore-", 0) == 0) return true;
    }
    for (auto& e : fs::directory_iterator(dataDir / "checkpoints")) {
      if (e.path().filename().string().rfind("restore-", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(Restore, EditsDeletionsAndAdditionsGoBack) {
  baseline();
  const auto before = treeState(wsDir);
  const std::string id = take();
  changeEverything();
  ASSERT_NE(treeState(wsDir), before);

  const json result = service->restore(workspace, id);
  EXPECT_EQ(result, (json{{"checkpoint", id}, {"deletedFiles", 4}, {"restoredFiles", 4}, {"verified", true}}));
  EXPECT_EQ(treeState(wsDir), before);
  EXPECT_FALSE(leftovers());
  // The same snapshot again: nothing to do.
  EXPECT_EQ(service->restore(workspace, id),
            (json{{"checkpoint", id}, {"deletedFiles", 0}, {"restoredFiles", 0}, {"verified", true}}));
  // And the workspace root stays even when everything in it goes.
  emptyWorkspace();
  const std::string empty = take();
  put("x/y.txt", "y");
  EXPECT_EQ(service->restore(workspace, empty)["deletedFiles"], 1);
  EXPECT_TRUE(fs::is_directory(wsDir));
  EXPECT_TRUE(fs::is_empty(wsDir));
}

TEST_F(Restore, KeepsTheModeOfARewrittenFile) {
  put("run.sh", "#!/bin/sh\n");
  fs::permissions(wsDir / "run.sh", fs::perms(0751));
  const std::string id = take();
  put("run.sh", "changed");
  ASSERT_TRUE(service->restore(workspace, id)["verified"]);
  EXPECT_EQ(test::fileMode(wsDir / "run.sh") & 0777, 0751u);
}

// The snapshot's permission bits come back, with the content or alone; a snapshot that recorded
// none leaves the mode the file has.
TEST_F(Restore, PutsBackTheModeTheSnapshotRecorded) {
  put("run.sh", "#!/bin/sh\n");
  put("data.txt", "data");
  fs::permissions(wsDir / "run.sh", fs::perms(0755));
  fs::permissions(wsDir / "data.txt", fs::perms(0640));
  const std::string id = take();
  fs::permissions(wsDir / "run.sh", fs::perms(0644));  // the exec bit lost, content as it was
  put("data.txt", "changed");
  fs::permissions(wsDir / "data.txt", fs::perms(0600));
  json result = service->restore(workspace, id);
  EXPECT_EQ(result["verified"], true) << result.dump();
  EXPECT_EQ(result["restoredFiles"], 2);
  EXPECT_EQ(test::fileMode(wsDir / "run.sh") & 0777, 0755u);
  EXPECT_EQ(test::fileMode(wsDir / "data.txt") & 0777, 0640u);
  EXPECT_EQ(test::readFile(wsDir / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(test::readFile(wsDir / "data.txt"), "data");

  // A manifest written before modes were recorded.
  json manifest = manifestOf(id);
  for (json& entry : manifest["files"]) entry.erase("mode");
  test::writeFile(dataDir / "checkpoints" / id / "manifest.json", manifest.dump());
  put("data.txt", "changed again");
  fs::permissions(wsDir / "data.txt", fs::perms(0604));
  fs::permissions(wsDir / "run.sh", fs::perms(0700));
  result = service->restore(workspace, id);
  EXPECT_EQ(result["restoredFiles"], 1) << result.dump();
  EXPECT_EQ(test::readFile(wsDir / "data.txt"), "data");
  EXPECT_EQ(test::fileMode(wsDir / "data.txt") & 0777, 0604u);
  EXPECT_EQ(test::fileMode(wsDir / "run.sh") & 0777, 0700u);
}

class RestoreRefusals : public CheckpointFixture {
 protected:
  RestoreRefusals() : CheckpointFixture(CheckpointService::Limits{4, 8, 1000, 8}) {}
};

TEST_F(RestoreRefusals, EachLeavesTheTreeAsItWas) {
  put("a", "1");
  put("big", "more than eight bytes");
  const std::string id = take();
  Workspace other = workspace;
  other.id = "ws_other001";
  const std::string foreign = service->create(other, "", CheckpointKind::USER)["checkpoint"];

  // A hand-edited manifest whose path leads out of the workspace.
  const std::string escaping = take();
  const fs::path file = dataDir / "checkpoints" / escaping / "manifest.json";
  json edited = json::parse(test::readFile(file));
  edited["files"][0]["path"] = "../outside";
  test::writeFile(file, edited.dump());

  put("b", "2");
  put("big", "changed, and never captured");
  const auto before = treeState(wsDir);
  struct Case {
    std::string id;
    json expected;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"nope", json{{"error", "无效的 checkpoint id"}}, nullptr},
      {"ck_missing00", json{{"error", "checkpoint 不存在或已被清理：ck_missing00"}}, nullptr},
      {foreign, json{{"error", "checkpoint 不属于该 workspace"}}, nullptr},
      {escaping, json{{"error", "checkpoint 清单损坏：" + escaping}}, nullptr},
      {id,
       json{{"error", "以下文件的快照内容未被捕获（超预算），无法恢复；整体拒绝以避免部分恢复。"},
            {"unrestorable", {"big"}}},
       nullptr},
      {id, json{{"error", "当前工作区文件数超过上限，拒绝恢复以避免遗漏新增文件。"}},
       [&] { put("c", "3"), put("d", "4"); }},
  };
  for (const auto& c : cases) {
    if (c.setUp) c.setUp();
    const auto state = treeState(wsDir);
    EXPECT_EQ(service->restore(workspace, c.id), c.expected) << c.id;
    EXPECT_EQ(treeState(wsDir), state) << c.id;
  }
  (void)before;
}

TEST_F(RestoreRefusals, ClippedSnapshotAndUnrestorableListOfFive) {
  for (const char* name : {"1", "2", "3", "4", "5"}) put(name, "x");
  const std::string clipped = take();
  EXPECT_EQ(service->restore(workspace, clipped),
            (json{{"error", "该 checkpoint 建立时文件数超上限，快照不完整，拒绝恢复。"}}));

  CheckpointService small(dataDir, CheckpointService::Limits{100, 1, 1000, 8});
  emptyWorkspace();
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) put(name, "two");
  const std::string id = small.create(workspace, "", CheckpointKind::USER)["checkpoint"];
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) put(name, "changed");
  const auto state = treeState(wsDir);
  const json refused = small.restore(workspace, id);
  EXPECT_EQ(refused["unrestorable"], (json{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(treeState(wsDir), state);
}

// A failure at any change of the writing phase leaves the tree exactly as it was before.
TEST_F(Restore, AFailureAtAnyStepUndoesEverything) {
  baseline();
  const std::string id = take();
  changeEverything();
  const auto changed = treeState(wsDir);
  int steps = 0;
  service->setRestoreFault([&](int step) {
    steps = std::max(steps, step);
    return CheckpointService::Fault::NONE;
  });
  ASSERT_TRUE(service->restore(workspace, id)["verified"]);
  ASSERT_GT(steps, 8);
  for (int failAt = 1; failAt <= steps; ++failAt) {
    emptyWorkspace();
    for (const auto& [path, what] : changed) {
      if (what == "dir") fs::create_directories(wsDir / path);
      if (what.rfind("file:", 0) == 0) test::writeFile(wsDir / path, what.substr(5));
    }
    ASSERT_EQ(treeState(wsDir), changed);
    service->setRestoreFault([failAt](int step) {
      return step == failAt ? CheckpointService::Fault::FAIL : CheckpointService::Fault::NONE;
    });
    const json result = service->restore(workspace, id);
    EXPECT_EQ(result["error"], "恢复失败，已撤销本次恢复的全部改动，工作区保持恢复前的状态；请检查 failedPaths。")
        << failAt;
    EXPECT_EQ(result["verified"], false);
    EXPECT_FALSE(result.contains("partial"));
    EXPECT_EQ(treeState(wsDir), changed) << "failed at step " << failAt;
    EXPECT_FALSE(leftovers()) << failAt;
  }
}

// A crash in the middle is undone at the next start from the journal.
TEST_F(Restore, RecoveryUndoesAnInterruptedRestore) {
  baseline();
  const std::string id = take();
  changeEverything();
  const auto changed = treeState(wsDir);
  for (int crashAt : {1, 3, 6, 9}) {
    service->setRestoreFault([crashAt](int step) {
      return step == crashAt ? CheckpointService::Fault::CRASH : CheckpointService::Fault::NONE;
    });
    EXPECT_TRUE(service->restore(workspace, id).contains("error"));
    EXPECT_TRUE(leftovers());
    CheckpointService next(dataDir);
    const auto lines = next.recover();
    ASSERT_EQ(lines.size(), 1u) << crashAt;
    EXPECT_NE(lines[0].find("undone"), std::string::npos) << lines[0];
    EXPECT_EQ(treeState(wsDir), changed) << "crashed at step " << crashAt;
    EXPECT_FALSE(leftovers());
  }
}

// Until the start's recovery has run, no checkpoint is taken, put back or compared in a workspace
// an interrupted restore left half done: each waits for it, past its wait is refused with a text,
// and the stop ends the wait.
TEST_F(Restore, NothingIsTakenOrPutBackBeforeTheStartsRecovery) {
  baseline();
  const auto before = treeState(wsDir);
  const std::string id = take();
  changeEverything();
  service->setRestoreFault([](int step) { return step == 3 ? CheckpointService::Fault::CRASH : CheckpointService::Fault::NONE; });
  EXPECT_TRUE(service->restore(workspace, id).contains("error"));
  service.reset();
  const auto half = treeState(wsDir);
  const std::string recovering(CheckpointService::kRecoveringText);
  // A service of a start whose recovery has not run yet.
  auto held = [&](std::chrono::milliseconds wait) {
    CheckpointService::Limits limits;
    limits.recoveryWait = wait;
    auto made = std::make_unique<CheckpointService>(dataDir, limits);
    made->holdUntilRecovered();
    return made;
  };
  {
    const auto at = held(std::chrono::milliseconds(0));
    EXPECT_EQ(at->restore(workspace, id).value("error", ""), recovering);
    EXPECT_EQ(at->create(workspace, "t", CheckpointKind::USER).value("error", ""), recovering);
    EXPECT_EQ(at->diff(workspace, id).value("error", ""), recovering);
    EXPECT_EQ(treeState(wsDir), half);
  }
  // A restore asked meanwhile waits, and then ends by the recovery (it runs after it) or the stop.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "recovered");
    const auto at = held(test::kHangLimit);
    json restored;
    std::thread asked([&] { restored = at->restore(workspace, id); });
    std::vector<std::string> lines;
    if (stopped) at->stop();
    else lines = at->recover();
    asked.join();
    if (stopped) {
      EXPECT_EQ(restored.value("error", ""), std::string(CheckpointService::kStoppedBeforeRestoreText));
      EXPECT_EQ(at->diff(workspace, id).value("error", ""), std::string(CheckpointService::kStoppedBeforeReportText));
      EXPECT_EQ(at->create(workspace, "t", CheckpointKind::USER).value("error", ""),
                std::string(CheckpointService::kStoppedText));
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("undone"), std::string::npos) << lines[0];
    EXPECT_TRUE(restored.value("verified", false)) << restored.dump();
    EXPECT_EQ(treeState(wsDir), before) << "the restore ran once the interrupted one was undone";
  }
}

// A writer that rewrites files while a restore runs defeats its undo in part. What the writer
// wrote, and what the user changes after, stands, at once and after any number of restarts; the
// old versions that could not go back are kept where the user can find them.
TEST_F(Restore, WhatOthersWroteDuringAndAfterARestoreStands) {
  for (const CheckpointService::Fault fault : {CheckpointService::Fault::FAIL, CheckpointService::Fault::CRASH}) {
    SCOPED_TRACE(fault == CheckpointService::Fault::FAIL ? "failed" : "crashed");
    fs::remove_all(dir / "data");
    rebuild({{"a.txt", "file:snap a"}, {"b.txt", "file:snap b"}, {"c.txt", "file:snap c"}});
    service = std::make_unique<CheckpointService>(dataDir);
    const std::string id = take();
    rebuild({{"a.txt", "file:live a"}, {"b.txt", "file:live b"}, {"c.txt", "file:live c"}, {"n.txt", "file:new"}});
    // n.txt goes aside first, then each file goes aside and its snapshot takes its place. Before
    // c.txt's turn a writer replaces a.txt and rewrites b.txt in place; then the restore stops.
    service->setRestoreFault([&](int step) {
      if (step != 6) return CheckpointService::Fault::NONE;
      EXPECT_EQ(test::readFile(wsDir / "b.txt"), "snap b");
      put("a.txt.new", "writer a");
      fs::rename(wsDir / "a.txt.new", wsDir / "a.txt");
      const int fd = ::open((wsDir / "b.txt").c_str(), O_WRONLY | O_TRUNC);
      EXPECT_EQ(::write(fd, "writer b", 8), 8);
      ::close(fd);
      return fault;
    });
    const json result = service->restore(workspace, id);
    if (fault == CheckpointService::Fault::FAIL) {
      EXPECT_EQ(result["partial"], true) << result.dump();
      EXPECT_EQ(result["error"], "部分文件恢复失败，工作区可能处于中间状态；请检查 failedPaths。");
      EXPECT_EQ(result["failedPaths"], json::array({"c.txt"}));
      EXPECT_FALSE(leftovers());
    } else {
      EXPECT_TRUE(leftovers());
    }
    // The user deletes one file the writer wrote and edits the other.
    fs::remove(wsDir / "a.txt");
    put("b.txt", "user b");
    const auto expected = std::map<std::string, std::string>{
        {"b.txt", "file:user b"}, {"c.txt", "file:live c"}, {"n.txt", "file:new"}};
    for (int start = 1; start <= 2; ++start) {
      CheckpointService next(dataDir);
      const auto lines = next.recover();
      if (start == 1 && fault == CheckpointService::Fault::CRASH) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("kept the old versions of 2 file(s)"), std::string::npos) << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << lines.front();
      }
      auto state = treeState(wsDir);
      std::erase_if(state, [](const auto& item) { return item.first.rfind("vodevuva-restore-kept-", 0) == 0; });
      EXPECT_EQ(state, expected) << "start " << start;
      EXPECT_EQ(keptFiles(), (std::map<std::string, std::string>{{"a.txt", "file:live a"}, {"b.txt", "file:live b"}}));
      EXPECT_FALSE(leftovers());
    }
    for (auto& e : fs::directory_iterator(wsDir)) {
      if (e.path().filename().string().rfind("vodevuva-restore-kept-", 0) == 0) fs::remove_all(e.path());
    }
  }
}

// What a crash leaves before the first change: the journal names the staging folder (made or not,
// filled or not) or is cut short in its first line. One start clears it; a damaged journal is
// reported once and set aside.
TEST_F(Restore, RecoveryClearsWhatACrashLeftBeforeTheFirstChange) {
  put("a.txt", "a");
  take();
  const auto tree = treeState(wsDir);
  const std::string header =
      json{{"checkpoint", "ck_0000000000"}, {"root", wsDir.string()}, {"staging", ".vodevuva-restore-0123456789"}}.dump();
  const struct {
    std::string journal;
    bool staged;
    std::string line;
  } rows[] = {
      {header + "\n", true, "has been undone"},
      {header + "\n", false, "has been undone"},
      {header.substr(0, 20), false, ""},
      {"{\"root\":\"\"}\n", false, "is unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.journal);
    test::writeFile(dataDir / "checkpoints" / "restore-0123456789.journal", row.journal);
    if (row.staged) put(".vodevuva-restore-0123456789/s0", "staged");
    const auto lines = CheckpointService(dataDir).recover({workspace});
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
    }
    EXPECT_EQ(treeState(wsDir), tree);
    EXPECT_FALSE(fs::exists(dataDir / "checkpoints" / "restore-0123456789.journal"));
    EXPECT_TRUE(CheckpointService(dataDir).recover().empty());
  }
  EXPECT_TRUE(fs::exists(dataDir / "checkpoints" / "restore-0123456789.journal.damaged"));
}

// A journal of an older release names its folder by path only. It is replayed only in a
// registered root that path still leads to; otherwise nothing anywhere is touched and the
// journal is kept aside.
TEST_F(Restore, AnOlderJournalIsReplayedOnlyInTheRegisteredRoot) {
  put("a.txt", "a");
  take();
  const fs::path outside = dir / "outside";
  const fs::path moved = dir / "ws.real";
  const std::string header =
      json{{"checkpoint", "ck_0000000000"}, {"root", wsDir.string()}, {"staging", ".vodevuva-restore-0123456789"}}.dump();
  const fs::path journal = dataDir / "checkpoints" / "restore-0123456789.journal";
  const struct {
    std::string name;
    bool registered;
    bool swapped;  // the root renamed away and a link to a folder outside put at its name
  } rows[] = {
      {"registered, same folder", true, false},
      {"not registered", false, false},
      {"registered, root swapped for a link", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(outside);
    fs::create_directories(outside / ".vodevuva-restore-0123456789");
    test::writeFile(outside / ".vodevuva-restore-0123456789/s0", "outside's own");
    test::writeFile(outside / "b.txt", "outside's own");
    fs::remove(journal.string() + ".elsewhere");
    put(".vodevuva-restore-0123456789/s0", "staged");
    if (row.swapped) {
      fs::rename(wsDir, moved);
      fs::create_directory_symlink(outside, wsDir);
    }
    const auto before = treeState(outside);
    test::writeFile(journal, header + "\n");
    std::vector<Workspace> registered;
    if (row.registered) registered.push_back(workspace);
    const auto lines = CheckpointService(dataDir).recover(registered);
    ASSERT_EQ(lines.size(), 1u);
    const bool replayed = row.registered && !row.swapped;
    EXPECT_NE(lines[0].find(replayed ? "has been undone" : "no longer the folder"), std::string::npos) << lines[0];
    EXPECT_EQ(treeState(outside), before);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(fs::exists(journal.string() + ".elsewhere"), !replayed);
    if (row.swapped) {
      fs::remove(wsDir);
      fs::rename(moved, wsDir);
    }
    EXPECT_EQ(fs::exists(wsDir / ".vodevuva-restore-0123456789"), !replayed);
    fs::remove_all(wsDir / ".vodevuva-restore-0123456789");
  }
}

namespace {

// The restore driver, started with its standard output on a pipe.
struct Driver {
  pid_t pid = -1;
  int out = -1;

  explicit Driver(std::vector<std::string> args) {
    args.insert(args.begin(), QM_RESTORE_DRIVER);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Driver() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (out >= 0) ::close(out);
  }
  std::string line() {
    std::string text;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// The paths where `state` differs from `want`, one a line.
std::string differences(const std::map<std::string, std::string>& state, const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [path, what] : state) {
    const auto it = want.find(path);
    if (it == want.end()) out += "  " + path + ": not expected (" + what.substr(0, 40) + ")\n";
    else if (it->second != what) out += "  " + path + ": " + what.substr(0, 40) + " instead of " + it->second.substr(0, 40) + "\n";
  }
  for (const auto& [path, what] : want)
    if (!state.count(path)) out += "  " + path + ": missing\n";
  return out;
}

}  // namespace

// The real program's restore killed at random points: after the next start the tree is the old
// one or the snapshot's, with nothing of the restore left in it or in the store, and a later
// checkpoint holds none of the core's temporaries.
TEST_F(Restore, KilledAtRandomPointsLeavesTheOldTreeOrTheSnapshot) {
  baseline();
  // Enough content that staging and renaming take a while.
  for (int i = 0; i < 60; ++i) put("bulk/f" + std::to_string(i) + ".txt", std::string(4000, static_cast<char>('a' + i % 26)));
  const auto snapshot = treeState(wsDir);
  const std::string id = take();
  changeEverything();
  for (int i = 0; i < 60; i += 2) put("bulk/f" + std::to_string(i) + ".txt", "changed " + std::to_string(i));
  for (int i = 0; i < 20; ++i) put("more/g" + std::to_string(i) + ".txt", "added");
  const auto changed = treeState(wsDir);

  // A whole run of the driver, to know how long a restore takes and how many changes it makes.
  auto began = std::chrono::steady_clock::now();
  int steps = 0;
  {
    Driver full({dataDir.string(), wsDir.string(), workspace.id, id});
    ASSERT_EQ(full.line(), "restoring");
    began = std::chrono::steady_clock::now();
    EXPECT_NE(full.line().find("\"verified\":true"), std::string::npos);
    const std::string counted = full.line();
    ASSERT_EQ(counted.rfind("steps ", 0), 0u) << counted;
    steps = std::stoi(counted.substr(6));
    EXPECT_EQ(full.wait(), 0);
  }
  const auto length = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(treeState(wsDir), snapshot);
  ASSERT_GT(steps, 20);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  struct Kill {
    int step;  // 0: at a random time instead
    double fraction;
  };
  std::vector<Kill> kills;
  for (int i = 0; i < 3; ++i) kills.push_back({std::uniform_int_distribution<int>(1, steps)(random), 0});
  for (int i = 0; i < 4; ++i) kills.push_back({0, std::uniform_real_distribution<double>(0.0, 1.0)(random)});
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.step ? "step " + std::to_string(kill.step) : "at " + std::to_string(kill.fraction));
    rebuild(changed);
    std::vector<std::string> args{dataDir.string(), wsDir.string(), workspace.id, id};
    if (kill.step) args.push_back(std::to_string(kill.step));
    Driver driver(args);
    ASSERT_EQ(driver.line(), "restoring");
    if (!kill.step) {
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(length * kill.fraction));
      ::kill(driver.pid, SIGKILL);
    }
    const int status = driver.wait();
    if (kill.step) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    // Whatever the kill left, the walk of a checkpoint never lists it.
    for (const WalkedFile& file : walkWorkspace(pf::StrictTree(wsDir), dataDir / "checkpoints", 5000).files)
      EXPECT_EQ(file.path.find(".vodevuva-"), std::string::npos) << file.path;
    CheckpointService next(dataDir);
    std::string recovered;
    for (const std::string& line : next.recover()) recovered += line + "\n";
    const auto state = treeState(wsDir);
    EXPECT_TRUE(state == changed || state == snapshot)
        << "against the changed tree:\n" << differences(state, changed) << "against the snapshot:\n"
        << differences(state, snapshot) << "recovery:\n" << recovered;
    EXPECT_FALSE(leftovers());
    EXPECT_TRUE(CheckpointService(dataDir).recover().empty());
  }

  // Names shaped like the core's temporaries that no record of the core names are the user's.
  put("dir/.vodevuva-write-0123456789abcdef.tmp", "a file of the user's");
  put(".vodevuva-restore-abcdefghij/s0", "a folder of the user's");
  const json manifest = manifestOf(take());
  std::set<std::string> paths;
  for (const json& entry : manifest["files"]) paths.insert(entry["path"].get<std::string>());
  EXPECT_TRUE(paths.count("dir/.vodevuva-write-0123456789abcdef.tmp"));
  EXPECT_TRUE(paths.count(".vodevuva-restore-abcdefghij/s0"));
  EXPECT_TRUE(paths.count("dir/b.txt"));
}

// Links swapped in after the snapshot carry no write and no deletion outside the workspace.
TEST_F(Restore, NeverWritesThroughALink) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  test::writeFile(outside / "f.txt", "outside file");
  test::writeFile(outside / "g.txt", "outside g");
  put("d/f.txt", "inside");
  put("g.txt", "inside g");
  const std::string id = take();
  fs::remove_all(wsDir / "d");
  fs::create_directory_symlink(outside, wsDir / "d");
  fs::remove(wsDir / "g.txt");
  fs::create_symlink(outside / "g.txt", wsDir / "g.txt");

  const json result = service->restore(workspace, id);
  EXPECT_EQ(result["verified"], true) << result.dump();
  EXPECT_EQ(test::readFile(outside / "f.txt"), "outside file");
  EXPECT_EQ(test::readFile(outside / "g.txt"), "outside g");
  EXPECT_FALSE(fs::is_symlink(wsDir / "d"));
  EXPECT_EQ(test::readFile(wsDir / "d/f.txt"), "inside");
  EXPECT_FALSE(fs::is_symlink(wsDir / "g.txt"));
  EXPECT_EQ(test::readFile(wsDir / "g.txt"), "inside g");
}

// A restore says verified exactly when the tree then matches the snapshot: what it leaves
// standing is listed, and the user's entries shaped like the core's temporaries are content.
TEST_F(Restore, VerifiedOnlyWhenTheTreeMatchesTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool verified;
    std::vector<std::string> leftInPlace;
    std::vector<std::string> notRestored;
  };
  const std::vector<Case> cases = {
      {"link added", [](const fs::path& ws) { fs::create_symlink("a.txt", ws / "link"); }, false, {"link"}, {}},
      {"link retargeted",
       [](const fs::path& ws) {
         fs::remove(ws / "old-link");
         fs::create_symlink("dir", ws / "old-link");
       },
       false, {"old-link"}, {"old-link"}},
      {"link removed", [](const fs::path& ws) { fs::remove(ws / "old-link"); }, false, {}, {"old-link"}},
      {"name not UTF-8 added", [](const fs::path& ws) { test::writeFile(ws / "bad\xff.txt", "x"); }, false,
       {"bad\xef\xbf\xbd.txt"}, {}},
      {"FIFO added", [](const fs::path& ws) { ::mkfifo((ws / "pipe").c_str(), 0600); }, false, {"pipe"}, {}},
      {"a write temporary's name", [](const fs::path& ws) { test::writeFile(ws / "dir/.vodevuva-write-0123456789abcdef.tmp", "u"); },
       true, {}, {}},
      {"a staging folder's name",
       [](const fs::path& ws) {
         fs::create_directories(ws / ".vodevuva-restore-abcdefghij");
         test::writeFile(ws / ".vodevuva-restore-abcdefghij/s0", "u");
       },
       true, {}, {}},
      {"nothing but an edit", [](const fs::path&) {}, true, {}, {}},
      // Folders are part of the snapshot: empty ones and their modes come back.
      {"an empty folder deleted", [](const fs::path& ws) { fs::remove(ws / "empty"); }, true, {}, {}},
      {"a file added into an empty folder", [](const fs::path& ws) { test::writeFile(ws / "empty/new.txt", "n"); },
       true, {}, {}},
      {"a folder's mode changed", [](const fs::path& ws) { fs::permissions(ws / "dir", fs::perms(0700)); }, true, {}, {}},
      {"an empty folder deleted and its mode lost",
       [](const fs::path& ws) {
         fs::remove(ws / "empty");
         fs::create_directories(ws / "empty");
       },
       true, {}, {}},
      // ... and folders made since go once emptied, so they do not stand in the way of verified.
      {"an empty folder added", [](const fs::path& ws) { fs::create_directories(ws / "added/inner"); }, true, {}, {}},
      {"a folder added with a file",
       [](const fs::path& ws) { test::writeFile(ws / "added/deeper/new.txt", "n"); }, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyWorkspace();
    fs::remove_all(dataDir);
    service = std::make_unique<CheckpointService>(dataDir, limits_);
    put("a.txt", "alpha");
    put("dir/b.txt", "beta");
    fs::create_symlink("a.txt", wsDir / "old-link");
    fs::create_directories(wsDir / "empty");
    fs::permissions(wsDir / "empty", fs::perms(0750));
    const unsigned dirMode = test::fileMode(wsDir / "dir") & 0777;
    const auto snapshot = treeState(wsDir);
    const std::string id = take();
    put("a.txt", "edited");
    c.change(wsDir);
    const json result = service->restore(workspace, id);
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result["verified"], c.verified) << result.dump();
    EXPECT_EQ(result["verified"], treeState(wsDir) == snapshot) << result.dump();
    EXPECT_EQ(result.value("leftInPlace", json::array()), json(c.leftInPlace)) << result.dump();
    EXPECT_EQ(result.value("notRestored", json::array()), json(c.notRestored)) << result.dump();
    EXPECT_EQ(test::readFile(wsDir / "a.txt"), "alpha");
    EXPECT_EQ(test::fileMode(wsDir / "dir") & 0777, dirMode);
    EXPECT_EQ(test::fileMode(wsDir / "empty") & 0777, 0750u);
  }
}

// A writer swaps a subfolder for a link and back (moving the folder out of the workspace and
// back, as a command running beside the restore may) while restores run. Every answer is whole
// (no error, verified, nothing left out) or an error that says what stood in the way; none is a
// success that is not whole, and none leaves the tree half restored.
TEST_F(Restore, ARestoreRacingAFolderSwappedForALinkIsWholeOrAnError) {
  put("sw/a.txt", "snap a");
  put("sw/deep/b.txt", "snap b");
  put("top.txt", "snap top");
  const auto snapshot = treeState(wsDir);
  const std::string id = take();
  const fs::path away = dir / "away";  // on the same file system, outside the workspace
  int whole = 0;
  int errors = 0;
  int keptBeside = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ec;
    fs::remove_all(away, ec);
    emptyWorkspace();
    put("sw/a.txt", "edited a");
    put("sw/deep/b.txt", "snap b");
    put("sw/new.txt", "added");
    put("top.txt", "edited top");
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread writer([&] {
      const fs::path sw = wsDir / "sw";
      while (!done.load()) {
        // Out and a link in its place; then back. A step the restore's own change refuses is
        // simply tried again in the next round.
        if (::rename(sw.c_str(), away.c_str()) == 0) {
          ::symlink(away.c_str(), sw.c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (::unlink(sw.c_str()) == 0 || errno == ENOENT) ::rename(away.c_str(), sw.c_str());
        }
        swaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(test::eventually([&] { return swaps.load() >= 2; }));
    const json result = service->restore(workspace, id);
    done = true;
    writer.join();
    if (!result.contains("error")) {
      ++whole;
      EXPECT_EQ(result.value("verified", false), true) << result.dump();
      EXPECT_FALSE(result.contains("notRestored")) << result.dump();
      EXPECT_FALSE(result.contains("partial")) << result.dump();
    } else {
      // Undone; when the writer put its folder back over what the undo had to put back (its own
      // link, moved aside), that stays kept beside and the answer says so.
      ++(result.contains("partial") ? keptBeside : errors);
      EXPECT_FALSE(result.value("verified", false)) << result.dump();
      EXPECT_THAT(result["error"].get<std::string>(), ::testing::HasSubstr("工作区")) << result.dump();
    }
    EXPECT_FALSE(leftovers());
  }
  std::cout << "[ measure ] restores racing a folder swapped for a link: " << whole << " whole, " << errors
            << " undone with an error, " << keptBeside << " undone with what the writer replaced kept beside\n";
  // Once the writer is gone, the snapshot comes back whole.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(wsDir / "sw", ec))) fs::remove(wsDir / "sw");
  for (const auto& entry : fs::directory_iterator(wsDir))
    if (entry.path().filename().string().rfind("vodevuva-restore-kept-", 0) == 0) fs::remove_all(entry.path());
  const json quiet = service->restore(workspace, id);
  EXPECT_FALSE(quiet.contains("error")) << quiet.dump();
  EXPECT_EQ(treeState(wsDir), snapshot);
}

// A snapshot folder that a link holds the place of comes back as a folder, and a success is
// never said while it is not there.
TEST_F(Restore, ALinkInThePlaceOfASnapshotFolderGivesWayToIt) {
  fs::create_directories(wsDir / "sw");
  put("top.txt", "t");
  const auto snapshot = treeState(wsDir);
  const std::string id = take();
  fs::remove(wsDir / "sw");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", wsDir / "sw");
  const json result = service->restore(workspace, id);
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result.value("verified", false), true) << result.dump();
  EXPECT_EQ(treeState(wsDir), snapshot);
  EXPECT_TRUE(fs::exists(dir / "elsewhere"));
}

// The stop ends a restore between two changes and answers so; its journal stays, and the next
// start's recovery puts the tree back as it was before the restore.
TEST_F(Restore, TheStopEndsARestoreBetweenTwoChangesAndTheStartUndoesIt) {
  baseline();
  const std::string id = take();
  changeEverything();
  const auto changed = treeState(wsDir);
  for (const int stopAt : {1, 4, 8}) {
    SCOPED_TRACE("stopped before change " + std::to_string(stopAt));
    auto stopping = std::make_unique<CheckpointService>(dataDir);
    int last = 0;
    stopping->setRestoreFault([&, stopAt](int step) {
      last = step;
      if (step == stopAt) stopping->stop();  // as the core's stop does, from another thread
      return CheckpointService::Fault::NONE;
    });
    const json result = stopping->restore(workspace, id);
    EXPECT_THAT(result.value("error", ""), ::testing::StartsWith("Vodevuva 正在停止，checkpoint 恢复已中断")) << result.dump();
    EXPECT_EQ(last, stopAt) << "no change after the stop";
    EXPECT_TRUE(leftovers());
    stopping.reset();
    const auto lines = CheckpointService(dataDir).recover();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("undone"), std::string::npos) << lines[0];
    EXPECT_EQ(treeState(wsDir), changed);
    EXPECT_FALSE(leftovers());
  }
}

// A creation killed before its manifest leaves a folder nothing lists or prunes: the next start
// removes it, and only it.
TEST_F(Restore, StartUpRemovesCheckpointFoldersWithoutAManifest) {
  put("a.txt", "a");
  const std::string kept = take();
  const fs::path killed = dataDir / "checkpoints" / "ck_killed0001";
  fs::create_directories(killed / "blobs");
  test::writeFile(killed / "blobs" / "0123", "half a snapshot");
  const auto lines = CheckpointService(dataDir).recover();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(dataDir / "checkpoints" / kept / "manifest.json"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ck_killed0001"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qm
