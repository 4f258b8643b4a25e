#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc.h"
#include "core/method_table.h"

namespace qm {

class VodevuvaCore;

// One request of the local UI on its way through a handler. Parameters are read with
// `params.value(key, default)`: a key of another JSON type throws, and the IPC server answers
// that as a bad request.
struct UiCall {
  VodevuvaCore& core;
  const nlohmann::json& params;
  std::string* error;
  // Tells the client that sent the request something while it waits; null when no client does
  // (a direct call).
  const IpcNotify* notify = nullptr;

  // Stores the message and gives the empty result a failed method answers with.
  nlohmann::json fail(std::string message) const {
    *error = std::move(message);
    return nlohmann::json::object();
  }
};

// The answer of a method that succeeds with nothing more to say.
inline nlohmann::json okAnswer() { return nlohmann::json{{"ok", true}}; }

// Before a change of the settings: false with `refusal` while the settings files cannot be read;
// once they can again, the live settings are read afresh, so the change lands on what they say.
bool settingsWritable(UiCall& call, std::string* refusal);

using UiHandler = nlohmann::json (*)(UiCall& call);
using UiMethods = MethodTable<UiHandler>;

// Each area adds its rows. Inline rows run on the reader of the client that sent them, in the
// order they came; any other mode runs as a job that answers when it ends (`ipcRunOf`).
void addGeneralUiMethods(UiMethods& table);
void addDeviceUiMethods(UiMethods& table);
void addAccountUiMethods(UiMethods& table);
void addUpdateUiMethods(UiMethods& table);
void addMarketUiMethods(UiMethods& table);
void addBrowserUiMethods(UiMethods& table);
void addChatUiMethods(UiMethods& table);

// Every method the local UI may call; built on first use.
const UiMethods& uiMethods();
// Where the IPC server runs a request: methods that wait on the network or on a person run as
// jobs, so the client's other requests are answered meanwhile.
IpcRun ipcRunOf(const std::string& method);

}  // namespace qm
