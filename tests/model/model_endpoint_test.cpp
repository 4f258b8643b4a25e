/*
 * Drives a scripted chat completions server through HTTP requests and checks both what it answers
 * and what it records. Steps are queued with then(), each request takes the next one, and
 * otherwise() supplies the reply once the queue is empty. The endpoint keeps the calls it received
 * and a list of problems, which the tests read back after posting. The last test hands message
 * lists straight to checkMessages, with no server running.
 */
#include "peers/model_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/httpclient.h"

namespace qm {
namespace {

using nlohmann::json;
using test::ModelCall;
using test::ModelEndpoint;
using test::ModelStep;

json userMessage(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// A failed transfer comes back in the response's error field rather than as an exception, so the
// tests for broken answers can use this helper too.
HttpResponse post(const ModelEndpoint& endpoint, const json& body, int timeoutMs = 10000) {
  return HttpClient(timeoutMs).post(endpoint.baseUrl() + "/chat/completions", body.dump(),
                                    {{"Content-Type", "application/json"}});
}

TEST(ModelEndpoint, RespondersSeeTheRequestAndTheQueueRunsOut) {
  ModelEndpoint endpoint;
  endpoint.then([](const ModelCall& call) {
    return ModelStep::say("echo: " + call.lastMessage()["content"].get<std::string>());
  });
  HttpResponse r = post(endpoint, {{"model", "m"}, {"messages", json::array({userMessage("ping")})}});
  EXPECT_EQ(r.status, 200);
  json answer = json::parse(r.body);
  EXPECT_EQ(answer["model"], "m");
  EXPECT_EQ(answer["choices"][0]["message"], json({{"role", "assistant"}, {"content", "echo: ping"}}));
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(endpoint.stepsLeft(), 0u);

  // The single step is used up, so this request gets the 500. It still counts as a call, which is
  // why callCount() reaches 3 below.
  r = post(endpoint, {{"messages", json::array()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no scripted model reply");
  endpoint.otherwise([](const ModelCall&) { return ModelStep::say("default"); });
  EXPECT_EQ(json::parse(post(endpoint, {{"messages", json::array()}}).body)["choices"][0]["message"]["content"],
            "default");
  EXPECT_EQ(endpoint.callCount(), 3u);
}

TEST(ModelEndpoint, ToolCallsAndTheirResults) {
  ModelEndpoint endpoint;
  endpoint.then(ModelStep::callTool("c1", "run_command", {{"command", "ls"}}));
  json answer = json::parse(post(endpoint, {{"messages", json::array({userMessage("go")})}}).body);
  const json message = answer["choices"][0]["message"];
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(message["content"].is_null());
  EXPECT_EQ(message["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(message["tool_calls"][0]["type"], "function");
  // The arguments travel as a string holding JSON text, not as a nested object.
  EXPECT_EQ(message["tool_calls"][0]["function"]["arguments"], "{\"command\":\"ls\"}");

  endpoint.then(ModelStep::say("ok"));
  // The assistant message goes back exactly as received, followed by a tool message with the same
  // id, which is the pairing checkMessages accepts.
  post(endpoint,
       {{"messages",
         json::array({userMessage("go"), message, {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "a.txt"}}})}});
  EXPECT_EQ(endpoint.lastCall().toolResult("c1"), "a.txt");
  EXPECT_TRUE(endpoint.lastCall().toolResult("c2").is_null());
  EXPECT_TRUE(endpoint.problems().empty());
}

TEST(ModelEndpoint, BrokenAnswers) {
  ModelEndpoint endpoint;
  // Each post below uses up one step, so their order must match this queue.
  endpoint.then(ModelStep::dropConnection()).then(ModelStep::stall()).then(ModelStep::raw(200, "not json"));
  EXPECT_NE(post(endpoint, json::object()).error, "");
  HttpResponse stalled = post(endpoint, json::object(), 300);  // the client gives up
  EXPECT_NE(stalled.error, "");
  EXPECT_EQ(post(endpoint, json::object()).body, "not json");
  // Sent without the helper, which could only dump well-formed JSON. The queue is empty by now,
  // yet the call is counted and its body noted. Calls are numbered from 0, so the fourth is call
  // 3.
  HttpClient(10000).post(endpoint.baseUrl() + "/chat/completions", "{oops", {});
  EXPECT_EQ(endpoint.callCount(), 4u);
  EXPECT_EQ(endpoint.problems().back(), "call 3: request body is not JSON");
}

TEST(ModelEndpoint, StopsWhileHoldingBackAnAnswer) {
  auto endpoint = std::make_unique<ModelEndpoint>();
  endpoint->then(ModelStep::say("never").after(std::chrono::minutes(5)));
  // The URL is copied into the thread because the endpoint is destroyed while this request is
  // still open.
  std::thread client([url = endpoint->baseUrl()] { HttpClient(60000).post(url + "/chat/completions", "{}", {}); });
  // Without this wait the reset could come before the request arrives, and no answer would be held
  // back at all.
  ASSERT_TRUE(endpoint->waitForCalls(1));
  endpoint.reset();  // must not wait the five minutes
  client.join();
}

TEST(ModelEndpointChecks, MessageListTable) {
  auto call = [](const char* id) {
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  };
  auto assistant = [&](std::vector<const char*> ids) {
    json calls = json::array();
    for (auto id : ids) calls.push_back(call(id));
    return json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
  };
  auto tool = [](const char* id) { return json{{"role", "tool"}, {"tool_call_id", id}, {"content", "r"}}; };
  struct Case {
    const char* name;
    json messages;
    std::vector<std::string> problems;
  };
  // Answers may come in any order, as b before a shows, but only until the next user message. That
  // message closes the open calls, so a late answer yields two problems: the call without a tool
  // message, then the orphan. Indexes count from 0 within the list.
  const Case cases[] = {
      {"answered", json::array({userMessage("u"), assistant({"a", "b"}), tool("b"), tool("a"), userMessage("v")}), {}},
      {"unanswered at the end", json::array({userMessage("u"), assistant({"a"})}), {"tool call a has no tool message"}},
      {"unanswered before user",
       json::array({assistant({"a", "b"}), tool("a"), userMessage("v")}),
       {"tool call b has no tool message"}},
      {"answered twice",
       json::array({assistant({"a"}), tool("a"), tool("a")}),
       {"messages[2]: tool call a answered more than once"}},
      {"orphan", json::array({userMessage("u"), tool("z")}), {"messages[1]: orphan tool message for 'z'"}},
      {"late answer is an orphan",
       json::array({assistant({"a"}), userMessage("u"), tool("a")}),
       {"tool call a has no tool message", "messages[2]: orphan tool message for 'a'"}},
      {"not an array", json::object(), {"messages is not an array"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelEndpoint::checkMessages(c.messages), c.problems) << c.name;
}

}  // namespace
}  // namespace qm
