#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/config.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// A save that cannot write the settings file keeps the token that goes with the stored
// gateway URL.
TEST(ConfigSave, FailedSettingsWriteKeepsThePreviousToken) {
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "cfg").c_str()};
  ConfigStore store(dir / "data");
  Settings s;
  s.gatewayUrl = "https://old.example/gateway";
  s.vodevuvaToken = "old-token";
  std::string error;
  ASSERT_TRUE(store.save(s, &error)) << error;

  std::filesystem::remove(dir / "data" / "vodevuva.properties");
  std::filesystem::create_directories(dir / "data" / "vodevuva.properties" / "x");
  s.gatewayUrl = "https://new.example/gateway";
  s.vodevuvaToken = "new-token";
  EXPECT_FALSE(store.save(s, &error));
  // The file and the system's reason.
  EXPECT_EQ(error, "unable to write " + (dir / "data" / "vodevuva.properties").string() + ": cannot replace " +
                       (dir / "data" / "vodevuva.properties").string() + ": Is a directory");
  EXPECT_EQ(CredentialStore(dir / "data").load().value_or(""), "old-token");
}

}  // namespace
}  // namespace qm
