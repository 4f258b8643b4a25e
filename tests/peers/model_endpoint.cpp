/*
 * Plays the model side of a chat-completions exchange from a script. The ModelStep factories build
 * plain values that describe one reply, and then() queues them as responders in script_. For each
 * POST, answer() parses and checks the body, records the call and takes a responder, runs it,
 * waits out any first-byte delay and lets render() turn the step into an HttpReply. The script,
 * the log and the counters are shared with the peer's threads under mutex_, while changed_ wakes
 * both waiting tests and delayed answers.
 */
#include "peers/model_endpoint.h"

#include <map>
#include <set>
#include <utility>

namespace qm::test {
namespace {

using nlohmann::json;

constexpr const char* kPath = "/v1/chat/completions";

// Builds a reply with exactly one choice. `n` only makes the id distinct, as in "chatcmpl-3", and
// the usage numbers are fixed, so they say nothing about the real text.
json completion(int n, const std::string& model, json message, const char* finish) {
  return {{"id", "chatcmpl-" + std::to_string(n)},
          {"object", "chat.completion"},
          {"model", model},
          {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

}  // namespace

ModelStep ModelStep::say(std::string text) {
  ModelStep s;
  s.kind = Kind::Assistant;
  s.text = std::move(text);
  return s;
}

// Wraps the one call in an array so that it takes the same path as callTools().
ModelStep ModelStep::callTool(std::string id, std::string name, json arguments) {
  return callTools(
      json::array({{{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(arguments)}}}));
}

ModelStep ModelStep::callTools(const json& calls) {
  ModelStep s;
  s.kind = Kind::ToolCalls;
  for (const auto& c : calls) {
    // One branch is an lvalue and the other a temporary, so the conditional yields a copy, which
    // this reference keeps alive for the iteration.
    const json& args = c.contains("arguments") ? c["arguments"] : json::object();
    // The arguments travel as a string holding JSON: the object {"a":1} is dumped to the text
    // {"a":1}. A string is passed on unchanged, which lets a test send arguments that don't parse.
    // A missing id or name becomes an empty string.
    s.toolCalls.push_back(
        {{"id", c.value("id", "")},
         {"type", "function"},
         {"function",
          {{"name", c.value("name", "")}, {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}}}});
  }
  return s;
}

ModelStep ModelStep::httpError(int status, std::string body) {
  ModelStep s;
  s.kind = Kind::HttpError;
  s.status = status;
  s.body = std::move(body);
  return s;
}

ModelStep ModelStep::raw(int status, std::string body) {
  ModelStep s;
  s.kind = Kind::Raw;
  s.status = status;
  s.body = std::move(body);
  return s;
}

ModelStep ModelStep::emptyChoices() {
  ModelStep s;
  s.kind = Kind::EmptyChoices;
  return s;
}

ModelStep ModelStep::dropConnection() {
  ModelStep s;
  s.kind = Kind::Drop;
  return s;
}

ModelStep ModelStep::stall() {
  ModelStep s;
  s.kind = Kind::Stall;
  return s;
}

ModelStep ModelStep::redirect(int status, std::string location) {
  ModelStep s;
  s.kind = Kind::Redirect;
  s.status = status;
  s.body = std::move(location);
  return s;
}

ModelStep ModelStep::endless() {
  ModelStep s;
  s.kind = Kind::Endless;
  return s;
}

// Works on a copy, as withHeader() and after() do, so calls can be chained and one base step
// reused in several variants.
ModelStep ModelStep::dripping(std::chrono::milliseconds interval) const {
  ModelStep s = *this;
  s.dripInterval = interval;
  return s;
}

ModelStep ModelStep::withHeader(std::string name, std::string value) const {
  ModelStep s = *this;
  s.headers.emplace_back(std::move(name), std::move(value));
  return s;
}

ModelStep ModelStep::after(std::chrono::milliseconds delay) const {
  ModelStep s = *this;
  s.firstByteDelay = delay;
  return s;
}

// Returns a reference into `body`, valid only as long as this call object. The static null stands
// in when there is no list, so callers can test is_array() without checking the body first.
const json& ModelCall::messages() const {
  static const json none;
  if (!body.is_object()) return none;
  auto it = body.find("messages");
  return it == body.end() ? none : *it;
}

bool ModelCall::hasTools() const { return body.is_object() && body.contains("tools"); }

// hasTools() has to come first: operator[] on a const json must not be given a missing key.
json ModelCall::tools() const { return hasTools() ? body["tools"] : json(); }

std::string ModelCall::model() const {
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                 : std::string();
}

std::string ModelCall::authorization() const { return http.header("Authorization"); }

json ModelCall::lastMessage() const {
  const json& m = messages();
  return m.is_array() && !m.empty() ? m.back() : json();
}

// Comparing json values instead of strings means that a role or id of another type simply doesn't
// match, where reading it as a string would throw. The first match wins, and a matching message
// without content also gives null.
json ModelCall::toolResult(const std::string& toolCallId) const {
  const json& list = messages();
  if (!list.is_array()) return nullptr;
  for (const json& m : list)
    if (m.is_object() && m.value("role", json()) == "tool" && m.value("tool_call_id", json()) == toolCallId)
      return m.value("content", json());
  return nullptr;
}

// Walks the list once, keeping in `open` the calls of the latest assistant turn. With calls a and
// b, a tool message for a and then a user message, the user message closes the turn and b is
// reported as unanswered.
std::vector<std::string> ModelEndpoint::checkMessages(const json& messages) {
  std::vector<std::string> problems;
  if (!messages.is_array()) {
    problems.push_back("messages is not an array");
    return problems;
  }
  std::map<std::string, int> open;  // tool call id -> answers so far, for the last assistant turn
  // Ends the current turn: reports each call still at 0 answers, then forgets the ids, so that a
  // later tool message for one of them counts as an orphan.
  auto close = [&] {
    for (const auto& [id, answers] : open)
      if (answers == 0) problems.push_back("tool call " + id + " has no tool message");
    open.clear();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string at = "messages[" + std::to_string(i) + "]: ";
    // A malformed entry also ends the turn, so tool messages after it are orphans.
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) {
      problems.push_back(at + "not an object with a string role");
      close();
      continue;
    }
    const std::string role = m["role"];
    if (role == "tool") {
      const std::string id =
          m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>() : "";
      auto it = open.find(id);
      // A missing or non-string tool_call_id has become "" and lands here too, since an empty id
      // is never put into `open`.
      if (it == open.end())
        problems.push_back(at + "orphan tool message for '" + id + "'");
      else if (++it->second > 1)
        problems.push_back(at + "tool call " + id + " answered more than once");
      if (!m.contains("content") || !m["content"].is_string())
        problems.push_back(at + "tool message without text content");
      // Skips close(), so several tool messages in a row can answer the same turn.
      continue;
    }
    close();
    if (role == "assistant" && m.contains("tool_calls")) {
      const json& calls = m["tool_calls"];
      if (!calls.is_array()) {
        problems.push_back(at + "tool_calls is not an array");
        continue;
      }
      for (const json& c : calls) {
        const std::string id =
            c.is_object() && c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "";
        if (id.empty()) {
          problems.push_back(at + "tool call without an id");
          continue;
        }
        // emplace leaves the existing entry alone, so a repeated id is reported here and needs
        // just one tool message.
        if (!open.emplace(id, 0).second) problems.push_back(at + "tool call id " + id + " used twice");
      }
    }
  }
  close();
  return problems;
}

// Sets the fallback before the route, so a request that arrives with nothing queued has a
// responder to run. The handler keeps `this`, which is one reason the class can't be copied.
ModelEndpoint::ModelEndpoint() {
  otherwise_ = [](const ModelCall&) { return ModelStep::httpError(500, "no scripted model reply"); };
  peer_.on("POST", kPath, [this](const HttpRequestRecord& r) { return answer(r); });
}

// Setting the flag under the lock keeps a delayed answer from missing it between testing its
// condition and going to sleep. Without the wake-up, the peer's threads would sit out their
// firstByteDelay before they could stop.
ModelEndpoint::~ModelEndpoint() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

std::string ModelEndpoint::baseUrl() const { return peer_.url("/v1"); }

// The step is captured by value, so the queued responder doesn't depend on the caller's object.
ModelEndpoint& ModelEndpoint::then(ModelStep step) {
  return then([step](const ModelCall&) { return step; });
}

ModelEndpoint& ModelEndpoint::then(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(responder));
  return *this;
}

void ModelEndpoint::otherwise(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  otherwise_ = std::move(responder);
}

std::size_t ModelEndpoint::stepsLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.size();
}

// Returns a copy, so a test can inspect the calls while further requests are being recorded.
std::vector<ModelCall> ModelEndpoint::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::size_t ModelEndpoint::callCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

ModelCall ModelEndpoint::lastCall() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.empty() ? ModelCall{} : calls_.back();
}

