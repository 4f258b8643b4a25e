#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "peers/http_peer.h"

namespace qm::test {

// One scripted answer of the model endpoint.
struct ModelStep {
  enum class Kind { Assistant, ToolCalls, HttpError, Raw, EmptyChoices, Drop, Stall, Redirect, Endless };
  Kind kind = Kind::Assistant;
  std::string text;                                    // Assistant
  nlohmann::json toolCalls = nlohmann::json::array();  // ToolCalls: chat-completion tool_calls
  int status = 200;                                    // HttpError, Raw
  std::string body;                                    // HttpError, Raw; Redirect: the Location
  std::vector<std::pair<std::string, std::string>> headers;  // HttpError, Raw: sent with the answer
  std::chrono::milliseconds firstByteDelay{0};
  std::chrono::milliseconds dripInterval{0};  // 0: the body at once

  // An assistant message with this text.
  static ModelStep say(std::string text);
  // An assistant message calling one tool; `arguments` is sent as its JSON text.
  static ModelStep callTool(std::string id, std::string name, nlohmann::json arguments = nlohmann::json::object());
  // Several calls in one turn: each {"id", "name", "arguments"}.
  static ModelStep callTools(const nlohmann::json& calls);
  static ModelStep httpError(int status, std::string body);
  // Any status and body, sent as given (non-JSON answers, odd shapes).
  static ModelStep raw(int status, std::string body);
  // A well-formed answer whose "choices" is empty.
  static ModelStep emptyChoices();
  // The connection is reset once the request is read.
  static ModelStep dropConnection();
  // No answer at all until the client gives up.
  static ModelStep stall();
  // A 200 answer whose body never ends: the start of a completion, then filler until the client goes.
  static ModelStep endless();
  // Sends the client on to `location` with this 3xx status.
  static ModelStep redirect(int status, std::string location);
  // The same answer with this header as well.
  ModelStep withHeader(std::string name, std::string value) const;
  // The same answer, its first byte held back this long.
  ModelStep after(std::chrono::milliseconds delay) const;
  // The same answer, its body sent one byte at a time with this pause between bytes.
  ModelStep dripping(std::chrono::milliseconds interval) const;
};

// One request the endpoint received.
struct ModelCall {
  HttpRequestRecord http;
  nlohmann::json body;                // null when the body was not JSON
  std::vector<std::string> problems;  // what is wrong with its message list (empty: well formed)

  const nlohmann::json& messages() const;  // the body's "messages" (null when missing)
  bool hasTools() const;
  nlohmann::json tools() const;
  std::string model() const;
  std::string authorization() const;  // the Authorization header, empty when none
  // The last message of the list, null when there is none.
  nlohmann::json lastMessage() const;
  // The content of the tool message answering `toolCallId`, null when there is none.
  nlohmann::json toolResult(const std::string& toolCallId) const;
};

// A loopback chat-completions endpoint: POST <baseUrl()>/chat/completions answers from a queue
// of scripted steps, records every request and checks that every message list is well formed
// (every tool call answered by exactly one tool message right after its assistant message, no
// orphan tool message).
class ModelEndpoint {
 public:
  using Responder = std::function<ModelStep(const ModelCall& call)>;

  ModelEndpoint();
  ~ModelEndpoint();
  ModelEndpoint(const ModelEndpoint&) = delete;
  ModelEndpoint& operator=(const ModelEndpoint&) = delete;

  // "http://127.0.0.1:<port>/v1"; the model settings take it as their base URL.
  std::string baseUrl() const;

  // Queues answers, used one per request in order.
  ModelEndpoint& then(ModelStep step);
  ModelEndpoint& then(Responder responder);
  // Used when the queue is empty; by default HTTP 500 "no scripted model reply".
  void otherwise(Responder responder);
  std::size_t stepsLeft() const;

  std::vector<ModelCall> calls() const;
  std::size_t callCount() const;
  ModelCall lastCall() const;
  bool waitForCalls(std::size_t count, std::chrono::milliseconds limit = kHangLimit) const;
  // Every problem of every request, as "call <n>: <problem>".
  std::vector<std::string> problems() const;

  HttpPeer& http() { return peer_; }

  // The checks applied to each request's message list.
  static std::vector<std::string> checkMessages(const nlohmann::json& messages);

 private:
  HttpReply answer(const HttpRequestRecord& request);
  HttpReply render(const ModelStep& step, const ModelCall& call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Responder> script_;
  Responder otherwise_;
  std::vector<ModelCall> calls_;
  int answered_ = 0;
  HttpPeer peer_;  // last: its threads stop before the rest goes
};

}  // namespace qm::test
