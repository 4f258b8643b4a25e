#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

// Holds one thread inside a signal handler until released: while it is held, that thread
// provably runs none of its own code, whatever it was woken for.
class ThreadHold {
 public:
  ThreadHold() {
    EXPECT_EQ(::pipe(entered_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    struct sigaction action {};
    action.sa_handler = &ThreadHold::onSignal;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
  }
  ~ThreadHold() {
    ::sigaction(SIGUSR1, &previous_, nullptr);
    for (int fd : {entered_[0], entered_[1], release_[0], release_[1]}) ::close(fd);
  }
  // Returns once `thread` sits in the handler.
  void hold(pthread_t thread) {
    ASSERT_EQ(::pthread_kill(thread, SIGUSR1), 0);
    char c;
    while (::read(entered_[0], &c, 1) != 1) ASSERT_EQ(errno, EINTR);
  }
  void release() {
    const char c = 1;
    ASSERT_EQ(::write(release_[1], &c, 1), 1);
  }

 private:
  static void onSignal(int) {
    const int saved = errno;
    char c = 1;
    while (::write(entered_[1], &c, 1) != 1 && errno == EINTR) {
    }
    while (::read(release_[0], &c, 1) != 1 && errno == EINTR) {
    }
    errno = saved;
  }

  static inline int entered_[2] = {-1, -1};
  static inline int release_[2] = {-1, -1};
  struct sigaction previous_ {};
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

TEST(ModelRelay, TwoCompletionsBeforeTheWaiterRunsTheSecondWins) {
  struct Case {
    json firstResult;
    std::string firstError;
    json secondResult;
    std::string secondError;
    std::string outcome;  // the error thrown, or the result returned, dumped
  };
  const Case cases[] = {
      {json{{"n", 1}}, "", json{{"n", 2}}, "", R"({"n":2})"},
      {json{{"n", 1}}, "first failed", json{{"n", 2}}, "", R"({"n":2})"},  // an empty error clears it
      {json{{"n", 1}}, "", json{{"n", 2}}, "second failed", "second failed"},
  };
  for (const auto& c : cases) {
    SharedModelTransport t;
    GatewaySide gw;
    t.attach(gw.sender());
    std::promise<pthread_t> waiterThread;
    auto call = std::async(std::launch::async, [&] {
      waiterThread.set_value(::pthread_self());
      try {
        return t.chat("ACCOUNT", "", json::object()).dump();
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    });
    const pthread_t waiter = waiterThread.get_future().get();
    json frame = gw.next();
    ASSERT_TRUE(frame.is_object());
    // The waiter keeps the lock from registering to waiting, so once this call gets the lock
    // the waiter sleeps on the condition; held there, it cannot collect the first result.
    ASSERT_EQ(t.pendingCount(), 1u);
    ThreadHold hold;
    hold.hold(waiter);
    t.complete(frame["requestId"], c.firstResult, c.firstError);
    t.complete(frame["requestId"], c.secondResult, c.secondError);
    EXPECT_EQ(t.pendingCount(), 1u);  // the waiter removes its entry, not complete
    hold.release();
    EXPECT_EQ(call.get(), c.outcome);
    EXPECT_EQ(t.pendingCount(), 0u);
  }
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

TEST(ModelRelay, AStoppedCallerStopsWaitingAndItsLateResultIsIgnored) {
  SharedModelTransport t;
  GatewaySide gw;
  t.attach(gw.sender());
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    try {
      t.chat("ACCOUNT", "", json::object(), stop.get_token());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  });
  json frame = gw.next();
  ASSERT_TRUE(frame.is_object());
  stop.request_stop();
  EXPECT_EQ(call.get(), "Gateway model request cancelled");
  EXPECT_EQ(t.pendingCount(), 0u);
  t.complete(frame["requestId"], json{{"late", true}}, "");
  EXPECT_EQ(t.pendingCount(), 0u);
  // A caller already stopped sends its request and gives up at once.
  EXPECT_THROW(t.chat("ACCOUNT", "", json::object(), stop.get_token()), std::runtime_error);
  EXPECT_EQ(t.pendingCount(), 0u);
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
