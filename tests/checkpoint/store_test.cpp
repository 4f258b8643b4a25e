#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "checkpoint_fixture.h"
#include "checkpoint/checkpoint_store.h"
#include "foundation/sha256.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CheckpointFixture;
namespace fs = std::filesystem;

std::string sha(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

class Store : public CheckpointFixture {};

TEST_F(Store, ManifestBytesOfASmallTree) {
  put("b.txt", "B");
  put("a.txt", "A");
  put("sub/.git/config", "nested");
  put(".git/HEAD", "ref: refs/heads/main\n");
  put(".git/objects/x", "skipped");
  put("é.txt", "accent");
  fs::create_symlink(wsDir / "a.txt", wsDir / "link");
  fs::create_directory_symlink(dir.path(), wsDir / "dirlink");
  ASSERT_EQ(::mkfifo((wsDir / "pipe").c_str(), 0600), 0);

  auto created = service->create(workspace, "my label", CheckpointKind::USER);
  ASSERT_TRUE(created.contains("checkpoint")) << created.dump();
  const std::string id = created["checkpoint"];
  EXPECT_EQ(created, (json{{"checkpoint", id}, {"complete", true}, {"fileCount", 4}}));
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 3), std::string::npos);

  const std::string text = test::readFile(dataDir / "checkpoints" / id / "manifest.json");
  const json parsed = json::parse(text);
  // The links and the FIFO, by kind, path and target in hex.
  auto untracked = [](const std::string& kind, const std::string& path, const std::string& target) {
    auto hex = [](const std::string& bytes) {
      std::string out;
      for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
      return out;
    };
    return "\"" + kind + ":" + hex(path) + (target.empty() ? "" : ":" + hex(target)) + "\"";
  };
  auto entry = [&](const std::string& path, const std::string& content) {
    return "{\"captured\":true,\"mode\":" + std::to_string(test::fileMode(wsDir / path) & 0777) + ",\"path\":\"" +
           path + "\",\"sha256\":\"" + sha(content) +
           "\",\"sizeBytes\":" + std::to_string(content.size()) + "}";
  };
  auto folder = [&](const std::string& path) {
    return "{\"mode\":" + std::to_string(test::fileMode(wsDir / path) & 0777) + ",\"path\":\"" + path + "\"}";
  };
  const std::string expected =
      "{\"clipped\":false,\"complete\":true,\"createdAtMs\":" + parsed["createdAtMs"].dump() +
      ",\"createdAtNs\":" + parsed["createdAtNs"].dump() + ",\"files\":[" + entry("a.txt", "A") + "," +
      entry("b.txt", "B") + "," + entry("sub/.git/config", "nested") + "," + entry("é.txt", "accent") +
      "],\"folders\":[" + folder("sub") + "," + folder("sub/.git") + "],\"gitHead\":\"ref: refs/heads/main\",\"id\":\"" + id +
      "\",\"kind\":\"USER\",\"label\":\"my label\",\"sequence\":1,\"untracked\":[" +
      untracked("link", "dirlink", dir.path().string()) + "," + untracked("link", "link", (wsDir / "a.txt").string()) +
      "," + untracked("other", "pipe", "") + "],\"workspaceId\":\"ws_test0001\"}";
  EXPECT_EQ(text, expected);
  const std::int64_t ns = parsed["createdAtNs"], ms = parsed["createdAtMs"];
  EXPECT_LE(ns / 1000000, ms);
  for (const char* content : {"A", "B", "nested", "accent"}) {
    EXPECT_EQ(test::readFile(dataDir / "checkpoints" / id / "blobs" / sha(content)), content);
  }
}

TEST_F(Store, GitHeadIsTrimmedAndCut) {
  struct Case {
    std::string head, expected;
  };
  const Case cases[] = {{"", ""}, {"  ref: x \r\n", "ref: x"}, {std::string(300, 'h'), std::string(200, 'h')}};
  for (const auto& c : cases) {
    if (!c.head.empty()) put(".git/HEAD", c.head);
    const std::string id = take();
    EXPECT_EQ(manifestOf(id)["gitHead"], c.expected) << c.head;
  }
}

