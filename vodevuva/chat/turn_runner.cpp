/*
 * Runs a chat turn from a copy of the conversation's messages to its stored ending. The copy is
 * taken under the service's lock, the model loop then works without it, and the outcome is a pause
 * for the user, a wait for child tasks, or an end that completes, fails or cancels the run. Those
 * outcomes are journaled through the session actor first, then stored in the conversation, then
 * saved, then announced. As the lock is given up between these stages, the conversation is looked
 * up again and the turn is dropped when it has moved on. When a task wait is over, its result is
 * stored as the reply to the waiting call and the same run goes through a new turn.
 */
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "capability/tools.h"
#include "chat/chat.h"
#include "chat/interactive_tools.h"
#include "chat/turn_callbacks.h"
#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "platform/atomic_file.h"
#include "model/model.h"
#include "scheduler/scheduler.h"

namespace qm {

using nlohmann::json;
using runtime::AgentEventType;
using runtime::LoopStatus;
using runtime::RunState;

// What one call of the turn runner shares with its callbacks. Child tasks hold the progress
// callback beyond the call: once the turn is closed their notices are dropped.
struct ChatService::Turn {
  // Not owned. The progress callback uses it under `mutex` after seeing `open`, so closing the
  // turn also ends that use.
  ChatService* service = nullptr;
  std::string conversationId;
  std::string runId;
  // Null until turnBody has found the conversation; an error before that leaves no run for
  // failRunAfterError to end.
  std::shared_ptr<runtime::SessionActor> actor;
  std::stop_source stop;  // shares the conversation's stop state as the turn found it
  bool settled = false;   // the turn's ending (or its drop) is decided: an error after it fails nothing

  std::mutex mutex;  // guards the two below
  bool open = true;
  json steps = json::array();

