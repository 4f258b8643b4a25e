#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/capability.h"
#include "capability/policy.h"
#include "runtime/loop.h"

namespace qm {

// Presents the registry to a model as function tools. With an activation set and more enabled
// capabilities than the threshold, only built-in and activated ones are listed, plus the two
// discovery tools through which the model finds and activates the rest.
class CapabilityToolHost : public runtime::ToolHost {
 public:
  using Executor = std::function<nlohmann::json(const runtime::ToolInvocation&)>;

  CapabilityToolHost(const CapabilityRegistry& registry, const CapabilityPolicy& policy,
                     std::shared_ptr<ActivationSet> activation, std::int32_t discoveryThreshold, Executor vodevuva);
  ~CapabilityToolHost() override;

  bool discoveryActive(std::size_t count) const;
  std::vector<CapabilityDef> visibleCapabilities() const;

  nlohmann::json listTools() override;
  std::string invoke(const std::string& name, const nlohmann::json& arguments) override;
  std::string invoke(const runtime::ToolInvocation& invocation) override;

 private:
  std::string search(const nlohmann::json& arguments) const;
  std::string activate(const nlohmann::json& arguments) const;
  bool callable(const CapabilityDef& capability) const;

  const CapabilityRegistry& registry_;
  const CapabilityPolicy& policy_;
  std::shared_ptr<ActivationSet> activation_;
  std::int32_t discoveryThreshold_;
  Executor vodevuva_;
};

using runtime::functionTool;
nlohmann::json toolFor(const CapabilityDef& capability);

}  // namespace qm
