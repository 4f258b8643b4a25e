/*
 * Turns JSON tool arguments into child processes that run inside a workspace, and answers with
 * JSON describing their state. A run is checked step by step into a ProcessOptions, handed to the
 * TerminalService, and then either left in the background or waited on for a limited hand-off
 * period. After that the command id is the only link: reading, waiting and killing look the
 * command up in the service by that id and an owner. The owner is the task id on the invocation
 * route and empty on the plain route, so it has to be passed the same way on every call. Refusals
 * come back as error JSON, while arguments of a wrong JSON type can still raise the library's type
 * error.
 */
#include "workspace/capabilities_terminal.h"
#include "platform/shortage.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stop_token>
#include <utility>

#include "capability/sandbox.h"
#include "foundation/clock.h"
#include "foundation/text.h"
#include "platform/confined_fs.h"
#include "platform/confined_world.h"
#include "runtime/loop.h"
#include "workspace/workspace.h"

#include "workspace/error_json.h"

namespace qm {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kDefaultTimeoutMs = 120000;
// Bounds for a caller's timeoutMs, applied by clamping and not by refusal: 50 becomes 1000 and
// 900000 becomes 600000. A task's deadline is applied afterwards and may go below this minimum.
constexpr std::int64_t kMinTimeoutMs = 1000;
constexpr std::int64_t kMaxTimeoutMs = 600000;
// 98304 bytes, used unless the invocation brings an output budget of its own.
constexpr std::uint64_t kDefaultOutputCap = 0x18000;
// How long a foreground run is waited on before it is handed back still running. This is separate
// from the command's own timeout, which goes on counting in the service.
constexpr int kDefaultHandoffMs = 20000;
constexpr std::int64_t kDefaultWaitMs = 60000;
constexpr std::int64_t kMinWaitMs = 100;
constexpr std::int64_t kMaxWaitMs = 600000;
// The only variables of ours a command sees; TEMP and TMP are honoured by some tools too.
constexpr const char* kAllowed[] = {"PATH",   "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL",
                                    "LC_CTYPE", "TZ", "TMPDIR", "TERM", "TEMP", "TMP"};
// Looked for anywhere inside the uppercased name, so each entry must itself be uppercase to match
// at all.
constexpr const char* kCredentialWords[] = {"TOKEN", "SECRET", "PASSWORD", "APIKEY", "API_KEY"};
// A child given no variables at all would inherit all of ours.
constexpr const char* kFallbackPath = "/usr/bin:/bin";

const char* const kHandBackNote =
    "Still running and handed back as a background command. It has already started - do NOT run it again. "
    "Read its output with command_output, or wait_command, or stop it with kill_command.";

// Shared by the registered handlers. The lookup and the service are borrowed references, while the
// resolver is held by value and lives as long as the context.
struct Context {
  const WorkspaceLookup& workspaces;
  ResolveExistingPath resolveExisting;
  TerminalService& terminals;
};

// An integer argument brought into [lo, hi]. Huge or fractional numbers saturate instead of
// wrapping; a boolean reads as 0 or 1; any other type raises the library's type error.
std::int64_t readClamped(const json& args, const char* key, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) {
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  const json& value = *it;
  if (value.is_boolean()) return std::clamp<std::int64_t>(value.get<bool>() ? 1 : 0, lo, hi);
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // up at lo.
    if (!(d > static_cast<double>(lo))) return lo;
    // Must come before the cast. With hi at the int64 maximum, the conversion to double rounds up
    // to 2^63, and casting a double that large would be undefined. In-range fractions are cut
    // towards zero: 1500.9 gives 1500.
    if (d >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(d);
  }
  // Compared as unsigned first, because a value above the int64 maximum would turn negative in the
  // cast and come out as lo. This relies on hi not being negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u >= static_cast<std::uint64_t>(hi)) return hi;
    return std::max(lo, static_cast<std::int64_t>(u));
  }
  // Left for signed integers, and for strings, nulls, arrays and objects, on which get raises the
  // type error.
  return std::clamp(value.get<std::int64_t>(), lo, hi);
}

