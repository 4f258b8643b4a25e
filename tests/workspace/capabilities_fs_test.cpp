#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "workspace_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::writeFile;

class FsCapabilitiesTest : public test::WorkspaceFixture {
 protected:
  void SetUp() override { id = addWorkspace(); }
  std::string id;
};

TEST_F(FsCapabilitiesTest, RegistrationOrderAndDefinitions) {
  auto list = capabilities.snapshot();
  std::vector<std::string> names;
  for (const auto& def : *list) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_workspaces", "list_directory", "read_file", "write_file",
                                             "make_directory", "stat_path", "find_files"}));

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"list_workspaces", {"列出工作区", "READ_ONLY"}}, {"list_directory", {"列出目录", "READ_ONLY"}},
      {"read_file", {"读取文件", "READ_ONLY"}},         {"write_file", {"写入文件", "WRITE"}},
      {"make_directory", {"创建目录", "WRITE"}},        {"stat_path", {"查看文件信息", "READ_ONLY"}},
      {"find_files", {"查找文件", "READ_ONLY"}},
  };
  for (const auto& def : *list) {
    EXPECT_EQ(def.displayName, expected.at(def.name).first);
    EXPECT_EQ(enumText(def.effect), expected.at(def.name).second);
    EXPECT_EQ(def.scope, CapabilityScope::DEVICE);
    EXPECT_EQ(def.source, "builtin");
    EXPECT_EQ(def.sourceType, "NATIVE");
    EXPECT_EQ(def.definitionVersion, "v1-native");
    EXPECT_EQ(def.outputSchema, json::object());
    EXPECT_TRUE(def.descriptions.empty());
    EXPECT_TRUE(def.handler);
    EXPECT_FALSE(def.invocationHandler);
  }

  EXPECT_EQ(capabilities.find("list_workspaces")->parameters.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(capabilities.find("list_workspaces")->description,
            "List the workspaces this device exposes. Returns opaque handles to use with the file and command "
            "capabilities.");
  const std::string w = R"("workspace":{"description":"Workspace handle from list_workspaces (never a host path).","type":"string"})";
  const std::string p =
      R"("path":{"description":"Path relative to the workspace root, e.g. src/main.cpp. '..' is rejected.","type":"string"})";
  EXPECT_EQ(capabilities.find("list_directory")->parameters.dump(),
            R"({"properties":{)" + p + "," + w + R"(},"required":["workspace"],"type":"object"})");
  EXPECT_EQ(capabilities.find("read_file")->parameters.dump(),
            R"({"properties":{"maxBytes":{"type":"integer"},"offsetBytes":{"type":"integer"},)" + p + "," + w +
                R"(},"required":["workspace","path"],"type":"object"})");
  EXPECT_EQ(capabilities.find("write_file")->parameters.dump(),
            R"({"properties":{"append":{"type":"boolean"},"content":{"description":"Full new file content.","type":"string"},)" +
                p + "," + w + R"(},"required":["workspace","path","content"],"type":"object"})");
  EXPECT_EQ(capabilities.find("find_files")->parameters.dump(),
            R"({"properties":{"path":{"description":"Optional subdirectory to search under.","type":"string"},"pattern":{"description":"Filename glob, e.g. *.cpp","type":"string"},)" +
                w + R"(},"required":["workspace","pattern"],"type":"object"})");
  EXPECT_EQ(capabilities.find("stat_path")->parameters["required"], json({"workspace", "path"}));
  EXPECT_EQ(capabilities.find("make_directory")->parameters["required"], json({"workspace", "path"}));
  EXPECT_EQ(capabilities.find("find_files")->description,
            "Recursively find files whose name matches a glob (* and ?) inside a workspace subtree.");
}