  // Closes the turn to progress and hands over the steps gathered so far.
  json close() {
    // The progress callback holds this mutex from its check of `open` to its event, so once this
    // returns no notice is half way through.
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
    // A moved-from json is null, so a second call hands back null instead of a list;
    // failRunAfterError turns that into an empty one.
    return std::move(steps);
  }
};

namespace chat_detail {

bool hasToolCalls(const json& message) {
  if (!message.is_object()) return false;
  auto calls = message.find("tool_calls");
  // A null or empty `tool_calls` counts as no calls, so such a message is treated like a plain
  // answer.
  return calls != message.end() && ((calls->is_array() || calls->is_object()) && !calls->empty());
}

std::string textOf(const json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

void closeUnansweredToolCalls(json& messages) {
  if (!messages.is_array()) return;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    if (textOf(message, "role") != "assistant" || !hasToolCalls(message)) continue;
    // Reading a const json by key needs the key to exist; hasToolCalls has just proved it.
    const json& calls = message["tool_calls"];
    if (!calls.is_array()) continue;
    std::vector<std::string> answered;
    std::size_t end = i + 1;
    // Counts just the unbroken run of tool messages after the call; a reply that comes later,
    // behind a user message, does not answer it.
    while (end < messages.size() && textOf(messages[end], "role") == "tool") {
      answered.push_back(textOf(messages[end], "tool_call_id"));
      ++end;
    }
    json missing = json::array();
    for (const json& call : calls) {
      const std::string id = textOf(call, "id");
      // A call without an id is passed over, since a reply could not name it.
      if (id.empty() || std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
      // Marks the id as answered, so two calls sharing one id get a single reply.
      answered.push_back(id);
      std::string name;
      if (call.is_object()) name = textOf(call.value("function", json::object()), "name");
      missing.push_back(json{{"role", "tool"},
                             {"tool_call_id", id},
                             {"name", name},
                             {"content", json{{"error", json{{"code", "CANCELLED"},
                                                             {"message", "tool call was not run because the run ended"}}}}
                                             .dump()}});
    }
    if (missing.empty()) continue;
    // Inserting may move the array's storage: `message` and `calls` refer into it and must not be
    // used after this.
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(end), missing.begin(), missing.end());
    // Goes on behind the new replies. With calls a and b at index 2, a's reply at 3 and a user
    // message at 4, `end` is 4, b's reply goes in at 4, and the loop's increment takes `i` from 4
    // to 5, where the user message now is.
    i = end + missing.size() - 1;
  }
}

json stepOf(const runtime::ProgressEvent& event) {
  // These five fields are present in every step; those below are left out when the notice has no
  // value for them, so a reader must not count on them.
  json step{{"phase", event.phase},
            {"detail", event.detail},
            {"depth", event.depth},
            {"target", event.target},
            {"success", event.success}};
  // A negative count means the notice has none. Added 3 with removed -1 gives 3 and 0; added -1
  // leaves both out.
  if (event.linesAdded >= 0) {
    step["linesAdded"] = event.linesAdded;
    step["linesRemoved"] = event.linesRemoved < 0 ? 0 : event.linesRemoved;
  }
  if (!event.callId.empty()) step["callId"] = event.callId;
  if (!event.arguments.empty()) step["arguments"] = event.arguments;
  if (event.durationMs >= 0) step["durationMs"] = event.durationMs;
  if (!event.errorCode.empty()) step["errorCode"] = event.errorCode;
  if (!event.errorMessage.empty()) step["errorMessage"] = event.errorMessage;
  // An optional and not a marker value, so an exit code of 0 is still written.
  if (event.exitCode) step["exitCode"] = *event.exitCode;
  if (!event.ending.empty()) step["ending"] = event.ending;
  if (event.signal > 0) step["signal"] = event.signal;
  return step;
}

AgentEventType stepEventType(const runtime::ProgressEvent& event) {
  if (event.phase == "thinking") return AgentEventType::model_started;
  if (event.phase == "tool") return AgentEventType::tool_started;
  // The one phase where `success` decides the type.
  if (event.phase == "tool_done") return event.success ? AgentEventType::tool_completed : AgentEventType::tool_failed;
  // A phase not named above is journaled as progress, not refused.
  return AgentEventType::tool_progress;
}

runtime::AgentOperationResult recordInternalEvent(runtime::SessionActor& actor, const std::string& runId,
                                                  AgentEventType type, json payload) {
  const runtime::SessionSnapshot snapshot = actor.snapshot();
  runtime::RuntimeUpdate update;
  // A new id for each call, so two equal notices are two separate updates; onChildTaskLifecycle
  // builds a repeatable id instead.
  update.updateId = uuid4();
  update.runId = runId;
  // Read from a snapshot taken at the call, so the event belongs to the turn the actor is in now
  // and not to one remembered by the caller.
  update.turnId = snapshot.turnId;
  update.type = type;
  update.payload = std::move(payload);
  runtime::AgentOperationResult result = actor.recordRuntimeUpdate(update);
  if (!result.accepted)
    throw std::runtime_error(result.error.empty() ? "agent runtime rejected an internal event" : result.error);
  return result;
}

std::optional<std::string> gateFinalAnswer(const runtime::SessionActor& actor) {
  const runtime::SessionSnapshot snapshot = actor.snapshot();
  std::string ids;
  // Lists the children that are not over yet: with t1 and t3 active and t2 terminal the refusal
  // names "t1, t3". With none left the answer is accepted.
  for (const auto& [taskId, child] : snapshot.childTasks) {
    if (runtime::isTerminal(child.state)) continue;
    if (!ids.empty()) ids += ", ";
    ids += taskId;
  }
  if (ids.empty()) return std::nullopt;
  return "A final answer is not allowed while child tasks are active (" + ids +
         "). Call wait_task with an explicit join policy, or cancel them.";
}

void onChildTaskLifecycle(runtime::SessionActor& actor, const std::string& runId,
                          const runtime::TaskLifecycleEvent& event) {
  const runtime::SessionSnapshot snapshot = actor.snapshot();
  const std::string& taskId = event.snapshot.taskId;
  // A repeated end or a repeated cancel request is dropped quietly. The queued and started phases
  // have no such check and go to the actor again.
  if (auto known = snapshot.childTasks.find(taskId); known != snapshot.childTasks.end()) {
    if (event.phase == runtime::TaskLifecyclePhase::Completed && runtime::isTerminal(known->second.state)) return;
    if (event.phase == runtime::TaskLifecyclePhase::CancelRequested && known->second.cancellationRequested) return;
  }
  runtime::RuntimeUpdate update;
  // Built from the phase and the task alone, so the same step of the same task carries the same id
  // whenever it is reported.
  update.updateId = std::string("child-task-") + runtime::toString(event.phase) + "-" + taskId;
  update.runId = runId;
  // There is no default: a phase added to the enum needs its own case here, or the update goes out
  // with whatever type it was constructed with.
  switch (event.phase) {
    case runtime::TaskLifecyclePhase::Queued: update.type = AgentEventType::task_queued; break;
    case runtime::TaskLifecyclePhase::Started: update.type = AgentEventType::task_started; break;
    case runtime::TaskLifecyclePhase::CancelRequested: update.type = AgentEventType::task_cancellation_requested; break;
    case runtime::TaskLifecyclePhase::Completed: update.type = AgentEventType::task_completed; break;
  }
  update.payload = event.snapshot.toJson();
  const runtime::AgentOperationResult result = actor.recordRuntimeUpdate(update);
  if (!result.accepted)
    throw std::runtime_error(result.error.empty() ? "SessionActor rejected child task lifecycle" : result.error);
}

// The same object becomes the journal's wake payload and the reply the model reads. `policy` is
// the join's own text, so an unknown name is repeated as given even though the wait fell back to
// another policy.
json wakeResult(const runtime::TaskScheduler::WaitResult& waited, const std::string& policy) {
  json finished = json::array();
  for (const auto& snapshot : waited.finished) finished.push_back(snapshot.toJson());
  return json{{"finished", std::move(finished)},
              {"pending", waited.pending},
              {"timedOut", waited.timedOut},
              {"conditionMet", waited.conditionMet},
              {"policy", policy}};
}

}  // namespace chat_detail

using namespace chat_detail;

namespace {

constexpr const char* kTurnCancelledText = "（已取消）";

// The content of a tool message is text, so the JSON result is written into it as a string.
json toolMessage(const std::string& callId, const std::string& name, const json& content) {
  return json{{"role", "tool"}, {"tool_call_id", callId}, {"name", name}, {"content", dumpLossy(content)}};
}

std::vector<std::string> toolNamesOf(const json& tools) {
  std::vector<std::string> names;
  if (!tools.is_array()) return names;
  for (const json& tool : tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end()) continue;
    std::string name = textOf(*function, "name");
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Sorted because turnBody compares this list with last turn's by std::set_difference, which
  // needs both sides in order.
  std::sort(names.begin(), names.end());
  return names;
}

template <typename T>
T valueOr(const json& object, const char* key, T fallback) {
  // Finding a key in a json that is not an object gives end(), so a malformed join yields the
  // fallback too.
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // json::value() would throw on a member of the wrong type; here that counts as absent.
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

// Where the loop's one-time tool-change note went, and the user's text it was put before.
struct ToolChangeNote {
  // Empty when no note was placed, and takeOut then does nothing. The index stays right as long as
  // no message before it is inserted or removed.
  std::optional<std::size_t> index;
  std::string content;

  // Puts the remembered text back instead of cutting the note off, so it can be applied to several
  // copies, and more than once, with the same result.
  void takeOut(json& messages) const {
    if (index && messages.is_array() && *index < messages.size() && messages[*index].is_object())
      messages[*index]["content"] = content;
  }
};

// Records a small run_failed for a run whose own ending could not be journaled; false when even
// that could not be written.
bool failRunInstead(runtime::SessionActor& actor, const std::string& runId, const std::string& turnId,
                    const std::string& error) {
  // A run that is already over needs no entry, so this counts as success.
  if (runtime::isTerminal(actor.snapshot().state)) return true;
  runtime::RuntimeUpdate update;
  update.updateId = "turn-end-failed-" + uuid4();
  update.runId = runId;
  update.turnId = turnId;
  update.type = AgentEventType::run_failed;
  // The cut counts bytes and may split a character, so the text is made valid UTF-8 after the cut,
  // not before.
  update.payload = json{{"code", "TURN_FAILED"}, {"error", pf::toUtf8Lossy(error.substr(0, 1000))}};
  try {
    return actor.endRun(update).accepted;
  } catch (const std::exception&) {
    return false;
  }
}

// A step as events carry it: a tool's arguments are cut short, so one large call does not make
// every follower of the events take megabytes; the stored transcript keeps them whole.
json eventStep(const json& step) {
  constexpr std::size_t kShownArgumentBytes = 4096;
  auto arguments = step.find("arguments");
  if (!step.is_object() || arguments == step.end() || !arguments->is_string() ||
      arguments->get_ref<const std::string&>().size() <= kShownArgumentBytes)
    return step;
  const std::string& whole = arguments->get_ref<const std::string&>();
  // Steps back over UTF-8 continuation bytes so no character is split. If byte 4096 is the third
  // of a three-byte character, `cut` goes to 4094 and the whole character is left out. Reading
  // that byte is in range, as the text is longer than the limit.
  std::size_t cut = kShownArgumentBytes;
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
  json shown = step;
  // The added bytes are an ellipsis in UTF-8, so the shown text is at most 4099 bytes long.
  shown["arguments"] = whole.substr(0, cut) + "\xE2\x80\xA6";
  return shown;
}

}  // namespace

void ChatService::emitChatEvent(const std::string& id, const std::string& runId, const std::string& type,
                                const json& payload) const {
  if (!eventSink_) return;
  json event{{"conversationId", id}, {"runId", runId}, {"type", type}};
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      // An ending carries the whole list of steps, so each of them is shortened just as a single
      // one is.
      if (it.key() == "steps" && it.value().is_array()) {
        json steps = json::array();
        for (const json& step : it.value()) steps.push_back(eventStep(step));
        event["steps"] = std::move(steps);
      } else {
        // Payload members are laid over the three fixed ones: a payload with a member called
        // `type`, `runId` or `conversationId` would replace it.
        event[it.key()] = it.value();
      }
    }
  // A single step lies flat in the event, its `arguments` at the top level, so the event itself is
  // what gets shortened.
  if (type == "step") event = eventStep(event);
  eventSink_(event);
}

ChatService::Conversation* ChatService::currentLocked(std::unique_lock<std::mutex>& lock, const std::string& id,
                                                      const runtime::SessionActor* actor, const std::string& runId) {
  // Gives null when the service is stopping, the conversation has another actor or the actor is on
  // another run. The pointer is compared before it is followed, so `actor` is read just when the
  // conversation itself still holds it.
  return wholeLocked(lock, id, [this, actor, &runId](const Conversation& c) {
    return !stopping_.load() && c.actor.get() == actor && actor->snapshot().runId == runId;
  });
}

void ChatService::startTurn(const std::string& id, const std::string& runId) {
  if (stopping_.load()) return;
  // The strings are copied into the task, because the caller's own may be gone by the time the
  // thread runs.
  turns_.start("chat-turn", [this, id, runId] { runTurn(id, runId); });
}

void ChatService::runTurn(const std::string& id, const std::string& runId) {
  // A new Turn for each pass: a run resumed after a task wait starts with an empty list of steps
  // and an open callback.
  auto turn = std::make_shared<Turn>();
  turn->service = this;
  turn->conversationId = id;
  turn->runId = runId;
  try {
    turnBody(turn);
  } catch (const std::exception& e) {
    json steps = turn->close();
    // Before the ending is decided an error must fail the run, or it would stay active with nobody
    // working on it. After that the journal already has its outcome, or the turn was dropped, so
    // the error is only logged.
    if (!turn->settled) failRunAfterError(id, runId, turn->actor.get(), describe(e, "turn failed"), std::move(steps));
    else logLine(LogLevel::Error, "chat turn " + logQuote(runId) + " failed after its ending: " + describe(e));
  } catch (...) {
    json steps = turn->close();
    if (!turn->settled) failRunAfterError(id, runId, turn->actor.get(), "turn failed with an unknown error", std::move(steps));
  }
}

void ChatService::failRunAfterError(const std::string& id, const std::string& runId,
                                    const runtime::SessionActor* actor, const std::string& message, json steps) {
  if (!steps.is_array()) steps = json::array();
  logLine(LogLevel::Error, "chat turn " + logQuote(runId) + " ended by an error: " + logQuote(message, 300));
  // The turn failed before it had found its conversation's actor.
  if (!actor) return;
  const std::string content = "对话失败：" + message;
  bool failed = false;
  try {
    ChangeLock change = lockChange(id);
    if (!change) return;
    // Keeps the actor alive once the lock is released, even if the conversation lets go of it
    // meanwhile.
    std::shared_ptr<runtime::SessionActor> owned;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      Conversation* c = currentLocked(lock, id, actor, runId);
      if (!c) return;
      owned = c->actor;
    }
    const runtime::SessionSnapshot snapshot = owned->snapshot();
    // Only an active run is failed. One that is paused for the user or already over keeps its
    // state and gets no error entry.
    if (snapshot.state != RunState::RUNNING && snapshot.state != RunState::CANCELLING &&
        snapshot.state != RunState::WAITING_TASKS)
      return;
    runtime::RuntimeUpdate update;
    update.updateId = "turn-error-" + uuid4();
    update.runId = runId;
    update.type = AgentEventType::run_failed;
    update.payload = json{{"code", "TURN_FAILED"}, {"error", message}};
    scheduler_.cancelRun(id, runId, false);
    // The transcript is touched only after the actor has accepted the end, so the two do not tell
    // different stories.
    if (!owned->endRun(update).accepted) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Conversation* c = ownedLocked(lock, id, actor);
    if (!c) return;
    // These are the messages as last stored; what the failed loop had gathered since is not in
    // them. The list may still end in a call without a reply.
    closeUnansweredToolCalls(c->messages);
    c->transcript.push_back(json{{"role", "assistant"},
                                 {"content", content},
                                 {"steps", steps},
                                 {"failed", true},
                                 {"atMs", nowEpochMs()}});
    c->updatedAtMs = nowEpochMs();
    // Set last, so the save and the event below happen only when the failure really was stored.
    failed = true;
  } catch (const std::exception& e) {
    logLine(LogLevel::Error, "chat run " + logQuote(runId) + " could not be closed: " + describe(e));
    return;
  }
  if (!failed) return;
  const bool saved = persistNow(id);
  try {
    // The run is already closed and stored here, so a sink that throws is logged and changes
    // nothing.
    emitChatEvent(id, runId, "error", json{{"content", content}, {"saved", saved}, {"steps", std::move(steps)}});
  } catch (const std::exception& e) {
    logLine(LogLevel::Warn, "chat event not sent: " + describe(e));
  }
}

