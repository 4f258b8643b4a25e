#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/removal_record.h"
#include "platform/atomic_file.h"
#include "turn_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFaultNamespace = "QM_TEST_IN_FAULT_NAMESPACE";

// The store over a data folder of the test's choosing, written again soon after a failed write.
class StoreFaults : public TurnTest {
 protected:
  ~StoreFaults() override { close(); }

  // True in the test process that ran `test` again in a mount namespace of its own, without the
  // right to read past permissions (as a core started by a normal user): that run did the work.
  static bool ranApart(const std::string& test) {
    if (std::getenv(kFaultNamespace) != nullptr) return false;
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
      ADD_FAILURE() << "no mount namespace to be had";
      return true;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string command = "unshare -m --propagation private ";
    if (::geteuid() == 0) command += "setpriv --bounding-set=-dac_override,-dac_read_search ";
    command += std::string("env ") + kFaultNamespace + "=1 '" + self + "' --gtest_filter=StoreFaults." + test;
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run apart failed; its output is above";
    return true;
  }

  // `limit`: the store's size bound from before its read (0: the default).
  void openAt(const fs::path& data, std::size_t limit = 0) {
    close();
    journalAt_ = std::make_unique<JsonlAgentEventStore>(data);
    attachmentsAt_ = std::make_unique<AttachmentStore>(data);
    attachmentsAt_->load();
    chatAt_ = std::make_unique<ChatService>(*scheduler_, models_, registry_, policy_, *attachmentsAt_, *journalAt_,
                                            data, [this](const json& e) { log_.add(e); });
    chatAt_->setStoreRetryDelay(20ms);
    if (limit > 0) chatAt_->setStoreLimit(limit);
    chatAt_->load();
  }
  void close() {
    chatAt_.reset();
    attachmentsAt_.reset();
    journalAt_.reset();
  }
  ChatService& at() { return *chatAt_; }
  // A store of 64 KiB given `count` conversations of 15 KiB each, "bulk 0" the least recently
  // updated, each written before the next is made; `agreed`: older ones may go for each.
  void fillTheStore(int count, std::vector<std::string>& made, bool agreed = false) {
    const fs::path data = dir_.path() / "data";
    fs::create_directories(data);
    openAt(data);
    at().setStoreLimit(64 << 10);
    for (int i = 0; i < count; ++i) {
      made.push_back(at().createConversation());
      ASSERT_NE(made.back(), "");
      ASSERT_TRUE(at().update(
          made.back(),
          [&](ChatService::Conversation& c) {
            c.title = "bulk " + std::to_string(i);
            c.transcript.push_back({{"role", "assistant"}, {"content", std::string(15 << 10, 'x')}});
            c.updatedAtMs = 1000 + i;
          },
          agreed));
      ASSERT_TRUE(at().flush());
    }
  }
  std::vector<std::string> ids() {
    std::vector<std::string> listed;
    for (const auto& c : at().listConversations()) listed.push_back(c["id"]);
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string transcriptOf(const json& history) { return history["messages"].dump(); }

  EventLog log_;
  std::unique_ptr<JsonlAgentEventStore> journalAt_;
  std::unique_ptr<AttachmentStore> attachmentsAt_;
  std::unique_ptr<ChatService> chatAt_;
};

// A conversations folder that cannot be listed (no rights at all, or the right to open names
// but not to list them) is not empty: nothing is rewritten or deleted, changes are refused with
// a text naming it, and once it can be read again everything is there.
TEST_F(StoreFaults, AFolderThatCannotBeListedIsNeverEmpty) {
  if (ranApart("AFolderThatCannotBeListedIsNeverEmpty")) return;
  for (const unsigned mode : {0000u, 0300u}) {
    SCOPED_TRACE(mode);
    const fs::path data = dir_.path() / ("mode" + std::to_string(mode));
    fs::create_directories(data);
    openAt(data);
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) made.push_back(at().createConversation());
    ASSERT_TRUE(at().flush());
    close();
    const std::string index = readFile(data / "conversations.json");
    const fs::path folder = data / "conversations";
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);

    for (int start = 0; start < 2; ++start) {
      openAt(data);
      const std::string refusal = at().storeRefusal();
      EXPECT_NE(refusal.find(folder.string()), std::string::npos) << refusal;
      std::string error;
      EXPECT_EQ(at().createConversation(&error), "");
      EXPECT_EQ(error, refusal);
      EXPECT_FALSE(at().remove(made[0], &error));
      EXPECT_FALSE(at().send(made[1], "hi", {}).ok);
      close();
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(readFile(data / "conversations.json"), index);

    // Mended while the core runs: the store is read again and takes changes.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    openAt(data);
    ASSERT_NE(at().storeRefusal(), "");
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_TRUE(eventually([&] { return at().storeRefusal().empty(); }));
    EXPECT_EQ(ids(), sorted(made));
    EXPECT_NE(at().createConversation(), "");
    openAt(data);
    EXPECT_EQ(ids().size(), 4u);
  }
}

