/*
 * Follows one tool call from a scripted model to a file on disk. The test plays the agent loop: it
 * offers the host's tools, takes the model's reply and invokes each call in it. The host hands the
 * call to a callback that widens its id and passes it to guardedExecuteCapability, which takes a
 * checkpoint and runs the write_file handler. The result returns to the model as a tool message,
 * and its text answer ends the loop. The callback and handler capture the test's locals by
 * reference, so those are declared before the host and outlive it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "capability/guarded_execution.h"
#include "capability/tools.h"
#include "services_fixture.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using nlohmann::json;

// A model that answers from a script: first a tool call, then a final text once it has seen
// the tool's result. It checks what the loop hands it on the way.
class ScriptedModel : public runtime::ModelClient {
 public:
  json chat(const json& messages, const json& tools, std::stop_token) override {
    ++calls;
    bool offered = false;
    for (const auto& tool : tools) offered = offered || tool["function"]["name"] == "write_file";
    if (!offered) throw std::runtime_error("write_file was not offered");
    // The last message alone picks the answer: a tool result leads to the final text, anything
    // else to the tool call.
    if (messages.back()["role"] == "tool") {
      lastToolResult = json::parse(messages.back()["content"].get<std::string>());
      return {{"role", "assistant"}, {"content", "Saved."}};
    }
    json arguments = {{"path", "notes/hello.txt"}, {"content", "你好, world\n"}};
    // Brace depth matters here: a list of string-led pairs becomes an object, and the extra level
    // around it makes tool_calls a one-element array. The arguments travel as JSON text, which the
    // loop parses again.
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls",
             {{{"id", "call_1"}, {"type", "function"},
               {"function", {{"name", "write_file"}, {"arguments", arguments.dump()}}}}}}};
  }
  int calls = 0;
  json lastToolResult;
};

TEST(CapabilityEndToEndTest, ModelCallWritesAFileThroughTheGuardedPath) {
  test::TempDir dir;
  test::FixedWorkspaces workspaces;
  workspaces.put({"ws-1", "演示", dir.path(), WorkspacePermission::READ_WRITE});
  test::RecordingCheckpoints checkpoints;
  CapabilityRegistry registry;
  CapabilityPolicy policy;
  InvocationGuard guard;

  CapabilityDef writeFile;
  writeFile.name = "write_file";
  writeFile.description = "Create or overwrite a text file in a workspace.";
  writeFile.effect = CapabilityEffect::WRITE;
  // The schema requires a workspace, yet the model sends just path and content. The guarded call
  // fills it in from the admitted workspace before required arguments are checked.
  writeFile.parameters = {{"type", "object"},
                          {"properties", {{"workspace", {{"type", "string"}}}, {"path", {{"type", "string"}}},
                                          {"content", {{"type", "string"}}}}},
                          {"required", {"workspace", "path", "content"}}};
  writeFile.invocationHandler = [&](const runtime::ToolInvocation& call) -> json {
    auto workspace = workspaces.find(call.workspace);
    const std::filesystem::path relative = call.arguments["path"].get<std::string>();
    if (!workspace || relative.is_absolute()) return {{"error", {{"code", "INVALID_PATH"}}}};
    const auto target = workspace->hostPath / relative;
    std::filesystem::create_directories(target.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // handler returns. Binary mode keeps the newline as one byte on every platform.
    std::ofstream(target, std::ios::binary) << call.arguments["content"].get<std::string>();
    return {{"written", relative.generic_string()}, {"linesAdded", 1}};
  };
  registry.add(writeFile);

  auto activation = std::make_shared<ActivationSet>();
  auto host = std::make_shared<CapabilityToolHost>(
      registry, policy, activation, 25, [&](const runtime::ToolInvocation& invocation) {
        runtime::ToolInvocation keyed = invocation;
        // A model may reuse an id such as call_1 in a later round, and a repeated key would replay
        // the old result. The key here becomes "local:session-1:run-0001-abcdef:1:call_1".
        keyed.callId = "local:" + invocation.sessionId + ":" + invocation.runId + ":" +
                       std::to_string(invocation.round) + ":" + invocation.callId;
        return guardedExecuteCapability(registry, policy, workspaces, checkpoints, guard, keyed);
      });

  // What the agent loop does: list tools, ask the model, run each call by record, repeat.
  ScriptedModel model;
  runtime::ToolHost& tools = *host;
  json messages = json::array({{{"role", "user"}, {"content", "write a greeting"}}});
  std::string answer;
  // Two rounds are enough for the script; the bound of four stops a model that keeps asking for
  // tools.
  for (int round = 1; round <= 4 && answer.empty(); ++round) {
    json reply = model.chat(messages, tools.listTools(), {});
    // The assistant message goes in before its tool results, so a result is the last message when
    // the model is asked again.
    messages.push_back(reply);
    if (!reply.contains("tool_calls")) {
      answer = reply["content"];
      break;
    }
    for (const auto& toolCall : reply["tool_calls"]) {
      runtime::ToolInvocation invocation;
      invocation.callId = toolCall["id"];
      invocation.name = toolCall["function"]["name"];
      invocation.arguments = json::parse(toolCall["function"]["arguments"].get<std::string>());
      invocation.sessionId = "session-1";
      invocation.runId = "run-0001-abcdef";
      invocation.round = round;
      invocation.workspace = "ws-1";
      // A task admitted with READ would be refused, since write_file has a mutating effect.
      invocation.access = runtime::WorkspaceAccess::WRITE;
      const std::string result = tools.invoke(invocation);
      messages.push_back({{"role", "tool"}, {"tool_call_id", invocation.callId}, {"name", invocation.name},
                          {"content", result}});
    }
  }

  EXPECT_EQ(answer, "Saved.");
  EXPECT_EQ(model.calls, 2);
  EXPECT_EQ(model.lastToolResult, (json{{"linesAdded", 1}, {"written", "notes/hello.txt"}}));
  EXPECT_EQ(test::readFile(dir / "notes/hello.txt"), "你好, world\n");
  const auto taken = checkpoints.calls();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].workspaceId, "ws-1");
  // The label takes the round and the first eight characters of the run id: "run-0001-abcdef"
  // gives "run-0001".
  EXPECT_EQ(taken[0].label, "turn 1 · run run-0001");
}

}  // namespace
}  // namespace qm
