#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "platform/protected_folders.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_fs.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Everything below a folder, links not followed, for before/after comparisons.
std::map<std::string, std::string> contentOf(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    state[rel] = entry.is_symlink() ? "link" : entry.is_directory() ? "dir" : "file:" + test::readFile(entry.path());
  }
  return state;
}

// A home folder as a workspace with full rights, holding the core's data folder, its key folder
// and ways into them: a link to the data folder, one to a file in it, and one to a file not yet
// made there.
class OwnStateTest : public ::testing::Test {
 protected:
  OwnStateTest() : registry(home / ".data", &guard) {
    for (const fs::path& dir : {home / ".data" / "worktrees" / "wt_1", home / ".data" / "conversations", keyFolder,
                                home / "docs", home / "mnt", home / "mnt2"})
      fs::create_directories(dir);
    test::writeFile(home / ".data" / "conversations" / "c1.json", "{}");
    test::writeFile(home / ".data" / "worktrees" / "wt_1" / "leased.txt", "leased");
    test::writeFile(keyFolder / "secret.key", "KEY");
    test::writeFile(home / "docs" / "user.txt", "mine");
    fs::create_directory_symlink(".data", home / "link");
    fs::create_symlink(".data/workspaces.json", home / "filelink");
    fs::create_symlink(".data/planted.txt", home / "dangling");
    EXPECT_TRUE(guard.add(home / ".data"));
    EXPECT_TRUE(guard.add(keyFolder));
    EXPECT_TRUE(guard.exempt(home / ".data" / "worktrees"));
    registerFilesystemCapabilities(capabilities, registry);
    id = registry.add(home.string(), "home", WorkspacePermission::FULL).workspace.id;  // writes workspaces.json
  }

  json call(const std::string& name, json arguments) {
    arguments["workspace"] = id;
    return capabilities.find(name)->handler(arguments);
  }

  // Every file capability at the folder reached through `prefix` (holding `file`): each must be
  // refused with the escape text, and neither the data nor the key folder may change. The
  // failures as text, so a child process can hand them back.
  std::vector<std::string> refusalsThrough(const std::string& prefix, const std::string& file) {
    const auto dataBefore = contentOf(home / ".data");
    const auto keyBefore = contentOf(keyFolder);
    const std::vector<std::pair<std::string, json>> calls = {
        {"read_file", {{"path", prefix + "/" + file}}},
        {"stat_path", {{"path", prefix}}},
        {"stat_path", {{"path", prefix + "/" + file}}},
        {"list_directory", {{"path", prefix}}},
        {"find_files", {{"path", prefix}, {"pattern", "*"}}},
        {"write_file", {{"path", prefix + "/" + file}, {"content", "owned"}}},
        {"write_file", {{"path", prefix + "/" + file}, {"content", "more"}, {"append", true}}},
        {"write_file", {{"path", prefix + "/new.txt"}, {"content", "x"}}},
        {"make_directory", {{"path", prefix + "/sub/deeper"}}},
    };
    std::vector<std::string> failures;
    for (const auto& [name, arguments] : calls) {
      const json result = call(name, arguments);
      if (result != json{{"error", kPathEscape}}) failures.push_back(name + " " + arguments.dump() + " gave " + result.dump());
    }
    if (contentOf(home / ".data") != dataBefore) failures.push_back("the data folder changed through " + prefix);
    if (contentOf(keyFolder) != keyBefore) failures.push_back("the key folder changed through " + prefix);
    return failures;
  }

  // What the listing and the search of the whole home show.
  std::vector<std::string> visibleFailures(const std::set<std::string>& listed) {
    std::vector<std::string> failures;
    std::set<std::string> names;
    const json listing = call("list_directory", {{"path", ""}});
    for (const json& entry : listing["entries"]) names.insert(entry["name"].get<std::string>());
    if (names != listed) failures.push_back("home lists " + json(names).dump());
    if (const json config = call("list_directory", {{"path", ".config"}}); config["entries"] != json::array())
      failures.push_back(".config lists " + config.dump());
    const json found = call("find_files", {{"path", ""}, {"pattern", "*"}});
    if (found["matches"] != json{"docs/user.txt"} || found.contains("incomplete"))
      failures.push_back("the search found " + found.dump());
    return failures;
  }