TEST_F(FsCapabilitiesTest, ListWorkspaces) {
  fs::create_directories(tmp / "docs");
  const std::string docs = registry.add((tmp / "docs").string(), "文档", WorkspacePermission::READ_ONLY).workspace.id;
  const json expected = {{"workspaces",
                          {{{"workspace", id}, {"label", "proj"}, {"permission", "READ_WRITE"}},
                           {{"workspace", docs}, {"label", "文档"}, {"permission", "READ_ONLY"}}}}};
  EXPECT_EQ(call("list_workspaces", json::object()), expected);
  EXPECT_EQ(call("list_workspaces", {{"workspace", "ws_other"}, {"x", 1}}), expected);
  EXPECT_EQ(call("list_workspaces", json::array()), expected);

  registry.remove(id);
  registry.remove(docs);
  EXPECT_EQ(error("list_workspaces", json::object()),
            "本设备尚未配置任何工作区，文件与命令能力不可用。请在 Vodevuva 界面添加一个工作目录。");
}

TEST_F(FsCapabilitiesTest, MistypedArgumentsRaiseTheJsonTypeError) {
  writeFile(root / "f.txt", "x");
  const std::pair<const char*, json> cases[] = {
      {"list_directory", {{"workspace", id}, {"path", 5}}},
      {"list_directory", {{"workspace", id}, {"path", nullptr}}},
      {"read_file", {{"workspace", 1}, {"path", "f.txt"}}},
      {"read_file", {{"workspace", id}, {"path", "f.txt"}, {"maxBytes", "100"}}},
      {"read_file", {{"workspace", id}, {"path", "f.txt"}, {"offsetBytes", nullptr}}},
      {"stat_path", {{"workspace", id}, {"path", true}}},
      {"find_files", {{"workspace", id}, {"pattern", 3}}},
      {"write_file", {{"workspace", id}, {"path", "f.txt"}, {"content", 3}}},
      {"write_file", {{"workspace", id}, {"path", "f.txt"}, {"append", "true"}}},
      {"make_directory", {{"workspace", id}, {"path", json::array()}}},
  };
  for (const auto& [name, args] : cases) EXPECT_THROW(call(name, args), json::type_error) << name << args.dump();
  EXPECT_EQ(readFile(root / "f.txt"), "x");
}

// ---- list_directory ----

TEST_F(FsCapabilitiesTest, ListDirectoryEntryKinds) {
  fs::create_directories(root / "sub");
  writeFile(root / "file.txt", "hello");
  fs::create_symlink("file.txt", root / "link-to-file");
  fs::create_symlink("sub", root / "link-to-dir");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  json result = call("list_directory", {{"workspace", id}});  // no path: the root
  EXPECT_EQ(result["path"], "");
  EXPECT_EQ(result["truncated"], false);
  std::map<std::string, json> byName;
  for (const auto& entry : result["entries"]) byName[entry["name"]] = entry;
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["sub"], json({{"name", "sub"}, {"type", "dir"}}));
  EXPECT_EQ(byName["file.txt"], json({{"name", "file.txt"}, {"type", "file"}, {"sizeBytes", 5}}));
  EXPECT_EQ(byName["link-to-file"], json({{"name", "link-to-file"}, {"type", "symlink"}, {"sizeBytes", 5}}));
  EXPECT_EQ(byName["link-to-dir"], json({{"name", "link-to-dir"}, {"type", "symlink"}}));
  EXPECT_EQ(byName["pipe"], json({{"name", "pipe"}, {"type", "other"}}));

  json sub = call("list_directory", {{"workspace", id}, {"path", "link-to-dir"}});
  EXPECT_EQ(sub["path"], "link-to-dir");
  EXPECT_EQ(sub["entries"], json::array());
}

TEST_F(FsCapabilitiesTest, ListDirectoryLimit) {
  fs::create_directories(root / "d");
  for (int i = 0; i < 500; ++i) writeFile(root / "d" / ("f" + std::to_string(i)), "");
  json result = call("list_directory", {{"workspace", id}, {"path", "d"}});
  EXPECT_EQ(result["entries"].size(), 500u);
  EXPECT_EQ(result["truncated"], false);
  writeFile(root / "d" / "one-more", "");
  result = call("list_directory", {{"workspace", id}, {"path", "d"}});
  EXPECT_EQ(result["entries"].size(), 500u);
  EXPECT_EQ(result["truncated"], true);
}

