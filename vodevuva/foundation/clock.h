#pragma once
#include <cstdint>

namespace qm {

// Wall-clock time in milliseconds since the Unix epoch: what records and replies carry.
std::int64_t nowEpochMs();

}  // namespace qm
