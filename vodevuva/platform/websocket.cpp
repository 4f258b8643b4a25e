// The only translation unit of the program that compiles Beast (it is slow to build).
#include "platform/websocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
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
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// A name lookup on a thread of its own that nobody joins: getaddrinfo cannot be cut short, and
// a stop must not wait on a name server that never answers. The thread holds only this state;
// its result reaches the channel's I/O loop only until `cancel` has returned.
class HostLookup {
 public:
  // `code`: 0, or the error number a failed lookup is reported with; `why`: the resolver's text.
  using Done = std::function<void(unsigned code, std::string why, std::vector<tcp::endpoint> endpoints)>;
  // Lookups left running at once; past it a connect fails at once instead of adding threads.
  static constexpr int kMaxInFlight = 16;

  // Null, with nothing started, when too many lookups are still running.
  static std::shared_ptr<HostLookup> start(const std::string& host, std::uint16_t port, asio::io_context& ioc,
                                           Done done) {
    if (inFlight().fetch_add(1) >= kMaxInFlight) {
      inFlight().fetch_sub(1);
      return nullptr;
    }
    auto lookup = std::make_shared<HostLookup>();
    lookup->ioc_ = &ioc;
    lookup->done_ = std::move(done);
    try {
      std::thread([lookup, host, port] { lookup->run(host, port); }).detach();
    } catch (...) {
      inFlight().fetch_sub(1);
      throw;
    }
    return lookup;
  }

  // After it returns nothing more is posted to the loop.
  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    ioc_ = nullptr;
    done_ = nullptr;
  }

 private:
  static std::atomic<int>& inFlight() {
    static std::atomic<int> count{0};
    return count;
  }

  void run(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    const int systemError = rc == EAI_SYSTEM ? errno : 0;
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* a = found; rc == 0 && a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
        endpoints.emplace_back(asio::ip::address_v4(bytes), port);
      } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
      }
    }
    if (found) ::freeaddrinfo(found);
    unsigned code = 0;
    std::string why;
    if (rc != 0 || endpoints.empty()) {
      code = systemError != 0 ? static_cast<unsigned>(systemError) : static_cast<unsigned>(EHOSTUNREACH);
      why = rc == EAI_SYSTEM ? std::string(std::strerror(systemError)) : rc != 0 ? ::gai_strerror(rc) : "no address";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ioc_ && done_) {
        asio::post(*ioc_, [done = std::move(done_), code, why = std::move(why), endpoints = std::move(endpoints)]() mutable {
          done(code, std::move(why), std::move(endpoints));
        });
      }
      ioc_ = nullptr;
    }
    inFlight().fetch_sub(1);
  }

  std::mutex mutex_;
  asio::io_context* ioc_ = nullptr;  // under mutex_; null once cancelled or done
  Done done_;                        // under mutex_
};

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

// Messages read ahead of the reader: bounded in number and, past one message, in bytes.
constexpr std::size_t kInboxMessages = 64;
constexpr std::size_t kInboxBytes = 1 << 20;
// Messages queued for writing and not yet written, in bytes: a sender past this waits until its
// own is written, so a peer that reads slowly holds back those who write to it.
constexpr std::size_t kQueuedSendBytes = std::size_t{4} << 20;
// After the taker took a message, the I/O thread keeps polling rather than sleeping for this
// long, giving up its processor between polls to anyone else who wants it: the job it handed on
// usually answers within it, and the answer then goes out without waking this thread (as does
// a next request that follows it closely). Taken messages whose answers keep missing the window
// stop the polling for a while, so slow work or a busy machine does not keep a processor
// spinning for nothing.
constexpr int kHotAfterTakenUs = 50;
constexpr int kMissesBeforeCooling = 4;
constexpr int kTakesWhileCooling = 64;

