#include "extensions/plugin_host.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "extension_fixture.h"
#include "extensions/capability_pack.h"
#include "extensions/declarative.h"
#include "support/process_scan.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::writeFile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json pluginManifest(const std::string& id, const std::string& mode, const std::string& version = "1.0.0") {
  return json{{"schemaVersion", "quenmark.app/v2"},
              {"kind", "PROCESS_APP"},
              {"runtime", "process-v2"},
              {"packageId", id},
              {"displayName", "Plugin " + id},
              {"version", version},
              {"entrypoint", {{"command", "node"}, {"args", {QM_TEST_PLUGIN, mode}}}}};
}

bool processGone(std::int64_t pid) { return test::processEnded(static_cast<pid_t>(pid)); }

json errorOf(const std::string& text, const char* code = "PLUGIN_INVOCATION_FAILED") {
  return json{{"error", text}, {"code", code}};
}

// A manifest whose entry point is main.js inside the package folder, which runs the test
// plug-in in `mode`.
json packagedManifest(const std::string& id, const std::string& mode) {
  json m = pluginManifest(id, mode);
  m["entrypoint"]["args"] = {"main.js", mode};
  return m;
}

class Plugins : public ::testing::Test {
 protected:
  static ProcessPluginOptions fast() {
    ProcessPluginOptions o;
    o.pollInterval = 20ms;
    o.invokeTimeoutMs = 20000;
    return o;
  }
  void install(const std::string& folder, const json& manifest) {
    writeFile(apps / folder / "plugin.manifest.json", manifest.dump());
  }
  void writeMain(const std::string& folder, const std::string& extra = "") {
    writeFile(apps / folder / "main.js", "require(" + json(QM_TEST_PLUGIN).dump() + ");" + extra + "\n");
  }
  json call(const std::string& name, const json& args = json::object()) {
    const auto c = registry.find(name);
    if (!c) return json{{"missing", name}};
    return c->handler(args);
  }
  // The pid the first plug-in reports in its extensions.
  std::int64_t pluginPid(ProcessPluginHost& h) {
    const json s = h.status();
    if (s.empty() || s[0]["extensions"].empty()) return 0;
    return s[0]["extensions"][0].value("pid", std::int64_t{0});
  }

  test::TempDir tmp;
  fs::path apps = tmp / "apps";
  CapabilityRegistry registry;
  test::LogCapture log;
};

// A link at apps/.data, or at a plug-in's folder in it, is removed and never followed: the
// plug-in gets a folder of its own below the apps folder.
TEST_F(Plugins, LinksAtTheDataFoldersAreRemovedNotFollowed) {
  test::TempDir outside;
  install("p", pluginManifest("demo", "normal"));
  for (const bool atData : {true, false}) {
    SCOPED_TRACE(atData ? "apps/.data a link" : "apps/.data/demo a link");
    fs::remove_all(apps / ".data");
    if (atData) {
      fs::create_directory_symlink(outside.path(), apps / ".data");
    } else {
      fs::create_directories(apps / ".data");
      fs::create_directory_symlink(outside.path(), apps / ".data" / "demo");
    }
    ProcessPluginHost h(registry, apps, fast());
    EXPECT_EQ(h.scan(), 1);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(apps / ".data")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(apps / ".data" / "demo")));
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST_F(Plugins, InitializeRegistersTheCatalogue) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(log.matching("[plugin-v2] loaded demo 1.0.0").size(), 1u);
  const auto echo = registry.find("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->source, "process-plugin:demo");
  EXPECT_EQ(echo->effect, CapabilityEffect::READ_ONLY);
  EXPECT_EQ(echo->description, "echoes");
  EXPECT_EQ(echo->sourceType, "PROCESS_PLUGIN");
  EXPECT_EQ(echo->sourceId, "demo");
  EXPECT_EQ(echo->sourceName, "Plugin demo");
  EXPECT_EQ(echo->sourceCapabilityName, "echo");
  EXPECT_EQ(echo->definitionVersion, "plugin-v2-demo-1.0.0-echo");
  EXPECT_EQ(echo->parameters, json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  EXPECT_EQ(registry.find("misc")->scope, CapabilityScope::SHARED);

  const json r = call("echo", {{"x", 1}});
  EXPECT_EQ(r["arguments"], (json{{"x", 1}}));
  EXPECT_EQ(r["cwd"], (apps / "p").string());
  // The child sees the allowlisted environment only: no key of ours leaks into it.
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL",
                                         "LC_CTYPE", "TZ", "TMPDIR", "TERM", "TEMP", "TMP"};
  for (const auto& [name, value] : r["env"].items()) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(fs::is_directory(apps / ".data" / "demo"));

  const json status = h.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["packageId"], "demo");
  EXPECT_EQ(status[0]["displayName"], "Plugin demo");
  EXPECT_EQ(status[0]["version"], "1.0.0");
  EXPECT_EQ(status[0]["running"], true);
  EXPECT_EQ(status[0]["extensions"][0]["id"], "ext.one");
  EXPECT_EQ(h.extensions().size(), 1u);
  EXPECT_EQ(h.lastError("demo"), "");
}

TEST_F(Plugins, ProtocolTable) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  const std::vector<std::pair<std::string, json>> cases = {
      // A notification, a late reply to another id, an object with neither id nor method, and
      // a CR LF line end come before the reply.
      {"chatty", (json{{"fresh", true}})},
      {"invalid_json", errorOf("process plugin emitted invalid JSON")},
      {"numeric_id", errorOf("[json.exception.type_error.302] type must be string, but is number")},
      {"error_message", errorOf("boom from plugin")},
      {"error_bare", errorOf("process plugin request failed")},
      {"no_result", json::object()},
      {"null_result", json(nullptr)},
      {"unknown_thing", errorOf("no such capability unknown_thing")},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(call(name), expected) << name;
  // Nothing of that stopped the plug-in.
  EXPECT_EQ(call("echo", {{"still", true}})["arguments"], (json{{"still", true}}));
}

