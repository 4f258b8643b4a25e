#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/enum_names.h"

namespace qm::runtime {
struct ToolInvocation;
}

namespace qm {

using json = nlohmann::json;

// What running a capability may change; only READ_ONLY ones are open to read-only tasks.
enum class CapabilityEffect { READ_ONLY, WRITE, EXTERNAL_SIDE_EFFECT, UNKNOWN };
enum class CapabilityScope { DEVICE, SHARED };

template <>
struct EnumNames<CapabilityEffect> {
  using E = CapabilityEffect;
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::READ_ONLY, "READ_ONLY"},
      {E::WRITE, "WRITE"},
      {E::EXTERNAL_SIDE_EFFECT, "EXTERNAL_SIDE_EFFECT"},
      {E::UNKNOWN, "UNKNOWN"}}};
};

template <>
struct EnumNames<CapabilityScope> {
  static constexpr std::array<std::pair<CapabilityScope, std::string_view>, 2> table{{
      {CapabilityScope::DEVICE, "DEVICE"}, {CapabilityScope::SHARED, "SHARED"}}};
};

// Tools the assistant loop offers on its own, beside the registry's capabilities: a second tool
// of one of these names would make the model's tool list invalid, so no extension may take them.
inline constexpr std::array<std::string_view, 8> kLoopToolNames{
    "run_task",          "wait_task",             "task_output",                 "cancel_task",
    "find_capabilities", "activate_capabilities", "quenmark_request_user_input", "quenmark_submit_plan"};

// The form two capability names are compared in: "Run_Task" and "run_task " are one name to a
// model and a reader, so they may not be published side by side. ASCII letters lowered, blanks
// around it dropped.
std::string capabilityNameKey(std::string_view name);

// One capability as offered to the gateway, the model and the UI.
struct CapabilityDef {
  std::string name;
  std::string displayName;
  std::string description;
  std::map<std::string, std::string> descriptions;
  json parameters;  // null when the source declared no schema
  json outputSchema = json::object();
  CapabilityScope scope = CapabilityScope::DEVICE;
  std::string source = "builtin";
  std::string sourceType = "NATIVE";
  std::string sourceId = "native";
  std::string sourceName = "Native capabilities";
  std::string sourceCapabilityName;
  std::string definitionVersion = "v1-native";
  CapabilityEffect effect = CapabilityEffect::UNKNOWN;
  std::function<json(const json& arguments)> handler;
  std::function<json(const runtime::ToolInvocation&)> invocationHandler;
};

// When the caller of the capability running on this thread asked: a handler with a time-out of
// its own counts it from there, so what the call waited on the way (for a thread) is taken off.
// The guarded execution sets it around the handler; empty elsewhere.
std::optional<std::chrono::steady_clock::time_point> callAskedAt();

// What is left of a call's time-out once its wait to start is taken off. Empty when the wait
// used it all up; the call is then not sent and `*refusal` says why.
std::optional<int> timeLeftOfCall(int timeoutMs, std::optional<std::chrono::steady_clock::time_point> askedAt,
                                  std::string* refusal);

class CallAskedAtScope {
 public:
  explicit CallAskedAtScope(std::chrono::steady_clock::time_point askedAt);
  ~CallAskedAtScope();
  CallAskedAtScope(const CallAskedAtScope&) = delete;
  CallAskedAtScope& operator=(const CallAskedAtScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// Copy-on-write list of capabilities: readers take a snapshot and never wait on writers,
// handlers or the listener.
class CapabilityRegistry {
 public:
  using List = std::vector<CapabilityDef>;

  CapabilityRegistry();
  CapabilityRegistry(const CapabilityRegistry&) = delete;
  CapabilityRegistry& operator=(const CapabilityRegistry&) = delete;

  void add(CapabilityDef def);
  void replaceSource(const std::string& source, std::vector<CapabilityDef> defs);
  // What a capability of `source` was refused for: `holder` already publishes `name`.
  struct Taken {
    std::string name;
    std::string holder;
  };
  // replaceSource, except that a name another source publishes stays with that source: such
  // records are left out, in one step with the check, and reported. They are kept aside until
  // `source` is replaced again.
  std::vector<Taken> replaceSourceExceptTaken(const std::string& source, std::vector<CapabilityDef> defs);
  // Publishes every record kept aside whose name no source holds now. The extension hosts call
  // it when a scan ends, so a name comes back once its holder is gone, not while it restarts.
  void publishFreed();
  std::optional<CapabilityDef> find(const std::string& name) const;
  std::shared_ptr<const List> snapshot() const;
  std::uint64_t version() const { return version_.load(); }
  void setChangeListener(std::function<void()> listener);

 private:
  void publish(std::shared_ptr<const List> list);
  void notify();
  // Moves into `next` every record kept aside whose name `next` no longer holds.
  void releaseWithheld(List& next);

  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
  // Per source, in the order offered: records left out because another source held the name.
  std::map<std::string, List> withheld_;
  std::atomic<std::uint64_t> version_{0};
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

}  // namespace qm