// A conversation file the core may not read is not damaged: it stays where it is, under its
// name, and comes back once its rights are mended. Meanwhile only changes to it wait: the others
// take theirs, and the index keeps it listed where it was.
TEST_F(StoreFaults, AFileThatCannotBeReadIsNotSetAside) {
  if (ranApart("AFileThatCannotBeReadIsNotSetAside")) return;
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string a = at().createConversation();
  const std::string b = at().createConversation();
  ASSERT_TRUE(at().flush());
  close();
  const fs::path file = data / "conversations" / ChatService::conversationFileName(a);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);

  openAt(data);
  EXPECT_EQ(at().storeRefusal(), "");
  const auto sent = at().send(a, "hi", {});
  EXPECT_FALSE(sent.ok);
  EXPECT_NE(sent.error.find(file.string()), std::string::npos) << sent.error;
  EXPECT_NE(at().history(a)["error"].get<std::string>().find(file.string()), std::string::npos);
  ASSERT_TRUE(at().update(b, [](ChatService::Conversation& c) { c.title = "changed"; }));
  ASSERT_TRUE(at().flush());
  EXPECT_TRUE(at().history(b)["saved"].get<bool>());
  const std::string made = at().createConversation();
  ASSERT_NE(made, "");
  std::string error;
  EXPECT_TRUE(at().remove(made, &error)) << error;
  EXPECT_EQ(json::parse(readFile(data / "conversations.json"))["conversations"], json({a, b}));
  close();
  openAt(data);
  close();
  EXPECT_EQ(namesIn(data / "conversations"),
            sorted({ChatService::conversationFileName(a), ChatService::conversationFileName(b)}));

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  openAt(data);
  EXPECT_EQ(ids(), sorted({a, b}));

  // Deleted while it cannot be read: it leaves the list, its file is kept aside and named.
  close();
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  openAt(data);
  ChatService::Removed removed;
  ASSERT_TRUE(at().remove(a, {}, &removed, &error)) << error;
  EXPECT_TRUE(fs::exists(removed.keptCopy));
  EXPECT_EQ(removed.keptCopy.parent_path(), file.parent_path());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(ids(), std::vector<std::string>{b});
  openAt(data);
  EXPECT_EQ(ids(), std::vector<std::string>{b});
  ChatService::ListState state;
  (void)at().listConversations(state);
  EXPECT_TRUE(state.held.empty());
  ASSERT_EQ(::chmod(removed.keptCopy.c_str(), 0600), 0);
}

// A conversation held back (its file damaged and set aside, or gone) answers why to a message,
// at each start, naming the copy set aside; deleted, it leaves the list and its copy is kept and
// named, or removed when asked.
TEST_F(StoreFaults, AHeldConversationAnswersWhyAndCanLeave) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string damaged = at().createConversation();
  const std::string discarded = at().createConversation();
  const std::string gone = at().createConversation();
  const std::string kept = at().createConversation();
  ASSERT_TRUE(at().flush());
  close();
  auto fileOf = [&](const std::string& id) { return data / "conversations" / ChatService::conversationFileName(id); };
  writeFile(fileOf(damaged), "{not json");
  writeFile(fileOf(discarded), "{not json");
  fs::remove(fileOf(gone));
  for (int start = 0; start < 2; ++start) {
    openAt(data);
    for (const auto& id : {damaged, discarded}) {
      const auto sent = at().send(id, "hi", {});
      EXPECT_FALSE(sent.ok);
      EXPECT_NE(sent.error.find(fileOf(id).string() + ".damaged-"), std::string::npos) << start << ": " << sent.error;
      EXPECT_EQ(sent.error, at().history(id)["error"]) << start;
    }
    const auto sent = at().send(gone, "hi", {});
    EXPECT_NE(sent.error.find("is missing"), std::string::npos) << sent.error;
  }
  ChatService::Removed removed;
  std::string error;
  ASSERT_TRUE(at().remove(damaged, {}, &removed, &error)) << error;
  EXPECT_NE(removed.keptCopy.string().find(fileOf(damaged).string() + ".damaged-"), std::string::npos);
  EXPECT_EQ(readFile(removed.keptCopy), "{not json");
  ChatService::Removed discardedCopy;
  ASSERT_TRUE(at().remove(discarded, {.removeCopy = true}, &discardedCopy, &error)) << error;
  EXPECT_TRUE(discardedCopy.keptCopy.empty());
  ChatService::Removed none;
  ASSERT_TRUE(at().remove(gone, {}, &none, &error)) << error;
  EXPECT_TRUE(none.keptCopy.empty());
  EXPECT_EQ(json::parse(readFile(data / "conversations.json"))["conversations"], json({kept}));
  openAt(data);
  EXPECT_EQ(ids(), std::vector<std::string>{kept});
  std::vector<std::string> left = namesIn(data / "conversations");
  EXPECT_EQ(left, sorted({ChatService::conversationFileName(kept), removed.keptCopy.filename().string()}));
}

// Conversations held back count toward the limit of 50 and the store's bytes as last found, so
// that put back they overfill nothing; each new conversation makes room for itself alone, never
// taking one put back before older ones.
TEST_F(StoreFaults, HeldConversationsCountTowardBothBounds) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < ChatService::kMaxConversations; ++i) {
    made.push_back(at().createConversation());
    ASSERT_TRUE(at().update(made.back(), [&](ChatService::Conversation& c) {
      c.transcript.push_back({{"role", "user"}, {"content", "words " + std::to_string(i)}, {"atMs", 1}});
    }));
  }
  ASSERT_TRUE(at().flush());
  close();
  auto fileOf = [&](const std::string& id) { return data / "conversations" / ChatService::conversationFileName(id); };
  std::map<std::string, std::string> saved;
  for (std::size_t i = 20; i < 26; ++i) {
    saved[made[i]] = readFile(fileOf(made[i]));
    writeFile(fileOf(made[i]), "{not json");
  }
  openAt(data);
  for (int i = 0; i < 6; ++i) {
    const std::string added = at().createConversation();
    ASSERT_TRUE(at().update(added, [&](ChatService::Conversation& c) {
      c.transcript.push_back({{"role", "user"}, {"content", "new words"}, {"atMs", 1}});
    }));
  }
  const json listed = json::parse(readFile(data / "conversations.json"))["conversations"];
  EXPECT_EQ(listed.size(), ChatService::kMaxConversations);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(std::count(listed.begin(), listed.end(), made[i]), 0) << "the oldest made room: " << i;
  // Mended by hand: the files put back under their names.
  close();
  for (const auto& [id, text] : saved) writeFile(fileOf(id), text);
  openAt(data);
  EXPECT_EQ(ids().size(), ChatService::kMaxConversations);
  ASSERT_NE(at().createConversation(), "");
  const std::vector<std::string> now = ids();
  EXPECT_EQ(now.size(), ChatService::kMaxConversations);
  EXPECT_EQ(std::count(now.begin(), now.end(), made[6]), 0) << "the oldest went";
  for (const auto& [id, text] : saved) EXPECT_EQ(std::count(now.begin(), now.end(), id), 1) << "put back, kept";

  // The byte bound: a held one's bytes are counted, so the store without it is kept smaller.
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  openAt(small);
  constexpr std::size_t kLimit = 64 << 10;
  at().setStoreLimit(kLimit);
  std::vector<std::string> big;
  for (int i = 0; i < 3; ++i) {
    big.push_back(at().createConversation());
    ASSERT_TRUE(at().update(big.back(), [&](ChatService::Conversation& c) {
      c.transcript.push_back({{"role", "assistant"}, {"content", std::string(15 << 10, 'x')}});
      c.updatedAtMs = 1000 + i;
    }));
    ASSERT_TRUE(at().flush());
  }
  close();
  const fs::path heldFile = small / "conversations" / ChatService::conversationFileName(big[1]);
  const std::string heldText = readFile(heldFile);
  writeFile(heldFile, "{not json" + std::string(heldText.size(), ' '));
  openAt(small);
  at().setStoreLimit(kLimit);
  for (int i = 0; i < 2; ++i) {
    const std::string added = at().createConversation();
    ASSERT_TRUE(at().update(
        added, [&](ChatService::Conversation& c) {
          c.transcript.push_back({{"role", "assistant"}, {"content", std::string(15 << 10, 'y')}});
        },
        true));
    ASSERT_TRUE(at().flush());
  }
  std::size_t bytes = readFile(small / "conversations.json").size();
  for (const auto& name : namesIn(small / "conversations")) bytes += fs::file_size(small / "conversations" / name);
  EXPECT_LE(bytes, kLimit) << "the held one's copy counted";
  const std::vector<std::string> left = ids();
  EXPECT_EQ(std::count(left.begin(), left.end(), big[0]), 0) << "the least recently updated went";
}