// Takes a turn from its copied input to one of its outcomes. An exception that leaves this method
// is dealt with by runTurn according to `settled`.
void ChatService::turnBody(const std::shared_ptr<Turn>& turn) {
  const std::string& id = turn->conversationId;
  const std::string& runId = turn->runId;
  json messages;
  std::vector<std::string> previousTools;
  std::vector<std::string> activatedNames;
  bool requirePlan = false;
  bool remote = false;
  std::string workspace;
  runtime::WorkspaceAccess access = runtime::WorkspaceAccess::NONE;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto onRun = [this, &runId](const Conversation& c) {
      return !stopping_.load() && c.actor && c.actor->snapshot().runId == runId;
    };
    Conversation* whole = wholeLocked(lock, id, onRun);
    if (!whole) {
      // No result can mean two things. If the conversation is gone or on another run, the turn has
      // been overtaken and leaves quietly; if it is still on this run, its content could not be
      // loaded, and that is an error.
      auto it = conversations_.find(id);
      if (it == conversations_.end() || !onRun(it->second)) return;
      throw std::runtime_error("the conversation's file cannot be read back");
    }
    Conversation& c = *whole;
    turn->actor = c.actor;
    turn->stop = c.stop;
    // A working copy: the loop runs for a long time without the lock, and its messages reach the
    // conversation through storeLocked or the safe point hook.
    messages = c.messages;
    previousTools = c.toolNames;
    activatedNames = c.activatedTools;
    requirePlan = c.requirePlanApproval;
    remote = c.remoteControlled;
    workspace = c.workspace;
    access = c.access;
  }
  runtime::SessionActor* const actor = turn->actor.get();
  const std::stop_token stop = turn->stop.get_token();
  // A shutdown stops the turn like a cancel; its ending is then dropped (currentLocked).
  std::stop_callback onShutdown(shutdown_.get_token(), [source = turn->stop]() mutable { source.request_stop(); });

  // A run cancelled while it waited for the user leaves the paused call unanswered.
  closeUnansweredToolCalls(messages);
  // An image deleted since, whose file went missing or that the model cannot take is not silently
  // left out: the text goes without it and the conversation says so.
  const UnseenImages unseen = materializeAttachments(messages, modelService_.imageSupported());
  // The two counts have different causes and may both be above zero; the notice then names the
  // lost images first and the withheld ones after them.
  if (unseen.missing || unseen.withheld) {
    const std::string gone = unseen.missing ? std::to_string(unseen.missing) + " 张图片已被删除或无法读取" : "";
    const std::string notice =
        unseen.withheld == 0
            ? "（" + gone + "，本次回复看不到它们）"
            : "（" + (gone.empty() ? "" : gone + "；") + std::to_string(unseen.withheld) +
                  " 张图片没有发给模型：当前模型未开启图片输入，本次只发送了文字。可在「接入与模型」里勾选“模型支持图片输入”）";
    {
      // The notice goes into the transcript alone and not into `messages`, so the model is not
      // shown it as something it had said.
      std::unique_lock<std::mutex> lock(mutex_);
      if (Conversation* c = ownedLocked(lock, id, actor))
        c->transcript.push_back(json{{"role", "assistant"},
                                     {"content", notice},
                                     {"steps", json::array()},
                                     {"failed", false},
                                     {"atMs", nowEpochMs()}});
    }
    persistNow(id);
    emitChatEvent(id, runId, "step", json{{"phase", "notice"}, {"detail", notice}, {"success", false}});
  }
  emitChatEvent(id, runId, "started", json::object());

  runtime::LoopOptions options;
  options.systemPrompt.clear();
  options.maxRounds = modelService_.maxTaskRounds.load();
  options.timeoutMs = turnBudgetMs_.load();
  options.depth = 1;
  // The run's own id stands for the turn as a task, and the children below get the same id as
  // their parent.
  options.taskId = runId;
  options.sessionId = id;
  options.runId = runId;
  options.workspace = workspace;
  options.access = access;
  // The same two settings go to InteractiveToolHost further down; change them together, so the
  // loop and the tool list agree.
  options.allowUserInputTool = remote;
  options.allowPlanTool = requirePlan;
  options.asyncWaitTool = true;
  std::shared_ptr<runtime::SessionActor> actorRef = turn->actor;
  // The tool-change note below is for this loop only; every stored copy has the user's own text.
  auto note = std::make_shared<ToolChangeNote>();
  // Hands waiting interjections to the model just before it is called. Throwing here ends the
  // loop, and the turn then takes the failure path.
  options.safePointHook = [this, id, runId, actorRef, note](runtime::LoopSafePoint point, json& loopMessages) {
    if (point != runtime::LoopSafePoint::BeforeModelCall) return;
    bool consumed = false;
    {
      // Held until the conversation is updated, so taking the input from the actor and storing it
      // are one change to others who use this lock.
      ChangeLock change = lockChange(id);
      auto changed = [] { return std::runtime_error("agent session changed before its model safe point"); };
      if (!change) throw changed();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Checked before anything is consumed: input taken from the actor for a session that has
        // moved on would have no place to go.
        if (!ownedLocked(lock, id, actorRef.get()) || actorRef->snapshot().runId != runId) throw changed();
      }
      json entries = json::array();
      // Takes all that is waiting, in the actor's order, so several interjections reach the model
      // in a single call.
      for (;;) {
        const runtime::SessionSnapshot snapshot = actorRef->snapshot();
        auto input = actorRef->consumeInterjectionAtSafePoint("safe-point-" + uuid4(), runId, snapshot.turnId);
        if (!input) break;
        // The model gets the text with a line saying when it came; the transcript entry below
        // keeps the user's own words.
        loopMessages.push_back(
            json{{"role", "user"}, {"content", "[User interjection received while you were working]\n" + input->content}});
        entries.push_back(
            json{{"role", "user"}, {"content", input->content}, {"mode", input->mode}, {"atMs", nowEpochMs()}});
        consumed = true;
      }
      if (!consumed) return;
      // The loop goes on with its images and the note in place; only this copy has them taken out
      // for storing.
      json copy = loopMessages;
      dehydrateAttachments(copy);
      note->takeOut(copy);
      std::unique_lock<std::mutex> lock(mutex_);
      Conversation* c = ownedLocked(lock, id, actorRef.get());
      // The lock was free while the input was consumed, so the conversation may have been replaced
      // in between.
      if (!c) throw changed();
      for (auto& entry : entries) c->transcript.push_back(std::move(entry));
      c->messages = std::move(copy);
      c->updatedAtMs = nowEpochMs();
    }
    persist(id);
  };
  // A final answer refused while children run is not asked for again before something new
  // happened; and only so often.
  auto held = std::make_shared<int>(0);
  const auto turnDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, options.timeoutMs));
  // A budget of zero or less would give a deadline that has already passed; this keeps it from
  // being used at all.
  const bool budgeted = options.timeoutMs > 0;
  options.finalAnswerGate = [this, id, runId, actorRef, held, stop, turnDeadline,
                             budgeted]() -> std::optional<std::string> {
    std::optional<std::string> refusal = gateFinalAnswer(*actorRef);
    if (!refusal) return refusal;
    // Counted before the comparison: with a limit of 3, three answers are refused and the fourth
    // throws, which fails the turn.
    if (++*held > kMaxHeldFinalAnswers) throw std::runtime_error(std::string(kHeldFinalAnswersText));
    awaitSomethingNew(id, runId, *actorRef, stop, budgeted ? std::optional(turnDeadline) : std::nullopt);
    // Returned even if the children finished during the wait, so the model is asked again and can
    // take their results into account.
    return refusal;
  };

  // Progress of the turn's own loop and of its child tasks; dropped once the turn is closed.
  std::weak_ptr<Turn> weakTurn = turn;
  // Holds the turn weakly, so a child task that keeps this callback does not keep the turn and its
  // steps alive.
  runtime::ProgressCallback onProgress = [weakTurn](const runtime::ProgressEvent& event) {
    std::shared_ptr<Turn> self = weakTurn.lock();
    if (!self) return;
    // Held through the journal write and the event, so the steps are gathered, journaled and sent
    // in one order even when the loop and its children report at the same time.
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->open) return;
    json step = stepOf(event);
    json payload = step;
    // The task id goes to the journal only; the step that is stored and sent carries the journal's
    // sequence number instead.
    payload["taskId"] = event.taskId;
    runtime::AgentOperationResult recorded;
    try {
      recorded = recordInternalEvent(*self->actor, self->runId, stepEventType(event), std::move(payload));
    } catch (...) {
      // A notice that loses the race against the run's end is dropped; any other journal failure
      // is passed on to whoever reported the progress.
      if (runtime::isTerminal(self->actor->snapshot().state)) return;
      throw;
    }
    step["eventSequence"] = recorded.lastSequence;
    self->steps.push_back(step);
    self->service->emitChatEvent(self->conversationId, self->runId, "step", step);
  };

  runtime::TaskExecutionContext context;
  context.sessionId = id;
  context.runId = runId;
  context.parentTaskId = runId;
  context.workspace = workspace;
  context.access = access;
  std::shared_ptr<Lifeline> lifeline = lifeline_;
  context.lifecycle = [lifeline, actorRef, runId](const runtime::TaskLifecycleEvent& event) {
    // Shared, so callbacks do not hold each other up, while shutdown takes the same mutex
    // exclusively and thereby waits for those still running. The lifeline is captured as a shared
    // pointer and so can be tested even after the service is gone.
    std::shared_lock<std::shared_mutex> alive(lifeline->mutex);
    if (!lifeline->open) return;
    onChildTaskLifecycle(*actorRef, runId, event);
  };
  context.progress = onProgress;
  // Children get the turn's own stop token, so cancelling the turn reaches them as well.
  context.stop = stop;
  context.asyncWait = true;

  auto activation = std::make_shared<ActivationSet>();
  // Starts from the tools activated in earlier turns; storeLocked writes the set back with what
  // this turn added.
  activation->replaceAll(activatedNames);
  ToolInvoker invoker = toolInvoker_;
  auto capabilities = std::make_shared<CapabilityToolHost>(registry_, policy_, activation, 25, invoker);
  // The hosts wrap one another: capabilities inside, the scheduler's tools around them, the
  // interactive ones outermost. The list read from the outermost is thus the one to compare with
  // last turn's.
  std::shared_ptr<runtime::ToolHost> scheduled = scheduler_.toolsForDepth(1, "CHAT", capabilities, context);
  auto tools = std::make_shared<InteractiveToolHost>(scheduled, remote, requirePlan);
  ServiceModelClient model(modelService_);

  // The tool-change note: the model hears once of tools that were not offered last turn.
  const std::vector<std::string> currentTools = toolNamesOf(tools->listTools());
  std::vector<std::string> added;
  // With a and c offered last turn and a, b and c now, `added` is b. Tools that went away are not
  // mentioned.
  std::set_difference(currentTools.begin(), currentTools.end(), previousTools.begin(), previousTools.end(),
                      std::back_inserter(added));
  // An empty previous list means there is nothing to compare with, as in a first turn; without
  // this test all tools would be announced as new.
  if (!previousTools.empty() && !added.empty() && messages.is_array() && !messages.empty()) {
    json& last = messages.back();
    // Only a plain text message of the user can carry the note. After a task wait the last message
    // is a tool reply, and no note is given.
    if (textOf(last, "role") == "user" && last.contains("content") && last["content"].is_string()) {
      note->content = last["content"].get<std::string>();
      std::string names;
      for (const auto& name : added) names += (names.empty() ? "" : "、") + name;
      last["content"] = "（设备能力已更新，新增可用工具：" + names + "。若与当前请求相关可直接调用。）\n" + note->content;
      note->index = messages.size() - 1;
    }
  }

  runtime::LoopOutcome outcome;
  try {
    outcome = runtime::runLoopWithMessages(model, *tools, messages, options, onProgress, stop);
  } catch (const std::exception& e) {
    // An error thrown by the loop becomes a failed outcome, so it takes the ordinary ending below,
    // which stores the messages gathered so far.
    outcome = runtime::LoopOutcome{};
    outcome.status = LoopStatus::FAILED;
    outcome.error = describe(e, "turn failed");
  }
  // From here on late notices are dropped, including those of children that go on working while
  // the turn waits for them.
  json steps = turn->close();

  // Storing: the note is taken out again, so no later turn and no file ever holds it.
  auto storeLocked = [&](Conversation& c) {
    if (messages.is_array()) {
      dehydrateAttachments(messages);
      note->takeOut(messages);
    }
    c.messages = messages;
    c.toolNames = currentTools;
    c.activatedTools = activation->all();
  };

  if (outcome.status == LoopStatus::WAITING_USER_INPUT || outcome.status == LoopStatus::WAITING_PLAN_APPROVAL) {
    const bool question = outcome.status == LoopStatus::WAITING_USER_INPUT;
    const char* key = question ? "requestId" : "approvalId";
    json payload = outcome.control.is_object() ? outcome.control : json::object();
    // An empty call id must not stand as the request's id, so the key is left out and the actor's
    // answer fills it below.
    if (!outcome.controlCallId.empty()) payload[key] = outcome.controlCallId;
    payload["callId"] = outcome.controlCallId;
    {
      ChangeLock change = lockChange(id);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set before the checks: from here the run is paused, ended or dropped in this block, and
        // runTurn must not fail it again over a later error.
        turn->settled = true;
        if (!change || !currentLocked(lock, id, actor, runId)) return;
      }
      runtime::AgentOperationResult recorded;
      try {
        recorded = recordInternalEvent(*actor, runId,
                                       question ? AgentEventType::user_input_requested : AgentEventType::approval_requested,
                                       payload);
      } catch (const std::exception& e) {
        // Without the journal entry the actor has no pending request that could be answered, so
        // the run is ended instead of left waiting.
        runtime::RuntimeUpdate update;
        update.updateId = "checkpoint-failed-" + uuid4();
        update.runId = runId;
        update.turnId = actor->snapshot().turnId;
        update.type = AgentEventType::run_failed;
        update.payload = json{{"code", "CHECKPOINT_PERSIST_FAILED"}, {"error", describe(e, "unknown journal error")}};
        (void)actor->endRun(update);
        return;
      }
      // The id comes from the actor's state after the entry, so the window answers with the very
      // id the actor is waiting for.
      payload[key] = question ? recorded.snapshot.pendingUserRequestId : recorded.snapshot.pendingApprovalId;
      std::unique_lock<std::mutex> lock(mutex_);
      Conversation* c = ownedLocked(lock, id, actor);
      if (!c) return;
      // The paused call is stored without a reply, to be answered later; a turn that starts with
      // it still open closes it as cancelled.
      storeLocked(*c);
      c->updatedAtMs = nowEpochMs();
    }
    payload["saved"] = persistNow(id);
    emitChatEvent(id, runId, question ? "waiting_user" : "waiting_approval", payload);
    return;
  }

  if (outcome.status == LoopStatus::WAITING_TASKS) {
    json join = outcome.control.is_object() ? outcome.control : json::object();
    // The call's id names the join as well: waitForTasks compares it before waking the run and
    // uses it for the tool reply.
    join["joinId"] = outcome.controlCallId;
    join["callId"] = outcome.controlCallId;
    {
      ChangeLock change = lockChange(id);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        turn->settled = true;
        if (!change || !currentLocked(lock, id, actor, runId)) return;
      }
      try {
        recordInternalEvent(*actor, runId, AgentEventType::task_waiting, join);
      } catch (const std::exception& e) {
        runtime::RuntimeUpdate update;
        update.updateId = "task-wait-failed-" + uuid4();
        update.runId = runId;
        update.type = AgentEventType::run_failed;
        update.payload = json{{"code", "TASK_WAIT_PERSIST_FAILED"}, {"error", describe(e, "unknown journal error")}};
        (void)actor->endRun(update);
        // The run is over, so the children it was about to wait for are called off too.
        scheduler_.cancelRun(id, runId, false);
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      Conversation* c = ownedLocked(lock, id, actor);
      if (!c) return;
      storeLocked(*c);
      c->updatedAtMs = nowEpochMs();
    }
    const bool saved = persistNow(id);
    json shown = join;
    shown["saved"] = saved;
    emitChatEvent(id, runId, "waiting_tasks", shown);
    // No waiter is started during a shutdown; the run stays waiting, one of the states
    // keepStoppedRuns writes down.
    if (stopping_.load()) return;
    try {
      // The wait may be long and gets its own thread. It holds the closed turn for its ids, its
      // actor and its stop state.
      turns_.start("chat-task-wait", [this, turn, join] {
        try {
          waitForTasks(turn, join, join.value("joinId", std::string()));
        } catch (const std::exception& e) {
          // Called directly, because runTurn's own error path would only log now that the turn is
          // settled.
          failRunAfterError(turn->conversationId, turn->runId, turn->actor.get(), describe(e, "task wait failed"));
        }
      });
    } catch (const std::exception& e) {
      // No waiter, no wake: the run must not wait for ever.
      failRunAfterError(id, runId, actor, "the task wait could not be started: " + describe(e));
    }
    return;
  }

  // The end of the turn.
  std::string text;
  // Cleared only by an accepted completion, so a cancelled turn is stored as failed too and
  // announced as "error".
  bool failed = true;
  bool continued = false;
  std::optional<runtime::ConsumedUserInput> next;
  {
    ChangeLock change = lockChange(id);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!change || !currentLocked(lock, id, actor, runId)) {
        turn->settled = true;
        return;
      }
    }
    const runtime::SessionSnapshot snapshot = actor->snapshot();
    enum class Ending { Cancelled, Completed, Failed } ending;
    AgentEventType type;
    // A cancel request wins over an answer that arrived meanwhile: CANCELLING together with
    // FINAL_ANSWER ends as cancelled, and the answer is not shown.
    if (snapshot.state == RunState::CANCELLING || outcome.status == LoopStatus::STOPPED) {
      ending = Ending::Cancelled;
      text = kTurnCancelledText;
      type = AgentEventType::run_cancelled;
    } else if (outcome.status == LoopStatus::FINAL_ANSWER) {
      ending = Ending::Completed;
      text = outcome.finalText;
      type = AgentEventType::run_completed;
    } else {
      ending = Ending::Failed;
      // A failure's own text (a journal that could not be written, say) is said as an error,
      // never passed off as the assistant's words; the round and time limits say so themselves.
      const bool bare = outcome.status == LoopStatus::FAILED;
      text = !outcome.finalText.empty() ? outcome.finalText
             : !outcome.error.empty()   ? (bare ? "对话失败：" : "") + outcome.error
                                        : "对话失败";
      type = AgentEventType::run_failed;
    }
    json payload{{"content", text}, {"rounds", outcome.rounds}};
    if (!outcome.error.empty()) payload["error"] = outcome.error;
    try {
      if (ending != Ending::Completed) {
        if (ending == Ending::Failed) scheduler_.cancelRun(id, runId, true);
        // Ends the run even when the journal cannot take it (a full disk).
        runtime::RuntimeUpdate update;
        update.updateId = uuid4();
        update.runId = runId;
        update.turnId = snapshot.turnId;
        update.type = type;
        update.payload = payload;
        const runtime::AgentOperationResult ended = actor->endRun(update);
        if (!ended.accepted)
          throw std::runtime_error(ended.error.empty() ? "agent runtime rejected the run's end" : ended.error);
      } else {
        runtime::RuntimeUpdate update;
        update.updateId = "turn-complete-" + uuid4();
        update.runId = runId;
        update.turnId = snapshot.turnId;
        update.type = type;
        update.payload = payload;
        // Completing and taking the next waiting input are one call to the actor; input handed
        // over here keeps the run going instead of letting it end.
        runtime::TurnCompletionResult done = actor->completeTurn(update);
        if (!done.operation.accepted)
          throw std::runtime_error(done.operation.error.empty() ? "agent runtime rejected turn completion"
                                                                : done.operation.error);
        // After the check, so a rejected completion is still treated as a failure.
        failed = false;
        if (done.nextInput) {
          next = std::move(done.nextInput);
          continued = true;
        }
      }
    } catch (const std::exception& e) {
      // Replaces the answer in the transcript as well, since the journal does not hold that
      // answer; a follow-up input is given up with it.
      text = "运行事件写入失败：" + describe(e, "unknown journal error");
      failed = true;
      continued = false;
      next.reset();
      // The ending that could not be written (an answer too large for the journal, say) still
      // ends the run, with a small entry in its place.
      if (!failRunInstead(*actor, runId, snapshot.turnId, text))
        logLine(LogLevel::Error, "chat run " + logQuote(runId) + " could not be ended: " + logQuote(text, 300));
    }
    turn->settled = true;
    if (ending != Ending::Completed && messages.is_array() && !messages.empty()) {
      // The transcript shows the cancelled text, so a plain answer at the end is removed from the
      // model's context too. A message with tool calls stays and gets its cancelled replies below.
      if (ending == Ending::Cancelled && textOf(messages.back(), "role") == "assistant" && !hasToolCalls(messages.back()))
        messages.erase(messages.size() - 1);
    }
    // A turn cut short must not leave a call without its reply: the next model call would be refused.
    if (failed) closeUnansweredToolCalls(messages);
    if (continued) {
      // The prefix is for the model alone; the transcript entry further down has the input as the
      // user wrote it.
      const std::string prefix =
          next->mode == "interject" ? "[User interjection received while you were finishing]\n" : "";
      messages.push_back(json{{"role", "user"}, {"content", prefix + next->content}});
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Conversation* c = ownedLocked(lock, id, actor);
    if (!c) return;
    storeLocked(*c);
    const std::int64_t now = nowEpochMs();
    // The answer goes in before the follow-up input. Both have the same time, so their order rests
    // on position alone.
    c->transcript.push_back(
        json{{"role", "assistant"}, {"content", text}, {"steps", steps}, {"failed", failed}, {"atMs", now}});
    if (continued)
      c->transcript.push_back(json{{"role", "user"}, {"content", next->content}, {"mode", next->mode}, {"atMs", now}});
    c->updatedAtMs = now;
  }
  // The answer is on disk before the window is told it is there.
  const bool saved = persistNow(id);
  if (continued) {
    emitChatEvent(id, runId, "continued", json{{"content", text}, {"saved", saved}});
    // The same run id goes on with the new input as its last message, which is why the event says
    // "continued" and not "done".
    launchTurn(id, runId);
    return;
  }
  emitChatEvent(id, runId, failed ? "error" : "done", json{{"content", text}, {"saved", saved}, {"steps", steps}});
}

