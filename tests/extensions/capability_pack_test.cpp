/*
 * Checks the declarative capability packs from manifest to answer: which manifests load, how
 * templates and result paths are worked out, what a handler sends and returns, and how the host
 * keeps the registry in step with the apps folder. PackFixture gives each test its own temporary
 * apps folder, registry and host; manifests are written to disk and then loaded singly or found by
 * a scan. PackInvoke adds a loopback HTTPS peer that records requests, so tests can also prove
 * that nothing was sent. Two time-out tests put a recording function in place of the HTTP client
 * and need no network.
 */
#include "extensions/capability_pack.h"

#include <gtest/gtest.h>

#include <thread>

#include "extension_fixture.h"
#include "peers/http_peer.h"
#include "platform/tls_trust.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpPeer;
using test::HttpReply;
using test::HttpRequestRecord;
using test::PeerTls;
using test::writeFile;

// The smallest entry that loads. Tests start from it and spoil or add one member, so a failure
// points at that member.
json capability(const std::string& name, const std::string& url = "https://127.0.0.1/x") {
  return json{{"name", name}, {"effect", "READ_ONLY"}, {"http", {{"url", url}}}};
}

json packManifest(const std::string& id, json capabilities) {
  return json{{"schemaVersion", "quenmark.app/v2"},
              {"kind", "CAPABILITY_PACK"},
              {"execution", "declarative"},
              {"packageId", id},
              {"displayName", "Pack " + id},
              {"version", "1.2.0"},
              {"serial", test::kSerial},
              {"capabilities", std::move(capabilities)}};
}

class PackFixture : public ::testing::Test {
 protected:
  // Returns the manifest path, which is what loadPack() takes. An empty config writes no file and
  // also leaves a config.json already in the folder alone; RecordFieldsAndDefaults relies on that.
  fs::path writePack(const std::string& folder, const json& manifest, const std::string& config = "") {
    writeFile(apps / folder / "plugin.manifest.json", manifest.dump());
    if (!config.empty()) writeFile(apps / folder / "config.json", config);
    return apps / folder / "plugin.manifest.json";
  }
  // Writes the text unchanged, for manifests that are not JSON at all or whose exact size matters.
  fs::path writeRaw(const std::string& folder, const std::string& text) {
    writeFile(apps / folder / "plugin.manifest.json", text);
    return apps / folder / "plugin.manifest.json";
  }
  // Everything loadPack() hands back, so that a test can check the result, the message and the
  // records together. It loads without publishing: only a scan puts packs in the registry.
  struct Loaded {
    bool ok = false;
    std::string error;
    CapabilityPackHost::LoadedPack pack;
    std::vector<CapabilityDef> capabilities;
  };
  Loaded load(const fs::path& manifest) {
    Loaded l;
    l.ok = host.loadPack(manifest, &l.pack, &l.capabilities, &l.error);
    return l;
  }

  // The order of these members matters: the folder must exist before the paths built from it, and
  // the registry before the host that refers to it. Destruction runs the other way, so the host
  // goes first.
  test::TempDir tmp;
  // The key that seals configuration values depends on this folder, so pointing it into the
  // temporary folder keeps the tests away from the user's own settings.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str()};
  fs::path apps = tmp / "apps";
  CapabilityRegistry registry;
  test::LogCapture log;
  // Built without a request function, so its handlers make real HTTP requests.
  CapabilityPackHost host{registry, apps};
};

// Loading

TEST_F(PackFixture, NotAPackGivesFalseWithoutError) {
  // False with an empty error means "some other kind of app", which a scan passes over silently;
  // false with a message means a broken pack, which it logs. Each of the three members alone is
  // enough to make the manifest another kind.
  const std::vector<std::pair<std::string, json>> cases = {
      {"schemaVersion", "quenmark.app/v1"}, {"kind", "PROCESS_APP"}, {"execution", "process"}};
  for (const auto& [key, value] : cases) {
    json m = packManifest("p", json::array({capability("lookup")}));
    m[key] = value;
    const Loaded l = load(writePack("p", m));
    EXPECT_FALSE(l.ok) << key;
    EXPECT_EQ(l.error, "") << key;
  }
  json m = packManifest("p", json::array({capability("lookup")}));
  m.erase("schemaVersion");
  EXPECT_EQ(load(writePack("p", m)).error, "");
}

