#include "core/gateway/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include "core/gateway_protocol.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace qm {

std::string toString(ConnectionStatus s) {
  const std::string_view name = enumName(s);
  return std::string(name.empty() ? "UNKNOWN" : name);
}

namespace {

constexpr std::size_t kMaxRejectReasonBytes = 512;

// In words where the reason is known, with the library's own words for what broke; the number
// only where there are none.
std::string receiveFailure(unsigned code, const std::string& reason) {
  const std::string why = reason.empty() ? std::string() : " (" + logQuote(reason, 200) + ")";
  switch (code) {
    case ETIMEDOUT: return "the gateway stopped answering pings";
    case EMSGSIZE: return "a frame over the size limit";
    case ECONNRESET: return "connection reset by the gateway";
    case EPIPE: return "connection broken";
    case EPROTO: return "a frame that breaks the WebSocket protocol" + why;
    default: return "connection broken" + (why.empty() ? " (error " + std::to_string(code) + ")" : why);
  }
}

}  // namespace

GatewaySession::GatewaySession(SessionOptions options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

void GatewaySession::run() {
  while (running_.load()) {
    const Settings s = hooks_.settings();
    const std::string& url = s.gatewayUrl;
    if (s.standalone()) {
      setLinkError({});
      setStatus(ConnectionStatus::STANDALONE);
      if (!waitBeforeRetry(options_.standaloneMs)) break;
      continue;
    }
    // The token goes only to the gateway the user saved: none while the settings were not read.
    if (s.vodevuvaToken.empty() || (hooks_.linkRefusal && !hooks_.linkRefusal().empty())) {
      setLinkError({});
      setStatus(ConnectionStatus::NOT_CONFIGURED);
      if (!waitBeforeRetry(options_.unconfiguredMs)) break;
      continue;
    }
    setStatus(ConnectionStatus::CONNECTING);
    if (!failing_) logLine(LogLevel::Info, "connecting to gateway: " + url + kGatewayPath);
    if (tokenSentInClear(url))
      clearTokenWarning_.log("executor token sent without TLS to " + url + " (use wss:// for a remote gateway)");
    std::string error;
    int refused = 0;
    auto conn = WsConnection::connect(url, kGatewayPath, s.vodevuvaToken, &error, options_.ws, stopSource_.get_token(),
                                      &refused);
    std::string outcome;
    if (conn) {
      {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_ = conn;
      }
      rejected_.exchange(false);
      {
        std::lock_guard<std::mutex> lock(linkErrorMutex_);
        rejectReason_.clear();
      }
      // The episode of failures ended: the next one, and the next connection's warning, are said.
      failing_ = false;
      linkFailures_.reset();
      clearTokenWarning_.reset();
      // A reconnect asked for while connecting wants the settings of now, not of the attempt.
      if (running_.load() && !reconnectRequested_.load()) {
        setLinkError({});
        setStatus(ConnectionStatus::CONNECTED);
        serve(conn);
      }
      if (running_.load())
        conn->close();
      else
        conn->close(options_.stopCloseMs);
      {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_.reset();
      }
      outcome = "gateway connection closed";
      logLine(LogLevel::Warn, outcome);
    } else {
      outcome = "gateway connection failed: " + error;
      // The stop's own end of a connect is said whatever came before.
      if (!running_.load()) linkFailures_.reset();
      linkFailures_.log(outcome);
      failing_ = true;
    }
    setLinkError(outcome);
    // The token was refused: trying it again every few seconds changes nothing until the user
    // gives another, and a save asks for a reconnect at once.
    if (refused == 401 || refused == 403) markRejected("令牌被拒绝（HTTP " + std::to_string(refused) + "）");
    if (!running_.load()) break;
    const bool wasRejected = rejected_.load();
    setStatus(wasRejected ? ConnectionStatus::REJECTED : ConnectionStatus::DISCONNECTED);
    if (!waitBeforeRetry(wasRejected ? options_.rejectedMs : options_.reconnectMs)) break;
  }
  logLine(LogLevel::Info, "vodevuva stopped");
}

void GatewaySession::serve(const std::shared_ptr<WsConnection>& conn) {
  conn->sendText(hooks_.registerMessage());
  hooks_.connected(conn);

  const int heartbeatMs = options_.heartbeatMs;
  std::jthread heartbeat([conn, heartbeatMs](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, stop, std::chrono::milliseconds(heartbeatMs), [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      conn->sendText(kHeartbeatText);
    }
  });

  unsigned int code = 0;
  std::string reason;
  while (running_.load()) {
    // A frame's text goes once it is handled: a large one is not kept until the next comes.
    std::string text;
    if (!conn->receiveText(&text, &code, &reason)) break;
    try {
      hooks_.frame(text, conn);
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, "bad ws command: " + describeFrameError(e));
    }
  }
  if (code != 0) logLine(LogLevel::Warn, "websocket receive error: " + receiveFailure(code, reason));
  hooks_.disconnected();
  heartbeat.request_stop();
  heartbeat.join();
}

