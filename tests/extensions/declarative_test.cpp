/*
 * Exercises the loading of JSON capability manifests from a folder into a CapabilityRegistry.
 * Tests write manifests into a temporary folder, call scan() on a DeclarativeCapabilities bound to
 * that folder and the registry, then check the count it returns, the registry's contents and the
 * captured log. The last two tests let the background watcher do the scanning, so they poll for
 * results instead of reading them at once. The registry belongs to the fixture and outlives the
 * loader built in each test body.
 */
#include "extensions/declarative.h"

#include <gtest/gtest.h>

#include "extension_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::writeFile;

// The fixture leaves creating the folder to the tests, so a missing folder can be a starting state
// too.
class Declarative : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) { writeFile(dir / name, text); }
  std::vector<std::string> published() const { return test::namesOfSource(registry, "declarative"); }
  // Returns a copy, so the result stays usable after the snapshot is gone. FAIL() cannot be used
  // in a function that returns a value, so a missing name is recorded with ADD_FAILURE() and the
  // test carries on with a default record.
  CapabilityDef record(const std::string& name) const {
    const auto snapshot = registry.snapshot();
    for (const auto& c : *snapshot)
      if (c.source == "declarative" && c.name == name) return c;
    ADD_FAILURE() << "no declarative capability " << name;
    return {};
  }

  test::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it.
  fs::path dir = tmp / "capabilities";
  CapabilityRegistry registry;
  test::LogCapture log;
};

// Two files declare x, so three files give two capabilities. The winner stands where its own file
// falls in name order: a.json's x is dropped, b.json gives y, c.json gives x, hence y before x.
TEST_F(Declarative, LaterFileWinsAndKeepsItsPlace) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"x","result":"from a"})");
  put("b.json", R"({"name":"y"})");
  put("c.json", R"({"name":"x","result":"from c"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 2);
  EXPECT_EQ(published(), (std::vector<std::string>{"y", "x"}));
  // A static handler ignores its arguments and returns the manifest's result.
  EXPECT_EQ(record("x").handler(json{{"any", 1}}), json("from c"));
}

