/*
 * Checks the SHA-256 code against known digests, its portable and accelerated block functions
 * against each other, and file hashing against the sha256sum tool. Random data comes from fixed
 * seeds, so a failure can be repeated.
 */
#include "foundation/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "support/temp_dir.h"

namespace qm {
namespace {

std::string hashOf(const std::string& s) {
  Sha256 h;
  h.update(s);
  return h.finishHex();
}

// Other tests use the first two table entries by index, as the digests of the empty text and of
// "abc", so these must keep their places.
struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples and boundary lengths around the padding block.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Padding needs one marker byte and eight length bytes: 55 + 9 = 64 still fits one block, while 56
// bytes spill into a second.
TEST(Sha256, StandardVectors) {
  for (const auto& v : kVectors) EXPECT_EQ(hashOf(v.message), v.digest) << "length " << v.message.size();
}

TEST(Sha256, BothCompressionPathsAgree) {
  // Without the processor's SHA instructions the accelerated function cannot run, so the
  // comparison is skipped.
  if (!detail::sha256AcceleratedAvailable()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 rng(7);
  for (std::size_t blocks : {1u, 2u, 3u, 17u, 256u}) {
    std::vector<unsigned char> data(blocks * 64);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Both functions update the state in place, so each gets its own copy of the same arbitrary
    // starting state.
    std::uint32_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    std::memcpy(b, a, sizeof a);
    detail::sha256BlocksPortable(a, data.data(), blocks);
    detail::sha256BlocksAccelerated(b, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << blocks << " blocks";
  }
}

// An empty piece may come without memory behind it (an empty vector or string_view).
TEST(Sha256, EmptyUpdateWithoutMemoryChangesNothing) {
  Sha256 h;
  h.update("ab", 2);
  // Two bytes are already buffered at this point, and the empty updates must neither lose them nor
  // read through the null pointer.
  h.update(nullptr, 0);
  h.update(std::string_view());
  h.update("c", 1);
  EXPECT_EQ(h.finishHex(), kVectors[1].digest);
}

TEST(Sha256, AnySplitOfUpdatesGivesTheSameDigest) {
  std::string msg(5000, '\0');
  std::mt19937 rng(11);
  for (auto& c : msg) c = static_cast<char>(rng());
  const std::string whole = hashOf(msg);
  for (int trial = 0; trial < 50; ++trial) {
    Sha256 h;
    std::size_t pos = 0;
    while (pos < msg.size()) {
      // Pieces are 0 to 149 bytes long, so they include empty ones and ones that cross one or more
      // 64-byte block borders.
      std::size_t n = std::min<std::size_t>(rng() % 150, msg.size() - pos);
      h.update(msg.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(h.finishHex(), whole);
  }
}

TEST(Sha256, FilesMatchSha256sum) {
  test::TempDir dir;
  bool ok = false;
  EXPECT_EQ(sha256HexOfFile(dir / "missing", &ok), "");
  EXPECT_FALSE(ok);
  // Set to true first, so that the false expected below must come from the call itself.
  ok = true;
  EXPECT_EQ(sha256HexOfFile(dir.path(), &ok), "");
  EXPECT_FALSE(ok) << "a directory has no content digest";

  test::writeFile(dir / "empty", "");
  EXPECT_EQ(sha256HexOfFile(dir / "empty", &ok), kVectors[0].digest);
  EXPECT_TRUE(ok);

  // 200013 is 3125 * 64 + 13, so the file ends in a partial block.
  std::string big(200000 + 13, '\0');
  std::mt19937 rng(3);
  for (auto& c : big) c = static_cast<char>(rng());
  test::writeFile(dir / "big", big);
  const std::string digest = sha256HexOfFile(dir / "big", &ok);
  EXPECT_EQ(digest, hashOf(big));

  std::string cmd = "sha256sum '" + (dir / "big").string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  char line[256] = {};
  // popen succeeds once the shell starts, even if the command is not found; only a line of output
  // shows that the tool ran.
  ASSERT_TRUE(std::fgets(line, sizeof line, pipe.get()));
  // The line starts with the 64 hex digits of the digest, followed by the file name.
  EXPECT_EQ(std::string(line, 64), digest);
}

}  // namespace
}  // namespace qm
