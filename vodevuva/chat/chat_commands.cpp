/*
 * Applies sends, cancels and agent commands to a conversation, pairing each journaled actor
 * command with edits to the in-memory messages and transcript. The usual path takes the
 * conversation's change lock, submits to the actor with mutex_ free, edits under mutex_ and then
 * persists. The change lock spans the submit and the edits, so the conversation stays in the map
 * and the two steps stay paired. It must be released before launchTurn(), because failing a run
 * needs the same gate. A run that was waiting has no turn to report its cancellation, so the
 * cancel paths write that entry themselves.
 */
#include <stdexcept>
#include <utility>

#include "chat/chat.h"
#include "chat/turn_callbacks.h"
#include "foundation/clock.h"
#include "foundation/ids.h"
#include "foundation/json_text.h"
#include "foundation/log.h"
#include "foundation/result.h"
#include "model/model.h"
#include "scheduler/scheduler.h"

namespace qm {
namespace {

using chat_detail::textOf;
using nlohmann::json;
using runtime::AgentCommandType;
using runtime::RunState;
using runtime::WorkspaceAccess;

// Text made only of blanks gives an empty string, which send() treats as no text. For " hi \n"
// begin is 1 and end is 2, so two characters are kept.
std::string trimMessage(const std::string& text) {
  constexpr const char* kBlanks = " \t\r\n\f";
  const auto begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// failUnconfiguredLocked() later overwrites "lastSequence" and "snapshot" in this object, so the
// key names must stay the same in both places.
json operationJson(const runtime::AgentOperationResult& result) {
  return json{{"accepted", result.accepted},
              {"duplicate", result.duplicate},
              {"error", result.error},
              {"firstSequence", result.firstSequence},
              {"lastSequence", result.lastSequence},
              {"snapshot", result.snapshot.toJson()}};
}

// The id is set after the snapshot is moved in, so the reply names the session that was asked for
// whatever the snapshot held.
runtime::AgentOperationResult refusalResult(const std::string& sessionId, std::string_view error,
                                           runtime::SessionSnapshot snapshot) {
  runtime::AgentOperationResult result;
  result.error = error;
  result.snapshot = std::move(snapshot);
  result.snapshot.sessionId = sessionId;
  return result;
}

// For refusals made before there is a locked conversation to take a snapshot from; apart from the
// session id, the snapshot keeps its default values.
json refusal(const std::string& sessionId, const std::string& error) {
  runtime::AgentOperationResult result;
  result.error = error;
  result.snapshot.sessionId = sessionId;
  return operationJson(result);
}

// The content is JSON dumped into a string, not a nested object: an answer "yes" is stored as the
// text {"answer":"yes"}.
json toolReply(const std::string& callId, const char* name, const json& content) {
  return json{{"role", "tool"}, {"tool_call_id", callId}, {"name", name}, {"content", dumpLossy(content)}};
}

constexpr const char* kCancelledText = "（已取消）";

}  // namespace

// Up to the submit each refusal returns with the messages and transcript untouched. After it the
// run exists, so a failure has to end the run as well as take the message back.
ChatService::SendResult ChatService::send(const std::string& id, const std::string& text,
                                          const std::vector<std::string>& attachmentIds, bool allowEviction) {
  SendResult result;
  const std::string trimmed = trimMessage(text);
  if (trimmed.empty() && attachmentIds.empty()) {
    result.error = "消息不能为空";
    return result;
  }
  // Measured as the journal stores it: escapes can make a text several times longer.
  if (trimmed.size() > kMaxMessageBytes || dumpLossy(json(trimmed)).size() > kMaxMessageBytes + 2) {
    // The + 2 in the test allows for the quotes the JSON dump adds: plain ASCII of exactly
    // kMaxMessageBytes still passes, while a text full of escapes can fail well below that size.
    result.error = kMessageTooLongText;
    return result;
  }
  if (!modelService_.configured()) {
    result.error = "端侧模型尚未配置，请先在「接入与模型」里设置。";
    return result;
  }
  if (!attachmentIds.empty() && !modelService_.imageSupported()) {
    result.error = "当前模型不支持读取图片，请换一个支持视觉的模型再发送附件。";
    return result;
  }
  json records = json::array();
  json parts = json::array();
  if (!trimmed.empty()) parts.push_back(json{{"type", "TEXT"}, {"text", trimmed}});
  for (const auto& attachmentId : attachmentIds) {
    auto record = attachments_.find(attachmentId);
    // A miss may mean that the records could not be read rather than that the image is gone. If
    // unreadable() reports nothing the lookup is tried once more; otherwise its text becomes the
    // error, so the user is not told that the attachment was deleted.
    if (!record) {
      std::string unreadable = attachments_.unreadable();  // read again when mended
      if (unreadable.empty()) record = attachments_.find(attachmentId);
      if (!record) {
        result.error = unreadable.empty() ? std::string("附件不存在或已被删除") : unreadable;
        return result;
      }
    }
    records.push_back(record->toJson());
    parts.push_back(json{{"type", "ATTACHMENT"}, {"attachmentId", record->id}, {"mimeType", record->mimeType}});
  }

  if (std::string refused = storeRefusal(); !refused.empty()) {
    result.error = refused;
    return result;
  }
  // Held through the submit, the edits and the flush. cancel() and command() take the same lock
  // for this id, so neither can submit between the steps.
  ChangeLock change = lockChange(id);
  if (!change) {
    result.error = lockRefusal(id, "会话不存在");
    return result;
  }
  // The message as stored, twice (in the messages and in the transcript), with its images' records.
  const std::size_t growth = 2 * dumpLossy(json(trimmed)).size() + dumpLossy(records).size();
  std::shared_ptr<runtime::SessionActor> actor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Conversation& c = conversations_.at(id);  // busy: it stays
    if (active(c)) {
      result.error = "本会话仍在回复中";
      return result;
    }
    // For "hi" without images the growth is 2 * 4 + 2 = 10 bytes: the quoted text twice and an
    // empty record list. When that would push other conversations out and the caller has not
    // agreed, the send stops here, before anything is journaled, and names them.
    if (const auto victims = allowEviction ? std::vector<const Conversation*>{} : sizeVictimsLocked(id, growth);
        !victims.empty()) {
      result.error = std::string(kSendEvictsText);
      for (std::size_t i = 0; i < victims.size(); ++i)
        result.error += (i > 0 ? "」、「" : "") + (victims[i]->title.empty() ? std::string("未命名") : victims[i]->title);
      result.error += "」及其图片，删除后无法恢复。";
      // Only the first victim's id is returned, while the error text lists the titles of them all.
      result.evicts = victims.front()->id;
      return result;
    }
    // The shared pointer is copied so that the actor can be used after mutex_ is released.
    actor = c.actor;
  }
  runtime::AgentCommand start;
  start.commandId = "chat-start-" + uuid4();
  start.sessionId = id;
  start.type = AgentCommandType::start_run;
  start.timestampMs = nowEpochMs();
  // A message of images alone has no text, so the run gets a fixed objective; the stored message
  // keeps its empty content.
  start.payload = json{{"objective", trimmed.empty() ? std::string("Analyze the attached input.") : trimmed},
                       {"source", "LOCAL_CHAT"},
                       {"attachmentCount", attachmentIds.size()}};
  runtime::AgentOperationResult started;
  try {
    started = actor->submit(start);  // the journal write, outside the mutex readers take
  } catch (const std::length_error&) {
    result.error = kMessageTooLongText;  // more than the journal takes once escaped
    return result;
  } catch (const std::exception& e) {
    logLine(LogLevel::Error, "chat run of " + logQuote(id) + " not started: " + describe(e));
    result.error = storeWriteFailedText(describe(e));
    return result;
  }
  if (!started.accepted) {
    result.error = started.error.empty() ? "无法启动端侧运行" : started.error;
    return result;
  }
  const std::string runId = started.snapshot.runId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Conversation& c = conversations_.at(id);
    // A stop_source cannot be reset once a stop was requested, so each run gets a new one; with
    // the old one, a turn after a cancel would see itself stopped at once.
    c.stop = std::stop_source();
    const std::int64_t now = nowEpochMs();
    c.updatedAtMs = now;
    // Only the default title is replaced, so later messages do not rename the conversation.
    if (c.title == "新会话") c.title = trimmed.empty() ? std::string("图片会话") : titleFrom(trimmed);
    // The two copies differ: the message refers to images by id in its parts, while the transcript
    // entry holds their full records and the time.
    json message{{"role", "user"}, {"content", trimmed}};
    json entry{{"role", "user"}, {"content", trimmed}, {"atMs", now}};
    if (!attachmentIds.empty()) {
      message["parts"] = std::move(parts);
      entry["attachments"] = std::move(records);
    }
    c.messages.push_back(std::move(message));
    c.transcript.push_back(std::move(entry));
    // The agreement is tied to this run. A send without it erases one left by an earlier send, so
    // an old consent does not carry over.
    if (allowEviction) roomAgreed_[id] = RoomAgreed{runId, false};
    else roomAgreed_.erase(id);
  }
  persist(id);
  // The message is on disk before the answer says it was taken; one that is not is taken back.
  std::string cause;
  if (!flush(&cause)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Conversation& c = conversations_.at(id);
      // The change lock is still held, so the last elements are taken to be the ones appended
      // above.
      if (c.messages.is_array() && !c.messages.empty()) c.messages.erase(c.messages.size() - 1);
      if (c.transcript.is_array() && !c.transcript.empty()) {
        c.transcript.erase(c.transcript.size() - 1);
        ++c.cuts;
      }
      roomAgreed_.erase(id);  // agreed for a message that is not kept
      touched_.insert(id);  // its file may have been written by a write that failed later
    }
    // The actor has already accepted the run, so it is ended explicitly; otherwise it would stay
    // active with no turn to finish it, and the next send would be refused as still replying.
    runtime::RuntimeUpdate update;
    update.updateId = "store-write-failed";
    update.runId = runId;
    update.type = runtime::AgentEventType::run_failed;
    update.payload = json{{"code", "STORE_WRITE_FAILED"}, {"error", "the conversation could not be written"}};
    try {
      (void)actor->endRun(update);
    } catch (const std::exception& e) {
      logLine(LogLevel::Error, "chat run " + logQuote(runId) + " could not be ended: " + describe(e));
    }
    result.error = writeFailedText(cause);
    return result;
  }
  change.release();  // a turn that cannot start fails its run, which takes the gate
  launchTurn(id, runId);
  // launchTurn() handles a std::exception by failing the run, so ok means that the message was
  // stored and its run accepted, not that the turn got going.
  result.ok = true;
  result.runId = runId;
  return result;
}