// An image is told removed only once the index without it is written: never while the index
// cannot be read, whether it was so at start or became so since, and nothing is written over it.
TEST_F(StoreFaults, ADetachIsDoneOnlyWhenWritten) {
  if (ranApart("ADetachIsDoneOnlyWhenWritten")) return;
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string image = attachmentsAt_->import("a.png", std::string("iVBORw0KGgoAAAA="))["id"];
  ASSERT_FALSE(image.empty());
  close();
  const fs::path index = data / "attachments.json";
  const fs::path blob = data / "attachments" / (image + ".blob");
  const std::string before = readFile(index);
  for (const bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "unreadable at start" : "unreadable since");
    if (atStart) {
      ASSERT_EQ(::chmod(index.c_str(), 0), 0);
    }
    openAt(data);
    if (!atStart) {
      ASSERT_EQ(::chmod(index.c_str(), 0), 0);
    }
    std::string error;
    EXPECT_FALSE(attachmentsAt_->remove(image, &error));
    EXPECT_NE(error.find(index.string()), std::string::npos) << error;
    EXPECT_TRUE(attachmentsAt_->import("b.png", std::string("iVBORw0KGgoAAAA=")).contains("error"));
    EXPECT_TRUE(fs::exists(blob));
    close();
    ASSERT_EQ(::chmod(index.c_str(), 0600), 0);
    EXPECT_EQ(readFile(index), before) << "not written over";
  }
  openAt(data);
  std::string error;
  EXPECT_TRUE(attachmentsAt_->remove(image, &error)) << error;
  EXPECT_FALSE(fs::exists(blob));
}

// On a full disk no change is answered as done unless it was written, and what was answered
// survives: a refused creation evicts nothing, a refused deletion keeps the conversation and its
// journal, a refused message is not kept, and an answer shown while its write failed reaches the
// disk once there is room again, with no other change to carry it.
TEST_F(StoreFaults, AFullDiskLosesNothingAnsweredAndKeepsNothingRefused) {
  if (ranApart("AFullDiskLosesNothingAnsweredAndKeepsNothingRefused")) return;
  const fs::path data = dir_.path() / "small";
  fs::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
  {
    openAt(data);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < ChatService::kMaxConversations; ++i) made.push_back(at().createConversation());
    ASSERT_EQ(std::count(made.begin(), made.end(), ""), 0);
    endpoint_.then(ModelStep::say("first answer"));
    ASSERT_TRUE(at().send(made[1], "hi", {}).ok);
    ASSERT_TRUE(log_.waitFor("done"));
    ASSERT_TRUE(eventually([&] { return at().runningTurns() == 0; }));
    endpoint_.then([this](const ModelCall&) {
      gate_.wait();
      return ModelStep::say("late answer");
    });
    ASSERT_TRUE(at().send(made[2], "question", {}).ok);
    ASSERT_TRUE(endpoint_.waitForCalls(2));

    {
      std::ofstream filler(data / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    std::string error;
    EXPECT_EQ(at().createConversation(&error), "");
    EXPECT_TRUE(saysDiskFull(error));
    EXPECT_EQ(ids(), sorted(made)) << "the oldest was not evicted for a conversation never made";
    EXPECT_FALSE(at().remove(made[1], &error));
    EXPECT_TRUE(saysDiskFull(error));
    EXPECT_EQ(ids(), sorted(made));
    EXPECT_FALSE(at().send(made[3], "not kept", {}).ok);

    gate_.open();
    ASSERT_TRUE(log_.waitFor("done", 2));
    EXPECT_NE(transcriptOf(at().history(made[2])).find("late answer"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return at().history(made[2])["saved"] == false; }));
    fs::remove(data / "filler");
    ASSERT_TRUE(eventually([&] { return at().history(made[2])["saved"] == true; }));
    ASSERT_TRUE(eventually([&] { return at().runningTurns() == 0; }));

    openAt(data);
    EXPECT_EQ(ids(), sorted(made));
    EXPECT_NE(transcriptOf(at().history(made[2])).find("late answer"), std::string::npos);
    EXPECT_EQ(transcriptOf(at().history(made[3])).find("not kept"), std::string::npos);
    EXPECT_NE(at().events(made[1], 0, 128)["events"].size(), 0u) << "its journal is still there";
    EXPECT_EQ(log_.count("evicted"), 0u);

    // With room, the 51st conversation evicts the oldest, and says so.
    EXPECT_NE(at().createConversation(), "");
    ASSERT_TRUE(log_.waitFor("evicted"));
    EXPECT_EQ(log_.last("evicted")["conversationId"], made[0]);
    close();
  }
  EXPECT_EQ(::umount(data.c_str()), 0);
}

