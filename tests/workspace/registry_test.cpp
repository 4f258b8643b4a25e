/*
 * Checks WorkspaceRegistry both through its calls and through workspaces.json, because the list in
 * memory and the file have to agree after a change. A test either adds directories through the
 * registry or writes the file by hand and then calls load. What was stored is often checked by
 * loading a second registry from the same data folder, as a restart would. Later tests change or
 * damage the file under a running registry and make changes from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/temp_dir.h"
#include "workspace/workspace.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Members are built in the order they are declared: the paths need tmp, and registry needs data.
// Moving registry or tmp would use a member before it exists.
class RegistryTest : public ::testing::Test {
 protected:
  // Only proj is created. The data folder is left missing, so tests can see when the registry
  // first makes it.
  RegistryTest() : registry(data) { fs::create_directories(proj); }

  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path proj = tmp / "proj";
  fs::path file = data / "workspaces.json";
  WorkspaceRegistry registry;
};

TEST(WorkspacePermissionTest, NamesAndParsing) {
  EXPECT_STREQ(toString(WorkspacePermission::READ_ONLY), "READ_ONLY");
  EXPECT_STREQ(toString(WorkspacePermission::READ_WRITE), "READ_WRITE");
  EXPECT_STREQ(toString(WorkspacePermission::EXECUTE), "EXECUTE");
  EXPECT_STREQ(toString(WorkspacePermission::FULL), "FULL");
  // Numbers outside the enum get the name of the lowest level.
  EXPECT_STREQ(toString(static_cast<WorkspacePermission>(7)), "READ_ONLY");
  EXPECT_STREQ(toString(static_cast<WorkspacePermission>(-1)), "READ_ONLY");

  // Matching is exact: lower case, a leading blank or an empty text all end at READ_ONLY, so a
  // misspelt level grants the least.
  const std::pair<const char*, WorkspacePermission> cases[] = {
      {"READ_ONLY", WorkspacePermission::READ_ONLY}, {"READ_WRITE", WorkspacePermission::READ_WRITE},
      {"EXECUTE", WorkspacePermission::EXECUTE},     {"FULL", WorkspacePermission::FULL},
      {"read_write", WorkspacePermission::READ_ONLY}, {"", WorkspacePermission::READ_ONLY},
      {" FULL", WorkspacePermission::READ_ONLY},     {"full", WorkspacePermission::READ_ONLY},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(parsePermission(text), level) << text;
}

TEST_F(RegistryTest, AddTrimsNormalisesAndLabels) {
  // The trailing slash is followed by blanks, so the text has to be trimmed before the slash can
  // be seen as the last character.
  auto added = registry.add("  " + proj.string() + "/ \t\n", "", WorkspacePermission::READ_WRITE);
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.workspace.hostPath, proj);
  // Compared as text too, because path equality goes by components and would treat a doubled
  // separator inside the path as equal.
  EXPECT_EQ(added.workspace.hostPath.string(), proj.string());
  EXPECT_EQ(added.workspace.label, "proj");
  EXPECT_EQ(added.workspace.permission, WorkspacePermission::READ_WRITE);
  // Three characters for "ws_" and eight from 0-9 and a-z.
  ASSERT_EQ(added.workspace.id.size(), 11u);
  EXPECT_EQ(added.workspace.id.rfind("ws_", 0), 0u);
  for (char c : added.workspace.id.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
  EXPECT_TRUE(added.error.empty());

  auto found = registry.find(added.workspace.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hostPath, proj);
  EXPECT_FALSE(registry.empty());
}

TEST_F(RegistryTest, RootDirectoryIsLabelledWithItsWholePath) {
  // "/" has no last component to take a label from, as "proj" is taken above.
  auto added = registry.add("/", "", WorkspacePermission::READ_ONLY);
  ASSERT_TRUE(added.ok);
  EXPECT_EQ(added.workspace.label, "/");
  EXPECT_EQ(added.workspace.hostPath, fs::path("/"));
}

TEST_F(RegistryTest, LabelIsKeptAsGiven) {
  // Unlike the path, a label is not trimmed; the directory name steps in only when the label is
  // empty.
  auto added = registry.add(proj.string(), "  我的 项目  ", WorkspacePermission::FULL);
  ASSERT_TRUE(added.ok);
  EXPECT_EQ(added.workspace.label, "  我的 项目  ");
}

TEST_F(RegistryTest, AddRefusals) {
  writeFile(tmp / "plain.txt", "x");
  // proj is registered first so that its other spellings in the table clash with it.
  ASSERT_TRUE(registry.add(proj.string(), "", WorkspacePermission::READ_WRITE).ok);
  // The file's text before the refusals, to show afterwards that none of them wrote anything.
  const std::string before = readFile(file);

  // Missing folders are quoted in the error after trimming. In the last case the length 7 keeps
  // the NUL and the six characters of "/other" in the string; a C call would stop at the NUL and
  // see the registered proj, so the text must be refused as a whole.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "目录不能为空"},
      {" \t\r\n ", "目录不能为空"},
      {(tmp / "plain.txt").string(), "目录不存在：" + (tmp / "plain.txt").string()},
      {"  " + (tmp / "missing").string() + " ", "目录不存在：" + (tmp / "missing").string()},
      {proj.string(), "该目录已经是工作区"},
      {proj.string() + "/", "该目录已经是工作区"},
      {(tmp / "." / "proj" / ".").string(), "该目录已经是工作区"},
      {(tmp / "proj" / ".." / "proj").string(), "该目录已经是工作区"},
      {tmp.path().string() + "//proj", "该目录已经是工作区"},
      {proj.string() + std::string("\0/other", 7), "目录不能包含 NUL 字符"},
  };
  for (const auto& c : cases) {
    auto result = registry.add(c.path, "x", WorkspacePermission::FULL);
    EXPECT_FALSE(result.ok) << c.path;
    EXPECT_EQ(result.error, c.error) << c.path;
    // A refused add hands back a workspace without an id.
    EXPECT_TRUE(result.workspace.id.empty());
  }
  EXPECT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(readFile(file), before);
}

TEST_F(RegistryTest, TildeIsTheHomeDirectory) {
  const fs::path home = tmp / "home";
  fs::create_directories(home / "projects" / "app");
  // HOME points into the temporary folder, so "~" leads to a place the test controls.
  test::ScopedEnv env("HOME", home.c_str());
  const std::pair<const char*, fs::path> cases[] = {
      {"~/projects/app", home / "projects" / "app"}, {" ~/projects/app/ ", home / "projects" / "app"},
      {"~", home}, {"~/projects", home / "projects"}};
  for (const auto& [given, want] : cases) {
    const auto added = registry.add(given, "", WorkspacePermission::READ_ONLY);
    ASSERT_TRUE(added.ok) << given << ": " << added.error;
    EXPECT_EQ(added.workspace.hostPath, want) << given;
    // Removed again each round, since the second case names the same directory as the first and
    // would be refused as a duplicate.
    ASSERT_TRUE(registry.remove(added.workspace.id));
  }
  // Only the home itself: another user's "~name" and a "~" inside a name stay as written.
  EXPECT_EQ(registry.add("~nobody-here/x", "", WorkspacePermission::READ_ONLY).error, "目录不存在：~nobody-here/x");
  // The error quotes the path as typed, not with "~" expanded.
  EXPECT_EQ(registry.add("~/missing", "", WorkspacePermission::READ_ONLY).error, "目录不存在：~/missing");
}

TEST_F(RegistryTest, OtherLetterCaseIsAnotherDirectory) {
  // Needs a file system that tells letter case apart; elsewhere both names would mean one folder.
  fs::create_directories(tmp / "Proj");
  ASSERT_TRUE(registry.add(proj.string(), "", WorkspacePermission::READ_WRITE).ok);
  EXPECT_TRUE(registry.add((tmp / "Proj").string(), "", WorkspacePermission::READ_WRITE).ok);
  EXPECT_EQ(registry.list().size(), 2u);
}

TEST_F(RegistryTest, RelativePathIsTakenAgainstTheCurrentDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  // proj/sub does not exist, so the system could not resolve this path as written; ".." has to be
  // taken out of the text first, which leaves proj.
  auto added = registry.add("./proj/sub/..", "", WorkspacePermission::READ_WRITE);
  // The current directory belongs to the whole process. It is put back before the assertion, which
  // may leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.workspace.hostPath, proj);
}

TEST_F(RegistryTest, FileIsWrittenPrettyPrivateAndInKeyOrder) {
  EXPECT_FALSE(fs::exists(file));  // nothing is written before the first change
  auto added = registry.add(proj.string(), "项目", WorkspacePermission::EXECUTE);
  ASSERT_TRUE(added.ok);
  // The text is compared byte for byte: two blanks of indent, keys in alphabetical order,
  // non-ASCII text unescaped and no newline at the end.
  const std::string expected = "{\n  \"workspaces\": [\n    {\n      \"hostPath\": \"" + proj.string() +
                               "\",\n      \"id\": \"" + added.workspace.id +
                               "\",\n      \"label\": \"项目\",\n      \"permission\": \"EXECUTE\"\n    }\n  ]\n}";
  EXPECT_EQ(readFile(file), expected);
  // Only the owner may read or write the list.
  EXPECT_EQ(test::fileMode(file) & 0777, 0600u);

  ASSERT_TRUE(registry.remove(added.workspace.id));
  // Removing the last workspace leaves an empty list in place rather than deleting the file.
  EXPECT_EQ(readFile(file), "{\n  \"workspaces\": []\n}");
  // No temporary files are left behind.
  int count = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    (void)entry;
    ++count;
  }
  // The one entry is workspaces.json itself.
  EXPECT_EQ(count, 1);
}

TEST_F(RegistryTest, SurvivesARestartWithChineseNames) {
  fs::path chinese = tmp / "文档 目录";
  fs::create_directories(chinese);
  auto a = registry.add(proj.string(), "", WorkspacePermission::READ_ONLY);
  auto b = registry.add(chinese.string(), "资料", WorkspacePermission::FULL);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(readFile(file).find("文档 目录"), std::string::npos);  // raw UTF-8, not escapes

  // The first registry is still alive, but this one knows only what the file says.
  WorkspaceRegistry again(data);
  again.load();
  auto list = again.list();
  ASSERT_EQ(list.size(), 2u);
  // Entries come back in the order they were added.
  EXPECT_EQ(list[0].id, a.workspace.id);
  EXPECT_EQ(list[0].label, "proj");
  EXPECT_EQ(list[0].hostPath, proj);
  EXPECT_EQ(list[0].permission, WorkspacePermission::READ_ONLY);
  EXPECT_EQ(list[1].label, "资料");
  EXPECT_EQ(list[1].hostPath, chinese);
  EXPECT_EQ(list[1].permission, WorkspacePermission::FULL);
}

TEST_F(RegistryTest, RemoveAndSetPermission) {
  auto added = registry.add(proj.string(), "", WorkspacePermission::READ_ONLY);
  ASSERT_TRUE(added.ok);
  const std::string id = added.workspace.id;

  // With the file gone, any write would show by making it appear again.
  fs::remove(file);
  EXPECT_FALSE(registry.remove("ws_unknown1"));
  EXPECT_FALSE(registry.setPermission("ws_unknown1", WorkspacePermission::FULL));
  EXPECT_FALSE(fs::exists(file));  // unknown ids write nothing

  EXPECT_TRUE(registry.setPermission(id, WorkspacePermission::READ_ONLY));  // same level: rewritten all the same
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(registry.setPermission(id, WorkspacePermission::FULL));
  EXPECT_EQ(registry.find(id)->permission, WorkspacePermission::FULL);
  EXPECT_NE(readFile(file).find("\"FULL\""), std::string::npos);

  EXPECT_TRUE(registry.remove(id));
  EXPECT_FALSE(registry.find(id));
  EXPECT_TRUE(registry.empty());
}

// One text for workspaces.json; the name is printed when the case fails.
struct LoadCase {
  const char* name;
  std::string text;
  std::vector<std::string> ids;  // what the list holds afterwards
};

TEST_F(RegistryTest, LoadTable) {
  const std::string good1 = R"({"id":"ws_a","label":"A","hostPath":"/a","permission":"FULL"})";
  const std::string good3 = R"({"id":"ws_c","label":"C","hostPath":"/c"})";
  // Text that is not one whole JSON document yields no workspaces, while a bad element inside a
  // sound list costs only itself. good3 has no permission and still counts. When "workspaces" is
  // an object its values are read in key order: "a" holds good3 and "z" holds good1, so ws_c comes
  // before ws_a.
  const LoadCase cases[] = {
      {"empty file", "", {}},
      {"not json", "{workspaces: [", {}},
      {"trailing garbage", "{\"workspaces\": []} x", {}},
      {"array root", "[" + good1 + "]", {}},
      {"workspaces missing", "{}", {}},
      {"workspaces null", "{\"workspaces\": null}", {}},
      {"workspaces a string", "{\"workspaces\": \"x\"}", {}},
      {"all good", "{\"workspaces\": [" + good1 + "," + good3 + "]}", {"ws_a", "ws_c"}},
      {"second lacks hostPath", "{\"workspaces\": [" + good1 + R"(,{"id":"ws_b","label":"B"},)" + good3 + "]}",
       {"ws_a", "ws_c"}},
      {"empty id skipped", "{\"workspaces\": [" + good1 + R"(,{"id":"","hostPath":"/b"},)" + good3 + "]}",
       {"ws_a", "ws_c"}},
      {"second has numeric permission", "{\"workspaces\": [" + good1 + R"(,{"id":"ws_b","hostPath":"/b","permission":2},)" +
                                            good3 + "]}",
       {"ws_a", "ws_c"}},
      {"second has null label", "{\"workspaces\": [" + good1 + R"(,{"id":"ws_b","hostPath":"/b","label":null},)" +
                                    good3 + "]}",
       {"ws_a", "ws_c"}},
      {"second not an object", "{\"workspaces\": [" + good1 + ",3," + good3 + "]}", {"ws_a", "ws_c"}},
      {"object of elements in key order", "{\"workspaces\": {\"z\": " + good1 + ", \"a\": " + good3 + "}}",
       {"ws_c", "ws_a"}},
      {"duplicate ids kept", "{\"workspaces\": [" + good1 + "," + good1 + "]}", {"ws_a", "ws_a"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so no file moved aside by an earlier case can be mistaken for
    // its own.
    TempDir dir;
    writeFile(dir / "workspaces.json", c.text);
    WorkspaceRegistry loaded(dir.path());
    loaded.load();
    std::vector<std::string> ids;
    for (const auto& w : loaded.list()) ids.push_back(w.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // Loading never rewrites: a damaged file is only moved aside, whole.
    const fs::path aside = loaded.setAside();
    // An empty setAside means the file stayed where it was. In either place the text must be what
    // the case wrote.
    EXPECT_EQ(readFile(aside.empty() ? dir / "workspaces.json" : aside), c.text) << c.name;
  }
}

TEST_F(RegistryTest, LoadReadsPermissionsAndKeepsEntriesAsWritten) {
  writeFile(file, R"({"workspaces": [
    {"id": "ws_1", "label": "", "hostPath": "/gone/away/", "permission": "read_write"},
    {"id": "ws_2", "label": "two", "hostPath": "/b"},
    {"id": "ws_3", "label": "three", "hostPath": "/c", "permission": "EXECUTE"}]})");
  // Loading does not ask whether the directories exist, and it neither tidies the path nor fills
  // in an empty label, as add would.
  registry.load();
  auto list = registry.list();
  ASSERT_EQ(list.size(), 3u);
  // A level that is written but not recognised drops to READ_ONLY.
  EXPECT_EQ(list[0].permission, WorkspacePermission::READ_ONLY);
  EXPECT_EQ(list[0].label, "");
  EXPECT_EQ(list[0].hostPath.string(), "/gone/away/");
  // A missing level is different from an unknown one: it means READ_WRITE.
  EXPECT_EQ(list[1].permission, WorkspacePermission::READ_WRITE);
  EXPECT_EQ(list[2].permission, WorkspacePermission::EXECUTE);
}

TEST_F(RegistryTest, MissingFileLoadsNothingAndCreatesNothing) {
  registry.load();
  EXPECT_TRUE(registry.empty());
  // Loading must not even create the data folder.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(RegistryTest, DuplicateIdsFromAHandEditedFile) {
  writeFile(file, R"({"workspaces": [
    {"id": "ws_d", "label": "first", "hostPath": "/a"},
    {"id": "ws_x", "label": "other", "hostPath": "/x"},
    {"id": "ws_d", "label": "second", "hostPath": "/b"}]})");
  registry.load();
  // With an id held twice, find answers with the first entry.
  EXPECT_EQ(registry.find("ws_d")->label, "first");
  // Only the first match is changed: entry 0 becomes FULL, while entry 2 keeps the READ_WRITE it
  // got for having no level.
  ASSERT_TRUE(registry.setPermission("ws_d", WorkspacePermission::FULL));
  auto list = registry.list();
  EXPECT_EQ(list[0].permission, WorkspacePermission::FULL);
  EXPECT_EQ(list[2].permission, WorkspacePermission::READ_WRITE);
  // remove, in contrast, drops every entry with the id, so three entries become one.
  ASSERT_TRUE(registry.remove("ws_d"));
  ASSERT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(registry.list()[0].id, "ws_x");
}

TEST_F(RegistryTest, DamagedEntryDoesNotCostTheEntriesAfterItAtTheNextSave) {
  writeFile(file, R"({"workspaces": [
    {"id": "ws_a", "label": "A", "hostPath": "/a"},
    {"id": "ws_b", "label": null, "hostPath": "/b"},
    7,
    {"id": "ws_c", "label": "C", "hostPath": "/c"}]})");
  registry.load();
  // The add forces a save, which is where entries behind the damaged ones could be lost.
  ASSERT_TRUE(registry.add(proj.string(), "", WorkspacePermission::READ_WRITE).ok);
  WorkspaceRegistry again(data);
  again.load();
  std::vector<std::string> ids;
  for (const auto& w : again.list()) ids.push_back(w.id);
  // ws_a, ws_c and the new proj; the null label and the 7 do not show up as workspaces.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "ws_a");
  EXPECT_EQ(ids[1], "ws_c");
}

// Entries of another shape (a newer version's "path" for "hostPath", no id, no object) are
// kept as they were across saves: never dropped for not being understood.
TEST_F(RegistryTest, EntriesNotUnderstoodAreKeptAcrossSaves) {
  const json foreign = json::array({json{{"id", "ws_new"}, {"label", "N"}, {"path", "/n"}, {"v", 2}},
                                    json{{"hostPath", "/no-id"}}, 7, json{{"id", "ws_b"}, {"label", nullptr}, {"hostPath", "/b"}}});
  json document{{"workspaces", foreign}};
  // The single entry that can be read stands after the four that cannot.
  document["workspaces"].push_back(json{{"id", "ws_a"}, {"label", "A"}, {"hostPath", "/a"}});
  writeFile(file, document.dump());
  registry.load();
  EXPECT_EQ(registry.list().size(), 1u);
  const fs::path second = tmp / "second";
  fs::create_directories(second);
  // Two saves, because the second starts from a file the registry wrote itself and must still
  // carry the foreign entries along.
  for (const fs::path& added : {proj, second}) {
    ASSERT_TRUE(registry.add(added.string(), "", WorkspacePermission::READ_WRITE).ok);
    const json saved = json::parse(readFile(file))["workspaces"];
    for (const json& element : foreign)
      EXPECT_NE(std::find(saved.begin(), saved.end(), element), saved.end()) << added << ": " << element.dump();
    WorkspaceRegistry again(data);
    again.load();
    // One readable entry plus the additions so far: 2 after proj, 3 after second.
    EXPECT_EQ(again.list().size(), added == proj ? 2u : 3u);
  }
}

// A level this version does not know (a newer one, or one written by hand) is served as
// READ_ONLY, said once, and written back as it stood at every save until a level is set.
TEST_F(RegistryTest, AnUnknownPermissionIsServedReadOnlyAndKeptAsWritten) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it is taken out again right after load and cannot
  // outlive the vector.
  setLogSink([&](const std::string& line) { lines.push_back(line); });
  writeFile(file, R"({"workspaces": [
    {"id": "ws_1", "label": "one", "hostPath": "/a", "permission": "READ_WRITE_NO_DELETE"},
    {"id": "ws_2", "label": "two", "hostPath": "/b", "permission": "read_write"},
    {"id": "ws_3", "label": "", "hostPath": "/c", "permission": ""},
    {"id": "ws_4", "label": "four", "hostPath": "/d", "permission": "FULL"}]})");
  registry.load();
  setLogSink({});
  // In the order of the first three entries, so index i fits list[i].
  const std::vector<std::string> written = {"READ_WRITE_NO_DELETE", "read_write", ""};
  const auto list = registry.list();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(list[i].permission, WorkspacePermission::READ_ONLY) << i;
    // The lowered level also counts when an operation is checked, not just when it is shown.
    EXPECT_NE(registry.checkPermission(list[i], WorkspacePermission::READ_WRITE), "") << i;
    // Exactly one log line per workspace, found by its id together with the level it is served at.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find("workspace " + list[i].id + " of ") != std::string::npos &&
                                     l.find("served as READ_ONLY") != std::string::npos;
                            }),
              1)
        << i;
  }
  EXPECT_EQ(list[3].permission, WorkspacePermission::FULL);
  const auto said = registry.permissionsNotUnderstood();
  // ws_4 has a known level and therefore no note.
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "工作区 one 的权限档位 \"READ_WRITE_NO_DELETE\" 无法识别，暂按 READ_ONLY 使用；" + file.string() +
                         " 中的原值保持不变，在界面重新设置该工作区的权限后才会改写。");
  // ws_3 has an empty label, so the note names it by its id.
  EXPECT_NE(said[2].find("工作区 ws_3 "), std::string::npos);

  // Reads the file itself, since the registry would answer READ_ONLY for levels it does not know.
  auto permissionsOnDisk = [&] {
    std::vector<std::string> out;
    const json saved = json::parse(readFile(file));
    for (const json& e : saved["workspaces"]) out.push_back(e.value("permission", "(none)"));
    return out;
  };
  const fs::path second = tmp / "second";
  fs::create_directories(second);
  for (const fs::path& added : {proj, second}) {
    ASSERT_TRUE(registry.add(added.string(), "", WorkspacePermission::READ_WRITE).ok);
    const auto onDisk = permissionsOnDisk();
    // Added workspaces follow the four original entries, so only the first four are compared.
    EXPECT_EQ(std::vector<std::string>(onDisk.begin(), onDisk.begin() + 4),
              (std::vector<std::string>{"READ_WRITE_NO_DELETE", "read_write", "", "FULL"}));
    WorkspaceRegistry again(data);
    again.load();
    EXPECT_EQ(again.permissionsNotUnderstood().size(), 3u);
  }
  // A level the user sets is written as set.
  ASSERT_TRUE(registry.setPermission("ws_1", WorkspacePermission::EXECUTE));
  // Setting a level replaces the kept text for that entry alone; ws_2 still has its own.
  EXPECT_EQ(permissionsOnDisk()[0], "EXECUTE");
  EXPECT_EQ(permissionsOnDisk()[1], "read_write");
  EXPECT_EQ(registry.find("ws_1")->permission, WorkspacePermission::EXECUTE);
  // ws_1 now has a known level, so of the three notes two remain.
  EXPECT_EQ(registry.permissionsNotUnderstood().size(), 2u);
}

TEST_F(RegistryTest, DamagedFileIsKeptBesideWhenTheNextChangeIsWritten) {
  writeFile(file, "not json at all");
  registry.load();
  EXPECT_TRUE(registry.empty());
  // The damaged file is already moved aside by loading, before any change is made.
  ASSERT_FALSE(registry.setAside().empty());
  EXPECT_EQ(readFile(registry.setAside()), "not json at all");
  // The new list goes to the usual name, so the copy set aside must come through this save
  // unchanged.
  ASSERT_TRUE(registry.add(proj.string(), "", WorkspacePermission::READ_WRITE).ok);
  EXPECT_NE(readFile(file).find("\"workspaces\""), std::string::npos);
  EXPECT_EQ(readFile(registry.setAside()), "not json at all");
}

// A list written by hand as {"workspaces":[…]}, one entry per (id, path).
std::string listOf(const std::vector<std::pair<std::string, fs::path>>& entries, std::size_t padding = 0) {
  json array = json::array();
  // Entries carry no label and are given FULL, a level the tests can tell from one they set
  // through the registry.
  for (const auto& [id, path] : entries) array.push_back({{"id", id}, {"hostPath", path.string()}, {"permission", "FULL"}});
  // Blanks after the document are still valid JSON, so padding makes the file large without
  // changing its meaning.
  return json{{"workspaces", array}}.dump() + std::string(padding, ' ');
}

// Keeps order and duplicates, so comparing the result also checks the order of the list.
std::vector<std::string> idsOf(const std::vector<Workspace>& workspaces) {
  std::vector<std::string> ids;
  for (const auto& workspace : workspaces) ids.push_back(workspace.id);
  return ids;
}

TEST_F(RegistryTest, AListMendedOrEditedWhileRunningIsReadAtTheNextCall) {
  const fs::path other = tmp / "other";
  fs::create_directories(other);
  fs::create_directories(file);  // a folder where the list belongs: it cannot be read
  registry.load();
  ASSERT_FALSE(registry.unreadable().empty());
  // While the list cannot be read, an add is refused even for a directory that exists.
  EXPECT_FALSE(registry.add(other.string(), "", WorkspacePermission::FULL).ok);

  // This succeeds only on an empty folder, so it also shows that the refused add put nothing
  // inside.
  fs::remove(file);
  writeFile(file, listOf({{"ws_a", proj}}));
  // load is not called again; the query itself notices the mended file.
  EXPECT_EQ(registry.unreadable(), "");
  EXPECT_EQ(idsOf(registry.list()), (std::vector<std::string>{"ws_a"}));

  writeFile(file, listOf({{"ws_a", proj}, {"ws_b", other}}));
  // The same holds for find after a second edit by hand.
  ASSERT_TRUE(registry.find("ws_b"));
  EXPECT_EQ(registry.find("ws_b")->hostPath, other);
  std::string error;
  // A change has to start from the edited file, or saving it would drop what was added by hand.
  ASSERT_TRUE(registry.setPermission("ws_b", WorkspacePermission::READ_ONLY, &error)) << error;
  EXPECT_NE(readFile(file).find("ws_a"), std::string::npos) << "the edit by hand was written over";
}

// Gone or damaged while running, the list costs no workspace: the next change writes it back.
TEST_F(RegistryTest, AListGoneOrDamagedWhileRunningKeepsItsWorkspaces) {
  const fs::path other = tmp / "other";
  fs::create_directories(other);
  writeFile(file, listOf({{"ws_a", proj}}));
  registry.load();
  // The file is first removed, then replaced by text that cannot be parsed; after each step the
  // list must still be served from memory.
  for (const char* damage : {"gone", "damaged"}) {
    if (std::string(damage) == "gone") fs::remove(file);
    else writeFile(file, "{ not a list");
    EXPECT_EQ(idsOf(registry.list()), (std::vector<std::string>{"ws_a"})) << damage;
  }
  EXPECT_NE(readFile(registry.setAside()), "") << "the damaged file is kept";
  ASSERT_TRUE(registry.add(other.string(), "", WorkspacePermission::FULL).ok);
  // The save triggered by the add brings ws_a back along with the new workspace.
  EXPECT_NE(readFile(file).find("ws_a"), std::string::npos);
}

TEST_F(RegistryTest, AnUnchangedListIsNotReadAgain) {
  // 4 << 20 is 4194304 bytes, large enough that one more reading of the list stands out from the
  // small reads around it.
  const std::size_t big = std::size_t{4} << 20;
  writeFile(file, listOf({{"ws_a", proj}}, big));
  registry.load();
  if (test::bytesRead() == 0) GTEST_SKIP() << "no /proc/self/io to count with";
  ASSERT_TRUE(registry.setPermission("ws_a", WorkspacePermission::EXECUTE));  // our own write
  writeFile(file, listOf({{"ws_a", proj}}, big));  // and one by hand, read once
  // Going from EXECUTE to the FULL written by hand proves the edit was picked up. It also puts
  // that one reading before the count starts.
  ASSERT_EQ(registry.find("ws_a")->permission, WorkspacePermission::FULL);
  const std::uint64_t before = test::bytesRead();
  // Thirty queries in all; a single full read among them would add at least big bytes and fail the
  // check below.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(registry.find("ws_a"));
    EXPECT_EQ(registry.list().size(), 1u);
    EXPECT_EQ(registry.unreadable(), "");
  }
  EXPECT_LT(test::bytesRead() - before, big) << "the list was read again";
}

TEST_F(RegistryTest, ConcurrentAddsOfOneDirectoryRegisterItOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Looking for a duplicate and adding the entry must be one step; otherwise two threads could
      // both find proj free.
      if (registry.add(proj.string(), "", WorkspacePermission::READ_WRITE).ok) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The file is checked as well, since a double entry could be stored even when only one call
  // reported success.
  WorkspaceRegistry again(data);
  again.load();
  EXPECT_EQ(again.list().size(), 1u);
}

// Changes from several threads at once: the file ends as the registry stands.
TEST_F(RegistryTest, ConcurrentChangesLeaveTheFileAsTheLastOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    std::filesystem::create_directories(tmp / ("w" + std::to_string(i)));
    ids.push_back(registry.add((tmp / ("w" + std::to_string(i))).string(), "", WorkspacePermission::READ_ONLY).workspace.id);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The same index picks the workspace and the level: thread 1 at i = 2 gives ids[3] the level
      // with value 3. The threads start at different offsets, so their saves overlap on different
      // entries.
      for (int i = 0; i < 25; ++i)
        registry.setPermission(ids[static_cast<std::size_t>((t + i) % 4)], static_cast<WorkspacePermission>((t + i) % 4));
    });
  }
  for (auto& t : threads) t.join();
  WorkspaceRegistry again(data);
  again.load();
  const auto stored = again.list();
  const auto live = registry.list();
  ASSERT_EQ(stored.size(), live.size());
  // Compared by position, so the stored order must match the live one too.
  for (std::size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(stored[i].id, live[i].id);
    EXPECT_EQ(stored[i].permission, live[i].permission) << live[i].id;
  }
}

TEST_F(RegistryTest, CheckPermissionTable) {
  const WorkspacePermission levels[] = {WorkspacePermission::READ_ONLY, WorkspacePermission::READ_WRITE,
                                        WorkspacePermission::EXECUTE, WorkspacePermission::FULL};
  for (auto have : levels) {
    for (auto need : levels) {
      // Built by hand and not registered: the answer depends only on the workspace passed in and
      // the level needed.
      Workspace workspace{"ws_1", "docs", "/d", have};
      const std::string answer = registry.checkPermission(workspace, need);
      // Levels are ordered by value and a higher one includes those below it, so EXECUTE passes
      // where READ_WRITE is needed but not the other way round.
      if (static_cast<int>(have) >= static_cast<int>(need)) {
        EXPECT_EQ(answer, "") << toString(have) << " " << toString(need);
      } else {
        EXPECT_EQ(answer, std::string("工作区 docs 的权限档位是 ") + toString(have) + "，此操作需要 " + toString(need) +
                              "。请在 Vodevuva 界面调整。");
      }
    }
  }
  Workspace readOnly{"ws_1", "docs", "/d", WorkspacePermission::READ_ONLY};
  // The whole sentence written out, so the wording does not rest on toString as it does in the
  // table.
  EXPECT_EQ(registry.checkPermission(readOnly, WorkspacePermission::READ_WRITE),
            "工作区 docs 的权限档位是 READ_ONLY，此操作需要 READ_WRITE。请在 Vodevuva 界面调整。");
}

TEST_F(RegistryTest, ToJsonHasFourStringMembers) {
  Workspace workspace{"ws_12345678", "标签", "/home/u/proj", WorkspacePermission::EXECUTE};
  // Members come out sorted by key, the level as its name and the label as raw UTF-8.
  EXPECT_EQ(toJson(workspace).dump(),
            R"({"hostPath":"/home/u/proj","id":"ws_12345678","label":"标签","permission":"EXECUTE"})");
}

}  // namespace
}  // namespace qm