// Call this with neither mutex_ nor the change lock held: the failure path locks mutex_ here, and
// failing the run takes the gate.
void ChatService::launchTurn(const std::string& id, const std::string& runId) {
  try {
    startTurn(id, runId);
  } catch (const std::exception& e) {
    // An accepted run must not stay RUNNING with no turn to end it.
    std::shared_ptr<runtime::SessionActor> actor;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = conversations_.find(id);
      // The conversation may have been removed since the change lock was released; the actor
      // pointer passed on is then null.
      if (it != conversations_.end()) actor = it->second.actor;
    }
    failRunAfterError(id, runId, actor.get(), "the turn could not be started: " + describe(e));
  }
}

// Needs mutex_ held, and the state from before the cancel, since the result already shows
// CANCELLED. From RUNNING it adds nothing, because the turn reports its own end; from WAITING_USER
// it closes the open tool calls and adds one transcript entry. Callers detect that case by
// comparing the transcript's size before and after.
void ChatService::endCancelledWaitLocked(Conversation& c, const runtime::AgentOperationResult& result,
                                         RunState before) {
  // A run that waited (question, plan, child tasks) is ended by the actor itself, with no turn
  // left to report it.
  if (before != RunState::WAITING_USER && before != RunState::WAITING_APPROVAL && before != RunState::WAITING_TASKS)
    return;
  if (result.snapshot.state != RunState::CANCELLED) return;
  chat_detail::closeUnansweredToolCalls(c.messages);
  c.transcript.push_back(json{{"role", "assistant"},
                              {"content", kCancelledText},
                              {"steps", json::array()},
                              {"failed", true},
                              {"atMs", nowEpochMs()}});
  c.updatedAtMs = nowEpochMs();
}