// An index or a folder that cannot be read at start is never an empty store: the list says why
// and names the conversations it leaves out where they are known, history of one not read is an
// error, and nothing is created over it. (One file that cannot be read holds back itself alone.)
TEST_F(StoreFaults, WhatCannotBeReadIsNeverShownAsEmpty) {
  if (ranApart("WhatCannotBeReadIsNeverShownAsEmpty")) return;
  struct Row {
    const char* name;
    bool missingKnown;  // the list can name the conversations it leaves out
    bool someListed;    // the readable ones are listed
  };
  for (const Row& row : {Row{"index", false, false}, Row{"folder", true, false}}) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir_.path() / row.name;
    fs::create_directories(data);
    openAt(data);
    const std::string a = at().createConversation();
    const std::string b = at().createConversation();
    ASSERT_TRUE(at().flush());
    close();
    const fs::path blocked = std::string(row.name) == "index" ? data / "conversations.json" : data / "conversations";
    const auto before = namesIn(data / "conversations");
    ASSERT_EQ(::chmod(blocked.c_str(), 0), 0);

    openAt(data);
    ChatService::ListState state;
    const json list = at().listConversations(state);
    EXPECT_TRUE(state.whole);
    EXPECT_NE(state.unreadable.find(blocked.string()), std::string::npos) << state.unreadable;
    if (row.missingKnown) {
      EXPECT_EQ(state.missing, row.someListed ? std::vector<std::string>{a} : sorted({a, b}));
    }
    EXPECT_EQ(list.size(), row.someListed ? 1u : 0u);
    const json history = at().history(a);
    EXPECT_EQ(history.value("error", ""), state.unreadable);
    std::string error;
    EXPECT_EQ(at().createConversation(&error), "");
    EXPECT_EQ(error, state.unreadable);
    close();
    ASSERT_EQ(::chmod(blocked.c_str(), 0700), 0);
    EXPECT_EQ(namesIn(data / "conversations"), before) << "nothing was created or removed";
    openAt(data);
    ChatService::ListState mended;
    EXPECT_EQ(at().listConversations(mended).size(), 2u);
    EXPECT_EQ(mended.unreadable, "");
    EXPECT_EQ(mended.missing, std::vector<std::string>{});
    close();
  }
}

// The note of a run a restart cut off, shown while part of the store could not be read, is still
// there once the store is read again (it reads its journal again, not the memory it dropped).
TEST_F(StoreFaults, ANoteShownWhileTheStoreWasUnreadableSurvivesItsReread) {
  if (ranApart("ANoteShownWhileTheStoreWasUnreadableSurvivesItsReread")) return;
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string a = at().createConversation();
  const std::string b = at().createConversation();
  ASSERT_TRUE(at().update(b, [](ChatService::Conversation& c) {
    c.transcript.push_back({{"role", "user"}, {"content", "cut off"}, {"atMs", 1}});
  }));
  ASSERT_TRUE(at().flush());
  close();
  {
    JsonlAgentEventStore journal(data);
    JournalWriter(b, journal).start();  // a run under way when the process went
  }
  const fs::path file = data / "conversations" / ChatService::conversationFileName(a);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  openAt(data);
  const std::string note = "（上一次运行因 Vodevuva 重启而中断）";
  json shown = at().history(b);
  EXPECT_NE(transcriptOf(shown).find(note), std::string::npos);
  EXPECT_FALSE(shown["saved"].get<bool>()) << "nothing can be written yet";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(eventually([&] { return at().storeRefusal().empty(); }));
  shown = at().history(b);
  EXPECT_NE(transcriptOf(shown).find(note), std::string::npos);
  ASSERT_TRUE(at().flush());
  EXPECT_TRUE(at().history(b)["saved"].get<bool>());
  openAt(data);
  EXPECT_NE(transcriptOf(at().history(b)).find(note), std::string::npos);
}

// A conversation whose file went missing or was damaged while it was out of memory can still be
// deleted; a damaged file is kept aside, not destroyed.
TEST_F(StoreFaults, ADamagedOrMissingConversationCanBeDeleted) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string damaged = at().createConversation();
  const std::string gone = at().createConversation();
  const std::string kept = at().createConversation();
  ASSERT_TRUE(at().flush());
  openAt(data);  // out of memory but for what the list shows
  writeFile(data / "conversations" / ChatService::conversationFileName(damaged), "{not json");
  fs::remove(data / "conversations" / ChatService::conversationFileName(gone));
  for (const auto& id : {damaged, gone}) {
    EXPECT_TRUE(at().history(id).contains("error"));
    std::string error;
    EXPECT_TRUE(at().remove(id, &error)) << error;
  }
  EXPECT_EQ(ids(), std::vector<std::string>{kept});
  std::size_t aside = 0;
  for (const auto& name : namesIn(data / "conversations"))
    aside += name.rfind(ChatService::conversationFileName(damaged) + ".", 0) == 0;
  EXPECT_EQ(aside, 1u);
  openAt(data);
  EXPECT_EQ(ids(), std::vector<std::string>{kept});
}

// Every regular file below `dir`, by path.
std::set<fs::path> filesBelow(const fs::path& dir) {
  std::set<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.insert(it->path());
  return files;
}

// Still there, at its name or set aside beside it under a longer one.
bool keptSomewhere(const fs::path& file) {
  if (fs::exists(file)) return true;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec))
    if (entry.path().filename().string().rfind(file.filename().string() + ".", 0) == 0) return true;
  return false;
}

