#include "peers/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qm::test {

std::string asciiLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

HeaderLines parseHeaderLines(const std::string& head, std::size_t from) {
  HeaderLines headers;
  std::size_t pos = from;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const auto colon = line.find(':');
    // Lines without a colon are skipped. For "Name:  a b " the value is "  a b ", b is 2 and last
    // is 4, so 3 characters remain: "a b".
    if (colon != std::string::npos) {
      const std::string value = line.substr(colon + 1);
      const auto b = value.find_first_not_of(" \t");
      const auto last = value.find_last_not_of(" \t\r");
      headers.emplace_back(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b, last - b + 1));
    }
    pos = e + 2;
  }
  return headers;
}

std::string findHeader(const HeaderLines& headers, const std::string& name) {
  const std::string n = asciiLower(name);
  // The first match wins. An absent header and an empty one both give "", and only hasHeader tells
  // them apart.
  for (const auto& h : headers)
    if (asciiLower(h.first) == n) return h.second;
  return {};
}

bool hasHeader(const HeaderLines& headers, const std::string& name) {
  const std::string n = asciiLower(name);
  for (const auto& h : headers)
    if (asciiLower(h.first) == n) return true;
  return false;
}
namespace {

ssl_ctx_st* makeServerContext(PeerTls tls) {
  // A null context is what tells serve to speak plain TCP.
  if (tls == PeerTls::None) return nullptr;
  const TestPki& pki = testPki();
  const std::string& certPem = tls == PeerTls::Valid ? pki.leafCertPem : pki.wrongCertPem;
  const std::string& keyPem = tls == PeerTls::Valid ? pki.leafKeyPem : pki.wrongKeyPem;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes in first, so that OpenSSL checks the key against it. The context takes
  // its own references, which is why both objects are freed here on success as well.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server certificate");
  }
  return ctx;
}

}  // namespace

// Returns after the first piece that arrives, at most 16384 bytes. Closed covers the client's end
// of stream, a socket error and a stopping server alike; on Timeout nothing has been appended.
PeerConnection::ReadResult PeerConnection::read(std::string* into, int timeoutMs) {
  if (fd_ < 0) return ReadResult::Closed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stop_->load()) return ReadResult::Closed;
    // Bytes OpenSSL has already decrypted no longer show up in poll, so waiting on the socket
    // first could time out with data at hand.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n < 0 && errno != EINTR) return ReadResult::Closed;
      if (n <= 0) {
        if (std::chrono::steady_clock::now() >= deadline) return ReadResult::Timeout;
        continue;
      }
    }
    char buf[16384];
    if (ssl_) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ) continue;
        return ReadResult::Closed;
      }
      into->append(buf, static_cast<std::size_t>(n));
    } else {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ReadResult::Closed;
      into->append(buf, static_cast<std::size_t>(n));
    }
    return ReadResult::Data;
  }
}

bool PeerConnection::readAtLeast(std::string* into, std::size_t size, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Bytes already in the buffer count: with 300 there and 1000 asked for, only 700 more are
  // needed. All reads share one deadline, and a Timeout just comes round to the check that ends
  // the loop.
  while (into->size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (read(into, static_cast<int>(left.count())) == ReadResult::Closed) return false;
  }
  return true;
}

bool PeerConnection::writeAll(const std::string& data) {
  if (fd_ < 0) return false;
  std::size_t off = 0;
  while (off < data.size()) {
    if (ssl_) {
      // SSL_write takes an int length, so large data goes in pieces of at most 1 MiB.
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 20)));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    } else {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
  }
  return true;
}

void PeerConnection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() discard unsent data and send a reset. That close is
  // in LoopbackServer::serve, so the handler has to return for the client to see it. wasReset_
  // keeps serve from sending a TLS close notice first.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  wasReset_ = true;
  ::shutdown(fd_, SHUT_RD);
}

bool PeerConnection::sleepFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
    if (stop_->load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
  }
  return !stop_->load();
}

void PeerConnection::waitUntilClientGone() {
  std::string sink;
  while (read(&sink, 1000) != ReadResult::Closed) sink.clear();
}

void PeerConnection::waitUntilClientGoneUnread() {
  while (fd_ >= 0 && !stop_->load()) {
    // A half close (FIN) is not enough: a peer that went silent keeps its end open. Only a
    // reset, or the client's close with our unread data still queued there, ends the wait.
    pollfd p{fd_, 0, 0};
    // poll reports POLLHUP and POLLERR even though no events were asked for.
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
  }
}

LoopbackServer::LoopbackServer(PeerTls tls, Handler h) : handler_(std::move(h)) {
  ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
  tlsContext_ = makeServerContext(tls);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    if (tlsContext_) SSL_CTX_free(tlsContext_);
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  listenPort_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (tlsContext_) SSL_CTX_free(tlsContext_);
}

void LoopbackServer::stop() {
  // Later calls return here, as when a destructor follows an explicit stop(). A handler must not
  // call this, since it would join its own thread.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in a read, a write or a handshake. The lock keeps serve from closing a
    // descriptor in the meantime.
    for (auto& s : slots_)
      if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
  }
  // Joined without the lock, because serve takes it at its end. The accept thread is gone, so the
  // list no longer grows.
  for (auto& s : slots_) s.thread.join();
}

void LoopbackServer::acceptLoop() {
  while (!stopping_.load()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const auto acceptedAt = std::chrono::steady_clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    ++accepted_;
    slots_.emplace_back();
    // The pointer stays valid for the thread because a std::list never moves its elements;
    // finished slots remain until the server is destroyed.
    Slot* slot = &slots_.back();
    slot->fd = fd;
    slot->acceptedAt = acceptedAt;
    slot->thread = std::thread([this, slot] { serve(slot); });
  }
}

void LoopbackServer::serve(Slot* slot) {
  PeerConnection conn;
  conn.fd_ = slot->fd;
  conn.stop_ = &stopping_;
  conn.acceptedAt_ = slot->acceptedAt;
  bool ready = true;
  if (tlsContext_) {
    conn.ssl_ = SSL_new(tlsContext_);
    // The handshake runs on the connection's thread, so a slow client does not delay further
    // accepts. If it fails, for instance because the client rejects the certificate, the handler
    // is not run.
    ready = conn.ssl_ && SSL_set_fd(conn.ssl_, conn.fd_) == 1 && SSL_accept(conn.ssl_) == 1;
  }
  if (ready) {
    try {
      handler_(conn);
    } catch (...) {
      // A peer that throws just drops the connection; the test sees that.
    }
  }
  if (conn.ssl_) {
    if (ready && !conn.wasReset_) SSL_shutdown(conn.ssl_);
    SSL_free(conn.ssl_);
  }
  ERR_clear_error();
  // Closing and marking the slot under one lock keeps stop() from shutting down a descriptor
  // number that has since been reused.
  std::lock_guard lock(mutex_);
  ::close(slot->fd);
  slot->fd = -1;
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

}  // namespace qm::test
