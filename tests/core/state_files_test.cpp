#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/credential.h"
#include "foundation/properties.h"
#include "ipc_peer.h"
#include "program_child.h"
#include "protocol/envelope.h"
#include "support/temp_dir.h"

// Each state file and store folder of the core in the odd states a user's machine leaves them
// in: nothing is answered as empty, nothing is written over or removed, the core answers at
// once, and once the file is mended everything is back.
namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kApart = "QM_TEST_STATE_FILES_APART";

enum class Kind { DanglingLink, Link, Folder, Fifo, Empty, Truncated, WrongShape, NoRights, Huge };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::DanglingLink: return "a link that leads nowhere";
    case Kind::Link: return "a link to the sound file";
    case Kind::Folder: return "a folder";
    case Kind::Fifo: return "a FIFO";
    case Kind::Empty: return "0 bytes";
    case Kind::Truncated: return "truncated";
    case Kind::WrongShape: return "of the wrong shape";
    case Kind::NoRights: return "mode 000";
    case Kind::Huge: return "1.5 GiB";
  }
  return "?";
}

// Set aside (kept beside) rather than left unreadable.
bool damaged(Kind kind) {
  return kind == Kind::Empty || kind == Kind::Truncated || kind == Kind::WrongShape || kind == Kind::Huge;
}

struct Target {
  const char* path;  // below the data folder
  bool folder;
  std::vector<Kind> kinds;
};

std::string pngBase64() {
  return base64Encode(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3, 4, 5, 6, 7, 8});
}