// Lines said on the log while it lives.
class LogLines {
 public:
  LogLines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { setLogSink({}); }
  bool has(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// {journals, images, conversation files} × {index missing, set aside, unreadable, of another
// shape, a listed file missing}: nothing is deleted across two starts, and each is said. Run
// apart, so that a file made unreadable is unreadable to the core even under root.
TEST_F(StoreFaults, NothingIsDeletedForWantOfAListing) {
  if (ranApart("NothingIsDeletedForWantOfAListing")) return;
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const std::string& victim, const std::string& image)> breakIt;
    const char* said;  // on the log at each start
  };
  const std::vector<Case> cases = {
      {"index missing",
       [](const fs::path& data, const std::string&, const std::string&) {
         fs::remove(data / "conversations.json");
         fs::remove(data / "attachments.json");
       },
       "listed again from the attachments folder"},
      {"set aside",
       [](const fs::path& data, const std::string&, const std::string&) {
         writeFile(data / "conversations.json", "{\"conversations\":[");
         writeFile(data / "attachments.json", "{\"attachments\":[");
       },
       "is damaged"},
      {"unreadable",
       [](const fs::path& data, const std::string&, const std::string&) {
         ASSERT_EQ(::chmod((data / "conversations.json").c_str(), 0), 0);
         ASSERT_EQ(::chmod((data / "attachments.json").c_str(), 0), 0);
       },
       "cannot be read"},
      {"another shape",
       [](const fs::path& data, const std::string&, const std::string&) {
         writeFile(data / "conversations.json", R"({"chats":[]})");
         writeFile(data / "attachments.json", R"({"images":[]})");
       },
       "it lists no"},
      {"a listed file missing",
       [](const fs::path& data, const std::string& victim, const std::string& image) {
         fs::remove(data / "conversations" / ChatService::conversationFileName(victim));
         fs::remove(data / "attachments" / (image + ".blob"));
       },
       "is missing"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path data = dir_.path() / (std::string("case-") + std::to_string(&one - cases.data()));
    fs::create_directories(data);
    openAt(data);
    const std::string kept = at().createConversation();
    const std::string victim = at().createConversation();
    const std::string image = attachmentsAt_->import("a.png", std::string("iVBORw0KGgoAAAA="))["id"];
    const std::string other = attachmentsAt_->import("b.png", std::string("iVBORw0KGgoAAAA="))["id"];
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(at().flush());
    close();
    {
      JsonlAgentEventStore journal(data);
      for (const auto& id : {kept, victim}) JournalWriter(id, journal).start();
    }
    one.breakIt(data, victim, image);
    const std::set<fs::path> before = filesBelow(data);
    for (int start = 0; start < 2; ++start) {
      LogLines log;
      openAt(data);
      for (const auto& file : before) EXPECT_TRUE(keptSomewhere(file)) << "start " << start << ": " << file;
      EXPECT_TRUE(fs::exists(journalAt_->journalPath(victim))) << start;
      EXPECT_TRUE(fs::exists(journalAt_->journalPath(kept))) << start;
      EXPECT_TRUE(fs::exists(data / "attachments" / (other + ".blob"))) << start;
      // What each start finds is said; the first finds what was broken.
      EXPECT_TRUE(start > 0 || log.has(one.said));
      // Not shown as a conversation that is empty or gone.
      ChatService::ListState state;
      const json list = at().listConversations(state);
      const bool victimListed = std::any_of(list.begin(), list.end(), [&](const json& c) { return c["id"] == victim; });
      const bool victimHeld =
          std::any_of(state.held.begin(), state.held.end(), [&](const auto& h) { return h.id == victim; });
      EXPECT_TRUE(victimListed || victimHeld || !state.unreadable.empty()) << start;
      EXPECT_TRUE(victimListed || at().history(victim).contains("error")) << start;
      // A change made meanwhile writes the index again; still nothing goes.
      if (state.unreadable.empty()) {
        const std::string made = at().createConversation();
        ASSERT_FALSE(made.empty());
        ASSERT_TRUE(at().flush());
      }
    }
    close();
    if (std::string(one.name) == "unreadable") {
      ::chmod((data / "conversations.json").c_str(), 0600);
      ::chmod((data / "attachments.json").c_str(), 0600);
    }
  }
}

// A kill while a conversation is made leaves no file without an owner: its removal is written
// down before its file, and the next start acts on that record.
TEST_F(StoreFaults, AKillDuringCreationLeavesNoUnownedFile) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string kept = at().createConversation();
  ASSERT_TRUE(at().flush());
  // The disk as a kill would leave it just after the new conversation's file is written.
  const fs::path crashed = dir_.path() / "crashed";
  std::atomic<bool> taken{false};
  at().setStoreWriteFunction([&](const fs::path& file, std::string_view text, std::string* error) {
    if (!pf::writeFileAtomic(file, text, 0600, error)) return false;
    if (file.parent_path().filename() == "conversations" && !taken.exchange(true))
      fs::copy(data, crashed, fs::copy_options::recursive);
    return true;
  });
  const std::string made = at().createConversation();
  ASSERT_NE(made, "");
  ASSERT_TRUE(taken.load());
  close();
  const fs::path madeFile = crashed / "conversations" / ChatService::conversationFileName(made);
  ASSERT_TRUE(fs::exists(madeFile));
  LogLines log;
  openAt(crashed);
  EXPECT_EQ(ids(), std::vector<std::string>{kept});
  EXPECT_FALSE(fs::exists(madeFile));
  EXPECT_FALSE(log.has("kept, not removed"));
  ASSERT_TRUE(at().flush());
  EXPECT_FALSE(json::parse(readFile(crashed / "conversations.json")).contains("removing")) << "settled";
}

