#include "foundation/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/secret.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

class CredentialTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "cfg").c_str()};
  CredentialStore store{dir.path() / "data"};
  std::filesystem::path file = dir.path() / "data" / "vodevuva-credential";
};

TEST(Base64, EncodeAndLenientDecode) {
  const std::vector<std::uint8_t> bytes = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(base64Encode({}), "");
  EXPECT_EQ(base64Encode({'f'}), "Zg==");
  EXPECT_EQ(base64Encode({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64Encode(bytes), "Zm9vYmFy");
  EXPECT_EQ(base64Encode({0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64DecodeLenient("Zm9v\r\nYm Fy=="), bytes);
  EXPECT_EQ(base64DecodeLenient("Zm=9vYmFy"), bytes);  // "=" is skipped wherever it stands
  EXPECT_FALSE(base64DecodeLenient("Zm9v\tYmFy"));
  EXPECT_FALSE(base64DecodeLenient("-_8"));
  EXPECT_FALSE(base64DecodeLenient("Zm9v\xC3\xA9"));
}

TEST_F(CredentialTest, StoresTheTrimmedTokenSealed) {
  ASSERT_TRUE(store.save("  tok-123\t\n", nullptr));
  const std::string text = test::readFile(file);
  EXPECT_EQ(text.find("tok-123"), std::string::npos) << "token must not be stored in clear";
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(test::fileMode(file), 0600u);
  EXPECT_EQ(store.load(), "tok-123");

  // Line breaks and a line end in the Base64 text do no harm.
  std::string wrapped = text.substr(0, 10) + "\r\n" + text.substr(10) + "\n";
  test::writeFile(file, wrapped);
  EXPECT_EQ(store.load(), "tok-123");
}

TEST_F(CredentialTest, EmptyTokenDeletes) {
  ASSERT_TRUE(store.save(" \t", nullptr));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(store.save("t", nullptr));
  ASSERT_TRUE(store.save("", nullptr));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store.load());
}

TEST_F(CredentialTest, UnreadableTextGivesNoToken) {
  ASSERT_TRUE(store.save("tok", nullptr));
  const std::string good = test::readFile(file);
  const std::string variants[] = {
      "",
      "  \n",
      good.substr(0, 4) + "\t" + good.substr(4),
      std::string(good).replace(0, 1, "-"),
      "AAAA",
  };
  for (const auto& v : variants) {
    test::writeFile(file, v);
    EXPECT_FALSE(store.load()) << v;
  }
}

TEST_F(CredentialTest, AnotherKeyFileCannotOpenIt) {
  ASSERT_TRUE(store.save("tok", nullptr));
  test::TempDir other;
  test::ScopedEnv otherKey("XDG_CONFIG_HOME", (other.path() / "cfg").c_str());
  EXPECT_FALSE(store.load());
}

TEST_F(CredentialTest, SaveFailures) {
  std::string error = "untouched";
  ASSERT_TRUE(store.save("tok", &error));
  EXPECT_EQ(error, "untouched");

  ::chmod(secret::keyFilePath().c_str(), 0644);
  EXPECT_FALSE(store.save("new", &error));
  EXPECT_EQ(error, "credential protect failed: key file is readable or writable by others: " +
                       secret::keyFilePath().string());
  ::chmod(secret::keyFilePath().c_str(), 0600);
  EXPECT_EQ(store.load(), "tok");

  test::writeFile(dir / "notadir", "");
  CredentialStore blocked(dir / "notadir");
  EXPECT_FALSE(blocked.save("tok", &error));
  EXPECT_EQ(error, "unable to write " + (dir / "notadir" / "vodevuva-credential").string() +
                       ": it cannot be read (Not a directory)");
}

}  // namespace
}  // namespace qm