const char* const kNulInEnv = "env 的变量名和值不能包含 NUL 字符";
const char* const kNulInCommandId = "commandId 不能包含 NUL 字符";

// Refuses what the system would cut at a NUL; empty when none holds one.
std::string nulRefusal(const json& args) {
  // A missing key reads as an empty string and passes. A key that is present but not a string
  // raises the type error here, before anything is started.
  if (pf::hasNul(args.value("workspace", std::string()))) return kNulInWorkspace;
  if (pf::hasNul(args.value("cwd", std::string()))) return "cwd 不能包含 NUL 字符";
  if (pf::hasNul(args.value("command", std::string()))) return "command 不能包含 NUL 字符";
  auto argsIt = args.find("args");
  if (argsIt != args.end() && argsIt->is_array()) {
    for (const json& item : *argsIt) {
      // Items that are not strings are passed over, which matches buildProcessOptions: it drops
      // them from argv as well.
      if (item.is_string() && pf::hasNul(item.get_ref<const std::string&>())) return "args 不能包含 NUL 字符";
    }
  }
  auto envIt = args.find("env");
  if (envIt != args.end() && envIt->is_object()) {
    for (const auto& [name, value] : envIt->items()) {
      if (pf::hasNul(name) || (value.is_string() && pf::hasNul(value.get_ref<const std::string&>()))) return kNulInEnv;
    }
  }
  return "";
}

// Builds the child's environment in two layers: our allowlisted variables first, then the caller's
// extras, which may overwrite them. Extras need not be on the allowlist; they are dropped only for
// an empty name, a value that is not a string, or a credential word in the name. A caller's PATH
// therefore replaces ours.
std::map<std::string, std::string> allowlistedEnv(const json* extra) {
  std::map<std::string, std::string> env;
  for (const char* name : kAllowed) {
    // An unset variable is left out, while one set to an empty value is copied as empty.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (extra && extra->is_object()) {
    for (const auto& [name, value] : extra->items()) {
      if (name.empty() || !value.is_string()) continue;
      std::string upper = name;
      for (char& c : upper) {
        // Uppercases ASCII letters only, independent of the locale. For example, my_Token becomes
        // MY_TOKEN, contains TOKEN and is dropped; the original spelling is kept for names that
        // pass.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      bool credential = false;
      for (const char* word : kCredentialWords) {
        if (upper.find(word) != std::string::npos) credential = true;
      }
      if (!credential) env[name] = value.get<std::string>();
    }
  }
  // Applies only when nothing at all was collected. With just LANG set, the map stays as it is and
  // no PATH is added.
  if (env.empty()) env["PATH"] = kFallbackPath;
  return env;
}

// Reads the variable anew on each call. Text without a leading number parses as 0 and gives the
// default, "5000x" gives 5000, and huge values saturate at INT_MAX, which keeps the cast to int in
// range.
int handoffMs() {
  const char* text = std::getenv("QM_SYNC_HANDOFF_MS");
  if (!text) return kDefaultHandoffMs;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value < 1) return kDefaultHandoffMs;
  return static_cast<int>(std::min<long long>(value, INT_MAX));
}

