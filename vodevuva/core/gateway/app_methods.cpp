#include <cstdint>
#include <limits>

#include "apps/app_installer.h"
#include "core/core.h"
#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"
#include "core/services.h"
#include "foundation/credential.h"

namespace qm {

using json = nlohmann::json;

namespace {

// A 32-bit count from the frame; `fallback` when absent or out of range, so a huge number can
// never wrap around to a valid sequence. A member of another type than number throws.
int int32Member(const json& frame, const char* key, int fallback) {
  auto it = frame.find(key);
  if (it == frame.end()) return fallback;
  if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " must be a number", &*it);
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(value);
}

void ack(const GatewayCall& call, json data) { call.reply("installAppAck", "data", std::move(data)); }

void failed(const GatewayCall& call, const std::string& error) { ack(call, json{{"ok", false}, {"error", error}}); }

void installAppStart(GatewayCall& call) {
  AppInstallMetadata declared;
  declared.appId = stringMember(call.frame, "packageId");
  declared.version = stringMember(call.frame, "version");
  if (stringMember(call.frame, "kind") == "GAME_ADAPTER") {
    declared.kind = AppPackageKind::GAME_ADAPTER;
    declared.hostId = kGameHostId;
  }
  const std::string sha256 = stringMember(call.frame, "sha256");
  std::int64_t size = 0;
  if (auto it = call.frame.find("size"); it != call.frame.end()) {
    if (!it->is_number_integer()) throw json::type_error::create(302, "size must be an integer", &*it);
    size = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxAppPackageBytes)
               ? kMaxAppPackageBytes + 1
               : it->get<std::int64_t>();
  }
  std::string error;
  if (!call.core.apps().begin(call.requestId, declared, size, sha256, &error)) failed(call, error);
}

void installAppChunk(GatewayCall& call) {
  const std::string data = stringMember(call.frame, "data");
  const int sequence = int32Member(call.frame, "sequence", -1);
  const auto bytes = base64DecodeLenient(data);
  if (!bytes) {
    call.core.apps().cancel(call.requestId);
    failed(call, "Invalid application chunk");
    return;
  }
  std::string error;
  if (!call.core.apps().append(call.requestId, sequence, *bytes, &error)) {
    call.core.apps().cancel(call.requestId);
    failed(call, error);
  }
}

void installAppCommit(GatewayCall& call) {
  const int chunks = int32Member(call.frame, "chunks", -1);
  AppInstaller& installer = call.core.apps();
  // What runs from the package's files stops before they are replaced, and comes back (the old
  // version after a failed commit) with the rescan.
  if (const auto declared = installer.metadata(call.requestId)) call.core.unloadPackage(*declared);
  const AppInstallResult result = installer.commit(call.requestId, chunks);
  call.core.rescanAppHosts();
  if (!result.ok) {
    failed(call, result.error);
    return;
  }
  if (call.core.hasAppHosts() && !call.core.appActive(result.metadata, nullptr)) {
    failed(call, call.core.activationError(result.metadata));
    return;
  }
  ack(call, json{{"ok", true}, {"packageId", result.metadata.appId}, {"version", result.metadata.version}});
}

}  // namespace

void addAppMethods(GatewayMethods& table) {
  table.add({
      {"installAppStart", RunMode::Inline, installAppStart},
      {"installAppChunk", RunMode::Inline, installAppChunk},
      {"installAppCommit", RunMode::Inline, installAppCommit},
  });
}

}  // namespace qm