// Returns false when the conversation cannot be locked, has no active run, or the actor refuses
// the cancel.
bool ChatService::cancel(const std::string& id) {
  bool endedWait = false;
  std::string runId;
  {
    ChangeLock change = lockChange(id);
    if (!change) return false;
    std::shared_ptr<runtime::SessionActor> actor;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Conversation& c = conversations_.at(id);
      if (!active(c)) return false;
      actor = c.actor;
    }
    // Taken before the submit, because the state at this moment decides whether a turn or this
    // function ends the run.
    const runtime::SessionSnapshot snapshot = actor->snapshot();
    runtime::AgentCommand command;
    command.commandId = "chat-cancel-" + uuid4();
    command.sessionId = id;
    command.runId = snapshot.runId;
    command.type = AgentCommandType::cancel_run;
    command.timestampMs = nowEpochMs();
    command.payload = json{{"scope", "all"}};
    runtime::AgentOperationResult result;
    try {
      result = actor->submit(command);
    } catch (const std::exception& e) {
      // The journal refused the cancel (a full disk, say): the run still stops. A turn ends it on
      // its own way out; a run that waits has no turn, so it ends here, in memory if need be.
      logLine(LogLevel::Warn, "cancel of " + logQuote(id) + " not journaled: " + describe(e));
      // The old snapshot stands in for the result here. Its state is not CANCELLED, so no entry is
      // added below, and the stop request is what makes the turn end.
      if (snapshot.state == RunState::RUNNING || snapshot.state == RunState::CANCELLING) {
        result.accepted = true;
        result.snapshot = snapshot;
      } else {
        runtime::RuntimeUpdate update;
        update.updateId = "cancel-unjournaled-" + uuid4();
        update.runId = snapshot.runId;
        update.type = runtime::AgentEventType::run_cancelled;
        update.payload = json{{"reason", "user_cancelled"}};
        result = actor->endRun(update);
      }
    }
    if (!result.accepted) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Conversation& c = conversations_.at(id);
    c.stop.request_stop();
    if (cancelNotifier_) cancelNotifier_(snapshot.runId);
    scheduler_.cancelRun(id, snapshot.runId, false);
    const std::size_t before = c.transcript.size();
    endCancelledWaitLocked(c, result, snapshot.state);
    endedWait = c.transcript.size() != before;
    runId = snapshot.runId;
  }
  // The block above has closed, so the change lock and mutex_ are both free during the write and
  // the event. The event carries whether the write succeeded.
  if (endedWait) {
    const bool saved = persistNow(id);
    emitChatEvent(id, runId, "error", json{{"content", kCancelledText}, {"saved", saved}, {"steps", json::array()}});
  }
  return true;
}

