/*
 * Checks the request and frame functions directly, with no host process or engine. Request lines
 * go through checkRequest() together with a ready flag, and come out silent, refused with an error
 * frame, or accepted with their id and cleaned arguments. Frames go the other way through
 * frameLine() and are compared as exact text.
 */
#include <gtest/gtest.h>

#include <string>

#include "isolated-browser/frame.h"

namespace qm::browserhost {
namespace {

using nlohmann::json;

// One request line and its expected outcome. When `silent` is set, `code` and `id` are not
// compared. In this table a refusal as INVALID_REQUEST has an empty id, while the other codes
// repeat the id of the request.
struct Case {
  const char* name;
  std::string line;
  bool ready;
  bool silent;
  std::string code;  // empty: passes the checks
  std::string id;    // reply id
};

// The cases fix which check wins: the JSON and the types of id and method, then a missing or empty
// id, then readiness (which close passes), then the method name, then its arguments.
TEST(BrowserHostProtocol, RequestChecksInOrder) {
  const std::string text16k(kMaxTypeBytes, 'x');
  const std::string text16k1(kMaxTypeBytes + 1, 'x');
  // Shows that the limit counts bytes, not characters: this character takes 3 bytes in UTF-8, so
  // 6000 of them make 18000 bytes, over 16384.
  std::string chinese6000;
  for (int i = 0; i < 6000; ++i) chinese6000 += "字";
  // A ref is a lower-case e followed by digits only, and leading zeros are allowed. Params of the
  // wrong type are refused for navigate but ignored for start and screenshot, which take none.
  const Case cases[] = {
      {"not json", "{", true, false, "INVALID_REQUEST", ""},
      {"trailing text", R"({"id":"1","method":"status"} x)", true, false, "INVALID_REQUEST", ""},
      {"not an object", "[1]", true, false, "INVALID_REQUEST", ""},
      {"id a number", R"({"id":1,"method":"status"})", true, false, "INVALID_REQUEST", ""},
      {"method a number", R"({"id":"1","method":2})", true, false, "INVALID_REQUEST", ""},
      {"no id", R"({"method":"close"})", true, true, "", ""},
      {"empty id close", R"({"id":"","method":"close"})", false, true, "", ""},
      {"close before ready", R"({"id":"1","method":"close"})", false, false, "", "1"},
      {"status before ready", R"({"id":"1","method":"status"})", false, false, "ENGINE_NOT_READY", "1"},
      {"unknown before ready", R"({"id":"1","method":"fly"})", false, false, "ENGINE_NOT_READY", "1"},
      {"unknown", R"({"id":"1","method":"fly"})", true, false, "UNKNOWN_METHOD", "1"},
      {"start", R"({"id":"1","method":"start","params":7})", true, false, "", "1"},
      {"navigate empty", R"({"id":"1","method":"navigate"})", true, false, "INVALID_ARGUMENT", "1"},
      {"navigate url number", R"({"id":"n","method":"navigate","params":{"url":5}})", true, false, "INVALID_REQUEST", ""},
      {"navigate params string", R"({"id":"n","method":"navigate","params":"x"})", true, false, "INVALID_REQUEST", ""},
      {"maxElements string", R"({"id":"s","method":"snapshot","params":{"maxElements":"9"}})", true, false, "INVALID_REQUEST", ""},
      {"click E1", R"({"id":"1","method":"click","params":{"ref":"E1"}})", true, false, "INVALID_ARGUMENT", "1"},
      {"click e", R"({"id":"1","method":"click","params":{"ref":"e"}})", true, false, "INVALID_ARGUMENT", "1"},
      {"click e1a", R"({"id":"1","method":"click","params":{"ref":"e1a"}})", true, false, "INVALID_ARGUMENT", "1"},
      {"click blank e1", R"({"id":"1","method":"click","params":{"ref":" e1"}})", true, false, "INVALID_ARGUMENT", "1"},
      {"click e007", R"({"id":"1","method":"click","params":{"ref":"e007"}})", true, false, "", "1"},
      {"type 16384 bytes", json{{"id", "t"}, {"method", "type"}, {"params", {{"ref", "e1"}, {"text", text16k}}}}.dump(), true,
       false, "", "t"},
      {"type 16385 bytes", json{{"id", "t"}, {"method", "type"}, {"params", {{"ref", "e1"}, {"text", text16k1}}}}.dump(), true,
       false, "INVALID_ARGUMENT", "t"},
      {"type 6000 chinese", json{{"id", "t"}, {"method", "type"}, {"params", {{"ref", "e1"}, {"text", chinese6000}}}}.dump(),
       true, false, "INVALID_ARGUMENT", "t"},
      {"type text number", R"({"id":"t","method":"type","params":{"ref":"e1","text":3}})", true, false, "INVALID_REQUEST", ""},
      {"screenshot params ignored", R"({"id":"1","method":"screenshot","params":[]})", true, false, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckedRequest r = checkRequest(c.line, c.ready);
    EXPECT_EQ(r.silent, c.silent);
    // A silent request gets no reply, so there is no code or id to compare.
    if (c.silent) continue;
    if (c.code.empty()) {
      // The message is built only when the check fails, which is when there is an error to dump.
      EXPECT_FALSE(r.error.has_value()) << r.error->dump();
      EXPECT_EQ(r.id, c.id);
    } else {
      // ASSERT rather than EXPECT, because the lines below dereference the error.
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ((*r.error)["code"], c.code);
      EXPECT_EQ((*r.error)["id"], c.id);
      EXPECT_EQ((*r.error)["ok"], false);
    }
  }
}

TEST(BrowserHostProtocol, MaxElementsIsClamped) {
  // Without a value the count is 240; others are brought into 1 to 500, and 7.9 loses its
  // fraction. 1e300 fits a double but no int, so the upper limit has to be applied before the
  // conversion.
  const std::pair<const char*, int> cases[] = {
      {R"({})", 240}, {R"({"maxElements":0})", 1}, {R"({"maxElements":-3})", 1}, {R"({"maxElements":10000})", 500},
      {R"({"maxElements":7.9})", 7}, {R"({"maxElements":500})", 500}, {R"({"maxElements":1e300})", 500},
  };
  for (const auto& [params, expected] : cases) {
    SCOPED_TRACE(params);
    // The params are spliced in as text, so the parser sees 7.9 and 1e300 exactly as written.
    const CheckedRequest r = checkRequest(std::string(R"({"id":"s","method":"snapshot","params":)") + params + "}", true);
    ASSERT_FALSE(r.error.has_value());
    EXPECT_EQ(r.maxElements, expected);
  }
}

TEST(BrowserHostProtocol, FramesAreCompactSortedUtf8Lines) {
  // Compared as strings because equality of json values would overlook key order, spacing and the
  // closing newline, which readers need to find the end of a frame.
  EXPECT_EQ(frameLine(readyEvent()),
            R"({"downloadsAllowed":false,"engine":"chromium","event":"ready","privateNetworkAllowed":false,)"
            R"("profileIsolation":"vodevuva-owned-ephemeral","protocolVersion":1,"viewport":{"height":900,"width":1280}})"
            "\n");
  EXPECT_EQ(frameLine(errorFrame("7", "BROWSER_BUSY", "已有网页导航正在进行")),
            "{\"code\":\"BROWSER_BUSY\",\"error\":\"已有网页导航正在进行\",\"id\":\"7\",\"ok\":false}\n");
  EXPECT_EQ(frameLine(successFrame("x", {{"closed", true}})), "{\"id\":\"x\",\"ok\":true,\"result\":{\"closed\":true}}\n");
}

TEST(BrowserHostProtocol, OverlongLineIsRefusedWithoutId) {
  // The padding alone is kMaxRequestLine bytes, so the line as a whole is over the limit. It is
  // otherwise valid JSON with id "1", yet the refusal has an empty id.
  const std::string line = R"({"id":"1","method":"status","pad":")" + std::string(kMaxRequestLine, 'x') + "\"}";
  const CheckedRequest r = checkRequest(line, true);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ((*r.error)["code"], "INVALID_REQUEST");
  EXPECT_EQ((*r.error)["id"], "");
}

}  // namespace
}  // namespace qm::browserhost
