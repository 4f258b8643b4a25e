/*
 * Drives the chat service as a caller would, with a scripted HTTP endpoint on one side and an
 * in-process relay transport on the other, and checks what was sent as well as what came back. A
 * test configures the service, queues the endpoint's replies with then(), makes the call, and
 * afterwards reads the recorded requests, the log or the error text. Replies are queued before the
 * call because chat() blocks until it has an answer. Relay tests attach a handler to the fixture's
 * transport first, and whether one is attached decides which road a gateway source can take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "model/model.h"
#include "model_fixture.h"
#include "peers/model_endpoint.h"
#include "support/process_scan.h"

namespace qm {
namespace {

using nlohmann::json;
using test::ModelEndpoint;
using test::ModelStep;
using namespace std::chrono_literals;

// One function tool in an array. The direct and the relayed tests compare the sent tools with this
// same value, so any rewriting on the way shows up as a mismatch.
const json kTools =
    json::array({{{"type", "function"},
                  {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}});

json userText(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json systemMessage(const std::string& text) { return {{"role", "system"}, {"content", text}}; }

// The attachment is the second part, so errors about it name parts[1], and its encoded form is
// looked for at content[1]. Passing other data gives a message that is well formed except for its
// base64.
json imageMessage(const std::string& data = "iVBORw0KGgo=") {
  return {{"role", "user"},
          {"parts",
           json::array(
               {{{"type", "TEXT"}, {"text", "what is this"}},
                {{"type", "ATTACHMENT"}, {"attachmentId", "a1"}, {"mimeType", "image/png"}, {"dataBase64", data}}})}};
}

// Answers relay frames on its own thread, as the gateway connection thread would.
class GatewayResponder {
 public:
  // The handler only queues the frame and returns. The answer therefore comes from another thread
  // after the send has returned, never from inside the caller's own send.
  explicit GatewayResponder(SharedModelTransport& t) : transport_(t) {
    transport_.attach([this](const std::string& frame) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(json::parse(frame));
      cv_.notify_all();
      return true;
    });
    // Started in the constructor body, when the mutex, the condition variable and the stop flag
    // that run() uses have all been initialised.
    thread_ = std::thread([this] { run(); });
  }
  // Sets the stop flag, wakes the thread, joins it and only then detaches. After the join no
  // complete() call can still be running on the transport.
  ~GatewayResponder() {
    {
      // The lock is confined to this block. run() needs the mutex to come out of its wait, so
      // holding it across join() would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    transport_.detach();
  }
  // Returns a copy, so a test can walk it while run() goes on appending. A frame is recorded
  // before it is answered, so once chat() has returned through the relay its frame is in here.
  std::vector<json> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The predicate covers a frame or a stop that arrived before the wait began, as well as
      // spurious wake-ups. Stop is tested first, so frames still queued at shutdown are left
      // unanswered.
      cv_.wait(lock, [&] { return stop_ || !frames_.empty(); });
      if (stop_) return;
      json frame = frames_.front();
      frames_.pop_front();
      seen_.push_back(frame);
      // Released while answering, so that the attached handler can take the mutex for a new frame,
      // and seen() is not held up by the transport.
      lock.unlock();
      const json answer = {
          {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "from gateway"}}}}})}};
      // The request id taken from the frame is what pairs this answer with the call waiting for
      // it.
      transport_.complete(frame.value("requestId", ""), answer, "");
      lock.lock();
    }
  }

  // Not owned: the transport has to outlive the responder, because the destructor still calls
  // detach() on it.
  SharedModelTransport& transport_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // frames_, seen_ and stop_ are shared between the sending thread, run() and the test, and are
  // touched only with mutex_ held.
  std::deque<json> frames_;
  std::vector<json> seen_;
  bool stop_ = false;
  std::thread thread_;
};

class ModelChat : public test::ModelServiceFixture {
 protected:
  // The suffix is appended to the base URL as it is, which lets a test configure an untidy address
  // for the same endpoint.
  void useEndpoint(const std::string& key = kSecret, const std::string& suffix = "") {
    service.applyConfig({{"baseUrl", endpoint.baseUrl() + suffix}, {"model", "gpt-test"}, {"apiKey", key}});
  }
  // Turns the outcome into text so tests can compare it directly. A call that succeeds gives "<no
  // error>", which matches none of the expected messages; an exception of another type is not
  // caught and fails the test.
  std::string chatError(const json& messages, const json& tools = json::array()) {
    try {
      service.chat(messages, tools);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no error>";
  }

  // gtest builds a new fixture for each test, so queued replies and recorded calls do not carry
  // over. As a derived-class member it is destroyed before the service in the base class.
  ModelEndpoint endpoint;
};

TEST_F(ModelChat, DirectCallSendsTheRequestAndReturnsTheMessage) {
  // The three extra slashes must vanish: ".../v1///" has to yield ".../v1/chat/completions", both
  // in the reported URL and in the path the endpoint receives.
  useEndpoint(kSecret, "///");
  EXPECT_EQ(service.endpointUrl(), endpoint.baseUrl() + "/chat/completions");
  endpoint.then(ModelStep::say("你好"));
  const json messages = json::array({systemMessage("be brief"), userText("hi")});
  const json reply = service.chat(messages, kTools);
  EXPECT_EQ(reply, json({{"role", "assistant"}, {"content", "你好"}}));
  ASSERT_EQ(endpoint.callCount(), 1u);
  const auto call = endpoint.lastCall();
  EXPECT_EQ(call.http.method, "POST");
  EXPECT_EQ(call.http.path, "/v1/chat/completions");
  EXPECT_EQ(call.authorization(), std::string("Bearer ") + kSecret);
  EXPECT_EQ(call.http.header("Content-Type"), "application/json");
  // The whole body is compared, so a field added to the request fails here even if the endpoint
  // would accept it.
  EXPECT_EQ(call.body, json({{"model", "gpt-test"}, {"messages", messages}, {"stream", false}, {"tools", kTools}}));
  // A key sent in clear text to a loopback address draws no warning, unlike the remote host in the
  // last test.
  EXPECT_EQ(log.countContaining("WARN"), 0u);
}

TEST_F(ModelChat, NoKeyNoAuthorizationAndNoEmptyTools) {
  service.applyConfig({{"baseUrl", endpoint.baseUrl()}, {"model", "m"}});
  endpoint.then(ModelStep::say("a")).then(ModelStep::say("b"));
  service.chat(json::array({userText("x")}), json::array());
  // Tools that are not an array are left out of the request just as an empty array is, instead of
  // being passed on.
  service.chat(json::array({userText("x")}), json::object({{"not", "an array"}}));
  for (const auto& call : endpoint.calls()) {
    EXPECT_FALSE(call.http.hasHeader("Authorization"));
    EXPECT_FALSE(call.hasTools());
  }
}

TEST_F(ModelChat, ToolCallsComeBackAndTheConversationStaysWellFormed) {
  useEndpoint();
  endpoint
      .then(ModelStep::callTools(
          json::array({{{"id", "call_1"}, {"name", "read_file"}, {"arguments", {{"path", "a"}}}},
                       {{"id", "call_2"}, {"name", "read_file"}, {"arguments", {{"path", "b"}}}}})))
      .then(ModelStep::say("done"));
  json messages = json::array({userText("read a and b")});
  const json first = service.chat(messages, kTools);
  ASSERT_EQ(first["tool_calls"].size(), 2u);
  EXPECT_EQ(first["tool_calls"][0]["function"]["name"], "read_file");
  // The arguments travel as a string that itself contains JSON, so they are parsed before being
  // compared; key order and spacing then do not matter.
  EXPECT_EQ(json::parse(first["tool_calls"][1]["function"]["arguments"].get<std::string>()), json({{"path", "b"}}));
  // The assistant message with its tool_calls goes back first, followed by one tool message per
  // call id. The endpoint checks this pairing.
  messages.push_back(first);
  for (const auto& c : first["tool_calls"])
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", c["id"]}, {"content", "text of " + c["id"].get<std::string>()}});
  EXPECT_EQ(service.chat(messages, kTools)["content"], "done");
  EXPECT_TRUE(endpoint.problems().empty());

  // A list that leaves a call unanswered is flagged by the endpoint.
  messages.erase(messages.size() - 1);
  endpoint.then(ModelStep::say("x"));
  service.chat(messages, kTools);
  // The number counts calls from zero: two chats went before, so this third one is "call 2". The
  // erased last message was the answer to call_2.
  EXPECT_EQ(endpoint.problems(), std::vector<std::string>{"call 2: tool call call_2 has no tool message"});
}

TEST_F(ModelChat, FailureTexts) {
  useEndpoint();
  const std::string url = endpoint.baseUrl() + "/chat/completions";
  const std::string said = "模型端点 " + url + " 返回 HTTP ";
  const std::string checkKey = "。请检查 API Key 是否正确、是否有权使用该模型。";
  const std::string checkPath = "。请检查端点地址的路径（通常以 /v1 结尾）和模型名称。";
  const std::string checkModel = "。请检查模型名称和端点是否支持此请求。";
  const std::string serverFault = "。模型服务出错，请稍后重试或查看该服务的日志。";
  // The page is 6 + 600 + 7 = 613 bytes, longer than the 500 bytes quoted in an error, so the
  // expected text is its first 500 bytes and then "...".
  const std::string html = "<html>" + std::string(600, 'x') + "</html>";
  // 499 single-byte letters and one three-byte character, 502 bytes in all. A cut at 500 keeps
  // only the first byte of that character, which must come out as the replacement character EF BF
  // BD.
  const std::string cut = std::string(499, 'a') + "\xE4\xB8\xAD";
  const std::string notJson = "模型端点 " + url + " 返回的不是完整的 JSON（收到：";
  const std::string checkJson = "）。请检查端点地址是否指向 OpenAI 兼容接口（通常以 /v1 结尾），以及服务是否在应答中途断开。";
  const std::string noChoice = "模型端点 " + url + " 的应答里没有 choices[0].message（收到：";
  const std::string checkChoice = "）。请检查模型名称是否正确、该服务是否支持 chat/completions 接口；也可查看该服务的日志。";
  struct Case {
    ModelStep step;
    std::string error;
    // Set where the end of the message is not fixed, for example the id generated for the
    // empty-choices reply. Only the beginning is compared then.
    bool prefixOnly;
  };
  // The advice follows the status: 401 and 403 point at the key, 404 at the path and model name,
  // 400 at the model, 429 asks for a wait, and 500 and 502 blame the server. With an empty body
  // the colon and quotation are dropped, so 403 is followed straight by its advice.
  const Case cases[] = {
      {ModelStep::httpError(404, html), said + "404：" + html.substr(0, 500) + "..." + checkPath, false},
      {ModelStep::httpError(500, "overloaded"), said + "500：overloaded" + serverFault, false},
      // The endpoint's own full stop is not doubled by ours.
      {ModelStep::httpError(500, R"({"error":{"message":"The server had an error processing your request."}})"),
       said + "500：The server had an error processing your request" + serverFault, false},
      {ModelStep::httpError(500, "服务繁忙。"), said + "500：服务繁忙" + serverFault, false},
      // A rate limit says to wait, and how long when the endpoint said.
      {ModelStep::httpError(429, R"({"error":{"message":"Rate limit reached."}})"),
       said + "429：Rate limit reached。模型服务限流（请求过多或额度已用完），请稍后再试。", false},
      {ModelStep::httpError(429, "slow down").withHeader("Retry-After", "20"),
       said + "429：slow down。模型服务限流（请求过多或额度已用完），请等 20 秒（", true},
      {ModelStep::httpError(429, "").withHeader("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"),
       said + "429。模型服务限流（请求过多或额度已用完），请在 Wed, 21 Oct 2026 07:28:00 GMT 之后再试。", false},
      // A cut inside a character still gives valid UTF-8.
      {ModelStep::httpError(502, cut), said + "502：" + std::string(499, 'a') + "\xEF\xBF\xBD..." + serverFault, false},
      // What an OpenAI-style endpoint says is taken from its error object, not shown as JSON.
      {ModelStep::httpError(401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"),
       said + "401：Incorrect API key provided" + checkKey, false},
      {ModelStep::httpError(403, ""), said + "403" + checkKey, false},
      {ModelStep::httpError(404, R"({"error":{"message":"The model `gpt-test` does not exist","code":"model_not_found"}})"),
       said + "404：The model `gpt-test` does not exist" + checkPath, false},
      {ModelStep::httpError(400, R"({"error":"unknown model: gpt-test"})"), said + "400：unknown model: gpt-test" + checkModel,
       false},
      {ModelStep::raw(200, ""), notJson + "空内容" + checkJson, false},
      {ModelStep::raw(200, "<p>not json</p>"), notJson + "<p>not json</p>" + checkJson, false},
      {ModelStep::raw(200, "{\"choices\": []} trailing"), notJson + "{\"choices\": []} trailing" + checkJson, false},
      // Whole, but for one byte that is not UTF-8: not taken for a reply cut short.
      {ModelStep::raw(200, "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"a\xFF\"}}]}"),
       "模型端点 " + url + " 返回的 JSON 含有不是 UTF-8 的字节（收到：", true},
      {ModelStep::emptyChoices(), noChoice + "{\"choices\":[],\"id\":\"chatcmpl-", true},
      {ModelStep::raw(200, R"({"choices":[{"index":0}]})"), noChoice + R"({"choices":[{"index":0}]})" + checkChoice, false},
      {ModelStep::raw(200, "[1,2]"), noChoice + "[1,2]" + checkChoice, false},
      {ModelStep::dropConnection(), "模型请求失败：" + url + " 没有应答（", true},
  };
  for (const auto& c : cases) {
    endpoint.then(c.step);
    const std::string error = chatError(json::array({userText("x")}));
    if (c.prefixOnly)
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
    // Every failure names the address and what to check.
    EXPECT_NE(error.find(url), std::string::npos) << error;
    // The search starts at the address because the same character also occurs inside "模型请求失败",
    // ahead of it. Searching from the beginning would accept a dropped-connection message that
    // gave no advice.
    EXPECT_NE(error.find("请", error.find(url)), std::string::npos) << error;
  }
  // Each failure is one line of the log, with the text the user sees.
  const auto lines = log.lines();
  std::size_t failures = 0;
  for (const auto& line : lines) {
    if (line.find("model call failed: ") == std::string::npos) continue;
    ++failures;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // One line for each case: a failure logged twice, or not at all, changes the total.
  EXPECT_EQ(failures, std::size(cases)) << testing::PrintToString(lines);
  EXPECT_EQ(log.countContaining("model call failed: " + said + "401：Incorrect API key provided"), 1u);
  // A message that is not JSON-serialisable as UTF-8 still goes out, mended.
  endpoint.then(ModelStep::say("ok"));
  // The stray byte is replaced by U+FFFD and the call goes on; the JSON library's default dump()
  // would throw on it.
  EXPECT_EQ(service.chat(json::array({userText("bad \xFF byte")}), json::array())["content"], "ok");
  EXPECT_EQ(endpoint.lastCall().messages()[0]["content"], "bad \xEF\xBF\xBD byte");
}

TEST_F(ModelChat, SlowFirstByteIsWaitedFor) {
  useEndpoint();
  // The reply is held back for 300 ms, far below the call's time-out, so the wait must end in an
  // answer and not in an error.
  endpoint.then(ModelStep::say("late").after(300ms));
  EXPECT_EQ(service.chat(json::array({userText("x")}), json::array())["content"], "late");
}

// How many resident bytes a heap byte may cost: the sanitizers keep freed blocks for a while, and
// the thread sanitizer's shadow memory is resident too.
#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kResidentPerHeapByte = 16;
#else
constexpr std::int64_t kResidentPerHeapByte = 6;
#endif

// A reply past the cap fails the call as it arrives: one that never ends fails, and memory stays
// near the cap meanwhile.
TEST_F(ModelChat, AReplyOverTheCapFailsTheCallWhileItArrives) {
  useEndpoint();
  const std::string limitText = "模型端点 " + endpoint.baseUrl() + "/chat/completions 的应答超过 32 MiB 上限，已中止。"
                                "请检查端点与模型名称是否正确（正常的应答远小于此）。";
  // The difference between two peak readings is used because a buffer that grew during the call
  // may already be freed when it returns, and a reading of current use would miss it.
  const std::int64_t before = test::peakResidentBytes();
  endpoint.then(ModelStep::endless());
  EXPECT_EQ(chatError(json::array({userText("x")})), limitText);  // without the cap this never returns
  const std::int64_t grown = test::peakResidentBytes() - before;
  // With the 32 MiB cap this allows 192 MiB of growth in an ordinary build and 512 MiB under the
  // thread sanitizer.
  EXPECT_LT(grown, kResidentPerHeapByte * ModelService::kMaxReplyBytes) << grown;

  // Breaking off the oversized reply must leave the service able to make the next call.
  endpoint.then(ModelStep::say("small again"));
  EXPECT_EQ(service.chat(json::array({userText("x")}), json::array())["content"], "small again");
}

TEST_F(ModelChat, CancelEndsACallInFlight) {
  useEndpoint();
  endpoint.then(ModelStep::stall());
  std::string error;
  std::thread caller([&] { error = chatError(json::array({userText("x")})); });
  // The request must have reached the endpoint before the cancel; otherwise the test would cover a
  // call that had not started.
  ASSERT_TRUE(endpoint.waitForCalls(1));
  service.cancelRequests();
  // The join also makes it sound to read error here, since the other thread wrote it without a
  // lock.
  caller.join();  // without the cancel this waits out the 300 s time-out
  EXPECT_NE(error.find("模型请求失败"), std::string::npos) << error;
  EXPECT_EQ(log.countContaining("model call failed"), 0u);  // a stop is not a failure
  // The cancel outlasts the call it ended: a later one fails as well. A caller's own stop token,
  // tested next, affects just its one call.
  EXPECT_NE(chatError(json::array({userText("again")})), "<no error>");
}

TEST_F(ModelChat, TheCallersStopEndsItsCallInFlightOnly) {
  useEndpoint();
  endpoint.then(ModelStep::stall());
  // The token from this source is handed to a single chat() call, so requesting the stop concerns
  // that call and leaves the service as a whole alone.
  std::stop_source stop;
  std::string error;
  std::thread caller([&] {
    try {
      service.chat(json::array({userText("x")}), json::array(), stop.get_token());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(endpoint.waitForCalls(1));
  stop.request_stop();
  caller.join();  // without the stop this waits out the 300 s time-out
  EXPECT_NE(error.find("模型请求失败"), std::string::npos) << error;
  EXPECT_EQ(log.countContaining("model call failed"), 0u);  // a stop is not a failure
  // The service itself goes on answering.
  endpoint.then(ModelStep::say("still here"));
  EXPECT_EQ(service.chat(json::array({userText("again")}), json::array())["content"], "still here");
}

TEST_F(ModelChat, TheCallersStopEndsARelayedCall) {
  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "shared-7b"}});
  transport.attach([](const std::string&) { return true; });  // a gateway that never answers
  std::stop_source stop;
  // launch::async forces a thread of its own. A deferred call would not run before get(), and the
  // wait for a pending request below would time out.
  auto call = std::async(std::launch::async, [&] {
    try {
      service.chat(json::array({userText("x")}), json::array(), stop.get_token());
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  });
  // Polls for up to 10 s until the request is registered with the transport, so that the stop
  // meets a call already waiting on the relay.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (transport.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(transport.pendingCount(), 1u);
  stop.request_stop();
  EXPECT_EQ(call.get(), "Gateway model request cancelled");
  // The cancelled request is removed from the transport's pending ones, so nothing is left waiting
  // for an answer that will not come.
  EXPECT_EQ(transport.pendingCount(), 0u);
  transport.detach();
}

TEST_F(ModelChat, UnservableSources) {
  service.applyConfig({{"source", "LOCAL_GGUF"}});
  EXPECT_EQ(chatError(json::array({userText("x")})), "HEAVY model is not ready (source=LOCAL_GGUF)");
  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "s"}});
  // A model id is configured, but no handler is attached to the transport, and that alone makes
  // the shared source not ready.
  EXPECT_EQ(chatError(json::array({userText("x")})), "HEAVY model is not ready (source=GATEWAY_SHARED)");
  service.applyConfig({{"source", "REMOTE_API"}});
  // The messages are an object here instead of an array, yet the error is about readiness: an
  // unready source is reported ahead of malformed input.
  EXPECT_EQ(chatError(json::object()), "HEAVY model is not ready (source=REMOTE_API)");
  EXPECT_EQ(endpoint.callCount(), 0u);
}

TEST_F(ModelChat, SharedModelGoesThroughTheRelay) {
  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "shared-7b"}});
  GatewayResponder gateway(transport);
  const json reply = service.chat(json::array({userText("hi"), imageMessage()}), kTools);
  EXPECT_EQ(reply["content"], "from gateway");
  auto frames = gateway.seen();
  ASSERT_EQ(frames.size(), 1u);
  // The relay uses its own source names: GATEWAY_SHARED in the configuration is SHARED_GGUF in the
  // frame, and GATEWAY_ACCOUNT is ACCOUNT.
  EXPECT_EQ(frames[0]["source"], "SHARED_GGUF");
  EXPECT_EQ(frames[0]["modelId"], "shared-7b");
  EXPECT_EQ(frames[0]["request"]["model"], "shared-7b");
  EXPECT_EQ(frames[0]["request"]["tools"], kTools);
  // For a shared model the attachment is already converted to an image_url part when the frame is
  // sent. The account source relays the original parts instead.
  EXPECT_EQ(frames[0]["request"]["messages"][1]["content"][1]["type"], "image_url");
}

TEST_F(ModelChat, RelayedRequestsAreMendedLikeDirectOnes) {
  const json messages = json::array({userText("bad \xFF byte")});
  const std::string mended = "bad \xEF\xBF\xBD byte";
  service.applyConfig({{"source", "GATEWAY_SHARED"}, {"localModelId", "shared-7b"}});
  GatewayResponder gateway(transport);
  EXPECT_EQ(service.chat(messages, json::array())["content"], "from gateway");
  // The account source relays its messages unencoded, so they are mended on that road too.
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"}});
  EXPECT_EQ(service.chat(messages, json::array())["content"], "from gateway");
  const auto frames = gateway.seen();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(frame["request"]["messages"][0]["content"], mended) << frame.dump();
}

TEST_F(ModelChat, AccountFallsBackToTheRelayWhenTheDirectCallFails) {
  service.applyConfig(
      {{"source", "GATEWAY_ACCOUNT"}, {"baseUrl", endpoint.baseUrl()}, {"model", "acct-model"}, {"apiKey", kSecret}});
  endpoint.then(ModelStep::httpError(503, "busy"));
  {
    // The block limits the responder's life: its destructor detaches the transport, which gives
    // the second half of the test a service without a relay.
    GatewayResponder gateway(transport);
    testing::internal::CaptureStdout();
    const json reply = service.chat(json::array({userText("hi")}), kTools);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply["content"], "from gateway");
    EXPECT_NE(
        out.find(
            "[model] direct account call failed, falling back to gateway: 模型端点 " + endpoint.baseUrl() +
            "/chat/completions 返回 HTTP 503：busy。模型服务出错，请稍后重试或查看该服务的日志。\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    auto frames = gateway.seen();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["source"], "ACCOUNT");
    // The account's model name is not relayed: both model fields are empty, while the direct call
    // before it did ask for acct-model.
    EXPECT_EQ(frames[0]["modelId"], "");
    EXPECT_EQ(frames[0]["request"]["model"], "");
    // The account key must appear neither in the printed notice nor anywhere in the relayed
    // request.
    EXPECT_EQ(frames[0]["request"].dump().find(kSecret), std::string::npos);
    EXPECT_EQ(endpoint.lastCall().model(), "acct-model");
  }
  // Detached: the direct error is the answer, and nothing is printed.
  endpoint.then(ModelStep::httpError(503, "busy"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(chatError(json::array({userText("hi")})), "模型端点 " + endpoint.baseUrl() +
                                                        "/chat/completions 返回 HTTP 503：busy。模型服务出错，请稍后重试或查看该服务的日志。");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[model]"), std::string::npos);
}

TEST_F(ModelChat, AccountSendsAttachmentsThroughTheRelayUnencoded) {
  service.applyConfig(
      {{"source", "GATEWAY_ACCOUNT"}, {"baseUrl", endpoint.baseUrl()}, {"model", "m"}, {"apiKey", kSecret}});
  GatewayResponder gateway(transport);
  const json messages = json::array({imageMessage()});
  EXPECT_EQ(service.chat(messages, json::array())["content"], "from gateway");
  // A direct address is configured and still gets no call: a message with an attachment goes
  // straight to the relay, not as a fallback after a failure.
  EXPECT_EQ(endpoint.callCount(), 0u);
  ASSERT_EQ(gateway.seen().size(), 1u);
  EXPECT_EQ(gateway.seen()[0]["request"]["messages"], messages);

  endpoint.then(ModelStep::say("direct"));
  EXPECT_EQ(service.chat(json::array({userText("no image")}), json::array())["content"], "direct");
  EXPECT_EQ(endpoint.callCount(), 1u);
  // The text-only message took the direct road, so the relay's count stays at the one frame from
  // before.
  EXPECT_EQ(gateway.seen().size(), 1u);
}

TEST_F(ModelChat, AccountRefusesBadAttachmentsBeforeSending) {
  service.applyConfig({{"source", "GATEWAY_ACCOUNT"}});
  GatewayResponder gateway(transport);
  // The base64 is checked although this source forwards attachments unencoded, so the caller gets
  // an error naming the message and part, and no frame goes out.
  EXPECT_EQ(chatError(json::array({imageMessage("not base64!")})),
            "messages[0].parts[1]: dataBase64 is not valid base64");
  EXPECT_TRUE(gateway.seen().empty());
}

TEST_F(ModelChat, ServiceClientEncodesWithTheModelsImageSupport) {
  useEndpoint();
  ServiceModelClient client(service);
  // Called through the base interface, so the override that the runtime would reach is the one
  // tested.
  runtime::ModelClient& asRuntime = client;
  try {
    asRuntime.chat(json::array({imageMessage()}), json::array(), {});
    ADD_FAILURE() << "accepted an image without image support";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "messages[0].parts[1]: the selected model does not support IMAGE input");
  }
  EXPECT_EQ(endpoint.callCount(), 0u);

  // Only the capabilities are given; the address, model and key from useEndpoint() stay in force,
  // and the next call reaches the same endpoint.
  service.applyConfig({{"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}});
  endpoint.then(ModelStep::say("a cat"));
  EXPECT_EQ(asRuntime.chat(json::array({imageMessage()}), json::array(), {})["content"], "a cat");
  const json content = endpoint.lastCall().messages()[0]["content"];
  ASSERT_TRUE(content.is_array());
  // The data URL is put together from the attachment's MIME type and its base64 text, which is
  // carried over unchanged.
  EXPECT_EQ(content[1], json({{"type", "image_url"},
                              {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}, {"detail", "auto"}}}}));
}

TEST_F(ModelChat, ServiceClientFoldsStraySystemMessages) {
  useEndpoint();
  service.applyConfig({{"modelCapabilities", {{"input", {{"IMAGE", "SUPPORTED"}}}}}});
  ServiceModelClient client(service);
  endpoint.then(ModelStep::say("ok"));
  client.chat(json::array({systemMessage("base"), userText("a"), systemMessage("late rule"), imageMessage(), userText("b")}), json::array(), {});
  const json sent = endpoint.lastCall().messages();
  // Five messages become four. The leading system message stays; "late rule" is carried past the
  // image message, whose content is an array, and joined by a newline in front of the next plain
  // user text.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], systemMessage("base"));
  EXPECT_TRUE(sent[2]["content"].is_array());
  EXPECT_EQ(sent[3], userText("late rule\nb"));
}

TEST_F(ModelChat, KeyFollowsTheEndpointToAnotherPortOfItsHostOnly) {
  useEndpoint();
  ModelEndpoint other;
  const std::string otherPort = other.baseUrl().substr(other.baseUrl().rfind(':'));  // ":<port>/v1"
  // Another port of the same host keeps the key.
  EXPECT_FALSE(service.applyConfig({{"baseUrl", "http://127.0.0.1" + otherPort}}));
  // applyConfig() returning false means that the key was kept; true means that the change of
  // address dropped it.
  EXPECT_TRUE(service.hasApiKey());
  other.then(ModelStep::say("hi"));
  service.chat(json::array({userText("x")}), json::array());
  EXPECT_EQ(other.lastCall().authorization(), std::string("Bearer ") + kSecret);
  // Another host name does not, and the caller is told.
  EXPECT_TRUE(service.applyConfig({{"baseUrl", "http://localhost" + otherPort}}));
  EXPECT_FALSE(service.hasApiKey());
  other.then(ModelStep::say("hi"));
  service.chat(json::array({userText("x")}), json::array());
  EXPECT_FALSE(other.lastCall().http.hasHeader("Authorization"));
  EXPECT_EQ(other.lastCall().http.body.find(kSecret), std::string::npos);
  // From https to clear text across the network the key stays behind too.
  service.applyConfig({{"baseUrl", "https://models.example.invalid/v1"}, {"apiKey", kSecret}});
  EXPECT_FALSE(service.applyConfig({{"baseUrl", "https://models.example.invalid:8443/v1"}}));
  // The host is the same, but going from https to http is enough to drop the key, whereas the
  // change of https port above was not.
  EXPECT_TRUE(service.applyConfig({{"baseUrl", "http://models.example.invalid/v1"}}));
  EXPECT_FALSE(service.hasApiKey());
}

TEST_F(ModelChat, KeyDoesNotFollowARedirectToAnotherHost) {
  useEndpoint();
  ModelEndpoint other;
  // One past the colon this time, because the locations below already contain it.
  const std::string otherPort = other.baseUrl().substr(other.baseUrl().rfind(':') + 1);  // "<port>/v1"
  struct Case {
    const char* name;
    int status;
    std::string location;
    ModelEndpoint* target;
    bool keySent;
  };
  // Redirects are held to a stricter rule than configuration: another port on the same host keeps
  // the key when the user sets it, but not when a reply points there.
  const Case cases[] = {
      {"another host name", 307, "http://localhost:" + otherPort + "/chat/completions", &other, false},
      {"another port", 308, "http://127.0.0.1:" + otherPort + "/chat/completions", &other, false},
      {"same origin", 307, endpoint.baseUrl() + "/chat/completions", &endpoint, true},
  };
  for (const auto& c : cases) {
    // Queued ahead of the final reply because in the same-origin case both go to one endpoint,
    // which has to redirect first and answer second.
    endpoint.then(ModelStep::redirect(c.status, c.location));
    c.target->then(ModelStep::say("moved"));
    const std::size_t before = c.target->callCount();
    EXPECT_EQ(service.chat(json::array({userText("x")}), json::array())["content"], "moved") << c.name;
    // Back to the same endpoint: the redirected request and the one it answers.
    ASSERT_EQ(c.target->callCount(), before + (c.target == &endpoint ? 2 : 1)) << c.name;
    const auto call = c.target->lastCall();
    // 307 and 308 require the method and body to be kept, so the redirected request must still be
    // a POST with the same messages.
    EXPECT_EQ(call.http.method, "POST") << c.name;
    EXPECT_EQ(call.messages(), json::array({userText("x")})) << c.name;
    EXPECT_EQ(call.authorization(), c.keySent ? std::string("Bearer ") + kSecret : "") << c.name;
    EXPECT_EQ(call.http.body.find(kSecret), std::string::npos) << c.name;
  }
}

TEST_F(ModelChat, ClearTextKeyToARemoteHostIsWarnedOnce) {
  // The "remote" host is reached through a loopback proxy, so nothing leaves this machine.
  test::ScopedEnv noProxy("no_proxy", nullptr);
  // Both spellings are cleared so that an exclusion list in the environment running the tests
  // cannot bypass the proxy.
  test::ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  test::ScopedEnv proxy("http_proxy", endpoint.http().url().c_str());
  service.applyConfig({{"baseUrl", "http://models.lan.invalid/v1"}, {"model", "m"}, {"apiKey", kSecret}});
  endpoint.then(ModelStep::say("hi"));
  EXPECT_EQ(service.chat(json::array({userText("x")}), json::array())["content"], "hi");
  // A full URL as the request target is the form used towards a proxy, which shows that the
  // request took the loopback road.
  EXPECT_EQ(endpoint.lastCall().http.target, "http://models.lan.invalid/v1/chat/completions");
  EXPECT_EQ(log.countContaining("WARN"), 1u);
  // The warning names the host with its port, written out as 80 although the configured address
  // has none.
  EXPECT_EQ(log.countContaining("http://models.lan.invalid:80"), 1u);
}

}  // namespace
}  // namespace qm
