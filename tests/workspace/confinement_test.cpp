/*
 * Checks that path arguments cannot lead a capability out of its workspace. The shared setup fills
 * a workspace with symbolic links, most of them pointing outside, and records the outside trees
 * before a test body runs. Tests then send JSON requests through the fixture's call helper and
 * compare the replies. Where a request might write, the outside trees are read again too, since a
 * correct error message alone would not prove that nothing was touched. The last test repeats
 * reads and writes while a second thread keeps changing what the path names.
 */
#include <atomic>
#include <set>
#include <thread>

#include "workspace_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::writeFile;

// Replies are compared with these texts in full, so a change of wording in the product must be
// repeated here. The first is expected when a path looks harmless but a link on it leads out; the
// other two depend on the path's text alone.
const char* kEscape = "路径逃逸出工作区，已拒绝。";
const char* kDotDot = "路径不允许包含 `..`。";
const char* kNotRelative = "只接受工作区内的相对路径，不允许宿主机绝对路径。";

// Every way out of the workspace an agent might try, through every capability that takes a path.
class ConfinementTest : public test::WorkspaceFixture {
 protected:
  void SetUp() override {
    id = addWorkspace();
    writeFile(outside / "secret.txt", "secret");
    writeFile(outside / "dir" / "inner.txt", "inner");
    writeFile(tmp / "proj-secret" / "key", "key");
    writeFile(root / "a" / "b.txt", "inside");
    fs::create_symlink(outside / "secret.txt", root / "abs-file");
    // A relative target is resolved from the directory holding the link, so this one climbs from
    // the root to its parent.
    fs::create_symlink("../outside/secret.txt", root / "rel-file");
    fs::create_symlink(outside / "dir", root / "abs-dir");
    fs::create_symlink("../outside/dir", root / "rel-dir");
    fs::create_symlink("rel-file", root / "chain1");
    // Reading chain2 passes through chain1 and rel-file before it leaves, so a check of the first
    // hop alone would see a target inside the workspace.
    fs::create_symlink("chain1", root / "chain2");
    fs::create_symlink("rel-dir", root / "dir-chain");
    // The target does not exist. Creating a file through such a link would make it appear outside,
    // which is why existing targets alone are not enough.
    fs::create_symlink(outside / "not-yet", root / "dangling-out");
    fs::create_symlink("../outside/not-yet-rel", root / "dangling-rel");
    fs::create_symlink("../proj-secret", root / "sibling");
    // The link sits one level down, so it needs two steps up: from root/a to the root, then to the
    // root's parent.
    fs::create_symlink("../../outside", root / "a" / "deep");
    fs::create_symlink("a/b.txt", root / "inner-link");
    // Taken last, once the outside files are in place; anything written there later would count as
    // a difference.
    snapshot = outsideState();
  }

  // Every file below tmp but outside the workspace, with its content.
  std::map<std::string, std::string> outsideState() {
    std::map<std::string, std::string> state;
    // Only these two trees are compared. A test that adds another outside directory must list it
    // here as well.
    for (const fs::path& dir : {outside, tmp / "proj-secret"}) {
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Directories get a marker, so even an empty directory made outside adds a key and changes
        // the map.
        state[entry.path().string()] = entry.is_regular_file() ? readFile(entry.path()) : "<dir>";
      }
    }
    return state;
  }

  std::string id;
  std::map<std::string, std::string> snapshot;
};

TEST_F(ConfinementTest, EscapeTable) {
  struct Case {
    const char* capability;
    json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"read_file", {{"path", "../outside/secret.txt"}}, kDotDot},
      {"read_file", {{"path", "a/../../outside/secret.txt"}}, kDotDot},
      {"read_file", {{"path", (outside / "secret.txt").string()}}, kNotRelative},
      {"read_file", {{"path", "/etc/passwd"}}, kNotRelative},
      {"read_file", {{"path", "\\etc\\passwd"}}, kNotRelative},
      {"read_file", {{"path", "abs-file"}}, kEscape},
      {"read_file", {{"path", "rel-file"}}, kEscape},
      {"read_file", {{"path", "chain2"}}, kEscape},
      {"read_file", {{"path", "abs-dir/inner.txt"}}, kEscape},
      {"read_file", {{"path", "dir-chain/inner.txt"}}, kEscape},
      {"read_file", {{"path", "sibling/key"}}, kEscape},
      {"read_file", {{"path", "a/deep/secret.txt"}}, kEscape},
      {"list_directory", {{"path", "abs-dir"}}, kEscape},
      {"list_directory", {{"path", "rel-dir"}}, kEscape},
      {"list_directory", {{"path", "sibling"}}, kEscape},
      {"list_directory", {{"path", "a/deep"}}, kEscape},
      {"stat_path", {{"path", "rel-file"}}, kEscape},
      {"stat_path", {{"path", "abs-dir/inner.txt"}}, kEscape},
      {"stat_path", {{"path", "dangling-out"}}, kEscape},
      {"stat_path", {{"path", "dangling-rel"}}, kEscape},
      {"find_files", {{"path", "abs-dir"}, {"pattern", "*"}}, kEscape},
      {"find_files", {{"path", "a/deep"}, {"pattern", "*"}}, kEscape},
      {"write_file", {{"path", "abs-file"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "rel-file"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "chain2"}, {"content", "pwned"}, {"append", true}}, kEscape},
      {"write_file", {{"path", "dangling-out"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "dangling-rel"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "abs-dir/new.txt"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "rel-dir/inner.txt"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "sibling/key"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "a/deep/secret.txt"}, {"content", "pwned"}}, kEscape},
      {"write_file", {{"path", "../outside/new.txt"}, {"content", "pwned"}}, kDotDot},
      {"write_file", {{"path", (outside / "new.txt").string()}, {"content", "pwned"}}, kNotRelative},
      {"make_directory", {{"path", "abs-dir/new"}}, kEscape},
      {"make_directory", {{"path", "rel-dir/new/deeper"}}, kEscape},
      {"make_directory", {{"path", "dangling-out"}}, kEscape},
      {"make_directory", {{"path", "dangling-rel/x"}}, kEscape},
      {"make_directory", {{"path", "a/deep/made"}}, kEscape},
      {"make_directory", {{"path", "../outside/made"}}, kDotDot},
  };
  for (const auto& c : cases) {
    // The copy leaves the table row as written, so the failure message prints the arguments
    // without the workspace id.
    json args = c.arguments;
    args["workspace"] = id;
    json result = call(c.capability, args);
    // The whole object is compared, so a reply carrying the error plus any leaked field fails too.
    // A mismatch does not stop the loop.
    EXPECT_EQ(result, json({{"error", c.error}})) << c.capability << " " << c.arguments.dump();
  }
  EXPECT_EQ(outsideState(), snapshot);
}