TEST_F(FsCapabilitiesTest, ListDirectoryFailures) {
  writeFile(root / "f.txt", "x");
  EXPECT_EQ(error("list_directory", {{"workspace", id}, {"path", "f.txt"}}), "不是目录");
  EXPECT_EQ(error("list_directory", {{"workspace", id}, {"path", "nope"}}), "路径不存在：nope");
  EXPECT_EQ(error("list_directory", {{"workspace", id}, {"path", "../outside"}}), "路径不允许包含 `..`。");
}

TEST_F(FsCapabilitiesTest, UnreadableDirectoryListsEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(root / "locked");
  writeFile(root / "locked" / "x", "");
  fs::permissions(root / "locked", fs::perms::owner_exec);
  json result = call("list_directory", {{"workspace", id}, {"path", "locked"}});
  EXPECT_EQ(result["entries"], json::array());
  EXPECT_EQ(result["truncated"], false);
}

TEST_F(FsCapabilitiesTest, NamesThatAreNotUtf8ComeBackCleaned) {
  const std::string bad = std::string("bad\xff\xfe") + ".txt";
  writeFile(root / bad, "x");
  json listed = call("list_directory", {{"workspace", id}});
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_NO_THROW(listed.dump());
  json found = call("find_files", {{"workspace", id}, {"pattern", "bad*"}});
  EXPECT_EQ(found["matches"], json({"bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"}));
  EXPECT_NO_THROW(found.dump());
}

// ---- read_file ----

TEST_F(FsCapabilitiesTest, ReadFileWindows) {
  writeFile(root / "small.txt", "hello world");
  const json cases[][2] = {
      {{{"maxBytes", 0}},
       {{"content", ""}, {"bytesRead", 0}, {"truncated", true}, {"nextOffsetBytes", 0}}},
      {{{"maxBytes", 0}, {"offsetBytes", 11}},
       {{"content", ""}, {"bytesRead", 0}, {"truncated", false}, {"nextOffsetBytes", 11}}},
      {{{"offsetBytes", -5}, {"maxBytes", 5}},
       {{"content", "hello"}, {"bytesRead", 5}, {"truncated", true}, {"nextOffsetBytes", 5}}},
      {{{"offsetBytes", 6}},
       {{"content", "world"}, {"bytesRead", 5}, {"truncated", false}, {"nextOffsetBytes", 11}}},
      {{{"offsetBytes", 6.9}, {"maxBytes", 2.5}},
       {{"content", "wo"}, {"bytesRead", 2}, {"truncated", true}, {"nextOffsetBytes", 8}}},
      {{{"offsetBytes", 100}},
       {{"content", ""}, {"bytesRead", 0}, {"truncated", false}, {"nextOffsetBytes", 100}}},
      {{{"offsetBytes", 18446744073709551615ull}},
       {{"content", ""}, {"bytesRead", 0}, {"truncated", false}, {"nextOffsetBytes", 9223372036854775807ll}}},
      {{{"offsetBytes", 1e300}, {"maxBytes", -1e300}},
       {{"content", ""}, {"bytesRead", 0}, {"truncated", false}, {"nextOffsetBytes", 9223372036854775807ll}}},
      {{{"maxBytes", -1}},
       {{"content", "hello world"}, {"bytesRead", 11}, {"truncated", false}, {"nextOffsetBytes", 11}}},
  };
  for (const auto& c : cases) {
    json args = c[0];
    args["workspace"] = id;
    args["path"] = "small.txt";
    json result = call("read_file", args);
    EXPECT_EQ(result["path"], "small.txt");
    EXPECT_EQ(result["totalBytes"], 11);
    EXPECT_EQ(result["sanitized"], false);
    EXPECT_EQ(result.size(), 7u);
    for (const auto& [key, value] : c[1].items()) EXPECT_EQ(result[key], value) << key << " for " << c[0].dump();
  }
}

TEST_F(FsCapabilitiesTest, ReadFileOneAndAHalfWindows) {
  std::string big(131072 + 65536, 'a');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  writeFile(root / "big.txt", big);
  json first = call("read_file", {{"workspace", id}, {"path", "big.txt"}});
  EXPECT_EQ(first["bytesRead"], 131072);
  EXPECT_EQ(first["truncated"], true);
  EXPECT_EQ(first["nextOffsetBytes"], 131072);
  EXPECT_EQ(first["totalBytes"], 131072 + 65536);
  json second = call("read_file", {{"workspace", id}, {"path", "big.txt"}, {"offsetBytes", 131072}, {"maxBytes", 999999}});
  EXPECT_EQ(second["bytesRead"], 65536);
  EXPECT_EQ(second["truncated"], false);
  EXPECT_EQ(first["content"].get<std::string>() + second["content"].get<std::string>(), big);
}