// Uploads no conversation uses are bounded: past the newest 64 the oldest go, by the store's
// record, and one a day old goes at the next start; one a conversation uses stays however old,
// and nothing goes while a conversation is held back.
TEST_F(StoreFaults, UploadsNoConversationUsesAreBounded) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  auto upload = [&] {
    const std::string id = attachmentsAt_->import("p.png", std::string("iVBORw0KGgoAAAA="))["id"];
    at().pruneUploads();
    return id;
  };
  const std::string chat = at().createConversation();
  const std::string used = upload();
  ASSERT_TRUE(at().update(chat, [&](ChatService::Conversation& c) {
    c.messages.push_back({{"role", "user"}, {"content", "see"}, {"parts", {{{"type", "ATTACHMENT"}, {"attachmentId", used}}}}});
  }));
  ASSERT_TRUE(at().flush());
  std::vector<std::string> unsent;
  for (std::size_t i = 0; i < ChatService::kMaxUnsentUploads + 3; ++i) unsent.push_back(upload());
  for (std::size_t i = 0; i < unsent.size(); ++i) {
    EXPECT_EQ(attachmentsAt_->find(unsent[i]).has_value(), i >= 3) << i;
    EXPECT_EQ(fs::exists(attachmentsAt_->blobPath(unsent[i])), i >= 3) << i;
  }
  EXPECT_TRUE(attachmentsAt_->find(used));
  close();
  auto age = [&](const std::vector<std::string>& ids) {
    json index = json::parse(readFile(data / "attachments.json"));
    for (auto& r : index["attachments"])
      if (std::find(ids.begin(), ids.end(), r["id"]) != ids.end()) r["createdAtMs"] = 1;
    writeFile(data / "attachments.json", index.dump());
  };
  age({unsent[3], used});
  openAt(data);
  EXPECT_FALSE(attachmentsAt_->find(unsent[3]));
  EXPECT_TRUE(attachmentsAt_->find(unsent[4]));
  EXPECT_TRUE(attachmentsAt_->find(used));
  close();
  age({unsent[4]});
  writeFile(data / "conversations" / ChatService::conversationFileName(chat), "{not json");
  openAt(data);
  EXPECT_TRUE(attachmentsAt_->find(unsent[4])) << "not known to be unused";
  EXPECT_TRUE(attachmentsAt_->find(used));
}

// Journals, conversation files and images of deletions the store wrote down go at the next start
// when a kill cut the deletion short; whatever else is found with no owner stays and is said, on
// the log and in the notes `status` shows.
TEST_F(StoreFaults, OnlyRecordedDeletionsAreFinishedAtStart) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string kept = at().createConversation();
  const std::string deleted = at().createConversation();
  ASSERT_TRUE(at().flush());
  close();
  JsonlAgentEventStore journal(data);
  for (const auto& id : {kept, deleted}) JournalWriter(id, journal).start();
  JournalWriter("stray", journal).start();
  const fs::path deletedFile = data / "conversations" / ChatService::conversationFileName(deleted);
  // The deletion's index write landed, with its record; the removal of its files did not.
  writeFile(data / "conversations.json", json{{"conversations", {kept}}, {"removing", {deleted}}}.dump());
  const fs::path strayFile = data / "conversations" / ChatService::conversationFileName("5e1f0000-0000-4000-8000-000000000000");
  writeFile(strayFile, json{{"id", "5e1f0000-0000-4000-8000-000000000000"}}.dump());
  for (int start = 0; start < 2; ++start) {
    LogLines log;
    openAt(data);
    EXPECT_FALSE(fs::exists(journal.journalPath(deleted))) << start;
    EXPECT_FALSE(fs::exists(deletedFile)) << start;
    EXPECT_TRUE(fs::exists(journal.journalPath(kept))) << start;
    EXPECT_TRUE(fs::exists(journal.journalPath("stray"))) << "no record says it goes";
    EXPECT_TRUE(fs::exists(strayFile)) << "no record says it goes";
    EXPECT_EQ(ids(), std::vector<std::string>{kept});
    const std::vector<std::string> notes = keptUnownedNotes();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) { return n.find("对话日志") != std::string::npos; }));
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) { return n.find("会话文件") != std::string::npos; }));
    EXPECT_TRUE(log.has("kept, not removed"));
    ASSERT_TRUE(at().flush());
    EXPECT_FALSE(json::parse(readFile(data / "conversations.json")).contains("removing")) << "settled";
  }
}

// A journal that fails validation holds its conversation back: its file is not set aside, its
// journal stays, the list and history say so, and a gateway run under its id is refused rather
// than started over it at sequence 1. Mended by hand, it loads at the next start.
TEST_F(StoreFaults, AJournalThatFailsValidationStaysUntilMended) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  const std::string remote = "gateway:held";
  openAt(data);
  const std::string local = at().createConversation();
  ASSERT_TRUE(at().flush());
  close();
  std::uint64_t lastSequence = 0;
  {
    JsonlAgentEventStore journal(data);
    JournalWriter(local, journal).start();
    JournalWriter writer(remote, journal);
    writer.start();
    writer.update(AgentEventType::run_completed, {{"content", "done"}});
    lastSequence = runtime::SessionActor(remote, journal).snapshot().lastSequence;
  }
  // The remote one's file: listed, as a run under way left it.
  {
    json index = json::parse(readFile(data / "conversations.json"));
    index["conversations"].push_back(remote);
    writeFile(data / "conversations.json", index.dump());
    writeFile(data / "conversations" / ChatService::conversationFileName(remote),
              json{{"id", remote}, {"remoteControlled", true}, {"title", "远程任务"}}.dump());
  }
  JsonlAgentEventStore probe(data);
  const fs::path localJournal = probe.journalPath(local);
  const std::string healthy = readFile(localJournal);
  writeFile(localJournal, "garbage\n" + healthy);
  const fs::path remoteFile = data / "conversations" / ChatService::conversationFileName(remote);
  fs::remove(remoteFile);
  for (int start = 0; start < 2; ++start) {
    openAt(data);
    EXPECT_EQ(readFile(localJournal), "garbage\n" + healthy) << start;
    EXPECT_TRUE(fs::exists(data / "conversations" / ChatService::conversationFileName(local))) << "not set aside";
    ChatService::ListState state;
    (void)at().listConversations(state);
    ASSERT_EQ(state.held.size(), 2u) << start;
    const json history = at().history(local);
    ASSERT_TRUE(history.contains("error"));
    EXPECT_EQ(history["error"].get<std::string>().rfind(std::string(ChatService::kConversationHeldText), 0), 0u);
    AgentCommand c;
    c.commandId = "again-" + std::to_string(start);
    c.sessionId = remote;
    c.type = AgentCommandType::start_run;
    c.payload = {{"objective", "once more"}};
    const json refused = at().command(c);
    EXPECT_NE(refused.value("accepted", true), true) << refused.dump();
    EXPECT_EQ(runtime::SessionActor(remote, *journalAt_).snapshot().lastSequence, lastSequence);
    ASSERT_TRUE(at().flush());
    EXPECT_EQ(json::parse(readFile(data / "conversations.json"))["conversations"].size(), 2u) << "both stay listed";
  }
  close();
  writeFile(localJournal, healthy);
  openAt(data);
  const std::vector<std::string> loaded = ids();
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), local), loaded.end()) << "mended by hand: loaded again";
  EXPECT_FALSE(at().history(local).contains("error"));
}