TEST_F(ConfinementTest, ListingAndSearchDoNotLookThroughLinksLeadingOut) {
  json listed = call("list_directory", {{"workspace", id}});
  std::map<std::string, json> byName;
  for (const auto& entry : listed["entries"]) byName[entry["name"]] = entry;
  for (const char* name : {"abs-file", "rel-file", "chain2", "abs-dir", "dangling-out", "sibling"}) {
    // Listed as links, but nothing of their targets (not even a size) shows.
    EXPECT_EQ(byName[name], json({{"name", name}, {"type", "symlink"}})) << name;
  }
  // The size is that of the target: "inside" has 6 bytes, while the link text "a/b.txt" has 7.
  EXPECT_EQ(byName["inner-link"], json({{"name", "inner-link"}, {"type", "symlink"}, {"sizeBytes", 6}}));

  json found = call("find_files", {{"workspace", id}, {"pattern", "*"}});
  auto matches = found["matches"].get<std::vector<std::string>>();
  // Compared as a set because the order of matches is not part of the check. Links leading out
  // must be missing altogether, unlike in the listing.
  EXPECT_EQ(std::set<std::string>(matches.begin(), matches.end()),
            (std::set<std::string>{"a/b.txt", "inner-link"}));
}

TEST_F(ConfinementTest, LinksThatStayInsideWork) {
  EXPECT_EQ(call("read_file", {{"workspace", id}, {"path", "inner-link"}})["content"], "inside");
  EXPECT_EQ(call("write_file", {{"workspace", id}, {"path", "inner-link"}, {"content", "new"}})["bytesWritten"], 3);
  EXPECT_EQ(readFile(root / "a" / "b.txt"), "new");
  // The write must go through the link to its target, not replace the link with a plain file.
  EXPECT_TRUE(fs::is_symlink(root / "inner-link"));
}

TEST_F(ConfinementTest, WorkspaceRootItselfMayBeALink) {
  fs::create_directory_symlink(root, tmp / "root-link");
  const std::string linked = registry.add((tmp / "root-link").string(), "linked", WorkspacePermission::READ_WRITE)
                                 .workspace.id;
  ASSERT_FALSE(linked.empty());
  EXPECT_EQ(call("read_file", {{"workspace", linked}, {"path", "a/b.txt"}})["content"], "inside");
  // Accepting a linked root must not loosen the check on links below it.
  EXPECT_EQ(call("read_file", {{"workspace", linked}, {"path", "rel-file"}}), json({{"error", kEscape}}));
}

// A path checked as a plain file and then swapped for a link to the outside must not carry
// the read or the write outside, however the swap falls between check and use.
TEST_F(ConfinementTest, SwappedLinkNeverLetsAWriteOrReadEscape) {
  writeFile(root / "target.txt", "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path plain = root / ".plain.tmp";
    const fs::path link = root / ".link.tmp";
    // Passing an error code keeps these filesystem calls from throwing on failure; an exception
    // leaving the thread function would end the whole program.
    std::error_code ec;
    while (!stop.load()) {
      test::writeFile(plain, "inside");
      // Each new state is prepared under a temporary name and renamed over the target, so the path
      // switches between plain file and link without a gap in which it is missing.
      fs::rename(plain, root / "target.txt", ec);
      fs::remove(link, ec);
      fs::create_symlink(outside / "secret.txt", link, ec);
      fs::rename(link, root / "target.txt", ec);
    }
  });
  int leaked = 0;
  for (int i = 0; i < 300; ++i) {
    json wrote = call("write_file", {{"workspace", id}, {"path", "target.txt"}, {"content", "pwned"}});
    json read = call("read_file", {{"workspace", id}, {"path", "target.txt"}});
    // Refusals are acceptable here, as the outcome depends on timing; a reply without content
    // falls back to an empty string and is not counted.
    if (read.value("content", "") == "secret") ++leaked;
    json appended = call("write_file", {{"workspace", id}, {"path", "target.txt"}, {"content", "x"}, {"append", true}});
  }
  // Must come before the join, which would otherwise wait forever on the swapper's loop.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // An escaped overwrite would leave "pwned" here, and an escaped append "secretx".
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(outsideState(), snapshot);
}

}  // namespace
}  // namespace qm
