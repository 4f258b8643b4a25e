/*
 * Drives the tool host, which turns registered capabilities into the tool list a model sees and
 * routes its calls. Up to 25 enabled capabilities are listed directly. Beyond that the list
 * shrinks to the built-in and activated ones plus two discovery tools, one to search the catalog
 * and one to activate what it finds. The fixture shares one registry, policy and activation set
 * with each host, so a test can change them after the host is built and look at the next reply.
 * Calls end in an executor if one is given, otherwise in the capability's plain handler, and
 * problems come back as JSON with an "error" field.
 */
#include <gtest/gtest.h>

#include "capability/clamping.h"
#include "capability/tools.h"

namespace qm {
namespace {

using nlohmann::json;

CapabilityDef toolCap(const std::string& name, const std::string& source = "builtin", const std::string& description = "") {
  CapabilityDef def;
  def.name = name;
  def.source = source;
  def.description = description.empty() ? "Does " + name : description;
  def.parameters = {{"type", "object"}, {"properties", json::object()}};
  // The handler echoes its name and arguments, so a test can tell which capability ran. It copies
  // the name because it outlives this function.
  def.handler = [name](const json& arguments) { return json{{"handled", name}, {"arguments", arguments}}; };
  return def;
}

std::vector<std::string> toolNames(const json& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["function"]["name"]);
  return names;
}

class ToolHostTest : public ::testing::Test {
 protected:
  // 10 built-in capabilities and `plugins` from a plug-in source.
  void fill(int plugins) {
    // Starting at 10 keeps the numbers at two digits, so sorting by name gives the same order as
    // counting.
    for (int i = 0; i < 10; ++i) registry.add(toolCap("builtin_" + std::to_string(10 + i)));
    for (int i = 0; i < plugins; ++i) registry.add(toolCap("plugin_" + std::to_string(10 + i), "process-plugin:p"));
  }
  CapabilityToolHost host(bool withActivation = true, CapabilityToolHost::Executor executor = {}) {
    // A null activation set switches discovery off altogether. The 25 is the largest number of
    // capabilities still listed in full.
    return CapabilityToolHost(registry, policy, withActivation ? activation : nullptr, 25, std::move(executor));
  }
  json call(CapabilityToolHost& h, const std::string& name, const json& arguments) {
    // invoke() returns JSON text; parsing it lets tests compare values instead of spelling.
    return json::parse(h.invoke(name, arguments));
  }

