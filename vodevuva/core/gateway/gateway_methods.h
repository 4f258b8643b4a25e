#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/method_table.h"
#include "foundation/wsclient.h"

namespace qm {

class VodevuvaCore;

// One gateway frame on its way through a handler. It owns the parsed frame, so a job carries it
// without copying any part of it; `conn` may be null (a test calling a handler directly).
struct GatewayCall {
  VodevuvaCore& core;
  std::string type;
  std::string requestId;
  nlohmann::json frame;
  std::shared_ptr<WsConnection> conn;
  std::size_t frameBytes = 0;  // of the text it came as
  // When it was read: the deadlines of the work it starts count from here, queueing included.
  std::chrono::steady_clock::time_point receivedAt = std::chrono::steady_clock::now();

  // {"type": replyType, "requestId", valueKey: value}.
  void reply(const std::string& replyType, const std::string& valueKey, nlohmann::json value) const;
  // This frame's one error reply, in its reply type's failure shape.
  void refuse(const std::string& error) const;
};

using GatewayHandler = void (*)(GatewayCall& call);
using GatewayMethods = MethodTable<GatewayHandler>;

// Each area adds its rows.
void addCapabilityMethods(GatewayMethods& table);
void addModelMethods(GatewayMethods& table);
void addTaskMethods(GatewayMethods& table);
void addConfigMethods(GatewayMethods& table);
void addMetricsMethods(GatewayMethods& table);
void addSessionMethods(GatewayMethods& table);
void addAppMethods(GatewayMethods& table);
void addAgentMethods(GatewayMethods& table);
void addUnavailableMethods(GatewayMethods& table);

// Every frame type the gateway may send; built on first use.
const GatewayMethods& gatewayMethods();

}  // namespace qm