TEST_F(Store, StoreInsideTheWorkspaceIsLeftOut) {
  dataDir = wsDir / ".data";
  service = std::make_unique<CheckpointService>(dataDir);
  put("a.txt", "A");
  put(".data/workspaces.json", "[]");
  take();
  const json files = manifestOf(take())["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["path"], ".data/workspaces.json");
  EXPECT_EQ(files[1]["path"], "a.txt");
}

TEST_F(Store, AnEmptyRootIsAnEmptyCompleteSnapshotAndAMissingOneIsRefusedByName) {
  auto created = service->create(workspace, "", CheckpointKind::USER);
  EXPECT_EQ(created["complete"], true) << created.dump();
  EXPECT_EQ(created["fileCount"], 0) << created.dump();
  EXPECT_FALSE(created.contains("warning"));

  // Nothing there is not an empty workspace: snapshotting it would let a restore empty the
  // folder that is put there later.
  fs::remove_all(wsDir);
  created = service->create(workspace, "", CheckpointKind::USER);
  EXPECT_EQ(created, (json{{"error", rootGoneText(workspace)}}));
  EXPECT_NE(created["error"].get<std::string>().find(wsDir.string()), std::string::npos);
}

class Limited : public CheckpointFixture {
 protected:
  Limited() : CheckpointFixture(CheckpointService::Limits{4, 4, 10, 2}) {}
};

TEST_F(Limited, FileCountAndContentBudgets) {
  struct Case {
    std::map<std::string, std::string> files;
    bool clipped, complete;
    std::size_t fileCount;
    std::vector<std::string> captured;  // paths whose content was copied
    std::string warning;
  };
  const std::string clip = "工作区文件数超过快照上限，快照不完整；未纳入的文件无法 diff/恢复。";
  const std::string budget = "部分文件超过内容预算，只记录了指纹；这些文件改动后无法恢复。";
  const Case cases[] = {
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, false, true, 4, {"a", "b", "c", "d"}, ""},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}, true, false, 4, {}, clip},
      // Exactly the file limit is copied, one byte more is only fingerprinted.
      {{{"a", "1234"}, {"b", "12345"}}, false, false, 2, {"a"}, budget},
      // Copied in path order until the next would pass the total; a later smaller one still fits.
      {{{"a", "aaaa"}, {"b", "bbbb"}, {"c", "cccc"}, {"d", "dd"}}, false, false, 4, {"a", "b", "d"}, budget},
      // Equal contents: two entries, one blob, both counted against the total.
      {{{"a", "same"}, {"b", "same"}, {"c", "zz"}}, false, true, 3, {"a", "b", "c"}, ""},
  };
  for (const auto& c : cases) {
    emptyWorkspace();
    for (const auto& [path, content] : c.files) put(path, content);
    auto created = service->create(workspace, "", CheckpointKind::USER);
    const std::string label = created.dump();
    EXPECT_EQ(created["complete"], c.complete) << label;
    EXPECT_EQ(created["fileCount"], c.fileCount) << label;
    EXPECT_EQ(created.value("warning", ""), c.warning) << label;
    const json manifest = manifestOf(created["checkpoint"]);
    EXPECT_EQ(manifest["clipped"], c.clipped);
    std::vector<std::string> captured;
    std::set<std::string> blobs;
    for (const auto& f : manifest["files"]) {
      EXPECT_EQ(f["sha256"], sha(c.files.at(f["path"]))) << label;
      EXPECT_EQ(f["sizeBytes"], c.files.at(f["path"]).size());
      if (f["captured"] == true) {
        captured.push_back(f["path"]);
        blobs.insert(f["sha256"].get<std::string>());
      }
    }
    if (!c.clipped) {
      EXPECT_EQ(captured, c.captured) << label;
    }
    std::size_t stored = 0;
    for ([[maybe_unused]] auto& e :
         fs::directory_iterator(dataDir / "checkpoints" / created["checkpoint"].get<std::string>() / "blobs"))
      ++stored;
    EXPECT_EQ(stored, blobs.size()) << label;
  }
}

TEST_F(Limited, PruneKeepsTheNewestOfEachKindPerWorkspace) {
  Workspace other = workspace;
  other.id = "ws_other001";
  put("a", "1");
  auto make = [&](const Workspace& w, CheckpointKind kind) {
    return service->create(w, "", kind)["checkpoint"].get<std::string>();
  };
  const std::string otherFirst = make(other, CheckpointKind::USER);
  std::vector<std::string> users, turns;
  for (int i = 0; i < 3; ++i) users.push_back(make(workspace, CheckpointKind::USER));
  // A long run of turns never pushes out the checkpoints someone asked for.
  for (int i = 0; i < 5; ++i) turns.push_back(make(workspace, CheckpointKind::TURN));
  struct Case {
    std::string id;
    bool kept;
  };
  const Case cases[] = {{users[0], false}, {users[1], true}, {users[2], true}, {turns[0], false},
                        {turns[2], false}, {turns[3], true}, {turns[4], true}, {otherFirst, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dataDir / "checkpoints" / c.id), c.kept) << c.id;
  }
  EXPECT_EQ(service->latestId(workspace.id), turns[4]);
  EXPECT_EQ(service->latestId(other.id), otherFirst);
}

