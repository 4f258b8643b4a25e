#include <gtest/gtest.h>

#include "capability/sandbox.h"

namespace qm {
namespace {

TEST(SandboxTest, ParseAndPrint) {
  struct Case {
    const char* text;
    SandboxProfile profile;
  };
  for (const Case& c : {Case{"WORKSPACE", SandboxProfile::WORKSPACE}, Case{"workspace", SandboxProfile::WORKSPACE},
                        Case{"READ_ONLY", SandboxProfile::READ_ONLY}, Case{"read_only", SandboxProfile::READ_ONLY},
                        Case{"", SandboxProfile::OFF}, Case{"OFF", SandboxProfile::OFF},
                        Case{"Workspace", SandboxProfile::OFF}, Case{"READ-ONLY", SandboxProfile::OFF},
                        Case{" WORKSPACE", SandboxProfile::OFF}, Case{"read_only ", SandboxProfile::OFF}}) {
    EXPECT_EQ(parseSandboxProfile(c.text), c.profile) << c.text;
  }
  EXPECT_STREQ(toString(parseSandboxProfile("workspace")), "WORKSPACE");
  EXPECT_STREQ(toString(parseSandboxProfile("read_only")), "READ_ONLY");
  EXPECT_STREQ(toString(SandboxProfile::OFF), "OFF");
  EXPECT_STREQ(toString(static_cast<SandboxProfile>(7)), "OFF");
}

TEST(SandboxTest, Resolve) {
  auto ws = resolveSandbox(SandboxProfile::WORKSPACE, "/home/u/project");
  EXPECT_TRUE(ws.enforced);
  ASSERT_EQ(ws.writablePaths.size(), 1u);
  EXPECT_EQ(ws.writablePaths[0], std::filesystem::path("/home/u/project"));
  auto wsNoRoot = resolveSandbox(SandboxProfile::WORKSPACE, "");
  EXPECT_TRUE(wsNoRoot.enforced);
  EXPECT_TRUE(wsNoRoot.writablePaths.empty());
  auto ro = resolveSandbox(SandboxProfile::READ_ONLY, "/home/u/project");
  EXPECT_TRUE(ro.enforced);
  EXPECT_TRUE(ro.writablePaths.empty());
  auto off = resolveSandbox(SandboxProfile::OFF, "/home/u/project");
  EXPECT_FALSE(off.enforced);
  EXPECT_TRUE(off.writablePaths.empty());

  EXPECT_TRUE(applySandboxInChild(SandboxSpec{}));
  EXPECT_FALSE(applySandboxInChild(ws));
  EXPECT_FALSE(applySandboxInChild(ro));
}

TEST(SandboxTest, SupportSaysNothingIsEnforced) {
  auto support = sandboxSupport();
  auto j = support.toJson();
  EXPECT_EQ(j["filesystem"], false);
  EXPECT_EQ(j["network"], false);
  EXPECT_EQ(j["detail"], "本平台尚未实现内核级沙箱；命令仍受工作区路径与环境变量白名单约束，但不受进程级强制");
  EXPECT_EQ(support.detail.size(), 123u);
  EXPECT_EQ(j.size(), 3u);
}

}  // namespace
}  // namespace qm
