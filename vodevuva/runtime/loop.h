#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/agent_protocol.h"
#include "runtime/workspace_access.h"

namespace qm::runtime {

// One chat call: chat-completions messages and tools in, one assistant message out. A failed
// call throws, and so does a call whose stop token is stopped while it waits (promptly, not
// after the endpoint's time-out); shared clients must take concurrent calls.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual nlohmann::json chat(const nlohmann::json& messages, const nlohmann::json& tools,
                              std::stop_token stop) = 0;
};

// A wait on an event that a handler hands to its caller instead of holding its thread for it:
// the caller arms it, and answers with `answer` once the event came or the deadline passed.
struct EventWait {
  // Registers `fire` for the event; it is called once, from any thread, at once when the event
  // came already. Returns what takes the registration back, which the caller calls once, after
  // `answer`.
  std::function<std::function<void()>(std::function<void()> fire)> arm;
  std::chrono::steady_clock::time_point deadline;
  // The call's result as it stands; it does not block.
  std::function<nlohmann::json()> answer;
};

// One tool call with the context of the loop that made it. Copied by value wherever a layer
// keeps it; a copied stop token shares its stop state.
struct ToolInvocation {
  std::string callId;  // the model's tool-call id; also the call's idempotency key
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
  std::string sessionId;
  std::string runId;
  std::string taskId;
  std::string workspace;          // empty: none admitted
  WorkspaceAccess access = WorkspaceAccess::NONE;
  std::int32_t round = 0;         // 0: not issued by a loop
  std::int64_t deadlineEpochMs = 0;  // 0 or less: no deadline
  std::uint64_t resultBytes = 49152;
  std::uint64_t stdoutBytes = 98304;
  std::uint64_t stderrBytes = 98304;
  std::stop_token stopToken;
  // When the caller asked: a handler's own time limit counts from here, its wait for a thread
  // included.
  std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now();
  // Set by a caller that can answer later: a handler that would wait on an event fills it and
  // returns at once; what it returned then is not the call's result.
  EventWait* handedWait = nullptr;
};

// Lists tools for the model and runs one call. A failed call is reported inside the result
// text (an object with "error"), not by an exception. Shared hosts must take concurrent calls.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual nlohmann::json listTools() = 0;
  virtual std::string invoke(const std::string& name, const nlohmann::json& arguments) = 0;
  // By default only the name and arguments go on; hosts that need the context override this.
  virtual std::string invoke(const ToolInvocation& invocation);
};

// A tool as the model is offered it: {"type":"function","function":{name, description, parameters}}.
nlohmann::json functionTool(const std::string& name, const std::string& description,
                            const nlohmann::json& parameters);

// A progress notice of a running loop or task.
struct ProgressEvent {
  std::string taskId;
  std::string phase;
  std::string detail;
  std::int32_t depth = 0;
  std::string target;
  std::int64_t linesAdded = -1;    // -1: unknown
  std::int64_t linesRemoved = -1;  // -1: unknown
  std::string callId;
  std::string arguments;           // as the model sent them
  std::int64_t durationMs = -1;    // -1: not measured
  bool success = true;
  std::string errorCode;
  std::string errorMessage;        // what a failed call said, cut to kMaxStepErrorBytes
  // The exit code of a command that ran to its end (its call succeeded whatever the code).
  std::optional<std::int64_t> exitCode;
  // How an ended command ended other than by its own exit: "TIMEOUT" (its time limit) or
  // "KILLED" (stopped); or the signal that ended it (0: none).
  std::string ending;
  std::int64_t signal = 0;
};
// A failed step keeps this much of its error's text: enough to read, never a whole result.
inline constexpr std::size_t kMaxStepErrorBytes = 1024;

// The points of a loop at which the caller's safe-point hook runs.
enum class LoopSafePoint : std::int32_t {
  BeforeModelCall = 0,
};

struct LoopOptions {
  std::string systemPrompt;          // runLoop only; empty: kDefaultDeviceSystemPrompt
  std::int32_t maxRounds = 0;        // 0 or less: no limit
  std::int64_t timeoutMs = 1800000;  // 0 or less: no budget
  std::int32_t depth = 0;
  std::string taskId;
  std::string sessionId;
  std::string runId;
  std::string workspace;
  WorkspaceAccess access = WorkspaceAccess::NONE;
  std::uint64_t resultBytes = 49152;
  std::uint64_t stdoutBytes = 98304;
  std::uint64_t stderrBytes = 98304;
  bool allowUserInputTool = false;  // a lone "quenmark_request_user_input" call: WAITING_USER_INPUT
  bool allowPlanTool = false;       // a lone "quenmark_submit_plan" call: WAITING_PLAN_APPROVAL
  bool asyncWaitTool = false;       // a lone "wait_task" answered with the wait marker: WAITING_TASKS
  // May edit the message list, e.g. to add input that arrived while the loop ran.
  std::function<void(LoopSafePoint, nlohmann::json&)> safePointHook;
  // A returned text refuses the final answer and is shown to the model instead.
  std::function<std::optional<std::string>()> finalAnswerGate;
};

// How a loop ended. The numbers are the loop's historic status codes.
enum class LoopStatus : std::int32_t {
  FINAL_ANSWER = 0,
  WAITING_USER_INPUT = 1,
  WAITING_PLAN_APPROVAL = 2,
  WAITING_TASKS = 3,
  ROUND_LIMIT = 4,
  TIME_BUDGET = 5,
  STOPPED = 6,
  FAILED = 7,
};

struct LoopOutcome {
  LoopStatus status = LoopStatus::FAILED;
  std::string finalText;
  std::string error;
  std::int32_t rounds = 0;
  std::string controlCallId;
  nlohmann::json control = nlohmann::json::object();

  TaskState toTaskState() const;
};

extern const char* const kDefaultDeviceSystemPrompt;

using ProgressCallback = std::function<void(const ProgressEvent&)>;

// Runs a task from its text with a fresh system and user message.
LoopOutcome runLoop(ModelClient& model, ToolHost& tools, const std::string& task,
                    const LoopOptions& options, const ProgressCallback& progress,
                    std::stop_token stop);

// Works on the caller's message list; every message the loop appends stays in it on return.
LoopOutcome runLoopWithMessages(ModelClient& model, ToolHost& tools, nlohmann::json& messages,
                                const LoopOptions& options, const ProgressCallback& progress,
                                std::stop_token stop);

}  // namespace qm::runtime