TEST_F(Limited, PruneFollowsCreationOrderNotTheClock) {
  put("a", "1");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(take());
  // The first checkpoint claims a time far in the future, as after a clock set back.
  const fs::path file = dataDir / "checkpoints" / ids[0] / "manifest.json";
  json manifest = json::parse(test::readFile(file));
  manifest["createdAtNs"] = std::int64_t{4000000000000000000};
  test::writeFile(file, manifest.dump());
  service = std::make_unique<CheckpointService>(dataDir, limits_);  // reads the store afresh
  const std::string third = take();
  EXPECT_FALSE(fs::exists(dataDir / "checkpoints" / ids[0]));
  EXPECT_TRUE(fs::exists(dataDir / "checkpoints" / ids[1]));
  EXPECT_EQ(service->latestId(workspace.id), third);
}

TEST_F(Store, LoadManifestRefusals) {
  const fs::path store = dataDir / "checkpoints";
  fs::create_directories(store / "ck_array");
  test::writeFile(store / "ck_array" / "manifest.json", "[]");
  fs::create_directories(store / "ck_broken");
  test::writeFile(store / "ck_broken" / "manifest.json", "{\"files\":[]} x");
  fs::create_directories(store / "ck_nofiles");
  test::writeFile(store / "ck_nofiles" / "manifest.json", "{\"id\":\"ck_nofiles\"}");
  struct Case {
    std::string id, error;
  };
  const Case cases[] = {
      {"", "无效的 checkpoint id"},
      {"ck", "无效的 checkpoint id"},
      {"xx_abcdefghij", "无效的 checkpoint id"},
      {"ck_a/b", "无效的 checkpoint id"},
      {"ck_a\\b", "无效的 checkpoint id"},
      {"ck_..x", "无效的 checkpoint id"},
      {"ck_", "checkpoint 不存在或已被清理：ck_"},
      {"ck_nothere00", "checkpoint 不存在或已被清理：ck_nothere00"},
      {"ck_array", "checkpoint 清单损坏：ck_array"},
      {"ck_broken", "checkpoint 清单损坏：ck_broken"},
      {"ck_nofiles", "checkpoint 清单损坏：ck_nofiles"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service->loadManifest(c.id), (json{{"error", c.error}})) << c.id;
  }
  // Stray entries in the store are no checkpoints of anyone.
  test::writeFile(store / "stray.txt", "x");
  EXPECT_EQ(service->latestId(workspace.id), std::nullopt);
}

