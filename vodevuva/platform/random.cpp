/*
 * Draws kernel random bytes into buffers, hex text and engine seeds; the hex and engine helpers
 * both go through the one fill loop and so share its abort on failure.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qm::pf {

void secureRandomBytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the loop moves on by n until len reaches 0.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string secureRandomHex(std::size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  secureRandomBytes(raw.data(), raw.size());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    // High half first: 0x3f becomes "3f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::mt19937_64 makeSeededEngine() {
  // 624 words is the whole state of the underlying twister, so every state is reachable.
  std::array<std::uint32_t, 624> words{};
  secureRandomBytes(words.data(), sizeof(words));
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

}  // namespace qm::pf