// Returns an empty string on success and the refusal text otherwise. The options are filled in as
// the checks pass, so after a refusal they may be half built and must not be used. The timeout and
// display are set only at the very end.
std::string buildProcessOptions(const Context& ctx, const json& args, ProcessOptions& options, std::string& display) {
  if (std::string refusal = nulRefusal(args); !refusal.empty()) return refusal;
  const std::string workspaceId = args.value("workspace", std::string());
  const std::optional<Workspace> workspace = ctx.workspaces.find(workspaceId);
  if (!workspace) {
    // The resolver is asked only for its wording, since it can tell an unknown id from an empty
    // registry. The text below is the fallback when it gives none.
    const WorkspacePathResult unknown = ctx.resolveExisting(workspaceId, "");
    if (!unknown.error.empty()) return unknown.error;
    return "未知的 workspace：" + (workspaceId.empty() ? std::string("(未提供)") : workspaceId);
  }
  // Checked before cwd is resolved, so a workspace without execute permission is refused whatever
  // path was asked for.
  const std::string denied = ctx.workspaces.checkPermission(*workspace, WorkspacePermission::EXECUTE);
  if (!denied.empty()) return denied;

  const WorkspacePathResult cwd = ctx.resolveExisting(workspaceId, args.value("cwd", std::string()));
  if (!cwd.ok) return cwd.error.empty() ? std::string("工作区根目录不可用") : cwd.error;

  const std::string command = pf::trim(args.value("command", std::string()));
  auto argsIt = args.find("args");
  if (argsIt != args.end() && argsIt->is_array()) {
    for (const json& item : *argsIt) {
      if (item.is_string()) options.args.push_back(item.get<std::string>());
    }
  }
  // Tested after the filtering above, so an args array holding only non-strings counts as missing.
  // The use of front() for the display further down depends on this check.
  if (command.empty() && options.args.empty()) return "必须提供 command 或 args";
  options.command = command;
  options.cwd = cwd.path;
  // Entered through a descriptor opened beneath the workspace: a link swapped in after the
  // check above cannot start the command elsewhere.
  // Only the root the registry opened and checked is entered, never one found again by name.
  if (!cwd.rootDir) return "工作区根目录不可用";
  int openError = 0;
  const pf::ConfinedRoot confined(cwd.rootDir);
  const int dir = confined.openDirectoryHandle(cwd.relative, &openError);
  if (dir < 0) {
    // Running short of system resources is told apart from a bad path, so the caller does not take
    // a temporary condition for a wrong cwd.
    if (pf::shortOf(openError)) return pf::shortageText(openError);
    if (openError == EXDEV) return "路径逃逸出工作区，已拒绝。";
    return "无法进入工作目录：" + pf::toUtf8Lossy(cwd.path.string()) + " (" + std::strerror(openError) + ")";
  }
  // Takes ownership of the raw descriptor, which closes when the last copy of the options lets go
  // of it. A return added between the successful open and this line would leak it.
  options.cwdDir = std::make_shared<const pf::fdio::UniqueFd>(dir);

  const SandboxProfile profile = parseSandboxProfile(args.value("sandbox", std::string("OFF")));
  if (profile != SandboxProfile::OFF) {
    const SandboxSupport support = sandboxSupport();
    // Refuses here only when neither kind of confinement is available. With just one of them the
    // run goes on to the service, which receives the resolved sandbox in the options.
    if (!support.filesystem && !support.network) return "本设备无法强制沙箱：" + support.why;
  }
  // Shown by the descriptor the registry verified, never by what the name points to later.
  options.sandbox = resolveSandbox(profile, std::filesystem::path(), cwd.rootDir);

  auto envIt = args.find("env");
  options.env = allowlistedEnv(envIt == args.end() ? nullptr : &*envIt);
  // The upper clamp of 600000 fits easily in 32 bits, so the narrowing loses nothing.
  options.timeoutMs =
      static_cast<std::uint32_t>(readClamped(args, "timeoutMs", kDefaultTimeoutMs, kMinTimeoutMs, kMaxTimeoutMs));
  display = command.empty() ? options.args.front() : command;
  return "";
}

