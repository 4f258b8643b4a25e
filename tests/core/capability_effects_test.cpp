/*
 * Pins the effect of the built-in capabilities in one table and checks that the execution guard
 * honours it. The test builds a full service set, compares its registry with the table in both
 * count and effect, then invokes the entries that are not READ_ONLY as a task with read access.
 * Each of those calls must come back as the same PERMISSION_DENIED result. Adding a built-in or
 * browser capability therefore means updating both the table and its expected size.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "capability/guarded_execution.h"
#include "core_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;

class CapabilityEffects : public test::CoreFixture {};

// Every built-in capability with the effect it is registered with, and what a task admitted to
// a workspace for reading gets: only a READ_ONLY capability may run; UNKNOWN counts as mutating.
TEST_F(CapabilityEffects, EveryBuiltInHasItsEffectAndAReadTaskIsRefusedTheRest) {
  const std::map<std::string, CapabilityEffect> expected = {
      {"system_info", CapabilityEffect::UNKNOWN},
      {"device_time", CapabilityEffect::UNKNOWN},
      {"list_workspaces", CapabilityEffect::READ_ONLY},
      {"list_directory", CapabilityEffect::READ_ONLY},
      {"read_file", CapabilityEffect::READ_ONLY},
      {"write_file", CapabilityEffect::WRITE},
      {"make_directory", CapabilityEffect::WRITE},
      {"stat_path", CapabilityEffect::READ_ONLY},
      {"find_files", CapabilityEffect::READ_ONLY},
      {"run_command", CapabilityEffect::EXTERNAL_SIDE_EFFECT},
      {"command_output", CapabilityEffect::READ_ONLY},
      {"wait_command", CapabilityEffect::READ_ONLY},
      {"kill_command", CapabilityEffect::EXTERNAL_SIDE_EFFECT},
      {"create_checkpoint", CapabilityEffect::WRITE},
      {"show_changes", CapabilityEffect::READ_ONLY},
      {"restore_checkpoint", CapabilityEffect::WRITE},
      {"create_worktree", CapabilityEffect::WRITE},
      {"list_worktrees", CapabilityEffect::READ_ONLY},
      {"remove_worktree", CapabilityEffect::WRITE},
      {"web_search", CapabilityEffect::READ_ONLY},
      {"browser_start", CapabilityEffect::READ_ONLY},
      {"browser_navigate", CapabilityEffect::READ_ONLY},
      {"browser_snapshot", CapabilityEffect::READ_ONLY},
      {"browser_click", CapabilityEffect::EXTERNAL_SIDE_EFFECT},
      {"browser_type", CapabilityEffect::WRITE},
      {"browser_screenshot", CapabilityEffect::READ_ONLY},
      {"browser_close", CapabilityEffect::READ_ONLY},
  };
  // A std::map silently drops a repeated key, so a name listed twice would leave fewer than 27
  // entries and stop the test here.
  ASSERT_EQ(expected.size(), 27u);
  const auto built = buildServices(test::gatewaySettings("http://127.0.0.1:9"), dir / "built");
  std::filesystem::create_directories(dir / "ws");
  // FULL permission on the workspace means the refusals below stem from the task's READ access,
  // not from a limit on the workspace itself.
  const auto added = built->workspaces.add((dir / "ws").string(), "ws", WorkspacePermission::FULL);
  ASSERT_TRUE(added.ok) << added.error;

  std::size_t builtIn = 0;
  for (const auto& def : *built->registry.snapshot()) {
    if (def.source == "builtin" || def.source == "browser") ++builtIn;
  }
  // Catches a capability registered without a table entry, which the lookups by name below could
  // not notice.
  EXPECT_EQ(builtIn, expected.size());
  for (const auto& [name, effect] : expected) {
    SCOPED_TRACE(name);
    const auto def = built->registry.find(name);
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(enumText(def->effect), enumText(effect));
    // With 15 READ_ONLY entries skipped, 12 reach the guard, among them system_info and
    // device_time, whose effect is UNKNOWN.
    if (effect == CapabilityEffect::READ_ONLY) continue;  // it would run: the guard's own tests cover that side
    runtime::ToolInvocation call;
    call.name = name;
    // Arguments stay empty even for write_file, so the expected result also shows that the access
    // refusal is reported rather than a complaint about missing arguments.
    call.arguments = json::object();
    call.workspace = added.workspace.id;
    call.access = runtime::WorkspaceAccess::READ;
    EXPECT_EQ(guardedExecuteCapability(built->registry, built->policy, built->workspaces, built->checkpoints,
                                       built->invocationGuard, call),
              (json{{"error", "a read-only task cannot invoke a mutating capability"}, {"errorCode", "PERMISSION_DENIED"}}));
  }
}

}  // namespace
}  // namespace qm
