/*
 * Offers registered capabilities to a model as function tools and runs the calls it makes.
 * Listing, searching and visibleCapabilities start from visible(), which takes a registry
 * snapshot, drops what the policy disables and sorts by name. When the enabled count passes the
 * threshold, listTools shows a subset plus two discovery tools; invoke answers those two itself
 * through search and activate and sends other names to the executor or the capability's handler.
 * The shared ActivationSet links the steps: what activate or a call puts in it, the next listTools
 * shows.
 */
#include "capability/tools.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "capability/builtin_descriptions.h"
#include "capability/clamping.h"
#include "foundation/result.h"
#include "foundation/text.h"

namespace qm {

namespace {

using nlohmann::json;

// Applied when an invocation gives 0 as its result size.
constexpr std::uint64_t kDefaultResultBytes = 49152;
// Caps keyword searches; an empty query returns the whole catalog.
constexpr std::size_t kSearchLimit = 40;
const char* kFind = "find_capabilities";
const char* kActivate = "activate_capabilities";

struct Visible {
  std::shared_ptr<const CapabilityRegistry::List> list;  // keeps the pointers below alive
  std::vector<const CapabilityDef*> items;
};

// Enabled capabilities by name. A name registered twice is shown once, as the record a call
// reaches (the first in registry order): endpoints refuse tool lists with repeated names.
Visible visible(const CapabilityRegistry& registry, const CapabilityPolicy& policy) {
  Visible out;
  out.list = registry.snapshot();
  out.items.reserve(out.list->size());
  // The views point at names inside the snapshot, which out.list holds for longer than this set
  // lives.
  std::unordered_set<std::string_view> seen;
  seen.reserve(out.list->size());
  for (const auto& def : *out.list) {
    if (!policy.isEnabled(def.name)) continue;
    if (!seen.insert(def.name).second) continue;
    out.items.push_back(&def);
  }
  // Gives an order that does not depend on registration. Names are unique by now, so there are no
  // ties.
  std::sort(out.items.begin(), out.items.end(),
            [](const CapabilityDef* a, const CapabilityDef* b) { return a->name < b->name; });
  return out;
}


// Cuts at ASCII whitespace and commas, and runs of separators yield no empty terms: "wifi, ,scan"
// gives "wifi" and "scan". UTF-8 multi-byte characters contain none of these bytes, so a Chinese
// phrase without spaces stays one term.
std::vector<std::string> splitTerms(const std::string& query) {
  std::vector<std::string> terms;
  std::string current;
  for (char c : query) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ',') {
      if (!current.empty()) terms.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing makes it empty for the next term.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::string errorReply(const std::string& message) { return compactJson(json{{"error", message}}); }

}  // namespace

json toolFor(const CapabilityDef& capability) {
  return functionTool(capability.name, capability.description, capability.parameters);
}

CapabilityToolHost::CapabilityToolHost(const CapabilityRegistry& registry, const CapabilityPolicy& policy,
                                       std::shared_ptr<ActivationSet> activation, std::int32_t discoveryThreshold,
                                       Executor vodevuva)
    : registry_(registry),
      policy_(policy),
      activation_(std::move(activation)),
      discoveryThreshold_(discoveryThreshold),
      vodevuva_(std::move(vodevuva)) {}

CapabilityToolHost::~CapabilityToolHost() = default;

bool CapabilityToolHost::discoveryActive(std::size_t count) const {
  // The comparison is strict and signed: with a threshold of 40, 40 capabilities are listed
  // plainly and 41 switch discovery on, while a negative threshold switches it on even for none.
  // Without an activation set it stays off, as there would be nowhere to record a choice.
  return activation_ != nullptr && static_cast<std::int32_t>(count) > discoveryThreshold_;
}

std::vector<CapabilityDef> CapabilityToolHost::visibleCapabilities() const {
  auto found = visible(registry_, policy_);
  std::vector<CapabilityDef> out;
  out.reserve(found.items.size());
  // Copied out, because the pointers are valid just while the snapshot in `found` lives.
  for (const auto* def : found.items) out.push_back(*def);
  return out;
}

bool CapabilityToolHost::callable(const CapabilityDef& capability) const {
  return capability.source == "builtin" || (activation_ && activation_->contains(capability.name));
}

json CapabilityToolHost::listTools() {
  auto found = visible(registry_, policy_);
  json tools = json::array();
  tools.get_ref<json::array_t&>().reserve(found.items.size() + 2);
  if (!discoveryActive(found.items.size())) {
    for (const auto* def : found.items) tools.push_back(toolFor(*def));
    return tools;
  }
  // Goes into the search tool's description, so the model knows how much it is not seeing. With 50
  // enabled, a threshold of 40, 12 built-in and 3 others activated, the list has 15 capabilities
  // plus 2 discovery tools and reports 35 hidden.
  std::size_t hidden = 0;
  for (const auto* def : found.items) {
    if (callable(*def)) {
      tools.push_back(toolFor(*def));
    } else {
      ++hidden;
    }
  }
  tools.push_back(functionTool(
      kFind,
      "Search this device's full capability catalog. " + std::to_string(hidden) +
          " capabilities on this device are NOT in your tool list right now and cannot be called until you activate "
          "them. Before telling the user something is impossible, search here. Call with an empty query to list the "
          "entire catalog at once, then activate_capabilities to make what you need callable.",
      {{"type", "object"},
       {"properties",
        {{"query",
          {{"type", "string"},
           {"description",
            "Keywords matched against capability names and descriptions in any language, including Chinese. "
            "Matching any word is enough; results are ordered by how many words matched. Omit or leave empty to get "
            "the complete catalog."}}}}}}));
  tools.push_back(functionTool(kActivate,
                               "Load capabilities found via find_capabilities into the tool list so they can be "
                               "called. They stay available for the rest of this conversation.",
                               {{"type", "object"},
                                {"properties", {{"names", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                                {"required", json::array({"names"})}}));
  return tools;
}

std::string CapabilityToolHost::invoke(const std::string& name, const json& arguments) {
  runtime::ToolInvocation invocation;
  invocation.name = name;
  invocation.arguments = arguments;
  return invoke(invocation);
}

std::string CapabilityToolHost::invoke(const runtime::ToolInvocation& invocation) {
  // Checked before the registry, so with an activation set these two names reach the discovery
  // tools even if a capability is registered under them or the list is below the threshold.
  // Without a set they are looked up like other names.
  if (activation_) {
    if (invocation.name == kFind) return search(invocation.arguments);
    if (invocation.name == kActivate) return activate(invocation.arguments);
  }
  std::optional<CapabilityDef> capability;
  {
    auto list = registry_.snapshot();
    for (const auto& def : *list) {
      if (def.name == invocation.name) {
        // A copy, so the snapshot can be released before a possibly long call. The first match
        // wins, which is the same record visible() shows.
        capability = def;
        break;
      }
    }
  }
  if (!capability) return errorReply("Unknown capability: " + invocation.name);
  if (!policy_.isEnabled(invocation.name)) return errorReply("Capability is disabled by the control plane");
  // Calling counts as activating: a capability called by name stays in later tool lists of the
  // conversation.
  if (activation_) activation_->activate(invocation.name);
  try {
    // The executor, when set, replaces the handler and gets the whole invocation; the handler gets
    // the arguments alone. Clamping is inside the try as well, so a std::exception from either
    // step becomes an error reply for the model.
    json result = vodevuva_ ? vodevuva_(invocation) : capability->handler(invocation.arguments);
    return clampToolResult(result, invocation.resultBytes == 0 ? kDefaultResultBytes : invocation.resultBytes);
  } catch (const std::exception& e) {
    return errorReply(describe(e, "execution failed"));
  }
}

std::string CapabilityToolHost::search(const json& arguments) const {
  // The model's arguments are outside input: a wrong shape is its mistake to correct.
  if (!arguments.is_object()) return errorReply("find_capabilities: arguments must be a JSON object");
  std::string query;
  if (auto it = arguments.find("query"); it != arguments.end()) {
    if (!it->is_string()) return errorReply("find_capabilities: query must be a string");
    query = it->get<std::string>();
  }
  const std::vector<std::string> terms = splitTerms(lowerAscii(query));
  auto found = visible(registry_, policy_);

  struct Scored {
    const CapabilityDef* def;
    std::size_t score;
  };
  std::vector<Scored> scored;
  std::size_t limit = found.items.size();
  // Also reached by a query of just spaces or commas. The equal scores and the missing sort keep
  // name order.
  if (terms.empty()) {
    for (const auto* def : found.items) scored.push_back({def, 1});
  } else {
    limit = kSearchLimit;
    for (const auto* def : found.items) {
      // Fields are joined by spaces and a term holds none, so a match cannot span two fields.
      std::string text = def->name + " " + def->description + " " + def->displayName;
      for (const auto& [tag, extra] : def->descriptions) text += " " + extra;
      const std::string& chinese = builtinChineseDescription(def->name);
      if (!chinese.empty()) text += " " + chinese;
      text = lowerAscii(std::move(text));
      std::size_t score = 0;
      for (const auto& term : terms) {
        // A term counts once however often it occurs, and as a substring: "wifi scan" scores 2 on
        // "wifi_scan", and "note" also matches "notebook".
        if (text.find(term) != std::string::npos) ++score;
      }
      if (score > 0) scored.push_back({def, score});
    }
    // Stable, so equal scores stay in name order and the same query cuts off at the same entries.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  }

  json entries = json::array();
  std::size_t notCallable = 0;
  for (const auto& item : scored) {
    const bool isCallable = callable(*item.def);
    if (!isCallable) ++notCallable;
    // The loop runs on past the limit, because notCallable has to cover all matches, not just the
    // returned ones.
    if (entries.size() >= limit) continue;
    json entry = {{"name", item.def->name},
                  {"description", item.def->description},
                  {"source", item.def->source},
                  {"activated", isCallable}};
    if (!terms.empty()) {
      if (!item.def->descriptions.empty()) entry["descriptions"] = item.def->descriptions;
      entry["matchedTerms"] = item.score;
    }
    entries.push_back(std::move(entry));
  }

  // Taken before `entries` is moved into the reply. With 55 matches for a keyword query, matched
  // is 55 and returned 40, so the reply is marked truncated.
  const std::size_t matched = scored.size();
  const std::size_t returned = entries.size();
  const std::size_t total = found.items.size();
  json reply = {{"capabilities", std::move(entries)}, {"matched", matched}, {"returned", returned}, {"totalOnDevice", total}};
  if (matched != 0 && returned < matched) reply["truncated"] = true;
  std::string note;
  // The first case that fits gives the note, so a cut-off result says so even when everything in
  // it is callable.
  if (matched == 0) {
    note = "No capability matched those words. That does not mean this device cannot do it \u2014 the wording may "
           "simply differ. Call this tool again with an empty query to see the complete catalog of " +
           std::to_string(total) + " capabilities before concluding anything is impossible.";
  } else if (returned < matched) {
    note = "Showing the " + std::to_string(returned) + " best of " + std::to_string(matched) +
           " matches, ordered by how many query words each one matched. Use a more specific query, or an empty query "
           "for the complete catalog.";
  } else if (notCallable == 0) {
    note = "Everything listed is already callable. If none of these fit, call again with an empty query to see the "
           "complete catalog.";
  } else {
    note = "Results are ordered by how many query words matched, so the most relevant come first. Call "
           "activate_capabilities with the names you need before using them. If none of these fit, call again with "
           "an empty query to see everything this device can do.";
  }
  reply["note"] = note;
  return compactJson(reply);
}

// Needs a non-null activation_, which invoke checks before coming here. Items that are not strings
// are skipped, and a name given twice is reported twice though the set holds it once.
std::string CapabilityToolHost::activate(const json& arguments) const {
  json activated = json::array();
  json unknown = json::array();
  if (arguments.is_object()) {
    auto names = arguments.find("names");
    if (names != arguments.end() && names->is_array()) {
      for (const auto& item : *names) {
        if (!item.is_string()) continue;
        const auto& name = item.get_ref<const std::string&>();
        if (registry_.find(name)) {
          activation_->activate(name);
          activated.push_back(name);
        } else {
          unknown.push_back(name);
        }
      }
    }
  }
  json reply = {{"activated", std::move(activated)}, {"note", "Activated capabilities are now in your tool list."}};
  if (!unknown.empty()) reply["unknown"] = std::move(unknown);
  return compactJson(reply);
}

}  // namespace qm