void ChatService::awaitSomethingNew(const std::string& id, const std::string& runId, runtime::SessionActor& actor,
                                    std::stop_token stop,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::stop_source inputArrived;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Conversation* c = ownedLocked(lock, id, &actor);
    if (!c) return;
    // The conversation gets a copy that shares this stop state, so a stop requested through it
    // wakes the wait below.
    c->inputArrived = inputArrived;
  }
  // Looked at once the wake is in place, so input that came just before is not missed.
  const runtime::SessionSnapshot snapshot = actor.snapshot();
  // Input is already waiting or the run has changed: that is news enough, so there is no wait.
  if (snapshot.bufferedInterjections > 0 || snapshot.runId != runId) return;
  runtime::TaskScheduler::WaitRequest request;
  for (const auto& [taskId, child] : snapshot.childTasks)
    if (!runtime::isTerminal(child.state)) request.taskIds.push_back(taskId);
  // The last child finished after the gate had looked, so there is nothing left to wait for.
  if (request.taskIds.empty()) return;
  // One finished child is already something new for the model.
  request.policy = runtime::WaitPolicy::ANY;
  request.sessionId = id;
  request.runId = runId;
  if (deadline) {
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms and is not taken for a budget that is used
    // up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    request.timeoutMs = left.count();
  }
  // The scheduler takes one stop token, so the turn's stop and new input are joined in this one.
  // It is declared before the two callbacks that refer to it and so outlives them.
  std::stop_source woken;
  std::stop_callback onStop(stop, [&woken] { woken.request_stop(); });
  std::stop_callback onInput(inputArrived.get_token(), [&woken] { woken.request_stop(); });
  (void)scheduler_.wait(request, woken.get_token());
}

