#include "apps/manifest.h"

#include <array>

namespace qm {

namespace {

constexpr std::array<const char*, 4> kKindNames{"PROCESS_APP", "CAPABILITY_PACK", "EXTENSION", "GAME_ADAPTER"};

// An absent key reads as empty; a key of another type throws the library's type error.
std::string header(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return {};
  return it->get<std::string>();
}


void requireObject(const nlohmann::json& manifest) {
  if (!manifest.is_object())
    throw nlohmann::json::type_error::create(302, std::string("manifest must be an object, not ") + manifest.type_name(),
                                             &manifest);
}

}  // namespace

const char* toString(AppPackageKind kind) {
  const auto index = static_cast<std::int32_t>(kind);
  if (index < 0 || index >= static_cast<std::int32_t>(kKindNames.size())) return kKindNames[0];
  return kKindNames[static_cast<std::size_t>(index)];
}

std::optional<AppPackageKind> parseAppPackageKind(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (text == kKindNames[i]) return static_cast<AppPackageKind>(i);
  return std::nullopt;
}

bool validIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validAppFolderName(std::string_view text) {
  if (!validIdentifier(text) || text == "." || text == ".." || text == ".data") return false;
  // The installer keeps a package's replaced version and a rollback's spare beside it.
  for (std::string_view tail : {std::string_view(".previous"), std::string_view(".rollback-tmp")})
    if (text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail) return false;
  return true;
}

bool validSerial(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

bool validRelativeInstallPath(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (text[0] == '/' || text[0] == '\\') return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  std::size_t start = 0;
  int pieces = 0;
  while (start < text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos) return false;
    ++pieces;
    start = end + 1;
  }
  return pieces > 0;
}

bool parsePlatformManifest(const nlohmann::json& manifest, AppInstallMetadata* metadata, std::string* error) {
  requireObject(manifest);
  const std::string schema = header(manifest, "schemaVersion");
  if (schema == "quenmark.app/v1") {
    metadata->kind = AppPackageKind::PROCESS_APP;
    metadata->appId = header(manifest, "packageId");
    metadata->version = header(manifest, "version");
    return true;
  }
  if (schema != "quenmark.app/v2") {
    *error = "Unsupported application manifest version";
    return false;
  }
  const auto kind = parseAppPackageKind(header(manifest, "kind"));
  if (!kind || *kind == AppPackageKind::GAME_ADAPTER) {
    *error = "Unsupported application package kind";
    return false;
  }
  metadata->kind = *kind;
  metadata->appId = header(manifest, "packageId");
  metadata->version = header(manifest, "version");
  metadata->serial = header(manifest, "serial");
  if (!validSerial(metadata->serial)) {
    *error = "Application manifest is missing a valid serial";
    return false;
  }
  if (*kind == AppPackageKind::EXTENSION) {
    metadata->hostId = header(manifest, "extends");
    metadata->extensionPoint = header(manifest, "extensionPoint");
    if (!validIdentifier(metadata->hostId) || metadata->extensionPoint.empty() || metadata->extensionPoint.size() > 128) {
      *error = "Extension manifest does not name a host extension point";
      return false;
    }
  }
  if (*kind == AppPackageKind::CAPABILITY_PACK) {
    metadata->execution = header(manifest, "execution");
    if (metadata->execution == "hosted") {
      metadata->hostId = header(manifest, "host");
      metadata->extensionPoint = "capability-pack/v1";
      if (!validIdentifier(metadata->hostId)) {
        *error = "Hosted capability pack does not name a runtime host";
        return false;
      }
    } else if (metadata->execution != "declarative") {
      *error = "Unsupported capability pack execution mode";
      return false;
    }
  }
  return true;
}

bool parseLegacyAdapterManifest(const nlohmann::json& manifest, AppInstallMetadata* metadata) {
  requireObject(manifest);
  metadata->kind = AppPackageKind::GAME_ADAPTER;
  metadata->appId = header(manifest, "adapterId");
  metadata->version = header(manifest, "version");
  metadata->hostId = kGameHostId;
  return true;
}

void forEachExtensionPoint(const nlohmann::json& manifest, const std::function<void(const nlohmann::json&)>& visit) {
  auto it = manifest.find("extensionPoints");
  if (it == manifest.end() || !(it->is_array() || it->is_object())) return;
  for (const auto& element : *it)
    if (element.is_object()) visit(element);
}

std::string owningPackageId(const AppInstallMetadata& metadata) {
  if (metadata.kind == AppPackageKind::EXTENSION || metadata.kind == AppPackageKind::GAME_ADAPTER)
    return metadata.hostId.empty() ? kGameHostId : metadata.hostId;
  return metadata.appId;
}

}  // namespace qm
