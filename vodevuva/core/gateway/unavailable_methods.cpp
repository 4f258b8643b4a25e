#include "core/gateway/gateway_methods.h"
#include "core/gateway_protocol.h"

namespace qm {

namespace {

void installPlugin(GatewayCall& call) {
  call.reply("installPluginAck", "data", nlohmann::json{{"ok", false}, {"error", kPluginUnsupported}});
}

void openModelFolder(GatewayCall& call) {
  call.reply("folderOpenResult", "data",
             nlohmann::json{{"ok", false}, {"error", "private model folders arrive with the GGUF runtime (M2b)"}});
}

}  // namespace

// Subsystems this build does not carry: each frame still gets its one answer.
void addUnavailableMethods(GatewayMethods& table) {
  table.addEach({"installPlugin", "installPluginStart", "installPluginChunk", "installPluginCommit"}, RunMode::Inline,
                installPlugin);
  table.add({{"openModelFolder", RunMode::Inline, openModelFolder}});
}

}  // namespace qm