  CapabilityRegistry registry;
  CapabilityPolicy policy;
  std::shared_ptr<ActivationSet> activation = std::make_shared<ActivationSet>();
};

TEST_F(ToolHostTest, ToolDefinitionShape) {
  auto def = toolCap("read_file");
  def.displayName = "读取文件";
  def.descriptions = {{"zh", "读文件"}};
  // The display name and the translated descriptions set above do not reach the tool definition;
  // only the plain description does.
  EXPECT_EQ(toolFor(def), (json{{"type", "function"},
                                {"function",
                                 {{"name", "read_file"},
                                  {"description", "Does read_file"},
                                  {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}));
  CapabilityDef bare;
  bare.name = "bare";
  // Missing parameters are passed on as null, not replaced by an empty schema.
  EXPECT_TRUE(toolFor(bare)["function"]["parameters"].is_null());
}

TEST_F(ToolHostTest, TwentyFiveAreListedTwentySixSwitchToDiscovery) {
  // 10 built-in and 15 plug-in capabilities make exactly 25, the last count that is listed in
  // full.
  fill(15);
  auto h = host();
  auto tools = h.listTools();
  EXPECT_EQ(tools.size(), 25u);
  auto names = toolNames(tools);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "find_capabilities"), 0);

  // Number 26 tips the host into discovery. The same host object notices it, because the list is
  // worked out anew on each call.
  registry.add(toolCap("plugin_99", "process-plugin:p"));
  activation->activate("plugin_12");
  tools = h.listTools();
  names = toolNames(tools);
  // Ten built-ins, the one activated plug-in and the two discovery tools. The discovery tools come
  // last, outside the name order.
  ASSERT_EQ(tools.size(), 10u + 1u + 2u);
  EXPECT_EQ(names[10], "plugin_12");
  EXPECT_EQ(names[11], "find_capabilities");
  EXPECT_EQ(names[12], "activate_capabilities");
  // The 15 in the text is 26 enabled capabilities less the 10 built-ins and the one activated. A
  // change to what is listed changes this number as well.
  EXPECT_EQ(tools[11]["function"]["description"],
            "Search this device's full capability catalog. 15 capabilities on this device are NOT in your tool list "
            "right now and cannot be called until you activate them. Before telling the user something is "
            "impossible, search here. Call with an empty query to list the entire catalog at once, then "
            "activate_capabilities to make what you need callable.");
  // No argument is required, so a model may search with an empty object and get the full catalog.
  EXPECT_FALSE(tools[11]["function"]["parameters"].contains("required"));
  EXPECT_EQ(tools[11]["function"]["parameters"]["properties"]["query"]["type"], "string");
  EXPECT_EQ(tools[12]["function"]["parameters"],
            (json{{"type", "object"},
                  {"properties", {{"names", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                  {"required", {"names"}}}));

  // Disabling one brings the count back to 25: everything listed again.
  policy.setEnabled("plugin_99", false);
  EXPECT_EQ(h.listTools().size(), 25u);

  // Without an activation set there is never discovery.
  policy.setEnabled("plugin_99", true);
  auto plain = host(false);
  EXPECT_EQ(plain.listTools().size(), 26u);
  // With discovery off, the search tool is not merely unlisted: its name is unknown, like any
  // other unregistered one.
  EXPECT_EQ(call(plain, "find_capabilities", json::object()), (json{{"error", "Unknown capability: find_capabilities"}}));
}

TEST_F(ToolHostTest, ADuplicatedNameReachesTheModelOnce) {
  registry.add(toolCap("shared_name", "builtin", "first"));
  // replaceSource() lets a second record with a taken name in, which add() would have replaced.
  // That is how the registry comes to hold three records for two names.
  registry.replaceSource("process-plugin:p", {toolCap("shared_name", "process-plugin:p", "second"), toolCap("other", "process-plugin:p")});
  ASSERT_EQ(registry.snapshot()->size(), 3u);
  auto h = host(false);
  const auto tools = h.listTools();
  EXPECT_EQ(toolNames(tools), (std::vector<std::string>{"other", "shared_name"}));
  EXPECT_EQ(tools[1]["function"]["description"], "first");  // the record a call reaches
  EXPECT_EQ(h.visibleCapabilities().size(), 2u);
  EXPECT_EQ(call(h, "shared_name", json::object())["handled"], "shared_name");
  auto withActivation = host();
  // The catalog counts names rather than records, so the total is 2 and not 3.
  EXPECT_EQ(call(withActivation, "find_capabilities", json::object())["totalOnDevice"], 2);
}

TEST_F(ToolHostTest, DisabledCapabilitiesAreHiddenAndRefused) {
  fill(20);
  policy.setEnabled("plugin_11", false);
  // Activation does not outrank the policy: the capability stays out of the list and the search.
  activation->activate("plugin_11");
  auto h = host();
  auto names = toolNames(h.listTools());
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin_11"), 0);
  const json all = call(h, "find_capabilities", {{"query", ""}});
  // 10 built-ins and 20 plug-ins less the disabled one. Disabled capabilities are left out of the
  // total too, so the model is not told of something it cannot call.
  EXPECT_EQ(all["totalOnDevice"], 29);
  for (const auto& entry : all["capabilities"]) EXPECT_NE(entry["name"], "plugin_11");
  // Disabled and unknown names get different errors.
  EXPECT_EQ(call(h, "plugin_11", json::object()), (json{{"error", "Capability is disabled by the control plane"}}));
  EXPECT_EQ(call(h, "missing", json::object()), (json{{"error", "Unknown capability: missing"}}));
}

TEST_F(ToolHostTest, CallingAHiddenCapabilityRunsAndActivatesIt) {
  fill(20);
  auto h = host();
  EXPECT_FALSE(activation->contains("plugin_15"));
  // A model may call a tool it remembers from an earlier list. The call goes through, and
  // activating the tool puts it in the next list.
  EXPECT_EQ(call(h, "plugin_15", {{"x", 1}})["handled"], "plugin_15");
  EXPECT_TRUE(activation->contains("plugin_15"));
  auto names = toolNames(h.listTools());
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin_15"), 1);
  call(h, "builtin_10", json::object());
  EXPECT_TRUE(activation->contains("builtin_10"));  // built-in names are recorded too
}

TEST_F(ToolHostTest, Search) {
  registry.add(toolCap("read_file", "builtin", "Read a text file"));
  registry.add(toolCap("write_file", "builtin", "Write a text file"));
  registry.add(toolCap("read_mail", "process-plugin:m", "Read mail"));
  registry.add(toolCap("browser_screenshot", "browser", "Capture the page"));
  registry.add(toolCap("browser_start", "browser", "Start the browser"));
  registry.add(toolCap("system_info", "builtin", "System facts"));
  auto described = toolCap("weather", "capability-pack:w", "Forecast");
  // Only this record has translated descriptions. They are searched as well, and replies carry
  // them.
  described.descriptions = {{"en", "rain and sun"}, {"zh", "天气预报"}};
  registry.add(described);
  auto h = host();

  struct Case {
    json query;
    std::vector<std::string> names;  // in reply order
  };
  // A query is split into words at commas and spaces, and case is ignored. For "read,FILE",
  // read_file matches both words and comes first, while read_mail and write_file match one each.
  // The queries 截图, cookie and CPU occur in none of the records above, so the host must link extra
  // search words to those capabilities.
  const std::vector<Case> cases = {
      {"read,FILE", {"read_file", "read_mail", "write_file"}},  // ties keep name order
      {"截图", {"browser_screenshot"}},
      {"cookie", {"browser_start"}},
      {"CPU", {"system_info"}},
      {"天气", {"weather"}},
      {"rain sun", {"weather"}},
  };
  for (const auto& c : cases) {
    const json reply = call(h, "find_capabilities", {{"query", c.query}});
    std::vector<std::string> names;
    for (const auto& entry : reply["capabilities"]) names.push_back(entry["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(reply["matched"], c.names.size()) << c.query;
    EXPECT_EQ(reply["returned"], c.names.size()) << c.query;
    EXPECT_EQ(reply["totalOnDevice"], 7) << c.query;
    EXPECT_FALSE(reply.contains("truncated")) << c.query;
  }

  const json scored = call(h, "find_capabilities", {{"query", "read,FILE"}});
  // Built-in capabilities are reported as activated without being in the activation set. The
  // plug-in read_mail in the next entry is not.
  EXPECT_EQ(scored["capabilities"][0], (json{{"name", "read_file"}, {"description", "Read a text file"},
                                             {"source", "builtin"}, {"activated", true}, {"matchedTerms", 2}}));
  EXPECT_EQ(scored["capabilities"][1]["activated"], false);
  EXPECT_EQ(scored["capabilities"][1]["matchedTerms"], 1);
  EXPECT_EQ(scored["note"],
            "Results are ordered by how many query words matched, so the most relevant come first. Call "
            "activate_capabilities with the names you need before using them. If none of these fit, call again with "
            "an empty query to see everything this device can do.");
  EXPECT_EQ(call(h, "find_capabilities", {{"query", "rain"}})["capabilities"][0]["descriptions"],
            (json{{"en", "rain and sun"}, {"zh", "天气预报"}}));
  // The only hit is a built-in that can be called already, so the note leaves out the advice to
  // activate.
  EXPECT_EQ(call(h, "find_capabilities", {{"query", "system"}})["note"],
            "Everything listed is already callable. If none of these fit, call again with an empty query to see the "
            "complete catalog.");

  // A missing query, an empty one and one made only of separators all mean the whole catalog.
  for (const json& arguments : {json::object(), json{{"query", ""}}, json{{"query", " ,\t, \n"}}}) {
    const json all = call(h, "find_capabilities", arguments);
    EXPECT_EQ(all["matched"], 7);
    EXPECT_EQ(all["returned"], 7);
    EXPECT_EQ(all["capabilities"][0]["name"], "browser_screenshot");
    // Entry 6 is the last by name, write_file. Without query words there is no match count, and a
    // record without translations has no "descriptions" key at all.
    EXPECT_FALSE(all["capabilities"][6].contains("matchedTerms"));
    EXPECT_FALSE(all["capabilities"][6].contains("descriptions"));
  }

  const json none = call(h, "find_capabilities", {{"query", "teleport"}});
  EXPECT_EQ(none["matched"], 0);
  EXPECT_EQ(none["note"],
            "No capability matched those words. That does not mean this device cannot do it \u2014 the wording may "
            "simply differ. Call this tool again with an empty query to see the complete catalog of 7 capabilities "
            "before concluding anything is impossible.");
}

TEST_F(ToolHostTest, SearchIsCutAtForty) {
  for (int i = 0; i < 45; ++i) registry.add(toolCap("tool_" + std::to_string(100 + i), "process-plugin:p"));
  auto h = host();
  const json reply = call(h, "find_capabilities", {{"query", "tool"}});
  // All 45 names contain "tool", but a search by words returns 40 at most. The "matched" field
  // still gives the full number, so the model can tell that some are missing.
  EXPECT_EQ(reply["returned"], 40);
  EXPECT_EQ(reply["matched"], 45);
  EXPECT_EQ(reply["truncated"], true);
  EXPECT_EQ(reply["note"],
            "Showing the 40 best of 45 matches, ordered by how many query words each one matched. Use a more specific "
            "query, or an empty query for the complete catalog.");
  EXPECT_EQ(call(h, "find_capabilities", json::object())["returned"], 45);  // the empty query is never cut
}

TEST_F(ToolHostTest, MistypedSearchArgumentsAreAToolError) {
  registry.add(toolCap("read_file"));
  auto h = host();
  // The first three have a query of the wrong type, the last three are not objects at all. Each
  // must come back as an error reply, because an exception would leave the model without an
  // answer.
  for (const json& arguments : {json{{"query", nullptr}}, json{{"query", 5}}, json{{"query", json::array({"a"})}},
                                json(nullptr), json::array(), json("read")}) {
    json reply;
    ASSERT_NO_THROW(reply = call(h, "find_capabilities", arguments)) << arguments.dump();
    ASSERT_TRUE(reply.contains("error")) << arguments.dump();
    EXPECT_TRUE(reply["error"].is_string());
  }
}

TEST_F(ToolHostTest, Activation) {
  registry.add(toolCap("read_file"));
  auto h = host();
  // The number 7 is skipped and shows up in neither list. The repeated name is reported twice,
  // although the set holds it once.
  EXPECT_EQ(call(h, "activate_capabilities", {{"names", {"read_file", 7, "no_such", "read_file"}}}),
            (json{{"activated", {"read_file", "read_file"}},
                  {"unknown", {"no_such"}},
                  {"note", "Activated capabilities are now in your tool list."}}));
  EXPECT_TRUE(activation->contains("read_file"));
  // Unlike the search, activation accepts malformed arguments and activates nothing. The "unknown"
  // key is left out when there is nothing to report.
  for (const json& arguments : {json::object(), json{{"names", "read_file"}}, json::array(), json(nullptr)}) {
    EXPECT_EQ(call(h, "activate_capabilities", arguments),
              (json{{"activated", json::array()}, {"note", "Activated capabilities are now in your tool list."}}));
  }
  // A disabled capability can be activated; it stays unlisted and refused.
  registry.add(toolCap("secret_tool", "process-plugin:p"));
  policy.setEnabled("secret_tool", false);
  EXPECT_EQ(call(h, "activate_capabilities", {{"names", {"secret_tool"}}})["activated"], json::array({"secret_tool"}));
  EXPECT_EQ(call(h, "secret_tool", json::object())["error"], "Capability is disabled by the control plane");
}

TEST_F(ToolHostTest, ExecutorResultsAreClampedErrorsAreNot) {
  registry.add(toolCap("big"));
  registry.add(toolCap("fails"));
  std::vector<runtime::ToolInvocation> seen;
  // An executor takes the place of the handlers and sees the whole invocation, which is recorded
  // here to check what the host fills in.
  auto h = host(false, [&](const runtime::ToolInvocation& invocation) -> json {
    seen.push_back(invocation);
    // The exception's text becomes the "error" value. It is longer than the limit on purpose.
    if (invocation.name == "fails") throw std::runtime_error(std::string(60000, 'e'));
    return json{{"data", std::string(100000, 'x')}};
  });

  const std::string byName = h.invoke("big", {{"a", 1}});
  // The limit holds for the serialized text, including the "_truncated" note that is added when
  // data is cut.
  EXPECT_LE(byName.size(), 49152u);
  EXPECT_EQ(json::parse(byName)["_truncated"]["limitBytes"], 49152);
  ASSERT_EQ(seen.size(), 1u);
  // A call by name alone gets an empty call id, no workspace access and the default limit of 49152
  // bytes.
  EXPECT_EQ(seen[0].callId, "");
  EXPECT_EQ(seen[0].access, runtime::WorkspaceAccess::NONE);
  EXPECT_EQ(seen[0].arguments, (json{{"a", 1}}));
  EXPECT_EQ(seen[0].resultBytes, 49152u);

  runtime::ToolInvocation small;
  small.name = "big";
  small.resultBytes = 2000;
  small.callId = "c1";
  const json clamped = json::parse(h.invoke(small));
  EXPECT_EQ(clamped["_truncated"]["limitBytes"], 2000);
  EXPECT_EQ(seen.back().callId, "c1");
  small.resultBytes = 0;
  // Zero stands for the default limit, not for an empty result, so the reply equals a direct clamp
  // to 49152 bytes.
  EXPECT_EQ(h.invoke(small), clampToolResult(json{{"data", std::string(100000, 'x')}}, 49152));

  const json failed = json::parse(h.invoke("fails", json::object()));
  // All 60000 characters come through although the limit is 49152.
  EXPECT_EQ(failed, (json{{"error", std::string(60000, 'e')}}));  // unclamped
}

TEST_F(ToolHostTest, WithoutExecutorThePlainHandlerRuns) {
  registry.add(toolCap("echo"));
  CapabilityDef noHandler;
  noHandler.name = "no_handler";
  registry.add(noHandler);
  auto h = host(false);
  // The JSON objects compare equal whatever order their keys are written in.
  EXPECT_EQ(call(h, "echo", {{"q", 1}}), (json{{"arguments", {{"q", 1}}}, {"handled", "echo"}}));
  // A capability without a handler gives an error reply; the empty function is not called.
  EXPECT_TRUE(call(h, "no_handler", json::object())["error"].is_string());
}

}  // namespace
}  // namespace qm
