#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

// The result a workspace or terminal capability gives when it refuses or fails.
inline nlohmann::json errorJson(const std::string& message) { return nlohmann::json{{"error", message}}; }

}  // namespace qm
