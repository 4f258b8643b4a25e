#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class AppPackageKind : std::int32_t { PROCESS_APP = 0, CAPABILITY_PACK = 1, EXTENSION = 2, GAME_ADAPTER = 3 };

// The wire name; a value outside the enumeration gives "PROCESS_APP".
const char* toString(AppPackageKind kind);
// Exact, case-sensitive match of a wire name.
std::optional<AppPackageKind> parseAppPackageKind(std::string_view text);

// A package's identity: what a caller expects, or what a manifest holds.
struct AppInstallMetadata {
  std::string appId;
  std::string version;
  AppPackageKind kind = AppPackageKind::PROCESS_APP;
  std::string serial;
  std::string execution;
  std::string hostId;
  std::string extensionPoint;
};

inline constexpr const char* kGameHostId = "com.quenmark.game-host";
inline constexpr const char* kPlatformManifestName = "plugin.manifest.json";
inline constexpr const char* kLegacyManifestName = "game-adapter.json";

// Reads the common header of `plugin.manifest.json`. False with one of the fixed messages in
// `error`; throws nlohmann::json::type_error when the value is not an object or a header key has
// another type than string.
bool parsePlatformManifest(const nlohmann::json& manifest, AppInstallMetadata* metadata, std::string* error);
// Reads `game-adapter.json`; throws like the above, never refuses on its own.
bool parseLegacyAdapterManifest(const nlohmann::json& manifest, AppInstallMetadata* metadata);

// 1 to 128 bytes of ASCII letters, digits, '-', '.', '_'.
bool validIdentifier(std::string_view text);
// An identifier that can name a folder of its own: not "." or "..", and none of the installer's
// own folders beside packages (".data", names ending in ".previous" or ".rollback-tmp").
bool validAppFolderName(std::string_view text);
// 36 characters, '-' at 8, 13, 18, 23, hex digits of either case elsewhere.
bool validSerial(std::string_view text);
// A relative '/'-separated path of 1 to 256 bytes: no leading separator, no drive prefix, no
// empty, "." or ".." piece, no backslash.
bool validRelativeInstallPath(std::string_view text);

// Visits the elements of a host's "extensionPoints" that are objects (the member values when it
// is an object rather than an array).
void forEachExtensionPoint(const nlohmann::json& manifest, const std::function<void(const nlohmann::json&)>& visit);

// The package whose running copy serves this one: the host app for extensions and game adapters.
std::string owningPackageId(const AppInstallMetadata& metadata);

}  // namespace qm