// Works in stages: find or create the session, check the command, submit it, apply its effects,
// persist, and launch a turn if one is due. Refusals come back as a reply with an error, in the
// same form as a success.
json ChatService::command(const runtime::AgentCommand& command) {
  const std::string& sessionId = command.sessionId;
  if (std::string refused = storeRefusal(); !refused.empty()) return refusal(sessionId, refused);
  bool created = false;
  {
    std::shared_ptr<runtime::SessionActor> fresh;
    std::uint64_t freshAt = 0;  // leavings_ when its journal was read
    std::unique_lock<std::mutex> lock(mutex_);
    // Everything is checked again after each relock. If leavings_ was 5 when the journal was read
    // and is 6 after relocking, the fresh actor may be built on a removed journal, so another pass
    // reads it anew; if it is still 5, the loop ends.
    for (;;) {
      // A session removed a moment ago under this id: its journal goes before a new one starts.
      journalsGone_.wait(lock, [&] { return leaving_.count(sessionId) == 0; });
      if (conversations_.find(sessionId) != conversations_.end()) break;
      // Kept on disk but not read: a new run would start over its journal.
      if (std::string held = store_.heldReason(sessionId); !held.empty())
        return refusal(sessionId, "agent session cannot be read on this Vodevuva: " + held);
      if (command.type != AgentCommandType::start_run)
        return refusal(sessionId, "agent session does not exist on this Vodevuva");
      if (fresh && freshAt == leavings_) break;
      // Its journal is read outside the mutex; one removed under this id meanwhile is read again.
      freshAt = leavings_;
      lock.unlock();
      fresh = std::make_shared<runtime::SessionActor>(sessionId, eventStore_);
      lock.lock();
    }
    // The loop also ends when another thread has added the session meanwhile; the freshly read
    // actor is then discarded and the existing conversation used.
    if (conversations_.find(sessionId) == conversations_.end()) {
      Conversation c;
      c.id = sessionId;
      c.title = "远程任务";
      c.updatedAtMs = nowEpochMs();
      c.messages = json::array({json{{"role", "system"}, {"content", kSystemPrompt}}});
      c.actor = std::move(fresh);
      c.remoteControlled = true;
      order_.push_back(sessionId);
      conversations_.emplace(sessionId, std::move(c));
      created = true;
    }
  }
  if (created) persist(sessionId);

  json reply;
  bool startTurnAfter = false;
  std::string turnRunId;
  bool endedWait = false;
  std::vector<std::string> attachmentIds;
  std::vector<Withdrawn> evicted;
  JournalRemovals journals(*this);
  // What the limit of conversations took out goes only with the write that left it out.
  auto settleEvictions = [&] {
    // evictLocked() has only withdrawn these conversations. A successful flush makes the removal
    // final and collects their attachment ids for release; a failed one puts them back, which
    // leaves both lists empty. It locks mutex_ itself, so callers must have released it.
    if (!evicted.empty()) {
      const bool written = flush();
      Gone gone;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (written) {
          for (const auto& w : evicted) gone.push_back({w.id, w.conversation.title, blank(w.conversation)});
          dropWithdrawnLocked(evicted, attachmentIds, journals);
        } else {
          putBackLocked(evicted);
        }
      }
      tellEvicted(gone, Bound::Count);
    }
    releaseAttachments(std::move(attachmentIds));
  };
  auto settleRefusedStart = [&](json refused) {
    // Reaches settleEvictions(), which locks the non-recursive mutex_; hence the unlock before
    // each call. For a session that already existed it just passes the reply through.
    if (created) {
      persist(sessionId);
      settleEvictions();
    }
    return refused;
  };
  // The session was found or created under mutex_, which has been released since, so it can be
  // gone by now and is looked up again.
  ChangeLock change = lockChange(sessionId);
  if (!change) return refusal(sessionId, lockRefusal(sessionId, "agent session was removed before command submission"));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = conversations_.find(sessionId);
    if (it == conversations_.end()) return refusal(sessionId, "agent session was removed before command submission");
    Conversation& c = it->second;
    // The effects below depend on the state the command met, such as which question it answered,
    // and the submit changes that state.
    const runtime::SessionSnapshot before = c.actor->snapshot();
    // Working copies: the conversation takes on the new values only after the start was accepted,
    // so a refused start leaves its workspace unchanged.
    std::string workspace = c.workspace;
    WorkspaceAccess access = c.access;
    // A payload that is not an object is read as an empty one, so its fields count as absent.
    const json& payload = command.payload.is_object() ? command.payload : json::object();

    // A refused start of a session this command created keeps the conversation; what it adds
    // still counts against the store's limit.
    auto refuseStart = [&](const std::string& error, const runtime::SessionSnapshot& shown) {
      runtime::AgentOperationResult result;
      result.error = error;
      result.snapshot = shown;
      if (created) evicted = evictLocked(sessionId, true);
      return operationJson(result);
    };

    // No one at the device was asked: what would need the room of one of its conversations is
    // refused, and nothing is journaled.
    if (command.type == AgentCommandType::start_run || command.type == AgentCommandType::append_user_input) {
      const std::string text = textOf(payload, command.type == AgentCommandType::start_run ? "objective" : "content");
      // Counted twice, as in send(), since the text goes into both the messages and the
      // transcript.
      if (!sizeVictimsLocked(sessionId, 2 * dumpLossy(json(text)).size()).empty()) {
        json refused = command.type == AgentCommandType::start_run
                           ? refuseStart(std::string(kRemoteSizeRefusedText), before)
                           : operationJson(refusalResult(sessionId, kRemoteSizeRefusedText, before));
        lock.unlock();
        return settleRefusedStart(std::move(refused));
      }
    }

    bool requirePlan = false;
    if (command.type == AgentCommandType::start_run) {
      const std::string asked = textOf(payload, "workspace");
      if (!asked.empty()) workspace = asked;
      // A named or kept workspace is worked in with write access unless the start asks for less.
      const auto askedAccess = payload.find("access");
      if (askedAccess == payload.end() || askedAccess->is_null())
        access = workspace.empty() ? WorkspaceAccess::NONE : WorkspaceAccess::WRITE;
      else if (askedAccess->is_string())
        access = runtime::parseWorkspaceAccess(askedAccess->get_ref<const std::string&>());
      else
        access = WorkspaceAccess::UNKNOWN;  // a level of another type is no level at all
      if (!workspace.empty() && !runtime::usesWorkspace(access)) {
        json refused = refuseStart("workspace access must be read or write", before);
        lock.unlock();
        return settleRefusedStart(std::move(refused));
      }
      // Without a workspace there is nothing to access, so whatever level was asked for becomes
      // NONE.
      if (workspace.empty()) access = WorkspaceAccess::NONE;
      if (workspaceAdmission_) {
        // Runs with mutex_ held, so the callback must not call back into anything here that locks
        // it.
        std::string admission = workspaceAdmission_(workspace, access);
        if (!admission.empty()) {
          json refused = refuseStart(admission, before);
          lock.unlock();
          return settleRefusedStart(std::move(refused));
        }
      }
      // Once set, the workspace and access are fixed for the session. Leaving out access means
      // WRITE, so a session kept with read access has to be started with read access named again.
      if (!c.workspace.empty() && (workspace != c.workspace || access != c.access)) {
        json refused = refuseStart("agent session cannot switch its admitted workspace contract", before);
        lock.unlock();
        return settleRefusedStart(std::move(refused));
      }
      // Checked before the run starts: a bad value must not leave a run with no turn.
      if (auto flag = payload.find("requirePlanApproval"); flag != payload.end()) {
        if (!flag->is_boolean()) {
          json refused = refuseStart("requirePlanApproval must be a boolean", before);
          lock.unlock();
          return settleRefusedStart(std::move(refused));
        }
        requirePlan = flag->get<bool>();
      }
    }

    // The journal write goes outside the mutex readers take; the change lock keeps `c` here.
    lock.unlock();
    runtime::AgentOperationResult result;
    try {
      result = c.actor->submit(command);
    } catch (const std::length_error&) {
      result = refusalResult(sessionId, kMessageTooLongText, c.actor->snapshot());
    } catch (const std::exception& e) {
      logLine(LogLevel::Error, "agent command of " + logQuote(sessionId) + " not journaled: " + describe(e));
      result = refusalResult(sessionId, storeWriteFailedText(describe(e)), c.actor->snapshot());
    }
    lock.lock();
    reply = operationJson(result);
    // A duplicate was already applied when it first arrived; going on would add its messages a
    // second time and launch another turn.
    if (!result.accepted || result.duplicate) {
      if (created) evicted = evictLocked(sessionId, true);
      lock.unlock();
      return settleRefusedStart(std::move(reply));
    }

    const std::int64_t now = nowEpochMs();
    switch (command.type) {
      case AgentCommandType::cancel_run: {
        c.stop.request_stop();
        if (cancelNotifier_) cancelNotifier_(result.snapshot.runId);
        // The default scope "turn" leaves the child tasks running; only "child_tasks" and "all"
        // cancel them in the scheduler.
        const std::string scope = textOf(payload, "scope", "turn");
        if (scope == "child_tasks" || scope == "all") scheduler_.cancelRun(sessionId, result.snapshot.runId, false);
        const std::size_t entries = c.transcript.size();
        endCancelledWaitLocked(c, result, before.state);
        endedWait = c.transcript.size() != entries;
        turnRunId = result.snapshot.runId;
        break;
      }
      case AgentCommandType::append_user_input:
      case AgentCommandType::resolve_approval: {
        const runtime::SessionSnapshot after = result.snapshot;
        // Input for a running or stopping run waits in the actor; the turn takes it at a safe point.
        if (command.type == AgentCommandType::append_user_input && before.state != RunState::WAITING_USER &&
            before.state != RunState::WAITING_TASKS) {
          // An interjection is for the turn now; queued input waits for its end.
          if (after.bufferedInterjections > before.bufferedInterjections) c.inputArrived.request_stop();
          // Nothing in the conversation has changed yet, so there is nothing to persist and no
          // turn to launch.
          return reply;
        }
        // Signals holders of the old stop source before it is replaced further down; after that
        // they could no longer be reached through c.stop.
        if (before.state == RunState::WAITING_TASKS) c.stop.request_stop();
        if (command.type == AgentCommandType::append_user_input) {
          const std::string content = textOf(payload, "content");
          if (before.state == RunState::WAITING_USER) {
            // The run was waiting inside a tool call, so the user's text goes back as that call's
            // result, matched by requestId, and not as a user message.
            c.messages.push_back(toolReply(textOf(payload, "requestId"), "quenmark_request_user_input",
                                           json{{"answer", content}}));
          } else {
            // Here the open call is wait_task, which the text does not answer. It is closed as
            // interrupted first, and the text follows as an ordinary user message.
            c.messages.push_back(toolReply(
                before.pendingTaskJoin.callId, "wait_task",
                json{{"interrupted", true}, {"joinId", before.pendingTaskJoin.joinId}, {"reason", "user_input"}}));
            c.messages.push_back(json{{"role", "user"}, {"content", content}});
          }
          c.transcript.push_back(json{{"role", "user"}, {"content", content}, {"atMs", now}});
        } else {
          const std::string decision = textOf(payload, "decision");
          // Only "revise" asks for another plan; any other decision clears the flag.
          c.requirePlanApproval = decision == "revise";
          c.messages.push_back(toolReply(textOf(payload, "approvalId"), "quenmark_submit_plan",
                                         json{{"comment", textOf(payload, "comment")}, {"decision", decision}}));
          if (decision == "cancel")
            c.transcript.push_back(json{{"role", "assistant"},
                                        {"content", "Execution was cancelled at the plan checkpoint."},
                                        {"failed", true},
                                        {"atMs", now}});
        }
        c.updatedAtMs = now;
        // Only a run the actor has put back to RUNNING gets a turn; a decision that ended it does
        // not.
        if (after.state == RunState::RUNNING) {
          if (modelService_.configured()) {
            c.stop = std::stop_source();
            startTurnAfter = true;
            turnRunId = after.runId;
          } else {
            // Resumed with no model to run it: the run ends here rather than staying RUNNING.
            failUnconfiguredLocked(c, command, after, reply);
          }
        }
        break;
      }
      case AgentCommandType::start_run: {
        const std::string objective = textOf(payload, "objective");
        c.stop = std::stop_source();
        c.updatedAtMs = now;
        // Unlike send(), each accepted start renames the conversation after its objective.
        c.title = titleFrom(objective);
        c.requirePlanApproval = requirePlan;
        c.workspace = workspace;
        c.access = access;
        c.messages.push_back(json{{"role", "user"}, {"content", objective}});
        c.transcript.push_back(json{{"role", "user"}, {"content", objective}, {"atMs", now}});
        if (modelService_.configured()) {
          startTurnAfter = true;
          turnRunId = result.snapshot.runId;
        } else {
          failUnconfiguredLocked(c, command, result.snapshot, reply);
        }
        break;
      }
    }
    if (command.type != AgentCommandType::cancel_run) evicted = evictLocked(sessionId, true);
  }
  change.release();  // a turn that cannot start fails its run, which takes the gate
  persist(sessionId);
  settleEvictions();
  if (endedWait) {
    // Flushed again because settleEvictions() writes only when something was evicted, and the
    // event must say whether the cancelled entry was saved.
    const bool saved = flush();
    emitChatEvent(sessionId, turnRunId, "error", json{{"content", kCancelledText}, {"saved", saved}, {"steps", json::array()}});
  }
  // Comes last, once the command's own changes have been handed to persist() and both locks are
  // free.
  if (startTurnAfter) launchTurn(sessionId, turnRunId);
  return reply;
}

