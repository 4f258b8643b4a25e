#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "extensions/capability_pack.h"
#include "foundation/credential.h"
#include "foundation/properties.h"
#include "platform/secret.h"
#include "program_child.h"
#include "support/temp_dir.h"

// The core's own folders, its data and its key, laid out as dotfiles often are (behind links):
// what the links come to lead to while the core runs changes nothing it reads, writes or seals
// with, and a start that finds a key which did not seal what is stored seals nothing under it.
namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class OwnFolders : public ::testing::Test {
 protected:
  fs::path socket() const { return dir / "run" / "quenmark-executor.sock"; }
  // The answer; `refused`: an error answer is what is expected.
  json ipc(const std::string& method, const json& params = json::object(), bool refused = false) const {
    const auto r = test::runShell(test::shellQuoted(QM_IPC_PROGRAM) + " --socket " + test::shellQuoted(socket().string()) +
                                  " " + method + " " + test::shellQuoted(params.dump()) + " 2>/dev/null");
    EXPECT_EQ(r.code, refused ? 1 : 0) << method << ": " << r.out;
    const json answer = json::parse(r.out, nullptr, false);
    return answer.is_object() ? answer : json::object();
  }
  bool serving(const Program& core) const { return core.waitForOutput("local IPC listening on " + socket().string()); }
  // Swaps the link at `at` for one to `to`, in one step.
  static void relink(const fs::path& at, const fs::path& to) {
    const fs::path next = at.string() + ".next";
    fs::create_directory_symlink(to, next);
    fs::rename(next, at);
  }
  // A key file of someone else's making where `folder` holds the key.
  static std::string plantKey(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string key(32, 'k');
    test::writeFile(folder / "secret.key", key);
    fs::permissions(folder / "secret.key", fs::perms::owner_read | fs::perms::owner_write);
    return key;
  }
  // The API key the model settings in `data` hold, opened under the key in `config`.
  static std::string storedApiKey(const fs::path& data, const fs::path& config) {
    const auto values = loadJavaProperties(data / "model-config.properties");
    const auto it = values.find("apiKeyProtected");
    if (it == values.end() || it->second.empty()) return {};
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    const auto blob = base64DecodeLenient(it->second);
    return blob ? secret::unprotect(*blob).value_or("(does not open)") : "(no blob)";
  }

  // A first start that saves a token into `data` and, with `apiKey`, model settings holding it,
  // both sealed under the key it makes; it ends before this returns.
  void sealSecrets(const fs::path& data, const std::string& apiKey = {}) {
    Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "own-token", "--save"});
    ASSERT_TRUE(serving(core)) << core.output();
    if (!apiKey.empty()) {
      EXPECT_TRUE(ipc("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", apiKey}})
                      .value("ok", false));
    }
    core.signal(SIGTERM);
    ASSERT_EQ(core.wait(), 0) << core.output();
  }

  static constexpr std::uintmax_t kHugeCredential = std::uintmax_t{50} << 20;
  // A data folder whose sealed token grew to 50 MB since it was saved: damaged.
  fs::path hugeCredentialData() {
    const fs::path data = dir / "data";
    sealSecrets(data);
    if (!HasFatalFailure()) fs::resize_file(data / "vodevuva-credential", kHugeCredential);
    return data;
  }

  // The key and the token it sealed are trusted: nothing is said of either.
  static void expectTrusted(const json& status) {
    EXPECT_TRUE(status.value("configured", false)) << status.dump();
    EXPECT_FALSE(status.contains("tokenProblem")) << status.dump();
    EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
  }

  test::TempDir dir;
};