TEST_F(FsCapabilitiesTest, ReadFileSanitising) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  writeFile(root / "euro.txt", "ab" + euro + "cd");
  json cut = call("read_file", {{"workspace", id}, {"path", "euro.txt"}, {"maxBytes", 3}});
  EXPECT_EQ(cut["content"], "ab\xEF\xBF\xBD");
  EXPECT_EQ(cut["sanitized"], true);
  json rest = call("read_file", {{"workspace", id}, {"path", "euro.txt"}, {"offsetBytes", 3}});
  EXPECT_EQ(rest["content"], "\xEF\xBF\xBD\xEF\xBF\xBD" "cd");

  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Encoded surrogates and overlong forms are not valid UTF-8; passing them on would make
      // every later JSON serialisation of the result throw.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [raw, clean] : cases) {
    writeFile(root / "s.bin", raw);
    json result = call("read_file", {{"workspace", id}, {"path", "s.bin"}});
    EXPECT_EQ(result["content"], clean);
    EXPECT_EQ(result["sanitized"], raw != clean);
    EXPECT_EQ(result["bytesRead"], raw.size());
    EXPECT_NO_THROW(result.dump());
  }
}

TEST_F(FsCapabilitiesTest, ReadFileFailures) {
  fs::create_directories(root / "dir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error("read_file", {{"workspace", id}, {"path", "dir"}}), "不是普通文件");
  EXPECT_EQ(error("read_file", {{"workspace", id}, {"path", "fifo"}}), "不是普通文件");  // never waits on it
  EXPECT_EQ(error("read_file", {{"workspace", id}, {"path", "a\\missing"}}), "路径不存在：a/missing");
  EXPECT_EQ(error("read_file", {{"workspace", "x"}, {"path", "f"}}),
            "未知的 workspace：x。可用：" + id + "(proj)");
  if (::geteuid() != 0) {
    writeFile(root / "secret.txt", "x");
    fs::permissions(root / "secret.txt", fs::perms::none);
    EXPECT_EQ(error("read_file", {{"workspace", id}, {"path", "secret.txt"}}), "无法打开文件");
  }
}

// ---- stat_path ----

TEST_F(FsCapabilitiesTest, StatPath) {
  fs::create_directories(root / "dir");
  writeFile(root / "f.txt", "12345");
  fs::create_symlink("f.txt", root / "ln");
  EXPECT_EQ(call("stat_path", {{"workspace", id}, {"path", "dir"}}),
            json({{"path", "dir"}, {"exists", true}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}}));
  EXPECT_EQ(call("stat_path", {{"workspace", id}, {"path", "f.txt"}}),
            json({{"path", "f.txt"}, {"exists", true}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false},
                  {"sizeBytes", 5}}));
  EXPECT_EQ(call("stat_path", {{"workspace", id}, {"path", "ln"}}),
            json({{"path", "ln"}, {"exists", true}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", true},
                  {"sizeBytes", 5}}));
  EXPECT_EQ(call("stat_path", {{"workspace", id}, {"path", ""}})["isDirectory"], true);
  EXPECT_EQ(error("stat_path", {{"workspace", id}, {"path", "gone"}}), "路径不存在：gone");
}

// ---- find_files ----

TEST_F(FsCapabilitiesTest, FindFilesMatchesRelativeToTheSearchedDirectory) {
  writeFile(root / "src" / "main.cpp", "");
  writeFile(root / "src" / "util" / "x.cpp", "");
  writeFile(root / "src" / "util" / "x.h", "");
  writeFile(root / "top.cpp", "");
  writeFile(root / ".git" / "hidden.cpp", "");
  json result = call("find_files", {{"workspace", id}, {"pattern", "*.CPP"}, {"path", "src"}});
  auto matches = result["matches"].get<std::vector<std::string>>();
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (std::vector<std::string>{"main.cpp", "util/x.cpp"}));
  EXPECT_EQ(result["truncated"], false);

  result = call("find_files", {{"workspace", id}, {"pattern", "*.cpp"}});
  matches = result["matches"].get<std::vector<std::string>>();
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (std::vector<std::string>{".git/hidden.cpp", "src/main.cpp", "src/util/x.cpp", "top.cpp"}));
}

