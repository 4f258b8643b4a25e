/*
 * Checks what the chat service answers when it is asked: the conversation list, a history and a
 * page of journal events. Most tests first fill journals through JournalWriter and put a store
 * file down with writeStore, then call reopen() and load(), so that the answers come from what was
 * on disk. Later tests hold or stop the read of one conversation from a hook that the service
 * calls with its id, and look at what other requests, the files and the next start make of it.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace qm::test {
namespace {

TEST_F(ChatTest, ListFollowsEntryOrderNewestFirstWithRunState) {
  chat().load();
  EXPECT_EQ(chat().listConversations(), json::array());
  {
    JournalWriter asking("asking", *journal_);
    asking.start();
    asking.ask();
    JournalWriter finishedWithChild("finished-with-child", *journal_);
    finishedWithChild.start();
    finishedWithChild.child("t1");
    // The question comes before the cancel so that the cancel ends the run at once as CANCELLED. A
    // cancel straight after start() only reaches CANCELLING, which still counts as unfinished.
    finishedWithChild.ask();
    finishedWithChild.cancel();
  }
  // Entered first but changed last: still listed after the later ones.
  writeStore(json::array({{{"id", "asking"}, {"title", "A"}, {"updatedAtMs", 300}},
                          {{"id", "finished-with-child"}, {"title", "B"}, {"updatedAtMs", 200}},
                          {{"id", "never-ran"}, {"title", "C"}, {"updatedAtMs", 100}}}));
  reopen();
  chat().load();
  const json list = chat().listConversations();
  ASSERT_EQ(list.size(), 3u);
  // The whole object is compared, so a member added to or dropped from a list entry fails here.
  // With no journal the sequence is 0 and the state IDLE.
  EXPECT_EQ(list[0], json({{"id", "never-ran"}, {"lastEventSequence", 0}, {"runState", "IDLE"}, {"running", false}, {"saved", true},
                           {"title", "C"}, {"updatedAtMs", 100}}));
  EXPECT_EQ(list[1]["id"], "finished-with-child");
  EXPECT_EQ(list[1]["runState"], "CANCELLED");
  EXPECT_EQ(list[1]["running"], false) << "a child task still runs, but the run does not";
  EXPECT_EQ(list[2]["id"], "asking");
  EXPECT_EQ(list[2]["runState"], "WAITING_USER");
  EXPECT_EQ(list[2]["running"], true);
  EXPECT_GT(list[2]["lastEventSequence"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(chat().remove("finished-with-child")) << "active, though not running";
}

TEST_F(ChatTest, HistoryOfKnownAndUnknownConversations) {
  chat().load();
  // An unknown id gets an empty message list and no conversationId, runState or title; other tests
  // use this shape to tell that a conversation is gone.
  EXPECT_EQ(chat().history("nobody"), json({{"messages", json::array()}}));
  const std::string id = chat().createConversation();
  EXPECT_EQ(chat().history(id), json({{"conversationId", id}, {"lastEventSequence", 0}, {"messages", json::array()},
                                      {"runId", ""}, {"runState", "IDLE"}, {"running", false}, {"saved", true}, {"title", "新会话"}}));
  {
    JournalWriter asking("asking", *journal_);
    asking.start();
    asking.ask();
  }
  writeStore(json::array({{{"id", "asking"}, {"transcript", {{{"role", "user"}, {"content", "hi"}}}},
                           {"messages", {{{"role", "user"}, {"content", "model context"}}}}}}));
  reopen();
  chat().load();
  const json h = chat().history("asking");
  EXPECT_EQ(h["messages"], json::array({{{"role", "user"}, {"content", "hi"}}})) << "the transcript, not the context";
  EXPECT_FALSE(h["runId"].get<std::string>().empty());
  EXPECT_EQ(h["running"], true);
}

TEST_F(ChatTest, EventPagesAreClamped) {
  {
    JournalWriter busy("busy", *journal_);
    busy.start();
    // 130 updates on top of the start's own events are more than one page of 128 can hold.
    for (int i = 0; i < 130; ++i) busy.update(AgentEventType::assistant_message, {{"content", std::to_string(i)}});
  }
  writeStore(json::array({{{"id", "busy"}}}));
  reopen();
  chat().load();  // the run is closed as interrupted, adding its own events
  const std::uint64_t last = chat().history("busy")["lastEventSequence"];
  ASSERT_GT(last, 130u);
  struct Case {
    std::uint64_t after, limit, count;
  };
  // A limit of 0 is raised to 1 and 500 is lowered to 128. After last - 2 just two events are
  // left, whatever the limit, and a position at or past the end gives an empty page.
  for (const Case& c : {Case{0, 0, 1}, Case{0, 500, 128}, Case{0, 128, 128}, Case{5, 3, 3}, Case{last - 2, 64, 2},
                        Case{last, 64, 0}, Case{last + 10, 64, 0}}) {
    SCOPED_TRACE("after " + std::to_string(c.after) + " limit " + std::to_string(c.limit));
    const json page = chat().events("busy", c.after, c.limit);
    ASSERT_EQ(page["events"].size(), c.count);
    EXPECT_EQ(page["conversationId"], "busy");
    EXPECT_EQ(page["lastEventSequence"], last);
    // The next position is that of the last event returned: after 5 with limit 3 the events are 6,
    // 7 and 8, so it is 8. An empty page hands the caller's position back, even last + 10.
    EXPECT_EQ(page["nextSequence"], c.count == 0 ? c.after : c.after + c.count);
    if (c.count > 0) {
      EXPECT_EQ(page["events"][0]["sequence"], c.after + 1);
    }
    EXPECT_EQ(page["snapshot"]["sessionId"], "busy");
  }
  // The position asked for, 7, comes back unchanged beside the error, and there is no snapshot.
  EXPECT_EQ(chat().events("nobody", 7, 64),
            json({{"conversationId", "nobody"}, {"error", "agent session does not exist on this Vodevuva"},
                  {"events", json::array()}, {"lastEventSequence", 0}, {"nextSequence", 7}}));
}

// A conversation read back from its file holds no other request: while that read is held
// half-way, by a history and by a change of it, the list and another conversation's history are
// answered.
TEST_F(ChatTest, RequestsAreAnsweredWhileAConversationIsReadBack) {
  json big = json::array();
  for (int i = 0; i < 2000; ++i) big.push_back({{"role", "user"}, {"content", std::string(500, 'x')}, {"atMs", i}});
  writeStore(json::array({{{"id", "big"}, {"title", "Big"}, {"updatedAtMs", 100}, {"transcript", big}},
                          {{"id", "small"},
                           {"title", "Small"},
                           {"updatedAtMs", 200},
                           {"transcript", json::array({{{"role", "user"}, {"content", "hi"}}})}}}));
  reopen();
  chat().load();
  ASSERT_TRUE(chat().flush());
  Gate reading;
  Gate release;
  Gate answered;
  // The hook runs inside the read, on the thread that asked for it, so waiting here keeps that
  // read unfinished.
  chat().setStoreReadHook([&](const std::string& id) {
    if (id != "big") return;
    reading.open();
    // Twice the limit, so that the hold outlasts the main thread's wait for the answers below;
    // otherwise the read could finish by itself and hide a request that had been blocked.
    release.wait(2 * kHangLimit);
  });
  json shown;
  bool changed = false;
  std::thread history([&] { shown = chat().history("big"); });
  // Either of the two threads may get to the conversation first, so the title in `shown` is not
  // fixed and only its message count is checked.
  std::thread change([&] { changed = chat().update("big", [](ChatService::Conversation& c) { c.title = "Bigger"; }); });
  ASSERT_TRUE(reading.wait(kHangLimit));
  json list;
  json other;
  // The requests run on their own thread so that a blocked one shows up as a timeout of `answered`
  // and not as a test that hangs.
  std::thread asker([&] {
    list = chat().listConversations();
    other = chat().history("small");
    answered.open();
  });
  // The result is kept and checked after the joins: leaving the test here would destroy joinable
  // threads, which ends the process.
  const bool inTime = answered.wait(kHangLimit);
  release.open();
  asker.join();
  history.join();
  change.join();
  // The hook refers to gates local to this test, while the service belongs to the fixture, and the
  // history call below may read again.
  chat().setStoreReadHook({});
  EXPECT_TRUE(inTime) << "the list and history waited for another conversation's read";
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(other["messages"].size(), 1u);
  EXPECT_EQ(shown["messages"].size(), 2000u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(chat().history("big")["title"], "Bigger");
}

json hugeTranscript() {
  json big = json::array();
  // Each entry has its own text and time, so a piece lost, repeated or out of order makes the
  // comparison fail.
  for (int i = 0; i < 5000; ++i) big.push_back({{"role", "user"}, {"content", "line " + std::to_string(i)}, {"atMs", i}});
  return big;
}

std::vector<std::string> conversationFiles(const std::filesystem::path& dataDir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir / "conversations"))
    names.push_back(entry.path().filename().string());
  // A directory is iterated in no set order; sorted names let two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// A store of a huge conversation and a small one, as written and read once.
class HugeChatTest : public ChatTest {
 protected:
  void SetUp() override {
    writeStore(json::array({{{"id", "big"}, {"title", "Big"}, {"updatedAtMs", 100}, {"transcript", big}},
                            {{"id", "small"}, {"title", "Small"}, {"updatedAtMs", 200}, {"transcript", json::array()}}}));
    reopen();
    chat().load();
    before = storedText();
    files = conversationFiles(dir_.path());
  }
  // Initialized with the object, before SetUp() runs, which is why SetUp() can already store it.
  const json big = hugeTranscript();
  std::string before;
  std::vector<std::string> files;
};

// The stop ends the read of a huge conversation for its history between two values; its file is
// kept as it is, and read whole at the next start, in memory as from disk.
TEST_F(HugeChatTest, TheStopEndsTheHistoryRead) {
  int reads = 0;
  chat().setStoreReadHook([&](const std::string& id) {
    if (id != "big") return;
    ++reads;
    // Called from within the read it is meant to end. The count of 1 below shows that the read is
    // not tried again.
    chat().stopReading();
  });
  const json shown = chat().history("big");
  chat().setStoreReadHook({});
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(shown.value("error", ""), ChatService::kStoppingText);
  EXPECT_EQ(shown["messages"], json::array());
  // The stop holds for the whole service, not just for the read it cut: the small conversation is
  // refused as well, until reopen().
  EXPECT_EQ(chat().history("small").value("error", ""), ChatService::kStoppingText);
  EXPECT_EQ(storedText(), before);
  EXPECT_EQ(conversationFiles(dir_.path()), files);

  reopen();
  chat().load();
  EXPECT_EQ(chat().history("big")["messages"], big);
  // In memory, it is copied a piece at a time and whole.
  ASSERT_TRUE(chat().update("big", [](ChatService::Conversation& c) { c.title = "Bigger"; }));
  const json loaded = chat().history("big");
  EXPECT_EQ(loaded["title"], "Bigger");
  EXPECT_EQ(loaded["messages"], big);
}

// A start-up read the stop ends is not whole: nothing is written, removed or set aside after it,
// and the next start reads every conversation.
TEST_F(HugeChatTest, AStartReadTheStopEndsWritesNothing) {
  reopen();
  // Set before load(), so the start-up read itself is the one cut short.
  chat().stopReading();
  chat().load();
  ChatService::ListState state;
  (void)chat().listConversations(state);
  // The reason comes back through `state`, as the returned list alone could not tell an unread
  // store from an empty one.
  EXPECT_NE(state.unreadable, "");
  EXPECT_EQ(chat().createConversation(), "");
  EXPECT_EQ(storedText(), before);
  EXPECT_EQ(conversationFiles(dir_.path()), files);

  reopen();
  chat().load();
  EXPECT_EQ(chat().listConversations().size(), 2u);
  EXPECT_EQ(chat().history("big")["messages"], big);
}

}  // namespace
}  // namespace qm::test