TEST_F(Store, UnchangedFilesShareTheirBlobAndAChangedStampIsNoticed) {
  put("keep.txt", "unchanged content");
  put("edit.txt", "before");
  // Old enough that the digests are remembered under their stamps.
  for (const char* name : {"keep.txt", "edit.txt"}) {
    fs::last_write_time(wsDir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const std::string first = take();
  // Same size, same modification time: only the change time tells the edit.
  const auto mtime = fs::last_write_time(wsDir / "edit.txt");
  test::writeFile(wsDir / "edit.txt", "after!");
  fs::last_write_time(wsDir / "edit.txt", mtime);
  const std::string second = take();

  const json files = manifestOf(second)["files"];
  EXPECT_EQ(files[0]["sha256"], sha("after!"));
  EXPECT_EQ(files[1]["sha256"], sha("unchanged content"));
  struct stat a {
  }, b{};
  const std::string keep = sha("unchanged content");
  ASSERT_EQ(::stat((dataDir / "checkpoints" / first / "blobs" / keep).c_str(), &a), 0);
  ASSERT_EQ(::stat((dataDir / "checkpoints" / second / "blobs" / keep).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Removing the older checkpoint leaves the newer one's content whole.
  fs::remove_all(dataDir / "checkpoints" / first);
  EXPECT_EQ(test::readFile(dataDir / "checkpoints" / second / "blobs" / keep), "unchanged content");
}

// Workspaces snapshot side by side, each under its own lock, while reports read along.
TEST_F(Store, WorkspacesSnapshotConcurrently) {
  std::vector<Workspace> spaces;
  for (int w = 0; w < 3; ++w) {
    Workspace space = workspace;
    space.id = "ws_conc000" + std::to_string(w);
    space.hostPath = dir / ("w" + std::to_string(w));
    fs::create_directories(space.hostPath);
    for (int f = 0; f < 20; ++f) test::writeFile(space.hostPath / std::to_string(f), "x");
    spaces.push_back(space);
  }
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(spaces.size());
  for (std::size_t w = 0; w < spaces.size(); ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 4; ++i) {
        ids[w].push_back(service->create(spaces[w], "", CheckpointKind::TURN).value("checkpoint", ""));
        EXPECT_EQ(service->diff(spaces[w], "")["changeCount"], 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> sequences;
  for (std::size_t w = 0; w < spaces.size(); ++w) {
    for (const auto& id : ids[w]) {
      const json manifest = manifestOf(id);
      ASSERT_FALSE(manifest.contains("error")) << id;
      EXPECT_EQ(manifest["workspaceId"], spaces[w].id);
      sequences.insert(manifest["sequence"].get<std::int64_t>());
    }
    EXPECT_EQ(service->latestId(spaces[w].id), ids[w].back());
  }
  EXPECT_EQ(sequences.size(), 12u);  // one creation order across the store
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Starts a snapshot of a workspace holding a terabyte sparse file (a WORKSPACE command made
// it); answers what the snapshot answered, and whether any checkpoint folder was kept.
class HugeFileSnapshot : public test::CheckpointFixture {
 protected:
  explicit HugeFileSnapshot(CheckpointService::Limits limits = {}) : CheckpointFixture(limits) {
    put("small.txt", "s");
    std::ofstream(wsDir / "huge.bin").put('x');
    std::filesystem::resize_file(wsDir / "huge.bin", std::uint64_t{1} << 40);
  }
  nlohmann::json snapshot(bool stop) {
    auto created = std::async(std::launch::async, [&] { return service->create(workspace, "t", CheckpointKind::USER); });
    if (stop) service->stop();
    if (created.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the snapshot was not given up";
      service->stop();
    }
    return created.get();
  }
  std::size_t kept() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir / "checkpoints", ec))
      n += entry.path().filename().string().rfind("ck_", 0) == 0;
    return n;
  }
};

class LateSnapshot : public HugeFileSnapshot {
 protected:
  static CheckpointService::Limits late() {
    CheckpointService::Limits limits;
    limits.maxCreateTime = std::chrono::milliseconds(300);
    return limits;
  }
  LateSnapshot() : HugeFileSnapshot(late()) {}
};

// The service's stop gives a snapshot under way up at once, and nothing of it is kept.
TEST_F(HugeFileSnapshot, TheStopGivesItUp) {
  const nlohmann::json result = snapshot(true);
  EXPECT_EQ(result.value("error", ""), std::string(CheckpointService::kStoppedText)) << result.dump();
  EXPECT_EQ(kept(), 0u);
  EXPECT_EQ(service->create(workspace, "t", CheckpointKind::USER).value("error", ""),
            std::string(CheckpointService::kStoppedText));
}

// One past its deadline answers a clear error rather than hold the turn.
TEST_F(LateSnapshot, TheDeadlineGivesItUpWithAClearError) {
  const nlohmann::json result = snapshot(false);
  EXPECT_EQ(result.value("error", ""), service->lateText()) << result.dump();
  EXPECT_EQ(kept(), 0u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Two walks of one tree that differ are said by the entry that came, went or changed, whatever
// stands after it in order.
TEST(WalkDifference, NamesTheEntryThatCameWentOrChangedNeverTheNextOne) {
  auto file = [](const std::string& path, std::uint64_t inode) {
    WalkedFile f;
    f.path = path;
    f.stamp.device = 1;
    f.stamp.inode = inode;
    return f;
  };
  WalkResult before;
  before.files = {file("d5/f0.txt", 1), file("d6/f0.txt", 2), file("d7/f0.txt", 3)};
  before.folders = {{"d5", 0755}, {"d6", 0755}, {"d7", 0755}};
  const struct {
    const char* what;
    std::function<void(WalkResult&)> change;
    std::string named;
  } rows[] = {
      {"nothing", [](WalkResult&) {}, ""},
      {"a file came", [&](WalkResult& w) { w.files.insert(w.files.begin() + 1, file("d5/zz_new.txt", 9)); }, "d5/zz_new.txt"},
      {"a file came last", [&](WalkResult& w) { w.files.push_back(file("d9.txt", 9)); }, "d9.txt"},
      {"a file went", [](WalkResult& w) { w.files.erase(w.files.begin() + 1); }, "d6/f0.txt"},
      {"a file changed", [](WalkResult& w) { w.files[2].stamp.inode = 8; }, "d7/f0.txt"},
      {"a folder came", [](WalkResult& w) { w.folders.insert(w.folders.begin() + 1, {"d5a", 0700}); }, "d5a"},
      {"a folder's mode", [](WalkResult& w) { w.folders[2].mode = 0700; }, "d7"},
      {"a link came", [](WalkResult& w) { w.untracked.push_back(detail::untrackedKey("link", "d5/l", "x")); }, "d5/l"},
      {"a folder became unreadable", [](WalkResult& w) { w.unread.push_back({"d6", "Permission denied"}); }, "d6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WalkResult after = before;
    row.change(after);
    EXPECT_EQ(detail::firstDifference(before, after), row.named);
    EXPECT_EQ(detail::firstDifference(after, before), row.named);
  }
}

}  // namespace
}  // namespace qm