// `count` is the total since construction, not the number of new calls, so this returns true at
// once if it has been reached. A recorded call may still be waiting for its answer. False means
// the limit ran out.
bool ModelEndpoint::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

std::vector<std::string> ModelEndpoint::problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  for (std::size_t i = 0; i < calls_.size(); ++i)
    for (const auto& p : calls_[i].problems) all.push_back("call " + std::to_string(i) + ": " + p);
  return all;
}

HttpReply ModelEndpoint::answer(const HttpRequestRecord& request) {
  ModelCall call;
  call.http = request;
  // With exceptions turned off, bad JSON gives a discarded value, replaced below by null so that
  // the ModelCall accessors see an ordinary empty body.
  call.body = json::parse(request.body, nullptr, false);
  if (call.body.is_discarded()) {
    call.body = nullptr;
    call.problems.push_back("request body is not JSON");
  } else {
    call.problems = checkMessages(call.messages());
  }
  Responder responder;
  {
    // Recording the call and taking its responder under one lock keeps the two in step when
    // requests overlap: with two steps queued up front, calls_[0] gets the first and calls_[1] the
    // second.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (!script_.empty()) {
      responder = std::move(script_.front());
      script_.pop_front();
    } else {
      // Copied rather than moved, because the fallback serves any number of requests.
      responder = otherwise_;
    }
  }
  // Announced before the responder runs, so waitForCalls() can return while that responder is
  // still blocked or the answer is held back.
  changed_.notify_all();
  ModelStep step;
  try {
    // Runs without mutex_, so a responder may itself call then() or callCount() without
    // deadlocking.
    step = responder(call);
  } catch (const std::exception& e) {
    step = ModelStep::httpError(500, std::string("responder failed: ") + e.what());
  }
  if (step.firstByteDelay.count() > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // New calls also signal changed_; the predicate sends the wait back to sleep until the delay
    // is over or the endpoint is being destroyed.
    changed_.wait_for(lock, step.firstByteDelay, [&] { return stopping_; });
  }
  return render(step, call);
}

