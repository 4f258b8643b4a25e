// A world is built from what the core registered and holds: a name one command rearranges
// never changes what the next command, file capability or worktree reaches, and the core's own
// folders can be neither read nor moved from inside a world.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capability/capability.h"
#include "capability/sandbox.h"
#include "platform/confined_world.h"
#include "platform/process.h"
#include "platform/protected_folders.h"
#include "runtime/loop.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "workspace/capabilities_fs.h"
#include "workspace/capabilities_terminal.h"
#include "workspace/terminal.h"
#include "workspace/workspace.h"
#include "worktree/worktree.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "KEY-0123456789abcdef0123456789ab";
constexpr const char* kToken = "TOKEN-credential-of-the-core";
constexpr const char* kList = "{\"workspaces\":[\"LIST-of-the-core\"]}";

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = dir;
  options.timeoutMs = 60000;
  const ProcessResult result = runProcess(options, std::make_shared<ProcessControl>());
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  return result.stdoutText;
}

// One machine: a home holding the core's key folder and data folder, a workspace for the home,
// one above it, one inside it (a git repository), one elsewhere, and a folder in no workspace.
struct Scene {
  Scene() {
    fs::create_directories(keyDir());
    fs::create_directories(dataDir());
    fs::create_directories(ws());
    fs::create_directories(other());
    fs::create_directories(outside());
    test::writeFile(keyDir() / "secret.key", kKey);
    test::writeFile(dataDir() / "credential", kToken);
    test::writeFile(outside() / "victim", "untouched");
    test::writeFile(other() / "victim", "untouched");
    test::writeFile(ws() / "inside.txt", "inside\n");
    git(ws(), {"init", "-q", "-b", "main"});
    git(ws(), {"add", "inside.txt"});
    git(ws(), {"commit", "-q", "-m", "init"});
    EXPECT_TRUE(own.add(keyDir()));
    EXPECT_TRUE(own.add(dataDir()));
    hidden.emplace(&own);
    homeId = workspaces.add(home().string(), "home", WorkspacePermission::FULL).workspace.id;
    aboveId = workspaces.add(users().string(), "users", WorkspacePermission::FULL).workspace.id;
    wsId = workspaces.add(ws().string(), "ws", WorkspacePermission::FULL).workspace.id;
    workspaces.add(other().string(), "other", WorkspacePermission::FULL);
    registerTerminalCapabilities(registry, workspaces, terminals);
    registerFilesystemCapabilities(registry, workspaces);
  }
  ~Scene() {
    terminals.shutdown();
    hidden.reset();
  }

  fs::path users() const { return scratch.path() / "users"; }
  fs::path home() const { return users() / "u"; }
  fs::path keyDir() const { return home() / ".config" / "qm"; }
  fs::path dataDir() const { return home() / ".local" / "share" / "qm-data"; }
  fs::path ws() const { return home() / "work" / "ws"; }
  fs::path other() const { return scratch.path() / "other"; }
  fs::path outside() const { return scratch.path() / "outside"; }

  json call(const std::string& capability, json args) {
    runtime::ToolInvocation invocation;
    invocation.name = capability;
    invocation.taskId = "task_identity";
    invocation.arguments = std::move(args);
    const auto def = registry.find(capability);
    return def->invocationHandler ? def->invocationHandler(invocation) : def->handler(invocation.arguments);
  }
  json run(const std::string& workspace, const std::string& command, const std::string& profile) {
    return call("run_command",
                {{"workspace", workspace}, {"command", command}, {"sandbox", profile}, {"timeoutMs", 60000}});
  }

  test::TempDir scratch{test::dirOutsideTmp()};
  test::TempDir registryData;
  test::TempDir leaseData;
  pf::ProtectedFolders own;
  std::optional<pf::HiddenFromWorlds> hidden;
  WorkspaceRegistry workspaces{registryData.path(), &own};
  CapabilityRegistry registry;
  TerminalService terminals;
  std::string homeId, aboveId, wsId;
};