void ChatService::waitForTasks(const std::shared_ptr<Turn>& turn, const json& join, const std::string& joinCallId) {
  const std::string& id = turn->conversationId;
  const std::string& runId = turn->runId;
  runtime::SessionActor* const actor = turn->actor.get();
  runtime::TaskScheduler::WaitRequest request;
  // The join comes from the model's tool call, so members that are absent or of the wrong type
  // fall back to defaults instead of failing the wait.
  request.taskIds = valueOr<std::vector<std::string>>(join, "taskIds", {});
  const std::string policy = valueOr<std::string>(join, "policy", "all");
  request.policy = enumFromName<runtime::WaitPolicy>(policy, runtime::WaitPolicy::ALL);
  request.minSucceeded = valueOr<std::int32_t>(join, "minSucceeded", 0);
  request.timeoutMs = valueOr<std::int64_t>(join, "timeoutMs", 0);
  request.sessionId = id;
  request.runId = runId;

  // The turn's own stop (cancel, an answer that interrupts the wait) and the service's shutdown.
  std::stop_callback onShutdown(shutdown_.get_token(), [source = turn->stop]() mutable { source.request_stop(); });
  const runtime::TaskScheduler::WaitResult waited = scheduler_.wait(request, turn->stop.get_token());
  // Whoever stopped the wait decides what becomes of the run, so nothing is journaled or stored
  // here.
  if (waited.interrupted) return;
  json wake = wakeResult(waited, policy);
  {
    ChangeLock change = lockChange(id);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!change || !currentLocked(lock, id, actor, runId)) return;
    }
    const runtime::SessionSnapshot snapshot = actor->snapshot();
    // The run may have been ended, or have gone on to another wait, while this one blocked; an old
    // wait must not wake it.
    if (snapshot.state != RunState::WAITING_TASKS || snapshot.pendingTaskJoin.joinId != joinCallId) return;
    runtime::RuntimeUpdate update;
    update.updateId = "task-wake-" + joinCallId;
    update.runId = runId;
    update.type = AgentEventType::wake_fired;
    update.payload = wake;
    update.payload["joinId"] = joinCallId;
    if (!actor->recordRuntimeUpdate(update).accepted) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Conversation* c = ownedLocked(lock, id, actor);
    if (!c) return;
    // Answers the call the run was paused on, so the next model call sees it with its reply.
    c->messages.push_back(toolMessage(joinCallId, "wait_task", wake));
    // A stop source cannot be reset once it was triggered. The next turn copies this new one, so a
    // late stop of the old wait does not reach it.
    c->stop = std::stop_source();
    c->updatedAtMs = nowEpochMs();
  }
  persistNow(id);
  emitChatEvent(id, runId, "continued", json{{"reason", "task_join"}});
  // Runs on the waiter's own thread. If that turn waits for tasks again it starts another waiter
  // and returns, so the calls do not nest deeper.
  runTurn(id, runId);
}

