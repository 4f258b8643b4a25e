#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/loop.h"
#include "runtime/session_actor.h"
#include "scheduler/scheduler.h"

// The pieces of a chat turn that stand on their own; internal to the chat component.
namespace qm::chat_detail {

// Gives every tool call of an assistant message that has no reply right after it a cancelled
// reply, so a cut-short context is still one a model endpoint accepts.
void closeUnansweredToolCalls(nlohmann::json& messages);
bool hasToolCalls(const nlohmann::json& message);
// A string member, or the fallback when it is absent or of another type (or `object` is not an
// object): stored and received JSON is read without throwing.
std::string textOf(const nlohmann::json& object, const char* key, const std::string& fallback = "");

// The UI step and the journal event type of one progress notice.
nlohmann::json stepOf(const runtime::ProgressEvent& event);
runtime::AgentEventType stepEventType(const runtime::ProgressEvent& event);

// Journals one fact of the turn; throws when the actor does not accept it.
runtime::AgentOperationResult recordInternalEvent(runtime::SessionActor& actor, const std::string& runId,
                                                  runtime::AgentEventType type, nlohmann::json payload);
// The refusal of a final answer while child tasks are active; empty accepts it.
std::optional<std::string> gateFinalAnswer(const runtime::SessionActor& actor);
// Journals a child task's lifecycle phase; throws when the actor does not accept it.
void onChildTaskLifecycle(runtime::SessionActor& actor, const std::string& runId,
                          const runtime::TaskLifecycleEvent& event);
nlohmann::json wakeResult(const runtime::TaskScheduler::WaitResult& waited, const std::string& policy);

}  // namespace qm::chat_detail
