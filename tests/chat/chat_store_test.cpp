/*
 * Checks how conversations reach the disk and come back: the exact text written, defaults and
 * damaged input at load, the closing of interrupted runs at start-up, eviction, removal, the size
 * limit and failed writes. Tests change the store through the service, or lay files down by hand
 * and call reopen() and load(), then compare the files with what the service answers. Journals,
 * attachments and store files are tied together by conversation and attachment ids, so taking a
 * conversation away is checked in all three. The last test covers the swap between attachment ids
 * and their bytes in a message list.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "foundation/clock.h"
#include "foundation/credential.h"
#include "platform/atomic_file.h"
#include "support/eventually.h"
#include "support/gate.h"

namespace qm::test {
namespace {

// Matches any part of the file name and does not go into subdirectories. "chats.json" therefore
// also finds "chats.json.damaged-…", while "chats.json." with the final dot finds only files with
// something after the name.
std::vector<std::filesystem::path> storeFilesWith(const std::filesystem::path& dir, const std::string& part) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  // Only newlines are escaped, so the expected text is right only while the prompt has no quote,
  // backslash or other control character that JSON would escape too.
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST_F(ChatTest, FreshConversationIsWrittenExactly) {
  const std::string id = chat().createConversation();
  const json entry = stored()["conversations"][0];
  // Compared as text and not as parsed JSON, so key order and spacing count as well. The time is
  // taken from the stored entry because it differs from run to run.
  EXPECT_EQ(storedText(), "{\"conversations\":[{\"access\":\"none\",\"activatedTools\":[],\"id\":\"" + id +
                              "\",\"messages\":[{\"content\":\"" + escaped(ChatService::kSystemPrompt) +
                              "\",\"role\":\"system\"}],\"remoteControlled\":false,\"requirePlanApproval\":false,"
                              "\"title\":\"新会话\",\"toolNames\":[],\"transcript\":[],\"updatedAtMs\":" +
                              std::to_string(entry["updatedAtMs"].get<std::int64_t>()) + ",\"workspace\":\"\"}]}");
  EXPECT_EQ(id.size(), 36u);
  // Mode 0600 leaves both the conversation's file and the index readable and writable by their
  // owner alone.
  EXPECT_EQ(fileMode(chat().conversationPath(id)), 0600u);
  EXPECT_EQ(fileMode(chat().indexPath()), 0600u);
  // The index holds just the ids; the content lies in the conversation's own file.
  EXPECT_EQ(readFile(chat().indexPath()), "{\"conversations\":[\"" + id + "\"]}");
}

// Of the eleven elements four are kept. A blank or absent id, a member of the wrong type or a
// plain number costs only that element, and of two with the same id the first wins: "only-id"
// keeps the default title, not "again".
TEST_F(ChatTest, LoadDefaultsAndElementsThatCannotBeRead) {
  writeStore(json::array({
      {{"id", "only-id"}},
      {{"id", "gateway:s1"}},
      {{"id", "with-ws"}, {"workspace", "ws_1"}},
      {{"id", ""}},
      {{"title", "no id"}},
      {{"id", "bad-title"}, {"title", 5}},
      {{"id", "bad-tools"}, {"toolNames", {"a", 1}}},
      {{"id", "   "}},
      7,
      {{"id", "only-id"}, {"title", "again"}},
      {{"id", "after-bad"}, {"title", "kept"}, {"requirePlanApproval", true}, {"access", "read"}, {"workspace", "w"}},
  }));
  chat().load();
  // Elements were left out, so a single copy of the old file is set aside under its own name.
  EXPECT_EQ(storeFilesWith(dir_.path(), "chats.json.skipped-").size(), 1u);
  // Nothing has been changed since the load, so the write is asked for; it shows the defaults that
  // loading filled in.
  chat().persist();
  // Access left out becomes "none" without a workspace and "write" with one. An id starting with
  // "gateway:" makes the conversation remote controlled, though the store did not say so.
  const json expected = json::array({
      {{"access", "none"}, {"activatedTools", json::array()}, {"id", "only-id"}, {"messages", json::array()},
       {"remoteControlled", false}, {"requirePlanApproval", false}, {"title", "新会话"}, {"toolNames", json::array()},
       {"transcript", json::array()}, {"updatedAtMs", 0}, {"workspace", ""}},
      {{"access", "none"}, {"activatedTools", json::array()}, {"id", "gateway:s1"}, {"messages", json::array()},
       {"remoteControlled", true}, {"requirePlanApproval", false}, {"title", "新会话"}, {"toolNames", json::array()},
       {"transcript", json::array()}, {"updatedAtMs", 0}, {"workspace", ""}},
      {{"access", "write"}, {"activatedTools", json::array()}, {"id", "with-ws"}, {"messages", json::array()},
       {"remoteControlled", false}, {"requirePlanApproval", false}, {"title", "新会话"}, {"toolNames", json::array()},
       {"transcript", json::array()}, {"updatedAtMs", 0}, {"workspace", "ws_1"}},
      {{"access", "read"}, {"activatedTools", json::array()}, {"id", "after-bad"}, {"messages", json::array()},
       {"remoteControlled", false}, {"requirePlanApproval", true}, {"title", "kept"}, {"toolNames", json::array()},
       {"transcript", json::array()}, {"updatedAtMs", 0}, {"workspace", "w"}},
  });
  EXPECT_EQ(stored()["conversations"], expected);
}

// A stored level that names none is written back as it was read, and a later start is refused:
// its own level ("write" by default) is not the stored one.
TEST_F(ChatTest, UnknownStoredAccessIsKeptAndRefused) {
  writeStore(json::array({{{"id", "gateway:odd"}, {"access", "Write"}, {"workspace", "w"}}}));
  chat().load();
  runtime::AgentCommand start;
  start.commandId = "c1";
  start.sessionId = "gateway:odd";
  start.type = runtime::AgentCommandType::start_run;
  start.payload = {{"objective", "o"}};
  EXPECT_EQ(chat().command(start)["error"], "agent session cannot switch its admitted workspace contract");
  start.commandId = "c2";
  // Naming the stored level word for word does not help: it is neither "read" nor "write", so the
  // start fails on another check, with another error.
  start.payload["access"] = "Write";
  EXPECT_EQ(chat().command(start)["error"], "workspace access must be read or write");
  // Neither refused start may have replaced the odd level with one the service knows.
  chat().persist();
  EXPECT_EQ(stored()["conversations"][0]["access"], "Write");
}

TEST_F(ChatTest, MissingOrDamagedStoreStartsEmptyAndIsNeverOverwritten) {
  chat().load();
  chat().flush();
  EXPECT_FALSE(std::filesystem::exists(chat().indexPath())) << "load writes nothing";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "conversations"));
  for (const std::string damaged : {"", "{\"conversations\":["}) {
    SCOPED_TRACE(damaged);
    // The service is destroyed before its files are deleted, so it cannot write into the directory
    // while that is being cleared.
    chat_.reset();
    // This also removes the copy set aside in the pass before, which would make the count of one
    // below come out as two.
    for (const auto& f : storeFilesWith(dir_.path(), "chats.json")) std::filesystem::remove(f);
    std::filesystem::remove(dir_ / "conversations.json");
    std::filesystem::remove_all(dir_ / "conversations");
    writeFile(dir_ / "chats.json", damaged);
    reopen();
    chat().load();
    EXPECT_EQ(chat().listConversations(), json::array());
    const auto aside = storeFilesWith(dir_.path(), "chats.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), damaged);
    // With the damaged file out of the way a new store begins, holding the new conversation alone.
    const std::string id = chat().createConversation();
    EXPECT_EQ(stored()["conversations"].size(), 1u);
    EXPECT_EQ(stored()["conversations"][0]["id"], id);
  }
}

// A run the user's stop cut short is said to be stopped; any other interrupted run was cut by a
// restart. The record of the stop goes once every run it names is closed.
TEST_F(ChatTest, StartUpSaysAStopOfTheUserAsAStopAndAnyOtherAsARestart) {
  std::string stoppedRun;
  {
    JournalWriter stopped("stopped", *journal_);
    stopped.start();
    // The journal chooses the run id, so it has to be read back here to be named in the record of
    // the stop.
    stoppedRun = stopped.snapshot().runId;
    JournalWriter killed("killed", *journal_);
    killed.start();
  }
  ASSERT_FALSE(stoppedRun.empty());
  writeStore(json::array({{{"id", "stopped"}}, {{"id", "killed"}}}));
  // The second id belongs to no conversation. It must not keep the record alive: once the real run
  // is closed the file is expected to be gone.
  writeFile(dir_ / "chat-stopped-runs.json", json{{"runIds", {stoppedRun, "a-run-of-no-conversation"}}}.dump());
  reopen();
  chat().load();
  const json store = stored();
  const struct {
    const char* id;
    const char* code;
    const char* note;
  } cases[] = {{"stopped", "VODEVUVA_STOPPED", "（上一次运行因 Vodevuva 停止而中断）"},
               {"killed", "VODEVUVA_RESTARTED", "（上一次运行因 Vodevuva 重启而中断）"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json events = chat().events(c.id, 0, 128)["events"];
    // The failure is the last event but one, as closing a run adds a change of state after it.
    EXPECT_EQ(events[events.size() - 2]["payload"]["code"], c.code);
    const json entry = *std::find_if(store["conversations"].begin(), store["conversations"].end(),
                                     [&](const json& e) { return e["id"] == c.id; });
    // The note is the newest transcript entry and is marked as failed, so the user sees why the
    // answer broke off.
    EXPECT_EQ(entry["transcript"].back()["content"], c.note);
    EXPECT_EQ(entry["transcript"].back()["failed"], true);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "chat-stopped-runs.json"));
  // Read again, each says the same.
  reopen();
  chat().load();
  // Comparing the whole store shows that no second note was added to either conversation.
  EXPECT_EQ(stored(), store);
}

// A record of a stop that cannot be read is kept as it is, and the runs are called restarted.
TEST_F(ChatTest, ARecordOfAStopThatCannotBeReadIsKept) {
  {
    JournalWriter run("c", *journal_);
    run.start();
  }
  writeStore(json::array({{{"id", "c"}}}));
  // The JSON breaks off inside the list, so no run id can be taken from it. Without one the
  // interrupted run gets the text for a restart.
  writeFile(dir_ / "chat-stopped-runs.json", "{\"runIds\": [");
  reopen();
  chat().load();
  const json entry = stored()["conversations"][0];
  EXPECT_EQ(entry["transcript"].back()["content"], "（上一次运行因 Vodevuva 重启而中断）");
  EXPECT_EQ(readFile(dir_ / "chat-stopped-runs.json"), "{\"runIds\": [");
}

// Start-up has to end runs that nothing will carry on: running, waiting for tasks, or being
// cancelled. A run waiting for the user needs only an answer, so it outlives the restart.
TEST_F(ChatTest, StartUpClosesInterruptedRunsOnceAndKeepsWaitingOnes) {
  {
    JournalWriter runningRun("running", *journal_);
    runningRun.start();
    JournalWriter waitingTasks("waiting-tasks", *journal_);
    waitingTasks.start();
    waitingTasks.child("t1");
    // Starting a child is not enough to make the run wait; this event, naming t1 as the task
    // waited for, takes it to WAITING_TASKS.
    waitingTasks.update(AgentEventType::task_waiting, {{"joinId", "j1"}, {"callId", "w1"}, {"taskIds", {"t1"}}});
    JournalWriter cancelling("cancelling", *journal_);
    cancelling.start();
    cancelling.cancel();
    JournalWriter asking("asking", *journal_);
    asking.start();
    asking.ask();
    // Makes sure the journals really hold the states meant; with a run that had already ended, the
    // checks below would be about another case.
    ASSERT_EQ(waitingTasks.snapshot().state, RunState::WAITING_TASKS);
    ASSERT_EQ(cancelling.snapshot().state, RunState::CANCELLING);
  }
  writeStore(json::array({{{"id", "running"}, {"updatedAtMs", 5}},
                          {{"id", "waiting-tasks"}},
                          {{"id", "cancelling"}},
                          {{"id", "asking"}, {"transcript", {{{"role", "user"}, {"content", "hi"}}}}}}));
  reopen();
  chat().load();
  const json first = stored();
  for (const char* id : {"running", "waiting-tasks", "cancelling"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(chat().history(id)["runState"], "FAILED");
    const json page = chat().events(id, 0, 128);
    const json& events = page["events"];
    // The journals here have only a few events, so one page of 128 reaches the end and the place
    // counted from the back is that of the journal.
    const json& failed = events[events.size() - 2];
    EXPECT_EQ(failed["type"], "run_failed");
    EXPECT_EQ(failed["payload"]["code"], "VODEVUVA_RESTARTED");
    EXPECT_EQ(failed["payload"]["error"], "Vodevuva restarted before the run reached a terminal state");
    EXPECT_EQ(events.back()["type"], "run_state_changed");
    const json entry = *std::find_if(first["conversations"].begin(), first["conversations"].end(),
                                     [&](const json& c) { return c["id"] == id; });
    // Two notes are written: a plain assistant message in the model's context, and in the
    // transcript shown to the user an entry marked as failed.
    EXPECT_EQ(entry["messages"].back(),
              json({{"role", "assistant"}, {"content", "The previous run was interrupted because the Vodevuva restarted."}}));
    EXPECT_EQ(entry["transcript"].back()["content"], "（上一次运行因 Vodevuva 重启而中断）");
    EXPECT_EQ(entry["transcript"].back()["failed"], true);
  }
  // Closing the run is not a use of the conversation. A new time here would make a conversation
  // look recent merely because the program was restarted.
  EXPECT_EQ(first["conversations"][0]["updatedAtMs"], 5);
  const json tasks = chat().events("waiting-tasks", 0, 128)["snapshot"]["childTasks"];
  // The child t1 cannot have survived the restart either. The text of the whole list is searched,
  // so the check does not depend on where the state is kept.
  EXPECT_EQ(tasks.dump().find("LOST") != std::string::npos, true) << tasks.dump();
  EXPECT_EQ(chat().history("asking")["runState"], "WAITING_USER");
  // No note was added: the one stored entry is still alone.
  EXPECT_EQ(first["conversations"][3]["transcript"].size(), 1u);

  const auto sequence = chat().history("running")["lastEventSequence"];
  reopen();
  chat().load();
  EXPECT_EQ(stored(), first) << "a second start changes nothing";
  // An equal store is not enough, since the closing events go to the journal; an unchanged
  // sequence shows that they were not added twice.
  EXPECT_EQ(chat().history("running")["lastEventSequence"], sequence);
  EXPECT_EQ(chat().history("asking")["runState"], "WAITING_USER");
}

// Fifty stored conversations, all waiting for the user (active) but the one at `idle`, whose run
// start-up closes; one of them refers to an attachment.
std::string fillFifty(ChatTest& t, JsonlAgentEventStore& journal, AttachmentStore& attachments, int idle) {
  const std::string png = base64Encode({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1});
  const std::string attachment = attachments.import("a.png", png)["id"];
  json conversations = json::array();
  for (int i = 0; i < 50; ++i) {
    const std::string id = "c" + std::to_string(i);
    JournalWriter w(id, journal);
    w.start();
    // Every run but the one at `idle` is left with a question open. With idle = -1 no index
    // matches, so all fifty are active and the attachment is referred to by none.
    if (i != idle) w.ask();
    json entry = {{"id", id}};
    if (i == idle) entry["messages"] = {{{"role", "user"}, {"parts", {{{"type", "ATTACHMENT"}, {"attachmentId", attachment}}}}}};
    conversations.push_back(entry);
  }
  // Written directly as one store file, so the service has to be reopened and loaded before it
  // knows of these conversations.
  writeFile(t.storeFile(), json{{"conversations", conversations}}.dump());
  return attachment;
}

TEST_F(ChatTest, EvictionTakesTheOldestIdleConversation) {
  // The oldest waits for the user, the second oldest is idle: the second oldest goes.
  const std::string attachment = fillFifty(*this, *journal_, *attachments_, 1);
  reopen();
  chat().load();
  // Start-up must have ended the run of c1 first; were it still active, it could not be chosen for
  // eviction.
  ASSERT_EQ(chat().history("c1")["runState"], "FAILED");
  // The path is taken while the conversation exists, to look for the same file after the eviction.
  const auto c1Journal = journal_->journalPath("c1");
  ASSERT_TRUE(std::filesystem::exists(c1Journal));

  // This is the 51st conversation, one more than the fifty kept. c0 is older but active, so c1
  // goes.
  const std::string added = chat().createConversation();
  const json list = chat().listConversations();
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], added);
  // The evicted conversation is answered like an id that was never known.
  EXPECT_EQ(chat().history("c1"), json({{"messages", json::array()}}));
  EXPECT_EQ(chat().history("c0")["runState"], "WAITING_USER");
  EXPECT_FALSE(std::filesystem::exists(c1Journal));
  EXPECT_TRUE(std::filesystem::exists(journal_->journalPath("c2")));
  EXPECT_FALSE(attachments_->find(attachment));
  EXPECT_EQ(stored()["conversations"].size(), 50u);
}

// The evicted conversation's image is kept while a conversation that stays refers to it, by its
// model context or by its transcript.
TEST_F(ChatTest, EvictionKeepsAnImageAnotherConversationUses) {
  for (const char* where : {"messages", "transcript"}) {
    SCOPED_TRACE(where);
    // Each pass needs an empty directory: the service goes first, then the files, and reopen()
    // comes before fillFifty() so that the journals and the image are written into the fresh
    // state.
    chat_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry.path());
    reopen();
    const std::string attachment = fillFifty(*this, *journal_, *attachments_, 1);
    json store = json::parse(readFile(storeFile()));
    // Index 3 is c3, which is active and stays. A message names the image by attachmentId in its
    // parts, a transcript entry by id in its attachments, and either reference has to count.
    if (std::string(where) == "messages")
      store["conversations"][3]["messages"] = {
          {{"role", "user"}, {"parts", {{{"type", "ATTACHMENT"}, {"attachmentId", attachment}}}}}};
    else
      store["conversations"][3]["transcript"] = {{{"role", "user"}, {"attachments", {{{"id", attachment}}}}}};
    writeFile(storeFile(), store.dump());
    reopen();
    chat().load();
    chat().createConversation();
    EXPECT_EQ(chat().history("c1"), json({{"messages", json::array()}}));
    EXPECT_TRUE(attachments_->find(attachment));
    // The bytes are looked for as well as the record, since an entry without its file would be of
    // no use to c3.
    EXPECT_TRUE(std::filesystem::exists(attachments_->blobPath(attachment)));
  }
}

TEST_F(ChatTest, EvictionSparesActiveConversations) {
  fillFifty(*this, *journal_, *attachments_, -1);
  reopen();
  chat().load();
  const std::string added = chat().createConversation();
  // With no idle conversation to take, the count goes over fifty, 50 + 1 = 51, rather than an
  // active one being lost.
  EXPECT_EQ(chat().listConversations().size(), 51u);
  EXPECT_EQ(stored()["conversations"].size(), 51u);
  EXPECT_EQ(stored()["conversations"][50]["id"], added);
}

TEST_F(ChatTest, RemoveRefusesActiveAndUnknownAndDeletesJournalAndAttachments) {
  const std::string png = base64Encode({0xFF, 0xD8, 0xFF, 0});
  const std::string a1 = attachments_->import("a.jpg", png)["id"];
  // The same bytes are imported twice and must get separate ids, because a1 is to be deleted below
  // while a2 stays.
  const std::string a2 = attachments_->import("b.jpg", png)["id"];
  {
    JournalWriter asking("asking", *journal_);
    asking.start();
    asking.ask();
    JournalWriter child("child-running", *journal_);
    child.start();
    child.child("t1");
    child.ask();
    child.cancel();
    // The run has ended but its child has not. Both are asserted, since it is the child alone that
    // must make remove() refuse.
    ASSERT_TRUE(runtime::isTerminal(child.snapshot().state));
    ASSERT_TRUE(child.snapshot().hasActiveChildTasks());
    JournalWriter done("done", *journal_);
    done.start();
    done.complete();
  }
  // The bare 5 and the numeric attachmentId are there to be passed over: the search for images
  // must get past them and still find a1.
  writeStore(json::array(
      {{{"id", "asking"}},
       {{"id", "child-running"}},
       {{"id", "done"},
        {"messages",
         {{{"role", "user"},
           {"parts", {{{"type", "TEXT"}, {"text", "look"}}, {{"type", "ATTACHMENT"}, {"attachmentId", a1}}, 5,
                      {{"type", "ATTACHMENT"}, {"attachmentId", 7}}}}},
          {{"role", "assistant"}, {"content", "ok"}}}},
        {"transcript", {{{"role", "user"}, {"attachments", {{{"id", a2}}}}}}}}}));
  reopen();
  chat().load();
  EXPECT_FALSE(chat().remove("asking"));
  EXPECT_FALSE(chat().remove("child-running"));
  // An unknown id gets the same false as an active conversation, so the caller cannot tell the two
  // apart from the result.
  EXPECT_FALSE(chat().remove("nobody"));
  EXPECT_EQ(chat().listConversations().size(), 3u);
  const auto journal = journal_->journalPath("done");
  ASSERT_TRUE(std::filesystem::exists(journal));
  EXPECT_TRUE(chat().remove("done"));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(attachments_->find(a1));
  // Only images that the model context refers to go with a removed conversation; a2 is named by
  // the transcript alone.
  EXPECT_TRUE(attachments_->find(a2)) << "the transcript is not searched";
  EXPECT_EQ(stored()["conversations"].size(), 2u);
}

// Creation and removal answer only once the store on disk has the change, even while the
// writer is slow; changes made at the same time share writes.
TEST_F(ChatTest, ChangesAreOnDiskWhenAnsweredAndBurstsShareWrites) {
  std::atomic<int> writing{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> holdWrites{false};
  test::Gate writesHeld;
  chat().setStoreWriteFunction([&](const std::filesystem::path& file, std::string_view content, std::string* error) {
    // `writing` counts the writes in progress and `mostAtOnce` keeps the highest count. It must
    // end at 1: writes follow one another and do not overlap.
    mostAtOnce = std::max(mostAtOnce.load(), ++writing);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (holdWrites) writesHeld.wait();
    const bool ok = pf::writeFileAtomic(file, content, 0600, error);
    --writing;
    return ok;
  });
  // Reads the files directly and does not ask the service, whose memory may be ahead of the disk.
  auto onDisk = [&](const std::string& id) {
    return storeTextIn(dir_.path()).find("\"id\":\"" + id + "\"") != std::string::npos;
  };
  const std::string single = chat().createConversation();
  EXPECT_TRUE(onDisk(single));

  constexpr int kCallers = 8;
  std::vector<std::string> ids(kCallers);
  // Chars and not bools: std::vector<bool> packs its elements into shared bytes, so threads
  // setting neighbouring ones would race.
  std::vector<char> seen(kCallers, 0);
  const auto writesBefore = chat().storeWrites();
  // The burst's writes wait until every caller has made its change, however slowly they start.
  holdWrites = true;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      ids[i] = chat().createConversation();
      // Looked up on the caller's own thread right after the answer; after the joins, a write that
      // came too late would go unnoticed.
      seen[i] = onDisk(ids[i]);
    });
  // The list shows changes held in memory, so it reaches 1 + 8 = 9 while the writes are still
  // held. A failure does not leave the test here, because the gate must be opened and the threads
  // joined.
  EXPECT_TRUE(test::eventually([&] { return chat().listConversations().size() == 1 + kCallers; }))
      << "the callers never all made their change";
  writesHeld.open();
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(seen[i]) << ids[i];
  // Eight creations with a write each would make at least eight; fewer means that some were
  // written together.
  EXPECT_LT(chat().storeWrites() - writesBefore, static_cast<std::uint64_t>(kCallers));
  EXPECT_EQ(mostAtOnce.load(), 1);

  ASSERT_TRUE(chat().remove(single));
  EXPECT_FALSE(onDisk(single));
}

// Temporaries that writes cut off by a crash left are removed at the next start; the store and
// other files stay.
TEST_F(ChatTest, StartUpRemovesTheStoresTemporaries) {
  const std::string id = chat().createConversation();
  chat_.reset();
  // One leftover each for the index, the single-file store and a conversation's file, all ending
  // in ".tmp-" and sixteen lowercase hex digits. "tmp-notours" does not have that form, so it is
  // not taken for one of the store's own.
  const std::vector<std::string> stale = {"chats.json.tmp-0123456789abcdef", "conversations.json.tmp-aaaaaaaaaaaaaaaa",
                                         "conversations/" + ChatService::conversationFileName(id) +
                                             ".tmp-0123456789abcdef"};
  // The content is cut off within an id, so a leftover taken for a store would show as damage or
  // as an extra conversation.
  for (const auto& name : stale) writeFile(dir_ / name, "{\"conversations\":[{\"id\":\"half");
  writeFile(dir_ / "chats.json.tmp-notours", "x");
  reopen();
  chat().load();
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "chats.json.tmp-notours"));
  EXPECT_EQ(chat().listConversations().size(), 1u);
  EXPECT_EQ(chat().listConversations()[0]["id"], id);
}

// Each write has every change since the last, wherever in a conversation it was made.
TEST_F(ChatTest, EveryWriteHasEveryChange) {
  const std::string a = chat().createConversation();
  const std::string b = chat().createConversation();
  chat().update(a, [](ChatService::Conversation& c) {
    c.messages.push_back({{"role", "user"}, {"content", "first"}});
    c.transcript.push_back({{"role", "user"}, {"content", "first"}});
  });
  // Index 1, because a new conversation already has the system prompt at index 0.
  ASSERT_EQ(stored()["conversations"][0]["messages"][1]["content"], "first");
  using Change = std::function<void(ChatService::Conversation&)>;
  // Each change is paired with a check of what is then stored. They run in this order on one
  // conversation, so the erase comes last: the first case still needs messages[1].
  const std::vector<std::pair<Change, std::function<bool(const json&)>>> cases = {
      {[](auto& c) { c.messages[1]["content"] = "edited in place"; },
       [](const json& s) { return s["messages"][1]["content"] == "edited in place"; }},
      {[](auto& c) { c.transcript[0]["content"] = "shown edited"; },
       [](const json& s) { return s["transcript"][0]["content"] == "shown edited"; }},
      {[](auto& c) { c.title = "renamed"; }, [](const json& s) { return s["title"] == "renamed"; }},
      {[](auto& c) { c.toolNames = {"echo"}; }, [](const json& s) { return s["toolNames"] == json{"echo"}; }},
      {[](auto& c) { c.messages.erase(1); }, [](const json& s) { return s["messages"].size() == 1; }},
  };
  // The other conversation is checked each time too, since a write for `a` must neither drop `b`
  // nor change their order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    chat().update(a, cases[i].first);
    const json conversations = stored()["conversations"];
    ASSERT_EQ(conversations.size(), 2u);
    EXPECT_EQ(conversations[0]["id"], a);
    EXPECT_TRUE(cases[i].second(conversations[0])) << i << conversations[0].dump();
    EXPECT_EQ(conversations[1]["id"], b);
  }
  ASSERT_TRUE(chat().remove(a));
  const json left = stored()["conversations"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], b);
  reopen();
  chat().load();
  EXPECT_EQ(stored()["conversations"], left);
}

TEST(ChatTitle, TitleFrom) {
  std::string han13;
  // The character takes three bytes in UTF-8, so thirteen of them are 39 bytes, three more than a
  // title may have before it is cut.
  for (int i = 0; i < 13; ++i) han13 += "图";
  const std::string ellipsis = "\xE2\x80\xA6";
  // Up to 36 bytes stay as they are; longer text is cut at the last whole character within 36
  // bytes and gets an ellipsis. After "a" eleven characters fit, 1 + 33 = 34 bytes, as a twelfth
  // would end at 37; after "ab" it is 2 + 33 = 35.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {std::string(36, 'a'), std::string(36, 'a')},
      {std::string(37, 'a'), std::string(36, 'a') + ellipsis},
      {han13, han13.substr(0, 36) + ellipsis},
      {"a" + han13, "a" + han13.substr(0, 33) + ellipsis},  // byte 36 continues a character
      {"ab" + han13, "ab" + han13.substr(0, 33) + ellipsis},
  };
  for (const auto& [text, title] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ChatService::titleFrom(text), title);
    // At most 36 bytes of text and three for the ellipsis.
    EXPECT_LE(ChatService::titleFrom(text).size(), 39u);
  }
}

TEST_F(ChatTest, FailedWriteKeepsTheOldFileAndTheNextChangeWritesAgain) {
  const std::string first = chat().createConversation();
  const std::string before = storedText();
  chat().setStoreWriteFunction([](const std::filesystem::path&, std::string_view, std::string* error) {
    *error = "no space left on device";
    return false;
  });
  EXPECT_EQ(chat().createConversation(), "") << "an id is answered only for a conversation on disk";
  EXPECT_EQ(storedText(), before);
  EXPECT_TRUE(storeFilesWith(dir_.path(), ".tmp-").empty());
  // The conversation was taken back out of memory when its write failed, so the list agrees with
  // the file.
  EXPECT_EQ(chat().listConversations().size(), 1u) << "memory does not keep what was not written";
  chat().setStoreWriteFunction([](const std::filesystem::path& f, std::string_view content, std::string* error) {
    return pf::writeFileAtomic(f, content, 0600, error);
  });
  const std::string second = chat().createConversation();
  EXPECT_NE(second, "");
  // The failure leaves nothing behind that blocks later writes: the first conversation and the new
  // one are both stored.
  EXPECT_EQ(stored()["conversations"].size(), 2u);
}

// The store is never written past what it reads back: for changes the user agreed to make room
// for, the least recently updated idle conversations go first, and what is left loads after a
// restart.
TEST_F(ChatTest, StoreStaysWithinWhatItReadsBack) {
  // The limit is 65536 bytes and each transcript adds 15360. Four make 61440 and leave 4096 for
  // everything else; a fifth would make 76800, so no more than four of the eight can remain.
  constexpr std::size_t kLimit = 64 << 10;
  const std::string bulk(15 << 10, 'x');
  chat().setStoreLimit(kLimit);
  chat().load();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(chat().createConversation());
    ASSERT_NE(ids.back(), "");
    ASSERT_TRUE(chat().update(
        ids.back(),
        [&](ChatService::Conversation& c) {
          c.transcript.push_back(json{{"role", "assistant"}, {"content", bulk}});
          // Set by hand, 1000 for the first and 1007 for the last, so the order of eviction does
          // not hang on how fast the loop runs.
          c.updatedAtMs = 1000 + i;
        },
        true));
    ASSERT_TRUE(chat().flush());
    // Checked after every flush and not just at the end, because a crash may leave the store as it
    // is after any of them.
    EXPECT_LE(storeBytesIn(dir_.path()), kLimit);
  }
  const json before = chat().listConversations();
  EXPECT_LT(before.size(), ids.size());
  EXPECT_EQ(before[0]["id"], ids.back()) << "the conversation that grew stays";
  EXPECT_EQ(chat().history(ids.front())["messages"], json::array()) << "the oldest went";
  EXPECT_FALSE(std::filesystem::exists(journal_->journalPath(ids.front())));

  reopen();
  // The limit belongs to the service object, so the new one has to be given it again before it
  // loads.
  chat().setStoreLimit(kLimit);
  chat().load();
  EXPECT_EQ(chat().listConversations(), before);
  EXPECT_TRUE(storeFilesWith(dir_.path(), "chats.json.").empty()) << "nothing set aside";
  EXPECT_TRUE(storeFilesWith(dir_ / "conversations", ".json.").empty()) << "nothing set aside";
}

// A store past the limit (written before there was one) still loads whole, and a new
// conversation takes nothing from it; the next change the user agreed to make room for brings it
// back within the limit. A change that cannot fit even alone is refused, and the file that loads
// stays.
TEST_F(ChatTest, StorePastTheLimitLoadsAndAChangeThatCannotFitIsRefused) {
  constexpr std::size_t kLimit = 64 << 10;
  json conversations = json::array();
  for (int i = 0; i < 6; ++i)
    conversations.push_back(json{{"id", "old" + std::to_string(i)},
                                 {"updatedAtMs", i},
                                 {"transcript", {{{"role", "user"}, {"content", std::string(15 << 10, 'y')}}}}});
  writeStore(conversations);
  // Six transcripts of 15360 bytes make 92160, well past 65536. Without that the test would not
  // begin with a store that is too large.
  ASSERT_GT(std::filesystem::file_size(storeFile()), kLimit);
  reopen();
  chat().setStoreLimit(kLimit);
  chat().load();
  EXPECT_EQ(chat().listConversations().size(), 6u);
  EXPECT_TRUE(storeFilesWith(dir_.path(), "chats.json.").empty()) << "nothing set aside";
  EXPECT_TRUE(storeFilesWith(dir_ / "conversations", ".json.").empty()) << "nothing set aside";
  const std::string id = chat().createConversation();
  ASSERT_NE(id, "");
  EXPECT_EQ(chat().listConversations().size(), 7u) << "nothing went unasked";
  // Only the time changes; it is the last argument, true, that allows others to be removed to make
  // room. The new time also makes this conversation the most recent, so the old ones go before it,
  // old0 first.
  ASSERT_TRUE(chat().update(id, [](ChatService::Conversation& c) { c.updatedAtMs = nowEpochMs(); }, true));
  ASSERT_TRUE(chat().flush());
  EXPECT_LE(storeBytesIn(dir_.path()), kLimit);
  // An unknown id is answered without a title, so finding the default title proves that the
  // conversation is still there.
  EXPECT_EQ(chat().history("old5")["title"], "新会话") << "the most recently updated old one stays";

  const std::string before = storedText();
  // The change is accepted in memory and update() answers true. It is flush() that reports the
  // refusal, as the added text alone is 65536 bytes and leaves no room for the JSON around it.
  ASSERT_TRUE(chat().update(id, [&](ChatService::Conversation& c) {
    c.transcript.push_back(json{{"role", "assistant"}, {"content", std::string(kLimit, 'z')}});
    c.updatedAtMs = nowEpochMs();
  }));
  EXPECT_FALSE(chat().flush());
  EXPECT_EQ(storedText(), before);
  reopen();
  chat().setStoreLimit(kLimit);
  chat().load();
  // After the restart the count is that of the last text written, as the refused change lived only
  // in memory.
  EXPECT_EQ(chat().listConversations().size(), json::parse(before)["conversations"].size());
}

// A message list as it is stored and the same list as the model should get it. The cases are built
// inside the test, as the attachment ids are known only after the import.
struct MaterializeCase {
  const char* name;
  json messages;      // {A}, {B} and {GONE} stand for attachment ids
  json materialized;  // {A64}, {B64} for their bytes
};

TEST_F(ChatTest, MaterializeAndDehydrate) {
  const std::string png = base64Encode({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 2});
  const std::string jpg = base64Encode({0xFF, 0xD8, 0xFF, 3});
  const std::string a = attachments_->import("a.png", png)["id"];
  const std::string b = attachments_->import("b.jpg", jpg)["id"];
  // The stored form of an image part, with an id and no bytes; `filled` below is the same part
  // with the bytes added.
  auto part = [](const std::string& id, const char* mime) {
    return json{{"type", "ATTACHMENT"}, {"attachmentId", id}, {"mimeType", mime}};
  };
  auto filled = [&](const std::string& id, const char* mime, const std::string& data) {
    json p = part(id, mime);
    p["dataBase64"] = data;
    return p;
  };
  const json text = {{"type", "TEXT"}, {"text", "look"}};
  const json assistant = {{"role", "assistant"}, {"content", "seen"}};
  // An image that cannot be found is dropped from its message, and when only text parts remain the
  // whole "parts" member goes and "content" stands alone. A stale copy of the bytes is replaced by
  // the stored ones. Parts that are not objects and attachments without a text id are dropped,
  // while an object of an odd type stays. Anything but a list is left as it is.
  const std::vector<MaterializeCase> cases = {
      {"text and two images",
       {{{"role", "user"}, {"content", "look"}, {"parts", {text, part(a, "image/png"), part(b, "image/jpeg")}}}, assistant},
       {{{"role", "user"}, {"content", "look"}, {"parts", {text, filled(a, "image/png", png), filled(b, "image/jpeg", jpg)}}},
        assistant}},
      {"one image gone",
       {{{"role", "user"}, {"parts", {text, part("att_gone00000000", "image/png"), part(b, "image/jpeg")}}}},
       {{{"role", "user"}, {"parts", {text, filled(b, "image/jpeg", jpg)}}}}},
      {"every image gone",
       {{{"role", "user"}, {"content", "look"}, {"parts", {text, part("att_gone00000000", "image/png")}}}},
       {{{"role", "user"}, {"content", "look"}}}},
      {"parts that are not objects, a stale copy, odd member types",
       {{{"role", "user"},
         {"parts", {"x", 4, filled(a, "image/png", "c3RhbGU="), {{"type", 5}, {"text", "odd"}},
                    {{"type", "ATTACHMENT"}, {"attachmentId", 9}}}}}},
       {{{"role", "user"}, {"parts", {filled(a, "image/png", png), {{"type", 5}, {"text", "odd"}}}}}}},
      {"no parts", {assistant, {{"role", "tool"}, {"content", "r"}}}, {assistant, {{"role", "tool"}, {"content", "r"}}}},
      {"not a list", {{"parts", {part(a, "image/png")}}}, {{"parts", {part(a, "image/png")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is changed in place, so each case works on a copy.
    json messages = c.messages;
    chat().materializeAttachments(messages, true);
    EXPECT_EQ(messages, c.materialized);
  }
  // A model without image input gets the text alone, and the images are counted as held back.
  json held = {{{"role", "user"}, {"content", "look"}, {"parts", {text, part(a, "image/png"), part("att_gone00000000", "image/png")}}}};
  const auto unseen = chat().materializeAttachments(held, false);
  EXPECT_EQ(held, json({{{"role", "user"}, {"content", "look"}}}));
  // Both images count as withheld, even the one that does not exist: without image input they are
  // not looked up, so none is reported missing.
  EXPECT_EQ(unseen.withheld, 2u);
  EXPECT_EQ(unseen.missing, 0u);
  // Dehydrating the materialized list gives back what went in; bytes off a part without an id stay.
  json list = cases[0].materialized;
  ChatService::dehydrateAttachments(list);
  EXPECT_EQ(list, cases[0].messages);
  json textWithBytes = json::array({{{"role", "user"}, {"parts", {{{"type", "TEXT"}, {"dataBase64", "QQ=="}}}}}});
  json same = textWithBytes;
  ChatService::dehydrateAttachments(same);
  EXPECT_EQ(same, textWithBytes);
  // An object and a bare string are not message lists, so they must come back untouched, even with
  // bytes on a part inside.
  for (json odd : {json::object({{"parts", {filled(a, "x", "QQ==")}}}), json("text")}) {
    json copy = odd;
    ChatService::dehydrateAttachments(copy);
    EXPECT_EQ(copy, odd);
  }
}

}  // namespace
}  // namespace qm::test