class UiClient {
 public:
  explicit UiClient(const std::string& socket) : peer_(socket) {}
  json call(const std::string& method, const json& params = json::object()) {
    const std::string id = "r" + std::to_string(++count_);
    EXPECT_TRUE(peer_.send(ipc::requestLine(id, method, params) + "\n"));
    for (;;) {
      const auto line = peer_.line(test::kHangLimit);
      if (!line) return json{{"ok", false}, {"error", method + " was not answered"}};
      json answer = json::parse(*line);
      if (answer.value("id", "") == id) return answer;
    }
  }
  // chat.list once the stores are read.
  json chatList() {
    for (;;) {
      json answer = call("chat.list");
      if (!answer.value("ok", false) || !answer["result"].value("loading", false)) return answer;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  test::IpcPeer peer_;
  int count_ = 0;
};

// What the UI shows of every store.
struct Picture {
  std::set<std::string> workspaces;
  std::string model;
  std::int64_t rounds = -1;
  std::string name;
  std::set<std::string> chats;
  std::set<std::string> images;  // the seeded images that can be shown
  bool operator==(const Picture&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Picture& p) {
  out << "workspaces " << p.workspaces.size() << ", model " << p.model << "/" << p.rounds << ", name " << p.name
      << ", chats " << p.chats.size() << ", images " << p.images.size();
  return out;
}

// Runs the current test again as a child through `prefix` (with `marker` set in its environment),
// unless this is that child: true when it ran apart and the caller has nothing left to do.
bool ranApartThrough(const char* marker, const std::string& prefix) {
  if (std::getenv(marker) != nullptr) return false;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                           std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string command = prefix + " env " + marker + "=1 '" + self + "' '--gtest_filter=" + test + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run apart failed; its output is above";
  return true;
}

// A data folder seeded through the UI: three workspaces, a model, settings, two conversations
// and two images.
class SeededDataFolder {
 protected:
  std::vector<std::string> args() const {
    return {"--data-dir", data_.string(), "--gateway", "http://127.0.0.1:9", "--token", "test-token"};
  }
  std::string socket() const { return (dir_ / "run" / "quenmark-executor.sock").string(); }

  // Seeds the data folder through the core `c` speaks to, and takes its picture.
  void seed(UiClient& c, Picture* seeded) {
    c.chatList();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(c.call("workspaces.add", {{"path", (dir_ / ("ws" + std::to_string(i))).string()}})["ok"]);
    ASSERT_TRUE(c.call("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m1"}, {"maxTaskRounds", 7}})["ok"]);
    ASSERT_TRUE(c.call("settings.save", {{"name", "box-seeded"}, {"gatewayUrl", "http://127.0.0.1:9"}})["ok"]);
    for (int i = 0; i < 2; ++i) {
      const json made = c.call("chat.new");
      ASSERT_TRUE(made["ok"]) << made.dump();
      const json attached = c.call("chat.attach", {{"filename", "p.png"}, {"dataBase64", pngBase64()}});
      ASSERT_TRUE(attached["ok"]) << attached.dump();
      images_.push_back(attached["result"]["id"]);
    }
    *seeded = picture(c);
    ASSERT_EQ(seeded->workspaces.size(), 3u);
    ASSERT_EQ(seeded->model, "m1");
    ASSERT_EQ(seeded->name, "box-seeded");
    ASSERT_EQ(seeded->chats.size(), 2u);
    ASSERT_EQ(seeded->images.size(), 2u);
  }

  // The folders the seed and the changes name.
  void makeFolders() {
    for (int i = 0; i < 3; ++i) fs::create_directories(dir_ / ("ws" + std::to_string(i)));
    fs::create_directories(data_ / "agent-events");  // as a run's first event leaves it
    fs::create_directories(dir_ / "ws-new");
  }

  Picture picture(UiClient& c) {
    Picture p;
    const json workspaces = c.call("workspaces.list")["result"]["workspaces"];
    for (const auto& w : workspaces) p.workspaces.insert(w.value("hostPath", "") + " " + w.value("permission", ""));
    const json model = c.call("model.get")["result"];
    p.model = model.value("model", "");
    p.rounds = model.value("maxTaskRounds", -1);
    p.name = c.call("settings.get")["result"].value("name", "");
    const json chats = c.chatList()["result"]["conversations"];
    for (const auto& chat : chats) p.chats.insert(chat["id"]);
    for (const auto& id : images_)
      if (c.call("chat.attachment", {{"attachmentId", id}}).value("ok", false)) p.images.insert(id);
    return p;
  }

  // The names in the stores' folders.
  std::set<std::string> inventory() const {
    std::set<std::string> names;
    for (const char* folder : {"conversations", "attachments", "agent-events"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(data_ / folder, ec))
        names.insert(std::string(folder) + "/" + entry.path().filename().string());
    }
    return names;
  }

  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::vector<std::string> images_;
};

class StateFiles : public ::testing::TestWithParam<Target>, protected SeededDataFolder {
 protected:
  // Run apart as root without the right to pass over file modes, so mode 000 holds for the core.
  static bool ranApart() {
    if (::geteuid() != 0) return false;
    return ranApartThrough(kApart, "setpriv --bounding-set=-dac_override,-dac_read_search");
  }

  // Puts `kind` at the target's name; the sound original is kept in `kept_`.
  void breakIt(const fs::path& at, bool folder, Kind kind) {
    fs::create_directories(kept_.parent_path());
    fs::rename(at, kept_);
    switch (kind) {
      case Kind::DanglingLink: fs::create_symlink(dir_ / "not-mounted" / at.filename(), at); break;
      case Kind::Link: fs::create_symlink(kept_, at); break;
      case Kind::Folder: fs::create_directory(at); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Kind::Empty: test::writeFile(at, ""); break;
      case Kind::Truncated: {
        const std::string text = test::readFile(kept_);
        test::writeFile(at, text.substr(0, text.size() / 2));
        break;
      }
      case Kind::WrongShape: test::writeFile(at, "[1,2,3]"); break;
      case Kind::NoRights:
        fs::rename(kept_, at);
        ASSERT_EQ(::chmod(at.c_str(), 0), 0);
        break;
      case Kind::Huge:
        test::writeFile(at, test::readFile(kept_));
        fs::resize_file(at, (std::uintmax_t{3} << 30) / 2);
        break;
    }
    (void)folder;
  }

