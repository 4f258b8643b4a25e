// A plug-in's catalogue in the registry, and the handlers that send its calls to the child.
#include "extensions/plugin_host.h"

#include <algorithm>
#include <optional>
#include <set>

#include "foundation/enum_names.h"
#include "foundation/log.h"

namespace qm {

using json = nlohmann::json;

namespace {

// Stands in for a missing schema; additionalProperties false declares that the capability takes no
// arguments.
json objectSchema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

// Matching is exact, so "read_only" becomes "UNKNOWN" and does not pass as harmless.
std::string normalizedEffect(const std::string& text) {
  static const std::set<std::string> kKnown = {"READ_ONLY", "WRITE", "EXTERNAL_SIDE_EFFECT", "UNKNOWN"};
  return kKnown.count(text) ? text : "UNKNOWN";
}

std::string normalizedSourceType(const std::string& text) {
  static const std::set<std::string> kKnown = {"NATIVE", "MCP", "GAME", "PROCESS_PLUGIN"};
  return kKnown.count(text) ? text : "PROCESS_PLUGIN";
}

// Handlers return failures as an ordinary JSON result with a code, and do not throw them.
json invocationError(const std::string& message, const char* code) { return json{{"error", message}, {"code", code}}; }

}  // namespace

// The weak pointer keeps a callback from prolonging the record's life; once the record is gone,
// its notifications are dropped.
ProcessPluginHost::NotificationFn ProcessPluginHost::forwarder(const std::weak_ptr<LoadedPlugin>& plugin) {
  return [this, plugin](const std::string& method, const json& params) {
    if (auto strong = plugin.lock()) onNotification(strong, method, params);
  };
}

// Takes the complete catalogue, not a difference to the former one; a value that is not an array
// counts as an empty list. Everything is built before a lock is taken, so a wrongly typed member,
// such as a numeric "name", throws with the registry and the record's extensions untouched.
void ProcessPluginHost::replaceCatalog(const std::shared_ptr<LoadedPlugin>& plugin, const json& capabilities,
                                       const json& extensionList) {
  std::vector<CapabilityDef> defs;
  if (capabilities.is_array()) {
    for (const json& entry : capabilities) {
      if (!entry.is_object()) continue;
      const std::string name = entry.value("name", std::string());
      if (name.empty()) continue;
      CapabilityDef def;
      def.name = name;
      def.displayName = entry.value("displayName", name);
      def.description = entry.value("description", std::string());
      if (const auto it = entry.find("descriptions"); it != entry.end() && it->is_object())
        for (const auto& [lang, text] : it->items())
          if (text.is_string()) def.descriptions[lang] = text.get<std::string>();
      const auto params = entry.find("parameters");
      def.parameters = params != entry.end() && params->is_object() ? *params : objectSchema();
      const auto output = entry.find("outputSchema");
      def.outputSchema = output != entry.end() && output->is_object() ? *output : json::object();
      def.scope = entry.value("scope", std::string("DEVICE")) == "SHARED" ? CapabilityScope::SHARED : CapabilityScope::DEVICE;
      def.effect = enumFromName(normalizedEffect(entry.value("effect", std::string("UNKNOWN"))), CapabilityEffect::UNKNOWN);
      def.sourceType = normalizedSourceType(entry.value("sourceType", std::string("PROCESS_PLUGIN")));
      def.sourceId = entry.value("sourceId", plugin->packageId);
      def.sourceName = entry.value("sourceName", plugin->displayName);
      def.sourceCapabilityName = entry.value("sourceCapabilityName", name);
      // Package "demo" in version "1.2" with capability "ping" gives "plugin-v2-demo-1.2-ping", so
      // the default changes with the plug-in's version.
      def.definitionVersion =
          entry.value("definitionVersion", "plugin-v2-" + plugin->packageId + "-" + plugin->version + "-" + name);
      def.source = plugin->source;
      // The definition with its handler goes to the registry; a strong pointer there would keep a
      // removed record and its process alive.
      std::weak_ptr<LoadedPlugin> weak = plugin;
      def.handler = [this, weak, name, timeoutMs = options_.invokeTimeoutMs](const json& arguments) -> json {
        // The time-out counts from when the caller asked, its wait for a thread included; a
        // call that waited it all out is not sent, as the plug-in could only answer too late.
        std::string refusal;
        // With the default 120000 ms, a call that already waited 5000 ms has about 115000 ms left
        // for the request.
        const std::optional<int> leftMs = timeLeftOfCall(timeoutMs, callAskedAt(), &refusal);
        if (!leftMs) return invocationError(refusal, "PLUGIN_INVOCATION_FAILED");
        auto strong = weak.lock();
        // The child may still leave after this probe; request() then throws and the call ends in
        // the handlers below.
        if (!strong || !strong->process->running())
          return invocationError("Process plugin is unavailable", "PLUGIN_UNAVAILABLE");
        try {
          // Notifications received meanwhile pass through the forwarder and can re-enter
          // replaceCatalog, so this handler must hold neither publishMutex_ nor mutex_.
          return strong->process->request("capability.invoke", json{{"capability", name}, {"arguments", arguments}},
                                          *leftMs, forwarder(weak));
        } catch (const Misbehaving& e) {
          // Misbehaving derives from std::exception, so its catch has to stand first. quarantine
          // removes the record and ends the child before the caller gets its error.
          quarantine(strong, safeError(e));
          return invocationError(safeError(e), "PLUGIN_INVOCATION_FAILED");
        } catch (const std::exception& e) {
          // Other failures, a time-out among them, fail this call but leave the plug-in loaded.
          return invocationError(safeError(e), "PLUGIN_INVOCATION_FAILED");
        }
      };
      defs.push_back(std::move(def));
    }
  }
  // A plug-in may not take over a name the program itself offers.
  const std::set<std::string> builtins = reservedCapabilityNames(registry_);
  // Only the clashing definitions go; the plug-in's others are still published.
  std::erase_if(defs, [&](const CapabilityDef& d) {
    if (!builtins.count(capabilityNameKey(d.name))) return false;
    logLine(LogLevel::Warn, "[plugin-v2] " + logQuote(plugin->packageId) +
                                ": capability name is reserved by a built-in capability: " + logQuote(d.name));
    return true;
  });
  // Held across the check and the publication, as removeRecord holds it across the removal and
  // the withdrawal: a record removed meanwhile (a start cut short, a notification after an
  // unload) publishes nothing that would answer PLUGIN_UNAVAILABLE.
  std::lock_guard publishLock(publishMutex_);
  {
    // Taken inside publishMutex_, the same order as in removeRecord; the reverse order could
    // deadlock.
    std::lock_guard lock(mutex_);
    // Compared by pointer, not by package id: an old record does not pass for a newer one of the
    // same package.
    if (std::find(plugins_.begin(), plugins_.end(), plugin) == plugins_.end()) return;
    plugin->extensions = extensionList.is_array() ? extensionList : json::array();
  }
  publishUntaken(registry_, plugin->source, std::move(defs), "[plugin-v2]");
}

void ProcessPluginHost::onNotification(const std::shared_ptr<LoadedPlugin>& plugin, const std::string& method,
                                       const json& params) {
  if (method != "plugin.catalogChanged") return;
  // A missing member counts as an empty array, so a notification carrying only "extensions"
  // empties the plug-in's capabilities.
  replaceCatalog(plugin, params.value("capabilities", json::array()), params.value("extensions", json::array()));
}

}  // namespace qm
