#pragma once
#include <cstdint>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::runtime {

// One chat call: chat-completions messages and tools in, one assistant message out. A failed
// call throws; shared clients must take concurrent calls.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual nlohmann::json chat(const nlohmann::json& messages, const nlohmann::json& tools) = 0;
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
  std::string access = "none";    // "none", "read" or "write"
  std::int32_t round = 0;         // 0: not issued by a loop
  std::int64_t deadlineEpochMs = 0;  // 0 or less: no deadline
  std::uint64_t resultBytes = 49152;
  std::uint64_t stdoutBytes = 98304;
  std::uint64_t stderrBytes = 98304;
  std::stop_token stopToken;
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
};

}  // namespace qm::runtime
