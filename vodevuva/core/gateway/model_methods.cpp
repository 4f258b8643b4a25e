#include "core/core.h"
#include "core/gateway/gateway_methods.h"

namespace qm {

using json = nlohmann::json;

namespace {

void modelGenerate(GatewayCall& call) {
  if (!call.core.snapshotSettings().heavy()) {
    call.reply("modelGenerateResult", "data", json{{"ok", false}, {"error", "设备为简易模式，没有端侧模型"}});
    return;
  }
  static const json kNone = json::array();
  auto mi = call.frame.find("messages");
  auto ti = call.frame.find("tools");
  const json& messages = mi != call.frame.end() && mi->is_array() ? *mi : kNone;
  const json& tools = ti != call.frame.end() && ti->is_array() ? *ti : kNone;
  json data;
  try {
    // Counted from when the gateway asked, the wait for a thread included; ends with the core.
    const auto deadline = call.receivedAt + std::chrono::milliseconds(ModelService::kHttpTimeoutMs);
    data = json{{"ok", true}, {"message", call.core.models().chat(messages, tools, call.core.stopToken(), deadline)}};
  } catch (const std::exception& e) {
    const char* what = e.what();
    data = json{{"ok", false}, {"error", what && *what ? what : "model call failed"}};
  }
  call.reply("modelGenerateResult", "data", std::move(data));
}

void modelCatalogRequest(GatewayCall& call) {
  ModelService& models = call.core.models();
  call.reply("modelCatalogResult", "data",
             json{{"catalog", json::array()},
                  {"runtimes", json::array()},
                  {"status", models.localStatus()},
                  {"source", toString(models.source())},
                  {"selectedModelId", models.localModelId()}});
}

}  // namespace

void addModelMethods(GatewayMethods& table) {
  table.add({
      {"modelGenerate", RunMode::LongJob, modelGenerate},
      {"modelCatalogRequest", RunMode::Inline, modelCatalogRequest},
  });
}

}  // namespace qm