TEST_F(Plugins, LongLinesFailOneRequestAndTheNextLineIsRead) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  const json exact = call("long_line", {{"bytes", 4194304}});
  ASSERT_TRUE(exact.contains("pad")) << exact.dump().substr(0, 200);
  EXPECT_EQ(call("long_line", {{"bytes", 4194305}, {"pause", 300}}), errorOf("process plugin response exceeds 4 MiB"));
  // The plug-in ends that line only after the pause; a reply it sends after that is read whole.
  EXPECT_EQ(call("sleep", {{"ms", 600}}), (json{{"slept", 600}}));
  EXPECT_EQ(call("echo", {{"after", 1}})["arguments"], (json{{"after", 1}}));
}

TEST_F(Plugins, CatalogChangedReplacesTheCatalogueWithoutHoldingThePlugin) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  std::atomic<int> listened{0};
  // A listener that asks the host for its status while the change is applied.
  registry.setChangeListener([&] {
    h.status();
    ++listened;
  });
  const json r = call("catalog", {{"capabilities", {{{"name", "changed_cap"}}, {{"name", ""}}, 5}},
                                  {"extensions", {{{"id", "x"}}}}});
  registry.setChangeListener({});
  EXPECT_EQ(r, (json{{"changed", true}}));
  EXPECT_EQ(listened.load(), 1);
  EXPECT_EQ(test::namesOfSource(registry, "process-plugin:demo"), std::vector<std::string>{"changed_cap"});
  EXPECT_EQ(h.extensions(), json::parse(R"([{"id":"x"}])"));
}

// A catalogue may neither take the loop's own tool names nor list one name twice.
TEST_F(Plugins, ACatalogueGetsNoLoopToolNameAndEachNameOnce) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  json capabilities = json::array();
  for (const std::string_view name : kLoopToolNames) capabilities.push_back({{"name", std::string(name)}});
  capabilities.push_back({{"name", "twice"}, {"description", "first"}});
  capabilities.push_back({{"name", "twice"}, {"description", "second"}});
  ASSERT_EQ(call("catalog", {{"capabilities", capabilities}}), (json{{"changed", true}}));
  EXPECT_EQ(test::namesOfSource(registry, "process-plugin:demo"), std::vector<std::string>{"twice"});
  EXPECT_EQ(registry.find("twice")->description, "first");
  for (const std::string_view name : kLoopToolNames)
    EXPECT_EQ(log.matching("capability name is reserved by a built-in capability: " + std::string(name)).size(), 1u)
        << name;
  EXPECT_EQ(log.matching("capability name twice is already published by process-plugin:demo").size(), 1u);
}

TEST_F(Plugins, ExitWithoutReplyIsNoticedAndTheNextScanRestarts) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginOptions o = fast();
  o.invokeTimeoutMs = 300000;
  ProcessPluginHost h(registry, apps, o);
  ASSERT_EQ(h.scan(), 1);
  const CapabilityDef echo = *registry.find("echo");
  const auto start = Clock::now();
  EXPECT_EQ(call("exit"), errorOf("process plugin request timed out or disconnected"));
  EXPECT_LT(Clock::now() - start, 60s);  // long before the 5 min time-out
  EXPECT_EQ(echo.handler(json::object()), errorOf("Process plugin is unavailable", "PLUGIN_UNAVAILABLE"));
  EXPECT_EQ(h.status()[0]["running"], false);
  // No manifest changed, so only an explicit scan restarts it.
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["running"], true);
  EXPECT_EQ(log.matching("[plugin-v2] loaded demo").size(), 2u);
  EXPECT_EQ(call("echo", {{"n", 2}})["arguments"], (json{{"n", 2}}));
  // A record held past its plug-in's removal answers unavailable.
  const CapabilityDef held = *registry.find("echo");
  h.unload("demo");
  EXPECT_EQ(held.handler(json::object()), errorOf("Process plugin is unavailable", "PLUGIN_UNAVAILABLE"));
  EXPECT_TRUE(registry.snapshot()->empty());
}

TEST_F(Plugins, ChangedManifestRestartsTouchDoesNot) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  const std::int64_t first = pluginPid(h);
  ASSERT_GT(first, 0);
  // A touch changes the signature but not the bytes: the running child stays.
  const std::string before = h.directorySignature();
  fs::last_write_time(apps / "p" / "plugin.manifest.json", fs::file_time_type::clock::now() + 5s);
  EXPECT_NE(h.directorySignature(), before);
  h.scan();
  EXPECT_EQ(pluginPid(h), first);
  EXPECT_EQ(log.matching("[plugin-v2] loaded demo").size(), 1u);

  h.startWatching();
  install("p", pluginManifest("demo", "normal", "1.1.0"));
  EXPECT_TRUE(test::waitUntil([&] {
    const json s = h.status();
    return !s.empty() && s[0]["version"] == "1.1.0" && s[0]["running"] == true;
  }));
  EXPECT_NE(pluginPid(h), first);
  EXPECT_TRUE(test::waitUntil([&] { return processGone(first); }));
  EXPECT_EQ(test::readFile(apps / "p" / "shutdown-seen"), "yes");
  h.stop();
  EXPECT_TRUE(registry.snapshot()->empty());
}

