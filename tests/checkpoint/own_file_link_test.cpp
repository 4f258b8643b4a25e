// A hard link to the core's key or credential, made inside a workspace (a copy of the home made
// with links, say), is the core's file whatever its name: no snapshot takes its content.
#include <unistd.h>

#include "checkpoint_fixture.h"
#include "platform/protected_folders.h"

namespace qm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class CheckpointOwnFileLinkTest : public test::CheckpointFixture {};

TEST_F(CheckpointOwnFileLinkTest, AHardLinkToTheKeyIsNeverCopied) {
  const fs::path keyDir = dir / "key";
  fs::create_directories(keyDir);
  test::writeFile(keyDir / "secret.key", "KEY-of-the-core");
  put("src/a.txt", "a1");
  fs::create_directories(wsDir / "backup");
  ASSERT_EQ(::link((keyDir / "secret.key").c_str(), (wsDir / "backup" / "secret.key").c_str()), 0);
  pf::ProtectedFolders guard;
  ASSERT_TRUE(guard.add(keyDir));
  ASSERT_TRUE(guard.protectFile(keyDir / "secret.key"));
  service->protect(&guard);
  const std::string id = take();
  EXPECT_EQ(filesOf(id), (std::set<std::string>{"src/a.txt"}));
  // Nothing of the key anywhere in the store.
  for (const auto& entry : fs::recursive_directory_iterator(dataDir))
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::readFile(entry.path()).find("KEY-of-the-core"), std::string::npos) << entry.path();
    }
  // Restoring leaves the link alone.
  const json restored = service->restore(workspace, id);
  EXPECT_EQ(test::readFile(keyDir / "secret.key"), "KEY-of-the-core") << restored.dump();
}

// The credential and the state files are the core's too, whatever name a link gives them.
TEST_F(CheckpointOwnFileLinkTest, AHardLinkToAStateFileIsNeverCopied) {
  const fs::path keyDir = dir / "key";
  const fs::path data = dir / "state";
  fs::create_directories(keyDir);
  fs::create_directories(data);
  const std::vector<std::pair<fs::path, std::string>> own = {{keyDir / "secret.key", "KEY-of-the-core"},
                                                             {data / "vodevuva-credential", "TOKEN-of-the-core"},
                                                             {data / "workspaces.json", "LIST-of-the-core"},
                                                             {data / "instance-id", "ID-of-the-core"}};
  put("src/a.txt", "a1");
  fs::create_directories(wsDir / "backup");
  for (const auto& [file, content] : own) {
    test::writeFile(file, content);
    ASSERT_EQ(::link(file.c_str(), (wsDir / "backup" / file.filename()).c_str()), 0);
  }
  pf::ProtectedFolders guard;
  ASSERT_TRUE(guard.add(keyDir));
  ASSERT_TRUE(guard.add(data));
  ASSERT_TRUE(guard.protectFile(keyDir / "secret.key"));
  service->protect(&guard);
  const std::string id = take();
  EXPECT_EQ(filesOf(id), (std::set<std::string>{"src/a.txt"}));
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    if (!entry.is_regular_file()) continue;
    for (const auto& [file, content] : own) {
      EXPECT_EQ(test::readFile(entry.path()).find(content), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(guard.linkedFiles().size(), own.size());
  service->restore(workspace, id);
  for (const auto& [file, content] : own) EXPECT_EQ(test::readFile(file), content) << file;
}

}  // namespace
}  // namespace qm