template <class Ws>
class Channel final : public WebSocketChannel {
 public:
  explicit Channel(const WebSocketEndpoint& endpoint)
      : ep_(endpoint),
        work_(asio::make_work_guard(ioc_)),
        sslContext_(makeTlsContext(&tlsReady_)),
        ws_(makeStream<Ws>(ioc_, sslContext_)),
        phaseTimer_(ioc_),
        sendTimer_(ioc_),
        closeTimer_(ioc_),
        watchTimer_(ioc_) {
    thread_ = std::thread([this] { runLoop(); });
  }

  ~Channel() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      cancelLookup();
      phaseTimer_.cancel();
      sendTimer_.cancel();
      closeTimer_.cancel();
      watchTimer_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ec);
      // Beast keeps its own handshake timer armed after a failed upgrade; nothing left here
      // needs to complete, so stop rather than wait for it.
      ioc_.stop();
    });
    work_.reset();
    thread_.join();
    // Before the loop goes: a lookup still running posts nothing after this.
    cancelLookup();
  }

  // Runs on the caller's thread; the work happens on the I/O thread.
  bool start(Failure* failure) {
    if (std::is_same_v<Ws, TlsWs> && !tlsReady_) {
      failure->code = static_cast<unsigned>(EINVAL);
      failure->reason = "trusted certificates unreadable";
      return false;
    }
    asio::post(ioc_, [this] { resolve(); });
    // A peer that accepts and then says nothing must not hold a stop for the connect limit.
    std::stop_callback abandon(ep_.cancel, [this] { asio::post(ioc_, [this] { abandonOpen(); }); });
    *failure = openResult_.get_future().get();
    return failure->status == 101;
  }

  bool sendText(std::string text) override {
    if (!linkUsable()) return false;
    const std::size_t size = text.size();
    const bool wait = queuedBytes_.fetch_add(size) + size > kQueuedSendBytes;
    if (!wait) {
      asio::post(ioc_, [this, text = std::move(text)]() mutable { queueSend(std::move(text), nullptr); });
      return true;
    }
    std::promise<bool> done;
    auto future = done.get_future();
    asio::post(ioc_, [this, text = std::move(text), &done]() mutable { queueSend(std::move(text), &done); });
    return future.get();
  }

  ReadResult readText(std::string* out, unsigned* code, std::string* reason) override {
    std::unique_lock lock(mutex_);
    if (closed_) return ReadResult::Closed;
    requestReadLocked();
    readerWaiting_ = true;
    cv_.wait(lock, [this] { return !inbox_.empty() || readEnded_ || closed_; });
    readerWaiting_ = false;
    if (!inbox_.empty()) {
      *out = std::move(inbox_.front());
      inbox_.pop_front();
      inboxBytes_ -= out->size();
      requestReadLocked();  // reading may have paused on a full inbox
      return ReadResult::Text;
    }
    if (!readEnded_) return ReadResult::Closed;
    if (readResult_ == ReadResult::Failed && code) *code = readCode_;
    if (readResult_ == ReadResult::Failed && reason) *reason = readReason_;
    return readResult_;
  }

  void offerTo(std::function<bool(const std::string&)> taker) override {
    auto shared = taker ? std::make_shared<const std::function<bool(const std::string&)>>(std::move(taker)) : nullptr;
    std::lock_guard lock(mutex_);
    taker_ = std::move(shared);
  }

  void wakeReader() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void close() override { closeWithin(ep_.closeTimeoutMs); }

  void closeWithin(int limitMs) override {
    wakeReader();
    if (closeStarted_.exchange(true)) return;
    const auto limit = std::chrono::milliseconds(std::max(limitMs, 4));
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(ioc_, [this, &done, limit] {
      if (!ws_.is_open()) {
        done.set_value();
        return;
      }
      // A peer that neither answers the close frame nor closes TCP (nor reads at all) must
      // not hold a stop or a reconnect: after the limit the socket is shut.
      closeTimer_.expires_after(limit);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) shutSocket();
      });
      // Messages queued before the close go out first.
      closeDone_ = &done;
      if (!writing_) startClose();
    });
    future.wait();
  }

 private:
  struct PendingSend {
    std::string text;
    std::promise<bool>* done;  // null: nobody waits for this one
  };

  // Whether a send could still reach the peer: not once closing began or the link broke.
  bool linkUsable() {
    if (closeStarted_.load() || sendFailed_.load()) return false;
    std::lock_guard lock(mutex_);
    return !readEnded_ && !closed_;
  }

  void queueSend(std::string text, std::promise<bool>* done) {
    if (closeDone_ || closeBegun_) {  // behind the close: it can no longer go out
      queuedBytes_ -= text.size();
      if (done) done->set_value(false);
      return;
    }
    sends_.push_back({std::move(text), done});
    if (!writing_) writeNext();
  }

  void startClose() {
    closeBegun_ = true;
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) {
      closeTimer_.cancel();
      std::exchange(closeDone_, nullptr)->set_value();
    });
  }

  void runLoop() {
    // Handlers only throw on allocation failure; keep serving rather than end the thread.
    for (;;) {
      try {
        for (;;) {
          if (hot_) {
            if (std::chrono::steady_clock::now() >= hotUntil_) {
              hot_ = false;
              if (answered_) {
                misses_ = 0;
              } else if (++misses_ >= kMissesBeforeCooling) {
                cooling_ = kTakesWhileCooling;
              }
              continue;
            }
            if (ioc_.poll_one() == 0) std::this_thread::yield();
            if (ioc_.stopped()) return;
          } else if (ioc_.run_one() == 0) {
            return;
          }
        }
      } catch (...) {
      }
    }
  }

  // A message was taken: poll for the answer for a while, unless answers have kept missing.
  void warmUp() {
    if (cooling_ > 0) {
      --cooling_;
      if (cooling_ == 0) misses_ = 0;
      return;
    }
    hot_ = true;
    answered_ = false;
    hotUntil_ = std::chrono::steady_clock::now() + std::chrono::microseconds(kHotAfterTakenUs);
  }

  // Whatever step is under way fails; its handler then finds the opening over.
  void abandonOpen() {
    if (openFinished_) return;
    finishOpen(0, static_cast<unsigned>(ECANCELED), 0, "cancelled");
    cancelLookup();
    shutSocket();
  }

  void finishOpen(int status, unsigned code, int proxyStatus = 0, std::string reason = {}) {
    if (openFinished_) return;
    openFinished_ = true;
    phaseTimer_.cancel();
    Failure result;
    result.status = status;
    result.code = code;
    result.proxyStatus = proxyStatus;
    result.reason = std::move(reason);
    openResult_.set_value(result);
  }

  // The first hop: the proxy when one is used, else the gateway.
  std::string firstHop() const {
    return ep_.useProxy ? "proxy " + hostAndPort(ep_.proxy.host, ep_.proxy.port) : hostAndPort(ep_.host, ep_.port);
  }

  std::string connectFailure(const beast::error_code& ec) const {
    if (ec == asio::error::connection_refused) return "connection refused at " + firstHop();
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out connecting to " + firstHop();
    if (ec == asio::error::network_unreachable) return "network unreachable for " + firstHop();
    if (ec == asio::error::host_unreachable) return "host unreachable at " + firstHop();
    return "cannot connect to " + firstHop() + " (" + ec.message() + ")";
  }

  std::string tunnelFailure(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return "timed out waiting for " + firstHop() + " to open the tunnel";
    return firstHop() + " broke off before the tunnel was open";
  }

  std::string tlsFailure(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) return "timed out in the TLS handshake with " + ep_.host;
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return "certificate not trusted for " + ep_.host;
    return "TLS handshake failed with " + ep_.host;
  }

  std::chrono::milliseconds connectLimit() const { return std::chrono::milliseconds(std::max(ep_.connectTimeoutMs, 1)); }
  std::chrono::milliseconds sendLimit() const { return std::chrono::milliseconds(std::max(ep_.sendTimeoutMs, 1)); }
  std::chrono::milliseconds closeLimit() const { return std::chrono::milliseconds(std::max(ep_.closeTimeoutMs, 4)); }

  void shutSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void tuneSocket() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // Every message goes out in one write; holding a small one back for the peer's
    // acknowledgement of the last only adds latency.
    socket.set_option(tcp::no_delay(true), ignored);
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
    watchTimer_.expires_after(closeLimit() / 4);
    watchTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      const bool failing = readInFlight_ && !ws_.is_open();
      if (failing && sawFailing_) return shutSocket();
      if (!readInFlight_ && !ws_.is_open()) return;  // the link is over
      sawFailing_ = failing;
      watch();
    });
  }

  void cancelLookup() {
    if (lookup_) lookup_->cancel();
  }

  void resolve() {
    const std::string name = ep_.useProxy ? "proxy " + ep_.proxy.host : ep_.host;
    phaseTimer_.expires_after(connectLimit());
    phaseTimer_.async_wait([this, name](beast::error_code ec) {
      if (ec) return;
      cancelLookup();
      finishOpen(0, ETIMEDOUT, 0, "timed out resolving " + name);
    });
    const std::string& host = ep_.useProxy ? ep_.proxy.host : ep_.host;
    const std::uint16_t port = ep_.useProxy ? ep_.proxy.port : ep_.port;
    try {
      lookup_ = HostLookup::start(host, port, ioc_, [this, name](unsigned code, std::string why,
                                                                 std::vector<tcp::endpoint> endpoints) {
        phaseTimer_.cancel();
        if (openFinished_) return;
        if (code != 0) return finishOpen(0, code, 0, "cannot resolve " + name + " (" + why + ")");
        endpoints_ = std::move(endpoints);
        connect(endpoints_);
      });
    } catch (const std::exception&) {
      lookup_.reset();
    }
    if (!lookup_) finishOpen(0, static_cast<unsigned>(EAGAIN), 0, "cannot resolve " + name + ": too many name lookups still waiting");
  }

  void connect(const std::vector<tcp::endpoint>& results) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(connectLimit());
    lowest.async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finishOpen(0, codeOf(ec), 0, connectFailure(ec));
      tuneSocket();
      if (ep_.useProxy) return openTunnel();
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
    const std::string target = hostAndPort(ep_.host, ep_.port);
    tunnelRequest_.method(http::verb::connect);
    tunnelRequest_.target(target);
    tunnelRequest_.version(11);
    tunnelRequest_.set(http::field::host, target);
    tunnelRequest_.set(http::field::user_agent, ep_.userAgent);
    if (ep_.proxy.hasCredentials) {
      tunnelRequest_.set(http::field::proxy_authorization, basicCredentials(ep_.proxy.user, ep_.proxy.password));
    }
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(sendLimit());
    http::async_write(lowest, tunnelRequest_, [this](beast::error_code ec, std::size_t) {
      tunnelRequest_.clear();  // drops the credentials
      if (ec) return finishOpen(0, codeOf(ec), 0, tunnelFailure(ec));
      tunnelResponse_.skip(true);  // an answer to CONNECT has no body we want
      http::async_read_header(beast::get_lowest_layer(ws_), tunnelBuffer_, tunnelResponse_,
                              [this](beast::error_code readError, std::size_t) {
                                if (readError) return finishOpen(0, codeOf(readError), 0, tunnelFailure(readError));
                                const int status = static_cast<int>(tunnelResponse_.get().result_int());
                                if (status < 200 || status > 299) return finishOpen(0, 0, status);
                                // The server speaks only after us: bytes here are not its.
                                if (tunnelBuffer_.size() != 0)
                                  return finishOpen(0, static_cast<unsigned>(EPROTO), 0,
                                                    firstHop() + " sent bytes of its own into the tunnel");
                                afterConnect();
                              });
    });
  }

  void tlsHandshake() {
    SSL* ssl = ws_.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool ok;
    if (isIpLiteral(ep_.host)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, ep_.host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), ep_.host.size()) == 1;
    }
    if (!ok) return finishOpen(0, static_cast<unsigned>(EINVAL), 0, "no TLS name check possible for " + ep_.host);
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    beast::get_lowest_layer(ws_).expires_after(sendLimit());
    ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
      if (ec) return finishOpen(0, codeOf(ec), 0, tlsFailure(ec));
      upgrade();
    });
  }

  void upgrade() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = sendLimit();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::user_agent, ep_.userAgent);
      for (const auto& [name, value] : ep_.headers) req.set(name, value);
    }));
    ws_.read_message_max(std::max<std::size_t>(ep_.maxMessageBytes, 1));
    ws_.auto_fragment(false);
    std::string host = ep_.host.find(':') != std::string::npos ? "[" + ep_.host + "]" : ep_.host;
    if (ep_.port != (ep_.secure ? 443 : 80)) host += ":" + std::to_string(ep_.port);
    ws_.async_handshake(upgradeResponse_, host, ep_.target, [this](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        const int status = static_cast<int>(upgradeResponse_.result_int());
        return finishOpen(status == 101 ? 0 : status, codeOf(ec), 0, "upgrade declined by " + ep_.host);
      }
      if (ec == beast::error::timeout) return finishOpen(0, codeOf(ec), 0, "timed out waiting for the upgrade answer from " + ep_.host);
      if (ec) return finishOpen(0, codeOf(ec), 0, "upgrade failed with " + ep_.host + " (" + ec.message() + ")");
      websocket::stream_base::timeout open{};
      open.handshake_timeout = closeLimit();  // from now on it bounds the closing handshake
      if (ep_.pingIntervalMs > 0) {
        // The library pings after half the idle time without a byte from the peer and gives up
        // when the other half passes without one.
        open.idle_timeout = std::chrono::milliseconds(ep_.pingIntervalMs) * 2;
        open.keep_alive_pings = true;
      } else {
        open.idle_timeout = websocket::stream_base::none();
        open.keep_alive_pings = false;
      }
      ws_.set_option(open);
      watch();
      finishOpen(101, 0);
    });
  }

  void writeNext() {
    if (sends_.empty()) {
      writing_ = false;
      if (closeDone_ && !closeBegun_) startClose();
      return;
    }
    answered_ = true;  // a send while polling: the answer polled for, as a rule
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    watchSend();
    ws_.text(true);
    ws_.async_write(asio::buffer(sends_.front().text), [this](beast::error_code ec, std::size_t) {
      PendingSend done = std::move(sends_.front());
      sends_.pop_front();
      queuedBytes_ -= done.text.size();
      if (ec) sendFailed_ = true;
      if (done.done) done.done->set_value(!ec);
      writeNext();
    });
  }

  // Under `mutex_`: starts reading unless a read is under way, the inbox is full or the
  // link's reading has ended.
  void requestReadLocked() {
    if (reading_ || readEnded_ || !inboxHasRoomLocked()) return;
    reading_ = true;
    asio::post(ioc_, [this] { readNext(); });
  }

  // Whether the taker took the message. Only offered while the reader waits with nothing
  // unread, so messages are still handled in the order they came.
  bool offerToTaker(const std::string& message) {
    std::shared_ptr<const std::function<bool(const std::string&)>> taker;
    {
      std::lock_guard lock(mutex_);
      if (!taker_ || !readerWaiting_ || !inbox_.empty() || closed_) return false;
      taker = taker_;
    }
    return (*taker)(message);
  }

  bool inboxHasRoomLocked() const { return inbox_.size() < kInboxMessages && inboxBytes_ < kInboxBytes; }

  // One timer watches the sends, armed for the deadline of the one under way rather than per
  // send. A send that cannot finish in time leaves the stream in an unknown state: drop it.
  void watchSend() {
    if (sendWatched_) return;
    sendWatched_ = true;
    sendTimer_.expires_at(writeStarted_ + sendLimit());
    sendTimer_.async_wait([this](beast::error_code ec) {
      sendWatched_ = false;
      if (ec || !writing_) return;
      if (std::chrono::steady_clock::now() < writeStarted_ + sendLimit()) return watchSend();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  // Reads on while the inbox has room, so the next message is usually taken in as it arrives,
  // without a round trip through the reader's thread.
  void readNext() {
    readInFlight_ = true;
    // Each message is read straight into a string of its own, handed on without a copy: a large
    // one then costs its size once.
    readBuffer_.emplace(readText_);
    ws_.async_read(*readBuffer_, [this](beast::error_code ec, std::size_t) {
      std::string message = std::exchange(readText_, std::string());
      if (!ec && !ws_.got_text()) return readNext();  // binary messages are dropped whole
      readInFlight_ = false;
      if (!ec) {
        if (offerToTaker(message)) {
          warmUp();
          return readNext();
        }
      }
      bool more = false;
      {
        std::lock_guard lock(mutex_);
        if (!ec) {
          inboxBytes_ += message.size();
          inbox_.push_back(std::move(message));
          more = inboxHasRoomLocked();
        } else {
          readEnded_ = true;
          if (ec == websocket::error::closed) {
            readResult_ = ReadResult::PeerClosed;
          } else {
            readResult_ = ReadResult::Failed;
            // The WebSocket library's own errors (bad UTF-8, a masked frame, reserved bits or
            // opcodes) are its numbers, not the system's: they are the peer breaking the protocol.
            readCode_ = ec.category() == websocket::make_error_code(websocket::error::closed).category()
                            && ec != websocket::error::message_too_big
                            ? static_cast<unsigned>(EPROTO)
                            : codeOf(ec);
            readReason_ = ec.message();
          }
        }
        reading_ = more;
      }
      cv_.notify_all();
      if (more) readNext();
    });
  }

  const WebSocketEndpoint ep_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  bool tlsReady_ = false;
  ssl::context sslContext_;
  Ws ws_;
  std::shared_ptr<HostLookup> lookup_;  // the I/O thread's, and the destructor's after it ended
  std::vector<tcp::endpoint> endpoints_;
  asio::steady_timer phaseTimer_;
  asio::steady_timer sendTimer_;
  asio::steady_timer closeTimer_;
  asio::steady_timer watchTimer_;
  std::thread thread_;

  // I/O thread only.
  std::promise<Failure> openResult_;
  bool openFinished_ = false;
  http::request<http::empty_body> tunnelRequest_;
  http::response_parser<http::empty_body> tunnelResponse_;
  beast::flat_buffer tunnelBuffer_;
  http::response<http::string_body> upgradeResponse_;
  std::deque<PendingSend> sends_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  bool sendWatched_ = false;
  bool hot_ = false;  // polling for the answer to a taken message, until `hotUntil_`
  std::chrono::steady_clock::time_point hotUntil_;
  bool answered_ = false;  // something was sent since the last take
  int misses_ = 0;   // taken messages in a row whose answer missed the window
  int cooling_ = 0;  // taken messages still to come before polling again
  std::promise<void>* closeDone_ = nullptr;  // a close asked for, waiting for the queue or under way
  bool closeBegun_ = false;
  std::string readText_;  // the message being read
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readBuffer_;
  bool readInFlight_ = false;
  bool sawFailing_ = false;

  // Shared with the reader, under `mutex`.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> sendFailed_{false};
  std::atomic<std::size_t> queuedBytes_{0};
  std::shared_ptr<const std::function<bool(const std::string&)>> taker_;
  bool readerWaiting_ = false;
  bool reading_ = false;    // a read is posted or under way
  std::deque<std::string> inbox_;  // messages read and not yet taken, oldest first
  std::size_t inboxBytes_ = 0;
  bool readEnded_ = false;  // the link's reading is over: `readResult_` says how
  ReadResult readResult_ = ReadResult::Closed;
  unsigned readCode_ = 0;
  std::string readReason_;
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
