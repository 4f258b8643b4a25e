#pragma once
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Every JSON text that comes from outside the program (gateway frames, model endpoint replies,
// tool output, files on disk) is parsed here: strictly (no comments, nothing after the value),
// with bounded nesting, size and element count. Bounded nesting also keeps the recursive copy,
// compare and dump of the library safe on an ordinary thread stack; size and count together
// bound the memory a parsed text takes (a 32 MiB text of empty objects would take a gigabyte).
namespace qm {

inline constexpr std::size_t kJsonMaxDepth = 512;
inline constexpr std::size_t kJsonMaxBytes = std::size_t{32} << 20;  // 32 MiB
// Containers, array items and object members together over the whole text (counted as openings
// and commas, an upper bound).
inline constexpr std::size_t kJsonMaxElements = 1000000;

// The character the short escape `\c` stands for, or -1 where `c` makes none (`u` included).
int jsonShortEscape(char c);

struct JsonLimits {
  std::size_t maxDepth = kJsonMaxDepth;
  std::size_t maxBytes = kJsonMaxBytes;
  std::size_t maxElements = kJsonMaxElements;
  // Asked: the parse ends early with JsonFault::Stopped, which says nothing of the text.
  std::stop_token stop{};
};

enum class JsonFault { None, Syntax, TooDeep, TooLarge, TooMany, Stopped };

struct JsonParseResult {
  JsonFault fault = JsonFault::None;
  std::size_t byte = 0;   // where the text was refused
  std::size_t limit = 0;  // the limit passed, for TooDeep, TooLarge and TooMany
  explicit operator bool() const { return fault == JsonFault::None; }
  // Names the fault and the byte, never the text: parsed input may carry secrets.
  std::string message() const;
};

// Thrown by parseJsonOrThrow; its message is JsonParseResult::message.
class JsonParseError : public std::runtime_error {
 public:
  explicit JsonParseError(const JsonParseResult& parsed) : std::runtime_error(parsed.message()), result(parsed) {}
  JsonParseResult result;
};

// `out` is only written on success.
JsonParseResult parseJson(std::string_view text, nlohmann::json& out, const JsonLimits& limits = {});
nlohmann::json parseJsonOrThrow(std::string_view text, const JsonLimits& limits = {});
// A discarded value (is_discarded) on any fault.
nlohmann::json parseJsonOrDiscarded(std::string_view text, const JsonLimits& limits = {});

// For a well-formed text whose top level is an object: those of the named members whose values
// are strings, numbers, booleans or null, as an object; nothing deeper is built, however deep
// the text. Lets a reply name the request of a frame refused for its nesting. A discarded value
// when the text is not such an object, is malformed or is larger than the size limit.
nlohmann::json topLevelScalars(std::string_view text, const std::vector<std::string>& names,
                               const JsonLimits& limits = {});

}  // namespace qm