  void mend(const fs::path& at, Kind kind) {
    if (kind == Kind::NoRights) {
      ASSERT_EQ(::chmod(at.c_str(), fs::is_directory(at) ? 0700 : 0600), 0);
      return;
    }
    std::error_code ec;
    fs::remove(at, ec);  // the odd thing, unless it was set aside
    fs::rename(kept_, at);
    for (const auto& entry : fs::directory_iterator(at.parent_path()))
      if (entry.path().filename().string().rfind(at.filename().string() + ".damaged-", 0) == 0) fs::remove(entry.path());
  }

  // The change that would write the target, and the text its answer must hold.
  std::string refusedChange(UiClient& c, const std::string& target) {
    if (target == "workspaces.json")
      return c.call("workspaces.add", {{"path", (dir_ / "ws-new").string()}}).value("error", "");
    if (target == "model-config.properties") return c.call("model.save", {{"maxTaskRounds", 5}}).value("error", "");
    if (target == "vodevuva.properties") return c.call("settings.save", {{"name", "other"}}).value("error", "");
    if (target == "attachments.json" || target == "attachments")
      return c.call("chat.attach", {{"filename", "q.png"}, {"dataBase64", pngBase64()}}).value("error", "");
    return c.call("chat.new").value("error", "");
  }

  // What the UI answers for the store the target belongs to holds the mark of the unreadable.
  std::string mark(UiClient& c, const std::string& target) {
    if (target == "workspaces.json") return c.call("workspaces.list")["result"].value("unreadable", "");
    if (target == "model-config.properties") return c.call("model.get")["result"].value("unreadable", "");
    if (target == "vodevuva.properties") return c.call("settings.get")["result"].value("unreadable", "");
    if (target == "attachments.json" || target == "attachments")
      return c.call("chat.attachment", {{"attachmentId", images_[0]}}).value("error", "");
    return c.chatList()["result"].value("unreadable", "");
  }

  fs::path kept_ = dir_ / "kept" / "original";
};

TEST_P(StateFiles, WhatCannotBeReadIsNeverEmptyAndComesBackOnceMended) {
  if (ranApart()) return;
  const Target target = GetParam();
  fs::create_directories(data_);
  makeFolders();
  Picture seeded;
  {
    // What a restart shows is compared with this picture once the file is mended.
    Program core(dir_, args(), "seed.txt");
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket())) << core.output();
    UiClient c(socket());
    ASSERT_NO_FATAL_FAILURE(seed(c, &seeded));
    core.signal(SIGTERM);
    ASSERT_EQ(core.wait(), 0) << core.output();
  }

  const fs::path at = data_ / target.path;
  int run = 0;
  for (const Kind kind : target.kinds) {
    SCOPED_TRACE(std::string(target.path) + " as " + kindName(kind));
    const std::set<std::string> before = inventory();
    ASSERT_NO_FATAL_FAILURE(breakIt(at, target.folder, kind));
    const std::set<std::string> whileBroken = inventory();
    struct stat broken {};
    ASSERT_EQ(::lstat(at.c_str(), &broken), 0);
    {
      const auto started = std::chrono::steady_clock::now();
      Program core(dir_, args(), "run" + std::to_string(++run) + ".txt");
      ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket())) << core.output();
      UiClient c(socket());
      ASSERT_TRUE(c.call("status").value("ok", false));
      // The socket answers whatever the data folder holds: no read waits on a FIFO or reads a
      // huge file whole (bounded loosely, for a loaded machine under the sanitizers).
      EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
      if (damaged(kind) && !target.folder) {
        // The stores are read after the socket answers: the copy comes once the read reaches it.
        const auto keptBeside = [&] {
          for (const auto& entry : fs::directory_iterator(at.parent_path()))
            if (entry.path().filename().string().rfind(at.filename().string() + ".damaged-", 0) == 0) return true;
          return false;
        };
        EXPECT_TRUE(test::eventually(keptBeside)) << "a damaged file is kept beside";
        const Picture now = picture(c);
        if (std::string(target.path) == "workspaces.json") {
          EXPECT_NE(c.call("workspaces.list")["result"].value("setAside", ""), "");
        }
        EXPECT_EQ(now.chats, seeded.chats) << "conversations are not lost with their index";
        EXPECT_EQ(now.images, seeded.images) << "images are not lost with their index";
      } else {
        const std::string why = mark(c, target.path);
        EXPECT_NE(why.find(at.string()), std::string::npos) << why;
        const std::string refused = refusedChange(c, target.path);
        EXPECT_NE(refused.find(at.string()), std::string::npos) << refused;
        EXPECT_EQ(inventory(), whileBroken) << "nothing was written or removed in the stores";
        struct stat still {};
        ASSERT_EQ(::lstat(at.c_str(), &still), 0);
        EXPECT_EQ(still.st_ino, broken.st_ino) << "left as it is";
        EXPECT_EQ(still.st_size, broken.st_size);
      }
      core.signal(SIGTERM);
      EXPECT_EQ(core.wait(), 0) << core.output();
    }
    ASSERT_NO_FATAL_FAILURE(mend(at, kind));
    Program core(dir_, args(), "run" + std::to_string(++run) + ".txt");
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket())) << core.output();
    UiClient c(socket());
    EXPECT_EQ(picture(c), seeded) << "once mended, everything is back";
    EXPECT_EQ(inventory(), before);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
  }
}

