#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "peers/ws_peer.h"

namespace qm::test {

// A gateway for the core to talk to: the WebSocket peer on /ws/vodevuva with its token check,
// plus every text frame recorded with its arrival time and model relay requests answered.
class FakeGateway {
 public:
  struct Options {
    std::string token = "test-token";
    int refuseStatus = 0;
    bool answerClose = true;  // false: silent after the core's close frame (see WsPeer)
    // The "response" of each "gatewayModelResult"; with a non-empty error that error instead.
    nlohmann::json modelResponse = nlohmann::json{{"choices", nlohmann::json::array({nlohmann::json{
                                                      {"message", {{"role", "assistant"}, {"content", "relayed"}}}}})}};
    std::string modelError;
    // Extra answers, sent at once, to each frame the core sends (after it is recorded).
    std::function<std::vector<std::string>(const nlohmann::json& frame)> onFrame;
  };
  struct Received {
    std::string text;
    nlohmann::json frame;  // discarded value when the text is not JSON
    std::chrono::steady_clock::time_point at;
  };

  FakeGateway();
  explicit FakeGateway(Options options);
  ~FakeGateway();

  std::string url() const;
  WsPeer& peer() { return *peer_; }

  void send(const nlohmann::json& frame);
  void sendRaw(const std::string& text);
  void close(std::uint16_t code = 1000);

  std::vector<Received> received() const;
  std::vector<Received> ofType(const std::string& type) const;
  // The first frame of this type (and request id, when given) once it has arrived.
  std::optional<Received> waitForFrame(const std::string& type, const std::string& requestId = "",
                                       std::chrono::milliseconds limit = kHangLimit) const;
  bool waitForCount(const std::string& type, std::size_t count,
                    std::chrono::milliseconds limit = kHangLimit) const;
  std::size_t upgradeCount() const { return peer_->upgrades().size(); }
  bool waitForUpgrades(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const;

 private:
  std::vector<std::string> onText(const std::string& text);

  const Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  std::unique_ptr<WsPeer> peer_;  // last: its threads stop before the rest goes
};

}  // namespace qm::test