// Needs mutex_ held. It ends the accepted run and then rewrites the reply, so the caller sees the
// failed state and not the RUNNING one from the submit.
void ChatService::failUnconfiguredLocked(Conversation& c, const runtime::AgentCommand& command,
                                         const runtime::SessionSnapshot& snapshot, json& reply) {
  runtime::RuntimeUpdate update;
  update.updateId = "model-unavailable-" + command.commandId;
  update.runId = snapshot.runId;
  update.turnId = snapshot.turnId;
  update.type = runtime::AgentEventType::run_failed;
  update.payload = json{{"code", "MODEL_NOT_CONFIGURED"}, {"error", "No model is configured on this Vodevuva"}};
  const runtime::AgentOperationResult failed = c.actor->recordRuntimeUpdate(update);
  if (!failed.accepted) throw std::runtime_error("cannot fail an unconfigured remote run: " + failed.error);
  reply["lastSequence"] = failed.lastSequence;
  reply["snapshot"] = failed.snapshot.toJson();
  // Open tool calls are closed before the assistant message is added, so their results come ahead
  // of it in the history.
  chat_detail::closeUnansweredToolCalls(c.messages);
  c.messages.push_back(json{{"role", "assistant"}, {"content", "No model is configured on this Vodevuva."}});
  c.transcript.push_back(json{{"role", "assistant"},
                              {"content", "设备尚未配置模型。"},
                              {"steps", json::array()},
                              {"failed", true},
                              {"atMs", nowEpochMs()}});
}

}  // namespace qm
