#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

inline constexpr const char* kGatewayPath = "/ws/vodevuva";
inline constexpr const char* kHeartbeatText = "{\"type\":\"heartbeat\"}";
inline constexpr const char* kPluginUnsupported =
    "JAR plugins are not supported by the native executor; the new plugin system arrives with Plugin API v2";

// Compact, keys in byte order, raw UTF-8 with invalid sequences replaced by U+FFFD.
std::string dumpFrame(const nlohmann::json& frame);

// {"type", "requestId", <valueKey>: value}.
nlohmann::json replyFrame(const std::string& type, const std::string& requestId, const std::string& valueKey,
                          nlohmann::json value);
// The one reply to a command that could not be read or handled, with `error` in the shape its
// reply type uses for failures ("ok": false and "error", for most). The "sessionId" of an
// agentEvents frame is echoed when it is a string. A discarded value for commands that get no
// reply (capabilityPolicySync, delegatedTask, registerRejected, gatewayModelResult, unknown).
nlohmann::json refusalFrame(const std::string& type, const std::string& requestId, const std::string& error,
                            const nlohmann::json& frame = nlohmann::json::object());

nlohmann::json taskStatusFrame(const std::string& requestId, const std::string& task, const std::string& phase,
                               const std::string& detail);

// The capability a command names: "capabilityId", else "capability". Throws on a frame that is
// not an object or on a member of another type than string.
std::string capabilityKey(const nlohmann::json& frame);

// A string member, `fallback` when absent; throws when present with another type.
std::string stringMember(const nlohmann::json& frame, const char* key, const std::string& fallback = "");

// A text to describe a failed frame without repeating any of its content (frames carry keys).
std::string describeFrameError(const std::exception& error);

// True when the token would go in clear to a host other than this machine.
bool tokenSentInClear(const std::string& gatewayUrl);

}  // namespace qm
