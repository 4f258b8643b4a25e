#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/conversation_json.h"
#include "chat_fixture.h"
#include "foundation/state_file.h"
#include "foundation/json_parse.h"
#include "foundation/sha256.h"
#include "platform/atomic_file.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A conversation's file is the text of one object holding its fields and both lists, byte for
// byte, whatever keys sort around the lists and whatever bytes the texts hold: the digests of
// files written before stay the same.
TEST(ConversationText, IsTheTextOfOneObjectHoldingAll) {
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "h\xffi \"q\" \n"}}});
  const nlohmann::json transcript = nlohmann::json::array({{{"role", "assistant"}, {"steps", nlohmann::json::array()}}});
  const std::vector<nlohmann::json> rows = {
      nlohmann::json::object(),
      {{"id", "c-1"}, {"title", "t"}, {"updatedAtMs", 5}},
      {{"a", 1}, {"messagez", true}, {"n", nullptr}, {"transcripts", 2.5}, {"z\xfe", "\xc3"}, {"~", {{"x", 1}}}},
  };
  for (const nlohmann::json& fields : rows) {
    nlohmann::json whole = fields;
    whole["messages"] = messages;
    whole["transcript"] = transcript;
    EXPECT_EQ(conversationText(fields, messages, transcript), dumpStateJson(whole)) << fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(conversationDigest(fields, messages, transcript, {}), sha256Hex(dumpStateJson(whole)));
    EXPECT_EQ(conversationDigest(fields, nlohmann::json::array(), nlohmann::json::object(), {}),
              sha256Hex(conversationText(fields, nlohmann::json::array(), nlohmann::json::object())));
  }
}

