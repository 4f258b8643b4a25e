/*
 * Wraps another tool host and decides, from two flags fixed at construction, which tools the model
 * sees and which calls go through. While a plan is asked for, the wrapped host's tools are both
 * left out of the list and refused when called. Both forms of invoke pass the same check first,
 * and a refusal comes back as JSON text in place of a tool result.
 */
#include "chat/interactive_tools.h"

#include <utility>

namespace qm {
namespace {

using nlohmann::json;

json stringList() { return json{{"type", "array"}, {"items", json{{"type", "string"}}}}; }

std::string errorReply(const char* code, const std::string& message) {
  return json{{"error", json{{"code", code}, {"message", message}}}}.dump();
}

}  // namespace

// `inner` may be null: then only the control tools offered are listed, and every call is refused.
InteractiveToolHost::InteractiveToolHost(std::shared_ptr<runtime::ToolHost> inner, bool offerQuestion, bool offerPlan)
    : inner_(std::move(inner)), offerQuestion_(offerQuestion), offerPlan_(offerPlan) {}

InteractiveToolHost::~InteractiveToolHost() = default;

json InteractiveToolHost::questionToolSchema() {
  json question{{"type", "object"},
                {"properties", json{{"question", json{{"type", "string"}}},
                                    {"options", stringList()},
                                    {"allow_freeform", json{{"type", "boolean"}}}}},
                {"required", json::array({"question"})}};
  // One to four questions per call. The bounds are only told to the model here; nothing in this
  // class checks arguments against them.
  json parameters{
      {"type", "object"},
      {"properties", json{{"questions", json{{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", question}}},
                          {"preamble", json{{"type", "string"}}}}},
      {"required", json::array({"questions"})}};
  return runtime::functionTool(kQuestionTool,
                               "Pause for genuinely necessary user input. Ask all required questions in one call.",
                               parameters);
}

json InteractiveToolHost::planToolSchema() {
  // `risk` is the one property that may be left out, and a step may be any object.
  json parameters{
      {"type", "object"},
      {"properties", json{{"summary", json{{"type", "string"}}},
                          {"risk", json{{"type", "string"}, {"enum", json::array({"LOW", "MEDIUM", "HIGH"})}}},
                          {"scope", stringList()},
                          {"constraints", stringList()},
                          {"verification", stringList()},
                          {"steps", json{{"type", "array"}, {"items", json{{"type", "object"}}}}}}},
      {"required", json::array({"summary", "scope", "constraints", "verification", "steps"})}};
  return runtime::functionTool(
      kPlanTool, "Submit the execution plan for explicit user review before invoking capabilities.", parameters);
}

std::string InteractiveToolHost::refusalReply() {
  return errorReply("CONTROL_TOOL_NOT_INTERCEPTED", "interactive tools are runtime control operations");
}

json InteractiveToolHost::listTools() {
  json tools = json::array();
  if (!offerPlan_) {
    json listed = inner_ ? inner_->listTools() : json::array();
    // A reply that is no array is dropped, so that the appends below have an array to work on.
    // With two wrapped tools and only the question offered, three are listed.
    if (listed.is_array()) tools = std::move(listed);
  }
  if (offerQuestion_) tools.push_back(questionToolSchema());
  if (offerPlan_) tools.push_back(planToolSchema());
  return tools;
}

std::string InteractiveToolHost::refusalFor(const std::string& name) {
  // Tested before the flags, so a control tool gets this reply even when it was not offered.
  if (name == kQuestionTool || name == kPlanTool) return refusalReply();
  // Until the plan is approved the model is offered no other tool; a call that names one anyway
  // must not run.
  if (offerPlan_) return errorReply("TOOL_NOT_OFFERED", "tool is not available until the plan is approved: " + name);
  // An empty result also promises that `inner_` is set; both forms of invoke dereference it on
  // that alone.
  if (!inner_) return errorReply("TOOL_NOT_OFFERED", "tool is not available: " + name);
  return {};
}

std::string InteractiveToolHost::invoke(const std::string& name, const json& arguments) {
  std::string refusal = refusalFor(name);
  if (!refusal.empty()) return refusal;
  return inner_->invoke(name, arguments);
}

std::string InteractiveToolHost::invoke(const runtime::ToolInvocation& invocation) {
  std::string refusal = refusalFor(invocation.name);
  if (!refusal.empty()) return refusal;
  return inner_->invoke(invocation);
}

}  // namespace qm
