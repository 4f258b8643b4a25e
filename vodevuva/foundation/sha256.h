#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// Incremental SHA-256 (FIPS 180-4); the digest comes out as 64 lower-case hex digits.
// One hasher per message: after finishHex it is not reused.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Compresses exactly one 64-byte block into the state.
  void block(const unsigned char* block64);
  std::string finishHex();

 private:
  std::uint32_t state_[8];
  std::uint64_t bitCount_ = 0;
  unsigned char buffer_[64];
  std::size_t used_ = 0;
};

// Digest of bytes held whole.
std::string sha256Hex(std::string_view bytes);

// Digest of a whole file, read in 64 KiB pieces. `ok` must not be null: false (and an empty
// digest) when the file cannot be opened.
std::string sha256HexOfFile(const std::filesystem::path& file, bool* ok);

namespace detail {
// The two compression paths, exposed so both can be checked against the same vectors.
void sha256BlocksPortable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);
// True when the processor has the SHA extensions.
bool sha256AcceleratedAvailable();
// Only to be called when sha256AcceleratedAvailable() is true.
void sha256BlocksAccelerated(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);
}  // namespace detail

}  // namespace qm