TEST_F(OwnFolders, ALinkSwappedWhileTheCoreRunsChangesNothingItReadsWritesOrSealsWith) {
  // ~/.config and the data folder are links into dotfiles/.
  fs::create_directories(dir / "dotfiles" / "config");
  fs::create_directories(dir / "dotfiles" / "data");
  fs::create_directory_symlink(dir / "dotfiles" / "config", dir / "xdg");
  fs::create_directory_symlink(dir / "dotfiles" / "data", dir / "data");
  const std::vector<std::string> args = {"--data-dir", (dir / "data").string(), "--gateway", "http://127.0.0.1:9"};
  {
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--token", "own-token", "--save"});
    Program core(dir, first);
    ASSERT_TRUE(serving(core)) << core.output();
    ASSERT_TRUE(fs::exists(dir / "dotfiles" / "data" / "vodevuva-credential"));
    ASSERT_TRUE(fs::exists(dir / "dotfiles" / "config" / "qm-vodevuva" / "secret.key"));

    // Someone swaps both links for ones to folders of their own: a key, a list of workspaces.
    const std::string planted = plantKey(dir / "planted" / "config" / "qm-vodevuva");
    fs::create_directories(dir / "planted" / "data");
    const std::string everything = R"([{"id":"all","label":"all","hostPath":"/","permission":"FULL"}])";
    test::writeFile(dir / "planted" / "data" / "workspaces.json", everything);
    relink(dir / "xdg", dir / "planted" / "config");
    relink(dir / "data", dir / "planted" / "data");

    const json saved = ipc("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "sk-own"}});
    EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
    // Sealed under the core's own key, into its own folder; nothing of the planted folders read or changed.
    EXPECT_EQ(storedApiKey(dir / "dotfiles" / "data", dir / "dotfiles" / "config"), "sk-own");
    EXPECT_EQ(test::readFile(dir / "planted" / "config" / "qm-vodevuva" / "secret.key"), planted);
    std::set<std::string> plantedFiles;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "planted"))
      if (entry.is_regular_file()) plantedFiles.insert(entry.path().filename().string());
    EXPECT_EQ(plantedFiles, (std::set<std::string>{"secret.key", "workspaces.json"}));
    EXPECT_EQ(test::readFile(dir / "planted" / "data" / "workspaces.json"), everything);
    for (const json& ws : ipc("workspaces.list").value("result", json::object()).value("workspaces", json::array()))
      EXPECT_NE(ws.value("hostPath", ""), "/") << ws.dump();

    // Both names that lead elsewhere now are said, each with the folder the core goes on with.
    const json status = ipc("status")["result"];
    ASSERT_TRUE(status.contains("ownFolderWarnings")) << status.dump();
    const std::string warnings = status["ownFolderWarnings"].dump();
    EXPECT_EQ(status["ownFolderWarnings"].size(), 2u) << warnings;
    for (const fs::path& name : {dir / "data", dir / "xdg" / "qm-vodevuva"})
      EXPECT_NE(warnings.find(name.string() + " 现在指向另一个目录"), std::string::npos) << warnings;
    for (const fs::path& real : {dir / "dotfiles" / "data", dir / "dotfiles" / "config" / "qm-vodevuva"})
      EXPECT_NE(warnings.find(fs::canonical(real).string()), std::string::npos) << warnings;
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
  }
  // Put back, the next start opens its own key and token, and the key it sealed.
  relink(dir / "xdg", dir / "dotfiles" / "config");
  relink(dir / "data", dir / "dotfiles" / "data");
  std::vector<std::string> again = args;
  again.push_back("--serve");
  Program core(dir, again, "again.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = ipc("status")["result"];
  EXPECT_TRUE(status.value("configured", false)) << status.dump();
  EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
  EXPECT_TRUE(ipc("model.get")["result"].value("apiKeySet", false));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

TEST_F(OwnFolders, AFolderOnTheWayRenamedWhileTheCoreRunsChangesNothingItReadsOrWrites) {
  // No link anywhere: the data folder lies below real folders, one of which is renamed from
  // outside while the core runs, and a folder of someone else's making put at its old name.
  const fs::path data = dir / "home" / "share" / "data";
  fs::create_directories(data);
  fs::create_directories(dir / "ws");
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "own-token", "--save"});
  ASSERT_TRUE(serving(core)) << core.output();
  EXPECT_TRUE(ipc("workspaces.add", {{"path", (dir / "ws").string()}}).value("ok", false));
  fs::rename(dir / "home", dir / "home.moved");
  const fs::path moved = dir / "home.moved" / "share" / "data";
  fs::create_directories(data);
  const std::string everything = R"([{"id":"all","label":"all","hostPath":"/","permission":"FULL"}])";
  test::writeFile(data / "workspaces.json", everything);

  // Every change lands in the folder the core held from its start, under its own key.
  EXPECT_TRUE(ipc("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "sk-own"}})
                  .value("ok", false));
  fs::create_directories(dir / "ws2");
  EXPECT_TRUE(ipc("workspaces.add", {{"path", (dir / "ws2").string()}}).value("ok", false));
  EXPECT_EQ(storedApiKey(moved, dir / "xdg"), "sk-own");
  const std::string registry = test::readFile(moved / "workspaces.json");
  EXPECT_NE(registry.find((dir / "ws2").string()), std::string::npos) << registry;
  EXPECT_EQ(registry.find(R"("hostPath":"/")"), std::string::npos) << registry;
  std::set<std::string> there;
  for (const auto& entry : fs::directory_iterator(data)) there.insert(entry.path().filename().string());
  EXPECT_EQ(there, (std::set<std::string>{"workspaces.json"}));
  EXPECT_EQ(test::readFile(data / "workspaces.json"), everything);
  for (const json& ws : ipc("workspaces.list").value("result", json::object()).value("workspaces", json::array()))
    EXPECT_NE(ws.value("hostPath", ""), "/") << ws.dump();
  // The name now leads elsewhere: said, with the folder the core goes on with.
  const json status = ipc("status")["result"];
  ASSERT_TRUE(status.contains("ownFolderWarnings")) << status.dump();
  EXPECT_NE(status["ownFolderWarnings"].dump().find(data.string() + " 现在指向另一个目录"), std::string::npos)
      << status.dump();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  // Started on the folder where it lies now, the core opens its own token and settings.
  Program again(dir, {"--data-dir", moved.string(), "--gateway", "http://127.0.0.1:9", "--serve"}, "again.txt");
  ASSERT_TRUE(serving(again)) << again.output();
  const json now = ipc("status")["result"];
  EXPECT_TRUE(now.value("configured", false)) << now.dump();
  EXPECT_TRUE(ipc("model.get")["result"].value("apiKeySet", false));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.output();
}

