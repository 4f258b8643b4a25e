#pragma once
// Fast paths for reading journal lines. Both give exactly what the JSON library's own parse
// and compact dump give; the journal's checks are defined by those.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::detail {

// Parses the common, simple form of JSON (no \u escapes, integers only) straight into `out`.
// Returns false, leaving `out` unspecified, for anything else, valid or not; the caller then
// uses the library's parser, which also gives the error text.
bool parseSimpleJson(std::string_view text, nlohmann::json& out);

// SHA-256 (lower-case hex) of value.dump(), computed without building the text. For parsed
// values, whose strings are valid UTF-8 (where dump would throw, this hashes the raw bytes).
std::string sha256OfCompactDump(const nlohmann::json& value);

}  // namespace qm::detail