// Starts a command and answers in one of three ways: at once with an id for a background run,
// through a handed-over wait, or after blocking for the hand-off period. A null invocation means
// the plain route, with no owner, deadline, budget or cancellation.
json runCommand(const Context& ctx, const json& args, const runtime::ToolInvocation* invocation) {
  ProcessOptions options;
  options.timeoutMs = static_cast<std::uint32_t>(kDefaultTimeoutMs);
  options.maxOutputBytes = kDefaultOutputCap;
  std::string display;
  const std::string refusal = buildProcessOptions(ctx, args, options, display);
  if (!refusal.empty()) return errorJson(refusal);
  const std::string workspaceId = args.value("workspace", std::string());

  std::string owner;
  if (invocation) {
    owner = invocation->taskId;
    // There is one cap for the output, so the larger of the two budgets is taken: 4096 and 0 give
    // 4096. Two zeros keep the default.
    const std::uint64_t budget = std::max(invocation->stdoutBytes, invocation->stderrBytes);
    if (budget > 0) options.maxOutputBytes = budget;
    if (invocation->deadlineEpochMs > 0) {
      // The deadline can only shorten the timeout: with 5000 ms left, a timeout of 120000 becomes
      // 5000. An expired one is answered before any process exists, which also keeps the cast
      // below from seeing a negative number.
      const std::int64_t remaining = invocation->deadlineEpochMs - nowEpochMs();
      if (remaining <= 0) return {{"error", "capability deadline expired"}, {"errorCode", "DEADLINE_EXCEEDED"}};
      if (remaining < static_cast<std::int64_t>(options.timeoutMs)) options.timeoutMs = static_cast<std::uint32_t>(remaining);
    }
    // Last look at the stop token before the start, so a task already cancelled leaves no process
    // behind.
    if (invocation->stopToken.stop_requested()) {
      return {{"error", "task was cancelled before process start"}, {"errorCode", "TASK_CANCELLED"}};
    }
  }

  const bool background = args.value("background", false);
  std::string id;
  try {
    // Only CommandRefused is turned into an error reply; other exceptions pass through to the
    // caller.
    id = ctx.terminals.start(options, workspaceId, display, owner);
  } catch (const CommandRefused& refused) {
    return errorJson(refused.what());
  }
  if (background) {
    return {{"commandId", id}, {"state", enumText(CommandState::RUNNING)}, {"note", "Poll with command_output or wait_command."}};
  }

  // Copied out of the options because the lambda below may run after this function has returned.
  // For the same reason it captures the id and owner by value and the service directly, not ctx.
  const SandboxProfile profile = options.sandbox.profile;
  // The answer once the hand-off's wait has ended; `cancelled`: a task's stop ended the command.
  auto answer = [&terminals = ctx.terminals, id, owner, profile](bool cancelled) {
    json reply = terminals.snapshot(id, 0, owner);
    const std::string state = reply.value("state", std::string());
    reply["sandbox"] = toString(profile);
    // A command asked to run confined runs confined or not at all (FAILED, with the reason).
    if (cancelled) {
      reply["error"] = "task cancellation terminated the process tree";
      reply["errorCode"] = "TASK_CANCELLED";
    } else if (state == enumName(CommandState::RUNNING)) {
      reply["commandId"] = id;
      reply["note"] = kHandBackNote;
    }
    return reply;
  };
  // A caller that answers later is handed the wait, and holds no thread for the hand-off.
  if (invocation && invocation->handedWait) {
    *invocation->handedWait = runtime::EventWait{
        [&terminals = ctx.terminals, id, owner](std::function<void()> fire) {
          // Registers the callback with the service. Whether the command ends or the hand-off time
          // runs out first, the reply is built by the last function, which takes a fresh snapshot
          // and so tells the two apart by state.
          return terminals.whenEnded(id, owner, std::move(fire));
        },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(handoffMs()),
        [answer] { return answer(false); }};
    // Only a placeholder: the real reply comes later from the wait stored above.
    return json::object();
  }

  // Without an invocation this is an empty token, on which a stop can never be requested.
  std::stop_token stop = invocation ? invocation->stopToken : std::stop_token();
  ctx.terminals.wait(id, handoffMs(), stop, owner);
  stop = std::stop_token();
  return answer(invocation && invocation->stopToken.stop_requested());
}

json commandOutput(const Context& ctx, const json& args, const std::string& owner) {
  const std::string id = args.value("commandId", std::string());
  if (pf::hasNul(id)) return errorJson(kNulInCommandId);
  // The bounds are the full int64 range, so this call only guards the conversion: 1e30 becomes the
  // maximum, and negative offsets reach the service unchanged.
  const std::int64_t offset = readClamped(args, "offsetBytes", 0, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max());
  return ctx.terminals.snapshot(id, offset, owner);
}