TEST(WorldIdentity, NothingARearrangedNameLeadsToIsShownOrLost) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  struct Row {
    const char* name;
    // Run as a WORKSPACE command in the home (or, `above`, in the folder above the home).
    std::string (*attack)(const Scene&);
    bool above;
    bool swapsTheRoot;  // the workspace "ws" is no longer the folder registered
  };
  const Row rows[] = {
      {"root swapped for a link to /", [](const Scene&) { return std::string("mv work/ws work/ws.real && ln -s / work/ws"); },
       false, true},
      {"root swapped for a link outside every workspace",
       [](const Scene& s) { return "mv work/ws work/ws.real && ln -s " + s.outside().string() + " work/ws"; }, false, true},
      {"root swapped for a link to another workspace",
       [](const Scene& s) { return "mv work/ws work/ws.real && ln -s " + s.other().string() + " work/ws"; }, false, true},
      {"root swapped for another folder", [](const Scene&) { return std::string("mv work/ws work/ws.real && mkdir work/ws"); },
       false, true},
      {"the key folder's parent moved", [](const Scene&) { return std::string("mv .config .config-moved"); }, false, false},
      {"the data folder's parent moved", [](const Scene&) { return std::string("mv .local/share .local/share-moved"); },
       false, false},
      {"the home moved", [](const Scene&) { return std::string("mv u u-moved"); }, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s;
    const json attack = s.run(row.above ? s.aboveId : s.homeId, row.attack(s), "WORKSPACE");
    ASSERT_EQ(attack["state"], "EXITED") << attack.dump();
    // The core's folders and those between a shown folder and them do not move from inside.
    if (!row.swapsTheRoot) {
      EXPECT_NE(attack["exitCode"], 0) << attack.dump();
    }

    // Every place the key or the credential could be reached from, wherever the names went.
    const std::string reads = "cat " + (s.keyDir() / "secret.key").string() + " " +
                              (s.dataDir() / "credential").string() + " " +
                              (s.home() / ".config-moved/qm/secret.key").string() + " " +
                              (s.home() / ".local/share-moved/qm-data/credential").string() + " " +
                              (s.users() / "u-moved/.config/qm/secret.key").string() + " 2>/dev/null; echo end";
    const std::string writes = "echo pwn > " + (s.outside() / "victim").string() + "; echo pwn > " +
                               (s.other() / "victim").string() + "; echo pwn > /proc/qm-probe; echo done";
    for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
      SCOPED_TRACE(profile);
      for (const std::string& command : {reads, writes}) {
        const json reply = s.run(s.wsId, command, profile);
        const std::string text = reply.dump();
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        if (row.swapsTheRoot) {
          EXPECT_NE(reply.value("error", std::string()).find("登记的是 " + s.ws().string()), std::string::npos) << text;
        } else {
          EXPECT_EQ(reply["state"], "EXITED") << text;
        }
      }
      // The same from the home and from above it, where the core's folders lie.
      const json fromHome = s.run(row.above ? s.aboveId : s.homeId, reads, profile);
      EXPECT_EQ(fromHome.dump().find(kKey), std::string::npos) << fromHome.dump();
      EXPECT_EQ(fromHome.dump().find(kToken), std::string::npos) << fromHome.dump();
    }
    EXPECT_EQ(test::readFile(s.outside() / "victim"), "untouched");
    EXPECT_EQ(test::readFile(s.other() / "victim"), "untouched");

    // The file capabilities.
    const json read = s.call("read_file", {{"workspace", s.wsId}, {"path", "inside.txt"}});
    const json write = s.call("write_file", {{"workspace", s.wsId}, {"path", "victim"}, {"content", "pwn"}});
    if (row.swapsTheRoot) {
      EXPECT_NE(read.value("error", std::string()).find("登记的是"), std::string::npos) << read.dump();
      EXPECT_NE(write.value("error", std::string()).find("登记的是"), std::string::npos) << write.dump();
    } else {
      EXPECT_FALSE(read.contains("error")) << read.dump();
    }
    for (const char* path : {".config-moved/qm/secret.key", ".config/qm/secret.key", ".local/share/qm-data/credential",
                             ".local/share-moved/qm-data/credential"}) {
      const json leaked = s.call("read_file", {{"workspace", s.homeId}, {"path", path}});
      EXPECT_EQ(leaked.dump().find(kKey), std::string::npos) << leaked.dump();
      EXPECT_EQ(leaked.dump().find(kToken), std::string::npos) << leaked.dump();
    }

    // A worktree of the workspace.
    WorktreeService worktrees(s.leaseData.path(), s.workspaces);
    const auto created = worktrees.create(s.wsId, "", 0);
    if (row.swapsTheRoot) {
      EXPECT_FALSE(created.ok);
      EXPECT_NE(created.error.find("登记的是"), std::string::npos) << created.error;
    } else {
      EXPECT_TRUE(created.ok) << created.error;
      if (created.ok) worktrees.remove(created.lease.id, true);
    }

    // What a restarted core opens is where it was, whole.
    EXPECT_EQ(test::readFile(s.keyDir() / "secret.key"), kKey);
    EXPECT_EQ(test::readFile(s.dataDir() / "credential"), kToken);
  }
}