TEST_F(OwnFolders, FoldersOtherUsersCouldChangeAreSaidAndNothingIsSealedInOne) {
  const fs::path data = dir / "open" / "data";
  fs::create_directories(data);
  fs::create_directories(dir / "xdg");
  // Anyone may rename or replace what lies in these two (no sticky bit, as on /tmp).
  fs::permissions(dir / "open", fs::perms::all);
  fs::permissions(dir / "xdg", fs::perms::all);
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--serve"});
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = ipc("status")["result"];
  ASSERT_TRUE(status.contains("ownFolderWarnings")) << status.dump();
  const std::string warnings = status["ownFolderWarnings"].dump();
  EXPECT_NE(warnings.find("执行器的数据目录 " + fs::canonical(data).string() + " 不只由本用户掌控（" +
                          fs::canonical(dir / "open").string() + ": every user may write in it"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("the key folder " + fs::canonical(dir / "xdg" / "qm-vodevuva").string() +
                          " is not closed to other users (" + fs::canonical(dir / "xdg").string()),
            std::string::npos)
      << warnings;
  const json refused = ipc("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "sk-own"}}, true);
  EXPECT_NE(refused.value("error", "").find("nothing is sealed under it"), std::string::npos) << refused.dump();
  EXPECT_FALSE(fs::exists(dir / "xdg" / "qm-vodevuva" / "secret.key"));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  fs::permissions(dir / "open", fs::perms::owner_all);
  fs::permissions(dir / "xdg", fs::perms::owner_all);
}

// The key that sealed what is stored, gone or another in its place, and what the status says.
struct KeyCase {
  const char* name;
  bool plant;  // another key in its place, else none
  const char* said;
};
const KeyCase kKeyCases[] = {{"key gone", false, "cannot be opened (cannot open key file"},
                             {"key of another", true, "did not seal the secrets this core stored"}};

// The files in `folder` whose names begin with `prefix`.
std::vector<fs::path> beside(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  return found;
}

// What a lost key sealed, each kept whole under the one copy the messages name: the copies of the
// credential and of the model settings, empty when they are not so.
std::pair<fs::path, fs::path> keptAside(const fs::path& data, const std::string& credential, const std::string& model) {
  const auto token = beside(data, "vodevuva-credential.old-key-");
  const auto settings = beside(data, "model-config.properties.old-key-");
  EXPECT_EQ(token.size(), 1u);
  EXPECT_EQ(settings.size(), 1u);
  if (token.size() != 1 || settings.size() != 1) return {};
  EXPECT_EQ(test::readFile(token[0]), credential);
  EXPECT_EQ(test::readFile(settings[0]), model);
  return {token[0], settings[0]};
}

// The token the credential in `data` holds, opened under the key in `config`.
std::string storedToken(const fs::path& data, const fs::path& config) {
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  return CredentialStore(data).load().value_or("");
}

// With the key that sealed the token and the API key gone, or another in its place, a start says
// so, makes no key and seals nothing over them, whatever is saved that gives no secret; with the
// original key back both open again.
TEST_F(OwnFolders, AStartSealsNothingOverSecretsItsKeyCannotOpen) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data, "sk-own");
  if (HasFatalFailure()) return;
  const std::string ownKey = test::readFile(keyFolder / "secret.key");
  const std::string credential = test::readFile(data / "vodevuva-credential");
  const std::string sealedKey = loadJavaProperties(data / "model-config.properties").at("apiKeyProtected");
  int run = 0;
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyFolder / "secret.key");
    if (c.plant) plantKey(keyFolder);
    Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--serve"},
                 "run" + std::to_string(++run) + ".txt");
    ASSERT_TRUE(serving(core)) << core.output();
    const json status = ipc("status")["result"];
    ASSERT_TRUE(status.contains("ownFolderWarnings")) << status.dump();
    EXPECT_NE(status["ownFolderWarnings"].dump().find(c.said), std::string::npos) << status.dump();
    EXPECT_NE(status.value("tokenProblem", "").find("无法打开 " + (data / "vodevuva-credential").string()),
              std::string::npos)
        << status.dump();
    EXPECT_FALSE(status.value("configured", true)) << "no token is not what the status says: see tokenProblem";
    // Saves that give no secret go through and seal nothing over what the own key sealed.
    EXPECT_TRUE(ipc("model.save", {{"maxTaskRounds", 5}}).value("ok", false));
    EXPECT_TRUE(ipc("settings.save", {{"name", "renamed"}}).value("ok", false));
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), credential);
    EXPECT_EQ(loadJavaProperties(data / "model-config.properties").at("apiKeyProtected"), sealedKey);
    EXPECT_EQ(fs::exists(keyFolder / "secret.key"), c.plant) << "no key is made while secrets wait for theirs";
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
    EXPECT_TRUE(beside(data, "vodevuva-credential.").empty());
    EXPECT_TRUE(beside(data, "model-config.properties.").empty());
  }
  // With its own key back, the token and the API key it sealed open again.
  test::writeFile(keyFolder / "secret.key", ownKey);
  fs::permissions(keyFolder / "secret.key", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(storedApiKey(data, dir / "xdg"), "sk-own");
  Program back(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--serve"}, "back.txt");
  ASSERT_TRUE(serving(back)) << back.output();
  expectTrusted(ipc("status")["result"]);
  back.signal(SIGTERM);
  EXPECT_EQ(back.wait(), 0) << back.output();
}

// The key moved aside or replaced while the core runs is judged again at once: saves that give
// no secret seal nothing and make no key, what the own key sealed stays as it was, the status
// says it, and the key put back is trusted again without a restart.
TEST_F(OwnFolders, AKeyMovedAsideOrReplacedWhileRunningIsJudgedAgainAtEveryAct) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data, "sk-own");
  if (HasFatalFailure()) return;
  const std::string credential = test::readFile(data / "vodevuva-credential");
  const std::string sealedKey = loadJavaProperties(data / "model-config.properties").at("apiKeyProtected");
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "running.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    fs::rename(keyFolder / "secret.key", dir / "key-aside");
    const std::string planted = c.plant ? plantKey(keyFolder) : std::string();
    json status = ipc("status")["result"];
    EXPECT_NE(status.value("ownFolderWarnings", json::array()).dump().find(c.said), std::string::npos) << status.dump();
    EXPECT_TRUE(ipc("settings.save", {{"name", "renamed"}}).value("ok", false));
    EXPECT_TRUE(ipc("model.save", {{"maxTaskRounds", 5}}).value("ok", false));
    EXPECT_EQ(test::readFile(data / "vodevuva-credential"), credential);
    EXPECT_EQ(loadJavaProperties(data / "model-config.properties").at("apiKeyProtected"), sealedKey);
    EXPECT_TRUE(beside(data, "vodevuva-credential.").empty()) << "nothing sealed is moved aside";
    EXPECT_EQ(fs::exists(keyFolder / "secret.key"), c.plant) << "no key is made while running either";
    if (c.plant) {
      EXPECT_EQ(test::readFile(keyFolder / "secret.key"), planted);
    }
    // Put back, it is the key again at once.
    fs::rename(dir / "key-aside", keyFolder / "secret.key");
    status = ipc("status")["result"];
    EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
  }
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  EXPECT_EQ(storedApiKey(data, dir / "xdg"), "sk-own");
}

