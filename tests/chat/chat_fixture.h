#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/policy.h"
#include "chat/attachments.h"
#include "chat/chat.h"
#include "model/model.h"
#include "runtime/agent_event_journal.h"
#include "runtime/session_actor.h"
#include "scheduler/scheduler.h"
#include "store_files.h"
#include "support/temp_dir.h"

namespace qm::test {

using nlohmann::json;
using runtime::AgentCommand;
using runtime::AgentCommandType;
using runtime::AgentEventType;
using runtime::RunState;

// A change refused on a full disk says so in the system's words, with the file.
inline ::testing::AssertionResult saysDiskFull(const std::string& text) {
  if (text.rfind("会话未能保存到磁盘（", 0) == 0 && text.find("No space left on device") != std::string::npos &&
      text.find('/') != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

// Writes a session's journal before the chat service opens it, as a previous process would have.
class JournalWriter {
 public:
  JournalWriter(const std::string& session, runtime::AgentEventStore& store) : actor_(session, store), session_(session) {}

  void start() {
    AgentCommand c;
    c.commandId = next("cmd");
    c.sessionId = session_;
    c.type = AgentCommandType::start_run;
    c.payload = {{"objective", "tidy up"}};
    expect(actor_.submit(c));
  }
  void cancel() {
    AgentCommand c;
    c.commandId = next("cmd");
    c.sessionId = session_;
    c.runId = actor_.snapshot().runId;
    c.type = AgentCommandType::cancel_run;
    c.payload = json::object();
    expect(actor_.submit(c));
  }
  void update(AgentEventType type, json payload) {
    runtime::RuntimeUpdate u;
    u.updateId = next("u");
    u.runId = actor_.snapshot().runId;
    u.type = type;
    u.payload = std::move(payload);
    expect(actor_.recordRuntimeUpdate(u));
  }
  void child(const std::string& taskId) {
    update(AgentEventType::task_queued, {{"taskId", taskId}, {"task", "sub"}, {"parentTaskId", "root"}, {"depth", 2}});
    update(AgentEventType::task_started, {{"taskId", taskId}});
  }
  void ask() { update(AgentEventType::user_input_requested, {{"requestId", "q1"}}); }
  void complete() {
    runtime::RuntimeUpdate u;
    u.updateId = next("end");
    u.runId = actor_.snapshot().runId;
    u.type = AgentEventType::run_completed;
    u.payload = {{"content", "done"}};
    expect(actor_.completeTurn(u).operation);
  }
  runtime::SessionSnapshot snapshot() const { return actor_.snapshot(); }

 private:
  std::string next(const char* prefix) { return std::string(prefix) + "-" + std::to_string(++counter_); }
  static void expect(const runtime::AgentOperationResult& r) { ASSERT_TRUE(r.accepted) << r.error; }
  runtime::SessionActor actor_;
  std::string session_;
  int counter_ = 0;
};

// A chat service over real files in a temp dir; `reopen` starts it again as a new process would.
class ChatTest : public ::testing::Test {
 public:
  ChatTest() { reopen(); }
  // The single store file of older versions, converted at the next load.
  std::filesystem::path storeFile() const { return dir_ / "chats.json"; }

 protected:

  void reopen() {
    chat_.reset();
    attachments_.reset();
    journal_.reset();
    journal_ = std::make_unique<JsonlAgentEventStore>(dir_.path());
    attachments_ = std::make_unique<AttachmentStore>(dir_.path());
    attachments_->load();
    chat_ = std::make_unique<ChatService>(scheduler_, models_, registry_, policy_, *attachments_, *journal_, dir_.path());
  }
  ChatService& chat() { return *chat_; }
  // The store as written, once pending writes are done: its files in their index's order.
  json stored() { return json::parse(storedText()); }
  std::string storedText() {
    chat_->flush();
    return storeTextIn(dir_.path());
  }
  // An older version's store; pending writes of the open service go first, so they cannot land
  // beside it.
  void writeStore(const json& conversations) {
    if (chat_) chat_->flush();
    writeFile(dir_ / "chats.json", json{{"conversations", conversations}}.dump());
  }

  TempDir dir_;
  runtime::TaskScheduler scheduler_{{}, nullptr, {}};
  SharedModelTransport transport_;
  ModelService models_{dir_.path(), transport_};
  CapabilityRegistry registry_;
  CapabilityPolicy policy_;
  std::unique_ptr<JsonlAgentEventStore> journal_;
  std::unique_ptr<AttachmentStore> attachments_;
  std::unique_ptr<ChatService> chat_;
};

}  // namespace qm::test