// Waits for a command to end, either blocking here or by filling handedWait. Running out of time
// is not an error: the reply is the snapshot with finished set to false. markCancelled decides
// whether a requested stop is reported as a cancellation.
json waitCommand(const Context& ctx, const json& args, std::stop_token stop, const std::string& owner,
                 bool markCancelled, runtime::EventWait* handedWait = nullptr) {
  const std::string id = args.value("commandId", std::string());
  if (pf::hasNul(id)) return errorJson(kNulInCommandId);
  const auto timeoutMs = static_cast<int>(readClamped(args, "timeoutMs", kDefaultWaitMs, kMinWaitMs, kMaxWaitMs));
  const auto answer = [&terminals = ctx.terminals, id, owner](bool finished, bool cancelled) {
    json reply = terminals.snapshot(id, 0, owner);
    // A snapshot holding nothing but an error describes no command, so it goes back unchanged,
    // without a finished field that would suggest one.
    if (reply.is_object() && reply.size() == 1 && reply.contains("error")) return reply;
    reply["finished"] = finished;
    if (cancelled) {
      reply["error"] = "task cancellation terminated the process tree";
      reply["errorCode"] = "TASK_CANCELLED";
    }
    return reply;
  };
  // A caller that answers later is handed the wait, and holds no thread for it.
  if (handedWait) {
    *handedWait = runtime::EventWait{
        [&terminals = ctx.terminals, id, owner](std::function<void()> fire) {
          return terminals.whenEnded(id, owner, std::move(fire));
        },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
        [&terminals = ctx.terminals, id, owner] {
          json reply = terminals.snapshot(id, 0, owner);
          if (reply.is_object() && reply.size() == 1 && reply.contains("error")) return reply;
          // No wait result exists on this path, so finished is derived from the snapshot's state:
          // anything but running counts as ended.
          reply["finished"] = reply.value("state", std::string()) != enumName(CommandState::RUNNING);
          return reply;
        }};
    return json::object();
  }
  const bool finished = ctx.terminals.wait(id, timeoutMs, stop, owner);
  return answer(finished, markCancelled && stop.stop_requested());
}

// Success is reported as soon as the service accepts the kill. The refusal text is asked for with
// the same owner as the kill itself.
json killCommand(const Context& ctx, const json& args, const std::string& owner) {
  const std::string id = args.value("commandId", std::string());
  if (pf::hasNul(id)) return errorJson(kNulInCommandId);
  // A command cleared since it ended says so, as its read does.
  if (!ctx.terminals.kill(id, owner)) return errorJson(ctx.terminals.unknownText(id, owner));
  return {{"commandId", id}, {"ok", true}};
}

// Builds one JSON Schema property. Without a description the key is left out altogether, not
// written as null.
json property(const char* type, const char* description = nullptr) {
  json out = {{"type", type}};
  if (description) out["description"] = description;
  return out;
}

// Fills in everything but the handlers, which the caller must set before adding the definition.
// The required list has to arrive as an array; a single name in braces already makes a one-element
// array.
CapabilityDef makeDef(const char* name, const char* displayName, CapabilityEffect effect, const char* description,
                      json properties, json required) {
  CapabilityDef def;
  def.name = name;
  def.displayName = displayName;
  def.effect = effect;
  def.description = description;
  def.parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return def;
}

}  // namespace