TEST_F(FsCapabilitiesTest, FindFilesWalksInPreOrder) {
  writeFile(root / "d" / "inner" / "a.txt", "");
  writeFile(root / "d" / "b.txt", "");
  auto matches = call("find_files", {{"workspace", id}, {"pattern", "*"}})["matches"].get<std::vector<std::string>>();
  ASSERT_EQ(matches.size(), 2u);  // directories are not matches
  std::set<std::string> got(matches.begin(), matches.end());
  EXPECT_EQ(got, (std::set<std::string>{"d/inner/a.txt", "d/b.txt"}));
}

TEST_F(FsCapabilitiesTest, GlobTable) {
  const char* names[] = {"[ab].txt", "a.txt", "A.TXT", "ab.txt", "x(1).log", "x1.log", "é.md", "e.md", "f.c", "f.cc"};
  for (const char* name : names) writeFile(root / name, "");
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"[ab].txt", {"[ab].txt"}},
      {"[AB].TXT", {"[ab].txt"}},
      {"?.txt", {"a.txt", "A.TXT"}},
      {"x(1).log", {"x(1).log"}},
      {"x?.log", {"x1.log"}},
      {"?.md", {"e.md"}},
      {"??.md", {"é.md"}},  // é is two bytes
      {"f.c", {"f.c"}},
      {"f.c*", {"f.c", "f.cc"}},
      {"*", {"[ab].txt", "a.txt", "A.TXT", "ab.txt", "x(1).log", "x1.log", "é.md", "e.md", "f.c", "f.cc"}},
      {"a*b*.txt", {"ab.txt"}},
      {"*/a.txt", {}},
      // The literal runs before the first '*' and after the last must both fit, apart.
      {"a*a.txt", {}},
      {"*.TxT", {"[ab].txt", "a.txt", "A.TXT", "ab.txt"}},
      {"*?.c", {"f.c"}},
      {"x*", {"x(1).log", "x1.log"}},
      {"*1*", {"x(1).log", "x1.log"}},
      {"*c", {"f.c", "f.cc"}},
      {"^a.txt$", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    auto matches = call("find_files", {{"workspace", id}, {"pattern", pattern}})["matches"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(matches.begin(), matches.end()), expected) << pattern;
  }
}

TEST_F(FsCapabilitiesTest, HostilePatternFinishesQuickly) {
  writeFile(root / std::string(200, 'a'), "");
  std::string pattern;
  for (int i = 0; i < 60; ++i) pattern += "*a";
  pattern += "b";
  json result = call("find_files", {{"workspace", id}, {"pattern", pattern}});
  EXPECT_EQ(result["matches"], json::array());
}

TEST_F(FsCapabilitiesTest, FindFilesLimitsAndFailures) {
  EXPECT_EQ(error("find_files", {{"workspace", id}}), "pattern 不能为空");
  EXPECT_EQ(error("find_files", {{"workspace", id}, {"pattern", ""}}), "pattern 不能为空");
  EXPECT_EQ(error("find_files", {{"workspace", id}, {"pattern", "*"}, {"path", "missing"}}), "路径不存在：missing");
  writeFile(root / "plain.txt", "");
  EXPECT_EQ(call("find_files", {{"workspace", id}, {"pattern", "*"}, {"path", "plain.txt"}}),
            json({{"matches", json::array()}, {"truncated", false}}));

  for (int i = 0; i < 500; ++i) writeFile(root / "many" / ("m" + std::to_string(i) + ".txt"), "");
  json result = call("find_files", {{"workspace", id}, {"pattern", "m*.txt"}, {"path", "many"}});
  EXPECT_EQ(result["matches"].size(), 500u);
  EXPECT_EQ(result["truncated"], true);
}