  test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path keyFolder = home / ".config" / "qm-vodevuva";
  pf::ProtectedFolders guard;
  WorkspaceRegistry registry;
  CapabilityRegistry capabilities;
  std::string id;
};

TEST_F(OwnStateTest, EveryFileCapabilityIsRefusedTheCoreFoldersWhateverTheName) {
  const std::vector<std::pair<std::string, std::string>> ways = {
      {".data", "workspaces.json"}, {".config/qm-vodevuva", "secret.key"}, {"link", "workspaces.json"}};
  for (const auto& [prefix, file] : ways) {
    for (const std::string& failure : refusalsThrough(prefix, file)) ADD_FAILURE() << failure;
  }
  // Links to a file in the data folder, made or still to be made.
  const std::string registryText = test::readFile(home / ".data" / "workspaces.json");
  EXPECT_EQ(call("read_file", {{"path", "filelink"}}), json({{"error", kPathEscape}}));
  EXPECT_EQ(call("write_file", {{"path", "filelink"}, {"content", "{}"}}), json({{"error", kPathEscape}}));
  EXPECT_EQ(call("write_file", {{"path", "dangling"}, {"content", "planted"}}), json({{"error", kPathEscape}}));
  EXPECT_EQ(test::readFile(home / ".data" / "workspaces.json"), registryText);
  EXPECT_FALSE(fs::exists(home / ".data" / "planted.txt"));

  for (const std::string& failure : visibleFailures({".config", "dangling", "docs", "mnt", "mnt2"})) ADD_FAILURE() << failure;
  // The user's own files stay as reachable as ever.
  EXPECT_EQ(call("read_file", {{"path", "docs/user.txt"}})["content"], "mine");
  EXPECT_EQ(call("write_file", {{"path", "docs/new.txt"}, {"content", "ok"}})["bytesWritten"], 2);
}

TEST_F(OwnStateTest, AWorkspaceInsideTheDataFolderHoldsNothingButALeasedTreeIsItsOwn) {
  const std::string inside = registry.add((home / ".data").string(), "data", WorkspacePermission::FULL).workspace.id;
  const std::string leased =
      registry.add((home / ".data" / "worktrees" / "wt_1").string(), "wt", WorkspacePermission::FULL).workspace.id;
  for (const char* name : {"list_directory", "find_files"}) {
    EXPECT_EQ(capabilities.find(name)->handler({{"workspace", inside}, {"path", ""}, {"pattern", "*"}}),
              json({{"error", kPathEscape}}))
        << name;
  }
  EXPECT_EQ(capabilities.find("read_file")->handler({{"workspace", leased}, {"path", "leased.txt"}})["content"], "leased");
}

// A bind mount is another name the kernel gives the same folder (or one inside it); it needs a
// mount namespace of the test's own, so the mounts are made in a child that nothing else sees.
TEST_F(OwnStateTest, BindMountsOfTheDataFolderOrAFolderInItAreRefusedLikeTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root (and a mount namespace of the test's own)";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((home / ".data").c_str(), (home / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((home / ".data" / "conversations").c_str(), (home / "mnt2").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      report = "skip: no mount namespace here";
    } else {
      std::vector<std::string> failures = refusalsThrough("mnt", "workspaces.json");
      // A mount of a folder inside the data folder shows the core's state just the same.
      for (const std::string& failure : refusalsThrough("mnt2", "c1.json")) failures.push_back(failure);
      for (const std::string& failure : visibleFailures({".config", "dangling", "docs"})) failures.push_back(failure);
      for (const std::string& failure : failures) report += failure + "\n";
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace qm
