#pragma once
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "support/eventually.h"

namespace qm::test {

// One client end of the socket, reading whole lines with a deadline (the hang limit unless told).
class IpcPeer {
 public:
  explicit IpcPeer(const std::string& path) {
    std::string error;
    fd_ = pf::connectUnixSocket(path, &error);
    EXPECT_GE(fd_, 0) << error;
  }
  ~IpcPeer() { pf::closeSocket(fd_); }
  IpcPeer(const IpcPeer&) = delete;
  IpcPeer& operator=(const IpcPeer&) = delete;

  bool send(const std::string& bytes) { return pf::sendAll(fd_, bytes.data(), bytes.size()); }

  // The next line without its line feed; nothing on time-out or end of stream.
  std::optional<std::string> line(std::chrono::milliseconds wait = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Only bytes not looked at before are searched, so a long line costs one pass.
      if (const auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return out;
      }
      scanned_ = buffer_.size();
      if (closed_ || !fill(deadline)) return std::nullopt;
    }
  }

  // The next line if it has already arrived, without waiting for one.
  std::optional<std::string> lineNow() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return out;
      }
      if (closed_ || !receive(0)) return std::nullopt;
    }
  }

  nlohmann::json message(std::chrono::milliseconds wait = kHangLimit) {
    const auto text = line(wait);
    if (!text) return nlohmann::json();
    return nlohmann::json::parse(*text);
  }

  // Reads and counts lines until the core closes the connection; false on time-out.
  bool waitClosed(std::size_t* lines = nullptr, std::chrono::milliseconds wait = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t count = 0;
    for (;;) {
      for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        buffer_.erase(0, lf + 1);
        ++count;
      }
      scanned_ = 0;
      if (lines) *lines = count;
      if (closed_) return true;
      if (!fill(deadline)) return closed_;
    }
  }

  // Waits, reading nothing, until the core has hung up; false on time-out.
  bool waitHangUp(std::chrono::milliseconds wait = kHangLimit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    return receive(static_cast<int>(left));
  }

  // Waits up to `waitMs` for input; true when some came or the stream ended.
  bool receive(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char buf[65536];
    const long n = pf::receiveSome(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return true;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool closed_ = false;
};

}  // namespace qm::test
