/*
 * Drives a conversation between a model and a set of tools until there is a final answer,
 * something outside has to be waited for, or a stop, a failure, the time budget or the round limit
 * ends it. runLoop builds the opening messages; runLoopWithMessages then repeats rounds in which
 * it checks the limits, calls the model under a ModelCallStop, and either hands the reply's tool
 * calls to ToolRound or settles a reply without any. ToolRound looks for control and wait calls
 * before it runs ordinary ones in order. The message list and one LoopOutcome are shared by these
 * steps, and the outcome's status tells the caller why the loop ended.
 */
#include "runtime/loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "foundation/json_parse.h"
#include "foundation/clock.h"
#include "foundation/json_text.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/thread_group.h"

namespace qm::runtime {

using nlohmann::json;

json functionTool(const std::string& name, const std::string& description, const json& parameters) {
  // Built member by member: initializer lists copy every value twice, which shows at thousands
  // of capabilities.
  json function = json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = parameters;
  json tool = json::object();
  tool["type"] = "function";
  // Moved, so the description and the parameter schema are copied once in all, when they enter the
  // inner object.
  tool["function"] = std::move(function);
  return tool;
}

// Used by runLoop when the options carry no system prompt. runLoopWithMessages does not add it, so
// its caller supplies any system message itself.
const char* const kDefaultDeviceSystemPrompt =
    "You are the on-device AI of this device. You are given a task delegated from the platform "
    "gateway.\n"
    "Work autonomously: use the available tools step by step until the task is done.\n"
    "Tool results are ground truth - never invent file names or data.\n"
    "When done, reply with a concise final answer (no tool call). Reply in the language of the "
    "task.\n";

// Passes on the name and arguments alone: the stop token, deadline, byte limits and ids of the
// invocation do not reach the two-argument form.
std::string ToolHost::invoke(const ToolInvocation& invocation) {
  return invoke(invocation.name, invocation.arguments);
}

// TaskState has no waiting value, so an outcome that waits for the user, a plan approval or child
// tasks counts as CANCELLED, just like a stop. The default branch takes the time budget and the
// round limit as well as plain failure.
TaskState LoopOutcome::toTaskState() const {
  switch (status) {
    case LoopStatus::FINAL_ANSWER:
      return TaskState::SUCCEEDED;
    case LoopStatus::WAITING_USER_INPUT:
    case LoopStatus::WAITING_PLAN_APPROVAL:
    case LoopStatus::WAITING_TASKS:
    case LoopStatus::STOPPED:
      return TaskState::CANCELLED;
    default:
      return TaskState::FAILED;
  }
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The stop of one model call: the loop's own stop, or the end of the time the turn has left. An
// endpoint that sends a byte now and then resets every idle time-out below; this does not.
class ModelCallStop {
 public:
  // If the outer token is already stopped, the callback runs at once inside this constructor, so
  // source_ has to exist before forward_.
  ModelCallStop(const std::stop_token& outer, std::optional<SteadyClock::time_point> deadline)
      : forward_(outer, [this] { source_.request_stop(); }) {
    // Without a deadline no thread is started, and only the outer stop can end the call.
    if (!deadline) return;
    watcher_.start("model-deadline", [this, at = *deadline] {
      std::unique_lock<std::mutex> lock(mutex_);
      // A true result means the destructor set done_ before the deadline. Otherwise expired_ is
      // set before the stop is requested, so code that reacts to the stop already finds the
      // reason.
      if (wake_.wait_until(lock, at, [this] { return done_; })) return;
      expired_.store(true);
      source_.request_stop();
    });
  }
  // Setting done_ under the mutex keeps the watcher from missing it between its check and its
  // sleep. The join then ensures that the thread is gone before the members it uses are destroyed.
  ~ModelCallStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    watcher_.joinAll();
  }
  // The callback and the watcher thread both hold this object's address, so it must not be copied
  // or moved.
  ModelCallStop(const ModelCallStop&) = delete;
  ModelCallStop& operator=(const ModelCallStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool expired() const { return expired_.load(); }

 private:
  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared after source_ and so destroyed before it. The destructor of a stop_callback waits for
  // a callback running on another thread, so that callback cannot touch a dead source_.
  std::stop_callback<std::function<void()>> forward_;
  ThreadGroup watcher_{1};
};

// The first two names are special only while their option allows them, and wait_task only with
// asyncWaitTool; otherwise such a call goes to the ToolHost like any other.
constexpr const char* kUserInputTool = "quenmark_request_user_input";
constexpr const char* kPlanTool = "quenmark_submit_plan";
constexpr const char* kWaitTool = "wait_task";

json textMessage(const std::string& role, const std::string& text) {
  return json{{"role", role}, {"content", text}};
}

// The tool_call_id is what ties an answer to the model's call, so it must be the id exactly as it
// was read.
json toolMessage(const std::string& callId, const std::string& name, const std::string& content) {
  return json{{"role", "tool"}, {"tool_call_id", callId}, {"name", name}, {"content", content}};
}

void emit(const ProgressCallback& progress, const LoopOptions& options, const char* phase,
          std::string detail) {
  // Returns before the event is built, so a caller without a callback pays nothing for it beyond
  // the detail text.
  if (!progress) return;
  ProgressEvent event;
  event.taskId = options.taskId;
  event.depth = options.depth;
  event.phase = phase;
  event.detail = std::move(detail);
  progress(event);
}

// One tool call as the model sent it. Calls of the wrong shape are read as far as they go and
// carry a problem, so the model is told instead of the turn ending.
struct ToolCall {
  std::string id;
  std::string name;
  std::string argumentsText = "{}";
  // Empty for a usable call, otherwise the first problem found. A call with a problem is not
  // handed to a tool.
  std::string problem;
  bool badId = false;
  // Tells that argumentsText was dumped from a value that was not a string. Such a dump can be
  // valid JSON, so parsing it again would not reveal the mistake.
  bool badArguments = false;
};

ToolCall readCall(const json& call) {
  ToolCall out;
  // Keeps the first note only, so later checks can go on reading without replacing the original
  // cause.
  auto note = [&out](std::string text) {
    if (out.problem.empty()) out.problem = std::move(text);
  };
  if (!call.is_object()) {
    note("tool call is not an object");
    return out;
  }
  if (auto id = call.find("id"); id != call.end()) {
    if (id->is_string()) {
      out.id = id->get<std::string>();
    } else {
      out.badId = true;
      note("tool call \"id\" must be a string");
    }
  }
  auto fn = call.find("function");
  if (fn == call.end()) return out;
  if (!fn->is_object()) {
    note("tool call \"function\" must be an object");
    return out;
  }
  if (auto name = fn->find("name"); name != fn->end()) {
    if (name->is_string())
      out.name = name->get<std::string>();
    else
      note("tool call \"function\".\"name\" must be a string");
  }
  if (auto args = fn->find("arguments"); args != fn->end()) {
    if (args->is_string()) {
      out.argumentsText = args->get<std::string>();
      // Running a tool on an empty object in place of arguments it could not read would act
      // on a call the model never made; the model sees the error and can send it again.
      if (!out.argumentsText.empty()) {
        // Valid JSON is not enough: "[1]" parses but is no object and is noted. Empty text is let
        // through above and counts as no arguments.
        json parsed = parseJsonOrDiscarded(out.argumentsText);
        if (parsed.is_discarded() || !parsed.is_object())
          note("tool call \"function\".\"arguments\" is not the JSON text of an object");
      }
    } else {
      // The dumped text is kept so that the progress event can still show what the model sent.
      out.argumentsText = dumpLossy(*args);
      out.badArguments = true;
      note("tool call \"function\".\"arguments\" must be a string holding JSON text");
    }
  }
  return out;
}

std::string toolError(const char* code, const std::string& message) {
  return dumpLossy(json{{"error", {{"code", code}, {"message", message}}}});
}

// The arguments object of a call; text that does not parse to an object gives an empty one.
json argumentsOf(const std::string& text) {
  if (text.empty()) return json::object();
  // Text that fails here was already noted as a problem by readCall, so the empty object in its
  // place only feeds a progress event and is not passed to a tool.
  json value = parseJsonOrDiscarded(text);
  if (value.is_discarded() || !value.is_object()) return json::object();
  return value;
}

// Makes a short label: the last part of "path", else the first word of "command". "src/a.cpp"
// gives "a.cpp" and " git status" gives "git". A path that ends in a slash has an empty last part
// and falls through to the command.
std::string progressTarget(const json& arguments) {
  if (!arguments.is_object()) return {};
  if (auto path = arguments.find("path"); path != arguments.end() && path->is_string()) {
    const std::string& p = path->get_ref<const std::string&>();
    auto slash = p.find_last_of("/\\");
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!last.empty()) return last;
  }
  if (auto command = arguments.find("command");
      command != arguments.end() && command->is_string()) {
    const std::string& c = command->get_ref<const std::string&>();
    auto begin = c.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    auto end = c.find_first_of(" \t", begin);
    return c.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  return {};
}

// Outcome facts of a tool result for its progress event; the text itself is never changed.
void readResultFacts(const std::string& text, ProgressEvent& event) {
  json value = parseJsonOrDiscarded(text);
  if (value.is_discarded() || !value.is_object()) return;
  try {
    // The figures are taken from "data" when it is an object and from the top level when there is
    // none. A "data" of another type switches them off, but the error below is still read.
    const json* source = &value;
    bool counts = true;
    if (auto data = value.find("data"); data != value.end()) {
      if (data->is_object())
        source = &*data;
      else
        counts = false;
    }
    if (counts) {
      auto added = source->find("linesAdded");
      if (added != source->end() && added->is_number_integer()) {
        event.linesAdded = added->get<std::int64_t>();
        event.linesRemoved = source->value("linesRemoved", std::int64_t{0});
      }
    }
    if (counts) {
      // A command's result: its exit code once it ended (-1 while it runs or when it never started).
      auto code = source->find("exitCode");
      auto state = source->find("state");
      if (code != source->end() && code->is_number_integer() && state != source->end() && state->is_string() &&
          state->get_ref<const std::string&>() != "RUNNING" && code->get<std::int64_t>() != -1) {
        event.exitCode = code->get<std::int64_t>();
        const std::string& ended = state->get_ref<const std::string&>();
        // Only these two endings are named in the event; for other states the exit code has to
        // speak for itself.
        if (ended == "TIMEOUT" || ended == "KILLED") event.ending = ended;
        // Only 1 to 127 is taken as a signal number, so 0 and 128 are dropped.
        auto signal = source->find("signal");
        if (signal != source->end() && signal->is_number_integer() && signal->get<std::int64_t>() > 0 &&
            signal->get<std::int64_t>() < 128)
          event.signal = signal->get<std::int64_t>();
      }
    }
    if (auto error = value.find("error"); error != value.end()) {
      // The mere presence of "error" marks the step as failed, whatever its type, even null.
      event.success = false;
      // The text says what went wrong where a code alone does not: a handler's refusal is a
      // message, a refusal of the loop's own an object with one.
      const json* said = &*error;
      if (error->is_object()) {
        auto message = error->find("message");
        said = message == error->end() ? nullptr : &*message;
      }
      // Set before the code is read: a code that is not a string throws, and the message is then
      // already in the event.
      if (said && said->is_string()) event.errorMessage = cutWithMarker(said->get<std::string>(), kMaxStepErrorBytes);
      if (error->is_object() && error->contains("code"))
        event.errorCode = error->at("code").get<std::string>();
      else
        event.errorCode = "EXECUTION_FAILED";
    }
  } catch (const json::exception&) {
    // A member of the wrong type ends the reading; what was read so far is reported.
  }
}

ToolInvocation invocationFor(const LoopOptions& options, const std::stop_token& stop,
                             std::int32_t round, const std::string& callId,
                             const std::string& name, json arguments, std::int64_t deadline) {
  ToolInvocation call;
  call.callId = callId;
  call.name = name;
  call.arguments = std::move(arguments);
  call.sessionId = options.sessionId;
  call.runId = options.runId;
  call.taskId = options.taskId;
  call.workspace = options.workspace;
  call.access = options.access;
  call.round = round;
  // An absolute time in epoch milliseconds, where 0 means that the run has no time budget.
  call.deadlineEpochMs = deadline;
  call.resultBytes = options.resultBytes;
  call.stdoutBytes = options.stdoutBytes;
  call.stderrBytes = options.stderrBytes;
  call.stopToken = stop;
  return call;
}

std::string roundLimitText(std::int32_t maxRounds) {
  return "任务在达到最大轮数（" + std::to_string(maxRounds) + "）后仍未完成，已中止。";
}

std::string timeBudgetText(std::int64_t timeoutMs) {
  // Integer division rounds down, so 150000 ms is reported as 2 minutes.
  return "任务超过时间预算（约 " + std::to_string(timeoutMs / 60000) + " 分钟）仍未完成，已中止。";
}

// Continue asks for another model call; Return means that the outcome has been filled in and the
// loop must hand it back.
enum class RoundEnd { Continue, Return };

// Runs the loop's part of one reply that carries tool calls.
class ToolRound {
 public:
  // Keeps references, so the object must not outlive the round it was made for. The stop is the
  // loop's own, not that of the model call, so tools learn of the time budget through the deadline
  // alone.
  ToolRound(ToolHost& tools, json& messages, const LoopOptions& options,
            const ProgressCallback& progress, const std::stop_token& stop, std::int32_t round,
            std::int64_t deadline, LoopOutcome& out)
      : tools_(tools),
        messages_(messages),
        options_(options),
        progress_(progress),
        stop_(stop),
        round_(round),
        deadline_(deadline),
        out_(out) {}

  RoundEnd run(const json& rawCalls) {
    std::vector<ToolCall> calls;
    calls.reserve(rawCalls.size());
    for (const auto& raw : rawCalls) calls.push_back(readCall(raw));
    // Control and wait calls are looked for before anything runs, so a reply that mixes them with
    // other calls is refused without any of its tools having acted.
    if (auto end = controlCall(calls)) return *end;
    if (auto end = asyncWait(calls)) return *end;
    return ordinaryCalls(calls);
  }

 private:
  // Returns a filled optional, so the callers can pass the result straight on as "handled, and the
  // loop ends".
  std::optional<RoundEnd> fail(const char* text) {
    out_.status = LoopStatus::FAILED;
    out_.error = text;
    return RoundEnd::Return;
  }

  std::optional<RoundEnd> controlCall(const std::vector<ToolCall>& calls) {
    for (const auto& call : calls) {
      std::optional<LoopStatus> kind;
      if (options_.allowUserInputTool && call.name == kUserInputTool)
        kind = LoopStatus::WAITING_USER_INPUT;
      else if (options_.allowPlanTool && call.name == kPlanTool)
        kind = LoopStatus::WAITING_PLAN_APPROVAL;
      if (!kind) continue;
      // The loop would return to wait for an answer, which would leave the calls beside this one
      // without a result.
      if (calls.size() > 1)
        return fail("an interactive control tool must be the only tool call in its model turn");
      // Set ahead of the checks: if the id or the arguments prove unusable, fail replaces the
      // status with FAILED, while controlCallId stays.
      out_.status = *kind;
      out_.controlCallId = call.id;
      if (call.id.empty() || call.badId) return fail("interactive control tool call has no id");
      // Arguments that did not come as a string are treated as unparsable, even where their dumped
      // text would parse.
      json parsed = call.badArguments ? json(json::value_t::discarded)
                                      : parseJsonOrDiscarded(call.argumentsText);
      if (parsed.is_discarded())
        return fail("interactive control tool arguments are not valid JSON");
      if (parsed.is_object()) out_.control = std::move(parsed);
      return RoundEnd::Return;
    }
    return std::nullopt;
  }

  std::optional<RoundEnd> asyncWait(const std::vector<ToolCall>& calls) {
    if (!options_.asyncWaitTool) return std::nullopt;
    for (const auto& call : calls) {
      if (call.name != kWaitTool) continue;
      if (calls.size() > 1) return fail("wait_task must be the only tool call in its model turn");
      out_.controlCallId = call.id;
      if (call.id.empty() || call.badId) return fail("wait_task call has no id");
      // With a usable id the mistake can be answered, so the model is told and may try again.
      // Without an id there is nothing to address an answer to, and the run fails above.
      if (!call.problem.empty()) {
        messages_.push_back(toolMessage(call.id, kWaitTool, toolError("INVALID_TOOL_CALL", call.problem)));
        return RoundEnd::Continue;
      }
      emit(progress_, options_, "waiting", "waiting for child tasks");
      std::string result = tools_.invoke(invocationFor(options_, stop_, round_, call.id, kWaitTool,
                                                       argumentsOf(call.argumentsText), deadline_));
      json value = parseJsonOrDiscarded(result);
      // Text that is not JSON gives a discarded value, which is not an object, so such a result is
      // passed to the model below like a normal answer.
      if (value.is_object()) {
        auto marker = value.find("_runtimeControl");
        if (marker != value.end() && marker->is_string() &&
            marker->get_ref<const std::string&>() == "WAITING_TASKS") {
          // The marker is meant for this loop only and is taken out, so that control holds just
          // the tool's own data. No tool message is added on this path: the call named by
          // controlCallId is still unanswered in the list when the loop returns.
          value.erase(marker);
          out_.status = LoopStatus::WAITING_TASKS;
          out_.control = std::move(value);
          return RoundEnd::Return;
        }
      }
      messages_.push_back(toolMessage(call.id, kWaitTool, result));
      return RoundEnd::Continue;
    }
    return std::nullopt;
  }

  RoundEnd ordinaryCalls(const std::vector<ToolCall>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Checked before each call; a tool that is already running has only its token to go by. If
      // the stop comes during the first of three calls, that call still gets its real result, and
      // the other two are answered as CANCELLED.
      if (stop_.stop_requested()) {
        // Strict endpoints refuse a list whose tool calls are not all answered.
        for (std::size_t j = i; j < calls.size(); ++j)
          messages_.push_back(toolMessage(
              calls[j].id, calls[j].name,
              toolError("CANCELLED", "tool call was not run because the run was stopped")));
        out_.status = LoopStatus::STOPPED;
        return RoundEnd::Return;
      }
      const ToolCall& call = calls[i];
      json arguments = argumentsOf(call.argumentsText);
      // One event serves both reports: the target, call id and arguments filled in here are still
      // in it when the phase becomes tool_done.
      ProgressEvent event;
      event.taskId = options_.taskId;
      event.depth = options_.depth;
      event.detail = call.name;
      // Has to be read before the arguments are moved into the invocation below.
      event.target = progressTarget(arguments);
      event.callId = call.id;
      event.arguments = call.argumentsText;
      if (progress_) {
        event.phase = "tool";
        progress_(event);
      }
      // The steady clock does not follow changes of the system time, so the duration cannot come
      // out negative.
      auto started = SteadyClock::now();
      // A call with a problem skips the tool, and the error text takes the place of the result, so
      // it is reported and answered along the same path.
      std::string result =
          call.problem.empty()
              ? tools_.invoke(invocationFor(options_, stop_, round_, call.id, call.name,
                                            std::move(arguments), deadline_))
              : toolError("INVALID_TOOL_CALL", call.problem);
      auto elapsed = SteadyClock::now() - started;
      if (progress_) {
        event.phase = "tool_done";
        event.durationMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        readResultFacts(result, event);
        progress_(event);
      }
      // The model gets the result text as the tool returned it; only the progress event holds the
      // extracted facts.
      messages_.push_back(toolMessage(call.id, call.name, result));
    }
    return RoundEnd::Continue;
  }

  ToolHost& tools_;
  json& messages_;
  const LoopOptions& options_;
  const ProgressCallback& progress_;
  const std::stop_token& stop_;
  std::int32_t round_;
  std::int64_t deadline_;
  LoopOutcome& out_;
};

}  // namespace