// A credential grown to 50 MB is damaged, not a token that waits for its key: it is not read,
// it is said so, and it is left as it is for whoever looks at it.
TEST_F(OwnFolders, AHugeCredentialIsSaidDamagedAndLeftUnread) {
  const fs::path data = hugeCredentialData();
  if (HasFatalFailure()) return;
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "huge.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = ipc("status")["result"];
  const std::string said = status.value("tokenProblem", "");
  EXPECT_NE(said.find((data / "vodevuva-credential").string() + " 已损坏"), std::string::npos) << status.dump();
  EXPECT_EQ(said.find("密钥"), std::string::npos) << "no key to put back: " << said;
  EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  EXPECT_EQ(fs::file_size(data / "vodevuva-credential"), kHugeCredential);
}

// The calls a window makes again and again read the 50 MB damaged credential no more than a
// start does: as fast as with none.
TEST_F(OwnFolders, AHugeCredentialIsNotReadAgainByTheCallsThatSayIt) {
  const fs::path data = hugeCredentialData();
  if (HasFatalFailure()) return;
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "calls.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const std::string pid = std::to_string(core.pid());
  if (test::bytesRead(pid) == 0) GTEST_SKIP() << "no /proc/<pid>/io to count with";
  ASSERT_NE(ipc("status")["result"].value("tokenProblem", "").find("已损坏"), std::string::npos);
  const std::uint64_t before = test::bytesRead(pid);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(ipc("status")["result"].contains("tokenProblem"));
    EXPECT_TRUE(ipc("settings.get")["result"].contains("tokenProblem"));
    EXPECT_TRUE(ipc("model.get")["result"].is_object());
  }
  EXPECT_LT(test::bytesRead(pid) - before, std::uint64_t{8} << 20) << "the credential was read again";
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// With the key gone and the only sealed secret in a file the start cannot read, that file may
// hold what the key sealed: no key is made for a save that gives no secret.
TEST_F(OwnFolders, AnUnreadableCredentialCountsAsSealedUnderTheMissingKey) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data);
  if (HasFatalFailure()) return;
  fs::remove(keyFolder / "secret.key");
  // A link in its place is not followed: the credential cannot be read, as for any user.
  fs::rename(data / "vodevuva-credential", dir / "credential-elsewhere");
  fs::create_symlink(dir / "credential-elsewhere", data / "vodevuva-credential");
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "unread.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = ipc("status")["result"];
  const std::string warnings = status.value("ownFolderWarnings", json::array()).dump();
  EXPECT_NE(warnings.find("what may hold secrets sealed under it cannot be read (" + (data / "vodevuva-credential").string()),
            std::string::npos)
      << status.dump();
  EXPECT_TRUE(ipc("model.save", {{"maxTaskRounds", 5}}).value("ok", false));
  EXPECT_FALSE(fs::exists(keyFolder / "secret.key")) << "no key is made while what it may have sealed is unread";
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  EXPECT_TRUE(fs::is_symlink(data / "vodevuva-credential"));
}

