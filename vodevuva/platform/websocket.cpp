// The only translation unit of the program that compiles Beast (it is slow to build).
#include "platform/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/tls_trust.h"

namespace qm::pf {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A link idle this long gets keep-alive probes every interval; this many unanswered ones end it
// (about a minute), as does data left unacknowledged for the user time-out. They back the
// WebSocket pings where the peer's host or a NAT on the way has vanished.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveCount = 3;
constexpr unsigned kTcpUserTimeoutMs = 60000;

unsigned codeOf(const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ETIMEDOUT;
  if (ec == websocket::error::message_too_big) return EMSGSIZE;
  const auto v = static_cast<unsigned>(ec.value());
  return v ? v : 1u;
}

bool isIpLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string basicCredentials(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + encoded;
}

std::string hostAndPort(const std::string& host, std::uint16_t port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

template <class S>
S makeStream(asio::io_context& ioc, ssl::context& ctx) {
  if constexpr (std::is_same_v<S, TlsWs>) {
    return S(ioc, ctx);
  } else {
    (void)ctx;
    return S(ioc);
  }
}

ssl::context makeTlsContext(bool* ready) {
  ssl::context ctx(ssl::context::tls_client);
  beast::error_code ec;
  ctx.set_default_verify_paths(ec);
  *ready = !ec && (!hasExtraTrustedCas() || applyExtraTrustedCas(ctx.native_handle()));
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

constexpr std::size_t kKeptReadBuffer = 1 << 20;

template <class Ws>
class Channel final : public WebSocketChannel {
 public:
  explicit Channel(const WebSocketEndpoint& ep)
      : ep(ep),
        work(asio::make_work_guard(ioc)),
        sslContext(makeTlsContext(&tlsReady)),
        ws(makeStream<Ws>(ioc, sslContext)),
        resolver(ioc),
        phaseTimer(ioc),
        sendTimer(ioc),
        closeTimer(ioc),
        watchTimer(ioc) {
    thread = std::thread([this] { runLoop(); });
  }

  ~Channel() override {
    asio::post(ioc, [this] {
      beast::error_code ec;
      resolver.cancel();
      phaseTimer.cancel();
      sendTimer.cancel();
      closeTimer.cancel();
      watchTimer.cancel();
      beast::get_lowest_layer(ws).socket().close(ec);
      // Beast keeps its own handshake timer armed after a failed upgrade; nothing left here
      // needs to complete, so stop rather than wait for it.
      ioc.stop();
    });
    work.reset();
    thread.join();
  }

  // Runs on the caller's thread; the work happens on the I/O thread.
  bool start(Failure* failure) {
    if (std::is_same_v<Ws, TlsWs> && !tlsReady) {
      failure->code = static_cast<unsigned>(EINVAL);
      return false;
    }
    asio::post(ioc, [this] { resolve(); });
    *failure = openResult.get_future().get();
    return failure->status == 101;
  }

  bool sendText(const std::string& text) override {
    std::promise<bool> done;
    auto future = done.get_future();
    asio::post(ioc, [this, &text, &done] {
      sends.push_back({&text, &done});
      if (!writing) writeNext();
    });
    return future.get();
  }

  ReadResult readText(std::string* out, unsigned* code) override {
    std::unique_lock lock(mutex);
    if (closed) return ReadResult::Closed;
    if (!readPending) {
      readPending = true;
      asio::post(ioc, [this] { readNext(); });
    }
    cv.wait(lock, [this] { return readReady || closed; });
    if (!readReady) return ReadResult::Closed;
    readReady = false;
    readPending = false;
    if (readResult == ReadResult::Text) *out = std::move(readMessage);
    if (readResult == ReadResult::Failed && code) *code = readCode;
    return readResult;
  }

  void wakeReader() override {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }

  void close() override {
    wakeReader();
    if (closeStarted.exchange(true)) return;
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(ioc, [this, &done] {
      if (!ws.is_open()) {
        done.set_value();
        return;
      }
      // A peer that neither answers the close frame nor closes TCP (nor reads at all) must
      // not hold a stop or a reconnect: after the limit the socket is shut.
      closeTimer.expires_after(closeLimit());
      closeTimer.async_wait([this](beast::error_code ec) {
        if (!ec) shutSocket();
      });
      ws.async_close(websocket::close_code::normal, [this, &done](beast::error_code) {
        closeTimer.cancel();
        done.set_value();
      });
    });
    future.wait();
  }

 private:
  struct PendingSend {
    const std::string* text;
    std::promise<bool>* done;
  };

  void runLoop() {
    // Handlers only throw on allocation failure; keep serving rather than end the thread.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
      }
    }
  }

  void finishOpen(int status, unsigned code, int proxyStatus = 0) {
    phaseTimer.cancel();
    Failure result;
    result.status = status;
    result.code = code;
    result.proxyStatus = proxyStatus;
    openResult.set_value(result);
  }

  std::chrono::milliseconds connectLimit() const { return std::chrono::milliseconds(std::max(ep.connectTimeoutMs, 1)); }
  std::chrono::milliseconds sendLimit() const { return std::chrono::milliseconds(std::max(ep.sendTimeoutMs, 1)); }
  std::chrono::milliseconds closeLimit() const { return std::chrono::milliseconds(std::max(ep.closeTimeoutMs, 4)); }

  void shutSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void tuneSocket() {
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kTcpUserTimeoutMs, sizeof kTcpUserTimeoutMs);
  }

