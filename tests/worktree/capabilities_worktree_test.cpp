/*
 * Checks the three worktree capabilities through the registry: their definitions, the JSON they
 * answer and the arguments they throw on. The handlers and the tests share one service, so a test
 * can reach behind a handler to dirty a tree or damage the ledger and then look at the next
 * answer. Refusals come back as an object with "error", whereas arguments of the wrong JSON type
 * raise an exception.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "capability/capability.h"
#include "worktree/capabilities_worktree.h"
#include "worktree_fixture.h"

namespace qm::test {
namespace {

using nlohmann::json;

class WorktreeCapabilities : public WorktreeFixture {
 protected:
  // Members are initialised before this body runs, so the service already exists when the handlers
  // are registered with it.
  WorktreeCapabilities() { registerWorktreeCapabilities(capabilities, *worktrees); }

  json call(const std::string& name, const json& arguments) { return capabilities.find(name)->handler(arguments); }

  // Declared before capabilities, so the registry with its handlers is destroyed first and the
  // service they were registered with after it.
  std::unique_ptr<WorktreeService> worktrees = service();
  CapabilityRegistry capabilities;
};

TEST_F(WorktreeCapabilities, RegistersThreeInOrder) {
  const auto list = capabilities.snapshot();
  ASSERT_EQ(list->size(), 3u);
  const struct {
    const char* name;
    const char* displayName;
    const char* effect;
    json parameters;
  } rows[] = {
      {"create_worktree", "创建隔离工作树", "WRITE",
       json::parse(R"({"type":"object","required":["workspace"],"properties":{
         "workspace":{"type":"string","description":"Source workspace handle (must be a git repo)."},
         "owner":{"type":"string","description":"Who this tree is for; recorded for audit."},
         "leaseMinutes":{"type":"integer","description":"Lease length; expired trees are reclaimed."}}})")},
      {"list_worktrees", "列出隔离工作树", "READ_ONLY", json::parse(R"({"type":"object","properties":{}})")},
      {"remove_worktree", "归还隔离工作树", "WRITE",
       json::parse(R"({"type":"object","required":["worktree"],"properties":{
         "worktree":{"type":"string","description":"Worktree handle from create_worktree."},
         "force":{"type":"boolean","description":"Discard uncommitted changes."}}})")},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const CapabilityDef& def = (*list)[i];
    EXPECT_EQ(def.name, rows[i].name);
    EXPECT_EQ(def.displayName, rows[i].displayName);
    EXPECT_EQ(enumText(def.effect), rows[i].effect);
    // Compared as parsed JSON: key order and spacing in the raw strings do not matter, but names,
    // types and description texts do.
    EXPECT_EQ(def.parameters, rows[i].parameters) << def.parameters.dump();
    EXPECT_EQ(def.scope, CapabilityScope::DEVICE);
    EXPECT_EQ(def.outputSchema, json::object());
    EXPECT_FALSE(def.invocationHandler);
  }
  EXPECT_EQ((*list)[0].description,
            "Derive an isolated git worktree from a workspace so parallel work does not collide. Returns a workspace "
            "handle scoped to the new tree.");
  EXPECT_EQ((*list)[1].description, "List the isolated worktrees currently derived on this device.");
  EXPECT_EQ((*list)[2].description,
            "Remove an isolated worktree and its workspace handle. Refuses when the tree still has uncommitted "
            "changes unless force is set.");
}

TEST_F(WorktreeCapabilities, CreateTurnsMinutesIntoTheLease) {
  const std::string source = addSource();
  EXPECT_EQ(call("list_worktrees", json::object()), json::parse(R"({"worktrees":[]})"));
  // Minutes become milliseconds after the fraction is dropped: 2.9 gives 2 * 60000 = 120000. An
  // absent or negative value gives 60 minutes, 3600000, and 1e300 is far beyond 64 bits, so the
  // expiry is pinned to the largest value.
  const struct {
    json leaseMinutes;  // null: absent
    std::int64_t length;  // -1: saturated
  } rows[] = {{nullptr, 3600000}, {-3, 3600000}, {2.9, 120000}, {1e300, -1}};
  json listed = json::array();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leaseMinutes.dump());
    json args{{"workspace", source}, {"owner", "bob"}};
    if (!row.leaseMinutes.is_null()) args["leaseMinutes"] = row.leaseMinutes;
    json result = call("create_worktree", args);
    ASSERT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result.size(), 8u);
    EXPECT_EQ(result["note"],
              "在返回的 workspace 句柄里操作文件与命令；完成后请调用 remove_worktree。注意：这是工作树隔离，不是权限沙箱。");
    EXPECT_EQ(result["sourceWorkspace"], source);
    EXPECT_NE(result["workspace"], source);
    EXPECT_EQ(result["owner"], "bob");
    const auto created = result["createdAtMs"].get<std::int64_t>();
    const auto expires = result["expiresAtMs"].get<std::int64_t>();
    if (row.length < 0) {
      EXPECT_EQ(expires, std::numeric_limits<std::int64_t>::max());
    } else {
      EXPECT_EQ(expires - created, row.length);
    }
    // Without the note, the remaining seven fields are the entry list_worktrees must report.
    // Comparing whole arrays also holds the list to creation order.
    result.erase("note");
    listed.push_back(result);
  }
  EXPECT_EQ(call("list_worktrees", json::object()), (json{{"worktrees", listed}}));
}

TEST_F(WorktreeCapabilities, WrongTypesThrowAndCreateNothing) {
  const std::string source = addSource();
  // The string "30" is not converted to a number, nor "true" to a boolean. The row with that force
  // value names a tree that was never created, yet it must throw instead of answering that the
  // handle is unknown. Two rows pass arguments that are no object at all.
  const struct {
    const char* name;
    json args;
  } rows[] = {
      {"create_worktree", json{{"workspace", source}, {"leaseMinutes", "30"}}},
      {"create_worktree", json{{"workspace", source}, {"leaseMinutes", true}}},
      {"create_worktree", json{{"workspace", 5}}},
      {"create_worktree", json{{"workspace", source}, {"owner", json::array()}}},
      {"create_worktree", json::array({source})},
      {"remove_worktree", json{{"worktree", "wt_x"}, {"force", "true"}}},
      {"remove_worktree", json{{"worktree", 1}}},
      {"remove_worktree", json("wt_x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    EXPECT_THROW(call(row.name, row.args), json::type_error);
  }
  // The rejected calls must leave no tree behind. A well-typed but unknown handle, by contrast, is
  // answered with an error object.
  EXPECT_TRUE(worktrees->list().empty());
  EXPECT_EQ(call("create_worktree", json{{"workspace", "ws_gone"}}), json::parse(R"({"error":"未知的 workspace：ws_gone"})"));
}

TEST_F(WorktreeCapabilities, RemoveAnswersRefusalAndDiscard) {
  const std::string source = addSource();
  const json clean = call("create_worktree", json{{"workspace", source}});
  const json dirty = call("create_worktree", json{{"workspace", source}});
  // A new, untracked file is enough to count as an uncommitted change.
  writeFile(worktrees->find(dirty["worktree"])->path / "new.txt", "x");

  // The rows run in order on the same two trees: the refusal must leave the dirty tree in place,
  // or the forced removal after it would find an unknown handle.
  const struct {
    json args;
    json answer;
  } rows[] = {
      {json{{"worktree", "wt_nothere"}}, json::parse(R"({"error":"未知的 worktree：wt_nothere","hadUncommittedChanges":false})")},
      {json{{"worktree", dirty["worktree"]}},
       json::parse(R"({"error":"工作树内还有未提交的改动；确认要丢弃请用 force=true","hadUncommittedChanges":true})")},
      {json{{"worktree", dirty["worktree"]}, {"force", true}},
       json::parse(R"({"removed":true,"discardedUncommittedChanges":true})")},
      {json{{"worktree", clean["worktree"]}}, json::parse(R"({"removed":true,"discardedUncommittedChanges":false})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    EXPECT_EQ(call("remove_worktree", row.args), row.answer);
  }
  // A bare string is accepted here, where the other two capabilities insist on an object. Both
  // trees are gone by now, so the list is empty.
  EXPECT_EQ(call("list_worktrees", json("ignored")), json::parse(R"({"worktrees":[]})"));
}

// A ledger that cannot be read lists nothing: the answer says why, never "no worktrees"; once
// it can be read, the list is there again.
TEST_F(WorktreeCapabilities, AnUnreadableLedgerIsNoEmptyList) {
  const std::string source = addSource();
  const json made = call("create_worktree", json{{"workspace", source}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  const std::string ledger = readFile(worktrees->ledgerPath());
  std::filesystem::remove(worktrees->ledgerPath());
  std::filesystem::create_directory(worktrees->ledgerPath());  // no regular file: cannot be read
  worktrees->load();
  const json refused = call("list_worktrees", json::object());
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find(worktrees->ledgerPath().string()), std::string::npos);
  EXPECT_FALSE(refused.contains("worktrees"));
  // No second load() follows: the listing itself has to notice that the ledger is readable again.
  std::filesystem::remove(worktrees->ledgerPath());
  writeFile(worktrees->ledgerPath(), ledger);
  EXPECT_EQ(call("list_worktrees", json::object())["worktrees"].size(), 1u);
}

}  // namespace
}  // namespace qm::test
