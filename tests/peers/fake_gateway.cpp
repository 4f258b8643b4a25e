/*
 * Records the text frames a WebSocket client sends and answers model requests from the options.
 * Incoming text reaches onText through the peer's responder; it is logged under mutex_, waiters
 * are woken, and the returned strings are the answers. Tests look at the log through copies or
 * block on changed_ until a matching frame is there.
 */
#include "peers/fake_gateway.h"

#include <thread>

namespace qm::test {

using json = nlohmann::json;

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(Options options) : options_(std::move(options)) {
  WsPeer::Options po;
  po.token = options_.token;
  po.refuseStatus = options_.refuseStatus;
  po.answerClose = options_.answerClose;
  po.responder = [this](const std::string& text) { return onText(text); };
  peer_ = std::make_unique<WsPeer>(po);
}

// The peer goes first, while the log, mutex and condition its responder uses still exist.
FakeGateway::~FakeGateway() { peer_.reset(); }

std::string FakeGateway::url() const { return peer_->url(); }

std::vector<std::string> FakeGateway::onText(const std::string& text) {
  Received r{text, json::parse(text, nullptr, false), std::chrono::steady_clock::now()};
  // Copied because r is moved into the log, and the frame is still needed for the answers.
  const json frame = r.frame;
  {
    // The lock ends before onFrame runs, so that callback may call received() or ofType() without
    // deadlocking on mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(r));
  }
  changed_.notify_all();
  std::vector<std::string> answers;
  if (frame.is_object() && frame.value("type", "") == "gatewayModelRequest") {
    json result = {{"type", "gatewayModelResult"}, {"requestId", frame.value("requestId", "")}};
    if (!options_.modelError.empty())
      result["error"] = options_.modelError;
    else
      result["response"] = options_.modelResponse;
    answers.push_back(result.dump());
  }
  // Text that is not JSON is logged but not passed on. Answers from onFrame follow the model
  // result, if there is one.
  if (options_.onFrame && !frame.is_discarded())
    for (auto& a : options_.onFrame(frame)) answers.push_back(std::move(a));
  return answers;
}

void FakeGateway::send(const json& frame) { peer_->sendText(frame.dump()); }
void FakeGateway::sendRaw(const std::string& text) { peer_->sendText(text); }
void FakeGateway::close(std::uint16_t code) { peer_->sendClose(code); }

std::vector<FakeGateway::Received> FakeGateway::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<FakeGateway::Received> FakeGateway::ofType(const std::string& type) const {
  std::vector<Received> out;
  for (auto& r : received())
    if (r.frame.is_object() && r.frame.value("type", "") == type) out.push_back(r);
  return out;
}

std::optional<FakeGateway::Received> FakeGateway::waitForFrame(const std::string& type, const std::string& requestId,
                                                               std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Received> found;
  // The log is searched before waiting, so a frame that came earlier counts and the oldest match
  // is returned. An empty requestId matches any; on timeout the result is empty.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& r : received_) {
      if (!r.frame.is_object() || r.frame.value("type", "") != type) continue;
      if (!requestId.empty() && r.frame.value("requestId", "") != requestId) continue;
      found = r;
      return true;
    }
    return false;
  });
  return found;
}

bool FakeGateway::waitForCount(const std::string& type, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts from the start of the log, not from this call: to await one more frame, pass the
  // present count plus one.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : received_)
      if (r.frame.is_object() && r.frame.value("type", "") == type) ++n;
    return n >= count;
  });
}

bool FakeGateway::waitForUpgrades(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer_->upgrades().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline, so a zero limit still checks once.
  return peer_->upgrades().size() >= count;
}

}  // namespace qm::test
