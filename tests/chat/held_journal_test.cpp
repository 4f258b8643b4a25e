#include <future>

#include "turn_fixture.h"

namespace qm::test {
namespace {

// The journal on disk, with one append of one session held until the test lets it go: a slow
// fsync the test controls.
class HeldJournal : public runtime::AgentEventStore {
 public:
  explicit HeldJournal(const std::filesystem::path& dataDir) : files_(dataDir) {}

  void holdNext(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = sessionId;
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return holding_; });
  }
  void release() { gate_.open(); }
  // The next read of this session's journal waits too, as the store's read at start-up does.
  void holdNextLoad(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldLoad_ = sessionId;
  }

  std::vector<runtime::AgentEvent> load(const std::string& sessionId, std::uint64_t after) const override {
    holdIf(heldLoad_, sessionId);
    return files_.load(sessionId, after);
  }
  std::vector<runtime::AgentEvent> append(const std::string& sessionId, std::uint64_t expected,
                                          std::vector<runtime::AgentEvent> events) override {
    holdIf(held_, sessionId);
    return files_.append(sessionId, expected, std::move(events));
  }
  bool removeSession(const std::string& sessionId) override { return files_.removeSession(sessionId); }

 private:
  // Waits at the gate, once, when `held` names the session.
  void holdIf(std::string& held, const std::string& sessionId) const {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sessionId == held) {
        held.clear();
        holding_ = hold = true;
      }
    }
    changed_.notify_all();
    if (hold) gate_.wait();
  }

  JsonlAgentEventStore files_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::string held_;
  mutable std::string heldLoad_;
  mutable bool holding_ = false;
  mutable Gate gate_;
};

using HeldWrites = TurnTest;

// One conversation's journal write (and its fsync) holds neither the list nor another
// conversation's history.
TEST_F(HeldWrites, ReadersDoNotWaitForAnotherConversationsJournalWrite) {
  const auto data = dir_.path() / "held";
  std::filesystem::create_directories(data);
  HeldJournal journal(data);
  ChatService chat(*scheduler_, models_, registry_, policy_, *attachments_, journal, data,
                   [this](const json& e) { events_.add(e); });
  chat.load();
  const std::string a = chat.createConversation();
  const std::string b = chat.createConversation();
  endpoint_.then(ModelStep::say("hi"));

  journal.holdNext(a);
  auto sending = std::async(std::launch::async, [&] { return chat.send(a, "hello", {}); });
  ASSERT_TRUE(journal.waitUntilHeld());
  auto reading = std::async(std::launch::async, [&] { return std::make_pair(chat.listConversations(), chat.history(b)); });
  const bool answered = reading.wait_for(test::kHangLimit) == std::future_status::ready;
  journal.release();
  EXPECT_TRUE(answered) << "the readers waited for another conversation's journal write";
  const auto [list, history] = reading.get();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(history["conversationId"], b);
  EXPECT_TRUE(sending.get().ok);
  ASSERT_TRUE(events_.waitFor("done"));
  ASSERT_TRUE(eventually([&] { return chat.runningTurns() == 0; }));
}

// While the store is read, the list answers with what has been read so far and says it is not
// whole; once read, it is whole.
TEST_F(HeldWrites, TheListAnswersWhileTheStoreIsReadAndSaysWhenItIsWhole) {
  const auto data = dir_.path() / "reading";
  std::filesystem::create_directories(data);
  std::vector<std::string> ids;
  {
    JsonlAgentEventStore files(data);
    ChatService first(*scheduler_, models_, registry_, policy_, *attachments_, files, data);
    first.load();
    for (int i = 0; i < 3; ++i) ids.push_back(first.createConversation());
  }
  HeldJournal journal(data);
  journal.holdNextLoad(ids[1]);
  ChatService chat(*scheduler_, models_, registry_, policy_, *attachments_, journal, data);
  bool whole = true;
  EXPECT_EQ(chat.listConversations(whole), json::array());
  EXPECT_FALSE(whole) << "a store not read yet is not an empty one";
  auto reading = std::async(std::launch::async, [&] { chat.load(); });
  ASSERT_TRUE(journal.waitUntilHeld());
  const json partial = chat.listConversations(whole);
  journal.release();
  EXPECT_FALSE(whole);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]["id"], ids[0]);
  reading.get();
  const json list = chat.listConversations(whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], ids[2]);
}

}  // namespace
}  // namespace qm::test
