#pragma once
#include <cstddef>
#include <random>
#include <string>

namespace qm::pf {

// Fills the buffer from the kernel's random source. Blocks only until the pool is first
// initialised at boot; never fails short of a broken kernel, in which case it aborts rather
// than hand out predictable bytes.
void secureRandomBytes(void* out, std::size_t len);
// `bytes` bytes from the same source as lower-case hex digits (twice as many characters).
std::string secureRandomHex(std::size_t bytes);

// A fresh engine seeded from a full seed sequence of kernel random bytes (a single 32-bit seed
// would make identifiers of different devices collide).
std::mt19937_64 makeSeededEngine();

}  // namespace qm::pf