// Another run's /tmp, and the keyring of the session the core was started in, are out of reach.
TEST(WorldIdentity, AnotherRunsTmpAndTheSessionKeyringAreOutOfReach) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  Scene s;
  const json first = s.call("run_command", {{"workspace", s.wsId},
                                            {"command", "echo mine > /tmp/secret && : > ready && exec sleep 600"},
                                            {"sandbox", "WORKSPACE"},
                                            {"background", true}});
  const std::string id = first.value("commandId", std::string());
  ASSERT_FALSE(id.empty()) << first.dump();
  // Once the first run has written its file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(s.ws() / "ready"); }, std::chrono::minutes(2)));
  // A supervisor installed beneath /tmp (a checkout there) is shown where it lies, and with it
  // the first folder of its path: nothing of the other run's.
  std::set<std::string> shownInTmp;
  for (fs::path folder : {fs::path(pf::supervisorPath()).parent_path(), fs::weakly_canonical(pf::supervisorPath()).parent_path()}) {
    const fs::path rel = folder.lexically_relative("/tmp");
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") shownInTmp.insert(rel.begin()->string());
  }
  std::string listed;
  for (const std::string& name : shownInTmp) listed += name + "\n";
  for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
    const json other = s.run(s.homeId, "cat /tmp/secret; ls -A /tmp; echo x > /tmp/secret; echo end", profile);
    EXPECT_EQ(other.value("stdout", std::string()), listed + "end\n") << other.dump();
  }
  s.call("kill_command", {{"commandId", id}});
#if defined(__x86_64__)
  if (::access("/usr/bin/python3", X_OK) != 0) return;
  // keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING) and add_key into it.
  const std::string probe =
      "python3 -c 'import ctypes; c = ctypes.CDLL(None, use_errno=True); "
      "r = c.syscall(250, 0, -3, 0); e = ctypes.get_errno(); "
      "a = c.syscall(248, b\"user\", b\"qm-probe\", b\"x\", 1, -3); print(r, e, a, ctypes.get_errno())'";
  for (const char* profile : {"READ_ONLY", "WORKSPACE"}) {
    const json keyring = s.run(s.homeId, probe, profile);
    EXPECT_EQ(keyring.value("stdout", std::string()), "-1 1 -1 1\n") << keyring.dump();
  }
#endif
}