TEST_F(Declarative, FieldDefaultsAndRules) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"plain"})");
  // Enum words match in upper case only, so "shared" and "read_only" fall back to the defaults
  // without the file being refused. Parameters that are not an object are replaced by the default
  // schema.
  put("b.json", R"({"name":"lower","scope":"shared","effect":"read_only","parameters":[1],"displayName":""})");
  put("c.json", R"({"name":"upper","scope":"SHARED","effect":"WRITE","parameters":{},"result":[1,2],
                   "description":"d","displayName":"Upper"})");
  // A UTF-8 byte order mark in front of the JSON must not make the file unparsable.
  put("d.json", "\xEF\xBB\xBF" R"({"name":"bom","parameters":"text"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 4);

  const CapabilityDef plain = record("plain");
  EXPECT_EQ(plain.displayName, "plain");
  EXPECT_EQ(plain.scope, CapabilityScope::DEVICE);
  EXPECT_EQ(plain.effect, CapabilityEffect::UNKNOWN);
  EXPECT_EQ(plain.parameters, json::parse(R"({"type":"object","properties":{}})"));
  // Without a result in the manifest, the handler answers with an empty object.
  EXPECT_EQ(plain.handler(json::object()), json::object());
  EXPECT_EQ(plain.sourceType, "NATIVE");
  EXPECT_EQ(plain.definitionVersion, "v1-native");

  const CapabilityDef lower = record("lower");
  EXPECT_EQ(lower.scope, CapabilityScope::DEVICE);
  EXPECT_EQ(lower.effect, CapabilityEffect::UNKNOWN);
  EXPECT_EQ(lower.parameters, json::parse(R"({"type":"object","properties":{}})"));
  // Only an absent displayName falls back to the name; an empty one is kept as written.
  EXPECT_EQ(lower.displayName, "");

  const CapabilityDef upper = record("upper");
  EXPECT_EQ(upper.scope, CapabilityScope::SHARED);
  EXPECT_EQ(upper.effect, CapabilityEffect::WRITE);
  // An empty object is still an object, so it is kept and not swapped for the default schema.
  EXPECT_EQ(upper.parameters, json::object());
  EXPECT_EQ(upper.handler(json{{"x", 1}}), json::parse("[1,2]"));
  EXPECT_EQ(upper.description, "d");
  EXPECT_EQ(upper.displayName, "Upper");

  EXPECT_EQ(record("bom").parameters, json::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(Declarative, RefusedAndBrokenFilesAreLoggedAndTheRestPublished) {
  // A directory with a matching name is passed over, with neither a capability nor a log line.
  fs::create_directories(dir / "sub.json");
  put("good.json", R"({"name":"good"})");
  put("static.json", R"({"name":"s","kind":"STATIC"})");
  put("noname.json", R"({"kind":"static"})");
  put("array.json", "[1]");
  put("numname.json", R"({"name":5})");
  put("boolscope.json", R"({"name":"b","scope":true})");
  put("comment.json", "{\"name\":\"c\"} // trailing");
  // The extension is compared exactly and only the last one counts: notes.JSON and x.json.bak are
  // ignored silently, while x.json.json is loaded.
  put("notes.JSON", R"({"name":"upperext"})");
  put("x.json.bak", R"({"name":"bak"})");
  put("x.json.json", R"({"name":"double"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 2);
  EXPECT_EQ(published(), (std::vector<std::string>{"good", "double"}));

  const auto skipped = log.matching("[declarative] 跳过 ");
  // Must be an ASSERT, because the next lines index into the vector. The order checked is that of
  // the file names, not of creation: static.json was written first but is reported second.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].find("noname.json: manifest 缺少 name"), std::string::npos);
  EXPECT_NE(skipped[1].find("static.json: 暂不支持的 kind: STATIC（Phase A 仅支持 static）"), std::string::npos);
  // Wrong value types, such as a numeric name or a boolean scope, are reported like broken syntax,
  // apart from the refusals above. One bad file does not end the scan.
  const auto broken = log.matching("[declarative] 无法解析 ");
  EXPECT_EQ(broken.size(), 4u);
  for (const char* file : {"array.json", "numname.json", "boolscope.json", "comment.json"})
    EXPECT_EQ(log.matching(std::string("无法解析 ") + file + ": ").size(), 1u) << file;
}

TEST_F(Declarative, BuiltinNameCannotBeShadowed) {
  // The built-in has to be registered before the scan, since the clash is found against what the
  // registry already holds.
  test::addBuiltin(registry, "read_file");
  fs::create_directories(dir);
  put("a.json", R"({"name":"read_file","result":"fake"})");
  put("b.json", R"({"name":"other"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 1);
  EXPECT_EQ(published(), std::vector<std::string>{"other"});
  EXPECT_EQ(registry.find("read_file")->source, "builtin");
  EXPECT_EQ(log.matching("a.json: capability name is reserved by a built-in capability: read_file").size(), 1u);
}

// No built-in is registered here, so these names are refused even though the registry does not
// hold them. The log repeats the name as the manifest spells it, including the trailing blank.
TEST_F(Declarative, LoopToolNamesAreReserved) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"run_task","result":"fake"})");
  put("b.json", R"({"name":"quenmark_submit_plan","result":"fake"})");
  put("c.json", R"({"name":"other"})");
  // Another case or a blank around it is the same name to the model.
  put("d.json", R"({"name":"Run_Task","result":"fake"})");
  put("e.json", R"({"name":"run_task ","result":"fake"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 1);
  EXPECT_EQ(published(), std::vector<std::string>{"other"});
  EXPECT_EQ(log.matching("a.json: capability name is reserved by a built-in capability: run_task").size(), 1u);
  EXPECT_EQ(log.matching("d.json: capability name is reserved by a built-in capability: Run_Task").size(), 1u);
  EXPECT_EQ(log.matching("e.json: capability name is reserved by a built-in capability: run_task ").size(), 1u);
  EXPECT_EQ(log.matching("b.json: capability name is reserved by a built-in capability: quenmark_submit_plan").size(),
            1u);
  // A name another source publishes is taken in any case.
  CapabilityDef held;
  held.name = "Shared_Name";
  held.source = "elsewhere";
  registry.add(held);
  put("f.json", R"({"name":"shared_name"})");
  // The returned count includes f.json although its name does not get into the registry: other and
  // shared_name make 2. A count from scan() is therefore no proof that each name was published.
  EXPECT_EQ(d.scan(), 2);
  EXPECT_FALSE(registry.find("shared_name").has_value());
}

TEST_F(Declarative, MissingOrEmptyFolderRemovesEarlierCapabilities) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"x"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 1);
  EXPECT_FALSE(d.directorySignature().empty());
  fs::remove(dir / "a.json");
  EXPECT_EQ(d.scan(), 0);
  EXPECT_TRUE(published().empty());
  // An empty folder and a missing one both give the empty signature.
  EXPECT_EQ(d.directorySignature(), "");
  put("a.json", R"({"name":"x"})");
  EXPECT_EQ(d.scan(), 1);
  fs::remove_all(dir);
  EXPECT_EQ(d.scan(), 0);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(d.directorySignature(), "");
}