TEST_F(Plugins, StopLetsAnEofHonouringChildLeaveAndKillsOneThatIgnoresIt) {
  install("a", pluginManifest("polite", "normal"));
  install("b", pluginManifest("stubborn", "ignore_eof"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 2);
  const json status = h.status();
  const std::int64_t stubborn = status[1]["extensions"][0]["pid"];
  const std::int64_t grandchild = status[1]["extensions"][0]["grandchild"];
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(processGone(grandchild));
  h.stop();
  EXPECT_EQ(test::readFile(apps / "a" / "eof-seen"), "yes");  // it left on its own
  EXPECT_TRUE(test::waitUntil([&] { return processGone(stubborn) && processGone(grandchild); }));
  EXPECT_TRUE(h.status().empty());
  h.stop();
}

// A call in flight never holds a stop or an uninstall: it is answered as cancelled at once, and a
// plug-in that answers neither its shutdown nor end of input nor SIGTERM is killed after a short
// limit. Held, each row would wait out the ten-minute call.
TEST_F(Plugins, StopAndUnloadCancelACallInFlightAndEndAPluginThatIgnoresThem) {
  struct Row {
    const char* name;
    const char* mode;
    bool unload;
  };
  for (const Row& row : {Row{"stop, polite plug-in", "normal", false}, Row{"stop, deaf plug-in", "deaf", false},
                         Row{"unload, polite plug-in", "normal", true}, Row{"unload, deaf plug-in", "deaf", true}}) {
    SCOPED_TRACE(row.name);
    CapabilityRegistry rowRegistry;
    install("p", pluginManifest("demo", row.mode));
    fs::remove(apps / "p" / "sleeping");
    ProcessPluginOptions o = fast();
    o.invokeTimeoutMs = 600000;
    o.shutdownTimeoutMs = 600000;  // only the short limits of an uninstall or a stop apply
    ProcessPluginHost h(rowRegistry, apps, o);
    ASSERT_EQ(h.scan(), 1);
    const std::int64_t pid = pluginPid(h);
    ASSERT_GT(pid, 0);
    std::vector<json> results(3);
    std::vector<std::thread> callers;
    const auto capability = rowRegistry.find("sleep");
    ASSERT_TRUE(capability);
    // One call in flight, two queued behind it.
    for (auto& r : results)
      callers.emplace_back([&] { r = capability->handler(json{{"ms", 600000}, {"mark", true}}); });
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(apps / "p" / "sleeping"); }, 60s));
    std::atomic<bool> ended{false};
    const auto asked = Clock::now();
    std::thread ender([&] {
      if (row.unload)
        h.unload("demo");
      else
        h.stop();
      ended = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return ended.load(); }, 120s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::cout << "[ measure ] " << row.name << ": ended in " << took.count() << " ms\n";
    ender.join();
    for (auto& c : callers) c.join();
    for (const json& r : results) {
      // Asked before the removal withdrew it, each call is cancelled; asked after, it finds no plug-in.
      EXPECT_TRUE(r == errorOf("process plugin request cancelled") ||
                  r == errorOf("Process plugin is unavailable", "PLUGIN_UNAVAILABLE"))
          << r.dump();
    }
    EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
    EXPECT_TRUE(h.status().empty());
    h.stop();
  }
}

// Each plug-in answers its shutdown only once all were asked: asked one after another, the
// first would wait out its limit and be killed, and so on down the line.
TEST_F(Plugins, StopAsksEveryPluginToShutDownTogether) {
  constexpr int kPlugins = 4;
  for (int i = 0; i < kPlugins; ++i) {
    json m = pluginManifest("together" + std::to_string(i), "shutdown_together");
    m["entrypoint"]["args"].push_back(std::to_string(kPlugins));
    install("p" + std::to_string(i), m);
  }
  ProcessPluginOptions o = fast();
  o.shutdownTimeoutMs = 20000;  // a limit that asking in turn would wait out
  o.hurriedShutdownTimeoutMs = 20000;
  ProcessPluginHost h(registry, apps, o);
  ASSERT_EQ(h.scan(), kPlugins);
  std::thread stopper([&] { h.stop(); });
  // Stopped in turn, the second plug-in would only be asked after the first's 20 s.
  EXPECT_TRUE(test::waitUntil([&] {
    for (int i = 0; i < kPlugins; ++i)
      if (!fs::exists(apps / ("p" + std::to_string(i)) / "shutdown-answered")) return false;
    return true;
  }, 60s));
  stopper.join();
  EXPECT_TRUE(h.status().empty());
}

TEST_F(Plugins, StatusDoesNotWaitBehindACallAndAStuckWriterTimesOut) {
  install("p", pluginManifest("demo", "no_read"));
  ProcessPluginOptions o = fast();
  o.invokeTimeoutMs = 20000;
  ProcessPluginHost h(registry, apps, o);
  ASSERT_EQ(h.scan(), 1);
  std::atomic<bool> done{false};
  json result;
  std::thread caller([&] {
    // Far more than a pipe holds, to a child that reads nothing.
    result = call("echo", {{"big", std::string(4 << 20, 'x')}});
    done = true;
  });
  // Asked all through the call: one that waited behind it would take most of its 20 s.
  Clock::duration longest{};
  int answered = 0;
  while (!done) {
    const auto start = Clock::now();
    EXPECT_EQ(h.status()[0]["running"], true);
    longest = std::max(longest, Clock::now() - start);
    ++answered;
    std::this_thread::sleep_for(50ms);  // polling interval, not a wait for a state
  }
  EXPECT_GT(answered, 1);
  EXPECT_LT(longest, 10s);
  caller.join();
  EXPECT_EQ(result, errorOf("cannot write to process plugin"));
}

