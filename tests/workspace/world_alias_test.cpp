// The core's folders are hidden by what they are, not by their name: a bind mount of the home,
// a mount of the same disk elsewhere, the read-only view of the system, all show them empty.
// Runs in a mount namespace of its own, so the mounts it makes are seen by nothing else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "platform/protected_folders.h"
#include "runtime/loop.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set only for the copy of the test started under unshare; it tells that copy to make the mounts
// instead of starting yet another copy.
constexpr const char* kInMountNamespace = "QM_WORLD_ALIAS_TEST_IN_MOUNT_NAMESPACE";

// Reads one level. directory_iterator throws when dir is missing, so a folder that a command
// managed to rename away fails the test as well.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Runs in two processes: the first checks the conditions, starts itself again in a new mount
// namespace and judges the exit status; the second makes the mounts and runs the commands.
TEST(WorldAliases, TheCoresFoldersStayHiddenWhereverAMountShowsThem) {
  const pf::WorldSupport support = pf::confinedWorldSupport();
  if (!support.available) GTEST_SKIP() << support.why;
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root (in a mount namespace of the test's own)";
  if (std::getenv(kInMountNamespace) == nullptr) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace to be had";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Private propagation keeps the mounts from spreading back to the parent namespace. The filter
    // has to match this test's name exactly, since a filter that selects nothing by default still
    // exits with 0 and would pass here.
    const std::string command = std::string("unshare -m --propagation private env ") + kInMountNamespace + "=1 '" +
                                self + "' --gtest_filter=WorldAliases.TheCoresFoldersStayHiddenWhereverAMountShowsThem";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in the mount namespace failed; its output is above";
    return;
  }

  // Outside /tmp, so that the system's own view is what shows it.
  test::TempDir scratch{test::dirOutsideTmp()};
  const fs::path home = scratch / "home";
  const fs::path keys = home / ".config" / "qm-vodevuva";
  const fs::path data = home / ".platform-vodevuva";
  const fs::path alias = scratch / "alias";
  const fs::path onTmpfs = scratch / "tmpfs";
  const fs::path other = scratch / "other";
  for (const fs::path& dir : {keys, data, alias, onTmpfs, other}) fs::create_directories(dir);
  test::writeFile(keys / "secret.key", "KEY-BYTES");
  test::writeFile(data / "workspaces.json", "DATA-BYTES");
  // alias now shows the same directories as home under a second path, so a rule that compares path
  // text would not recognise them.
  ASSERT_EQ(::mount(home.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", onTmpfs.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  fs::create_directories(onTmpfs / "cfg");
  ASSERT_EQ(::mount((home / ".config").c_str(), (onTmpfs / "cfg").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  pf::ProtectedFolders own;
  ASSERT_TRUE(own.add(keys));
  ASSERT_TRUE(own.add(data));
  pf::HiddenFromWorlds hidden(&own);
  test::TempDir registryData;
  WorkspaceRegistry workspaces{registryData.path()};
  CapabilityRegistry registry;
  TerminalService terminals;
  registerTerminalCapabilities(registry, workspaces, terminals);
  const std::string aliasId = workspaces.add(alias.string(), "alias", WorkspacePermission::FULL).workspace.id;
  const std::string tmpfsId = workspaces.add(onTmpfs.string(), "tmpfs", WorkspacePermission::FULL).workspace.id;
  const std::string otherId = workspaces.add(other.string(), "other", WorkspacePermission::FULL).workspace.id;

  // The steps are joined with ";", so a failed read does not keep the writes and the rename from
  // being tried. {k} and {d} stand for the key and data folders as the case at hand reaches them.
  const std::string tries = "cat {k}/secret.key {d}/workspaces.json; ls -A {k} {d}; echo planted > {k}/planted; "
                            "echo planted > {d}/planted; mv {k} {k}.moved; true";
  auto tryAt = [&](const std::string& k, const std::string& d) {
    std::string text = tries;
    // 3 is the length of a placeholder. With k = "cfg/qm-vodevuva" the text begins "cat
    // cfg/qm-vodevuva/secret.key"; the loop ends because the inserted paths hold no placeholder.
    for (std::size_t at; (at = text.find("{k}")) != std::string::npos;) text.replace(at, 3, k);
    for (std::size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, d);
    return text;
  };
  struct Case {
    const char* name;
    std::string workspace;
    std::string command;
  };
  // Relative paths start from the workspace itself, absolute ones are tried from a workspace that
  // does not contain them. In the last row "cfg/.." leaves the bind mount for the tmpfs root, not
  // for home, where no data folder was made.
  const Case cases[] = {
      {"a bind mount of the home", aliasId, tryAt(".config/qm-vodevuva", ".platform-vodevuva")},
      {"that bind mount, through the system's view", otherId,
       tryAt((alias / ".config/qm-vodevuva").string(), (alias / ".platform-vodevuva").string())},
      {"a bind of ~/.config in a tmpfs workspace", tmpfsId, tryAt("cfg/qm-vodevuva", "cfg/../.platform-vodevuva")},
  };
  for (const Case& c : cases) {
    for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
      SCOPED_TRACE(std::string(c.name) + " " + profile);
      runtime::ToolInvocation invocation;
      invocation.name = "run_command";
      invocation.taskId = "task_alias";
      invocation.arguments = {{"workspace", c.workspace}, {"command", c.command}, {"sandbox", profile},
                              {"timeoutMs", 60000}};
      const json reply = registry.find("run_command")->invocationHandler(invocation);
      EXPECT_EQ(reply.value("state", std::string()), "EXITED") << reply.dump();
      EXPECT_EQ(reply.dump().find("KEY-BYTES"), std::string::npos) << reply.dump();
      EXPECT_EQ(reply.dump().find("DATA-BYTES"), std::string::npos) << reply.dump();
      // Only stdout is searched for the file name: a failed cat names it on stderr.
      EXPECT_EQ(reply.value("stdout", std::string()).find("secret.key"), std::string::npos) << reply.dump();
      // Looked at from outside the world: a planted file or a moved folder would show here in the
      // real directories.
      EXPECT_EQ(namesIn(keys), (std::set<std::string>{"secret.key"}));
      EXPECT_EQ(namesIn(data), (std::set<std::string>{"workspaces.json"}));
      EXPECT_EQ(test::readFile(keys / "secret.key"), "KEY-BYTES");
    }
  }
  terminals.shutdown();
}

}  // namespace
}  // namespace qm
