#include <gtest/gtest.h>

#include <sys/stat.h>


#include "apps/archive_inspection.h"
#include "platform/zip_archive.h"
#include "support/temp_dir.h"
#include "zip_builder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ItemType;
using test::ZipItem;

TEST(ArchiveNames, NormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./a/b", "a/b"}, {"././a/b", "a/b"}, {".\\a\\b", "a/b"}, {"./", ""}, {"a/b\r\r", "a/b"},
      {"a//b/", "a//b/"}, {"a/./b", "a/./b"}, {".", "."},
  };
  for (const auto& [raw, normal] : cases) EXPECT_EQ(apps::normalizeArchiveName(raw), normal) << raw;
}

TEST(ArchiveNames, UnsafeTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/../b", false}, {"../a", false}, {"a/..", false}, {"..", false}, {"/a", false}, {"x:a", false},
      {"c:", false}, {"-rf", false}, {"-", false},
      {"a/..b", true}, {"..a", true}, {"a//b", true}, {"a", true}, {":", true}, {"a/-b", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(apps::unsafeEntryName(name).empty(), safe) << name;
  // Backslashes become separators before the check.
  EXPECT_FALSE(apps::unsafeEntryName(apps::normalizeArchiveName("\\a")).empty());
  EXPECT_FALSE(apps::unsafeEntryName(apps::normalizeArchiveName("a\\..\\b")).empty());
}

struct ArchiveCase {
  const char* what;
  std::vector<ZipItem> items;
  bool tar;
  std::string error;  // empty: safe
};

TEST(ArchiveInspection, SafetyTable) {
  test::TempDir dir;
  const std::vector<ArchiveCase> cases = {
      {"plain package", {{"pkg/", "", ItemType::DIR}, {"pkg/plugin.manifest.json", "{}"}, {"pkg/run.sh", "#!", ItemType::FILE, 0755}},
       false, ""},
      {"leading ./", {{"./a/b", "x"}}, false, ""},
      {"traversal", {{"ok", "x"}, {"a/../../evil", "x"}}, false, "Application archive contains an unsafe path"},
      {"parent first", {{"../evil", "x"}}, false, "Application archive contains an unsafe path"},
      {"backslash traversal", {{"a\\..\\..\\evil", "x"}}, false, "Application archive contains an unsafe path"},
      {"absolute", {{"/etc/evil", "x"}}, false, "Application archive contains an unsafe path"},
      {"drive prefix", {{"c:evil", "x"}}, false, "Application archive contains an unsafe path"},
      {"option-like name", {{"-rf", "x"}}, false, "Application archive contains an unsafe path"},
      {"symlink entry", {{"a", "x"}, {"link", "", ItemType::SYMLINK, 0777, "/etc/passwd"}}, false,
       "Application archive contains an unsupported link"},
      // Every name is checked before any type.
      {"link before an unsafe path", {{"link", "", ItemType::SYMLINK, 0777, "a"}, {"../evil", "x"}}, false,
       "Application archive contains an unsafe path"},
      {"non-ASCII names", {{"数据/图标.txt", "x"}, {"café.txt", "y"}}, false, ""},
      {"tar renamed to zip, with a FIFO", {{"a", "x"}, {"fifo", "", ItemType::FIFO}}, true,
       "Unable to inspect application archive"},
      {"tar renamed to zip", {{"a", "x"}}, true, "Unable to inspect application archive"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / ("case" + std::to_string(n++) + ".zip");
    test::writeArchive(file, c.items, c.tar);
    std::string error;
    EXPECT_EQ(apps::safeArchiveEntries(file, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  test::writeFile(dir / "junk.zip", "PK\x03\x04 not really");
  EXPECT_FALSE(apps::safeArchiveEntries(dir / "junk.zip", &error));
  EXPECT_EQ(error, "Unable to inspect application archive");
  EXPECT_FALSE(apps::safeArchiveEntries(dir / "missing.zip", &error));
}

// Every entry is counted, none skipped: the limit holds at 50000 and refuses one more.
TEST(ArchiveInspection, EntryCountLimit) {
  test::TempDir dir;
  std::vector<ZipItem> items;
  items.reserve(50001);
  for (int i = 0; i < 50000; ++i) items.push_back({std::to_string(i), ""});
  // A name that normalises to nothing is not counted.
  items.push_back({"./", "", ItemType::DIR});
  test::writeArchive(dir / "limit.zip", items);
  items.back() = {"50000", ""};
  test::writeArchive(dir / "over.zip", items);
  EXPECT_LT(fs::file_size(dir / "over.zip"), 12u << 20);

  std::string error;
  EXPECT_TRUE(apps::safeArchiveEntries(dir / "limit.zip", &error)) << error;
  EXPECT_FALSE(apps::safeArchiveEntries(dir / "over.zip", &error));
  EXPECT_EQ(error, "Application archive contains more than 50000 entries");
}

TEST(ArchiveInspection, ManifestEntry) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    std::optional<std::string> found;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at the root", {{"plugin.manifest.json", "{}"}}, "plugin.manifest.json", ""},
      {"own spelling kept", {{"./plugin.manifest.json", "{}"}}, "./plugin.manifest.json", ""},
      {"one folder down", {{"pkg/plugin.manifest.json", "{}"}}, "pkg/plugin.manifest.json", ""},
      {"two folders down", {{"pkg/sub/plugin.manifest.json", "{}"}}, std::nullopt, ""},
      {"similar name", {{"pkg/xplugin.manifest.json", "{}"}}, std::nullopt, ""},
      {"two manifests", {{"plugin.manifest.json", "{}"}, {"pkg/plugin.manifest.json", "{}"}}, std::nullopt,
       "Application archive contains multiple manifests"},
      {"two folders with manifests", {{"a/plugin.manifest.json", "{}"}, {"b/plugin.manifest.json", "{}"}}, std::nullopt,
       "Application archive contains multiple manifests"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / ("m" + std::to_string(n++) + ".zip");
    test::writeArchive(file, c.items);
    std::string error;
    EXPECT_EQ(apps::manifestEntry(file, "plugin.manifest.json", &error), c.found);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ArchiveInspection, LocatePayload) {
  test::TempDir dir;
  const std::string name = "plugin.manifest.json";
  test::writeFile(dir / "root" / name, "{}");
  test::writeFile(dir / "root" / "sub" / name, "{}");
  EXPECT_EQ(apps::locatePayload(dir / "root", name), dir / "root");
  test::writeFile(dir / "later" / "a" / "other.txt", "x");
  test::writeFile(dir / "later" / "b" / name, "{}");
  test::writeFile(dir / "later" / "c" / name, "{}");
  EXPECT_EQ(apps::locatePayload(dir / "later", name), dir / "later" / "b");
  test::writeFile(dir / "nested" / "a" / "b" / name, "{}");
  EXPECT_EQ(apps::locatePayload(dir / "nested", name), fs::path());
  fs::create_directories(dir / "dirmanifest" / name);
  EXPECT_EQ(apps::locatePayload(dir / "dirmanifest", name), fs::path());
}

TEST(ArchiveInspection, ReadFile) {
  test::TempDir dir;
  EXPECT_EQ(apps::readFile(dir / "missing"), "");
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(apps::readFile(dir / "empty"), "");
  test::writeFile(dir / "crlf", "a\r\nb");
  EXPECT_EQ(apps::readFile(dir / "crlf"), "a\r\nb");
}

// What the extractor makes: files and folders only, the execute bit kept, set-id bits dropped.
TEST(ZipExtract, ModesAndRefusals) {
  test::TempDir dir;
  test::writeArchive(dir / "a.zip", {{"pkg/", "", ItemType::DIR, 0700},
                                     {"pkg\\tool", "#!/bin/sh\n", ItemType::FILE, 04755},
                                     {"pkg/data.txt", "hello", ItemType::FILE, 02666},
                                     {"./", "", ItemType::DIR}});
  fs::create_directories(dir / "out");
  std::string error;
  ASSERT_TRUE(pf::extractZip(dir / "a.zip", dir / "out", apps::normalizeArchiveName, {}, &error)) << error;
  EXPECT_EQ(test::readFile(dir / "out" / "pkg" / "data.txt"), "hello");
  EXPECT_EQ(test::fileMode(dir / "out" / "pkg" / "tool") & 07111, 0111u);
  EXPECT_EQ(test::fileMode(dir / "out" / "pkg" / "data.txt") & 07111, 0u);

  // A path through 64 folders is as deep as one may go.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "d/";
  test::writeArchive(dir / "deep.zip", {{deep.substr(0, deep.size() - 2) + "f", "x"}});
  fs::create_directories(dir / "deep");
  EXPECT_TRUE(pf::extractZip(dir / "deep.zip", dir / "deep", apps::normalizeArchiveName, {}, &error)) << error;

  // Defence in depth: the extractor refuses on its own what the inspection would refuse.
  const std::vector<std::vector<ZipItem>> refused = {
      {{"../evil", "x"}},
      {{"a", "x"}, {"link", "", ItemType::SYMLINK, 0777, "a"}},
      {{"a", "x"}, {"a", "y"}},
      {{"big", std::string(4096, 'z')}},
      {{deep + "f", "x"}},
      {{deep + "e/", "", ItemType::DIR}},
  };
  int n = 0;
  for (const auto& items : refused) {
    SCOPED_TRACE(n);
    const fs::path file = dir / ("r" + std::to_string(n) + ".zip");
    const fs::path out = dir / ("o" + std::to_string(n++));
    test::writeArchive(file, items);
    fs::create_directories(out);
    pf::ZipExtractLimits limits;
    limits.maxTotalBytes = 1024;
    EXPECT_FALSE(pf::extractZip(file, out, apps::normalizeArchiveName, limits, &error));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

// Names are UTF-8 whatever the program's locale: none is dropped for its spelling, and a name
// that is not UTF-8 refuses the archive.
TEST(ZipNames, NonAsciiNamesAreKeptOrTheArchiveRefused) {
  test::TempDir dir;
  test::writeArchive(dir / "u.zip", {{"plugin.manifest.json", "{}"}, {"数据/图标.txt", "icon"}, {"café.txt", "cafe"}});
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(pf::listZip(dir / "u.zip", [&](const pf::ArchiveEntry& e) { names.push_back(e.name); return true; }, &error));
  EXPECT_EQ(names, (std::vector<std::string>{"plugin.manifest.json", "数据/图标.txt", "café.txt"}));
  fs::create_directories(dir / "out");
  ASSERT_TRUE(pf::extractZip(dir / "u.zip", dir / "out", apps::normalizeArchiveName, {}, &error)) << error;
  EXPECT_EQ(test::readFile(dir / "out" / "数据" / "图标.txt"), "icon");
  EXPECT_EQ(test::readFile(dir / "out" / "café.txt"), "cafe");
  std::string text;
  EXPECT_TRUE(pf::readZipEntry(dir / "u.zip", "café.txt", 100, &text, nullptr, &error));
  EXPECT_EQ(text, "cafe");

  test::writeArchiveWithRawName(dir / "latin1.zip", {{"plugin.manifest.json", "{}"}, {"cafX.txt", "cafe"}}, "cafX",
                                "caf\xe9");
  EXPECT_FALSE(apps::safeArchiveEntries(dir / "latin1.zip", &error));
  EXPECT_EQ(error, "Application archive contains a name that is not UTF-8");
  fs::create_directories(dir / "out2");
  EXPECT_FALSE(pf::extractZip(dir / "latin1.zip", dir / "out2", apps::normalizeArchiveName, {}, &error));
  EXPECT_EQ(error, pf::kZipNameNotUtf8);
}

}  // namespace
}  // namespace qm