TEST_F(PackFixture, LoadValidationTable) {
  // One letter and 63 more make 64 characters, the longest name accepted; the row that appends "c"
  // makes 65 and is refused. At the short end "ab" fails and "abc" loads.
  const std::string s64 = "a" + std::string(63, 'b');
  struct Case {
    std::string label;
    std::function<void(json&)> edit;
    std::string error;  // "" = loads; "*" = fails with some message
  };
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"serial 35", [](json& m) { m["serial"] = std::string(35, 's'); }, "manifest is missing packageId or serial"},
      {"serial 37", [](json& m) { m["serial"] = std::string(37, 's'); }, "manifest is missing packageId or serial"},
      {"any 36", [](json& m) { m["serial"] = std::string(36, '!'); }, ""},
      {"no id", [](json& m) { m.erase("packageId"); }, "manifest is missing packageId or serial"},
      {"caps object", [](json& m) { m["capabilities"] = json::object(); }, "manifest declares no capabilities"},
      {"caps empty", [](json& m) { m["capabilities"] = json::array(); }, "manifest declares no capabilities"},
      {"caps absent", [](json& m) { m.erase("capabilities"); }, "manifest declares no capabilities"},
      {"ab", [](json& m) { m["capabilities"][0]["name"] = "ab"; }, "capability name is invalid or reserved: ab"},
      {"abc", [](json& m) { m["capabilities"][0]["name"] = "abc"; }, ""},
      {"64", [s64](json& m) { m["capabilities"][0]["name"] = s64; }, ""},
      {"65", [s64](json& m) { m["capabilities"][0]["name"] = s64 + "c"; },
       "capability name is invalid or reserved: " + s64 + "c"},
      {"Lookup", [](json& m) { m["capabilities"][0]["name"] = "Lookup"; }, "capability name is invalid or reserved: Lookup"},
      {"1lookup", [](json& m) { m["capabilities"][0]["name"] = "1lookup"; }, "capability name is invalid or reserved: 1lookup"},
      {"look-up", [](json& m) { m["capabilities"][0]["name"] = "look-up"; }, "capability name is invalid or reserved: look-up"},
      {"fs_read", [](json& m) { m["capabilities"][0]["name"] = "fs_read"; }, "capability name is invalid or reserved: fs_read"},
      {"web_", [](json& m) { m["capabilities"][0]["name"] = "web_"; }, "capability name is invalid or reserved: web_"},
      {"game_x", [](json& m) { m["capabilities"][0]["name"] = "game_x"; }, "capability name is invalid or reserved: game_x"},
      {"terminal_run", [](json& m) { m["capabilities"][0]["name"] = "terminal_run"; },
       "capability name is invalid or reserved: terminal_run"},
      {"fsx etc", [](json& m) {
         // The reserved beginnings include their underscore: "fs_read" is refused above, while
         // "fsx" is an ordinary name. "terminal" alone is free as well.
         m["capabilities"] = json::array({capability("fsx"), capability("webx"), capability("gamex"), capability("terminal")});
       }, ""},
      {"no name", [](json& m) { m["capabilities"][0].erase("name"); }, "capability name is invalid or reserved: "},
      {"duplicate", [](json& m) { m["capabilities"].push_back(capability("lookup")); },
       "capability name is invalid or reserved: lookup"},
      {"effect before url", [](json& m) {
         // Both the effect and the URL are wrong here. That the message speaks of the effect pins
         // down the order of the checks.
         m["capabilities"][0]["effect"] = "UNKNOWN";
         m["capabilities"][0]["http"]["url"] = "http://127.0.0.1/x";
       }, "capability lookup must declare a real effect"},
      {"no effect", [](json& m) { m["capabilities"][0].erase("effect"); }, "capability lookup must declare a real effect"},
      {"plain http", [](json& m) { m["capabilities"][0]["http"]["url"] = "http://127.0.0.1/x"; },
       "capability lookup must bind an https endpoint"},
      {"upper scheme", [](json& m) { m["capabilities"][0]["http"]["url"] = "HTTPS://127.0.0.1/x"; },
       "capability lookup must bind an https endpoint"},
      {"no http", [](json& m) { m["capabilities"][0].erase("http"); }, "capability lookup must bind an https endpoint"},
      {"host placeholder", [](json& m) { m["capabilities"][0]["http"]["url"] = "https://{host}/x"; },
       "capability lookup must bind an https endpoint with a fixed host"},
      {"host suffix placeholder", [](json& m) { m["capabilities"][0]["http"]["url"] = "https://api{x}.example/x"; },
       "capability lookup must bind an https endpoint with a fixed host"},
      {"port placeholder", [](json& m) { m["capabilities"][0]["http"]["url"] = "https://127.0.0.1:{port}/x"; },
       "capability lookup must bind an https endpoint with a fixed host"},
      {"user info", [](json& m) { m["capabilities"][0]["http"]["url"] = "https://evil@127.0.0.1/x"; },
       "capability lookup must bind an https endpoint with a fixed host"},
      {"no host", [](json& m) { m["capabilities"][0]["http"]["url"] = "https:///x"; },
       "capability lookup must bind an https endpoint with a fixed host"},
      {"bad header name", [](json& m) { m["capabilities"][0]["http"]["headers"] = {{"X Bad", "v"}}; }, "*"},
      // Members of the wrong JSON type fail the load, never throw.
      {"top schema number", [](json& m) { m["schemaVersion"] = 2; }, "*"},
      {"kind number", [](json& m) { m["kind"] = 1; }, "*"},
      {"id number", [](json& m) { m["packageId"] = 1; }, "*"},
      {"version array", [](json& m) { m["version"] = json::array(); }, "*"},
      {"serial null", [](json& m) { m["serial"] = nullptr; }, "*"},
      {"name number", [](json& m) { m["capabilities"][0]["name"] = 5; }, "*"},
      {"effect number", [](json& m) { m["capabilities"][0]["effect"] = 5; }, "*"},
      {"http string", [](json& m) { m["capabilities"][0]["http"] = "https://x"; }, "*"},
      {"url number", [](json& m) { m["capabilities"][0]["http"]["url"] = 5; }, "*"},
      {"method number", [](json& m) { m["capabilities"][0]["http"]["method"] = 5; }, "*"},
      {"resultPath bool", [](json& m) { m["capabilities"][0]["http"]["resultPath"] = true; }, "*"},
      {"timeout string", [](json& m) { m["capabilities"][0]["http"]["timeoutMs"] = "10"; }, "*"},
      {"scope number", [](json& m) { m["capabilities"][0]["scope"] = 1; }, "*"},
      {"displayName object", [](json& m) { m["capabilities"][0]["displayName"] = json::object(); }, "*"},
      {"description number", [](json& m) { m["capabilities"][0]["description"] = 1; }, "*"},
      {"definitionVersion number", [](json& m) { m["capabilities"][0]["definitionVersion"] = 1; }, "*"},
  };
  for (const auto& c : cases) {
    // A new manifest for each row, so that an edit cannot leak into the next one. The file in
    // folder "p" is overwritten each time.
    json m = packManifest("p", json::array({capability("lookup")}));
    c.edit(m);
    Loaded l;
    ASSERT_NO_THROW(l = load(writePack("p", m))) << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(l.ok) << c.label << ": " << l.error;
    } else {
      EXPECT_FALSE(l.ok) << c.label;
      // The starred rows fix only that there is some message, so its wording may change without
      // breaking them.
      if (c.error == "*")
        EXPECT_FALSE(l.error.empty()) << c.label;
      else
        EXPECT_EQ(l.error, c.error) << c.label;
    }
  }
}

