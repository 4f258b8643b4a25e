/*
 * Runs chat turns end to end in a test, with a scripted endpoint playing the model. The fixture
 * wires the capability registry, scheduler, journal and attachment store into a ChatService, whose
 * callbacks record events, run notifications and workspace checks in the fixture for tests to
 * read. Tests send commands, wait on the event log or for the run to settle, then inspect
 * snapshots, journal types or the calls the model received. Callbacks may arrive from other
 * threads, so the event log carries its own lock. Member order matters: later members hold
 * references to earlier ones.
 */
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/policy.h"
#include "chat/attachments.h"
#include "chat/chat.h"
#include "model/model.h"
#include "peers/model_endpoint.h"
#include "runtime/agent_event_journal.h"
#include "scheduler/scheduler.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/temp_dir.h"

namespace qm::test {

using nlohmann::json;
using runtime::AgentCommand;
using runtime::AgentCommandType;
using runtime::RunState;
using namespace std::chrono_literals;

// Chat events as the UI would receive them.
class EventLog {
 public:
  void add(const json& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    // Notified after the lock is released, so a woken waiter does not block at once on the mutex
    // still held here.
    changed_.notify_all();
  }
  std::vector<json> all() const {
    // Returns a copy, so milestones() and last() can walk the events without holding the lock
    // while more arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `count` events of `type` have arrived; false after the deadline.
  bool waitFor(const std::string& type, std::size_t count = 1, std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers the whole log, not just events after the call: with two "x" events already
    // in, waitFor("x", 2) returns at once, and waiting for a further one takes a count of 3.
    return changed_.wait_for(lock, limit, [&] { return countLocked(type) >= count; });
  }
  std::size_t count(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(type);
  }
  // The types in arrival order, "step" events left out.
  std::vector<std::string> milestones(const std::string& runId = "") const {
    std::vector<std::string> types;
    for (const auto& e : all())
      if (e["type"] != "step" && (runId.empty() || e["runId"] == runId)) types.push_back(e["type"]);
    return types;
  }
  json last(const std::string& type) const {
    // Stays null when no event has the type; otherwise each match overwrites the one before,
    // leaving the latest.
    json found;
    for (const auto& e : all())
      if (e["type"] == type) found = e;
    return found;
  }

 private:
  // The caller must hold mutex_. It is not recursive, so the predicate in waitFor() has to use
  // this and not count().
  std::size_t countLocked(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e["type"] == type) ++n;
    return n;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json> events_;
};


// The text of the user message that opened a task's loop (child tasks start from system + user).
inline std::string firstUserText(const ModelCall& call) {
  // A user message whose content is not a string, such as an array of parts, is passed over and
  // the search goes on to the next one.
  const json& messages = call.messages();
  if (!messages.is_array()) return "";
  for (const auto& m : messages)
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
      return m["content"].get<std::string>();
  return "";
}

inline std::vector<std::string> toolNames(const ModelCall& call) {
  std::vector<std::string> names;
  for (const auto& t : call.tools()) names.push_back(t["function"].value("name", ""));
  return names;
}

// A chat service with its turns against the scripted model endpoint, over real files, a real
// scheduler and a registry holding an "echo" capability.
class TurnTest : public ::testing::Test {
 protected:
  TurnTest() {
    models_.applyConfig({{"baseUrl", endpoint_.baseUrl()}, {"model", "m"}});
    CapabilityDef echo;
    echo.name = "echo";
    echo.description = "Echoes its text.";
    echo.effect = CapabilityEffect::READ_ONLY;
    echo.parameters = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    echo.handler = [](const json& args) { return json{{"echo", args.value("text", "")}}; };
    registry_.add(echo);
    scheduler_ = std::make_unique<runtime::TaskScheduler>(
        [this]() -> std::shared_ptr<runtime::ModelClient> { return std::make_shared<ServiceModelClient>(models_); },
        nullptr, runtime::TaskScheduler::Options{});
    journal_ = std::make_unique<JsonlAgentEventStore>(dir_.path());
    attachments_ = std::make_unique<AttachmentStore>(dir_.path());
    attachments_->load();
    open();
  }
  ~TurnTest() override {
    // The service goes before the scheduler it refers to. The gates are opened here in the body
    // because endpoint_ is destroyed after it, and its threads may still be waiting on them.
    chat_.reset();
    scheduler_.reset();
    gate_.open();
    child_.open();
  }

  // Runs while the endpoint is still alive; comparing with an empty list makes a failure print the
  // problems themselves.
  void TearDown() override { EXPECT_EQ(endpoint_.problems(), std::vector<std::string>{}); }