// A file read whole at start and made unreadable while the core runs is not written over from
// memory: each change that would write it is refused naming it, and once mended the same change
// goes through without a restart.
TEST_P(StateFiles, MadeUnreadableWhileRunningIsNotWrittenOverAndMendedWithoutARestart) {
  if (ranApart()) return;
  const Target target = GetParam();
  const std::string file = target.path;
  if (target.folder || file == "conversations.json" || file == "attachments.json")
    GTEST_SKIP() << "the settings, model and workspace files";
  fs::create_directories(data_);
  makeFolders();
  Program core(dir_, args(), "running.txt");
  ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket())) << core.output();
  UiClient c(socket());
  Picture seeded;
  ASSERT_NO_FATAL_FAILURE(seed(c, &seeded));
  const fs::path at = data_ / target.path;
  for (const Kind kind : {Kind::NoRights, Kind::Fifo}) {
    SCOPED_TRACE(std::string(target.path) + " as " + kindName(kind));
    ASSERT_NO_FATAL_FAILURE(breakIt(at, false, kind));
    struct stat broken {};
    ASSERT_EQ(::lstat(at.c_str(), &broken), 0);
    const bool settings = file == "vodevuva.properties";
    // No gateway link on settings that cannot be read now, and the status says which.
    if (settings) {
      EXPECT_NE(c.call("status")["result"].value("settingsProblem", "").find(at.string()), std::string::npos);
    }
    const std::string refused = refusedChange(c, target.path);
    EXPECT_NE(refused.find(at.string()), std::string::npos) << refused;
    EXPECT_NE(mark(c, target.path).find(at.string()), std::string::npos) << "said while it cannot be read";
    struct stat still {};
    ASSERT_EQ(::lstat(at.c_str(), &still), 0);
    EXPECT_EQ(still.st_ino, broken.st_ino) << "left as it is";
    EXPECT_EQ(still.st_mtim.tv_nsec, broken.st_mtim.tv_nsec);
    EXPECT_EQ(still.st_mode, broken.st_mode);
    ASSERT_NO_FATAL_FAILURE(mend(at, kind));
    EXPECT_EQ(mark(c, target.path), "") << "mended, it is read again at the next look, before any change";
    EXPECT_EQ(refusedChange(c, target.path), "") << "mended, the change goes through";
    if (settings) {
      EXPECT_FALSE(c.call("status")["result"].contains("settingsProblem"));
    }
    const json listed = c.call("workspaces.list")["result"]["workspaces"];
    for (const auto& w : listed)
      if (w.value("hostPath", "") == (dir_ / "ws-new").string()) c.call("workspaces.remove", {{"id", w["id"]}});
  }
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