void registerTerminalCapabilities(CapabilityRegistry& registry, const WorkspaceLookup& workspaces,
                                  ResolveExistingPath resolveExisting, TerminalService& terminals) {
  // Each handler captures its own copy of this pointer, so the context outlives this function and
  // stays alive until the last handler is gone.
  auto ctx = std::make_shared<const Context>(Context{workspaces, std::move(resolveExisting), terminals});

  json args = property("array", "Alternative to command: exec argv directly, no shell.");
  args["items"] = {{"type", "string"}};
  json sandbox = property("string",
                          "Kernel-enforced restriction for this command. OFF (default) keeps current behaviour. "
                          "WORKSPACE allows writes only inside the workspace and blocks network access; READ_ONLY "
                          "also forbids writing. Linux only - other platforms refuse rather than pretend. Note /tmp "
                          "stays writable so ordinary commands work.");
  sandbox["enum"] = {"OFF", "WORKSPACE", "READ_ONLY"};
  CapabilityDef run = makeDef(
      "run_command", "执行命令", CapabilityEffect::EXTERNAL_SIDE_EFFECT,
      "Run a shell command inside a workspace. Set background=true to keep it running and poll with "
      "command_output. No interactive TTY: commands that need input will fail instead of hanging.",
      {{"workspace", property("string", "Workspace handle from list_workspaces.")},
       {"command", property("string", "Command line run through the system shell.")},
       {"args", args},
       {"cwd", property("string", "Working directory relative to the workspace root.")},
       {"timeoutMs", property("integer")},
       {"background", property("boolean")},
       {"env", property("object", "Extra environment variables (credential-looking names are dropped).")},
       {"sandbox", sandbox}},
      {"workspace"});
  // Both routes share one implementation. The plain one passes no invocation, so it blocks for the
  // hand-off and its commands belong to the empty owner.
  run.handler = [ctx](const json& arguments) { return runCommand(*ctx, arguments, nullptr); };
  run.invocationHandler = [ctx](const runtime::ToolInvocation& inv) { return runCommand(*ctx, inv.arguments, &inv); };
  registry.add(std::move(run));

  CapabilityDef output = makeDef("command_output", "读取命令输出", CapabilityEffect::READ_ONLY,
                                 "Read the current state and output of a background command.",
                                 {{"commandId", property("string")}, {"offsetBytes", property("integer")}},
                                 {"commandId"});
  output.handler = [ctx](const json& arguments) { return commandOutput(*ctx, arguments, ""); };
  output.invocationHandler = [ctx](const runtime::ToolInvocation& inv) {
    return commandOutput(*ctx, inv.arguments, inv.taskId);
  };
  registry.add(std::move(output));

  CapabilityDef wait = makeDef("wait_command", "等待命令结束", CapabilityEffect::READ_ONLY,
                               "Wait until a background command finishes or the timeout elapses.",
                               {{"commandId", property("string")}, {"timeoutMs", property("integer")}},
                               {"commandId"});
  // The plain route cannot be cancelled and has no wait to hand over, so it blocks for up to the
  // clamped timeout.
  wait.handler = [ctx](const json& arguments) { return waitCommand(*ctx, arguments, std::stop_token(), "", false); };
  wait.invocationHandler = [ctx](const runtime::ToolInvocation& inv) {
    return waitCommand(*ctx, inv.arguments, inv.stopToken, inv.taskId, true, inv.handedWait);
  };
  registry.add(std::move(wait));

  CapabilityDef kill = makeDef("kill_command", "终止命令", CapabilityEffect::EXTERNAL_SIDE_EFFECT,
                               "Terminate a background command and its whole process tree. Idempotent.",
                               {{"commandId", property("string")}}, {"commandId"});
  kill.handler = [ctx](const json& arguments) { return killCommand(*ctx, arguments, ""); };
  kill.invocationHandler = [ctx](const runtime::ToolInvocation& inv) {
    return killCommand(*ctx, inv.arguments, inv.taskId);
  };
  registry.add(std::move(kill));
}

void registerTerminalCapabilities(CapabilityRegistry& registry, const WorkspaceRegistry& workspaces,
                                  TerminalService& terminals) {
  // Goes to the four-argument overload above, with the registry itself serving as the lookup.
  registerTerminalCapabilities(
      registry, workspaces,
      [&workspaces](const std::string& id, const std::string& relative) {
        auto r = workspaces.resolve(id, relative, WorkspaceRegistry::PathMode::MUST_EXIST);
        // Filled by position, so the order must follow the struct's fields. path and root share a
        // type, as do error and relative, so swapping them would still compile.
        return WorkspacePathResult{r.ok, r.path, r.error, r.root, r.relative, r.rootDir};
      },
      terminals);
}

// Without extras only our own allowlisted variables remain, and the PATH fallback still applies
// when none of them is set.
std::map<std::string, std::string> allowlistedChildEnvironment() { return allowlistedEnv(nullptr); }

}  // namespace qm
