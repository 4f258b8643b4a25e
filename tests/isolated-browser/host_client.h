#pragma once
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"

namespace qm::test {

// qm-browser-host as a real child: request lines in, frames out. Each wait is bounded by the
// hang limit: the engine can take tens of seconds on a busy machine.
class HostProcess {
 public:
  // `env` entries ("NAME=value") are added to ours, replacing names we have.
  // `program` empty: the host build the tests run.
  HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& program = "");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void send(const std::string& line);
  void request(const std::string& id, const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // The next frame, in arrival order; nothing when none came in time or output ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = kHangLimit);
  // The reply with this id (frames before it are kept for later calls).
  nlohmann::json reply(const std::string& id, std::chrono::milliseconds limit = kHangLimit);
  // The next event frame; null when none came.
  nlohmann::json event(std::chrono::milliseconds limit = kHangLimit);
  // Sends the request and waits for its reply.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());

  void closeInput();
  // Exit code, or -1 when the host has not ended in time (or ended by a signal).
  int wait(std::chrono::milliseconds limit = kHangLimit);
  void kill9();
  pid_t pid() const { return pid_; }

 private:
  bool readLine(std::chrono::milliseconds limit, std::string* line);
  // The first kept or newly read frame `wanted` accepts; frames read past are kept.
  nlohmann::json take(const std::function<bool(const nlohmann::json&)>& wanted, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> kept_;
  int nextId_ = 1;
  bool reaped_ = false;
};

}  // namespace qm::test
