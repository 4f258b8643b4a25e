#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {
struct ToolInvocation;
}

namespace qm {

using json = nlohmann::json;

// One capability as offered to the gateway, the model and the UI.
struct CapabilityDef {
  std::string name;
  std::string displayName;
  std::string description;
  std::map<std::string, std::string> descriptions;
  json parameters;  // null when the source declared no schema
  json outputSchema = json::object();
  std::string scope = "DEVICE";
  std::string source = "builtin";
  std::string sourceType = "NATIVE";
  std::string sourceId = "native";
  std::string sourceName = "Native capabilities";
  std::string sourceCapabilityName;
  std::string definitionVersion = "v1-native";
  std::string effect = "UNKNOWN";
  std::function<json(const json& arguments)> handler;
  std::function<json(const runtime::ToolInvocation&)> invocationHandler;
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
  std::optional<CapabilityDef> find(const std::string& name) const;
  std::shared_ptr<const List> snapshot() const;
  std::uint64_t version() const { return version_.load(); }
  void setChangeListener(std::function<void()> listener);

 private:
  void publish(std::shared_ptr<const List> list);
  void notify();

  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
  std::atomic<std::uint64_t> version_{0};
  std::mutex listenerMutex_;
  std::function<void()> listener_;
};

}  // namespace qm
