/*
 * Builds chat entries as JSON from repeated filler sentences. Everything is computed from the
 * conversation index and the turn number, with no randomness or shared state, so a given pair of
 * arguments yields the same entry on each run. The index changes only the id, title and update
 * time; the messages are the same in all conversations of equal length.
 */
#pragma once
// Conversations of realistic size for the store benchmarks: twelve turns each, with a tool call
// and its output per turn, about 70 KB of model context and transcript together.
#include <string>

#include <nlohmann/json.hpp>

#include "chat/chat.h"

namespace qm::bench {

inline std::string sentence(int n) {
  return "Step " + std::to_string(n) +
         ": read src/util.cpp and tests/util_test.cpp, compared the two helpers, 第 " + std::to_string(n) +
         " 步 — the second one trims trailing blanks twice; replaced it with the first and reran the tests. ";
}

// Sentences are numbered from n, so neighbouring turns overlap: paragraph(3, 2) holds steps 3 and
// 4, paragraph(4, 2) steps 4 and 5.
inline std::string paragraph(int n, int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) text += sentence(n + i);
  return text;
}

// One stored conversation, "conv-<i>", as chats.json holds it.
inline nlohmann::json conversationEntry(int i, int turns = 12) {
  using nlohmann::json;
  json messages = json::array({{{"role", "system"}, {"content", std::string(ChatService::kSystemPrompt)}}});
  json transcript = json::array();
  for (int turn = 0; turn < turns; ++turn) {
    messages.push_back({{"role", "user"}, {"content", paragraph(turn, 2)}});
    // The innermost braces make one call object and the pair around them a one-element array. The
    // arguments are JSON text inside a string, so their quotes are escaped again when the entry is
    // dumped.
    messages.push_back({{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls", {{{"id", "call_" + std::to_string(turn)},
                                         {"type", "function"},
                                         {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"src/util.cpp\"}"}}}}}}});
    // Carries the id of the call just above, which ties this output to it.
    messages.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(turn)}, {"content", paragraph(turn, 14)}});
    messages.push_back({{"role", "assistant"}, {"content", paragraph(turn, 6)}});
    transcript.push_back({{"role", "user"}, {"content", paragraph(turn, 2)}, {"atMs", 1700000000000 + turn}});
    transcript.push_back({{"role", "assistant"},
                          {"content", paragraph(turn, 6)},
                          {"steps", {{{"phase", "tool"}, {"detail", "read_file src/util.cpp"}, {"durationMs", 12}}}},
                          {"atMs", 1700000000000 + turn}});
  }
  return {{"id", "conv-" + std::to_string(i)},
          {"title", "整理 util 模块 " + std::to_string(i)},
          {"updatedAtMs", 1700000000000 + i},
          {"messages", std::move(messages)},
          {"transcript", std::move(transcript)}};
}

}  // namespace qm::bench