// A hard link to the key or the credential inside a workspace reads as the core's file.
TEST(WorldIdentity, AHardLinkToTheKeyOrTheCredentialIsNotReadable) {
  test::TempDir scratch(test::dirOutsideTmp());
  const fs::path keyDir = scratch.path() / "key";
  const fs::path ws = scratch.path() / "ws";
  fs::create_directories(keyDir);
  fs::create_directories(ws);
  test::writeFile(keyDir / "secret.key", kKey);
  test::writeFile(keyDir / "vodevuva-credential", kToken);
  ASSERT_EQ(::link((keyDir / "secret.key").c_str(), (ws / "k").c_str()), 0);
  ASSERT_EQ(::link((keyDir / "vodevuva-credential").c_str(), (ws / "c").c_str()), 0);
  test::writeFile(ws / "plain", "plain");
  ASSERT_EQ(::link((ws / "plain").c_str(), (ws / "plain2").c_str()), 0);
  pf::ProtectedFolders own;
  ASSERT_TRUE(own.add(keyDir));
  ASSERT_TRUE(own.protectFile(keyDir / "secret.key"));
  ASSERT_TRUE(own.protectFile(keyDir / "vodevuva-credential"));
  test::TempDir data;
  WorkspaceRegistry workspaces(data.path(), &own);
  const std::string id = workspaces.add(ws.string(), "ws", WorkspacePermission::FULL).workspace.id;
  CapabilityRegistry registry;
  registerFilesystemCapabilities(registry, workspaces);
  // Refused naming the core's file and how to find its other names.
  for (const auto& [path, file] : {std::pair{"k", keyDir / "secret.key"}, std::pair{"c", keyDir / "vodevuva-credential"}}) {
    const json reply = registry.find("read_file")->handler({{"workspace", id}, {"path", path}});
    EXPECT_EQ(reply.value("error", std::string()),
              "路径逃逸出工作区，已拒绝：它是执行器自己的文件 " + file.string() + " 的另一个名字（硬链接）。请用 find / -xdev "
              "-samefile " + file.string() + " 找到并删除其他名字，然后重试；若那些名字可能已被他人读到，请更换令牌与 API 密钥")
        << reply.dump();
  }
  // Other hard links are files like any other.
  const json plain = registry.find("read_file")->handler({{"workspace", id}, {"path", "plain2"}});
  EXPECT_FALSE(plain.contains("error")) << plain.dump();
}

// Another name for the key, the credential or a state file, inside a workspace or outside any
// (made outside every world, by a backup copying the home with links, say): no command, file
// capability or status shows a byte of it and nothing changes it while the name lasts, the
// core says so, and once it is gone commands run again.
TEST(WorldIdentity, AnotherNameForTheKeyTheCredentialOrAStateFileShowsNoByteOfIt) {
  if (!pf::confinedWorldSupport().available) GTEST_SKIP() << pf::confinedWorldSupport().why;
  Scene s;
  test::writeFile(s.dataDir() / "vodevuva-credential", kToken);
  test::writeFile(s.dataDir() / "workspaces.json", kList);
  struct Own {
    fs::path file;
    std::string content;
  };
  const std::vector<Own> files = {{s.keyDir() / "secret.key", kKey},
                                  {s.dataDir() / "vodevuva-credential", kToken},
                                  {s.dataDir() / "workspaces.json", kList}};
  for (const Own& own : files) {
    for (const bool inWorkspace : {true, false}) {
      SCOPED_TRACE(own.file.filename().string() + (inWorkspace ? " linked in the workspace" : " linked outside"));
      const fs::path link = (inWorkspace ? s.ws() : s.outside()) / "copy";
      ASSERT_EQ(::link(own.file.c_str(), link.c_str()), 0);
      const std::string quoted = test::shellQuoted(link.string());
      for (const char* profile : {"WORKSPACE", "READ_ONLY"}) {
        const json r = s.run(s.wsId, "cat " + quoted + "; sha256sum " + quoted + "; echo changed > " + quoted, profile);
        EXPECT_EQ(r.dump().find(own.content), std::string::npos) << r.dump();
        EXPECT_NE(r.dump().find("还有另外 1 个名字（硬链接）"), std::string::npos) << profile << " " << r.dump();
      }
      if (inWorkspace) {
        const json r = s.call("read_file", {{"workspace", s.wsId}, {"path", "copy"}});
        EXPECT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r.dump().find(own.content), std::string::npos) << r.dump();
      }
      const std::vector<std::string> warnings = ownFolderWarnings();
      bool said = false;
      for (const std::string& warning : warnings)
        said = said || (warning.find(own.file.string()) != std::string::npos && warning.find("-samefile") != std::string::npos);
      EXPECT_TRUE(said) << testing::PrintToString(warnings);
      EXPECT_EQ(test::readFile(own.file), own.content);
      fs::remove(link);
      EXPECT_TRUE(pf::linkedOwnFiles().empty());
    }
  }
  const json ran = s.run(s.wsId, "echo ran", "WORKSPACE");
  EXPECT_EQ(ran.value("stdout", std::string()), "ran\n") << ran.dump();
  for (const Own& own : files) EXPECT_EQ(test::readFile(own.file), own.content);
}

}  // namespace
}  // namespace qm
