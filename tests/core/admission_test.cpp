/*
 * Checks what the core admits and how it announces capability changes. Task and chat requests name
 * a workspace and an access level, and the core answers with a refusal text that is empty when the
 * request may proceed. Both go through the same read-only and read-write folders but treat access
 * differently: for a task whatever is not "write" counts as reading, while a chat that names a
 * workspace must say read or write exactly. The second fixture adds to the registry and watches
 * what a connected and an unconnected core send.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::CoreFixture;
using test::FakeGateway;

class Admission : public CoreFixture {
 protected:
  void SetUp() override {
    for (const char* name : {"ro", "rw"}) std::filesystem::create_directories(dir / name);
    auto ro = workspaces.add((dir / "ro").string(), "ro", WorkspacePermission::READ_ONLY);
    auto rw = workspaces.add((dir / "rw").string(), "rw", WorkspacePermission::READ_WRITE);
    ASSERT_TRUE(ro.ok && rw.ok);
    roId = ro.workspace.id;
    rwId = rw.workspace.id;
    // makeCore opens no connection, so nothing has to listen at this address.
    makeCore(test::gatewaySettings("ws://127.0.0.1:1"));
  }
  std::string roId, rwId;
};

TEST_F(Admission, TaskWorkspaceAndAccess) {
  // The expected text comes from the registry's own check, so the core has to pass that reason on
  // unchanged. It must not be empty, since an empty text means admission.
  const std::string roRefusal = workspaces.checkPermission(*workspaces.find(roId), WorkspacePermission::READ_WRITE);
  ASSERT_FALSE(roRefusal.empty());
  struct Case {
    std::string workspace, access, refusal;
  };
  const Case cases[] = {
      {"", "write", ""},
      {"nope", "read", "unknown Vodevuva workspace handle: nope"},
      {roId, "read", ""},
      {roId, "none", ""},
      {roId, "WRITE", ""},  // anything but "write" needs only read access
      {roId, "write", roRefusal},
      {rwId, "write", ""},
  };
  for (const auto& c : cases) {
    runtime::TaskSpec spec;
    spec.workspace = c.workspace;
    spec.access = runtime::parseWorkspaceAccess(c.access);
    EXPECT_EQ(core->admitTask(spec), c.refusal) << c.workspace << "/" << c.access;
    // admitTask only judges: the spec must be unchanged whether it was admitted or refused.
    EXPECT_EQ(spec.workspace, c.workspace);
    EXPECT_EQ(spec.access, runtime::parseWorkspaceAccess(c.access));
  }
}

// A refused submit leaves nothing behind: the admission text becomes the error and the task list
// stays empty.
TEST_F(Admission, SchedulerAsksTheCoreBeforeAcceptingATask) {
  runtime::TaskSpec spec;
  spec.task = "t";
  spec.depth = 1;
  spec.workspace = "missing";
  spec.access = runtime::WorkspaceAccess::READ;
  auto refused = core->taskScheduler().submit(std::move(spec));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.error, "unknown Vodevuva workspace handle: missing");
  EXPECT_TRUE(core->taskScheduler().list().empty());
}

TEST_F(Admission, ChatWorkspaceAndAccess) {
  const std::string roRefusal = workspaces.checkPermission(*workspaces.find(roId), WorkspacePermission::READ_WRITE);
  // The access is passed by reference and may be changed. In the first row there is no workspace
  // to write to, so "write" comes back as none; in the other rows it returns as it came.
  struct Case {
    std::string workspace, access, refusal, accessAfter;
  };
  const Case cases[] = {
      {"", "write", "", "none"},
      {"nope", "read", "unknown Vodevuva workspace handle: nope", "read"},
      {roId, "READ", "workspace access must be read or write", "READ"},
      {roId, "none", "workspace access must be read or write", "none"},
      {roId, "read", "", "read"},
      {roId, "write", roRefusal, "write"},
      {rwId, "write", "", "write"},
  };
  for (const auto& c : cases) {
    std::string handle = c.workspace;
    runtime::WorkspaceAccess access = runtime::parseWorkspaceAccess(c.access);
    EXPECT_EQ(core->admitChatWorkspace(handle, access), c.refusal) << c.workspace << "/" << c.access;
    EXPECT_EQ(handle, c.workspace);
    EXPECT_EQ(access, runtime::parseWorkspaceAccess(c.accessAfter));
  }
}

class CapabilityChanges : public CoreFixture {
 protected:
  static CapabilityDef named(const std::string& name) {
    CapabilityDef d;
    d.name = name;
    d.handler = [](const json&) { return json::object(); };
    return d;
  }
  FakeGateway gateway;
};

// Adding a capability while connected sends a second register frame with the full list, "before"
// included, and not just the addition.
TEST_F(CapabilityChanges, ReRegisterOnTheLiveConnection) {
  registry.add(named("before"));
  start(test::gatewaySettings(gateway.url()));
  auto first = gateway.waitForFrame("register");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->frame["capabilities"].size(), 1u);
  registry.add(named("after"));
  ASSERT_TRUE(gateway.waitForCount("register", 2));
  const json second = gateway.ofType("register").back().frame;
  std::vector<std::string> names;
  for (const auto& c : second["capabilities"]) names.push_back(c["capabilityId"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(gateway.upgradeCount(), 1u);  // the same socket, no reconnect
}

TEST_F(CapabilityChanges, WithoutAConnectionOnlyTheStatusIsBroadcast) {
  makeCore(test::gatewaySettings(gateway.url()));
  std::vector<json> events;
  core->setEventBroadcaster([&](const std::string& event, const json& data) {
    if (event == "status") events.push_back(data);
  });
  registry.add(named("late"));
  // Exactly one status event, and its count already includes the capability just added.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["capabilityCount"], 1);
  EXPECT_TRUE(gateway.received().empty());
  EXPECT_EQ(gateway.upgradeCount(), 0u);
}

}  // namespace
}  // namespace qm