// Secrets given again while their key is gone are sealed under a new key; what the old key
// sealed is kept aside, never written over.
TEST_F(OwnFolders, SecretsGivenAgainSetAsideWhatTheMissingKeySealed) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data, "sk-own");
  if (HasFatalFailure()) return;
  const std::string credential = test::readFile(data / "vodevuva-credential");
  const std::string model = test::readFile(data / "model-config.properties");
  fs::remove(keyFolder / "secret.key");
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "again.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  EXPECT_TRUE(ipc("settings.save", {{"vodevuvaToken", "new-token"}, {"gatewayUrl", "http://127.0.0.1:9"}})
                  .value("ok", false));
  EXPECT_TRUE(ipc("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}, {"apiKey", "sk-new"}})
                  .value("ok", false));
  const json status = ipc("status")["result"];
  EXPECT_TRUE(status.value("configured", false)) << status.dump();
  EXPECT_FALSE(status.contains("tokenProblem")) << status.dump();
  EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  keptAside(data, credential, model);
  EXPECT_EQ(storedApiKey(data, dir / "xdg"), "sk-new");
  EXPECT_EQ(storedToken(data, dir / "xdg"), "new-token");
}

// The way back after a lost key ends: the token alone given again takes a new key, what the lost
// key sealed (the API key too) is kept under copies the status names, and no later start sends the
// user back to the lost key. The lost key put back beside the new one is said with both, and
// nothing of either is lost; put back in the new one's place, the token opens again at once.
TEST_F(OwnFolders, TheTokenGivenAgainAfterALostKeyEndsTheWayBack) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data, "sk-own");
  if (HasFatalFailure()) return;
  const std::string credential = test::readFile(data / "vodevuva-credential");
  const std::string model = test::readFile(data / "model-config.properties");
  fs::rename(keyFolder / "secret.key", dir / "lost.key");
  {
    Program core(dir, {"--data-dir", data.string(), "--serve"}, "given.txt");
    ASSERT_TRUE(serving(core)) << core.output();
    EXPECT_TRUE(ipc("settings.save", {{"vodevuvaToken", "new-token"}}).value("ok", false));
    const json status = ipc("status")["result"];
    EXPECT_FALSE(status.contains("ownFolderWarnings")) << status.dump();
    EXPECT_FALSE(status.contains("tokenProblem")) << status.dump();
    EXPECT_NE(status.value("keptUnowned", json::array()).dump().find("model-config.properties.old-key-"), std::string::npos)
        << status.dump();
    // The API key the lost key sealed is not written back by a save that gives none.
    EXPECT_TRUE(ipc("model.save", {{"maxTaskRounds", 5}}).value("ok", false));
    EXPECT_EQ(loadJavaProperties(data / "model-config.properties").count("apiKeyProtected") == 0 ||
                  loadJavaProperties(data / "model-config.properties").at("apiKeyProtected").empty(),
              true);
    core.signal(SIGTERM);
    ASSERT_EQ(core.wait(), 0) << core.output();
  }
  const fs::path keptToken = keptAside(data, credential, model).first;
  ASSERT_FALSE(keptToken.empty());
  const std::string newKey = test::readFile(keyFolder / "secret.key");
  const std::string newCredential = test::readFile(data / "vodevuva-credential");
  // A restart trusts the new key: nothing says to put the lost one back.
  {
    Program core(dir, {"--data-dir", data.string(), "--serve"}, "restart.txt");
    ASSERT_TRUE(serving(core)) << core.output();
    const json status = ipc("status")["result"];
    expectTrusted(status);
    EXPECT_EQ(status.dump().find("Put the original key file back"), std::string::npos) << status.dump();
    // The lost key comes back beside the new one: both are said, with what to move where.
    fs::copy_file(dir / "lost.key", keyFolder / "secret.key.lost");
    fs::permissions(keyFolder / "secret.key.lost", fs::perms::owner_read | fs::perms::owner_write);
    const std::string said = ipc("status")["result"].value("keptUnowned", json::array()).dump();
    EXPECT_NE(said.find("找到了先前的密钥 " + (keyFolder / "secret.key.lost").string()), std::string::npos) << said;
    EXPECT_NE(said.find(keptToken.string()), std::string::npos) << said;
    core.signal(SIGTERM);
    ASSERT_EQ(core.wait(), 0) << core.output();
  }
  EXPECT_EQ(test::readFile(keyFolder / "secret.key"), newKey);
  EXPECT_EQ(test::readFile(data / "vodevuva-credential"), newCredential);
  keptAside(data, credential, model);
  EXPECT_EQ(storedToken(data, dir / "xdg"), "new-token");
}