void ChatService::shutdown(StopCause cause) {
  // The order matters: the flag keeps new turns from starting, the stop wakes those that are
  // blocked, and only then can joining them come to an end.
  stopping_.store(true);
  shutdown_.request_stop();
  turns_.joinAll();
  {
    // Waits for lifecycle callbacks still running, then turns later ones away. It follows the
    // join, so turns that are finishing can still have their children's phases journaled.
    std::unique_lock<std::shared_mutex> closing(lifeline_->mutex);
    lifeline_->open = false;
  }
  // The exchange lets the list be written once, even if shutdown is called again. The turns are
  // joined by now, so the states it reads are no longer being changed by them.
  if (cause == StopCause::Stop && !stopKept_.exchange(true)) keepStoppedRuns();
}

void ChatService::keepStoppedRuns() {
  // The actors are gathered under the lock and asked for their state after it, so the lock is not
  // held while they answer.
  std::vector<std::shared_ptr<runtime::SessionActor>> actors;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, c] : conversations_)
      if (c.actor) actors.push_back(c.actor);
  }
  json runIds = json::array();
  for (const auto& actor : actors) {
    const runtime::SessionSnapshot snapshot = actor->snapshot();
    // Runs that were active are listed; one that waits for the user's answer or approval was not
    // cut short and is left out.
    if (!snapshot.runId.empty() && (snapshot.state == RunState::RUNNING || snapshot.state == RunState::WAITING_TASKS ||
                                    snapshot.state == RunState::CANCELLING))
      runIds.push_back(snapshot.runId);
  }
  if (runIds.empty()) return;
  std::string error;
  // Readable and writable by the owner alone. A failed write is logged and does not hold up the
  // stop.
  if (!pf::writeFileAtomic(stoppedRunsPath(), dumpLossy(json{{"runIds", std::move(runIds)}}), 0600, &error))
    logLine(LogLevel::Warn, "the runs this stop cut short are not kept; the next start calls it a restart: " + error);
}

}  // namespace qm