// A call's time counts from when it was asked, its wait for the plug-in included: calls queued
// behind ones that never answer end with their own time, not one time-out after another.
TEST_F(Plugins, QueuedCallsTimeOutFromWhenTheyWereAsked) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginOptions o = fast();
  // Long enough that a busy machine's delays fit in half of one.
  o.invokeTimeoutMs = 30000;
  ProcessPluginHost h(registry, apps, o);
  ASSERT_EQ(h.scan(), 1);
  std::vector<json> results(4);
  std::vector<Clock::duration> took(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] {
      const auto asked = Clock::now();
      results[i] = call("sleep", {{"ms", 180000}});
      took[i] = Clock::now() - asked;
    });
  for (auto& c : callers) c.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i], errorOf("process plugin request timed out or disconnected")) << i;
    // One time-out and half of one to spare; one after another would be 60, 90 and 120 s.
    EXPECT_LT(took[i], 45s) << i;
  }
  EXPECT_EQ(call("echo", {{"x", 2}})["arguments"], (json{{"x", 2}}));
}

// The wait for a thread before the call counts too: what is left of the time-out bounds the
// call, and a call that waited it all out is answered without reaching the plug-in.
TEST_F(Plugins, TimeOutCountsTheWaitBeforeTheCallStarted) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginOptions o = fast();
  o.invokeTimeoutMs = 600000;  // far past the sleep below: only what is left of it can end the call first
  ProcessPluginHost h(registry, apps, o);
  ASSERT_EQ(h.scan(), 1);
  const std::string notSent = "past its time-out of 600000 ms; the request was not sent";
  struct Case {
    std::chrono::milliseconds waited;
    const char* capability;
    json args;
    json expected;  // null: answered without being sent
  };
  const Case cases[] = {
      {599000ms, "sleep", json{{"ms", 60000}}, errorOf("process plugin request timed out or disconnected")},
      {600000ms, "echo", json{{"x", 1}}, nullptr},
      {900000ms, "echo", json{{"x", 1}}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.waited.count());
    json r;
    {
      const CallAskedAtScope asked(Clock::now() - k.waited);
      r = call(k.capability, k.args);
    }
    if (!k.expected.is_null()) {
      EXPECT_EQ(r, k.expected);
      continue;
    }
    EXPECT_EQ(r["code"], "PLUGIN_INVOCATION_FAILED") << r;
    const std::string error = r.value("error", std::string());
    EXPECT_EQ(error.rfind("Capability call timed out: it waited ", 0), 0u) << error;
    EXPECT_NE(error.find(notSent), std::string::npos) << error;
  }
  EXPECT_EQ(call("echo", {{"x", 2}})["arguments"], (json{{"x", 2}}));
}

TEST_F(Plugins, LoadErrorTable) {
  json v1 = pluginManifest("v1app", "no_catalog");
  v1["schemaVersion"] = "quenmark.app/v1";
  v1.erase("kind");
  install("a-v1", v1);
  json noRuntime = v1;
  noRuntime["packageId"] = "noruntime";
  noRuntime.erase("runtime");
  install("b-noruntime", noRuntime);
  json emptyRuntime = pluginManifest("emptyruntime", "normal");
  emptyRuntime["runtime"] = "";
  install("c-emptyruntime", emptyRuntime);
  json noSchema = pluginManifest("noschema", "normal");
  noSchema.erase("schemaVersion");
  install("d-noschema", noSchema);
  writeFile(apps / "e-array" / "plugin.manifest.json", "[1]");
  json noId = pluginManifest("", "normal");
  install("f-noid", noId);
  json badId = pluginManifest("../escape", "normal");
  install("g-badid", badId);
  json noCommand = pluginManifest("nocommand", "normal");
  noCommand["entrypoint"].erase("command");
  install("h-nocommand", noCommand);
  install("i-badproto", pluginManifest("badproto", "bad_protocol"));
  install("j-exits", pluginManifest("exits", "exit_on_init"));
  json missingProgram = pluginManifest("missing", "normal");
  missingProgram["entrypoint"] = {{"command", "./bin/missing-program"}};
  install("k-missing", missingProgram);
  json pack = pluginManifest("pack", "normal");
  pack["kind"] = "CAPABILITY_PACK";
  install("l-pack", pack);
  json numericId = pluginManifest("x", "normal");
  numericId["packageId"] = 5;
  install("m-numeric", numericId);

  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["packageId"], "v1app");
  EXPECT_EQ(h.status()[0]["extensions"], json::array());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"noruntime", "unsupported runtime: (missing)"},
      {"emptyruntime", "unsupported runtime: "},
      {"noschema", "unsupported manifest schema version: (missing)"},
      {"e-array", "[json.exception.type_error.306] cannot use value() with array"},
      {"f-noid", "packageId is required"},
      {"../escape", "packageId is not a valid identifier"},
      {"nocommand", "entrypoint.command is required"},
      {"badproto", "plugin returned an incompatible protocol version"},
      {"exits", "process plugin request timed out or disconnected"},
      {"m-numeric", "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const auto& [key, text] : expected) EXPECT_EQ(h.lastError(key), text) << key;
  EXPECT_EQ(h.lastError("missing").rfind("cannot start process plugin (error 2", 0), 0u) << h.lastError("missing");
  EXPECT_EQ(h.lastError("pack"), "");
  EXPECT_EQ(log.matching("l-pack").size(), 0u);
  EXPECT_EQ(log.matching("[plugin-v2] skipped i-badproto: plugin returned an incompatible protocol version").size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  // A later good load of the same id clears its error; removing the package keeps it.
  install("h-nocommand", pluginManifest("nocommand", "normal"));
  EXPECT_EQ(h.scan(), 2);
  EXPECT_EQ(h.lastError("nocommand"), "");
  fs::remove_all(apps / "a-v1");
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.lastError("noruntime"), "unsupported runtime: (missing)");
}

TEST_F(Plugins, DisabledAndPreviousFoldersAreNoCandidates) {
  install("p", pluginManifest("demo", "normal", "2.0.0"));
  install("p.previous", pluginManifest("demo", "normal", "1.0.0"));
  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["version"], "2.0.0");
  writeFile(apps / "p" / ".disabled", "");
  EXPECT_EQ(h.scan(), 0);
  EXPECT_TRUE(registry.snapshot()->empty());
  EXPECT_TRUE(h.extensions().empty());
}

