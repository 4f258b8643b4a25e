#include <gtest/gtest.h>

#include <string>

#include "market_fixture.h"

namespace qm::test {
namespace {

using json = nlohmann::json;
using Host = MarketPeer::Host;

const std::string kCatalogSha(64, 'a');

json v2Entry(json extra = json::object()) {
  json e{{"id", "app.one"},
         {"version", "1.0"},
         {"kind", "PROCESS_APP"},
         {"serial", serialOf('1')},
         {"artifact", {{"file", "app-one.zip"}, {"size", 100}, {"sha256", kCatalogSha}}}};
  e.update(extra);
  return e;
}

json v1Entry(json extra = json::object()) {
  json e{{"id", "old.one"},
         {"version", "1"},
         {"kind", "PROCESS_APP"},
         {"artifact", {{"file", "old-one.zip"}, {"size", 5}, {"sha256", kCatalogSha}}}};
  e.update(extra);
  return e;
}

// "ok" or the message of what the parser threw.
std::string parseV2(const json& entries) {
  try {
    LocalMarket::parseCatalogV2(MarketPeer::document("quenmark.market/v2", entries));
    return "ok";
  } catch (const json::type_error&) {
    return "type error";
  } catch (const std::exception& e) {
    return e.what();
  }
}

json artifactWith(const char* key, json value) {
  json a{{"file", "app-one.zip"}, {"size", 100}, {"sha256", kCatalogSha}};
  if (value.is_discarded())
    a.erase(key);
  else
    a[key] = std::move(value);
  return json{{"artifact", a}};
}

TEST(MarketCatalog, EntryValidationTable) {
  const char* invalid = "在线应用目录包含无效条目";
  const json absent = json::value_t::discarded;
  const struct {
    json entries;
    std::string want;
  } cases[] = {
      {json::array({v2Entry()}), "ok"},
      {json::array(), "ok"},
      {json::array({v2Entry(), v2Entry()}), invalid},
      {json::array({v2Entry({{"id", "bad id"}})}), invalid},
      {json::array({v2Entry({{"version", std::string(64, 'v')}})}), "ok"},
      {json::array({v2Entry({{"version", std::string(65, 'v')}})}), invalid},
      {json::array({v2Entry({{"version", ""}})}), invalid},
      {json::array({v2Entry(artifactWith("sha256", std::string(64, 'A')))}), "ok"},
      {json::array({v2Entry(artifactWith("sha256", std::string(63, 'a')))}), invalid},
      {json::array({v2Entry(artifactWith("sha256", std::string(65, 'a')))}), invalid},
      {json::array({v2Entry(artifactWith("sha256", std::string(63, 'a') + "g"))}), invalid},
      {json::array({v2Entry(artifactWith("size", 268435456))}), "ok"},
      {json::array({v2Entry(artifactWith("size", 268435457))}), invalid},
      {json::array({v2Entry(artifactWith("size", 0))}), invalid},
      {json::array({v2Entry(artifactWith("size", -5))}), invalid},
      {json::array({v2Entry(artifactWith("size", absent))}), invalid},
      {json::array({v2Entry(artifactWith("size", 1e300))}), invalid},
      {json::array({v2Entry(artifactWith("size", "100"))}), "type error"},
      {json::array({v2Entry(artifactWith("file", "APP.ZIP"))}), invalid},
      {json::array({v2Entry(artifactWith("file", "a b.zip"))}), invalid},
      {json::array({v2Entry(artifactWith("file", "../x.zip"))}), invalid},
      {json::array({v2Entry(artifactWith("file", std::string(177, 'f') + ".zip"))}), invalid},
      {json::array({v2Entry(artifactWith("file", std::string(176, 'f') + ".zip"))}), "ok"},
      {json::array({v2Entry(artifactWith("file", ".zip"))}), "ok"},
      {json::array({v2Entry({{"artifact", "x"}})}), "type error"},
      {json::array({"not an object"}), "type error"},
      {json::array({v2Entry({{"dependencies", json::array({"a", 3})}})}), "在线应用目录包含无效依赖"},
      {json::array({v2Entry({{"dependencies", 3}})}), "在线应用目录包含无效依赖"},
      {json::array({v2Entry({{"official", "yes"}})}), "type error"},
      {json::array({v2Entry({{"capabilityCount", "3"}})}), "type error"},
      {json::array({v2Entry({{"kind", "GAME_ADAPTER"}})}), invalid},
      {json::array({v2Entry({{"kind", "process_app"}})}), invalid},
      {json::array({v2Entry({{"serial", std::string(35, 's')}})}), "在线应用目录条目缺少 serial"},
      {json::array({v2Entry({{"kind", "EXTENSION"}, {"extends", "host"}, {"extensionPoint", "p"}})}), "ok"},
      {json::array({v2Entry({{"kind", "EXTENSION"}, {"extends", "host"}, {"extensionPoint", std::string(129, 'p')}})}),
       "在线应用目录包含无效扩展条目"},
      {json::array({v2Entry({{"kind", "EXTENSION"}, {"extensionPoint", "p"}})}), "在线应用目录包含无效扩展条目"},
      {json::array({v2Entry({{"kind", "CAPABILITY_PACK"}, {"execution", "hosted"}})}), "托管能力插件缺少运行时宿主"},
      {json::array({v2Entry({{"kind", "CAPABILITY_PACK"}, {"execution", "remote"}})}),
       "在线应用目录包含无效能力插件条目"},
      {json::array({v2Entry({{"kind", "CAPABILITY_PACK"}, {"execution", "declarative"}})}), "ok"},
  };
  // The fixed texts lead; which check refused the entry follows.
  for (const auto& c : cases) EXPECT_EQ(parseV2(c.entries).rfind(c.want, 0), 0u) << parseV2(c.entries) << " for " << c.entries.dump();
  EXPECT_EQ(parseV2(json::array({v2Entry(), v2Entry()})), "在线应用目录包含无效条目：应用 id 重复 app.one");
  EXPECT_EQ(parseV2(json::array({v2Entry(artifactWith("file", "../x.zip"))})),
            "在线应用目录包含无效条目：应用 app.one 的文件名无效 ../x.zip");

  auto doc = [](const char* schema, json apps) { return json{{"schemaVersion", schema}, {"apps", std::move(apps)}}; };
  EXPECT_THROW(LocalMarket::parseCatalogV2(json::array()), json::type_error);
  for (const json& bad : {doc("quenmark.market/v1", json::array()), doc("quenmark.market/v2", json::object()),
                          json{{"schemaVersion", "quenmark.market/v2"}}}) {
    try {
      LocalMarket::parseCatalogV2(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "在线应用目录版本不受支持");
    }
  }
  // A v1 entry needs no serial; its kinds are the two of v1 only.
  EXPECT_NO_THROW(LocalMarket::parseCatalogV1(doc("quenmark.market/v1", json::array({v1Entry()}))));
  EXPECT_THROW(LocalMarket::parseCatalogV1(doc("quenmark.market/v1", json::array({v1Entry({{"kind", "EXTENSION"}})}))),
               std::runtime_error);
}

TEST(MarketCatalog, EntryMembersAndDefaults) {
  const json entries = json::array(
      {v2Entry({{"dependencies", nullptr}, {"permissions", json::array({"net", 4, "fs"})}, {"capabilityCount", 3.9}}),
       v2Entry({{"id", "two"},
                {"displayName", "Two"},
                {"dependencies", "app.one"},
                {"permissions", 7},
                {"capabilityCount", true},
                {"kind", "CAPABILITY_PACK"},
                {"execution", "hosted"},
                {"extends", "rt"},
                {"extensionPoint", "ignored"}}),
       v2Entry({{"id", "three"}, {"kind", "CAPABILITY_PACK"}, {"execution", "declarative"}, {"extends", "rt"}})});
  const auto c = LocalMarket::parseCatalogV2(MarketPeer::document("quenmark.market/v2", entries));
  ASSERT_EQ(c.apps.size(), 3u);
  const auto& one = c.apps[0];
  EXPECT_EQ(one.displayName, "app.one");
  EXPECT_TRUE(one.dependencies.empty());
  EXPECT_EQ(one.permissions, (std::vector<std::string>{"net", "fs"}));
  EXPECT_EQ(one.capabilityCount, 3);
  EXPECT_EQ(one.category, "other");
  EXPECT_FALSE(one.official);
  const auto& two = c.apps[1];
  EXPECT_EQ(two.dependencies, (std::vector<std::string>{"app.one"}));
  EXPECT_TRUE(two.permissions.empty());
  EXPECT_EQ(two.capabilityCount, 1);
  EXPECT_EQ(two.metadata.hostId, "rt");
  EXPECT_EQ(two.metadata.extensionPoint, "capability-pack/v1");
  EXPECT_EQ(two.metadata.execution, "hosted");
  EXPECT_EQ(c.apps[2].metadata.hostId, "");
  EXPECT_EQ(c.apps[2].metadata.extensionPoint, "");

  const auto v1 = LocalMarket::parseCatalogV1(MarketPeer::document(
      "quenmark.market/v1", json::array({v1Entry({{"kind", "GAME_ADAPTER"}, {"category", "x"}, {"serial", "s"}})})));
  EXPECT_EQ(v1.apps[0].metadata.hostId, "com.quenmark.game-host");
  EXPECT_EQ(v1.apps[0].category, "game");
  EXPECT_EQ(v1.apps[0].metadata.serial, "");
  EXPECT_EQ(v1.apps[0].capabilityCount, -1);
}

TEST(MarketCatalog, ViewShowsWhatTheUserSees) {
  const json entries = json::array(
      {v2Entry({{"execution", "native"}, {"capabilityCount", 0}, {"official", true}}),
       v2Entry({{"id", "ext"}, {"kind", "EXTENSION"}, {"extends", "host"}, {"extensionPoint", "p"}, {"capabilityCount", -4}}),
       v2Entry({{"id", "pack"}, {"kind", "CAPABILITY_PACK"}, {"execution", "hosted"}, {"extends", "rt"}})});
  const json view =
      LocalMarket::catalogView(LocalMarket::parseCatalogV2(MarketPeer::document("quenmark.market/v2", entries)));
  EXPECT_EQ(view["schemaVersion"], "quenmark.market/v2");
  EXPECT_EQ(view["catalogVersion"], "7");
  const json& one = view["apps"][0];
  EXPECT_EQ(one["execution"], "native");
  EXPECT_EQ(one["capabilityCount"], 0);
  EXPECT_EQ(one["official"], true);
  EXPECT_TRUE(one["size"].is_number_integer());
  EXPECT_EQ(one["size"], 100);
  EXPECT_FALSE(one.contains("extends"));
  EXPECT_FALSE(one.contains("sha256"));
  EXPECT_FALSE(one.contains("artifactFile"));
  EXPECT_EQ(one.size(), 16u);
  const json& ext = view["apps"][1];
  EXPECT_EQ(ext["extends"], "host");
  EXPECT_EQ(ext["extensionPoint"], "p");
  EXPECT_FALSE(ext.contains("capabilityCount"));
  const json& pack = view["apps"][2];
  EXPECT_EQ(pack["execution"], "hosted");
  EXPECT_FALSE(pack.contains("extends"));

  const json empty = LocalMarket::catalogView(LocalMarket::Catalog{});
  EXPECT_EQ(empty["apps"], json::array());
  EXPECT_EQ(empty.size(), 6u);
}

class MarketEndpoints : public MarketFixture {
 protected:
  std::string v2Doc() { return MarketPeer::document("quenmark.market/v2", json::array({v2Entry()})).dump(); }
  std::string v1Doc() { return MarketPeer::document("quenmark.market/v1", json::array({v1Entry()})).dump(); }
  std::string failure() {
    try {
      market->fetchCatalog();
      return "no failure";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(MarketEndpoints, AV1DocumentAtTheV2AddressIsSkipped) {
  peer.setV2(Host::Market, {200, v1Doc()});
  peer.setV2(Host::Gateway, {500, "down"});
  peer.setV1({200, v1Doc()});
  const auto c = market->fetchCatalog();
  EXPECT_EQ(c.schemaVersion, "quenmark.market/v1");
  EXPECT_EQ(c.source, "https://gateway.quenmark.com/downloads/market/catalog.json");
  EXPECT_EQ(c.artifactBaseUrl, "https://gateway.quenmark.com/downloads/market/");
  EXPECT_EQ(peer.hits(), (std::vector<std::string>{"market /downloads/market/catalog-v2.json",
                                                   "gateway /downloads/market/catalog-v2.json",
                                                   "gateway /downloads/market/catalog.json"}));
}

TEST_F(MarketEndpoints, TheGatewayHostsV2NamesItself) {
  peer.setV2(Host::Market, {200, "{not json", 50});
  peer.setV2(Host::Gateway, {200, v2Doc()});
  const auto c = market->fetchCatalog();
  EXPECT_EQ(c.schemaVersion, "quenmark.market/v2");
  EXPECT_EQ(c.source, "https://gateway.quenmark.com/downloads/market/catalog-v2.json");
  EXPECT_EQ(c.artifactBaseUrl, "https://gateway.quenmark.com/downloads/market/");
  EXPECT_EQ(peer.hits().size(), 2u);

  peer.setV2(Host::Market, {200, v2Doc()});
  EXPECT_EQ(market->fetchCatalog().source, "https://download.quenmark.com/downloads/market/catalog-v2.json");
  const json view = market->catalog();
  EXPECT_EQ(view["artifactBaseUrl"], "https://download.quenmark.com/downloads/market/");
}

TEST_F(MarketEndpoints, TheV1EndpointsFailureReachesTheCaller) {
  EXPECT_EQ(failure(), "无法读取在线应用目录 (HTTP 404)");
  peer.setV1({200, "{not json"});
  EXPECT_EQ(failure(), "在线应用目录不是有效的 JSON");
  peer.setV1({200, MarketPeer::document("quenmark.market/v1", json::array({v1Entry(), v1Entry()})).dump()});
  EXPECT_EQ(failure(), "在线应用目录包含无效条目：应用 id 重复 old.one");
  peer.setV1({200, "", 0, true});
  EXPECT_EQ(failure().rfind("无法读取在线应用目录: ", 0), 0u) << failure();
}

// A v2 document that was read and refused is what the caller hears when the v1 endpoint has
// nothing either, not the v1 endpoint's 404.
TEST_F(MarketEndpoints, ARefusedV2CatalogueIsTheReasonGiven) {
  const std::string v2Url = "https://download.quenmark.com/downloads/market/catalog-v2.json";
  peer.setV2(Host::Market, {200, "{not json"});
  EXPECT_EQ(failure(), "在线应用目录不是有效的 JSON（" + v2Url + "）");
  peer.setV2(Host::Market, {200, MarketPeer::document("quenmark.market/v2", json::array({v2Entry(), v2Entry()})).dump()});
  EXPECT_EQ(failure(), "在线应用目录包含无效条目：应用 id 重复 app.one（" + v2Url + "）");
  json bad = v2Entry(artifactWith("file", "A B.zip"));
  peer.setV2(Host::Market, {200, MarketPeer::document("quenmark.market/v2", json::array({bad})).dump()});
  EXPECT_EQ(failure(), "在线应用目录包含无效条目：应用 app.one 的文件名无效 A B.zip（" + v2Url + "）");
  // One past its cap is too large, not the v1 endpoint's 404.
  peer.setV2(Host::Market, {200, std::string(static_cast<std::size_t>(kMaxCatalogBytes) + 1, ' ')});
  EXPECT_EQ(failure(), "在线应用目录过大（超过 16777216 字节）（" + v2Url + "）");
}

// An error page longer than a catalogue may be is said by its status, at either endpoint.
TEST_F(MarketEndpoints, AnErrorPagePastTheCapIsItsStatus) {
  const std::string page(static_cast<std::size_t>(kMaxCatalogBytes) + 1, 'e');
  peer.setV2(Host::Market, {404, page});
  EXPECT_EQ(failure(), "无法读取在线应用目录 (HTTP 404)");
  peer.setV1({503, page});
  EXPECT_EQ(failure(), "无法读取在线应用目录 (HTTP 503)");
}

}  // namespace
}  // namespace qm::test
