#include "platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home.path() / "cfg").c_str()};
};

TEST_F(SecretTest, RoundTripAndKeyFileIsPrivate) {
  auto blob = secret::protect("token-\xE4\xB8\xAD");
  ASSERT_TRUE(blob);
  EXPECT_EQ(secret::keyFilePath(), home.path() / "cfg" / "qm-vodevuva" / "secret.key");
  EXPECT_EQ(test::fileMode(secret::keyFilePath()), 0600u);
  EXPECT_EQ(test::fileMode(secret::keyFilePath().parent_path()), 0700u);
  EXPECT_EQ(secret::unprotect(*blob), "token-\xE4\xB8\xAD");
  // Fresh nonce every time: equal secrets do not give equal blobs.
  EXPECT_NE(*secret::protect("same"), *secret::protect("same"));
}

TEST_F(SecretTest, DamagedOrForeignBlobsOpenToNothing) {
  auto blob = *secret::protect("secret");
  EXPECT_FALSE(secret::unprotect({}));
  EXPECT_FALSE(secret::unprotect({1, 2, 3}));
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(secret::unprotect(bad)) << "flipped byte " << i;
  }
  auto cut = blob;
  cut.pop_back();
  EXPECT_FALSE(secret::unprotect(cut));

  test::TempDir other;
  test::ScopedEnv otherKey("XDG_CONFIG_HOME", (other.path() / "cfg").c_str());
  ASSERT_TRUE(secret::protect("make the other key"));
  std::string why;
  EXPECT_FALSE(secret::unprotect(blob, &why));
  EXPECT_FALSE(why.empty());
}

TEST_F(SecretTest, RefusesAnUnsafeKeyFile) {
  auto blob = *secret::protect("x");
  const auto key = secret::keyFilePath();
  ::chmod(key.c_str(), 0640);
  std::string why;
  EXPECT_FALSE(secret::unprotect(blob, &why));
  EXPECT_NE(why.find("readable"), std::string::npos) << why;
  EXPECT_FALSE(secret::protect("y"));
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(secret::unprotect(blob), "x");

  // A key file of the wrong size is not used, nor replaced.
  test::writeFile(key, "short");
  ::chmod(key.c_str(), 0600);
  EXPECT_FALSE(secret::protect("z"));
  EXPECT_EQ(test::readFile(key), "short");
}

TEST_F(SecretTest, RefusesAKeyFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  auto blob = *secret::protect("x");
  ASSERT_EQ(::chown(secret::keyFilePath().c_str(), 12345, 12345), 0);
  std::string why;
  EXPECT_FALSE(secret::unprotect(blob, &why));
  EXPECT_NE(why.find("another user"), std::string::npos) << why;
}

TEST_F(SecretTest, NoKeyFileMeansNothingToOpen) {
  std::vector<std::uint8_t> blob(40, 1);
  blob[0] = 1;
  EXPECT_FALSE(secret::unprotect(blob));
  EXPECT_FALSE(std::filesystem::exists(secret::keyFilePath())) << "opening must not create a key";
}

}  // namespace
}  // namespace qm