// The digest of a huge conversation read at start ends once the stop is asked.
TEST(ConversationText, TheDigestEndsAtTheStop) {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  const nlohmann::json fields{{"id", "c-1"}, {"title", "t"}};
  std::stop_source stop;
  ASSERT_TRUE(conversationDigest(fields, messages, messages, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(conversationDigest(fields, messages, messages, stop.get_token()));
}

// Every stored field given, so that what a conversion writes must equal what it read.
json fullConversation(const std::string& id, int n) {
  return {{"access", n == 2 ? "Write" : "read"},
          {"activatedTools", {"browser_open"}},
          {"id", id},
          {"messages", {{{"role", "system"}, {"content", "s"}},
                        {{"role", "user"}, {"content", "q" + std::to_string(n)},
                         {"parts", {{{"type", "ATTACHMENT"}, {"attachmentId", "att_x"}}}}}}},
          {"remoteControlled", n == 1},
          {"requirePlanApproval", n == 0},
          {"title", "标题 " + std::to_string(n)},
          {"toolNames", {"read_file", "write_file"}},
          {"transcript", {{{"role", "user"}, {"content", "q"}, {"atMs", 5}, {"attachments", {{{"id", "att_x"}}}}}}},
          {"updatedAtMs", 1000 + n},
          {"workspace", "ws_" + std::to_string(n)}};
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A conversion cut off after `written` of its file writes (or, at -1, after all of them but before
// chats.json went) is done again whole by the next start, and nothing is lost or left over.
TEST_F(ChatTest, ConversionOfAnOlderStoreKeepsEveryFieldEvenWhenCutOff) {
  const json conversations = {fullConversation("a", 0), fullConversation("gateway:b", 1), fullConversation("c", 2)};
  for (const int written : {0, 1, 3, -1}) {
    SCOPED_TRACE(written);
    chat_.reset();
    fs::remove_all(dir_ / "conversations");
    fs::remove(dir_ / "conversations.json");
    writeStore(conversations);
    reopen();
    if (written >= 0) {
      auto count = std::make_shared<int>(0);
      chat().setStoreWriteFunction([count, written](const fs::path& f, std::string_view content, std::string* error) {
        if ((*count)++ >= written) {
          *error = "killed";
          return false;
        }
        return pf::writeFileAtomic(f, content, 0600, error);
      });
    }
    chat().load();
    if (written >= 0) {
      EXPECT_TRUE(fs::exists(storeFile())) << "the old store stays until the new one is whole";
      EXPECT_EQ(chat().listConversations().size(), 3u);
    } else {
      ASSERT_FALSE(fs::exists(storeFile()));
      writeFile(storeFile(), json{{"conversations", conversations}}.dump());  // as if killed before it went
      writeFile(chat().conversationPath("stray"), "{}");
    }
    reopen();
    chat().load();
    EXPECT_FALSE(fs::exists(storeFile()));
    EXPECT_EQ(stored()["conversations"], conversations);
    std::vector<std::string> names = namesIn(dir_ / "conversations");
    // A file no conversation can be read from is set aside, never deleted.
    if (written < 0) {
      ASSERT_EQ(names.size(), 4u);
      EXPECT_EQ(names.back().rfind("stray.json.skipped-", 0), 0u) << names.back();
      fs::remove(dir_ / "conversations" / names.back());
      names.pop_back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "c.json", "gateway%3Ab.json"}));
    reopen();
    chat().load();
    EXPECT_EQ(stored()["conversations"], conversations) << "read back from its own files";
    EXPECT_EQ(chat().history("gateway:b")["title"], "标题 1");
  }
}

// The stop ends a conversion between two conversations, or its first look at the text: the old
// file stays whole and nothing is written after, and the next start converts it all, taking the
// files written before the stop as they are.
TEST_F(ChatTest, TheStopEndsAConversionAndTheNextStartCarriesItOn) {
  json conversations = json::array();
  for (int n = 0; n < 40; ++n) {
    json c = fullConversation("c" + std::to_string(n), n);
    for (int i = 0; i < 200; ++i) c["transcript"].push_back({{"role", "user"}, {"content", std::string(100, 'x')}, {"atMs", i}});
    conversations.push_back(std::move(c));
  }
  // Files written before the stop: none when it comes before the start's read.
  for (const int before : {0, 3}) {
    SCOPED_TRACE(before);
    chat_.reset();
    fs::remove_all(dir_ / "conversations");
    fs::remove(dir_ / "conversations.json");
    writeStore(conversations);
    const std::string old = readFile(storeFile());
    reopen();
    auto written = std::make_shared<int>(0);
    auto afterStop = std::make_shared<int>(0);
    auto stopped = std::make_shared<bool>(before == 0);
    ChatService* service = &chat();
    chat().setStoreWriteFunction([=](const fs::path& f, std::string_view content, std::string* error) {
      if (*stopped) ++*afterStop;
      if (++*written == before) {
        service->stopReading();
        *stopped = true;
      }
      return pf::writeFileAtomic(f, content, 0600, error);
    });
    if (*stopped) chat().stopReading();
    chat().load();
    EXPECT_EQ(*written, before);
    EXPECT_EQ(*afterStop, 0) << "nothing is written after the stop";
    EXPECT_EQ(readFile(storeFile()), old);
    EXPECT_FALSE(fs::exists(dir_ / "conversations.json"));
    EXPECT_EQ(namesIn(dir_ / "conversations").size(), static_cast<std::size_t>(before));
    for (const auto& name : namesIn(dir_.path())) EXPECT_NE(name.rfind("chats.json.", 0), 0u) << "set aside: " << name;
    ChatService::ListState state;
    (void)chat().listConversations(state);
    EXPECT_NE(state.unreadable, "");
    EXPECT_EQ(chat().createConversation(), "");

    reopen();
    chat().load();
    EXPECT_FALSE(fs::exists(storeFile()));
    EXPECT_EQ(stored()["conversations"], conversations);
    EXPECT_EQ(namesIn(dir_ / "conversations").size(), conversations.size());
  }
}

struct FileIdentity {
  ino_t inode = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A change writes its own conversation's file alone; the index is written when the set or the
// order changes; a removed conversation's file goes. A restart reads everything back.
TEST_F(ChatTest, AChangeRewritesOnlyItsOwnFile) {
  chat().load();
  const std::string a = chat().createConversation();
  const std::string b = chat().createConversation();
  const std::string c = chat().createConversation();
  ASSERT_TRUE(chat().flush());
  std::map<std::string, FileIdentity> before;
  for (const auto& id : {a, b, c}) before[id] = identityOf(chat().conversationPath(id));
  const FileIdentity index = identityOf(chat().indexPath());

  ASSERT_TRUE(chat().update(b, [](ChatService::Conversation& conversation) {
    conversation.transcript.push_back({{"role", "user"}, {"content", "changed"}});
  }));
  ASSERT_TRUE(chat().flush());
  EXPECT_EQ(identityOf(chat().conversationPath(a)), before[a]);
  EXPECT_EQ(identityOf(chat().conversationPath(c)), before[c]);
  EXPECT_EQ(identityOf(chat().indexPath()), index);
  EXPECT_NE(identityOf(chat().conversationPath(b)), before[b]);

  ASSERT_TRUE(chat().remove(c));
  EXPECT_FALSE(fs::exists(chat().conversationPath(c)));
  EXPECT_EQ(identityOf(chat().conversationPath(a)), before[a]);
  EXPECT_NE(identityOf(chat().indexPath()), index);

  const json list = chat().listConversations();
  const json text = stored();
  reopen();
  chat().load();
  EXPECT_EQ(chat().listConversations(), list);
  EXPECT_EQ(chat().history(b)["messages"][0]["content"], "changed");
  EXPECT_EQ(stored(), text);
}

// Ids come from peers: whatever they hold, the file is one of the store's own, named apart from
// every other id's.
TEST_F(ChatTest, AnyIdNamesAFileOfItsOwnInTheStore) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"gateway:s1", "gateway%3As1.json"},
      {"../up", "%2E%2E%2Fup.json"},
      {"con%41", "con%2541.json"},
      {"conA", "conA.json"},
      {std::string("a\0b", 3), "a%00b.json"},
      {"", "~e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json"},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(ChatService::conversationFileName(id), name) << id;
  EXPECT_EQ(ChatService::conversationFileName(std::string(300, 'x')).size(), 1 + 64 + 5u);

  const std::vector<std::string> ids = {"gateway:../../escape", "/abs", ".", "..", "index", "conversations",
                                        "a/b/c", "gateway:" + std::string(400, 'z'), "名字"};
  json conversations = json::array();
  for (const auto& id : ids) conversations.push_back({{"id", id}, {"title", id}});
  writeStore(conversations);
  reopen();
  chat().load();
  const auto top = namesIn(dir_.path());
  EXPECT_EQ(namesIn(dir_ / "conversations").size(), ids.size());
  reopen();
  chat().load();
  EXPECT_EQ(chat().listConversations().size(), ids.size());
  for (const auto& id : ids) EXPECT_EQ(chat().history(id)["title"], id);
  EXPECT_EQ(namesIn(dir_.path()), top) << "nothing written outside the store";
}

// A damaged, oversized or misplaced conversation file is set aside alone; the others load, and so
// they do again at the next start. A damaged index is rebuilt from the files.
TEST_F(ChatTest, AConversationFileThatCannotBeLoadedIsSetAsideAlone) {
  constexpr std::size_t kLimit = 16 << 10;
  chat().setStoreLimit(kLimit);
  chat().load();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(chat().createConversation());
    chat().update(ids.back(), [i](ChatService::Conversation& c) { c.updatedAtMs = 100 + i; });
  }
  ASSERT_TRUE(chat().flush());
  chat_.reset();
  writeFile(dir_ / "conversations" / ChatService::conversationFileName(ids[0]), "{\"id\":");
  writeFile(dir_ / "conversations" / ChatService::conversationFileName(ids[1]),
            json{{"id", ids[1]}, {"transcript", {{{"content", std::string(2 * kLimit, 'x')}}}}}.dump());
  writeFile(dir_ / "conversations" / ChatService::conversationFileName(ids[2]), json{{"id", ids[3]}}.dump());
  reopen();
  chat().setStoreLimit(kLimit);
  chat().load();
  const json list = chat().listConversations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ids[4]);
  EXPECT_EQ(list[1]["id"], ids[3]);
  const auto names = namesIn(dir_ / "conversations");
  for (int i : {0, 1, 2}) {
    const std::string name = ChatService::conversationFileName(ids[i]);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(name + ".", 0) == 0; }),
              1)
        << "set aside: " << ids[i];
  }
  ASSERT_TRUE(chat().flush());
  // Those not loaded stay listed, ahead of the rest: put right by hand, they load again.
  EXPECT_EQ(json::parse(readFile(chat().indexPath()))["conversations"], json({ids[0], ids[1], ids[2], ids[3], ids[4]}));

  writeFile(chat().indexPath(), "[");
  reopen();
  chat().setStoreLimit(kLimit);
  chat().load();
  EXPECT_EQ(chat().listConversations(), list);
  ASSERT_TRUE(chat().flush());
  EXPECT_EQ(json::parse(readFile(chat().indexPath()))["conversations"], json({ids[3], ids[4]}));
  EXPECT_EQ(namesIn(dir_ / "conversations").size(), names.size()) << "the files set aside stay";
}

