#include <cmath>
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

// A 32-bit count from the frame; `fallback` when absent, out of range or not a whole number, so
// neither a huge number nor a fraction can turn into a valid sequence. A member of another type
// than number throws.
int int32Member(const json& frame, const char* key, int fallback) {
  auto it = frame.find(key);
  if (it == frame.end()) return fallback;
  if (!it->is_number()) throw json::type_error::create(302, std::string(key) + " must be a number", &*it);
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) || d != std::trunc(d))
      return fallback;
    return static_cast<int>(d);
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return fallback;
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
  if (!call.core.apps().begin(call.requestId, declared, size, sha256, &error, kGatewayTransferOwner)) failed(call, error);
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

// The transfer ends here, on the link's thread; the rest (unpacking, the swap, a plug-in's start)
// runs after earlier commits on a job of its own, so the link answers other frames meanwhile.
void installAppCommit(GatewayCall& call) {
  const int chunks = int32Member(call.frame, "chunks", -1);
  if (!call.core.reserveAppCommit(call)) {
    call.core.apps().cancel(call.requestId);  // its staging file goes with it
    return;
  }
  auto transfer = call.core.apps().takeTransfer(call.requestId);
  auto owned = std::make_shared<GatewayCall>(call);
  call.core.runAppCommit(call, [owned, transfer = std::move(transfer), chunks]() mutable {
    GatewayCall& c = *owned;
    try {
      AppInstaller& installer = c.core.apps();
      // What runs from the package's files stops once it passed its checks, before they are
      // replaced, and comes back (the old version after a failed swap) with the rescan.
      const AppInstallResult result = installer.commitTransfer(
          c.requestId, std::move(transfer), chunks, [&c](const AppInstallMetadata& m) { c.core.unloadPackage(m); },
          c.core.stopToken());
      c.core.rescanAppHosts();
      if (!result.ok) {
        failed(c, result.error);
        return;
      }
      if (c.core.hasAppHosts() && !c.core.appActive(result.metadata, nullptr)) {
        failed(c, c.core.activationError(result.metadata));
        return;
      }
      ack(c, json{{"ok", true}, {"packageId", result.metadata.appId}, {"version", result.metadata.version}});
    } catch (const std::exception& e) {
      failed(c, std::string("Unable to install application package: ") + e.what());
    }
  });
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