LoopOutcome runLoop(ModelClient& model, ToolHost& tools, const std::string& task,
                    const LoopOptions& options, const ProgressCallback& progress,
                    std::stop_token stop) {
  // The list is local, so the transcript is gone when this returns. A caller that wants to keep or
  // resume it uses runLoopWithMessages with a list of its own.
  json messages = json::array();
  messages.push_back(textMessage(
      "system", options.systemPrompt.empty() ? kDefaultDeviceSystemPrompt : options.systemPrompt));
  messages.push_back(textMessage("user", task));
  return runLoopWithMessages(model, tools, messages, options, progress, std::move(stop));
}

LoopOutcome runLoopWithMessages(ModelClient& model, ToolHost& tools, json& messages,
                                const LoopOptions& options, const ProgressCallback& progress,
                                std::stop_token stop) {
  LoopOutcome out;
  // A timeout of zero or less means no time limit.
  const bool budget = options.timeoutMs > 0;
  // The clocks count in nanoseconds: a budget past a century would overflow them, and is
  // no different from a century in practice.
  constexpr std::int64_t kLongestBudgetMs = 100LL * 366 * 24 * 3600 * 1000;
  // The loop measures itself on the steady clock, while tools receive wall-clock epoch
  // milliseconds, so the budget is turned into two separate deadlines.
  const auto deadline =
      SteadyClock::now() +
      std::chrono::milliseconds(budget ? std::min(options.timeoutMs, kLongestBudgetMs) : 0);
  std::int64_t deadlineEpochMs = 0;
  if (budget) {
    const std::int64_t nowMs = nowEpochMs();
    // The comparison subtracts from the maximum, because adding first could overflow. A budget too
    // large for the sum is held at the largest value.
    deadlineEpochMs = options.timeoutMs > std::numeric_limits<std::int64_t>::max() - nowMs
                          ? std::numeric_limits<std::int64_t>::max()
                          : nowMs + options.timeoutMs;
  }

  // r is the round about to start, so an end before the model call reports r - 1: a stop ahead of
  // the first call gives 0 rounds.
  for (std::int32_t r = 1;;) {
    if (stop.stop_requested()) {
      out.status = LoopStatus::STOPPED;
      out.rounds = r - 1;
      return out;
    }
    if (budget && SteadyClock::now() >= deadline) {
      out.status = LoopStatus::TIME_BUDGET;
      out.rounds = r - 1;
      out.error = timeBudgetText(options.timeoutMs);
      return out;
    }
    if (options.safePointHook) {
      // An exception from the hook ends the run as FAILED and does not leave this function; the
      // round is not counted, since the model was not called.
      try {
        options.safePointHook(LoopSafePoint::BeforeModelCall, messages);
      } catch (const std::exception& e) {
        out.status = LoopStatus::FAILED;
        out.rounds = r - 1;
        out.error = describe(e, "runtime safe point failed");
        return out;
      } catch (...) {
        out.status = LoopStatus::FAILED;
        out.rounds = r - 1;
        out.error = "runtime safe point failed";
        return out;
      }
    }
    // The hook may have taken a while, so the stop is looked at again before a model call is
    // spent.
    if (stop.stop_requested()) {
      out.status = LoopStatus::STOPPED;
      out.rounds = r - 1;
      return out;
    }
    // From here on the round counts, even if the model call fails.
    out.rounds = r;
    emit(progress, options, "thinking", "round " + std::to_string(r));

    // Declared outside the block so that it outlives callStop, whose watcher thread is joined at
    // the closing brace, before any tool runs.
    json reply;
    {
      // The budget bounds the model call too.
      ModelCallStop callStop(stop, budget ? std::optional<SteadyClock::time_point>(deadline) : std::nullopt);
      // The loop's own stop is asked about first, so when it coincides with the deadline the
      // outcome is STOPPED, not TIME_BUDGET.
      auto cutShort = [&](const std::string& error) {
        // A call cut short by the stop is the stop, not a failure of the model.
        if (stop.stop_requested()) {
          out.status = LoopStatus::STOPPED;
        } else if (callStop.expired()) {
          out.status = LoopStatus::TIME_BUDGET;
          out.error = timeBudgetText(options.timeoutMs);
        } else {
          out.status = LoopStatus::FAILED;
          out.error = error;
        }
        return out;
      };
      try {
        // Asked for in every round, so the tools on offer may change between rounds. An exception
        // from it is handled like one from the model call.
        json offered = tools.listTools();
        reply = model.chat(messages, offered, callStop.token());
      } catch (const std::exception& e) {
        return cutShort(describe(e, "model call failed"));
      } catch (...) {
        return cutShort("model call failed");
      }
    }

    // Points into reply, which therefore must not be moved while the calls are in use; that is why
    // the list below gets a copy. An empty array counts as no calls.
    const json* calls = nullptr;
    if (reply.is_object()) {
      auto it = reply.find("tool_calls");
      if (it != reply.end() && it->is_array() && !it->empty()) calls = &*it;
    }
    if (calls) {
      // The message with the calls has to stand before the tool answers that ToolRound appends.
      messages.push_back(reply);
      ToolRound round(tools, messages, options, progress, stop, r, deadlineEpochMs, out);
      if (round.run(*calls) == RoundEnd::Return) return out;
    } else {
      std::optional<std::string> refusal;
      if (options.finalAnswerGate) refusal = options.finalAnswerGate();
      if (refusal) {
        // The refused reply itself is not added: the next model call sees the refusal as a user
        // message and gets another round, if the limits allow one.
        messages.push_back(textMessage("user", "[Vodevuva runtime control]\n" + *refusal));
      } else {
        if (reply.is_object()) {
          auto content = reply.find("content");
          // Taken before the reply is moved into the list. Content that is missing or not a string
          // leaves finalText as it was.
          if (content != reply.end() && content->is_string()) out.finalText = content->get<std::string>();
        }
        messages.push_back(std::move(reply));
        out.status = LoopStatus::FINAL_ANSWER;
        return out;
      }
    }

    ++r;
    // Checked after the increment: with a limit of 3, the third round leaves r at 4 and the loop
    // ends with rounds still 3. A limit of zero or less means none.
    if (options.maxRounds > 0 && options.maxRounds < r) {
      out.status = LoopStatus::ROUND_LIMIT;
      out.error = roundLimitText(options.maxRounds);
      return out;
    }
  }
}

}  // namespace qm::runtime