// At the limit of conversations an empty one makes room before any that holds something, however
// old; the notice names the one removed, by id and title.
TEST_F(StoreFaults, AnEmptyConversationGoesBeforeOnesWithContent) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < ChatService::kMaxConversations; ++i) made.push_back(at().createConversation());
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (i == 7) continue;
    ASSERT_TRUE(at().update(made[i], [&](ChatService::Conversation& c) {
      c.title = "topic " + std::to_string(i);
      c.transcript.push_back({{"role", "user"}, {"content", "words"}, {"atMs", 1}});
    }));
  }
  ASSERT_TRUE(at().flush());
  openAt(data);  // out of memory, as after a restart
  const std::string added = at().createConversation();
  ASSERT_NE(added, "");
  ASSERT_TRUE(log_.waitFor("evicted"));
  EXPECT_EQ(log_.last("evicted")["conversationId"], made[7]);
  EXPECT_EQ(log_.last("evicted")["title"], "新会话");
  EXPECT_EQ(log_.last("evicted")["reason"], "count");
  EXPECT_EQ(log_.last("evicted")["blank"], true);
  EXPECT_EQ(log_.last("evicted")["content"], ChatService::kEvictedBlankText);
  // With none empty, the oldest goes, named by its title.
  ASSERT_TRUE(at().update(added, [](ChatService::Conversation& c) {
    c.transcript.push_back({{"role", "user"}, {"content", "words"}, {"atMs", 1}});
  }));
  ASSERT_NE(at().createConversation(), "");
  ASSERT_TRUE(log_.waitFor("evicted", 2));
  EXPECT_EQ(log_.last("evicted")["conversationId"], made[0]);
  EXPECT_EQ(log_.last("evicted")["title"], "topic 0");
  EXPECT_EQ(log_.last("evicted")["reason"], "count");
  EXPECT_EQ(log_.last("evicted")["blank"], false);
  EXPECT_EQ(log_.last("evicted")["content"], ChatService::kEvictedOldestText);
}

// A conversation too large for the store alone is told as such, not as a full disk.
TEST_F(StoreFaults, AConversationTooLargeForTheStoreSaysSo) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  at().setStoreLimit(16384);
  const std::string a = at().createConversation();
  ASSERT_NE(a, "");
  ASSERT_TRUE(at().update(a, [](ChatService::Conversation& conversation) {
    conversation.transcript.push_back({{"role", "user"}, {"content", std::string(20000, 'x')}});
  }));
  EXPECT_FALSE(at().flush());
  const auto sent = at().send(a, "more", {});
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, ChatService::kConversationTooLargeText);
}

// The store's size bound removes the least recently updated idle conversation, where the user
// agreed, and says that bound took it.
TEST_F(StoreFaults, AConversationRemovedForTheStoreSizeIsToldSo) {
  std::vector<std::string> made;
  ASSERT_NO_FATAL_FAILURE(fillTheStore(5, made, true));
  ASSERT_TRUE(log_.waitFor("evicted"));
  const json told = log_.last("evicted");
  EXPECT_EQ(told["reason"], "size");
  EXPECT_EQ(told["content"], ChatService::kEvictedForSizeText);
  EXPECT_EQ(told["blank"], false);
  EXPECT_EQ(told["conversationId"], made[0]);
  EXPECT_EQ(told["title"], "bulk 0");
}

// A send that would take the store past its bound is refused naming the conversation that would
// go, and nothing goes; agreed, it is sent and that one is removed for the size.
TEST_F(StoreFaults, ASendThatWouldRemoveAConversationForTheSizeAsksFirst) {
  std::vector<std::string> made;
  ASSERT_NO_FATAL_FAILURE(fillTheStore(3, made));
  const std::string large(12 << 10, 'q');
  const auto refused = at().send(made[2], large, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.evicts, made[0]);
  EXPECT_EQ(refused.error, std::string(ChatService::kSendEvictsText) + "bulk 0」及其图片，删除后无法恢复。");
  EXPECT_EQ(ids(), sorted(made));
  EXPECT_EQ(log_.count("evicted"), 0u);

  endpoint_.then(ModelStep::say("answer"));
  ASSERT_TRUE(at().send(made[2], large, {}, true).ok);
  ASSERT_TRUE(log_.waitFor("evicted"));
  EXPECT_EQ(log_.last("evicted")["conversationId"], made[0]);
  EXPECT_EQ(log_.last("evicted")["reason"], "size");
  ASSERT_TRUE(log_.waitFor("done"));
}

