/*
 * Computes SHA-256 over bytes that arrive in pieces of any length. update fills a 64-byte buffer
 * and hands full blocks to compress, which picks the accelerated or the portable routine for the
 * whole process. finishHex pads through update as well and then prints the state. The one-call
 * helpers for a string and for a file wrap the same hasher.
 */
#include "foundation/sha256.h"

#include <cstring>
#include <fstream>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qm {
namespace {

// The alignment is needed: the accelerated routine reads four constants at a time with the aligned
// load, which faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// `n` must lie in 1 to 31; 0 would shift by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using BlocksFn = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

// Chosen once, on first use, so hashing from another file's static initialiser is safe too.
void compress(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
  static const BlocksFn fn =
      detail::sha256AcceleratedAvailable() ? detail::sha256BlocksAccelerated : detail::sha256BlocksPortable;
  fn(state, data, blocks);
}

}  // namespace

namespace detail {

// Relies on unsigned arithmetic wrapping at 32 bits for each sum. `p` must hold 64 bytes for each
// block, and zero blocks leave the state untouched.
void sha256BlocksPortable(std::uint32_t state[8], const unsigned char* p, std::size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t w[64];
    // Words are big-endian whatever the machine: the bytes 61 62 63 80 give 0x61626380.
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
             (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + S1 + ch + kRound[i] + w[i];
      std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, so blocks must be taken in message
    // order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

// Both leaves are asked for, since the routine also uses SSSE3 and SSE4.1 instructions; a
// processor without one of the leaves counts as not able.
bool sha256AcceleratedAvailable() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

// The SHA extensions keep the state as the lane pairs ABEF and CDGH and do two rounds per
// instruction; the message schedule is built four words at a time with msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256BlocksAccelerated(std::uint32_t state[8],
                                                                          const unsigned char* p,
                                                                          std::size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // With lanes written from low to high, abcd becomes badc here and efgh becomes hgfe; the align
  // then gives feba and the blend hgdc, the order the round instruction expects.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  for (; blocks > 0; --blocks, p += 64) {
    const __m128i save0 = state0, save1 = state1;
    // A ring of the last 16 schedule words. At step i, w[i & 3] still holds the group four steps
    // back, which is replaced once the new group is built.
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      __m128i cur;
      if (i < 4) {
        // The load is little-endian and the message words are big-endian, so the bytes of each
        // word are turned round.
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byteSwap);
      } else {
        __m128i t = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        // Adds the words seven places back, which straddle two groups: for words 16 to 19 they are
        // 9 to 12, three from one group and one from the next.
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        cur = _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
      }
      w[i & 3] = cur;
      __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      // Two rounds use the low two lanes of `msg`. The result is the new ABEF, while the old ABEF
      // now serves as CDGH, so the second call swaps the operands; after both, each variable has
      // its role back.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, save0);
    state1 = _mm_add_epi32(state1, save1);
  }

  // Undoes the lane order of the start: feba and hgdc become abcd and efgh again before they are
  // stored.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

// Without the extensions compress takes the portable routine; the other name still exists and
// forwards to it.
bool sha256AcceleratedAvailable() { return false; }
void sha256BlocksAccelerated(std::uint32_t state[8], const unsigned char* p, std::size_t blocks) {
  sha256BlocksPortable(state, p, blocks);
}

#endif

}  // namespace detail

Sha256::Sha256() { std::memcpy(state_, kInitial, sizeof state_); }

// Goes past buffer_ and bitCount_, so these bytes are not in the length that finishHex appends.
void Sha256::block(const unsigned char* block64) { compress(state_, block64, 1); }

// Between calls used_ stays below 64. With 10 bytes held, 200 more fill the buffer with 54,
// compress two whole blocks from the caller's memory and leave 18 held.
void Sha256::update(const void* data, std::size_t len) {
  if (len == 0) return;  // `data` may then be null, which memcpy must not see
  const auto* p = static_cast<const unsigned char*>(data);
  bitCount_ += static_cast<std::uint64_t>(len) * 8;
  if (used_ > 0) {
    std::size_t take = std::min(len, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, p, take);
    used_ += take;
    p += take;
    len -= take;
    if (used_ < sizeof buffer_) return;
    compress(state_, buffer_, 1);
    used_ = 0;
  }
  // Whole blocks go straight from the caller's memory: no copy on the bulk path.
  if (std::size_t whole = len / 64) {
    compress(state_, p, whole);
    p += whole * 64;
    len -= whole * 64;
  }
  if (len > 0) {
    std::memcpy(buffer_, p, len);
    // Set, not added: the buffer is empty whenever this is reached.
    used_ = len;
  }
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

std::string Sha256::finishHex() {
  // Taken before the padding, because update counts the padding bytes too.
  const std::uint64_t length = bitCount_;
  static const unsigned char kPad[64] = {0x80};
  // Pads to 8 bytes short of a block: 3 held bytes take 53. With 60 held there is no room for the
  // length, so 60 bytes fill this block and 56 of the next. The most needed is 64, the size of
  // kPad.
  update(kPad, used_ < 56 ? 56 - used_ : 120 - used_);
  unsigned char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  update(tail, sizeof tail);

  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = kHex[(state_[i] >> (28 - 4 * j)) & 15];
  return out;
}

std::string sha256HexOfFile(const std::filesystem::path& file, bool* ok) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *ok = false;
    return {};
  }
  Sha256 h;
  std::vector<char> piece(65536);
  while (in) {
    // The last read usually comes up short and sets the fail bit, so gcount and not the stream's
    // state tells what to hash. An empty file gives the digest of no bytes.
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    h.update(piece.data(), static_cast<std::size_t>(got));
  }
  // A directory (or a file that fails mid-read) must not pass for content with a digest.
  if (in.bad()) {
    *ok = false;
    return {};
  }
  *ok = true;
  return h.finishHex();
}

}  // namespace qm
