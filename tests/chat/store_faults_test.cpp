#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "foundation/clock.h"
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

  void openAt(const fs::path& data) {
    close();
    journalAt_ = std::make_unique<JsonlAgentEventStore>(data);
    attachmentsAt_ = std::make_unique<AttachmentStore>(data);
    attachmentsAt_->load();
    chatAt_ = std::make_unique<ChatService>(*scheduler_, models_, registry_, policy_, *attachmentsAt_, *journalAt_,
                                            data, [this](const json& e) { log_.add(e); });
    chatAt_->setStoreRetryDelay(20ms);
    chatAt_->load();
  }
  void close() {
    chatAt_.reset();
    attachmentsAt_.reset();
    journalAt_.reset();
  }
  ChatService& at() { return *chatAt_; }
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
// name, and comes back once its rights are mended.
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
  const std::string refusal = at().storeRefusal();
  EXPECT_NE(refusal.find(file.string()), std::string::npos) << refusal;
  std::string error;
  EXPECT_FALSE(at().remove(b, &error));
  EXPECT_EQ(error, refusal);
  // A change that still reaches a readable conversation (a turn's answer) cannot be written
  // meanwhile, and the conversation says so.
  ASSERT_TRUE(at().update(b, [](ChatService::Conversation& c) { c.title = "changed"; }));
  EXPECT_FALSE(at().history(b)["saved"].get<bool>());
  for (const auto& c : at().listConversations()) {
    if (c["id"] == b) {
      EXPECT_FALSE(c["saved"].get<bool>());
    }
  }
  close();
  openAt(data);
  close();
  EXPECT_EQ(namesIn(data / "conversations"),
            sorted({ChatService::conversationFileName(a), ChatService::conversationFileName(b)}));

  openAt(data);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(eventually([&] { return at().storeRefusal().empty(); }));
  EXPECT_EQ(ids(), sorted({a, b}));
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
    EXPECT_EQ(error, ChatService::kStoreWriteFailedText);
    EXPECT_EQ(ids(), sorted(made)) << "the oldest was not evicted for a conversation never made";
    EXPECT_FALSE(at().remove(made[1], &error));
    EXPECT_EQ(error, ChatService::kStoreWriteFailedText);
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

// An index, a folder or one file that cannot be read at start is never an empty store: the
// list says why and names the conversations it leaves out where they are known, history of one
// not read is an error, and nothing is created over it.
TEST_F(StoreFaults, WhatCannotBeReadIsNeverShownAsEmpty) {
  if (ranApart("WhatCannotBeReadIsNeverShownAsEmpty")) return;
  struct Row {
    const char* name;
    bool missingKnown;  // the list can name the conversations it leaves out
    bool someListed;    // the readable ones are listed
  };
  for (const Row& row : {Row{"index", false, false}, Row{"folder", true, false}, Row{"file", true, true}}) {
    SCOPED_TRACE(row.name);
    const fs::path data = dir_.path() / row.name;
    fs::create_directories(data);
    openAt(data);
    const std::string a = at().createConversation();
    const std::string b = at().createConversation();
    ASSERT_TRUE(at().flush());
    close();
    const fs::path blocked = std::string(row.name) == "index"    ? data / "conversations.json"
                             : std::string(row.name) == "folder" ? data / "conversations"
                                                                 : data / "conversations" / ChatService::conversationFileName(a);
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

// Journals of conversations whose deletion a kill cut short (the index no longer names them)
// are deleted at the next start; none goes while a conversation was set aside or not read.
TEST_F(StoreFaults, JournalsNoConversationOwnsAreSweptAtStart) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  const std::string kept = at().createConversation();
  const std::string deleted = at().createConversation();
  const std::string damaged = at().createConversation();
  ASSERT_TRUE(at().flush());
  close();
  JsonlAgentEventStore journal(data);
  for (const auto& id : {kept, deleted, damaged}) JournalWriter(id, journal).start();
  const fs::path deletedJournal = journal.journalPath(deleted);
  ASSERT_TRUE(fs::exists(deletedJournal));
  // The deletion's index write landed, its journal's removal did not.
  writeFile(data / "conversations.json", json{{"conversations", {kept, damaged}}}.dump());
  writeFile(data / "conversations" / ChatService::conversationFileName(damaged), "{not json");
  fs::copy_file(deletedJournal, data / "orphan-copy");
  openAt(data);
  EXPECT_TRUE(fs::exists(deletedJournal)) << "a conversation was set aside at this start";
  EXPECT_TRUE(fs::exists(journal.journalPath(damaged)));
  openAt(data);
  EXPECT_FALSE(fs::exists(deletedJournal));
  EXPECT_FALSE(fs::exists(journal.journalPath(damaged))) << "set aside at the start before; no conversation owns it now";
  EXPECT_TRUE(fs::exists(journal.journalPath(kept)));
  EXPECT_EQ(ids(), std::vector<std::string>{kept});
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

// The store's size bound removes the least recently updated idle conversation and says that bound
// took it.
TEST_F(StoreFaults, AConversationRemovedForTheStoreSizeIsToldSo) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  openAt(data);
  at().setStoreLimit(64 << 10);
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(at().createConversation());
    ASSERT_NE(made.back(), "");
    ASSERT_TRUE(at().update(made.back(), [&](ChatService::Conversation& c) {
      c.title = "bulk " + std::to_string(i);
      c.transcript.push_back({{"role", "assistant"}, {"content", std::string(15 << 10, 'x')}});
      c.updatedAtMs = 1000 + i;
    }));
    ASSERT_TRUE(at().flush());
  }
  ASSERT_TRUE(log_.waitFor("evicted"));
  const json told = log_.last("evicted");
  EXPECT_EQ(told["reason"], "size");
  EXPECT_EQ(told["content"], ChatService::kEvictedForSizeText);
  EXPECT_EQ(told["blank"], false);
  EXPECT_EQ(told["conversationId"], made[0]);
  EXPECT_EQ(told["title"], "bulk 0");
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
