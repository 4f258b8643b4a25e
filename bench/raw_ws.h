#pragma once
// The anchor that gateway round trips are compared with: a WebSocket server and client written
// straight on blocking loopback sockets, the least a round trip of one text message can cost
// here. Nothing of the executor's own link is used. The server also plays the gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace qm::bench {

class RawWs {
 public:
  RawWs() = default;
  explicit RawWs(int fd, bool client) : fd_(fd), client_(client) {}
  RawWs(RawWs&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), client_(other.client_), buffer_(std::move(other.buffer_)), taken_(other.taken_) {}
  RawWs& operator=(RawWs&& other) noexcept {
    std::swap(fd_, other.fd_);
    client_ = other.client_;
    buffer_.swap(other.buffer_);
    std::swap(taken_, other.taken_);
    return *this;
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  void shut() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // One unfragmented frame; a client masks it, as it must.
  bool send(const std::string& payload, int opcode = 1) {
    std::string frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const unsigned char mask = client_ ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(mask | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(mask | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(mask | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    if (client_) {
      const char key[4] = {0x12, 0x34, 0x56, 0x78};
      frame.append(key, 4);
      for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    } else {
      frame += payload;
    }
    return writeAll(frame.data(), frame.size());
  }

  // The next text message; pings are answered, other control frames skipped. False at the end.
  bool receive(std::string* text) {
    for (;;) {
      unsigned char head[2];
      if (!readExact(head, 2)) return false;
      const int opcode = head[0] & 0x0F;
      std::uint64_t n = head[1] & 0x7F;
      if (n == 126) {
        unsigned char ext[2];
        if (!readExact(ext, 2)) return false;
        n = (std::uint64_t{ext[0]} << 8) | ext[1];
      } else if (n == 127) {
        unsigned char ext[8];
        if (!readExact(ext, 8)) return false;
        n = 0;
        for (unsigned char b : ext) n = (n << 8) | b;
      }
      unsigned char key[4] = {0, 0, 0, 0};
      const bool masked = (head[1] & 0x80) != 0;
      if (masked && !readExact(key, 4)) return false;
      text->resize(n);
      if (n && !readExact(text->data(), n)) return false;
      if (masked)
        for (std::size_t i = 0; i < n; ++i) (*text)[i] = static_cast<char>((*text)[i] ^ key[i & 3]);
      if (opcode == 1) return true;
      if (opcode == 8) return false;
      if (opcode == 9 && !send(*text, 10)) return false;
    }
  }

  // Reads the upgrade request and accepts it.
  bool acceptUpgrade() {
    std::string request;
    if (!readHeaders(&request)) return false;
    const std::string name = "sec-websocket-key:";
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find(name);
    if (at == std::string::npos) return false;
    std::size_t begin = at + name.size();
    while (begin < request.size() && request[begin] == ' ') ++begin;
    const std::string key = request.substr(begin, request.find("\r\n", begin) - begin);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n\r\n";
    return writeAll(answer.data(), answer.size());
  }

  // Connects to 127.0.0.1:port and upgrades.
  static RawWs connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return RawWs();
    }
    noDelay(fd);
    RawWs ws(fd, true);
    const std::string request = "GET /ws/vodevuva HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    if (!ws.writeAll(request.data(), request.size()) || !ws.readHeaders(&answer) || answer.find(" 101 ") == std::string::npos)
      return RawWs();
    return ws;
  }

  static void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

 private:
  static std::string acceptFor(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  bool readHeaders(std::string* out) {
    for (;;) {
      if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
        *out = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool readExact(void* out, std::size_t n) {
    while (buffer_.size() - taken_ < n) {
      buffer_.erase(0, taken_);
      taken_ = 0;
      if (!fill()) return false;
    }
    std::memcpy(out, buffer_.data() + taken_, n);
    taken_ += n;
    if (taken_ == buffer_.size()) {
      buffer_.clear();
      taken_ = 0;
    }
    return true;
  }

  bool writeAll(const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int fd_ = -1;
  bool client_ = false;
  std::string buffer_;
  std::size_t taken_ = 0;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // The next connection, upgraded.
  RawWs accept() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return RawWs();
    RawWs::noDelay(fd);
    RawWs ws(fd, false);
    if (!ws.acceptUpgrade()) return RawWs();
    return ws;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qm::bench
