/*
 * Pins both directions of the IPC envelope: how readRequest turns one line into a Request or an
 * error text, and how the builders lay out answers, errors, events and requests. The reading tests
 * feed raw JSON and look at the accepted flag, the fields and the message. The writing tests
 * compare whole lines byte for byte, with dumpLine and the shorter successLine as references for
 * long or interruptible answers. The tests share no state, so each can be changed alone.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "protocol/names.h"

namespace {

using nlohmann::json;
using namespace qm::ipc;

struct VersionCase {
  const char* line;
  bool accepted;
  // Null leaves the text to the checks after the loop, where just parts of the message are pinned
  // because the JSON library words the rest.
  const char* error;
};

TEST(IpcEnvelope, VersionIsReadAsTheEnvelopeSays) {
  // The version is taken as a number and cut toward zero before it is compared with 1: true and
  // 1.5 give 1 and pass, an absent field, false and -0.5 give 0, and 2.9 gives 2. A string is not
  // converted at all.
  const VersionCase cases[] = {
      {R"({"id":"a","method":"m","v":1})", true, ""},
      {R"({"id":"a","method":"m","v":true})", true, ""},
      {R"({"id":"a","method":"m","v":1.5})", true, ""},
      {R"({"id":"a","method":"m","v":1.0})", true, ""},
      {R"({"id":"a","method":"m"})", false, "unsupported ipc protocol version 0, core speaks 1"},
      {R"({"id":"a","v":false})", false, "unsupported ipc protocol version 0, core speaks 1"},
      {R"({"id":"a","v":2})", false, "unsupported ipc protocol version 2, core speaks 1"},
      {R"({"id":"a","v":-3})", false, "unsupported ipc protocol version -3, core speaks 1"},
      {R"({"id":"a","v":-0.5})", false, "unsupported ipc protocol version 0, core speaks 1"},
      {R"({"id":"a","v":2.9})", false, "unsupported ipc protocol version 2, core speaks 1"},
      // Would wrap to 1 if narrowed to 32 bits.
      {R"({"id":"a","v":4294967297})", false, "unsupported ipc protocol version 4294967297, core speaks 1"},
      {R"({"id":"a","v":18446744073709551615})", false,
       "unsupported ipc protocol version 18446744073709551615, core speaks 1"},
      {R"({"id":"a","v":1e300})", false, "unsupported ipc protocol version (too large), core speaks 1"},
      {R"({"id":"a","v":-1e300})", false, "unsupported ipc protocol version (too large), core speaks 1"},
      // Read as a rounded float: never echoed as a number that was not sent.
      {R"({"id":"a","v":18446744073709551617})", false,
       "unsupported ipc protocol version (too large), core speaks 1"},
      {R"({"id":"a","v":"1"})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Request request;
    std::string error;
    EXPECT_EQ(readRequest(c.line, request, error), c.accepted);
    // The id is filled in even when the version is refused, so that the refusal can still name its
    // request.
    ASSERT_TRUE(request.id.has_value());
    EXPECT_EQ(*request.id, "a");
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
  Request request;
  std::string error;
  readRequest(R"({"id":"a","v":"1"})", request, error);
  // rfind from position 0 can match nowhere but at the start, so a result of 0 means the text
  // begins with this prefix.
  EXPECT_EQ(error.rfind("bad request: ", 0), 0u) << error;
  EXPECT_NE(error.find("type must be number"), std::string::npos) << error;
}

TEST(IpcEnvelope, AbsentFieldsTakeTheirDefaults) {
  Request request;
  std::string error;
  ASSERT_TRUE(readRequest(R"({"v":1})", request, error));
  // An absent id becomes an empty string, which differs from the unset id left by a line that
  // could not be parsed.
  EXPECT_EQ(*request.id, "");
  EXPECT_EQ(request.method, "");
  EXPECT_EQ(request.params, json::object());
  ASSERT_TRUE(readRequest(R"({"v":1,"params":[1,{"a":null}],"method":"x"})", request, error));
  EXPECT_EQ(request.params, json::parse(R"([1,{"a":null}])"));
}

TEST(IpcEnvelope, NestingIsBounded) {
  // The request object is itself one level, so kMaxNesting - 1 arrays inside it reach the bound
  // without passing it.
  const std::string ok = std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Request request;
  std::string error;
  EXPECT_TRUE(readRequest(R"({"v":1,"params":)" + ok + "}", request, error)) << error;
  EXPECT_FALSE(readRequest(R"({"v":1,"id":"x","params":)" + deep + "}", request, error));
  // The id stands before the deep part in the text, yet a line refused during parsing gives none
  // of its fields back.
  EXPECT_FALSE(request.id.has_value());
  EXPECT_EQ(error.rfind("bad request: JSON nested deeper than 512 levels", 0), 0u) << error;
  EXPECT_THROW(parseLine(deep), std::exception);
}

TEST(IpcEnvelope, QuotedErrorTextIsBounded) {
  // An unterminated 1 MiB string: the answer names the byte, it does not quote the line.
  const std::string line = "{\"v\":1,\"id\":\"" + std::string(1 << 20, 'a');
  Request request;
  std::string error;
  EXPECT_FALSE(readRequest(line, request, error));
  EXPECT_EQ(error.rfind("bad request: invalid JSON at byte", 0), 0u) << error.substr(0, 80);
  // The 3 leaves room for the "..." that marks a cut.
  EXPECT_LE(error.size(), std::string("bad request: ").size() + kMaxQuotedErrorBytes + 3);
  // A cut never splits a UTF-8 sequence.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE4\xB8\xAD";
  const std::string quoted = badRequest(std::runtime_error(text));
  // The 400 characters of three bytes make 1,200 bytes. What is kept is 510, or 170 whole
  // characters, so the cut lies between two of them.
  EXPECT_EQ(quoted.size(), std::string("bad request: ").size() + 510 + 3);
  EXPECT_EQ(quoted.substr(quoted.size() - 3), "...");
}

TEST(IpcEnvelope, LinesAreCompactSortedAndValidUtf8) {
  EXPECT_EQ(successLine("1", json{{"b", 1}, {"a", "x y"}}), R"({"id":"1","ok":true,"result":{"a":"x y","b":1},"v":1})");
  EXPECT_EQ(errorLine(std::string("7"), "boom"), R"({"error":"boom","id":"7","ok":false,"v":1})");
  // Without an id the field is left out altogether, not written as null.
  EXPECT_EQ(errorLine(std::nullopt, "boom"), R"({"error":"boom","ok":false,"v":1})");
  EXPECT_EQ(eventLine("status", json{{"z", true}}), R"({"data":{"z":true},"event":"status","v":1})");
  EXPECT_EQ(requestLine("r", "status", json::object()), R"({"id":"r","method":"status","params":{},"v":1})");
  // Raw UTF-8 stays raw; invalid bytes in values and keys become U+FFFD instead of throwing.
  EXPECT_EQ(successLine("\xE4\xB8\xAD", json("\xC3\xA9")), "{\"id\":\"\xE4\xB8\xAD\",\"ok\":true,\"result\":\"\xC3\xA9\",\"v\":1}");
  // The literal is in two parts because b is a hex digit: written together, the escape would
  // swallow it.
  const std::string bad = "a\xFF" "b";
  const std::string line = eventLine(bad, json{{bad, bad}});
  EXPECT_EQ(line, "{\"data\":{\"a\xEF\xBF\xBD" "b\":\"a\xEF\xBF\xBD" "b\"},\"event\":\"a\xEF\xBF\xBD" "b\",\"v\":1}");
  EXPECT_NO_THROW(parseLine(line));
  // Every built line is read back as the same message the library would build.
  EXPECT_EQ(parseLine(successLine("1", json{{"k", {1, 2}}})).dump(),
            json({{"id", "1"}, {"ok", true}, {"result", {{"k", {1, 2}}}}, {"v", 1}}).dump());
}

// Answers and events are written once into their line, with room for the line feed that ends it
// on the wire; the text is the library's own, whatever the value holds.
TEST(IpcEnvelope, ALongLineIsTheLibrarysTextWrittenOnce) {
  // 300 messages of 4,000 bytes are about 1.2 MB, which takes the line past the 1 MiB checked at
  // the end.
  json transcript = json::array();
  for (int i = 0; i < 300; ++i)
    transcript.push_back(json{{"role", i % 2 ? "assistant" : "user"},
                              {"content", std::string(4000, 'x') + "\n\n\xE4\xB8\xAD\"" + std::to_string(i)},
                              {"atMs", 1781000000000 + i}});
  std::string controls;
  // Runs through the codes 1 to 31. JSON must escape each of them, so the text grows well beyond
  // the size of the value.
  for (int i = 0; i < 100000; ++i) controls += static_cast<char>(1 + i % 31);
  const json rows[] = {
      json{{"conversationId", "c"}, {"messages", transcript}, {"running", false}, {"runId", nullptr}},
      json(controls),
      json{{"bad", "a\xFF" "b" + std::string(100000, '\\')}, {"n", 1.5}, {"deep", {{{"x", json::array()}}}}},
      json::array(),
      json(nullptr),
  };
  for (const json& value : rows) {
    const std::string line = successLine("\xE4\xB8\xAD", value);
    EXPECT_EQ(line, "{\"id\":\"\xE4\xB8\xAD\",\"ok\":true,\"result\":" + dumpLine(value) + ",\"v\":1}");
    EXPECT_EQ(eventLine("e", value), "{\"data\":" + dumpLine(value) + ",\"event\":\"e\",\"v\":1}");
  }
  // Ordinary text fits the room made for it at once.
  const std::string line = successLine("1", rows[0]);
  EXPECT_GT(line.size(), std::size_t{1} << 20);
  // At least one spare byte means the line feed can be added without moving the whole line to a
  // larger buffer.
  EXPECT_GT(line.capacity(), line.size());
}

// An answer made a piece at a time so the stop can end it is the same line; once the stop says
// so it ends, and a small one never asks.
TEST(IpcEnvelope, AnAnswerTheStopCanCutIsTheSameLine) {
  json transcript = json::array();
  for (int i = 0; i < 5000; ++i)
    transcript.push_back(json{{"role", i % 2 ? "assistant" : "user"}, {"content", "a\xFF\"" + std::to_string(i)}, {"parts", json::array()}});
  const json rows[] = {
      json{{"conversationId", "c"}, {"messages", transcript}, {"running", false}, {"runId", nullptr}, {"e", json::object()}},
      json{{"k", {{{"x", {1, 2}}}, json::array(), json::object()}}, {"s", "\xE4\xB8\xAD"}},
      json::array(),
      json::object(),
      json(7),
  };
  for (const json& value : rows) {
    std::size_t asked = 0;
    const auto line = successLine("1", value, [&] {
      ++asked;
      return false;
    });
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, successLine("1", value));
    // 5,000 messages contain four full groups of 1,024 (4,096 in all); a fifth would need 5,120.
    // The addresses can be compared because the loop binds to the rows by reference.
    EXPECT_EQ(asked, &value == &rows[0] ? 4u : 0u) << "asked every 1,024 entries";
  }
  std::size_t asked = 0;
  // The first question is answered no and the second yes. The count staying at 2 shows that
  // nothing is asked after the stop.
  EXPECT_FALSE(successLine("1", rows[0], [&] { return ++asked == 2; }));
  EXPECT_EQ(asked, 2u);
}

TEST(IpcNames, MethodTableHoldsEachNameOnce) {
  // A set drops repeats, so equal sizes below mean that no name occurs twice. The fixed count
  // makes adding or removing a method a change here too.
  std::set<std::string_view> seen(method::kAll.begin(), method::kAll.end());
  EXPECT_EQ(method::kAll.size(), 49u);
  EXPECT_EQ(seen.size(), method::kAll.size());
  EXPECT_EQ(method::kAll.front(), "status");
  EXPECT_EQ(method::kAll.back(), "shutdown");
}

}  // namespace