// Every kind is read by the one door (its own suite holds each one); here, at the program, the
// kinds that blocked, ballooned or were taken for empty before.
const std::vector<Kind> kFileKinds = {Kind::Fifo, Kind::NoRights, Kind::Huge};
const std::vector<Kind> kFolderKinds = {Kind::DanglingLink, Kind::Empty};

INSTANTIATE_TEST_SUITE_P(
    EachStore, StateFiles,
    ::testing::Values(Target{"workspaces.json", false, kFileKinds}, Target{"attachments.json", false, kFileKinds},
                      Target{"conversations.json", false, kFileKinds},
                      Target{"model-config.properties", false, kFileKinds},
                      Target{"vodevuva.properties", false, kFileKinds},
                      Target{"conversations", true, kFolderKinds}, Target{"attachments", true, kFolderKinds},
                      Target{"agent-events", true, kFolderKinds}),
    [](const ::testing::TestParamInfo<Target>& param) {
      std::string text;
      for (const char ch : std::string(param.param.path)) text += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return text;
    });

// Sets `key` in a properties file as an editor saving by hand does: the file written beside and
// renamed over it.
void editByHand(const fs::path& file, const std::string& key, const std::string& value) {
  std::string text = test::readFile(file);
  const std::size_t at = text.find("\n" + key + "=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t end = text.find('\n', at + 1);
  text.replace(at + 1, end - at - 1, key + "=" + value);
  const fs::path next = file.string() + ".editing";
  test::writeFile(next, text);
  fs::rename(next, file);
}

class HandEdits : public ::testing::Test, protected SeededDataFolder {
 protected:
  // A core serving a data folder whose settings and model settings it saved once.
  void startSaved(const char* log) {
    fs::create_directories(data_);
    core_.emplace(dir_, args(), log);
    ASSERT_TRUE(core_->waitForOutput("local IPC listening on " + socket())) << core_->output();
    client_.emplace(socket());
    ASSERT_TRUE(client_->call("model.save", {{"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m1"}})["ok"]);
    ASSERT_TRUE(client_->call("settings.save", {{"name", "box"}, {"gatewayUrl", "http://127.0.0.1:9"}})["ok"]);
  }
  void TearDown() override {
    if (!core_) return;
    core_->signal(SIGTERM);
    EXPECT_EQ(core_->wait(), 0) << core_->output();
  }
  std::optional<Program> core_;
  std::optional<UiClient> client_;
};

// Either settings file edited by hand while the core runs: the next status and get show the edit,
// and a save of another field keeps it rather than writing the picture taken earlier over it.
TEST_F(HandEdits, AnEditWhileRunningIsShownAndSurvivesASaveOfAnotherField) {
  struct Case {
    const char* file;
    const char* key;
    const char* value;
    const char* get;
    const char* statusKey;  // where the status shows it
    const char* save;       // of another field
    json params;
    const char* savedKey;
    const char* savedValue;
  };
  const Case cases[] = {
      {"vodevuva.properties", "description", "edited-by-hand", "settings.get", "description", "settings.save",
       {{"name", "renamed"}}, "name", "renamed"},
      {"model-config.properties", "model", "hand-model", "model.get", "modelName", "model.save", {{"maxTaskRounds", 9}},
       "maxTaskRounds", "9"},
  };
  ASSERT_NO_FATAL_FAILURE(startSaved("edits.txt"));
  UiClient& c = *client_;
  for (const auto& e : cases) {
    SCOPED_TRACE(e.file);
    const fs::path file = data_ / e.file;
    ASSERT_NO_FATAL_FAILURE(editByHand(file, e.key, e.value));
    EXPECT_EQ(c.call("status")["result"].value(e.statusKey, ""), e.value);
    EXPECT_EQ(c.call(e.get)["result"].value(e.key, ""), e.value);
    const json saved = c.call(e.save, e.params);
    EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
    const auto values = loadJavaProperties(file);
    const auto valueOf = [&](const char* key) {
      const auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    EXPECT_EQ(valueOf(e.key), e.value) << "the edit was written over";
    EXPECT_EQ(valueOf(e.savedKey), e.savedValue);
    EXPECT_EQ(c.call(e.get)["result"].value(e.key, ""), e.value);
  }
}

// A status looks without writing: either settings file emptied, or given a clear-text secret by
// hand, is neither set aside nor tidied by it; the get that follows may.
TEST_F(HandEdits, AStatusSetsNothingAsideAndTidiesNothing) {
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"vodevuva.properties", ""},
      {"vodevuva.properties", "name=box\nvodevuvaToken=clear-by-hand\n"},
      {"model-config.properties", ""},
      {"model-config.properties", "model=m1\napiKey=clear-by-hand\n"},
  };
  ASSERT_NO_FATAL_FAILURE(startSaved("looks.txt"));
  UiClient& c = *client_;
  // Each entry of the data folder named after `file`, with what says whether it was written.
  const auto entries = [&](const std::string& file) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(file, 0) != 0) continue;
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0)
        seen[name] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                     test::readFile(e.path());
    }
    return seen;
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(std::string(e.file) + " holding \"" + e.text + "\"");
    const fs::path file = data_ / e.file;
    const fs::path next = file.string() + ".editing";
    test::writeFile(next, e.text);
    fs::rename(next, file);
    const auto before = entries(e.file);
    const json status = c.call("status");
    EXPECT_TRUE(status.value("ok", false)) << status.dump();
    EXPECT_EQ(entries(e.file), before);
    // The calls that may act on what the look left, before the next case.
    (void)c.call("settings.get");
    (void)c.call("model.get");
  }
}