// More idle conversations than memory keeps whole: each is read back from its file when it is
// shown or changed, nothing of it is lost, its images stay referred to, and a file that went
// is an error, never an empty conversation.
TEST_F(ChatTest, IdleConversationsLeaveMemoryAndAreReadBackWhole) {
  chat().load();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < ChatService::kCachedConversations + 3; ++i) {
    ids.push_back(chat().createConversation());
    ASSERT_FALSE(ids.back().empty());
    ASSERT_TRUE(chat().update(ids.back(), [i](ChatService::Conversation& c) {
      c.messages.push_back({{"role", "user"}, {"parts", {{{"type", "ATTACHMENT"}, {"attachmentId", "att_" + std::to_string(i)}}}}});
      c.transcript.push_back({{"role", "user"}, {"content", "q" + std::to_string(i)}, {"atMs", 1}});
    }));
  }
  const std::string before = storedText();
  reopen();
  chat().load();
  ASSERT_TRUE(chat().flush());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    const json shown = chat().history(ids[i]);
    ASSERT_EQ(shown["messages"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["messages"][0]["content"], "q" + std::to_string(i));
    ASSERT_TRUE(chat().update(ids[i], [i](ChatService::Conversation& c) {
      ASSERT_EQ(c.messages.size(), 2u);
      c.transcript.push_back({{"role", "assistant"}, {"content", "a" + std::to_string(i)}, {"atMs", 2}});
    }));
    ASSERT_TRUE(chat().flush());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json shown = chat().history(ids[i]);
    ASSERT_EQ(shown["messages"].size(), 2u) << shown.dump();
    EXPECT_EQ(shown["messages"][1]["content"], "a" + std::to_string(i));
  }
  EXPECT_NE(storedText(), before);
  // Removing one leaves the others whole.
  ASSERT_TRUE(chat().remove(ids[0]));
  reopen();
  chat().load();
  const json list = chat().listConversations();
  ASSERT_EQ(list.size(), ids.size() - 1);
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(chat().history(ids[i])["messages"].size(), 2u);

  fs::remove(chat().conversationPath(ids[1]));
  const json lost = chat().history(ids[1]);
  EXPECT_TRUE(lost.contains("error")) << lost.dump();
  EXPECT_FALSE(chat().update(ids[1], [](ChatService::Conversation&) {}));
  EXPECT_EQ(chat().listConversations(), list) << "listed still: its file is not taken for an absence";
  // ... and it can still be deleted.
  std::string error;
  EXPECT_TRUE(chat().remove(ids[1], &error)) << error;
  EXPECT_EQ(chat().listConversations().size(), list.size() - 1);
}

// An older store is converted one conversation at a time: one nested past the bound of a store
// file is passed over alone, the others are converted, and the old file is kept aside.
TEST_F(ChatTest, ConversionPassesOverAConversationPastTheBoundsAlone) {
  json deep = json::array();
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) deep = json::array({deep});
  json tooDeep = fullConversation("deep", 1);
  tooDeep["messages"] = deep;
  writeStore({fullConversation("a", 0), tooDeep, fullConversation("c", 2)});
  reopen();
  chat().load();
  const json list = chat().listConversations();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "c");
  EXPECT_EQ(list[1]["id"], "a");
  EXPECT_EQ(stored()["conversations"], json({fullConversation("a", 0), fullConversation("c", 2)}));
  EXPECT_FALSE(fs::exists(storeFile()));
  const auto names = namesIn(dir_.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("chats.json.skipped-", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace qm::test