  // The library fails a link on bad input (a message over the limit, a protocol error) with
  // a closing handshake of its own that waits for the peer without limit, and the pending read
  // only completes after it. Checked every quarter close limit: a read still pending on a
  // stream found out of the open state twice in a row gets its socket shut, so such a
  // handshake (or ours, with a read pending) lasts at most half the close limit.
  void watch() {
    watchTimer.expires_after(closeLimit() / 4);
    watchTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const bool failing = readInFlight && !ws.is_open();
      if (failing && sawFailing) return shutSocket();
      if (!readInFlight && !ws.is_open()) return;  // the link is over
      sawFailing = failing;
      watch();
    });
  }

  void resolve() {
    phaseTimer.expires_after(connectLimit());
    phaseTimer.async_wait([this](beast::error_code ec) {
      if (!ec) {
        resolveTimedOut = true;
        resolver.cancel();
      }
    });
    const std::string& host = ep.useProxy ? ep.proxy.host : ep.host;
    const std::uint16_t port = ep.useProxy ? ep.proxy.port : ep.port;
    resolver.async_resolve(host, std::to_string(port),
                           [this](beast::error_code ec, tcp::resolver::results_type results) {
                             phaseTimer.cancel();
                             if (resolveTimedOut) return finishOpen(0, ETIMEDOUT);
                             if (ec) return finishOpen(0, codeOf(ec));
                             connect(results);
                           });
  }

  void connect(const tcp::resolver::results_type& results) {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(connectLimit());
    lowest.async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finishOpen(0, codeOf(ec));
      tuneSocket();
      if (ep.useProxy) return openTunnel();
      afterConnect();
    });
  }

  void afterConnect() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      tlsHandshake();
    } else {
      upgrade();
    }
  }

  void openTunnel() {
    const std::string target = hostAndPort(ep.host, ep.port);
    tunnelRequest.method(http::verb::connect);
    tunnelRequest.target(target);
    tunnelRequest.version(11);
    tunnelRequest.set(http::field::host, target);
    tunnelRequest.set(http::field::user_agent, ep.userAgent);
    if (ep.proxy.hasCredentials) {
      tunnelRequest.set(http::field::proxy_authorization, basicCredentials(ep.proxy.user, ep.proxy.password));
    }
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(sendLimit());
    http::async_write(lowest, tunnelRequest, [this](beast::error_code ec, std::size_t) {
      tunnelRequest.clear();  // drops the credentials
      if (ec) return finishOpen(0, codeOf(ec));
      tunnelResponse.skip(true);  // an answer to CONNECT has no body we want
      http::async_read_header(beast::get_lowest_layer(ws), tunnelBuffer, tunnelResponse,
                              [this](beast::error_code ec, std::size_t) {
                                if (ec) return finishOpen(0, codeOf(ec));
                                const int status = static_cast<int>(tunnelResponse.get().result_int());
                                if (status < 200 || status > 299) return finishOpen(0, 0, status);
                                // The server speaks only after us: bytes here are not its.
                                if (tunnelBuffer.size() != 0) return finishOpen(0, static_cast<unsigned>(EPROTO));
                                afterConnect();
                              });
    });
  }

  void tlsHandshake() {
    SSL* ssl = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok;
    if (isIpLiteral(ep.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, ep.host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), ep.host.size()) == 1;
    }
    if (!ok) return finishOpen(0, static_cast<unsigned>(EINVAL));
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    beast::get_lowest_layer(ws).expires_after(sendLimit());
    ws.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
      if (ec) return finishOpen(0, codeOf(ec));
      upgrade();
    });
  }

  void upgrade() {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = sendLimit();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::user_agent, ep.userAgent);
      for (const auto& [name, value] : ep.headers) req.set(name, value);
    }));
    ws.read_message_max(std::max<std::size_t>(ep.maxMessageBytes, 1));
    ws.auto_fragment(false);
    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (ep.port != (ep.secure ? 443 : 80)) host += ":" + std::to_string(ep.port);
    ws.async_handshake(upgradeResponse, host, ep.target, [this](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        const int status = static_cast<int>(upgradeResponse.result_int());
        return finishOpen(status == 101 ? 0 : status, codeOf(ec));
      }
      if (ec) return finishOpen(0, codeOf(ec));
      websocket::stream_base::timeout open{};
      open.handshake_timeout = closeLimit();  // from now on it bounds the closing handshake
      if (ep.pingIntervalMs > 0) {
        // The library pings after half the idle time without a byte from the peer and gives up
        // when the other half passes without one.
        open.idle_timeout = std::chrono::milliseconds(ep.pingIntervalMs) * 2;
        open.keep_alive_pings = true;
      } else {
        open.idle_timeout = websocket::stream_base::none();
        open.keep_alive_pings = false;
      }
      ws.set_option(open);
      watch();
      finishOpen(101, 0);
    });
  }

  void writeNext() {
    if (sends.empty()) {
      writing = false;
      return;
    }
    writing = true;
    const unsigned generation = ++writeGeneration;
    sendTimer.expires_after(sendLimit());
    sendTimer.async_wait([this, generation](beast::error_code ec) {
      // A send that cannot finish in time leaves the stream in an unknown state: drop it.
      if (!ec && generation == writeGeneration && writing) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      }
    });
    ws.text(true);
    ws.async_write(asio::buffer(*sends.front().text), [this](beast::error_code ec, std::size_t) {
      ++writeGeneration;
      sendTimer.cancel();
      PendingSend done = sends.front();
      sends.pop_front();
      done.done->set_value(!ec);
      writeNext();
    });
  }

  void readNext() {
    readInFlight = true;
    ws.async_read(readBuffer, [this](beast::error_code ec, std::size_t) {
      if (!ec && !ws.got_text()) {  // binary messages are dropped whole
        readBuffer.consume(readBuffer.size());
        return readNext();
      }
      readInFlight = false;
      std::lock_guard lock(mutex);
      if (!ec) {
        readResult = ReadResult::Text;
        readMessage = beast::buffers_to_string(readBuffer.data());
        readBuffer.consume(readBuffer.size());
        // One large message should not pin its size in memory for the life of the link.
        if (readBuffer.capacity() > kKeptReadBuffer) readBuffer.shrink_to_fit();
      } else if (ec == websocket::error::closed) {
        readResult = ReadResult::PeerClosed;
      } else {
        readResult = ReadResult::Failed;
        readCode = codeOf(ec);
      }
      readReady = true;
      cv.notify_all();
    });
  }

  const WebSocketEndpoint ep;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  bool tlsReady = false;
  ssl::context sslContext;
  Ws ws;
  tcp::resolver resolver;
  asio::steady_timer phaseTimer;
  asio::steady_timer sendTimer;
  asio::steady_timer closeTimer;
  asio::steady_timer watchTimer;
  std::thread thread;

  // I/O thread only.
  std::promise<Failure> openResult;
  http::request<http::empty_body> tunnelRequest;
  http::response_parser<http::empty_body> tunnelResponse;
  beast::flat_buffer tunnelBuffer;
  http::response<http::string_body> upgradeResponse;
  bool resolveTimedOut = false;
  std::deque<PendingSend> sends;
  bool writing = false;
  unsigned writeGeneration = 0;
  beast::flat_buffer readBuffer;
  bool readInFlight = false;
  bool sawFailing = false;

  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<bool> closeStarted{false};
  bool readPending = false;
  bool readReady = false;
  ReadResult readResult = ReadResult::Closed;
  std::string readMessage;
  unsigned readCode = 0;
};

}  // namespace

std::unique_ptr<WebSocketChannel> WebSocketChannel::open(const WebSocketEndpoint& endpoint, Failure* failure) {
  *failure = Failure{};
  if (endpoint.secure) {
    auto channel = std::make_unique<Channel<TlsWs>>(endpoint);
    if (!channel->start(failure)) return nullptr;
    return channel;
  }
  auto channel = std::make_unique<Channel<PlainWs>>(endpoint);
  if (!channel->start(failure)) return nullptr;
  return channel;
}

}  // namespace qm::pf
