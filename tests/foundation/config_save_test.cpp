#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/config.h"
#include "foundation/state_file.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// A save that cannot write the settings file keeps the token that goes with the stored
// gateway URL: one that became a folder is refused before the token is written.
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
  // Looked at before anything is written: the file and why.
  EXPECT_EQ(error, stateFileRefusal(dir / "data" / "vodevuva.properties", "it is a folder"));
  EXPECT_EQ(CredentialStore(dir / "data").load().value_or(""), "old-token");
}

}  // namespace
}  // namespace qm