TEST_F(FsCapabilitiesTest, FindFilesExaminesAtMostTwentyThousandEntries) {
  fs::create_directories(root / "w");
  auto touch = [&](const std::string& name) {
    int fd = ::open((root / "w" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  for (int i = 0; i < 450; ++i) touch("hit" + std::to_string(i) + ".x");
  for (int i = 0; i < 20000; ++i) touch("n" + std::to_string(i));
  // The walk sees the directory in the system's order; only the first 20000 entries count.
  std::set<std::string> expected;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(root / "w")) {
    if (seen++ == 20000) break;
    const std::string name = entry.path().filename().string();
    if (name.rfind("hit", 0) == 0) expected.insert(name);
  }
  json result = call("find_files", {{"workspace", id}, {"pattern", "hit*.x"}, {"path", "w"}});
  auto matches = result["matches"].get<std::vector<std::string>>();
  EXPECT_EQ(std::set<std::string>(matches.begin(), matches.end()), expected);
  EXPECT_EQ(result["truncated"], true);  // entries were left unexamined

  // Exactly 20000 entries: the walk ends by itself, every match is found and nothing is cut.
  for (int i = 0; i < 450; ++i) fs::remove(root / "w" / ("n" + std::to_string(i)));
  result = call("find_files", {{"workspace", id}, {"pattern", "hit*.x"}, {"path", "w"}});
  EXPECT_EQ(result["matches"].size(), 450u);
  EXPECT_EQ(result["truncated"], false);
}

// ---- write_file and make_directory ----

TEST_F(FsCapabilitiesTest, WriteFileLineCounts) {
  struct Case {
    std::string before;  // "\x01" means: no file
    std::string content;
    bool append;
    int added, removed;
    std::string after;
  };
  const std::string none = "\x01";
  const Case cases[] = {
      {none, "a\nb\n", false, 2, 0, "a\nb\n"},
      {"a\nb\nc", "a\nx\nc", false, 1, 1, "a\nx\nc"},
      {"a\nb\nc", "a\nb\nc", false, 0, 0, "a\nb\nc"},
      {"a\r\nb\r\n", "a\nb\n", false, 0, 0, "a\nb\n"},
      {"a\nb", "c", true, 0, 0, "a\nbc"},
      {"a\nb", "\nc", true, 1, 0, "a\nb\nc"},
      {none, "x\ny\nz", true, 3, 0, "x\ny\nz"},
      {"one\ntwo\nthree\n", "", false, 0, 3, ""},
      {"", "\n", false, 1, 0, "\n"},
      {"a\n\nb", "a\nb", false, 0, 1, "a\nb"},
      {"a\r", "a\r\n", false, 1, 1, "a\r\n"},
      {"x\ny\nx", "x", false, 0, 2, "x"},
  };
  for (const auto& c : cases) {
    fs::remove(root / "f.txt");
    if (c.before != none) writeFile(root / "f.txt", c.before);
    json args = {{"workspace", id}, {"path", "f.txt"}, {"content", c.content}};
    if (c.append) args["append"] = true;
    json result = call("write_file", args);
    EXPECT_EQ(result, json({{"path", "f.txt"},
                            {"bytesWritten", c.content.size()},
                            {"appended", c.append},
                            {"linesAdded", c.added},
                            {"linesRemoved", c.removed}}))
        << c.before << " + " << c.content;
    EXPECT_EQ(readFile(root / "f.txt"), c.after);
  }
}

TEST_F(FsCapabilitiesTest, WriteFileSizeLimits) {
  const std::string exact(4194304, 'x');
  EXPECT_EQ(call("write_file", {{"workspace", id}, {"path", "big"}, {"content", exact}})["bytesWritten"], 4194304);
  EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "big"}, {"content", exact + "y"}}), "内容超过 4 MiB 上限");
  EXPECT_EQ(fs::file_size(root / "big"), 4194304u);

  writeFile(root / "huge", std::string(4194305, '\n'));
  json result = call("write_file", {{"workspace", id}, {"path", "huge"}, {"content", "one"}});
  EXPECT_EQ(result["linesRemoved"], 0);
  EXPECT_EQ(result["linesAdded"], 1);
}