constexpr const char* kInMountNamespace = "QM_TEST_STATE_FILES_MOUNT_NAMESPACE";

// Writes to the file system of `file` until a write is refused.
void fillUp(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

class FullDisk : public ::testing::Test, protected SeededDataFolder {};

// The data folder on a full file system: every change the UI can make is answered as failed,
// what the UI shows stays as it was, and nothing is lost at the restart, whether the disk is
// still full or has room again. Runs in a mount namespace of its own over a small tmpfs.
TEST_F(FullDisk, EveryChangeIsToldAsFailedAndNothingIsLostAtTheRestart) {
  if (std::getenv(kInMountNamespace) == nullptr) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace to be had";
    (void)ranApartThrough(kInMountNamespace, "unshare -m --propagation private");
    return;
  }
  fs::create_directories(data_);
  ASSERT_EQ(::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data_};
  makeFolders();

  Program core(dir_, args(), "full.txt");
  ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket())) << core.output();
  UiClient c(socket());
  Picture seeded;
  ASSERT_NO_FATAL_FAILURE(seed(c, &seeded));
  const std::string workspace = c.call("workspaces.list")["result"]["workspaces"][0]["id"];
  const std::string chat = *seeded.chats.begin();
  const std::size_t messages = c.call("chat.history", {{"conversationId", chat}})["result"]["messages"].size();

  fillUp(data_ / "filler");
  const std::vector<std::pair<std::string, json>> changes = {
      {"workspaces.add", {{"path", (dir_ / "ws-new").string()}}},
      {"workspaces.remove", {{"id", workspace}}},
      {"workspaces.setPermission", {{"id", workspace}, {"permission", "READ_ONLY"}}},
      {"model.save", {{"model", "m2"}, {"maxTaskRounds", 9}}},
      {"settings.save", {{"name", "other"}, {"gatewayUrl", "http://127.0.0.1:9"}}},
      {"chat.new", json::object()},
      {"chat.send", {{"conversationId", chat}, {"message", "hello"}}},
      {"chat.delete", {{"conversationId", chat}}},
      {"chat.attach", {{"filename", "q.png"}, {"dataBase64", pngBase64()}}},
  };
  for (const auto& [method, params] : changes) {
    SCOPED_TRACE(method);
    const json answer = c.call(method, params);
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_NE(answer.value("error", ""), "");
    EXPECT_EQ(picture(c), seeded) << "what is shown stays as it is on disk";
    EXPECT_EQ(c.call("chat.history", {{"conversationId", chat}})["result"]["messages"].size(), messages);
  }
  core.signal(SIGTERM);
  ASSERT_EQ(core.wait(), 0) << core.output();

  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "with room again" : "the disk still full");
    if (room) fs::remove(data_ / "filler");
    Program again(dir_, args(), room ? "room.txt" : "still-full.txt");
    ASSERT_TRUE(again.waitForOutput("local IPC listening on " + socket())) << again.output();
    UiClient d(socket());
    EXPECT_EQ(picture(d), seeded) << "nothing was lost at the restart";
    EXPECT_EQ(d.call("chat.history", {{"conversationId", chat}})["result"]["messages"].size(), messages);
    again.signal(SIGTERM);
    ASSERT_EQ(again.wait(), 0) << again.output();
  }
}