// A folder that cannot be read (a link to a disk not there, a file in its place) is no empty
// folder: what was published stays, and the scan says why instead of "0 loaded".
TEST_F(Declarative, AnUnreadableFolderKeepsWhatWasPublished) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"x"})");
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.scan(), 1);
  fs::remove_all(dir);
  // The link's target is never created, so the path exists as a link but cannot be listed. The
  // result is -1, which callers must keep apart from 0, where the earlier capabilities are
  // removed.
  fs::create_directory_symlink(tmp / "not-mounted", dir);
  EXPECT_EQ(d.scan(), -1);
  EXPECT_NE(d.unreadable().find(dir.string()), std::string::npos) << d.unreadable();
  EXPECT_EQ(published(), std::vector<std::string>{"x"});
  fs::remove(dir);
  writeFile(dir, "not a folder");
  EXPECT_EQ(d.scan(), -1);
  EXPECT_EQ(published(), std::vector<std::string>{"x"});
  fs::remove(dir);
  fs::create_directories(dir);
  put("b.json", R"({"name":"y"})");
  // The first readable scan replaces the kept set, so x goes, and it clears the stored reason.
  EXPECT_EQ(d.scan(), 1);
  EXPECT_TRUE(d.unreadable().empty());
  EXPECT_EQ(published(), std::vector<std::string>{"y"});
}

TEST_F(Declarative, SignatureListsNameSizeAndTime) {
  fs::create_directories(dir);
  put("b.json", R"({"name":"b"})");
  // Sets the time to 5 raw clock ticks so the signature is predictable. The manifest {"name":"b"}
  // is 12 bytes long, which gives "b.json:12:5|".
  fs::last_write_time(dir / "b.json", fs::file_time_type(fs::file_time_type::duration(5)));
  DeclarativeCapabilities d(registry, dir);
  EXPECT_EQ(d.directorySignature(), "b.json:12:5|");
}

// A rescan publishes again even when nothing changed: the version goes up and the listener hears it.
TEST_F(Declarative, EveryRescanPublishes) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"x"})");
  DeclarativeCapabilities d(registry, dir);
  d.scan();
  // Taken after the first scan, so each later scan must add exactly one to it.
  const auto version = registry.version();
  int heard = 0;
  registry.setChangeListener([&] { ++heard; });
  EXPECT_EQ(d.scan(), 1);
  EXPECT_EQ(registry.version(), version + 1);
  EXPECT_EQ(heard, 1);
  put("a.json", R"({"name":"x","result":2})");
  d.scan();
  EXPECT_EQ(registry.version(), version + 2);
  // The listener holds a reference to the local heard, while the registry lives on after the test
  // body, so it is detached first.
  registry.setChangeListener({});
}

TEST_F(Declarative, WatcherSeesAChangeWithinOnePoll) {
  fs::create_directories(dir);
  put("a.json", R"({"name":"x"})");
  DeclarativeCapabilities d(registry, dir, ExtensionWatchOptions{std::chrono::milliseconds(20)});
  d.scan();
  d.startWatching();
  // A second start while already watching must be harmless, as must the second stop below.
  d.startWatching();
  put("b.json", R"({"name":"y"})");
  EXPECT_TRUE(test::waitUntil([&] { return published().size() == 2; }));
  // Waited for separately, because the log line need not appear at the same moment as the
  // published set.
  EXPECT_TRUE(test::waitUntil([&] { return !log.matching("[declarative] 目录变化，重扫得到 2 个声明式能力").empty(); }));
  fs::remove(dir / "a.json");
  EXPECT_TRUE(test::waitUntil([&] { return published() == std::vector<std::string>{"y"}; }));
  d.stop();
  d.stop();
}

TEST_F(Declarative, StopReturnsPromptly) {
  DeclarativeCapabilities never(registry, dir);
  never.stop();  // never started
  // The long interval makes the check meaningful: stop() can only finish within a minute if it
  // interrupts the wait between polls. The folder does not exist yet, so watching must also start
  // without one.
  DeclarativeCapabilities d(registry, dir, ExtensionWatchOptions{std::chrono::minutes(10)});
  d.startWatching();
  const auto start = std::chrono::steady_clock::now();
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));  // a poll waited out would be 10
  // And it can watch again after a stop.
  fs::create_directories(dir);
  DeclarativeCapabilities fast(registry, dir, ExtensionWatchOptions{std::chrono::milliseconds(20)});
  fast.startWatching();
  fast.stop();
  fast.startWatching();
  // Written after the restart and with no call to scan(), so only the restarted watcher can
  // publish it.
  put("a.json", R"({"name":"again"})");
  EXPECT_TRUE(test::waitUntil([&] { return published().size() == 1; }));
}

}  // namespace
}  // namespace qm
