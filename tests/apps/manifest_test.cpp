#include <gtest/gtest.h>

#include "apps/archive_inspection.h"
#include "apps/manifest.h"

namespace qm {
namespace {

using json = nlohmann::json;

const std::string kManifestSerial = "0123abcd-4567-89ef-ABCD-0123456789ab";

struct ManifestCase {
  const char* what;
  json manifest;
  bool ok;
  std::string error;
  AppInstallMetadata expected;
};

TEST(Manifest, PlatformReaderTable) {
  const json v2 = {{"schemaVersion", "quenmark.app/v2"}, {"packageId", "a.b"}, {"version", "1"}, {"serial", kManifestSerial}};
  auto with = [&](json extra) {
    json m = v2;
    m.update(extra);
    return m;
  };
  const std::vector<ManifestCase> cases = {
      {"v1 ignores kind and serial", {{"schemaVersion", "quenmark.app/v1"}, {"packageId", "p"}, {"version", "2"},
                                      {"kind", "EXTENSION"}, {"serial", 5}},
       true, "", {"p", "2", AppPackageKind::PROCESS_APP, "", "", "", ""}},
      {"v1 without packageId", {{"schemaVersion", "quenmark.app/v1"}}, true, "", {}},
      {"no schema", {{"packageId", "p"}}, false, "Unsupported application manifest version", {}},
      {"schema in other case", {{"schemaVersion", "Quenmark.app/v2"}}, false, "Unsupported application manifest version", {}},
      {"schema with a blank", {{"schemaVersion", " quenmark.app/v2"}}, false, "Unsupported application manifest version", {}},
      {"v2 without kind", v2, false, "Unsupported application package kind", {}},
      {"v2 game adapter", with({{"kind", "GAME_ADAPTER"}}), false, "Unsupported application package kind", {}},
      {"v2 lower-case kind", with({{"kind", "process_app"}}), false, "Unsupported application package kind", {}},
      {"v2 process app", with({{"kind", "PROCESS_APP"}}), true, "",
       {"a.b", "1", AppPackageKind::PROCESS_APP, kManifestSerial, "", "", ""}},
      {"serial without dashes", with({{"kind", "PROCESS_APP"}, {"serial", "0123abcd456789efABCD0123456789ab"}}), false,
       "Application manifest is missing a valid serial", {}},
      {"serial in braces", with({{"kind", "PROCESS_APP"}, {"serial", "{" + kManifestSerial + "}"}}), false,
       "Application manifest is missing a valid serial", {}},
      {"serial absent", with({{"kind", "PROCESS_APP"}, {"serial", ""}}), false,
       "Application manifest is missing a valid serial", {}},
      {"extension", with({{"kind", "EXTENSION"}, {"extends", "com.quenmark.game-host"}, {"extensionPoint", "a/b c"}}),
       true, "", {"a.b", "1", AppPackageKind::EXTENSION, kManifestSerial, "", "com.quenmark.game-host", "a/b c"}},
      {"extension point of 129 bytes",
       with({{"kind", "EXTENSION"}, {"extends", "h"}, {"extensionPoint", std::string(129, 'x')}}), false,
       "Extension manifest does not name a host extension point", {}},
      {"extension with a bad host", with({{"kind", "EXTENSION"}, {"extends", "h/x"}, {"extensionPoint", "p"}}), false,
       "Extension manifest does not name a host extension point", {}},
      {"hosted pack", with({{"kind", "CAPABILITY_PACK"}, {"execution", "hosted"}, {"host", "rt"}, {"extensionPoint", "x"}}),
       true, "", {"a.b", "1", AppPackageKind::CAPABILITY_PACK, kManifestSerial, "hosted", "rt", "capability-pack/v1"}},
      {"hosted pack without host", with({{"kind", "CAPABILITY_PACK"}, {"execution", "hosted"}}), false,
       "Hosted capability pack does not name a runtime host", {}},
      {"declarative pack keeps no host", with({{"kind", "CAPABILITY_PACK"}, {"execution", "declarative"}, {"host", "rt"}}),
       true, "", {"a.b", "1", AppPackageKind::CAPABILITY_PACK, kManifestSerial, "declarative", "", ""}},
      {"pack of unknown execution", with({{"kind", "CAPABILITY_PACK"}, {"execution", "remote"}}), false,
       "Unsupported capability pack execution mode", {}},
      {"display name of any type", with({{"kind", "PROCESS_APP"}, {"displayName", 3}}), true, "",
       {"a.b", "1", AppPackageKind::PROCESS_APP, kManifestSerial, "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppInstallMetadata m;
    std::string error;
    EXPECT_EQ(parsePlatformManifest(c.manifest, &m, &error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(m.appId, c.expected.appId);
      EXPECT_EQ(m.version, c.expected.version);
      EXPECT_EQ(m.kind, c.expected.kind);
      EXPECT_EQ(m.serial, c.expected.serial);
      EXPECT_EQ(m.execution, c.expected.execution);
      EXPECT_EQ(m.hostId, c.expected.hostId);
      EXPECT_EQ(m.extensionPoint, c.expected.extensionPoint);
    }
  }
}

TEST(Manifest, WrongTypesRaiseTheTypeError) {
  AppInstallMetadata m;
  std::string error;
  for (const json& bad : {json::array(), json("x"), json{{"schemaVersion", 2}},
                          json{{"schemaVersion", "quenmark.app/v2"}, {"kind", "EXTENSION"}, {"packageId", "a"},
                               {"serial", kManifestSerial}, {"extends", json::object()}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(parsePlatformManifest(bad, &m, &error), json::type_error);
  }
  EXPECT_THROW(parseLegacyAdapterManifest(json::array(), &m), json::type_error);
  EXPECT_THROW(parseLegacyAdapterManifest(json{{"adapterId", 1}}, &m), json::type_error);
  AppInstallMetadata legacy;
  EXPECT_TRUE(parseLegacyAdapterManifest(json::object(), &legacy));
  EXPECT_EQ(legacy.kind, AppPackageKind::GAME_ADAPTER);
  EXPECT_EQ(legacy.hostId, "com.quenmark.game-host");
  EXPECT_EQ(legacy.appId, "");
}

TEST(Manifest, KindNames) {
  EXPECT_STREQ(toString(AppPackageKind::EXTENSION), "EXTENSION");
  EXPECT_STREQ(toString(static_cast<AppPackageKind>(7)), "PROCESS_APP");
  EXPECT_EQ(parseAppPackageKind("CAPABILITY_PACK"), AppPackageKind::CAPABILITY_PACK);
  EXPECT_EQ(parseAppPackageKind("Capability_Pack"), std::nullopt);
  EXPECT_EQ(parseAppPackageKind(""), std::nullopt);
}

TEST(Manifest, IdentifierTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true}, {"com.quenmark.game-host", true}, {std::string(128, 'x'), true}, {"A_b-9.z", true},
      {"", false}, {std::string(129, 'x'), false}, {"a b", false}, {"a/b", false}, {"a\\b", false},
      {"caf\xc3\xa9", false}, {"..", true}, {".", true},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(validIdentifier(id), ok) << id;
  // Ids that would name the apps folder itself, its parent or one of the installer's own folders
  // never become folder names.
  const std::vector<std::pair<std::string, bool>> folders = {
      {".", false},          {"..", false},           {".data", false},          {"good.app.previous", false},
      {".previous", false},  {"x.rollback-tmp", false}, {"a/b", false},          {"...", true},
      {".hidden", true},     {".data2", true},        {"x.previous.1", true},    {"previous", true},
      {"x.rollback-tmp2", true}, {"data", true},
  };
  for (const auto& [id, ok] : folders) EXPECT_EQ(validAppFolderName(id), ok) << id;
}

TEST(Manifest, InstallPathTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{extensionId}", true}, {"extensions/{extensionId}", true}, {"ext/", true}, {"a/b/c", true},
      {"", false}, {"/abs", false}, {"\\abs", false}, {"c:x", false}, {"a//b", false}, {"a/./b", false},
      {"a/../b", false}, {"..", false}, {"a\\b", false}, {std::string(257, 'x'), false}, {std::string(256, 'x'), true},
      {"ext//", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(validRelativeInstallPath(path), ok) << path;
}

TEST(Manifest, ContainedByTable) {
  struct Case {
    const char* candidate;
    const char* root;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{
           {"/r/a", "/r", true},
           {"/r", "/r", false},
           {"/r/../rx", "/r", false},
           {"/r/a/../b", "/r", true},
           {"/r/a/..", "/r", false},
           {"/r/.", "/r", false},
           {"/r/", "/r", false},
           {"/rx/a", "/r", false},
           {"/r/a/b", "/r/", true},
           {"/R/a", "/r", false},
       })
    EXPECT_EQ(apps::containedBy(c.candidate, c.root), c.inside) << c.candidate << " in " << c.root;
}

TEST(Manifest, OwningPackage) {
  EXPECT_EQ(owningPackageId({"x", "1", AppPackageKind::GAME_ADAPTER, "", "", "", ""}), "com.quenmark.game-host");
  EXPECT_EQ(owningPackageId({"x", "1", AppPackageKind::EXTENSION, "", "", "host", "p"}), "host");
  EXPECT_EQ(owningPackageId({"x", "1", AppPackageKind::CAPABILITY_PACK, "", "hosted", "host", ""}), "x");
}

}  // namespace
}  // namespace qm