TEST_F(PackFixture, BrokenManifestTexts) {
  // An empty file, a comment after valid JSON and a file that does not exist all give the same
  // message.
  EXPECT_EQ(load(writeRaw("p", "")).error, "manifest is not valid JSON");
  EXPECT_EQ(load(writeRaw("p", "{\"a\":1} // c")).error, "manifest is not valid JSON");
  EXPECT_EQ(load(apps / "none" / "plugin.manifest.json").error, "manifest is not valid JSON");
  // Valid JSON that is not an object is an error with a message, not the silent "not a pack"
  // answer.
  const Loaded array = load(writeRaw("p", "[1]"));
  EXPECT_FALSE(array.ok);
  EXPECT_FALSE(array.error.empty());
}

TEST_F(PackFixture, RecordFieldsAndDefaults) {
  // Entries that are not objects are skipped, not refused: of the three here only the last counts,
  // which is why index 2 is edited below and the count is 1.
  json m = packManifest("weather", json::array({1, "x", capability("lookup")}));
  m.erase("displayName");
  m.erase("version");
  auto& c = m["capabilities"][2];
  c["scope"] = "shared";
  c["descriptions"] = {{"zh-CN", "查询"}, {"n", 3}};
  c["parameters"] = "not an object";
  c["outputSchema"] = json::array();
  // A configuration that is not valid JSON must not stop the pack from loading. writePack() is
  // called without a config below, so this file stays.
  writeFile(apps / "weather" / "config.json", "{");
  const Loaded l = load(writePack("weather", m));
  ASSERT_TRUE(l.ok) << l.error;
  // Without a displayName the package id stands in, and the capability further down falls back to
  // its own name.
  EXPECT_EQ(l.pack.displayName, "weather");
  EXPECT_EQ(l.pack.version, "0.0.0");
  EXPECT_EQ(l.pack.capabilityCount, 1);
  ASSERT_EQ(l.capabilities.size(), 1u);
  const CapabilityDef& d = l.capabilities[0];
  // Made from the pack's version and the capability's name: the missing version becomes "0.0.0",
  // which gives "0.0.0-lookup".
  EXPECT_EQ(d.definitionVersion, "0.0.0-lookup");
  EXPECT_EQ(d.sourceName, "weather");
  EXPECT_EQ(d.sourceId, std::string("app:") + test::kSerial);
  EXPECT_EQ(d.source, "capability-pack:weather");
  EXPECT_EQ(d.sourceType, "CAPABILITY_PACK");
  EXPECT_EQ(d.sourceCapabilityName, "lookup");
  EXPECT_EQ(d.displayName, "lookup");
  EXPECT_EQ(d.scope, CapabilityScope::DEVICE);
  EXPECT_EQ(d.effect, CapabilityEffect::READ_ONLY);
  // Only text values are kept, so the entry with the number 3 is gone.
  EXPECT_EQ(d.descriptions, (std::map<std::string, std::string>{{"zh-CN", "查询"}}));
  // A schema of the wrong type is replaced, not refused: parameters become an object schema
  // without properties, outputSchema an empty object.
  EXPECT_EQ(d.parameters, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(d.outputSchema, json::object());
  EXPECT_TRUE(d.handler);
  EXPECT_FALSE(d.invocationHandler);

  // Differs from an empty capabilities array, which is refused in the table above: this array has
  // entries, only none that can be used, so the pack loads with a count of 0.
  const Loaded none = load(writePack("n", packManifest("n", json::array({1, "x"}))));
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.pack.capabilityCount, 0);
}

// Templates and result paths

