#pragma once
// One request to a serving program over its local socket, on a connection of its own.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"
#include "protocol/envelope.h"

namespace qm::bench {

// The answer line, empty when the socket did not answer or the link broke.
inline std::string askCore(const std::string& socketPath, const std::string& method, const nlohmann::json& params) {
  std::string error;
  const int fd = pf::connectUnixSocket(socketPath, &error);
  if (fd < 0) return {};
  const std::string line = ipc::requestLine("bench", method, params) + "\n";
  std::string reply;
  std::vector<char> buffer(std::size_t{1} << 20);
  if (pf::sendAll(fd, line.data(), line.size()))
    for (long n; (reply.empty() || reply.back() != '\n') && (n = pf::receiveSome(fd, buffer.data(), buffer.size())) > 0;)
      reply.append(buffer.data(), static_cast<std::size_t>(n));
  pf::closeSocket(fd);
  return reply;
}

// Whether the socket came to answer `status` within a minute.
inline bool waitAnswering(const std::string& socketPath) {
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    if (!askCore(socketPath, "status", nlohmann::json::object()).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace qm::bench