// A command with a backslash names a file of the package, as one with a slash does; only a
// bare name is looked for on the path.
TEST_F(Plugins, ACommandWithABackslashIsAFileOfThePackage) {
  json m = pluginManifest("slashed", "normal");
  m["entrypoint"] = {{"command", "bin\\run"}, {"args", {"normal"}}};
  install("p", m);
  auto quoted = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 4) text.replace(at, 1, "'\\''");
    return "'" + text + "'";
  };
  const fs::path script = apps / "p" / "bin\\run";
  writeFile(script, "#!/bin/sh\nexec " + quoted(resolveNodeCommand("node")) + " " + quoted(QM_TEST_PLUGIN) + " \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.scan(), 1) << h.lastError("slashed");
  EXPECT_TRUE(registry.find("echo"));
}

TEST_F(Plugins, EmptyFolderAndQuietUnload) {
  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.directorySignature(), "");
  EXPECT_EQ(h.scan(), 0);
  EXPECT_TRUE(fs::is_directory(apps));
  EXPECT_EQ(h.directorySignature(), "");
  const auto version = registry.version();
  h.unload("nothing");
  EXPECT_EQ(registry.version(), version);
  h.stop();  // never watched
}

// An apps folder that cannot be read is not one with nothing installed: the plug-in running
// stays running and registered, and the scan answers why instead of a count. Once mended, the
// next scan finds it as it was and starts nothing again.
TEST_F(Plugins, AnAppsFolderThatCannotBeReadStopsAndForgetsNothing) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  const std::int64_t pid = pluginPid(h);
  ASSERT_GT(pid, 0);
  for (const test::SpoiledFolder& c : test::spoiledFolders(apps, tmp.path())) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(h.scan(), -1);
    EXPECT_NE(h.unreadable().find(apps.string()), std::string::npos) << h.unreadable();
    EXPECT_NE(h.unreadable().find(c.why), std::string::npos) << h.unreadable();
    const std::string signature = h.directorySignature();
    EXPECT_EQ(h.scan(), -1);
    EXPECT_EQ(h.directorySignature(), signature);
    ASSERT_EQ(h.status().size(), 1u);
    EXPECT_EQ(h.status()[0]["running"], true);
    EXPECT_EQ(pluginPid(h), pid);
    EXPECT_EQ(call("echo", {{"n", 1}})["arguments"], (json{{"n", 1}}));
    c.mend();
    EXPECT_EQ(h.scan(), 1);
    EXPECT_EQ(h.unreadable(), "");
    EXPECT_EQ(pluginPid(h), pid);
  }
  EXPECT_EQ(log.matching("[plugin-v2] loaded demo").size(), 1u);
  EXPECT_TRUE(log.matching("[plugin-v2] stopped").empty());
}

// The start's scan over a folder that cannot be read starts nothing and makes nothing through
// it; the watcher says it once and loads what is there once it can be read.
TEST_F(Plugins, AStartOverAnAppsFolderThatCannotBeReadWaitsForIt) {
  install("p", pluginManifest("demo", "normal"));
  const test::SpoiledFolder link = test::spoiledFolders(apps, tmp.path()).front();
  link.spoil();
  ProcessPluginHost h(registry, apps, fast());
  h.startWatching(/*scanFirst=*/true);
  ASSERT_TRUE(test::waitUntil([&] { return !h.unreadable().empty(); }));
  EXPECT_TRUE(h.status().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "not-mounted")));
  link.mend();
  ASSERT_TRUE(test::waitUntil([&] { return registry.find("echo").has_value(); }));
  EXPECT_EQ(h.status().size(), 1u);
  EXPECT_EQ(h.unreadable(), "");
  EXPECT_EQ(log.matching("[plugin-v2] 无法读取已安装应用目录").size(), 1u);
  h.stop();
}

TEST_F(Plugins, NotificationsWhileARequestWaitsAreBounded) {
  ProcessPluginOptions o = fast();
  o.maxNotificationsPerRequest = 50;
  o.maxNotificationBytesPerRequest = 1 << 20;
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, o);
  const std::string misbehaving = "process plugin sent more notifications than one request takes";
  struct Case {
    const char* name;
    int count;
    int bytes;
    bool within;
  };
  const Case cases[] = {
      {"within both bounds", 50, 100, true},
      {"one notification too many", 51, 10, false},
      {"too many bytes", 5, 300000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.unload("demo");
    ASSERT_EQ(h.scan(), 1);
    const std::int64_t pid = pluginPid(h);
    const json r = call("flood", {{"count", c.count}, {"bytes", c.bytes}});
    if (c.within) {
      EXPECT_EQ(r, (json{{"sent", c.count}}));
      EXPECT_EQ(h.status()[0]["running"], true);
      continue;
    }
    EXPECT_EQ(r, errorOf(misbehaving));
    // Treated as misbehaving: stopped, its capabilities gone, its error kept, and not started
    // again by a scan while its files stay as they are.
    EXPECT_TRUE(h.status().empty());
    EXPECT_FALSE(registry.find("echo"));
    EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
    EXPECT_EQ(h.lastError("demo"), misbehaving);
    EXPECT_EQ(h.scan(), 0);
  }
  // A changed manifest is tried again.
  install("p", pluginManifest("demo", "normal", "1.0.1"));
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.lastError("demo"), "");
}