TEST(CapabilityTemplate, FillTable) {
  // One argument for each JSON type, to show how each is written as text, plus two odd names,
  // "a{b" and the empty one, that the placeholder rows below look up.
  const json args = {{"id", 7}, {"q", "a b/c"}, {"t", true}, {"n", -3}, {"f", 2.5}, {"g", 3.0}, {"z", nullptr},
                     {"o", {{"k", "v"}}}, {"a{b", "inner"}, {"", "empty"}};
  const json config = {{"token", "s3cr3t"}};
  struct Case {
    std::string tmpl;
    bool encode;
    std::string out;
    std::string error;
  };
  // A placeholder runs from an opening brace to the next closing one, so "{a{b}" asks for the
  // argument "a{b" and "{}" for the one with the empty name. A closing brace on its own is plain
  // text. Encoding applies to the filled-in values, not to the template around them.
  const std::vector<Case> cases = {
      {"https://h/items/{id}?q={q}", true, "https://h/items/7?q=a%20b%2Fc", ""},
      {"{q}", false, "a b/c", ""},
      {"{t},{n},{f},{g},{z}", false, "true,-3,2.5,3.0,null", ""},
      {"{o}", false, R"({"k":"v"})", ""},
      {"Bearer {config:token}", false, "Bearer s3cr3t", ""},
      {"{config:missing}", false, "", "Capability pack configuration is missing missing"},
      {"{missing}", false, "", "Missing required argument missing"},
      {"x{}", false, "x" "empty", ""},
      {"{a{b}", false, "inner", ""},
      {"a}b", false, "a}b", ""},
      {"{open", false, "", "Capability template has an unterminated placeholder"},
  };
  for (const auto& c : cases) {
    std::string out = "untouched", error;
    const bool ok = renderCapabilityTemplate(c.tmpl, args, config, c.encode, &out, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.tmpl;
    EXPECT_EQ(error, c.error) << c.tmpl;
    // On failure the output must keep its old content, so a half-filled text never reaches the
    // caller.
    EXPECT_EQ(out, c.error.empty() ? c.out : "untouched") << c.tmpl;
  }
  std::string out, error;
  // The empty name is looked up like any other, so the message ends in a space with no name after
  // it.
  EXPECT_FALSE(renderCapabilityTemplate("{}", json::object(), config, false, &out, &error));
  EXPECT_EQ(error, "Missing required argument ");
  // Arguments or configuration that are not objects count as having no members; they give the
  // ordinary "missing" message.
  EXPECT_FALSE(renderCapabilityTemplate("/{id}", json::array(), config, true, &out, &error));
  EXPECT_EQ(error, "Missing required argument id");
  EXPECT_FALSE(renderCapabilityTemplate("{config:token}", args, json::array(), true, &out, &error));
  EXPECT_EQ(error, "Capability pack configuration is missing token");
}

TEST(CapabilityTemplate, ResultPathTable) {
  // Holds a null and a key with a dot in it, because neither can be reached by a path: see the
  // list at the end.
  const json doc = json::parse(R"({"data":{"items":[1],"n":null,"a.b":1},"x":0})");
  EXPECT_EQ(selectResultPath(doc, ""), doc);
  EXPECT_EQ(selectResultPath(doc, "$"), doc);
  EXPECT_EQ(selectResultPath(doc, "$.data.items"), json::parse("[1]"));
  EXPECT_EQ(selectResultPath(doc, "$.x"), json(0));
  // Each gives null: no "$." in front, an empty step, a value that is itself null, an index into
  // an array, a key containing a dot, an unknown name. The caller therefore cannot tell a missing
  // value from a null one.
  for (const char* none : {"data.items", "$.", "$.a..b", "$.data.n", "$.data.items.0", "$.data.a.b", "$.nope"})
    EXPECT_TRUE(selectResultPath(doc, none).is_null()) << none;
}

// Invocation against a loopback HTTPS peer

class PackInvoke : public PackFixture {
 protected:
  PackInvoke() {
    // The peer's certificate comes from the test authority, so this has to be trusted before a
    // handler makes its first request.
    pf::addTrustedCaFile(test::testPki().caFile);
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) peer.on(method, "/echo", echo);
  }
  // Sends the request back as the answer, so that a test can read in the result what went over the
  // wire. The fixed data.items is there for the result path rows.
  static HttpReply echo(const HttpRequestRecord& r) {
    json headers = json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    return HttpReply::text(200, json{{"method", r.method}, {"target", r.target}, {"body", r.body},
                                     {"headers", headers}, {"data", {{"items", {1, 2}}}}}
                                    .dump());
  }
  // One capability bound to `http`, loaded through the host; its handler.
  std::function<json(const json&)> bind(json http, const std::string& config = "") {
    json c = capability("call");
    c["http"] = std::move(http);
    const Loaded l = load(writePack("p", packManifest("p", json::array({c})), config));
    EXPECT_TRUE(l.ok) << l.error;
    if (!l.ok) return [](const json&) { return json(); };
    return l.capabilities.at(0).handler;
  }
  std::string url(const std::string& path) const { return peer.url(path); }

  HttpPeer peer{PeerTls::Valid};
};

