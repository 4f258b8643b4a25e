#include <atomic>
#include <fstream>

#include "platform/atomic_file.h"
#include "store_files.h"
#include "turn_fixture.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class SavedAnswers : public TurnTest {
 protected:
  // Starts again over the same folder, as a new process would.
  void restart() {
    chat_.reset();
    journal_ = std::make_unique<JsonlAgentEventStore>(dir_.path());
    open();
  }
  fs::path fileOf(const std::string& id) { return dir_.path() / "conversations" / ChatService::conversationFileName(id); }
  // What a process killed before the ending's write leaves: the file as it was when it held the
  // user's words last.
  void dropEnding(const std::string& id) {
    json stored = json::parse(readFile(fileOf(id)));
    json& transcript = stored["transcript"];
    while (!transcript.empty() && transcript.back().value("role", "") != "user") transcript.erase(transcript.size() - 1);
    json& messages = stored["messages"];
    while (!messages.empty() && messages.back().value("role", "") != "user") messages.erase(messages.size() - 1);
    writeFile(fileOf(id), stored.dump());
  }
  json history(const std::string& id) { return chat().history(id); }
};

// The answer is in the conversation's file before `done` goes out, and while its write is under
// way chat.history and chat.list show the conversation as not saved.
TEST_F(SavedAnswers, DoneAndSavedComeOnlyOnceTheAnswerIsOnDisk) {
  const std::string id = chat().createConversation();
  ASSERT_NE(id, "");
  Gate write;
  std::atomic<bool> writing{false};
  chat().setStoreWriteFunction([&](const fs::path& file, std::string_view text, std::string* error) {
    if (text.find("held answer") != std::string_view::npos && file.filename() != "conversations.json") {
      writing.store(true);
      write.wait();
    }
    return pf::writeFileAtomic(file, text, 0600, error);
  });
  std::atomic<bool> onDiskAtDone{false};
  endpoint_.then(ModelStep::say("held answer"));
  auto sent = chat().send(id, "question", {});
  ASSERT_TRUE(sent.ok) << sent.error;
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  EXPECT_EQ(events_.count("done"), 0u);
  const json pending = history(id);
  EXPECT_NE(pending["messages"].dump().find("held answer"), std::string::npos);
  EXPECT_FALSE(pending["saved"].get<bool>());
  for (const auto& c : chat().listConversations()) {
    if (c["id"] == id) {
      EXPECT_FALSE(c["saved"].get<bool>());
    }
  }
  EXPECT_EQ(readFile(fileOf(id)).find("held answer"), std::string::npos);
  write.open();
  ASSERT_TRUE(events_.waitFor("done"));
  onDiskAtDone.store(readFile(fileOf(id)).find("held answer") != std::string::npos);
  EXPECT_TRUE(onDiskAtDone.load());
  EXPECT_TRUE(events_.last("done")["saved"].get<bool>());
  ASSERT_TRUE(settled(id));
  ASSERT_TRUE(chat().flush());
  EXPECT_TRUE(history(id)["saved"].get<bool>());
}

// A write that fails is retried; `done` says the answer is not saved, and chat.history says so
// until a retry wrote it. What the disk holds at each point is what a kill would leave.
TEST_F(SavedAnswers, AnAnswerWhoseWriteFailsIsShownUnsavedUntilARetryWroteIt) {
  chat().setStoreRetryDelay(20ms);
  const std::string id = chat().createConversation();
  std::atomic<bool> refuse{false};
  chat().setStoreWriteFunction([&](const fs::path& file, std::string_view text, std::string* error) {
    if (refuse.load()) {
      *error = "No space left on device";
      return false;
    }
    return pf::writeFileAtomic(file, text, 0600, error);
  });
  endpoint_.then([&](const ModelCall&) {
    refuse.store(true);
    return ModelStep::say("retried answer");
  });
  ASSERT_TRUE(chat().send(id, "question", {}).ok);
  ASSERT_TRUE(events_.waitFor("done"));
  EXPECT_FALSE(events_.last("done")["saved"].get<bool>());
  EXPECT_FALSE(history(id)["saved"].get<bool>());
  EXPECT_EQ(readFile(fileOf(id)).find("retried answer"), std::string::npos);
  refuse.store(false);
  ASSERT_TRUE(eventually([&] { return history(id)["saved"] == true; }));
  // Saved: a kill now loses nothing (the disk as it is, read by a new process).
  EXPECT_NE(readFile(fileOf(id)).find("retried answer"), std::string::npos);
  ASSERT_TRUE(settled(id));
  restart();
  EXPECT_NE(history(id)["messages"].dump().find("retried answer"), std::string::npos);
}