// Every state file the core reads before it serves, at once a FIFO, then a 1.5 GiB (sparse)
// file: the socket answers all the same. No read waits on a FIFO's writer or takes a huge file
// whole, and the FIFOs are left as they are.
TEST(StartPath, NoStateFileHoldsTheStart) {
  const std::vector<std::string> names = {
      "workspaces.json",          "worktrees.json",  "model-config.properties",
      "vodevuva.properties",      "instance-id",     "update.json",
      "attachments.json",         "conversations.json",
      "chats.json",               "agent-events/c-1.jsonl",
      "checkpoints/ck_held/manifest.json",
      "apps/pack/plugin.manifest.json", "apps/pack/config.json",
  };
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFOs" : "1.5 GiB files");
    test::TempDir dir;
    const fs::path data = dir / "data";
    for (const std::string& name : names) {
      fs::create_directories((data / name).parent_path());
      if (fifo) {
        ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0) << name;
      } else {
        test::writeFile(data / name, "{");
        fs::resize_file(data / name, (std::uintmax_t{3} << 30) / 2);
      }
    }
    const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
    Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "test-token"});
    ASSERT_TRUE(core.waitForOutput("local IPC listening on " + socket)) << core.output();
    UiClient c(socket);
    EXPECT_TRUE(c.call("status").value("ok", false));
    if (fifo) {
      EXPECT_NE(c.call("workspaces.list")["result"].value("unreadable", ""), "");
      EXPECT_NE(c.call("model.get")["result"].value("unreadable", ""), "");
    }
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.output();
    if (fifo)
      for (const std::string& name : names) {
        struct stat st {};
        EXPECT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name << " is left as it is";
      }
  }
}

