/*
 * Runs a gateway task and the child it delegates to through the real scheduler and model service,
 * with only the model endpoint scripted. The script keeps no state: it picks each reply from the
 * messages in the call, which take the parent from run_task to wait_task to its answer.
 */
#include <gtest/gtest.h>

#include "model/model.h"
#include "peers/model_endpoint.h"
#include "scheduler_fixture.h"
#include "support/temp_dir.h"

namespace qm::test {
namespace {

using nlohmann::json;

// The second message carries the task text, which tells the parent's calls from the child's at the
// shared endpoint. Too short a conversation gives an empty string.
std::string taskTextOf(const ModelCall& call) {
  const json& messages = call.messages();
  if (!messages.is_array() || messages.size() < 2) return "";
  const json& content = messages[1]["content"];
  return content.is_string() ? content.get<std::string>() : content.dump();
}

// A gateway task over the real model service: the run starts a child through run_task, joins it
// with a blocking wait_task and answers with the child's result.
TEST(SchedulerEndToEnd, ForegroundRunDelegatesToAChildOverTheModelService) {
  TempDir home;
  // Set before the service is built, so that configuration and data both stay in the temporary
  // directory.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (home.path() / "cfg").c_str()};
  SharedModelTransport transport;
  ModelService service{home.path() / "data", transport};
  ModelEndpoint endpoint;
  service.applyConfig({{"baseUrl", endpoint.baseUrl()}, {"model", "m"}});
  endpoint.otherwise([](const ModelCall& call) {
    const std::string task = taskTextOf(call);
    if (task == "summarise the child") return ModelStep::say("child says hi");
    const json last = call.lastMessage();
    if (last.value("role", "") == "user") return ModelStep::callTool("c1", "run_task", {{"task", "summarise the child"}});
    json reply = call.toolResult("c1");
    // No result for c2 yet means the second round: the child's id is taken from the run_task reply
    // and joined.
    if (call.toolResult("c2").is_null()) {
      std::string id = json::parse(reply.get<std::string>()).value("taskId", "");
      return ModelStep::callTool("c2", "wait_task", {{"taskIds", json::array({id})}});
    }
    json waited = json::parse(call.toolResult("c2").get<std::string>());
    return ModelStep::say("parent heard: " + waited["finished"][0].value("result", std::string("?")));
  });

  auto base = std::make_shared<RecordingToolHost>();
  TaskScheduler scheduler([&service] { return std::make_shared<ServiceModelClient>(service); }, base, {});
  auto out = scheduler.runForeground("delegate", "gw-42", "GATEWAY", {}, {});
  EXPECT_EQ(out.status, runtime::LoopStatus::FINAL_ANSWER) << out.error;
  EXPECT_EQ(out.finalText, "parent heard: child says hi");
  EXPECT_TRUE(endpoint.problems().empty());

  auto all = scheduler.list();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    EXPECT_EQ(s.state, TaskState::SUCCEEDED) << s.taskId;
    EXPECT_EQ(s.origin, "GATEWAY");
  }
  // The order of the list is not relied on; the parent is known by its given id.
  auto child = all[0].taskId == "gw-42" ? all[1] : all[0];
  EXPECT_EQ(child.parentTaskId, "gw-42");
  EXPECT_EQ(child.depth, 2);
  // The child's host is at the depth limit: it was offered no scheduling tools.
  for (const auto& call : endpoint.calls()) {
    if (taskTextOf(call) != "summarise the child") continue;
    for (const auto& tool : call.tools()) EXPECT_NE(tool["function"].value("name", ""), "run_task");
  }
}

}  // namespace
}  // namespace qm::test
