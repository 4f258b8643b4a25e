/*
 * Pins down how WorkspaceRegistry::resolve turns a workspace id, a path and a mode into either a
 * confined path or a refusal. A shared fixture builds a small tree, registers it and keeps the id
 * that the tests pass to resolve. Text rules are covered first (separators, dots, NUL, drive
 * prefixes), then missing paths under the different modes, then symbolic links placed on the real
 * file system. Refusals are compared by their exact message, so rewording one in the registry
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Mode = WorkspaceRegistry::PathMode;
using test::TempDir;
using test::writeFile;

const char* kResolveNotRelative = "只接受工作区内的相对路径，不允许宿主机绝对路径。";
const char* kResolveDotDot = "路径不允许包含 `..`。";
const char* kResolveEscape = "路径逃逸出工作区，已拒绝。";

// The workspace tree and the registry's data folder are siblings under one temporary directory.
// That leaves room beside the workspace for the targets that the escape tests link to.
class ResolveTest : public ::testing::Test {
 protected:
  // The tree has to exist before add() is called on it. The tests rely on its contents: a/b is a
  // directory, while a/b.txt and top.txt are files.
  ResolveTest() : registry(tmp / "data") {
    fs::create_directories(root / "a" / "b");
    writeFile(root / "a" / "b.txt", "b");
    writeFile(root / "top.txt", "t");
    fs::create_directories(root / "中文");
    writeFile(root / "中文" / "说明.txt", "x");
    id = registry.add(root.string(), "proj", WorkspacePermission::READ_WRITE).workspace.id;
  }

  // Members are initialised in declaration order: root and registry are both built from tmp, so
  // tmp has to stay first.
  TempDir tmp;
  fs::path root = tmp / "proj";
  WorkspaceRegistry registry;
  std::string id;
};

// Uses a second registry because the fixture's own already holds a workspace. With nothing
// registered, the answer is the "none configured" message rather than the unknown-id one.
TEST_F(ResolveTest, NoWorkspacesAtAll) {
  WorkspaceRegistry empty(tmp / "other");
  auto r = empty.resolve("ws_anything", "a", Mode::UNCHECKED);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "本设备尚未配置任何工作区，文件与终端能力已拒绝执行。请在 Vodevuva 界面里添加一个工作目录。");
  EXPECT_TRUE(r.path.empty());
  EXPECT_TRUE(r.relative.empty());
}

TEST_F(ResolveTest, UnknownIdListsTheAvailableWorkspaces) {
  fs::create_directories(tmp / "docs");
  // The label is left empty, and the expected list below shows this workspace as "docs", the last
  // component of its path.
  const std::string second = registry.add((tmp / "docs").string(), "", WorkspacePermission::READ_ONLY).workspace.id;
  const std::string available = "。可用：" + id + "(proj), " + second + "(docs)";
  EXPECT_EQ(registry.resolve("ws_x", "a", Mode::UNCHECKED).error, "未知的 workspace：ws_x" + available);
  EXPECT_EQ(registry.resolve("", "a", Mode::UNCHECKED).error, "未知的 workspace：(未提供)" + available);
  // The explicit length keeps the NUL, which a plain literal would drop. The text before it is a
  // valid id, so a lookup that stopped at the NUL would wrongly match.
  EXPECT_EQ(registry.resolve(id + std::string("\0", 1), "a", Mode::UNCHECKED).error, "workspace 不能包含 NUL 字符");
}

// One row of the table below. relativeOrError is the expected relative path when ok is true, and
// the full error message otherwise.
struct ResolveCase {
  std::string input;
  Mode mode;
  bool ok;
  std::string relativeOrError;
};

TEST_F(ResolveTest, Table) {
  // Accepted input comes back normalised: "a/./b/" and "a\b" both give "a/b". A ".." is refused
  // only as a whole component, so "a/../b" fails although it would stay inside, while "..a"
  // passes. Missing-path errors also quote the normalised form: "  x\y  " is reported as x/y.
  const ResolveCase cases[] = {
      {"", Mode::MUST_EXIST, true, ""},
      {".", Mode::MUST_EXIST, true, ""},
      {"  . \t", Mode::MUST_EXIST, true, ""},
      {"./a", Mode::MUST_EXIST, true, "a"},
      {"a\\b", Mode::MUST_EXIST, true, "a/b"},
      {"a/./b/", Mode::MUST_EXIST, true, "a/b"},
      {"a//b.txt", Mode::MUST_EXIST, true, "a/b.txt"},
      {"中文/说明.txt", Mode::MUST_EXIST, true, "中文/说明.txt"},
      {"a/../b", Mode::UNCHECKED, false, kResolveDotDot},
      {"..", Mode::UNCHECKED, false, kResolveDotDot},
      {"a\\..\\..\\x", Mode::UNCHECKED, false, kResolveDotDot},
      {"..a", Mode::UNCHECKED, true, "..a"},
      {"a..b/c", Mode::UNCHECKED, true, "a..b/c"},
      {"/x", Mode::UNCHECKED, false, kResolveNotRelative},
      {"\\x", Mode::UNCHECKED, false, kResolveNotRelative},
      {(root / "top.txt").string(), Mode::MUST_EXIST, false, kResolveNotRelative},
      {"D:\\x", Mode::UNCHECKED, false, kResolveNotRelative},
      {"D:x", Mode::UNCHECKED, false, kResolveNotRelative},
      {"E:/x", Mode::UNCHECKED, false, kResolveNotRelative},
      {"notes.txt:extra", Mode::UNCHECKED, false, kResolveNotRelative},
      {"a\\b.txt", Mode::MUST_EXIST, true, "a/b.txt"},
      {"a\\missing.txt", Mode::MUST_EXIST, false, "路径不存在：a/missing.txt"},
      {"  x\\y  ", Mode::MUST_EXIST, false, "路径不存在：x/y"},
      {"new.txt", Mode::PARENT_MUST_EXIST, true, "new.txt"},
      {"a/b/new.txt", Mode::PARENT_MUST_EXIST, true, "a/b/new.txt"},
      {"x/new.txt", Mode::PARENT_MUST_EXIST, false, "上级目录不存在：x/new.txt"},
      {"x/y/z", Mode::UNCHECKED, true, "x/y/z"},
      {"top.txt/under", Mode::UNCHECKED, true, "top.txt/under"},
      // The system would stop reading at the NUL and name another file.
      {std::string("top.txt\0.bak", 12), Mode::MUST_EXIST, false, "路径不能包含 NUL 字符。"},
      {std::string("\0", 1), Mode::UNCHECKED, false, "路径不能包含 NUL 字符。"},
  };
  for (const auto& c : cases) {
    auto r = registry.resolve(id, c.input, c.mode);
    EXPECT_EQ(r.ok, c.ok) << c.input << " " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.relative, c.relativeOrError) << c.input;
      // Appending an empty path would add a trailing separator, and "proj/" does not compare equal
      // to "proj", so the root is compared on its own.
      EXPECT_EQ(r.path, c.relativeOrError.empty() ? root : root / c.relativeOrError) << c.input;
      EXPECT_TRUE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, c.relativeOrError) << c.input;
      // A refusal leaves both path fields empty, so a caller that overlooks ok gets no
      // half-resolved path.
      EXPECT_TRUE(r.path.empty());
      EXPECT_TRUE(r.relative.empty());
    }
  }
}

// The registration outlives the directory: find(id) is dereferenced below and must still return
// the record.
TEST_F(ResolveTest, DeletedWorkspaceDirectoryReadsAsAMissingPath) {
  fs::remove_all(root);
  EXPECT_EQ(registry.resolve(id, "a\\b.txt", Mode::MUST_EXIST).error, "路径不存在：a/b.txt");
  // The root itself: named, with what became of it and what to do.
  EXPECT_EQ(registry.resolve(id, "", Mode::MUST_EXIST).error, "路径不存在：" + rootGoneText(*registry.find(id)));
  // The parent of new.txt is the workspace root itself, which is what is missing here.
  EXPECT_EQ(registry.resolve(id, "new.txt", Mode::PARENT_MUST_EXIST).error, "上级目录不存在：new.txt");
}

// Both records carry the id ws_d but name different folders. The file exists only in the second,
// so success under MUST_EXIST shows which record was taken.
TEST_F(ResolveTest, LastRecordWithTheIdIsUsed) {
  fs::create_directories(tmp / "first");
  fs::create_directories(tmp / "second");
  writeFile(tmp / "second" / "only-here.txt", "x");
  test::writeFile(tmp / "dup" / "workspaces.json",
                  R"({"workspaces":[{"id":"ws_d","label":"1","hostPath":")" + (tmp / "first").string() +
                      R"("},{"id":"ws_d","label":"2","hostPath":")" + (tmp / "second").string() + R"("}]})");
  WorkspaceRegistry dup(tmp / "dup");
  dup.load();
  EXPECT_TRUE(dup.resolve("ws_d", "only-here.txt", Mode::MUST_EXIST).ok);
}

// "proj-secret" starts with "proj", so comparing paths as plain string prefixes would accept this
// target. Containment has to respect component boundaries.
TEST_F(ResolveTest, PrefixSiblingIsOutside) {
  fs::create_directories(tmp / "proj-secret");
  writeFile(tmp / "proj-secret" / "key", "secret");
  fs::create_symlink("../proj-secret/key", root / "sibling-link");
  auto r = registry.resolve(id, "sibling-link", Mode::MUST_EXIST);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kResolveEscape);
}

// Links inside the workspace that lead out are escapes, whatever the mode.
TEST_F(ResolveTest, LinkEscapeTable) {
  fs::create_directories(tmp / "outside" / "dir");
  writeFile(tmp / "outside" / "secret.txt", "secret");
  fs::create_symlink(tmp / "outside" / "secret.txt", root / "abs-file");
  fs::create_symlink("../outside/secret.txt", root / "rel-file");
  fs::create_symlink(tmp / "outside" / "dir", root / "abs-dir");
  fs::create_symlink("../outside/dir", root / "rel-dir");
  fs::create_symlink("rel-file", root / "chain1");
  fs::create_symlink("chain1", root / "chain2");
  // The target is not created, so the cases below show that a link leading out is reported as an
  // escape even under MUST_EXIST, not as a missing path.
  fs::create_symlink(tmp / "outside" / "not-yet", root / "dangling-out");
  fs::create_symlink("../outside/not-yet", root / "dangling-rel-out");
  // From the root this enters a, returns to the root and then goes one level above it, so
  // climb/outside names the real outside folder.
  fs::create_symlink("a/../..", root / "climb");
  fs::create_symlink("/", root / "slash");

  const std::pair<const char*, Mode> cases[] = {
      {"abs-file", Mode::MUST_EXIST},          {"rel-file", Mode::MUST_EXIST},
      {"abs-dir", Mode::MUST_EXIST},           {"rel-dir", Mode::MUST_EXIST},
      {"abs-dir/x.txt", Mode::PARENT_MUST_EXIST}, {"rel-dir/x.txt", Mode::PARENT_MUST_EXIST},
      {"abs-dir/new/deeper", Mode::UNCHECKED}, {"rel-dir/new", Mode::UNCHECKED},
      {"chain2", Mode::MUST_EXIST},            {"chain2", Mode::PARENT_MUST_EXIST},
      {"dangling-out", Mode::PARENT_MUST_EXIST}, {"dangling-rel-out", Mode::PARENT_MUST_EXIST},
      {"dangling-out", Mode::UNCHECKED},       {"dangling-out", Mode::MUST_EXIST},
      {"abs-file", Mode::PARENT_MUST_EXIST},   {"climb", Mode::MUST_EXIST},
      {"climb/outside", Mode::UNCHECKED},      {"slash/etc", Mode::MUST_EXIST},
  };
  for (const auto& [path, mode] : cases) {
    auto r = registry.resolve(id, path, mode);
    EXPECT_FALSE(r.ok) << path << " mode " << static_cast<int>(mode);
    EXPECT_EQ(r.error, kResolveEscape) << path << " mode " << static_cast<int>(mode);
  }
}

TEST_F(ResolveTest, LinksThatStayInsideAreFollowed) {
  fs::create_symlink("a/b.txt", root / "inner-file");
  fs::create_symlink("a", root / "inner-dir");
  // Relative to a, this target is the workspace's own top.txt. A ".." is refused in the caller's
  // input but followed inside a link while it stays within the root.
  fs::create_symlink("../top.txt", root / "a" / "up-but-inside");
  fs::create_symlink("a/not-yet", root / "dangling-in");
  // The two links point at each other, so there is no final target. The error differs from the one
  // for a missing path.
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  EXPECT_TRUE(registry.resolve(id, "inner-file", Mode::MUST_EXIST).ok);
  EXPECT_TRUE(registry.resolve(id, "inner-dir/b.txt", Mode::MUST_EXIST).ok);
  EXPECT_TRUE(registry.resolve(id, "a/up-but-inside", Mode::MUST_EXIST).ok);
  EXPECT_TRUE(registry.resolve(id, "inner-dir/new.txt", Mode::PARENT_MUST_EXIST).ok);
  EXPECT_TRUE(registry.resolve(id, "dangling-in", Mode::PARENT_MUST_EXIST).ok);
  EXPECT_EQ(registry.resolve(id, "dangling-in", Mode::MUST_EXIST).error, "路径不存在：dangling-in");
  EXPECT_EQ(registry.resolve(id, "loop1", Mode::MUST_EXIST).error, "无法解析路径：loop1");
}

// The kernel's confined lookup takes no absolute link, not even one naming a place inside.
TEST_F(ResolveTest, AbsoluteLinkIntoTheWorkspaceIsNotFollowed) {
  fs::create_symlink(root / "a" / "b.txt", root / "abs-inside");
  EXPECT_EQ(registry.resolve(id, "abs-inside", Mode::MUST_EXIST).error, kResolveEscape);
  auto r = registry.resolve(id, "a/b.txt", Mode::MUST_EXIST);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.root, root);
}

// The registered root may itself be reached through a link. Links below it are still confined: up2
// climbs two levels from proj, past the temporary directory.
TEST_F(ResolveTest, WorkspaceReachedThroughALinkStillConfines) {
  fs::create_directory_symlink(root, tmp / "via-link");
  auto added = registry.add((tmp / "via-link").string(), "", WorkspacePermission::READ_WRITE);
  ASSERT_TRUE(added.ok);
  fs::create_symlink("../../outside", root / "up2");
  EXPECT_TRUE(registry.resolve(added.workspace.id, "a/b.txt", Mode::MUST_EXIST).ok);
  EXPECT_EQ(registry.resolve(added.workspace.id, "up2", Mode::UNCHECKED).error, kResolveEscape);
}

}  // namespace
}  // namespace qm