  // Can be called again to build a new service over the same directory, scheduler and stores. The
  // new service is constructed before the assignment destroys the old one, unless chat_ was reset
  // first.
  void open() {
    chat_ = std::make_unique<ChatService>(
        *scheduler_, models_, registry_, policy_, *attachments_, *journal_, dir_.path(),
        [this](const json& e) {
          // Logged before the throw, so a refused event still shows up in events_.
          events_.add(e);
          if (e["type"] == throwOn_) throw std::runtime_error("sink refused " + throwOn_);
        },
        ChatService::ToolInvoker{},
        [this](const std::string& runId) {
          std::lock_guard<std::mutex> lock(mutex_);
          notified_.push_back(runId);
        },
        [this](std::string& workspace, runtime::WorkspaceAccess& access) {
          // Counts refused requests too. The returned text is the reason for refusal, empty when
          // there is none; without a workspace, access is overwritten with NONE.
          ++admissions_;
          if (workspace.empty()) {
            access = runtime::WorkspaceAccess::NONE;
            return std::string();
          }
          // The handle is checked before the access, so a request wrong in both reports the
          // handle.
          if (workspace != "ws_ok" && workspace != "ws_other") return "unknown Vodevuva workspace handle: " + workspace;
          if (!runtime::usesWorkspace(access)) return std::string("workspace access must be read or write");
          return std::string();
        });
    chat_->load();
  }
  ChatService& chat() { return *chat_; }

  runtime::SessionSnapshot snapshot(const std::string& id) {
    runtime::SessionSnapshot s;
    chat_->update(id, [&](ChatService::Conversation& c) { s = c.actor->snapshot(); });
    return s;
  }
  ChatService::Conversation copy(const std::string& id) {
    // Only these three fields are carried out of the update; the rest of the result, its actor
    // included, keeps its default and says nothing about the conversation.
    json messages, transcript;
    std::vector<std::string> tools;
    chat_->update(id, [&](ChatService::Conversation& c) {
      messages = c.messages;
      transcript = c.transcript;
      tools = c.toolNames;
    });
    ChatService::Conversation c;
    c.messages = messages;
    c.transcript = transcript;
    c.toolNames = tools;
    return c;
  }
  std::vector<std::string> journalTypes(const std::string& id) {
    std::vector<std::string> types;
    const json page = chat_->events(id, 0, 128);
    for (const auto& e : page["events"]) types.push_back(e["type"]);
    return types;
  }
  bool settled(const std::string& id) {
    return eventually([&] {
      // A terminal state alone is not enough: the turn and the scheduler's task may still be
      // finishing, so both counts must reach zero as well.
      const auto s = snapshot(id);
      return runtime::isTerminal(s.state) && chat_->runningTurns() == 0 && scheduler_->activeCount() == 0;
    });
  }
  json command(const std::string& session, AgentCommandType type, json payload, const std::string& runId = "") {
    AgentCommand c;
    // Ids run cmd-1, cmd-2 and so on through the whole test, also across a second open(), so no
    // two commands sent from here share one.
    c.commandId = "cmd-" + std::to_string(++commands_);
    c.sessionId = session;
    c.runId = runId;
    c.type = type;
    c.payload = std::move(payload);
    return chat_->command(c);
  }
  // A read-only tool that appears after conversations have recorded their tool list.
  void addLateTool(const std::string& name) {
    CapabilityDef extra;
    extra.name = name;
    extra.effect = CapabilityEffect::READ_ONLY;
    extra.parameters = {{"type", "object"}};
    extra.handler = [](const json&) { return json::object(); };
    registry_.add(extra);
  }
  // The user's words sent into the run under way; true when they were taken.
  bool interject(const std::string& session, const std::string& runId, const std::string& text) {
    // A reply without "accepted" makes get<bool> throw, so it cannot pass for a refusal.
    return command(session, AgentCommandType::append_user_input, {{"content", text}, {"mode", "interject"}}, runId)["accepted"]
        .get<bool>();
  }

  // Declared first, so the directory is removed only after everything that works in it is gone;
  // xdg_ and models_ also take their paths from it.
  TempDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str()};
  // Model answers the tests hold back; they outlive the endpoint, whose threads wait on them.
  Gate gate_;
  Gate child_;
  ModelEndpoint endpoint_;
  SharedModelTransport transport_;
  ModelService models_{dir_.path() / "model", transport_};
  CapabilityRegistry registry_;
  CapabilityPolicy policy_;
  std::unique_ptr<runtime::TaskScheduler> scheduler_;
  std::unique_ptr<JsonlAgentEventStore> journal_;
  std::unique_ptr<AttachmentStore> attachments_;
  EventLog events_;
  std::mutex mutex_;
  std::vector<std::string> notified_;
  int commands_ = 0;
  int admissions_ = 0;
  std::string throwOn_;  // the chat event type the UI sink fails on
  // Declared last, as it refers to the members above.
  std::unique_ptr<ChatService> chat_;
};

}  // namespace qm::test
