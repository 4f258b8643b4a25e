#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/config.h"
#include "foundation/enum_names.h"
#include "foundation/repeated_warning.h"
#include "foundation/wsclient.h"

namespace qm {

enum class ConnectionStatus { NOT_CONFIGURED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTED = 3, REJECTED = 4, STANDALONE = 5 };

template <>
struct EnumNames<ConnectionStatus> {
  using E = ConnectionStatus;
  static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
      {E::NOT_CONFIGURED, "NOT_CONFIGURED"},
      {E::CONNECTING, "CONNECTING"},
      {E::CONNECTED, "CONNECTED"},
      {E::DISCONNECTED, "DISCONNECTED"},
      {E::REJECTED, "REJECTED"},
      {E::STANDALONE, "STANDALONE"}}};
};

std::string toString(ConnectionStatus status);

// Intervals of the connection loop and the heartbeat; tests shorten them.
struct SessionOptions {
  int heartbeatMs = 10000;
  int reconnectMs = 5000;
  int rejectedMs = 60000;
  int standaloneMs = 3000;
  int unconfiguredMs = 2000;
  // The closing handshake at a stop: a gateway that reads nothing must not hold the exit.
  int stopCloseMs = 250;
  WsOptions ws;
};

// The link to the gateway: connects with the settings of the moment, registers, keeps the
// heartbeat, hands every received frame on, reconnects, and keeps the connection status.
class GatewaySession {
 public:
  // What the session asks of its owner; every hook is set.
  struct Hooks {
    std::function<Settings()> settings;
    std::function<std::string()> registerMessage;
    // The connection is up and registered / about to go.
    std::function<void(const std::shared_ptr<WsConnection>&)> connected;
    std::function<void()> disconnected;
    std::function<void(const std::string& text, const std::shared_ptr<WsConnection>&)> frame;
    std::function<void()> statusChanged;
    // Why no link may be opened now (settings not read whole), empty when one may.
    std::function<std::string()> linkRefusal;
  };

  GatewaySession(SessionOptions options, Hooks hooks);
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // Until stop.
  void run();
  void stop();
  bool waitFor(int ms);
  void requestReconnect();
  void setStatus(ConnectionStatus next);
  ConnectionStatus status() const { return status_.load(); }
  bool running() const { return running_.load(); }
  // Frames from the gateway: a refused registration waits longer before the next attempt.
  void markRejected(const std::string& reason);
  bool rejected() const { return rejected_.load(); }
  // Why the last attempt failed or the link ended, as logged; empty while linked or not trying.
  std::string linkError() const;
  // What the gateway said when it refused the device, while it stands refused; empty else.
  std::string rejectReason() const;
  // To the live connection, when there is one.
  void send(const std::string& text);
  const SessionOptions& options() const { return options_; }

 private:
  void serve(const std::shared_ptr<WsConnection>& conn);
  // The wait before the next attempt; a reconnect request ends it early. False once stopped.
  bool waitBeforeRetry(int ms);

  const SessionOptions options_;
  const Hooks hooks_;
  std::atomic<ConnectionStatus> status_{ConnectionStatus::NOT_CONFIGURED};
  std::atomic<bool> reconnectRequested_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> rejected_{false};
  // Run loop only: a gateway that stays out of reach is said once a minute, not at every retry.
  RepeatedWarning linkFailures_;
  RepeatedWarning clearTokenWarning_;
  bool failing_ = false;
  mutable std::mutex linkErrorMutex_;
  std::string linkError_;
  std::string rejectReason_;
  void setLinkError(std::string error);
  mutable std::mutex connectionMutex_;
  std::shared_ptr<WsConnection> connection_;
  // Ends the connect under way when the session stops.
  std::stop_source stopSource_;
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
};

}  // namespace qm