// What the start hands to a worker once the socket answers, each made to hang: a git that never
// answers holds the reclaim of an expired worktree, a browser engine never tells its version, a
// checkpoint folder a crash cut off waits for the recovery. The socket answers while the git still
// runs, the recovery comes after the socket, and the stop ends the git.
TEST(StartPath, NoUpkeepHoldsTheStart) {
  test::TempDir dir;
  fs::create_directories(dir / "data");
  const fs::path data = fs::canonical(dir / "data");
  const std::string id = "wt_hang0001";
  const fs::path tree = data / "worktrees" / id;
  fs::create_directories(tree / "bin");
  // Shown to the git run's world with the tree, so the core's PATH finds it there.
  for (const char* program : {"git", "chromium"}) {
    test::writeFile(tree / "bin" / program,
                    "#!/bin/sh\n: > '" + (tree / (std::string(program) + "-ran")).string() + "'\nexec sleep 3600\n");
    fs::permissions(tree / "bin" / program, fs::perms::owner_all);
  }
  const json lease = {{"id", id},          {"workspaceId", "ws_gone0001"},   {"sourceWorkspace", "ws_gone0002"},
                      {"branch", "quenmark/" + id}, {"owner", "t"},          {"path", tree.string()},
                      {"createdAtMs", 1},  {"expiresAtMs", 2}};
  test::writeFile(data / "worktrees.json", json::array({lease}).dump());
  fs::create_directories(data / "checkpoints" / "ck_cutoff0001" / "blobs");
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "test-token"},
               "out.txt", (tree / "bin").string() + ":/usr/bin:/bin");
  const std::string listening = "local IPC listening on " + socket;
  ASSERT_TRUE(core.waitForOutput(listening)) << core.output();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(tree / "git-ran"); })) << core.output();
  UiClient c(socket);
  const json status = c.call("status");
  EXPECT_TRUE(status.value("ok", false)) << status.dump();
  EXPECT_EQ(core.output().find("expired worktree " + id), std::string::npos) << "the git run had ended";
  ASSERT_TRUE(core.waitForOutput("removed checkpoint folder ck_cutoff0001")) << core.output();
  const std::string out = core.output();
  EXPECT_LT(out.find(listening), out.find("removed checkpoint folder ck_cutoff0001"));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
  EXPECT_NE(core.output().find("expired worktree " + id + " kept: Vodevuva is stopping"), std::string::npos)
      << core.output();
  EXPECT_EQ(core.output().find("git 超时"), std::string::npos) << "the stop ended the git run, not its deadline";
  EXPECT_TRUE(fs::exists(tree)) << "a tree whose state was not read stays";
  EXPECT_NE(test::readFile(data / "worktrees.json").find(id), std::string::npos);
}

// What interrupted app installs and updates left staged, many thousands of entries and a deep
// tree: the socket answers before they are removed, and they are removed after it.
TEST(StartPath, NoLeftoverRemovalHoldsTheStart) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path staging = data / "market" / "staging";
  const fs::path updates = data / "updates";
  auto fill = [](const fs::path& folder, int folders, int files) {
    for (int f = 0; f < folders; ++f) {
      fs::create_directories(folder / ("d" + std::to_string(f)));
      for (int i = 0; i < files; ++i) test::writeFile(folder / ("d" + std::to_string(f)) / std::to_string(i), "x");
    }
  };
  fill(staging / "unpacked-t1", 30, 200);
  test::writeFile(staging / "t2.zip", std::string(4096, 'z'));
  fill(updates / "unpack-9.9.9", 20, 200);
  fs::path deep = updates / "unpack-9.9.8";
  for (int i = 0; i < 100; ++i) deep /= "d";
  fs::create_directories(deep);
  test::writeFile(updates / "download-9.9.9.tmp", std::string(4096, 'd'));
  const std::string socket = (dir / "run" / "quenmark-executor.sock").string();
  Program core(dir, {"--data-dir", data.string(), "--gateway", "http://127.0.0.1:9", "--token", "test-token"});
  const std::string listening = "local IPC listening on " + socket;
  ASSERT_TRUE(core.waitForOutput(listening)) << core.output();
  UiClient c(socket);
  EXPECT_TRUE(c.call("status").value("ok", false));
  const std::string undone = "an install the end of the last run cut short was undone";
  const std::string removed = "removed 3 leftovers of earlier updates";
  ASSERT_TRUE(core.waitForOutput(undone)) << core.output();
  ASSERT_TRUE(core.waitForOutput(removed)) << core.output();
  const std::string out = core.output();
  EXPECT_LT(out.find(listening), out.find(undone));
  EXPECT_LT(out.find(listening), out.find(removed));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_TRUE(fs::is_empty(updates));
  core.signal(SIGTERM);
  EXPECT_EQ(core.wait(), 0) << core.output();
}

}  // namespace
}  // namespace qm
