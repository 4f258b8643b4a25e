#pragma once
#include <string>

namespace qm {

// A random version-4 UUID in its 36-character lower-case form.
std::string uuid4();

}  // namespace qm

namespace qm::pf {

// The prefix followed by `n` random characters of [0-9a-z].
std::string randomId(const char* prefix, int n);

}  // namespace qm::pf
