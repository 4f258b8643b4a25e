#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

// Compact JSON text, keys in byte order, invalid UTF-8 written as U+FFFD: the one form that
// results are measured and replied in.
std::string compactJson(const nlohmann::json& value);

// The reply text for a tool result, shrunk to fit `limit` bytes where it can be, and labelled
// with a "_truncated" record whenever anything was cut.
std::string clampToolResult(const nlohmann::json& result, std::uint64_t limit);

// One shrink step at the heaviest place inside `node`; false when nothing could shrink.
bool shrinkHeaviest(nlohmann::json& node, std::vector<std::string>& reduced, const std::string& path);

}  // namespace qm