TEST_F(FsCapabilitiesTest, WriteFileAndMakeDirectoryPaths) {
  EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "new/dir/f.txt"}, {"content", "x"}}),
            "上级目录不存在：new/dir/f.txt");
  EXPECT_EQ(call("make_directory", {{"workspace", id}, {"path", "new\\dir"}}),
            json({{"path", "new/dir"}, {"created", true}}));
  EXPECT_TRUE(fs::is_directory(root / "new" / "dir"));
  EXPECT_EQ(call("make_directory", {{"workspace", id}, {"path", "new/dir"}})["created"], true);
  EXPECT_EQ(call("write_file", {{"workspace", id}, {"path", "new/dir/f.txt"}, {"content", "x"}})["path"], "new/dir/f.txt");
  EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "new"}, {"content", "x"}}), "无法写入文件");
  EXPECT_EQ(call("make_directory", {{"workspace", id}, {"path", ""}}), json({{"path", ""}, {"created", true}}));
  EXPECT_EQ(error("make_directory", {{"workspace", id}, {"path", "new/dir/f.txt"}}), "创建目录失败");
  EXPECT_EQ(error("make_directory", {{"workspace", id}, {"path", "new/dir/f.txt/below"}}), "创建目录失败");
  EXPECT_EQ(call("make_directory", {{"workspace", id}, {"path", "a/b/c"}})["path"], "a/b/c");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_EQ(error("make_directory", {{"workspace", id}, {"path", "/tmp/x"}}),
            "只接受工作区内的相对路径，不允许宿主机绝对路径。");
  EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "a/../../x"}, {"content", ""}}), "路径不允许包含 `..`。");

  // Appending creates a missing file; "append" omitted overwrites.
  EXPECT_EQ(call("write_file", {{"workspace", id}, {"path", "log.txt"}, {"content", "1\n"}, {"append", true}})["linesAdded"], 1);
  call("write_file", {{"workspace", id}, {"path", "log.txt"}, {"content", "2\n"}, {"append", true}});
  EXPECT_EQ(readFile(root / "log.txt"), "1\n2\n");
  call("write_file", {{"workspace", id}, {"path", "log.txt"}, {"content", "3\n"}});
  EXPECT_EQ(readFile(root / "log.txt"), "3\n");
}

TEST_F(FsCapabilitiesTest, WriteToAFifoFailsInsteadOfWaiting) {
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "fifo"}, {"content", "x"}}), "无法写入文件");
}

// write_file replaces the file rather than writing into it: a hard link to a file elsewhere
// leaves that file as it was, appending included (the append goes to a copy).
TEST_F(FsCapabilitiesTest, WriteFileReplacesTheFileAndNeverWritesThroughAHardLink) {
  struct Case {
    const char* what;
    json args;
    std::string expected;  // error text, or "" for success
    std::string inside;    // the workspace file afterwards
  };
  const std::string nul("hello.txt\0.bak", 14);
  const Case cases[] = {
      {"overwrite a hard link", {{"path", "hl.txt"}, {"content", "new"}}, "", "new"},
      {"append to a hard link", {{"path", "hl.txt"}, {"content", "+more"}, {"append", true}}, "", "outside+more"},
      {"path cut at a NUL", {{"path", nul}, {"content", "x"}}, "路径不能包含 NUL 字符。", "outside"},
      {"workspace id with a NUL", {{"workspace", id + std::string("\0x", 2)}, {"path", "hl.txt"}, {"content", "x"}},
       "workspace 不能包含 NUL 字符", "outside"},
  };
  for (const auto& c : cases) {
    fs::remove(root / "hl.txt");
    writeFile(outside / "target.txt", "outside");
    writeFile(root / "hello.txt", "hello");
    ASSERT_EQ(::link((outside / "target.txt").c_str(), (root / "hl.txt").c_str()), 0);
    json args = c.args;
    if (!args.contains("workspace")) args["workspace"] = id;
    json result = call("write_file", args);
    if (c.expected.empty()) {
      EXPECT_FALSE(result.contains("error")) << c.what << ": " << result.dump();
    } else {
      EXPECT_EQ(result, json({{"error", c.expected}})) << c.what;
    }
    EXPECT_EQ(readFile(outside / "target.txt"), "outside") << c.what;
    EXPECT_EQ(readFile(root / "hl.txt"), c.inside) << c.what;
    EXPECT_EQ(readFile(root / "hello.txt"), "hello") << c.what;
  }
  // Nothing else is left in the directory: no temporary, no file named after the cut path.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"hello.txt", "hl.txt"}));
}