TEST_F(PackInvoke, GetSendsNoBodyAndEncodesArguments) {
  // X-Num has a number for its value, not a text; such a header is left out and the request still
  // goes out.
  auto call = bind({{"url", url("/echo?q={q}&id={id}")}, {"headers", {{"X-Id", "{id}"}, {"X-Num", 5}}}});
  const json r = call({{"q", "a b/c"}, {"id", 7}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["method"], "GET");
  // The space becomes %20 and the slash %2F, so an argument cannot add a path step or another
  // query parameter.
  EXPECT_EQ(r["target"], "/echo?q=a%20b%2Fc&id=7");
  EXPECT_EQ(r["body"], "");
  EXPECT_FALSE(r["headers"].contains("Content-Type"));
  EXPECT_EQ(r["headers"]["X-Id"], "7");
  EXPECT_FALSE(r["headers"].contains("X-Num"));
}

TEST_F(PackInvoke, PostCarriesEscapedJsonAndContentType) {
  auto call = bind({{"url", url("/echo")},
                    {"method", "POST"},
                    {"body", {{"text", "say {q}"}, {"raw", "{q}"}, {"n", "{n}"}, {"key", "{config:token}"},
                              {"list", {"{n}", 1}}}}},
                   R"({"token":"s3cr3t"})");
  // These characters would break the body if the argument were pasted into finished JSON text; the
  // body is parsed again below to show that they arrive unchanged.
  const std::string tricky = "quote \" backslash \\ brace } newline \n end";
  const json r = call({{"q", tricky}, {"n", 5}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  const json sent = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(sent["text"], "say " + tricky);
  EXPECT_EQ(sent["raw"], tricky);
  EXPECT_EQ(sent["n"], 5);
  EXPECT_EQ(sent["key"], "s3cr3t");
  EXPECT_EQ(sent["list"], json::parse("[5,1]"));
}

TEST_F(PackInvoke, PostWithoutBodyTemplateSendsArgumentsAsTheyAre) {
  // Without a body template the arguments themselves are the body. The pack's own Content-Type is
  // used in place of the default application/json.
  auto call = bind({{"url", url("/echo")}, {"method", "PUT"}, {"headers", {{"Content-Type", "application/x-custom"}}}},
                   R"({"token":"s3cr3t"})");
  // Placeholders are filled only in the manifest's text. An argument that looks like one is sent
  // literally, so a caller cannot fetch a configuration value by naming it.
  const json args = {{"note", "{config:token}"}, {"n", 1}};
  const json r = call(args);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(json::parse(r["body"].get<std::string>()), args);
  EXPECT_EQ(r["headers"]["Content-Type"], "application/x-custom");
}

TEST_F(PackInvoke, LowerCaseGetIsSentAsGetWithArgumentsDropped) {
  // The method is compared without regard to case. If it were not, "get" would count as a method
  // with a body and the argument would be sent along.
  auto call = bind({{"url", url("/echo")}, {"method", "get"}});
  const json r = call({{"a", 1}});
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["body"], "");
}

TEST_F(PackInvoke, HeaderWithLineBreakIsRefusedBeforeAnyRequest) {
  auto call = bind({{"url", url("/echo")}, {"headers", {{"X-Who", "{who}"}}}});
  // Pasted in as it is, this value would end the header and start a second one.
  const json r = call({{"who", "me\r\nX-Injected: 1"}});
  EXPECT_EQ(r["code"], "CAPABILITY_ARGUMENTS_INVALID");
  const json missing = call(json::object());
  EXPECT_EQ(missing, (json{{"error", "Missing required argument who"}, {"code", "CAPABILITY_ARGUMENTS_INVALID"}}));
  // Covers both calls above: the line break and the missing argument are each found before a
  // connection is made.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PackInvoke, ArgumentsCannotMoveTheRequestToAnotherHost) {
  auto call = bind({{"url", url("/echo{path}")}});
  const json r = call({{"path", "@evil.example/x"}});
  // Encoded into the path, the text stays on the declared host (which has no such route).
  EXPECT_EQ(r["error"], "HTTP 404");
  ASSERT_EQ(peer.requests().size(), 1u);
  // The @ has become %40 and the slash %2F. Unencoded, an @ could turn what stands before it into
  // user information and move the host behind it.
  EXPECT_EQ(peer.requests()[0].target, "/echo%40evil.example%2Fx");
}

TEST_F(PackInvoke, StatusSizeAndResultPathTable) {
  peer.on("GET", "/status", [](const HttpRequestRecord& r) {
    // Takes the wanted status from the target: "/status?s=404" answers 404.
    const std::string q = r.target.substr(r.target.find('=') + 1);
    return HttpReply::text(std::stoi(q), "{}");
  });
  peer.on("GET", "/sized", [](const HttpRequestRecord& r) {
    const std::size_t n = std::stoul(r.target.substr(r.target.find('=') + 1));
    // The two quotes count as well, so n - 2 letters make a body of exactly n bytes that is also
    // valid JSON.
    return HttpReply::text(200, "\"" + std::string(n - 2, 'a') + "\"");
  });
  peer.on("GET", "/text", HttpReply::text(200, "not json"));
  peer.on("GET", "/empty", HttpReply::text(204, ""));
  peer.on("GET", "/null", HttpReply::text(200, "null"));

  auto status = bind({{"url", url("/status?s={s}")}});
  EXPECT_EQ(status({{"s", 404}}), (json{{"error", "HTTP 404"}, {"code", "CAPABILITY_REQUEST_FAILED"}}));
  // The edge of success: 299 is still taken as an answer, 300 is already an error.
  EXPECT_EQ(status({{"s", 300}})["error"], "HTTP 300");
  EXPECT_EQ(status({{"s", 299}}), json::object());

  auto sized = bind({{"url", url("/sized?n={n}")}});
  // The limit is 512 KiB, which is 524288 bytes: a body of exactly that size passes, one byte more
  // is refused.
  EXPECT_TRUE(sized({{"n", 524288}}).is_string());
  EXPECT_EQ(sized({{"n", 524289}}),
            (json{{"error", "Response exceeds the capability size limit"}, {"code", "CAPABILITY_RESPONSE_TOO_LARGE"}}));

  EXPECT_EQ(bind({{"url", url("/text")}})(json::object()),
            (json{{"error", "Response is not valid JSON"}, {"code", "CAPABILITY_RESPONSE_INVALID"}}));
  // The status 204 counts as success, but its empty body is still not JSON, so the call fails at
  // the parsing step.
  EXPECT_EQ(bind({{"url", url("/empty")}})(json::object())["error"], "Response is not valid JSON");
  EXPECT_TRUE(bind({{"url", url("/null")}})(json::object()).is_null());
  // The same null answer passes without a result path, in the line above. With a path, null means
  // "nothing found", even when the path is the whole document.
  EXPECT_EQ(bind({{"url", url("/null")}, {"resultPath", "$"}})(json::object())["error"], "Response does not contain $");

  EXPECT_EQ(bind({{"url", url("/echo")}, {"resultPath", "$.data.items"}})(json::object()), json::parse("[1,2]"));
  // A path has to begin with "$"; without it nothing is selected, although the answer does hold
  // data.items.
  EXPECT_EQ(bind({{"url", url("/echo")}, {"resultPath", "data.items"}})(json::object()),
            (json{{"error", "Response does not contain data.items"}, {"code", "CAPABILITY_RESPONSE_INVALID"}}));
  EXPECT_EQ(bind({{"url", url("/echo")}, {"resultPath", "$.data.nope"}})(json::object())["error"],
            "Response does not contain $.data.nope");
}

TEST_F(PackInvoke, OversizedBodiesAreCutWhileTheyArrive) {
  struct Case {
    const char* name;
    HttpReply reply;
  };
  // Announced far larger than what is sent, then silent: a client that read the body whole
  // first would wait out its 60 s time-out.
  HttpReply stalled = HttpReply::text(200, std::string(std::size_t{8} << 20, 'a'));
  stalled.stallAfterHeaders = true;
  // The 1 MiB that does arrive is already twice the limit, so the client has all it needs to give
  // up while the peer stays silent.
  stalled.partialBytes = std::size_t{1} << 20;
  // One quote, 524287 letters and one quote make 524289 bytes, one more than the limit.
  HttpReply oneOver = HttpReply::text(200, "\"" + std::string(524288 - 1, 'a') + "\"");
  const Case cases[] = {{"announced 8 MiB, 1 MiB sent, then silence", stalled}, {"one byte over", oneOver}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on("GET", "/big", c.reply);
    auto call = bind({{"url", url("/big")}, {"timeoutMs", 60000}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(json::object()),
              (json{{"error", "Response exceeds the capability size limit"}, {"code", "CAPABILITY_RESPONSE_TOO_LARGE"}}));
    // Half the time-out of 60 s: wide enough for a slow machine, yet a client that waited for the
    // rest of the body would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST_F(PackInvoke, RedirectsAreNotFollowed) {
  // A working peer with a trusted certificate, so a redirect that was followed would succeed and
  // show up in its list of requests.
  HttpPeer elsewhere{PeerTls::Valid};
  elsewhere.on("GET", "/steal", HttpReply::json(200, "{}"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    peer.on("GET", "/moved", HttpReply::redirect(status, elsewhere.url("/steal")));
    auto call = bind({{"url", url("/moved")}, {"headers", {{"X-Api-Key", "{config:key}"}}}}, R"({"key":"s3cr3t"})");
    // The redirect is reported as a failed request with its own status; the header with the key
    // goes to the declared host only.
    EXPECT_EQ(call(json::object()),
              (json{{"error", "HTTP " + std::to_string(status)}, {"code", "CAPABILITY_REQUEST_FAILED"}}));
  }
  // Checked after the loop, so it covers all five statuses.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(PackInvoke, TransportFailureCarriesTheClientError) {
  std::uint16_t closedPort = 0;
  {
    // Takes a free port and gives it up again at the end of the block, so that nothing should be
    // listening there when the call is made.
    HttpPeer gone;
    closedPort = gone.port();
  }
  auto call = bind({{"url", "https://127.0.0.1:" + std::to_string(closedPort) + "/x"}, {"timeoutMs", 5000}});
  const json r = call(json::object());
  EXPECT_EQ(r["code"], "CAPABILITY_REQUEST_FAILED");
  // The text comes from the HTTP client and the system, so only its presence is checked.
  EXPECT_FALSE(r["error"].get<std::string>().empty());
}

TEST_F(PackInvoke, TimeoutBoundsTheWholeCallAndStopEndsIt) {
  // A byte every 50 ms: no gap ever reaches the time-out.
  HttpReply drip = HttpReply::text(200, std::string(100000, ' '));
  // 100000 bytes at this pace would take about 5000 s, so only a limit on the whole call can end
  // it in time.
  drip.dripIntervalMs = 50;
  peer.on("GET", "/drip", drip);
  auto call = bind({{"url", url("/drip")}, {"timeoutMs", 500}});
  json r = call(json::object());
  EXPECT_EQ(r["code"], "CAPABILITY_REQUEST_FAILED");
  // The message speaks in whole seconds, rounded up: 500 ms reads as 1 s.
  EXPECT_NE(r["error"].get<std::string>().find("no complete answer from 127.0.0.1 within 1 s"), std::string::npos)
      << r.dump();

  // On a busy machine the first call's half second may end before its request arrived.
  const std::size_t seen = peer.requests().size();
  // With the longest time-out allowed, it is the stop and not the clock that ends this call.
  auto patient = bind({{"url", url("/drip")}, {"timeoutMs", kMaxPackTimeoutMs}});
  // The call below blocks this thread, so the stop has to come from another. It waits until the
  // request has arrived, since stopping earlier would not show that a running request is broken
  // off.
  std::thread stopper([&] {
    EXPECT_TRUE(peer.waitForRequests(seen + 1, std::chrono::seconds(60)));
    host.stop();
  });
  r = patient(json::object());
  // The thread uses the test's local variables by reference and must be finished before they go.
  stopper.join();
  EXPECT_EQ(r["code"], "CAPABILITY_REQUEST_FAILED");
  EXPECT_NE(r["error"].get<std::string>().find("cancelled"), std::string::npos) << r.dump();
}

TEST_F(PackFixture, TimeoutIsBounded) {
  std::vector<int> seen;
  std::mutex m;
  // The function given here takes the place of the HTTP client and notes the time-out it is
  // handed; its answer is just enough for the handler to succeed.
  CapabilityPackHost recording(registry, apps,
                               [&](const std::string&, const std::string&, const std::string&,
                                   const std::map<std::string, std::string>&, int timeoutMs) {
                                 std::lock_guard lock(m);
                                 seen.push_back(timeoutMs);
                                 return HttpResponse{200, "{}", ""};
                               });
  // The null stands for leaving the member out. Absent, 0 and -5 all give the default of 30000 ms,
  // 1500 is kept, and 1e12, which does not fit an int, is cut to the maximum.
  for (const json& t : {json(), json(0), json(-5), json(1500), json(1e12)}) {
    json c = capability("call");
    if (!t.is_null()) c["http"]["timeoutMs"] = t;
    CapabilityPackHost::LoadedPack pack;
    std::vector<CapabilityDef> caps;
    std::string error;
    ASSERT_TRUE(recording.loadPack(writePack("p", packManifest("p", json::array({c}))), &pack, &caps, &error)) << error;
    caps[0].handler(json::object());
  }
  EXPECT_EQ(seen, (std::vector<int>{30000, 30000, 30000, 1500, kMaxPackTimeoutMs}));
}

// The time-out counts from when the caller asked: what it waited for a thread is taken off, and
// a call that waited it all out is answered without a request.
TEST_F(PackFixture, TimeOutCountsFromTheAsk) {
  std::vector<int> seen;
  std::mutex m;
  // Notes the time-out of each request it is asked to make; a call that is refused earlier leaves
  // no entry in the list.
  CapabilityPackHost recording(registry, apps,
                               [&](const std::string&, const std::string&, const std::string&,
                                   const std::map<std::string, std::string>&, int timeoutMs) {
                                 std::lock_guard lock(m);
                                 seen.push_back(timeoutMs);
                                 return HttpResponse{200, "{\"ok\":true}", ""};
                               });
  json c = capability("call");
  c["http"]["timeoutMs"] = 10000;
  CapabilityPackHost::LoadedPack pack;
  std::vector<CapabilityDef> caps;
  std::string error;
  ASSERT_TRUE(recording.loadPack(writePack("p", packManifest("p", json::array({c}))), &pack, &caps, &error)) << error;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::milliseconds waited;
    bool sent;
  };
  // With a time-out of 10000 ms, a wait of 4000 leaves 6000 for the request. A wait of exactly
  // 10000 leaves nothing, so the edge itself already counts as too late.
  for (const Case& k : {Case{std::chrono::milliseconds(4000), true}, Case{std::chrono::milliseconds(10000), false},
                        Case{std::chrono::milliseconds(60000), false}}) {
    SCOPED_TRACE(k.waited.count());
    const std::size_t before = seen.size();
    json r;
    {
      // Tells the handler when the call was asked for. It holds only while this object lives, so
      // the handler has to run inside the block.
      const CallAskedAtScope asked(now - k.waited);
      r = caps[0].handler(json::object());
    }
    if (k.sent) {
      EXPECT_EQ(r, json({{"ok", true}}));
      ASSERT_EQ(seen.size(), before + 1);
      // At most 6000, not exactly: the time that passes between taking "now" and making the
      // request comes off too.
      EXPECT_LE(seen.back(), 6000);
      EXPECT_GT(seen.back(), 0);
    } else {
      EXPECT_EQ(seen.size(), before);
      EXPECT_EQ(r["code"], "CAPABILITY_REQUEST_FAILED") << r;
      EXPECT_NE(r["error"].get<std::string>().find("past its time-out of 10000 ms; the request was not sent"),
                std::string::npos)
          << r;
    }
  }
}

TEST_F(PackInvoke, ConfigSecretsAreSealedOnDiskAndUsedInClear) {
  // Loading the pack is what seals the file: bind() writes the configuration in clear and then
  // loads it, and the stored text is read afterwards.
  auto call = bind({{"url", url("/echo")}, {"headers", {{"Authorization", "Bearer {config:token}"}, {"X-N", "{config:n}"}}}},
                   R"({"token":"s3cr3t","n":3})");
  const std::string stored = test::readFile(apps / "p" / "config.json");
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos) << stored;
  EXPECT_NE(stored.find(kSealedConfigPrefix), std::string::npos);
  const json r = call(json::object());
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer s3cr3t");
  // A number in the configuration can be used in a header just like a text.
  EXPECT_EQ(r["headers"]["X-N"], "3");
  // Loaded again from the sealed form.
  EXPECT_EQ(loadPackConfiguration(apps / "p" / "config.json"), json::parse(R"({"token":"s3cr3t","n":3})"));
  // Reading a file whose values are already sealed must not write it again.
  EXPECT_EQ(test::readFile(apps / "p" / "config.json"), stored);
  // Sealed under another key, the value is dropped, not sent sealed.
  test::TempDir other;
  // Another configuration folder means another key. This stays in force to the end of the test,
  // over the value the fixture set.
  test::ScopedEnv otherKey{"XDG_CONFIG_HOME", (other.path() / "cfg").c_str()};
  // The number is still there because only text values are sealed.
  EXPECT_EQ(loadPackConfiguration(apps / "p" / "config.json"), json::parse(R"({"n":3})"));
}

// The host

TEST_F(PackFixture, ScanLoadsValidPacksAndLogsInvalidOnes) {
  writePack("a-good", packManifest("good", json::array({capability("lookup"), capability("other")})));
  writePack("b-bad", packManifest("bad", json::array({capability("Bad")})));
  json process = packManifest("proc", json::array());
  process["kind"] = "PROCESS_APP";
  writePack("c-proc", process);
  // Valid except for the folder name: a folder ending in ".previous" is passed over, so an older
  // copy cannot publish its capabilities beside the current one.
  writePack("d-old.previous", packManifest("old", json::array({capability("older")})));
  fs::create_directories(apps / ".data" / "x");
  writePack(".data/x", packManifest("hidden", json::array({capability("hidden")})));
  // Counts the packs that were published, not the folders looked at: one out of five.
  EXPECT_EQ(host.scan(), 1);
  EXPECT_EQ(test::namesOfSource(registry, "capability-pack:good"), (std::vector<std::string>{"lookup", "other"}));
  // Both names belong to "good", so nothing from the other four folders has reached the registry.
  EXPECT_EQ(registry.snapshot()->size(), 2u);
  EXPECT_EQ(log.matching("[capability-pack] loaded good 1.2.0 (2 capabilities)").size(), 1u);
  EXPECT_EQ(log.matching("[capability-pack] skipped b-bad: capability name is invalid or reserved: Bad").size(), 1u);
  // An app of another kind is not a fault and gets no log line, unlike the bad pack above.
  EXPECT_EQ(log.matching("c-proc").size(), 0u);
  EXPECT_EQ(host.installedVersion("good"), "1.2.0");
  EXPECT_EQ(host.installedVersion("nope"), "");
  EXPECT_EQ(host.status(), json::parse(R"([{"packageId":"good","displayName":"Pack good","version":"1.2.0",
      "serial":")" + std::string(test::kSerial) + R"(","execution":"declarative","capabilities":2,"running":true}])"));
}

TEST_F(PackFixture, DisabledInvalidOrVanishedPacksLeaveTheRegistry) {
  writePack("a", packManifest("a", json::array({capability("alpha")})));
  writePack("b", packManifest("b", json::array({capability("beta")})));
  EXPECT_EQ(host.scan(), 2);
  // An empty file with this name is enough to switch the pack off; the manifest is still valid.
  writeFile(apps / "a" / ".disabled", "");
  const std::string signature = host.directorySignature();
  EXPECT_EQ(host.scan(), 1);
  EXPECT_EQ(host.directorySignature(), signature);  // the marker is not part of it
  EXPECT_TRUE(test::namesOfSource(registry, "capability-pack:a").empty());
  // A pack that was published and then breaks is withdrawn. Its last good version does not stay
  // on.
  writeRaw("b", "{");
  EXPECT_EQ(host.scan(), 0);
  EXPECT_TRUE(registry.snapshot()->empty());
  fs::remove(apps / "a" / ".disabled");
  fs::remove_all(apps / "b");
  // With the marker removed the pack comes back by itself; the deleted folder simply no longer
  // counts.
  EXPECT_EQ(host.scan(), 1);
  EXPECT_EQ(test::namesOfSource(registry, "capability-pack:a"), std::vector<std::string>{"alpha"});
}

// An apps folder that cannot be read withdraws no pack: the scan answers -1 and the packs
// published stay until it can be read.
TEST_F(PackFixture, AnAppsFolderThatCannotBeReadWithdrawsNothing) {
  writePack("a", packManifest("a", json::array({capability("alpha")})));
  EXPECT_EQ(host.scan(), 1);
  for (const test::SpoiledFolder& c : test::spoiledFolders(apps, tmp.path())) {
    SCOPED_TRACE(c.name);
    c.spoil();
    // Must differ from 0, which would mean that the folder was read and holds no pack.
    EXPECT_EQ(host.scan(), -1);
    EXPECT_EQ(test::namesOfSource(registry, "capability-pack:a"), std::vector<std::string>{"alpha"});
    EXPECT_EQ(host.installedVersion("a"), "1.2.0");
    // The reason is part of the signature, so a folder that becomes unreadable gives a different
    // signature from one that can be read.
    EXPECT_NE(host.directorySignature().find(c.why), std::string::npos) << host.directorySignature();
    c.mend();
    EXPECT_EQ(host.scan(), 1);
  }
  // One line for each way of spoiling the folder; the scans after mending add none.
  EXPECT_EQ(log.matching("[capability-pack] 无法读取已安装应用目录 " + apps.string()).size(),
            test::spoiledFolders(apps, tmp.path()).size());
}

TEST_F(PackFixture, BuiltinNameCannotBeShadowed) {
  test::addBuiltin(registry, "system_info");
  writePack("a", packManifest("a", json::array({capability("lookup"), capability("system_info")})));
  // One reserved name refuses the whole pack, including "lookup", which would have been accepted
  // on its own.
  EXPECT_EQ(host.scan(), 0);
  EXPECT_EQ(registry.snapshot()->size(), 1u);
  EXPECT_EQ(registry.find("system_info")->source, "builtin");
  EXPECT_EQ(log.matching("skipped a: capability name is reserved by a built-in capability: system_info").size(), 1u);
}

// The loop's own tools are not in the registry, yet a pack may not take them either.
TEST_F(PackFixture, LoopToolNamesAreReserved) {
  for (const std::string_view name : kLoopToolNames) {
    SCOPED_TRACE(std::string(name));
    // A new registry, log and host for each name, so that the counts below start from nothing and
    // no earlier name can hide a failure.
    CapabilityRegistry reg;
    test::LogCapture lines;
    writePack("a", packManifest("a", json::array({capability("lookup"), capability(std::string(name))})));
    CapabilityPackHost packs(reg, apps);
    EXPECT_EQ(packs.scan(), 0);
    EXPECT_TRUE(reg.snapshot()->empty());
    EXPECT_EQ(lines.matching("skipped a: capability name is reserved by a built-in capability: " + std::string(name))
                  .size(),
              1u);
  }
}

// Every scan publishes every valid pack again, changed or not: one registry version per pack.
TEST_F(PackFixture, EveryScanPublishesEveryPack) {
  writePack("a", packManifest("a", json::array({capability("alpha")})));
  writePack("b", packManifest("b", json::array({capability("beta")})), R"({"k":1})");
  host.scan();
  // Taken after the first scan, so the numbers below count only what follows: 2 for each scan of
  // the two packs and 1 for each unload.
  const auto version = registry.version();
  host.scan();
  EXPECT_EQ(registry.version(), version + 2);
  writePack("a", packManifest("a", json::array({capability("alpha"), capability("gamma")})));
  host.scan();
  EXPECT_EQ(registry.version(), version + 4);
  // An unload is always a registry call, and the next scan publishes the pack again.
  host.unload("a");
  EXPECT_EQ(registry.version(), version + 5);
  EXPECT_EQ(host.installedVersion("a"), "");
  // Unloading a pack that is not there raises the version too, so the version alone does not prove
  // that the capabilities changed.
  host.unload("never-loaded");
  EXPECT_EQ(registry.version(), version + 6);
  host.scan();
  EXPECT_EQ(test::namesOfSource(registry, "capability-pack:a"), (std::vector<std::string>{"alpha", "gamma"}));
}

TEST_F(PackFixture, SignatureListsFolderSizeAndTime) {
  EXPECT_EQ(host.directorySignature(), "");
  // 120 spaces are not a manifest, yet the folder is listed: the signature goes by size and time,
  // not by whether the content is valid.
  writeRaw("mypack", std::string(120, ' '));
  // Sets the time to 5 ticks of the file clock, which makes the last number in the signature
  // predictable.
  fs::last_write_time(apps / "mypack" / "plugin.manifest.json", fs::file_time_type(fs::file_time_type::duration(5)));
  // A folder without a manifest adds nothing to the signature.
  fs::create_directories(apps / "empty");
  EXPECT_EQ(host.directorySignature(), "mypack:120:5|");
}

TEST_F(PackFixture, WatcherSeesAChangeWithinOnePollAndStopsPromptly) {
  // Looks at the folder every 20 ms, so the waits below end quickly.
  CapabilityPackHost watched(registry, apps, {}, CapabilityPackOptions{{std::chrono::milliseconds(20)}});
  watched.scan();
  watched.startWatching();
  // Starting twice, like stopping twice further down, has to be harmless.
  watched.startWatching();
  writePack("a", packManifest("a", json::array({capability("alpha")})));
  EXPECT_TRUE(test::waitUntil([&] { return watched.installedVersion("a") == "1.2.0"; }));
  // The version changes as well as the list, because installedVersion() is how the test notices
  // that the new manifest has been loaded.
  json next = packManifest("a", json::array({capability("alpha"), capability("beta")}));
  next["version"] = "1.3.0";
  writePack("a", next);
  EXPECT_TRUE(test::waitUntil([&] { return watched.installedVersion("a") == "1.3.0"; }));
  EXPECT_EQ(test::namesOfSource(registry, "capability-pack:a").size(), 2u);
  watched.stop();
  watched.stop();

  CapabilityPackHost slow(registry, apps, {}, CapabilityPackOptions{{std::chrono::minutes(10)}});
  slow.startWatching();
  const auto start = std::chrono::steady_clock::now();
  slow.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));  // a poll waited out would be 10
}

}  // namespace
}  // namespace qm
