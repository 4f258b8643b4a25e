/*
 * Makes random identifiers, a version-4 UUID and a prefixed base-36 string. Each function draws
 * from its own thread_local Mersenne Twister, so calls take no lock here and threads share no
 * generator state.
 */
#include "foundation/ids.h"

#include <cstdint>
#include <cstdio>

#include "platform/random.h"

namespace qm {

std::string uuid4() {
  thread_local std::mt19937_64 engine = pf::makeSeededEngine();
  std::uint64_t hi = engine();
  std::uint64_t lo = engine();
  // Bits 12 to 15 become 4, the version digit, so the third group reads 4xxx.
  hi = (hi & ~std::uint64_t{0xF000}) | 0x4000;
  // The top two bits become binary 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned>((lo >> 32) & 0xFFFF),
                static_cast<unsigned>(lo & 0xFFFFFFFF));
  return buf;
}

}  // namespace qm

namespace qm::pf {

std::string randomId(const char* prefix, int n) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 engine = makeSeededEngine();
  // A null prefix counts as empty; with n at zero or below the prefix comes back alone.
  std::string out = prefix ? prefix : "";
  for (int i = 0; i < n; ++i) out += kAlphabet[engine() % 36];
  return out;
}

}  // namespace qm::pf
