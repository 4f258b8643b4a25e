#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "model/model.h"

namespace qm {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The gateway side of the relay: collects the frames sent to it, so the test thread can answer
// them with complete() (which must not run inside the send function: that holds the lock).
class GatewaySide {
 public:
  SharedModelTransport::SendFn sender(bool accept = true) {
    return [this, accept](const std::string& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(json::parse(frame));
      cv_.notify_all();
      return accept;
    };
  }
  // The next frame, waiting up to a generous bound.
  json next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 20s, [&] { return !frames_.empty(); })) return nullptr;
    json f = frames_.front();
    frames_.pop_front();
    return f;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> frames_;
};

std::string chatError(SharedModelTransport& t, const json& request = json::object()) {
  try {
    t.chat("ACCOUNT", "", request);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ModelRelay, RefusedWhileDisconnected) {
  SharedModelTransport t;
  EXPECT_FALSE(t.connected());
  EXPECT_EQ(chatError(t), "Gateway shared model is unavailable while disconnected");
  GatewaySide gw;
  t.attach(gw.sender());
  EXPECT_TRUE(t.connected());
  t.detach();
  EXPECT_FALSE(t.connected());
  EXPECT_EQ(chatError(t), "Gateway shared model is unavailable while disconnected");
  t.attach(nullptr);
  EXPECT_EQ(chatError(t), "Gateway shared model is unavailable while disconnected");
}

TEST(ModelRelay, UnsentRequestLeavesNothingBehind) {
  SharedModelTransport t;
  GatewaySide gw;
  t.attach(gw.sender(false));
  EXPECT_EQ(chatError(t), "Cannot send Gateway model request");
  EXPECT_EQ(t.pendingCount(), 0u);
  // A request that cannot be serialised fails with the library's error, and is not left behind.
  t.attach(gw.sender());
  EXPECT_THROW(t.chat("ACCOUNT", "", json{{"bad", "\xFF"}}), json::type_error);
  EXPECT_EQ(t.pendingCount(), 0u);
}

TEST(ModelRelay, FrameAndResultMatching) {
  SharedModelTransport t;
  GatewaySide gw;
  t.attach(gw.sender());
  const json request = {
      {"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "你好"}}})}, {"stream", false}};
  auto call = std::async(std::launch::async, [&] { return t.chat("SHARED_GGUF", "shared-7b", request); });
  json frame = gw.next();
  ASSERT_TRUE(frame.is_object());
  EXPECT_EQ(frame.size(), 5u);
  EXPECT_EQ(frame["type"], "gatewayModelRequest");
  EXPECT_EQ(frame["source"], "SHARED_GGUF");
  EXPECT_EQ(frame["modelId"], "shared-7b");
  EXPECT_EQ(frame["request"], request);
  const std::string id = frame["requestId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  // A result for another id wakes nobody into returning.
  t.complete("not-" + id, json{{"x", 1}}, "");
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(t.pendingCount(), 1u);

  const json answer = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "ok"}}}}})}};
  t.complete(id, answer, "");
  EXPECT_EQ(call.get(), answer);
  EXPECT_EQ(t.pendingCount(), 0u);
  t.complete(id, json{{"late", true}}, "");  // already collected: ignored
  EXPECT_EQ(t.pendingCount(), 0u);

  // A second call gets another id; a null response comes back as null.
  auto second = std::async(std::launch::async, [&] { return t.chat("ACCOUNT", "", json::object()); });
  json frame2 = gw.next();
  EXPECT_NE(frame2["requestId"], id);
  EXPECT_EQ(frame2["modelId"], "");
  t.complete(frame2["requestId"], nullptr, "");
  EXPECT_TRUE(second.get().is_null());
}

TEST(ModelRelay, GatewayErrorWinsOverResult) {
  SharedModelTransport t;
  GatewaySide gw;
  t.attach(gw.sender());
  auto call = std::async(std::launch::async, [&] { return chatError(t); });
  json frame = gw.next();
  t.complete(frame["requestId"], json{{"choices", json::array()}}, "quota exceeded");
  EXPECT_EQ(call.get(), "quota exceeded");
}

TEST(ModelRelay, DetachFailsEveryWaiter) {
  SharedModelTransport t;
  GatewaySide gw;
  t.attach(gw.sender());
  auto a = std::async(std::launch::async, [&] { return chatError(t); });
  auto b = std::async(std::launch::async, [&] { return chatError(t); });
  gw.next();
  gw.next();
  EXPECT_EQ(t.pendingCount(), 2u);
  t.detach();
  EXPECT_EQ(a.get(), "Gateway WebSocket disconnected");
  EXPECT_EQ(b.get(), "Gateway WebSocket disconnected");
  EXPECT_FALSE(t.connected());
  EXPECT_EQ(t.pendingCount(), 0u);
  t.detach();  // nothing to do
}

TEST(ModelRelay, ReattachKeepsWaitersAndUsesTheLaterSender) {
  SharedModelTransport t;
  GatewaySide first, second;
  t.attach(first.sender());
  auto call = std::async(std::launch::async, [&] { return t.chat("ACCOUNT", "", json::object()); });
  json frame = first.next();
  t.attach(second.sender());
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  t.complete(frame["requestId"], json{{"ok", 1}}, "");
  EXPECT_EQ(call.get(), json({{"ok", 1}}));
  auto next = std::async(std::launch::async, [&] { return t.chat("ACCOUNT", "", json::object()); });
  json frame2 = second.next();
  ASSERT_TRUE(frame2.is_object());
  t.complete(frame2["requestId"], json{{"ok", 2}}, "");
  EXPECT_EQ(next.get(), json({{"ok", 2}}));
}

TEST(ModelRelay, TimesOutAndIgnoresTheLateResult) {
  SharedModelTransport t(300ms);
  GatewaySide gw;
  t.attach(gw.sender());
  EXPECT_EQ(chatError(t), "Gateway model request timed out");
  json frame = gw.next();
  EXPECT_EQ(t.pendingCount(), 0u);
  t.complete(frame["requestId"], json{{"late", true}}, "");
  EXPECT_EQ(t.pendingCount(), 0u);
}

}  // namespace
}  // namespace qm
