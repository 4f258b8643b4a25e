#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/loop.h"

namespace qm {

// Offers the two control tools through which the model pauses a turn for the user. The loop
// intercepts calls to them; this host only lists them and refuses any call that reaches it.
class InteractiveToolHost : public runtime::ToolHost {
 public:
  static constexpr const char* kQuestionTool = "quenmark_request_user_input";
  static constexpr const char* kPlanTool = "quenmark_submit_plan";

  InteractiveToolHost(std::shared_ptr<runtime::ToolHost> inner, bool offerQuestion, bool offerPlan);
  ~InteractiveToolHost() override;

  nlohmann::json listTools() override;
  std::string invoke(const std::string& name, const nlohmann::json& arguments) override;
  std::string invoke(const runtime::ToolInvocation& invocation) override;

  static nlohmann::json questionToolSchema();
  static nlohmann::json planToolSchema();
  static std::string refusalReply();

 private:
  // A call to a tool this host does not list (hidden while a plan awaits approval), or to a
  // control tool; empty when the call may go on to the wrapped host.
  std::string refusalFor(const std::string& name);

  const std::shared_ptr<runtime::ToolHost> inner_;
  const bool offerQuestion_;
  const bool offerPlan_;
};

}  // namespace qm
