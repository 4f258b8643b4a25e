#pragma once
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The envelope of the local IPC protocol, version 1: requests from a client, success and error
// responses and events from the core. Every line written is compact JSON with its keys in byte
// order and non-ASCII text as raw UTF-8; invalid UTF-8 becomes U+FFFD.
namespace qm::ipc {

inline constexpr int kProtocolVersion = 1;
// Deepest nesting of arrays and objects accepted in a received line.
inline constexpr int kMaxNesting = 512;
// Longest exception text quoted back in a "bad request: " answer.
inline constexpr std::size_t kMaxQuotedErrorBytes = 512;

struct Request {
  std::optional<std::string> id;  // set once read: "" when absent; unset when reading failed first
  std::string method;             // "" when absent
  nlohmann::json params;          // {} when absent
};

// One received line as a strict JSON text (nothing may follow the value), refusing nesting
// deeper than kMaxNesting. Throws an exception derived from std::exception on any fault.
nlohmann::json parseLine(std::string_view line);

// Reads a trimmed, non-blank request line. True when the handler may be called; otherwise
// `error` holds the error response's text and `request.id` tells whether it gets an id.
bool readRequest(std::string_view line, Request& request, std::string& error);

// "bad request: " and the exception's text, cut to kMaxQuotedErrorBytes.
std::string badRequest(const std::exception& e);

// The message compactly, keys in byte order, invalid UTF-8 replaced by U+FFFD.
std::string dumpLine(const nlohmann::json& message);

// Whole lines without their line feed.
std::string requestLine(const std::string& id, const std::string& method, const nlohmann::json& params);
std::string successLine(const std::string& id, const nlohmann::json& result);
// The same line, made an entry of its first levels at a time with `cut` asked now and then:
// nothing once it says so, so a huge answer under way holds up no stop.
std::optional<std::string> successLine(const std::string& id, const nlohmann::json& result,
                                       const std::function<bool()>& cut);
std::string errorLine(const std::optional<std::string>& id, const std::string& error);
std::string eventLine(const std::string& event, const nlohmann::json& data);

}  // namespace qm::ipc