TEST_F(Plugins, ABurstOfCatalogueChangesIsAppliedOnce) {
  install("p", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  std::atomic<int> changes{0};
  registry.setChangeListener([&] { ++changes; });
  EXPECT_EQ(call("catalog_burst", {{"count", 1000}}), (json{{"sent", 1000}}));
  registry.setChangeListener({});
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(test::namesOfSource(registry, "process-plugin:demo"), std::vector<std::string>{"burst_999"});
}

TEST_F(Plugins, OnePackageIdInTwoFoldersLoadsTheFirstAndKeepsItRunning) {
  install("a", pluginManifest("demo", "normal", "1.0.0"));
  install("b", pluginManifest("demo", "normal", "2.0.0"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["version"], "1.0.0");
  const std::int64_t pid = pluginPid(h);
  for (int i = 0; i < 3; ++i) {
    fs::last_write_time(apps / "b" / "plugin.manifest.json", fs::file_time_type::clock::now() + std::chrono::seconds(i + 1));
    EXPECT_EQ(h.scan(), 1);
    EXPECT_EQ(h.status()[0]["version"], "1.0.0");
    EXPECT_EQ(pluginPid(h), pid);
  }
  EXPECT_EQ(log.matching("[plugin-v2] loaded demo").size(), 1u);
  EXPECT_EQ(log.matching("skipped b: package id demo is already loaded from another folder").size(), 4u);
  EXPECT_EQ(h.lastError("demo"), "");
  // With the first gone, the second takes over.
  fs::remove_all(apps / "a");
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["version"], "2.0.0");
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
}

// Whatever a later folder naming a taken id holds, the holder keeps running: in a later scan and
// in the first one.
TEST_F(Plugins, ABrokenLaterFolderWithATakenIdLeavesTheHolderRunning) {
  json broken = pluginManifest("demo", "normal", "2.0.0");
  broken["runtime"] = "nothing-we-run";
  for (const bool sameScan : {false, true}) {
    SCOPED_TRACE(sameScan ? "first scan" : "later scan");
    test::TempDir root;
    const fs::path here = root / "apps";
    writeFile(here / "a" / "plugin.manifest.json", pluginManifest("demo", "normal").dump());
    if (sameScan) writeFile(here / "b" / "plugin.manifest.json", broken.dump());
    CapabilityRegistry reg;
    ProcessPluginHost h(reg, here, fast());
    ASSERT_EQ(h.scan(), 1);
    if (!sameScan) {
      writeFile(here / "b" / "plugin.manifest.json", broken.dump());
      ASSERT_EQ(h.scan(), 1);
    }
    ASSERT_EQ(h.status().size(), 1u);
    EXPECT_EQ(h.status()[0]["running"], true);
    EXPECT_EQ(h.status()[0]["version"], "1.0.0");
    EXPECT_EQ(h.lastError("demo"), "");
    const auto echo = reg.find("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->handler(json{{"x", 1}})["capability"], "echo");
    EXPECT_EQ(h.scan(), 1);
    EXPECT_EQ(h.status()[0]["running"], true);
  }
}

// Names refused to one plug-in because another held them are published by the rescan after
// that holder is gone; while it only restarts it keeps them.
TEST_F(Plugins, RefusedNamesComeBackOnceTheirHolderIsGone) {
  install("a", pluginManifest("demo", "normal"));
  install("z", pluginManifest("other", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 2);
  EXPECT_EQ(registry.find("echo")->source, "process-plugin:demo");
  EXPECT_TRUE(test::namesOfSource(registry, "process-plugin:other").empty());
  const auto held = test::namesOfSource(registry, "process-plugin:demo");
  h.unload("demo");
  ASSERT_EQ(h.scan(), 2);
  EXPECT_EQ(registry.find("echo")->source, "process-plugin:demo");
  fs::remove_all(apps / "a");
  ASSERT_EQ(h.scan(), 1);
  EXPECT_EQ(registry.find("echo")->source, "process-plugin:other");
  EXPECT_EQ(call("echo", {{"k", 1}})["capability"], "echo");
  EXPECT_EQ(test::namesOfSource(registry, "process-plugin:other"), held);
  EXPECT_EQ(log.matching("capability name echo is free again: published by process-plugin:other").size(), 1u);
}

// A package of another kind claims no plug-in id: a plug-in in a later folder with its id runs.
TEST_F(Plugins, APackBeforeAPluginOfItsIdTakesNothing) {
  writeFile(apps / "a" / "plugin.manifest.json",
            json{{"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"packageId", "demo"}}.dump());
  install("b", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  EXPECT_EQ(h.scan(), 1);
  EXPECT_EQ(h.status()[0]["running"], true);
  EXPECT_TRUE(log.matching("already loaded from another folder").empty());
}

// A plug-in's standard error reaches the log line by line, each tagged with its id so none
// passes for the core's own, and no faster than the log takes them: the rest is counted.
TEST_F(Plugins, StandardErrorLinesAreTaggedAndRateLimited) {
  install("p", pluginManifest("flood", "stderr_flood"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  h.stop();
  const std::string tag = "[plugin-v2] flood stderr: ";
  EXPECT_EQ(log.matching(tag + "noise on stderr before the reply").size(), 1u);
  const auto shown = log.matching("update apply ok");
  for (const auto& line : shown) EXPECT_NE(line.find(tag + "[12:00:00] INFO  update apply ok"), std::string::npos) << line;
  EXPECT_GT(shown.size(), 0u);
  EXPECT_LT(shown.size(), 1000u);
  std::size_t dropped = 0;
  for (const auto& line : log.matching(" lines dropped (more than the log takes)")) {
    const auto at = line.find(tag);
    ASSERT_NE(at, std::string::npos) << line;
    dropped += std::stoul(line.substr(at + tag.size()));
  }
  // Every line is accounted for: shown or counted.
  EXPECT_EQ(shown.size() + dropped, 5000u);
}

// A folder that appears before a running plug-in's, naming its id, takes nothing from it.
TEST_F(Plugins, AnEarlierFolderNeverTakesARunningPluginsId) {
  install("m", pluginManifest("demo", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  const std::int64_t pid = pluginPid(h);
  json broken = pluginManifest("demo", "normal", "9.0.0");
  broken["runtime"] = "nothing-we-run";
  install("a", broken);
  install("b", pluginManifest("demo", "normal", "2.0.0"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(h.scan(), 1);
    EXPECT_EQ(pluginPid(h), pid);
    EXPECT_EQ(h.status()[0]["version"], "1.0.0");
  }
  EXPECT_EQ(h.lastError("demo"), "");
  EXPECT_EQ(log.matching("skipped a: package id demo is already loaded from another folder").size(), 2u);
}

// A broken folder first in path order holds its id on every scan: the later folder never runs.
TEST_F(Plugins, ABrokenFirstFolderHoldsItsIdOnEveryScan) {
  json broken = pluginManifest("demo", "normal");
  broken["runtime"] = "nothing-we-run";
  install("a", broken);
  install("b", pluginManifest("demo", "normal"));
  // Not JSON, in a folder named like a running package: that package is untouched.
  writeFile(apps / "other" / "plugin.manifest.json", "{");
  install("z", pluginManifest("other", "normal"));
  ProcessPluginHost h(registry, apps, fast());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(h.scan(), 1);
    ASSERT_EQ(h.status().size(), 1u);
    EXPECT_EQ(h.status()[0]["packageId"], "other");
    EXPECT_EQ(h.lastError("demo"), "unsupported runtime: nothing-we-run");
    fs::last_write_time(apps / "b" / "plugin.manifest.json", fs::file_time_type::clock::now() + std::chrono::seconds(round + 1));
  }
  EXPECT_EQ(log.matching("[plugin-v2] loaded other").size(), 1u);
}

TEST_F(Plugins, AFailedStartIsNotRetriedUntilItsFilesChangeOrItIsEnabledAgain) {
  ProcessPluginOptions o = fast();
  o.initializeTimeoutMs = 300;
  install("p", packagedManifest("slow", "silent"));
  writeMain("p");
  ProcessPluginHost h(registry, apps, o);
  const auto attempts = [&] { return log.matching("[plugin-v2] skipped p: process plugin request timed out").size(); };
  EXPECT_EQ(h.scan(), 0);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(h.lastError("slow"), "process plugin request timed out or disconnected");
  // No start was waited for: none was made, as each one made logs its failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.scan(), 0);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(h.lastError("slow"), "process plugin request timed out or disconnected");

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"entry point rewritten", [&] { writeMain("p", "// changed"); }},
      {"manifest rewritten", [&] {
         json changed = packagedManifest("slow", "silent");
         changed["version"] = "2.0.0";
         install("p", changed);
       }},
      {"unloaded (before an enable or a reinstall)", [&] { h.unload("slow"); }},
      {"disabled, scanned, enabled", [&] {
         writeFile(apps / "p" / ".disabled", "");
         h.scan();
         fs::remove(apps / "p" / ".disabled");
       }},
  };
  std::size_t expected = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(h.scan(), 0);
    EXPECT_EQ(attempts(), ++expected);
    EXPECT_EQ(h.scan(), 0);
    EXPECT_EQ(attempts(), expected);
  }
}

TEST_F(Plugins, PluginsThatNeverAnswerCostOneTimeOutPerScanNotOneEach) {
  ProcessPluginOptions o = fast();
  // Long enough that a busy machine's delays fit in one.
  o.initializeTimeoutMs = 30000;
  for (const char* id : {"s1", "s2", "s3"}) install(std::string("a-") + id, pluginManifest(id, "silent"));
  install("b-good", pluginManifest("good", "normal"));
  ProcessPluginHost h(registry, apps, o);
  const auto start = Clock::now();
  EXPECT_EQ(h.scan(), 1);
  EXPECT_LT(Clock::now() - start, 60s);  // one after the other would take 90 s
  for (const char* id : {"s1", "s2", "s3"})
    EXPECT_EQ(h.lastError(id), "process plugin request timed out or disconnected") << id;
  EXPECT_EQ(h.status()[0]["packageId"], "good");
  // Failures are logged in path order.
  const auto skipped = log.matching("[plugin-v2] skipped");
  ASSERT_EQ(skipped.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(skipped[i].find("skipped a-s" + std::to_string(i + 1)), std::string::npos);
}

TEST_F(Plugins, BackgroundStartDoesNotHoldTheCallerAndStopCutsAStartShort) {
  ProcessPluginOptions o = fast();
  o.initializeTimeoutMs = 60000;
  install("a", pluginManifest("one", "silent"));
  install("b", pluginManifest("two", "silent"));
  ProcessPluginHost h(registry, apps, o);
  auto start = Clock::now();
  h.startWatching(/*scanFirst=*/true);
  EXPECT_LT(Clock::now() - start, 30s);  // waiting on the silent start would take 60 s
  EXPECT_TRUE(test::waitUntil([&] { return !h.status().empty(); }));  // the first is starting
  start = Clock::now();
  h.stop();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(h.status().empty());
}

TEST_F(Plugins, SignatureFollowsManifestsAndEntryPointsOnly) {
  install("p", packagedManifest("demo", "normal"));
  writeMain("p");
  // A deep tree inside the package: never walked.
  fs::path deep = apps / "p" / "deep";
  for (int i = 0; i < 200; ++i) deep /= "d";
  fs::create_directories(deep);
  ProcessPluginHost h(registry, apps, fast());
  ASSERT_EQ(h.scan(), 1);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool seen;
  };
  const auto later = [](const fs::path& f) {
    fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(7));
  };
  const Case cases[] = {
      {"a file deep inside", [&] { writeFile(deep / "x.txt", "x"); }, false},
      {"a data file", [&] { writeFile(apps / ".data" / "demo" / "state.db", "x"); }, false},
      {"another file of the package", [&] { writeFile(apps / "p" / "README", "x"); }, false},
      {"a manifest one level too deep", [&] { writeFile(apps / "p" / "sub" / "plugin.manifest.json", "{}"); }, false},
      {"the disabled marker", [&] { writeFile(apps / "p" / ".disabled", ""); }, false},
      {"the entry point touched", [&] { later(apps / "p" / "main.js"); }, true},
      {"the manifest touched", [&] { later(apps / "p" / "plugin.manifest.json"); }, true},
      {"a new package folder", [&] { install("q", pluginManifest("other", "normal")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = h.directorySignature();
    c.change();
    EXPECT_EQ(h.directorySignature() != before, c.seen);
  }
  // The entry point is part of what the plug-in is: a change restarts it.
  fs::remove(apps / "p" / ".disabled");
  h.scan();
  const std::int64_t pid = pluginPid(h);
  writeMain("p", "// new code");
  h.scan();
  EXPECT_NE(pluginPid(h), pid);
}

TEST_F(Plugins, ANameAnotherSourcePublishesIsRefusedWhicheverLoadsLater) {
  const fs::path declarations = tmp / "capabilities";
  writeFile(declarations / "echo.json", R"({"name":"echo","result":{"from":"declarative"}})");
  json pack = {{"schemaVersion", "quenmark.app/v2"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"},
               {"packageId", "pk"},  {"version", "1.0.0"},       {"serial", test::kSerial},
               {"capabilities", {{{"name", "echo"}, {"effect", "READ_ONLY"}, {"http", {{"url", "https://127.0.0.1/x"}}}}}}};
  writeFile(apps / "pk" / "plugin.manifest.json", pack.dump());
  install("p", pluginManifest("demo", "normal"));

  struct Case {
    const char* name;
    bool pluginFirst;
    bool declarative;  // the other source: declarative, else the pack
  };
  const Case cases[] = {
      {"declarative file, then plug-in", false, true},
      {"plug-in, then declarative file", true, true},
      {"pack, then plug-in", false, false},
      {"plug-in, then pack", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilityRegistry reg;
    test::LogCapture lines;
    ProcessPluginHost plugins(reg, apps, fast());
    DeclarativeCapabilities decl(reg, declarations);
    CapabilityPackHost packs(reg, apps);
    const auto loadOther = [&] { c.declarative ? decl.scan() : packs.scan(); };
    const std::string other = c.declarative ? "declarative" : "capability-pack:pk";
    if (c.pluginFirst) {
      ASSERT_EQ(plugins.scan(), 1);
      loadOther();
    } else {
      loadOther();
      ASSERT_EQ(plugins.scan(), 1);
    }
    const std::string first = c.pluginFirst ? "process-plugin:demo" : other;
    const std::string later = c.pluginFirst ? other : "process-plugin:demo";
    EXPECT_EQ(reg.find("echo")->source, first);
    EXPECT_EQ(lines.matching(later + ": capability name echo is already published by " + first).size(), 1u);
    // The plug-in's other capabilities are unaffected.
    EXPECT_EQ(reg.find("misc")->source, "process-plugin:demo");
    // Reloading the plug-in moves nothing: the name stays with whichever published it first.
    plugins.unload("demo");
    plugins.scan();
    loadOther();
    EXPECT_EQ(reg.find("echo")->source, first);
    std::size_t holders = 0;
    for (const auto& def : *reg.snapshot()) holders += def.name == "echo";
    EXPECT_EQ(holders, 1u);
  }
}

TEST_F(Plugins, EverythingAPluginStartedEndsWithIt) {
  struct Case {
    const char* name;
    const char* mode;
    std::function<void(ProcessPluginHost&)> end;
  };
  const Case cases[] = {
      {"uninstalled; it leaves at end of input", "normal", [](ProcessPluginHost& h) { h.unload("demo"); }},
      {"uninstalled; it ignores end of input", "ignore_eof", [](ProcessPluginHost& h) { h.unload("demo"); }},
      {"it exits on its own", "normal", [&](ProcessPluginHost&) { call("exit"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("p", pluginManifest("demo", c.mode));
    ProcessPluginHost h(registry, apps, fast());
    ASSERT_EQ(h.scan(), 1);
    const json started = call("spawn_detached");
    const std::int64_t own = started.value("own", std::int64_t{0});
    const std::int64_t orphan = started.value("orphan", std::int64_t{0});
    ASSERT_TRUE(own > 0 && orphan > 0) << started.dump();
    EXPECT_FALSE(processGone(own));
    EXPECT_FALSE(processGone(orphan));
    c.end(h);
    EXPECT_TRUE(test::waitUntil([&] { return processGone(own) && processGone(orphan); })) << own << " " << orphan;
  }
}

TEST(PluginHelpers, SafeErrorAndNodeResolution) {
  EXPECT_EQ(safeError(std::runtime_error(std::string(600, 'e'))), std::string(512, 'e'));
  EXPECT_EQ(safeError(std::runtime_error("short")), "short");
  const std::string node = resolveNodeCommand("node");
  EXPECT_EQ(node.front(), '/');
  EXPECT_EQ(resolveNodeCommand("NODE"), node);
  EXPECT_EQ(resolveNodeCommand("Node.exe"), node);
  EXPECT_EQ(resolveNodeCommand("python3"), "python3");
  EXPECT_EQ(resolveNodeCommand("/opt/x/node.exe"), "/opt/x/node.exe");
  test::ScopedEnv noPath("PATH", "/nonexistent");
  EXPECT_EQ(resolveNodeCommand("node"), "node");
}

}  // namespace
}  // namespace qm