std::string GatewaySession::linkError() const {
  std::lock_guard<std::mutex> lock(linkErrorMutex_);
  return linkError_;
}

std::string GatewaySession::rejectReason() const {
  std::lock_guard<std::mutex> lock(linkErrorMutex_);
  return rejectReason_;
}

void GatewaySession::setLinkError(std::string error) {
  std::lock_guard<std::mutex> lock(linkErrorMutex_);
  linkError_ = std::move(error);
}

void GatewaySession::stop() {
  {
    // Under the wait's lock, so a waiter between its check and its sleep still hears it.
    std::lock_guard<std::mutex> lock(waitMutex_);
    running_.exchange(false);
  }
  waitCv_.notify_all();
  stopSource_.request_stop();
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (connection_) connection_->close(options_.stopCloseMs);
}

bool GatewaySession::waitFor(int ms) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  // A reconnect asked for (new settings, a new token) ends the wait.
  waitCv_.wait_until(lock, deadline, [this] { return !running_.load() || reconnectRequested_.load(); });
  return running_.load();
}

bool GatewaySession::waitBeforeRetry(int ms) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  waitCv_.wait_until(lock, deadline, [this] { return !running_.load() || reconnectRequested_.load(); });
  // A reconnect asked for (new settings, perhaps another gateway) starts over: the longer wait
  // after a refusal was the old gateway's answer.
  if (reconnectRequested_.exchange(false)) rejected_.exchange(false);
  return running_.load();
}

void GatewaySession::requestReconnect() {
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    reconnectRequested_.exchange(true);
  }
  waitCv_.notify_all();
  std::lock_guard<std::mutex> lock(connectionMutex_);
  if (connection_) connection_->close();
}

void GatewaySession::setStatus(ConnectionStatus next) {
  if (status_.exchange(next) == next) return;
  hooks_.statusChanged();
}

void GatewaySession::markRejected(const std::string& reason) {
  {
    // The gateway's words, bounded: the window shows them beside its advice.
    std::lock_guard<std::mutex> lock(linkErrorMutex_);
    rejectReason_ = cutWithMarker(reason, kMaxRejectReasonBytes);
  }
  rejected_.exchange(true);
  // A gateway that refused the device may keep the socket open: the device is not online on it.
  ConnectionStatus served = ConnectionStatus::CONNECTED;
  if (status_.compare_exchange_strong(served, ConnectionStatus::REJECTED)) hooks_.statusChanged();
  logLine(LogLevel::Error, "网关拒绝注册（" + std::to_string(options_.rejectedMs / 1000) + "s 后重试）: " + reason);
}

void GatewaySession::send(const std::string& text) {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    conn = connection_;
  }
  if (conn) conn->sendText(text);
}

}  // namespace qm