HttpReply ModelEndpoint::render(const ModelStep& step, const ModelCall& call) {
  int n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers replies in the order they are rendered, starting at 1. A delayed answer can
    // therefore carry a higher number than a call that was recorded after it.
    n = ++answered_;
  }
  HttpReply reply;
  const std::vector<std::pair<std::string, std::string>> jsonType = {{"Content-Type", "application/json"}};
  switch (step.kind) {
    case ModelStep::Kind::Assistant:
      reply.headers = jsonType;
      reply.body = completion(n, call.model(), {{"role", "assistant"}, {"content", step.text}}, "stop").dump();
      break;
    case ModelStep::Kind::ToolCalls:
      reply.headers = jsonType;
      reply.body =
          completion(n, call.model(), {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", step.toolCalls}},
                     "tool_calls")
              .dump();
      break;
    case ModelStep::Kind::EmptyChoices:
      reply.headers = jsonType;
      reply.body =
          json({{"id", "chatcmpl-" + std::to_string(n)}, {"object", "chat.completion"}, {"choices", json::array()}})
              .dump();
      break;
    case ModelStep::Kind::HttpError:
    case ModelStep::Kind::Raw:
      // These two kinds take status, headers and body straight from the step, with no content type
      // added.
      reply.status = step.status;
      reply.headers = step.headers;
      reply.body = step.body;
      break;
    case ModelStep::Kind::Drop: reply.resetInstead = true; break;
    case ModelStep::Kind::Stall: reply.stallInstead = true; break;
    case ModelStep::Kind::Endless:
      reply.headers = jsonType;
      reply.endlessBody = true;
      reply.body = std::string(64 * 1024, 'x');
      break;
    case ModelStep::Kind::Redirect:
      reply.status = step.status;
      // The step's body field holds the target here, and the reply itself gets no body.
      reply.headers = {{"Location", step.body}};
      break;
  }
  // Applied after the switch, so dripping() combines with any kind. At one byte per 10 ms, a
  // 100-byte body takes about a second.
  if (step.dripInterval.count() > 0) {
    reply.dripIntervalMs = static_cast<int>(step.dripInterval.count());
    reply.dripBytes = 1;
  }
  return reply;
}

}  // namespace qm::test