// A pack's value the lost key sealed goes aside with the token given again: its config as it was
// kept beside it, and the value left out of the one the packs read, the rest kept.
TEST_F(OwnFolders, APackValueTheLostKeySealedIsKeptAsideWhenTheTokenIsGivenAgain) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data);
  if (HasFatalFailure()) return;
  const fs::path config = data / "apps" / "pack" / "config.json";
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
    const auto blob = secret::protect("pack-secret");
    ASSERT_TRUE(blob);
    fs::create_directories(config.parent_path());
    test::writeFile(config, json{{"secret", std::string(kSealedConfigPrefix) + base64Encode(*blob)}, {"plain", "kept"}}.dump());
  }
  const std::string before = test::readFile(config);
  fs::rename(keyFolder / "secret.key", dir / "key-aside");
  Program core(dir, {"--data-dir", data.string(), "--serve"}, "pack.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  EXPECT_TRUE(ipc("settings.save", {{"vodevuvaToken", "new-token"}}).value("ok", false));
  EXPECT_FALSE(ipc("status")["result"].contains("ownFolderWarnings"));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  const auto kept = beside(config.parent_path(), "config.json.old-key-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::readFile(kept[0]), before);
  const json now = json::parse(test::readFile(config), nullptr, false);
  EXPECT_FALSE(now.contains("secret")) << now.dump();
  EXPECT_EQ(now.value("plain", ""), "kept") << now.dump();
}

// The key moved aside while running and put back: the token and the API key that could not be
// opened at the start open again without a restart; until then model.get says a key is stored that
// does not open now, not that none is set.
TEST_F(OwnFolders, TheKeyPutBackWhileRunningOpensTheTokenAndTheApiKeyWithoutARestart) {
  const fs::path data = dir / "data";
  const fs::path keyFolder = dir / "xdg" / "qm-vodevuva";
  sealSecrets(data, "sk-own");
  if (HasFatalFailure()) return;
  fs::rename(keyFolder / "secret.key", dir / "key-aside");
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--serve"}, "back.txt");
  ASSERT_TRUE(serving(core)) << core.output();
  const json status = ipc("status")["result"];
  EXPECT_TRUE(status.contains("tokenProblem")) << status.dump();
  EXPECT_FALSE(status.value("configured", true)) << status.dump();
  json model = ipc("model.get")["result"];
  EXPECT_FALSE(model.value("apiKeySet", true)) << model.dump();
  EXPECT_NE(model.value("apiKeyProblem", "").find((data / "model-config.properties").string()), std::string::npos)
      << model.dump();
  fs::rename(dir / "key-aside", keyFolder / "secret.key");
  expectTrusted(ipc("status")["result"]);
  model = ipc("model.get")["result"];
  EXPECT_TRUE(model.value("apiKeySet", false)) << model.dump();
  EXPECT_FALSE(model.contains("apiKeyProblem")) << model.dump();
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  EXPECT_EQ(storedApiKey(data, dir / "xdg"), "sk-own");
}

}  // namespace
}  // namespace qm
