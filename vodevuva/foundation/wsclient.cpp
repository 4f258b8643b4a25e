#include "foundation/wsclient.h"

#include <cerrno>
#include <utility>

#include "foundation/httpclient.h"
#include "platform/proxy.h"
#include "platform/websocket.h"

namespace qm {
namespace {

constexpr std::size_t kMaxPath = 2047;

std::string formatError(const char* step, unsigned code) {
  return std::string(step) + " failed (" + std::to_string(code) + ")";
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::shared_ptr<WsConnection> WsConnection::connect(const std::string& baseUrl, const std::string& path,
                                                    const std::string& token, std::string* error) {
  return connect(baseUrl, path, token, error, WsOptions{});
}

std::shared_ptr<WsConnection> WsConnection::connect(const std::string& baseUrl, const std::string& path,
                                                    const std::string& token, std::string* error,
                                                    const WsOptions& options, std::stop_token cancel,
                                                    int* refusedStatus) {
  if (refusedStatus) *refusedStatus = 0;
  std::string url = baseUrl;
  if (url.size() > 4 && url.compare(0, 5, "ws://") == 0) {
    url.replace(0, 5, "http://");
  } else if (url.size() > 5 && url.compare(0, 6, "wss://") == 0) {
    url.replace(0, 6, "https://");
  }
  detail::UrlParts parts;
  if (!detail::splitHttpUrl(url, kMaxPath, &parts)) {
    setError(error, "invalid gateway url: " + detail::displayUrl(baseUrl));
    return nullptr;
  }
  if (parts.host.empty()) {
    setError(error, "gateway url has no host: " + detail::displayUrl(baseUrl));
    return nullptr;
  }
  // The token goes into a header line: a CR or LF in it would forge headers of its own.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7F) {
      setError(error, "invalid gateway url: " + detail::displayUrl(baseUrl));
      return nullptr;
    }
  }
  if (!detail::validHeaderValue(token)) {
    setError(error, formatError("token header", EINVAL));
    return nullptr;
  }
  std::string target = parts.path;
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += path;
  if (target.empty() || target[0] != '/') target = std::string(1, '/').append(target);

  pf::WebSocketEndpoint ep;
  ep.host = parts.host;
  ep.port = parts.port;
  ep.secure = parts.secure;
  ep.target = target;
  ep.headers.emplace_back("X-Vodevuva-Token", token);
  ep.userAgent = kUserAgent;
  ep.connectTimeoutMs = options.connectTimeoutMs;
  ep.sendTimeoutMs = options.sendTimeoutMs;
  ep.closeTimeoutMs = options.closeTimeoutMs;
  ep.pingIntervalMs = options.pingIntervalMs;
  ep.maxMessageBytes = options.maxMessageBytes;
  ep.cancel = std::move(cancel);

  // The same proxy the HTTP client would take for this URL.
  const std::string proxy = pf::proxyFromEnvironment(parts.secure, parts.host);
  if (!proxy.empty()) {
    std::string why;
    if (!pf::parseProxy(proxy, &ep.proxy, &why)) {
      setError(error, why);
      return nullptr;
    }
    // Only a CONNECT tunnel is spoken; falling back to a direct connection would bypass the
    // user's proxy without a word.
    if (ep.proxy.scheme != "http") {
      setError(error, "unsupported proxy scheme: " + ep.proxy.scheme);
      return nullptr;
    }
    ep.useProxy = true;
  }

  std::shared_ptr<WsConnection> connection(new WsConnection());
  pf::WebSocketChannel::Failure failure;
  connection->socket_ = pf::WebSocketChannel::open(ep, &failure);
  if (!connection->socket_) {
    connection->closed_ = true;  // nothing to close
    if (failure.proxyStatus != 0) {
      setError(error, "proxy refused tunnel: HTTP " + std::to_string(failure.proxyStatus));
    } else if (failure.status != 0) {
      if (refusedStatus) *refusedStatus = failure.status;
      setError(error, "gateway refused websocket upgrade: HTTP " + std::to_string(failure.status));
    } else if (!failure.reason.empty()) {
      setError(error, "connect failed: " + failure.reason);
    } else {
      setError(error, formatError("connect", failure.code));
    }
    return nullptr;
  }
  return connection;
}

WsConnection::~WsConnection() {
  if (!closed_.exchange(true)) closeOnce(-1);
  // The channel's destructor ends its I/O thread.
}

bool WsConnection::sendText(std::string message) {
  std::lock_guard lock(mutex_);
  if (closed_ || !socket_) return false;
  return socket_->sendText(std::move(message));
}

void WsConnection::offerTo(std::function<bool(const std::string&)> taker) {
  if (socket_) socket_->offerTo(std::move(taker));
}

bool WsConnection::receiveText(std::string* message, unsigned int* code, std::string* reason) {
  if (code) *code = 0;
  if (reason) reason->clear();
  if (closed_ || !socket_) return false;
  std::string text;
  unsigned failure = 0;
  std::string why;
  switch (socket_->readText(&text, &failure, &why)) {
    case pf::WebSocketChannel::ReadResult::Text:
      *message = std::move(text);
      return true;
    case pf::WebSocketChannel::ReadResult::Failed:
      // A read cut short by our own close is the end we asked for, not a failure.
      if (code && !closed_) *code = failure;
      if (reason && !closed_) *reason = std::move(why);
      return false;
    case pf::WebSocketChannel::ReadResult::PeerClosed:
    case pf::WebSocketChannel::ReadResult::Closed:
      return false;
  }
  return false;
}

void WsConnection::close() { close(-1); }

void WsConnection::close(int limitMs) {
  if (closed_.exchange(true)) return;
  closeOnce(limitMs);
}

void WsConnection::closeOnce(int limitMs) {
  // Neither the reader nor the close waits for a send in progress: the channel queues the close
  // frame behind it, and shuts a send that a peer which reads nothing holds past the close limit.
  if (!socket_) return;
  socket_->wakeReader();
  if (limitMs < 0)
    socket_->close();
  else
    socket_->closeWithin(limitMs);
}

}  // namespace qm