// The ending of a run that the journal holds and the file lacks (the process went between the
// two writes) is put back at the next start, as the window was told it, once.
TEST_F(SavedAnswers, AnEndingTheFileLacksIsPutBackFromTheJournal) {
  struct Row {
    const char* name;
    std::function<void(const std::string& id)> run;
  };
  const std::vector<Row> rows = {
      {"answered",
       [&](const std::string& id) {
         endpoint_.then(ModelStep::say("the kept answer"));
         ASSERT_TRUE(chat().send(id, "question", {}).ok);
       }},
      {"model failed",
       [&](const std::string& id) {
         endpoint_.then(ModelStep::httpError(400, "{\"error\":\"bad request\"}"));
         ASSERT_TRUE(chat().send(id, "question", {}).ok);
       }},
      {"cancelled",
       [&](const std::string& id) {
         endpoint_.then([&](const ModelCall&) {
           gate_.wait();
           return ModelStep::say("never shown");
         });
         ASSERT_TRUE(chat().send(id, "question", {}).ok);
         ASSERT_TRUE(eventually([&] { return gate_.entered(); }));
         ASSERT_TRUE(chat().cancel(id));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = chat().createConversation();
    const std::size_t endings = events_.count("done") + events_.count("error");
    row.run(id);
    ASSERT_TRUE(eventually([&] { return events_.count("done") + events_.count("error") > endings; }));
    ASSERT_TRUE(settled(id));
    json shown;
    for (const auto& e : events_.all())
      if (e["conversationId"] == id && (e["type"] == "done" || e["type"] == "error")) shown = e;
    const json before = history(id)["messages"];
    restart();
    dropEnding(id);
    restart();
    const json after = history(id);
    ASSERT_EQ(after["messages"].size(), before.size());
    EXPECT_EQ(after["messages"].back()["content"], shown["content"]);
    EXPECT_EQ(after["messages"].back()["failed"], shown["type"] == "error");
    ASSERT_TRUE(chat().flush());
    EXPECT_TRUE(history(id)["saved"].get<bool>());
    restart();
    EXPECT_EQ(history(id)["messages"].size(), before.size()) << "put back once";
  }
  gate_.open();
}

// An ending put back from the journal keeps the steps the turn ran, as the window was shown them.
TEST_F(SavedAnswers, AnEndingPutBackFromTheJournalKeepsItsSteps) {
  const std::string id = chat().createConversation();
  endpoint_.then(ModelStep::callTool("c1", "list_workspaces"));
  endpoint_.then(ModelStep::callTool("c2", "no_such_tool"));
  endpoint_.then(ModelStep::say("after two steps"));
  ASSERT_TRUE(chat().send(id, "question", {}).ok);
  ASSERT_TRUE(eventually([&] { return events_.count("done") > 0; }));
  ASSERT_TRUE(settled(id));
  json shown;
  for (const auto& e : events_.all())
    if (e["conversationId"] == id && e["type"] == "done") shown = e;
  const auto outline = [](const json& steps) {
    std::vector<std::string> out;
    for (const auto& st : steps)
      out.push_back(st.value("phase", "") + " " + st.value("detail", "") + " " + (st.value("success", true) ? "ok" : "failed") +
                    " " + std::to_string(st.value("eventSequence", 0)));
    return out;
  };
  ASSERT_FALSE(shown["steps"].empty());
  restart();
  dropEnding(id);
  restart();
  const json after = history(id)["messages"].back();
  EXPECT_EQ(after["content"], "after two steps");
  EXPECT_EQ(outline(after["steps"]), outline(shown["steps"])) << after.dump(1);
}

// An ending the journal cannot give back is never silently missing: a note says it was lost.
TEST_F(SavedAnswers, AnEndingTheJournalCannotGiveBackIsNotedAsLost) {
  const std::string id = chat().createConversation();
  ASSERT_TRUE(chat().update(id, [](ChatService::Conversation& c) {
    c.transcript.push_back({{"role", "user"}, {"content", "question"}, {"atMs", 1}});
  }));
  ASSERT_TRUE(chat().flush());
  chat_.reset();
  {
    runtime::SessionActor actor(id, *journal_);
    AgentCommand start;
    start.commandId = "start-1";
    start.sessionId = id;
    start.type = AgentCommandType::start_run;
    start.payload = {{"objective", "question"}};
    ASSERT_TRUE(actor.submit(start).accepted);
    runtime::RuntimeUpdate end;
    end.updateId = "end-1";
    end.runId = actor.snapshot().runId;
    end.type = runtime::AgentEventType::run_completed;
    end.payload = json::object();
    ASSERT_TRUE(actor.completeTurn(end).operation.accepted);
  }
  restart();
  const json messages = history(id)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], ChatService::kAnswerLostText);
  EXPECT_TRUE(messages[1]["failed"].get<bool>());
}

}  // namespace
}  // namespace qm::test