// What a turn adds after its send (the model's reply) is kept whole past the store's bound, and
// no other conversation goes for it, then or at the next start; the next send that needs room
// asks, and goes once the user agreed.
TEST_F(StoreFaults, AReplyPastTheBoundRemovesNothingUnasked) {
  std::vector<std::string> made;
  ASSERT_NO_FATAL_FAILURE(fillTheStore(3, made));
  const std::string reply(12 << 10, 'r');  // kept twice: the model context and the transcript
  endpoint_.then(ModelStep::say(reply));
  ASSERT_TRUE(at().send(made[2], "short", {}).ok);
  ASSERT_TRUE(log_.waitFor("done"));
  ASSERT_TRUE(eventually([&] { return at().runningTurns() == 0; }));
  ASSERT_TRUE(at().flush());
  const fs::path data = dir_.path() / "data";
  EXPECT_GT(storeBytesIn(data), std::uintmax_t{64} << 10) << "the reply kept whole, over the bound";
  EXPECT_EQ(log_.last("done")["saved"], true);

  openAt(data, 64 << 10);
  EXPECT_EQ(ids(), sorted(made)) << "nothing went, nor at the start";
  EXPECT_NE(transcriptOf(at().history(made[2])).find(reply), std::string::npos);
  ASSERT_TRUE(at().flush());
  EXPECT_EQ(ids(), sorted(made));
  EXPECT_EQ(log_.count("evicted"), 0u);

  const auto refused = at().send(made[2], "more", {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.evicts, made[0]);
  EXPECT_EQ(refused.error, std::string(ChatService::kSendEvictsText) + "bulk 0」及其图片，删除后无法恢复。");
  EXPECT_EQ(ids(), sorted(made));

  endpoint_.then(ModelStep::say("answer"));
  ASSERT_TRUE(at().send(made[2], "more", {}, true).ok);
  ASSERT_TRUE(log_.waitFor("evicted"));
  EXPECT_EQ(log_.last("evicted")["conversationId"], made[0]);
  EXPECT_EQ(log_.last("evicted")["reason"], "size");
  ASSERT_TRUE(log_.waitFor("done", 2));
  ASSERT_TRUE(at().flush());
  EXPECT_LE(storeBytesIn(data), std::uintmax_t{64} << 10);
  EXPECT_EQ(ids(), sorted({made[1], made[2]})) << "no more than the room needs";
}

// A store over its bound by more than the least recently updated conversation: the send's ask
// names each that would go, and once agreed those go, and no more.
TEST_F(StoreFaults, TheAskNamesEveryConversationThatWouldGo) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data, 64 << 10);
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(at().createConversation());
    ASSERT_TRUE(at().update(made.back(), [&](ChatService::Conversation& c) {
      c.title = "bulk " + std::to_string(i);
      c.transcript.push_back({{"role", "assistant"}, {"content", std::string(10 << 10, 'x')}});
      c.updatedAtMs = 1000 + i;
    }));
    ASSERT_TRUE(at().flush());
  }
  endpoint_.then(ModelStep::say(std::string(16 << 10, 'r')));
  ASSERT_TRUE(at().send(made[3], "short", {}).ok);
  ASSERT_TRUE(log_.waitFor("done"));
  ASSERT_TRUE(eventually([&] { return at().runningTurns() == 0; }));
  ASSERT_TRUE(at().flush());
  EXPECT_EQ(ids(), sorted(made));

  const auto refused = at().send(made[3], "more", {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.evicts, made[0]);
  EXPECT_EQ(refused.error, std::string(ChatService::kSendEvictsText) + "bulk 0」、「bulk 1」及其图片，删除后无法恢复。");

  endpoint_.then(ModelStep::say("answer"));
  ASSERT_TRUE(at().send(made[3], "more", {}, true).ok);
  ASSERT_TRUE(log_.waitFor("done", 2));
  ASSERT_TRUE(at().flush());
  EXPECT_EQ(ids(), sorted({made[2], made[3]}));
  EXPECT_EQ(log_.count("evicted"), 2u);
  EXPECT_LE(storeBytesIn(data), std::uintmax_t{64} << 10);
}

// An older version run again writes chats.json beside the conversation files: nothing is
// deleted for it. The newer copy of each conversation wins by its update time; the older one
// is kept aside, and conversations only one side has are kept.
TEST_F(StoreFaults, AnOlderChatsJsonNeverDeletesAFile) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string a = at().createConversation();
  const std::string b = at().createConversation();
  const std::string c = at().createConversation();
  ASSERT_TRUE(at().update(a, [](ChatService::Conversation& conversation) {
    conversation.updatedAtMs = nowEpochMs();
    conversation.transcript.push_back({{"role", "user"}, {"content", "newer in the file"}});
  }));
  ASSERT_TRUE(at().flush());
  close();
  auto older = [](const std::string& id, std::int64_t at, const std::string& text) {
    return json{{"id", id}, {"title", "t"}, {"updatedAtMs", at},
                {"messages", json::array()}, {"transcript", {{{"role", "user"}, {"content", text}}}}};
  };
  writeFile(data / "chats.json",
            json{{"conversations", {older(a, 1, "older in chats.json"), older(b, nowEpochMs() + 60000, "newer in chats.json"),
                                    older("only-old", 2, "only in chats.json")}}}
                .dump());

  for (int start = 0; start < 2; ++start) {
    openAt(data);
    EXPECT_EQ(ids(), sorted({a, b, c, "only-old"}));
    EXPECT_NE(transcriptOf(at().history(a)).find("newer in the file"), std::string::npos);
    EXPECT_NE(transcriptOf(at().history(b)).find("newer in chats.json"), std::string::npos);
    EXPECT_NE(transcriptOf(at().history("only-old")).find("only in chats.json"), std::string::npos);
    ASSERT_TRUE(at().flush());
    close();
  }
  EXPECT_FALSE(fs::exists(data / "chats.json"));
  std::size_t legacyKept = 0, fileKept = 0;
  for (const auto& name : namesIn(data)) legacyKept += name.rfind("chats.json.skipped-", 0) == 0;
  for (const auto& name : namesIn(data / "conversations"))
    fileKept += name.rfind(ChatService::conversationFileName(b) + ".skipped-", 0) == 0;
  EXPECT_EQ(legacyKept, 1u) << "it held an older copy of a";
  EXPECT_EQ(fileKept, 1u) << "the file held an older copy of b";
}

}  // namespace
}  // namespace qm::test
