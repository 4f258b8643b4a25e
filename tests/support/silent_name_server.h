#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qm::test {

// A name server that takes every query and never answers, on a loopback address of its own.
class SilentNameServer {
 public:
  SilentNameServer() {
    const pid_t pid = ::getpid();
    address_ = "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::pipe(stop_) != 0) return;
    bound_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentNameServer() {
    if (thread_.joinable()) {
      [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }
  // Waits until `count` different names have been asked for.
  bool waitForNames(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return names_.size() >= count; });
  }
  // Forgets the names asked for so far: the next wait is for a new question.
  void forget() {
    std::lock_guard lock(mutex_);
    names_.clear();
  }
  // Waits until `name` has been asked for.
  bool waitForName(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return names_.count(name) != 0; });
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      unsigned char buf[512];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      std::string name;
      for (ssize_t i = 12; i < n && buf[i] != 0 && i + buf[i] < n; i += buf[i] + 1) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + i + 1), buf[i]);
      }
      std::lock_guard lock(mutex_);
      names_.insert(name);
      changed_.notify_all();
    }
  }

  std::string address_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> names_;
};

}  // namespace qm::test
