#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// The JSON text with every invalid UTF-8 sequence in a string replaced by U+FFFD: text from a
// model or a peer may hold anything, and what the program writes must still serialise.
std::string dumpLossy(const nlohmann::json& value, int indent = -1);

}  // namespace qm
