#pragma once
// In-process peers of the agent loop: a model client that plays a script and a tool host that
// records every call it gets. Both take concurrent calls.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/loop.h"

namespace qm::test {

using nlohmann::json;

// A tool call in the chat-completions form, arguments given as JSON text.
inline json toolCall(const std::string& id, const std::string& name, const std::string& arguments) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

inline json toolCall(const std::string& id, const std::string& name, const json& arguments = json::object()) {
  return toolCall(id, name, arguments.dump());
}

inline json callsReply(json calls) {
  return json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}};
}

inline json answerReply(const std::string& text) {
  return json{{"role", "assistant"}, {"content", text}};
}

class ScriptedModelClient : public runtime::ModelClient {
 public:
  using Step = std::function<json(const json& messages, const json& tools)>;

  struct Call {
    json messages;
    json tools;
  };

  ScriptedModelClient& reply(json message) {
    return then([message](const json&, const json&) { return message; });
  }
  ScriptedModelClient& fail(const std::string& what) {
    return then([what](const json&, const json&) -> json { throw std::runtime_error(what); });
  }
  ScriptedModelClient& then(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(step));
    return *this;
  }
  // Played once the script is used up; without it an exhausted script fails the call.
  void otherwise(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(step);
  }

  json chat(const json& messages, const json& tools, std::stop_token) override {
    Step step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({messages, tools});
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else {
        step = fallback_;
      }
    }
    if (!step) throw std::runtime_error("model script exhausted");
    return step(messages, tools);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t callCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  Step fallback_;
  std::vector<Call> calls_;
};

class RecordingToolHost : public runtime::ToolHost {
 public:
  using Handler = std::function<std::string(const runtime::ToolInvocation&)>;

  explicit RecordingToolHost(json tools = json::array({{{"type", "function"},
                                                         {"function", {{"name", "read_file"}}}}}))
      : tools_(std::move(tools)) {}

  // Answers calls of one tool; other tools answer {"ok":true,"tool":name}.
  void on(const std::string& name, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[name] = std::move(handler);
  }
  void answer(const std::string& name, const std::string& result) {
    on(name, [result](const runtime::ToolInvocation&) { return result; });
  }

  json listTools() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++listCalls_;
    return tools_;
  }

  std::string invoke(const std::string& name, const json& arguments) override {
    runtime::ToolInvocation call;
    call.name = name;
    call.arguments = arguments;
    return invoke(call);
  }

  std::string invoke(const runtime::ToolInvocation& call) override {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      invocations_.push_back(call);
      auto it = handlers_.find(call.name);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) return handler(call);
    return json{{"ok", true}, {"tool", call.name}}.dump();
  }

  std::vector<runtime::ToolInvocation> invocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return invocations_;
  }
  int listCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return listCalls_;
  }

 private:
  mutable std::mutex mutex_;
  json tools_;
  std::map<std::string, Handler> handlers_;
  std::vector<runtime::ToolInvocation> invocations_;
  int listCalls_ = 0;
};

}  // namespace qm::test