TEST_F(FsCapabilitiesTest, WriteFileKeepsTheModeAndFollowsLinksInsideTheWorkspace) {
  writeFile(root / "run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root / "run.sh").c_str(), 0750), 0);
  call("write_file", {{"workspace", id}, {"path", "run.sh"}, {"content", "#!/bin/sh\necho hi\n"}});
  call("write_file", {{"workspace", id}, {"path", "run.sh"}, {"content", "exit 0\n"}, {"append", true}});
  struct stat st {};
  ASSERT_EQ(::stat((root / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(readFile(root / "run.sh"), "#!/bin/sh\necho hi\nexit 0\n");

  // A link inside the workspace is written through: the link stays, its target changes.
  fs::create_directories(root / "sub");
  writeFile(root / "sub" / "real.txt", "old");
  fs::create_symlink("sub/real.txt", root / "alias.txt");
  EXPECT_EQ(call("write_file", {{"workspace", id}, {"path", "alias.txt"}, {"content", "via link"}})["path"], "alias.txt");
  EXPECT_TRUE(fs::is_symlink(root / "alias.txt"));
  EXPECT_EQ(readFile(root / "sub" / "real.txt"), "via link");
  fs::create_symlink("sub/missing.txt", root / "dangling.txt");
  call("write_file", {{"workspace", id}, {"path", "dangling.txt"}, {"content", "made"}});
  EXPECT_EQ(readFile(root / "sub" / "missing.txt"), "made");

  if (::geteuid() != 0) {
    // A file that could not be written in place is not replaced either.
    writeFile(root / "locked.txt", "keep");
    ASSERT_EQ(::chmod((root / "locked.txt").c_str(), 0444), 0);
    EXPECT_EQ(error("write_file", {{"workspace", id}, {"path", "locked.txt"}, {"content", "x"}}), "无法写入文件");
    EXPECT_EQ(readFile(root / "locked.txt"), "keep");
  }
}

// Appends of one file at the same time all land: each copy-and-replace waits for the one before.
TEST_F(FsCapabilitiesTest, ConcurrentAppendsAllLand) {
  constexpr int kWriters = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        call("write_file", {{"workspace", id}, {"path", "log.txt"}, {"content", std::to_string(w) + "\n"}, {"append", true}});
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = readFile(root / "log.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters * kEach);
}

TEST_F(FsCapabilitiesTest, WriteHandlersCheckWorkspaceAndLevelFirst) {
  const std::string ro = [&] {
    fs::create_directories(tmp / "ro");
    return registry.add((tmp / "ro").string(), "docs", WorkspacePermission::READ_ONLY).workspace.id;
  }();
  const std::string refusal = "工作区 docs 的权限档位是 READ_ONLY，此操作需要 READ_WRITE。请在 Vodevuva 界面调整。";
  // The path's own faults are not reported before the level.
  EXPECT_EQ(error("write_file", {{"workspace", ro}, {"path", "../x"}, {"content", "x"}}), refusal);
  EXPECT_EQ(error("make_directory", {{"workspace", ro}, {"path", "/abs"}}), refusal);
  EXPECT_FALSE(fs::exists(tmp / "ro" / "x"));

  EXPECT_EQ(error("write_file", {{"workspace", "x"}, {"path", "f"}, {"content", ""}}), "未知的 workspace：x");
  EXPECT_EQ(error("make_directory", {{"workspace", "x"}, {"path", "f"}}), "未知的 workspace：x");
  EXPECT_EQ(error("write_file", {{"path", "f"}}), "未知的 workspace：");

  ASSERT_TRUE(registry.setPermission(ro, WorkspacePermission::EXECUTE));
  EXPECT_EQ(call("write_file", {{"workspace", ro}, {"path", "ok.txt"}, {"content", "x"}})["bytesWritten"], 1);
}

}  // namespace
}  // namespace qm
