#include <gtest/gtest.h>

#include <thread>

#include "foundation/json_parse.h"

namespace qm {
namespace {

using json = nlohmann::json;

// `depth` levels of arrays, or of objects {"k": ... 1 ...}.
std::string nested(std::size_t depth, char open = '[') {
  std::string text;
  if (open == '[') return text.append(depth, '[').append(depth, ']');
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  return text.append("1").append(depth, '}');
}

TEST(JsonParse, NestingUpToTheLimitParsesAndOneMoreIsRefused) {
  for (char open : {'[', '{'}) {
    json out;
    EXPECT_TRUE(parseJson(nested(kJsonMaxDepth, open), out)) << open;
    const JsonParseResult r = parseJson(nested(kJsonMaxDepth + 1, open), out);
    EXPECT_EQ(r.fault, JsonFault::TooDeep) << open;
    EXPECT_EQ(r.message().find("JSON nested deeper than 512 levels at byte "), 0u) << r.message();
  }
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
  const std::string brackets(5000, '[');
  for (const std::string& text : {"[\"" + brackets + "\"]", "{\"" + brackets + "\":\"\\\"" + brackets + "\"}",
                                  "[\"\\\\\",[[\"" + brackets + "\"]]]"}) {
    json out;
    EXPECT_TRUE(parseJson(text, out)) << text.substr(0, 20);
  }
  // An escaped quote does not end the string; a quote after an escaped backslash does.
  json out;
  EXPECT_EQ(parseJson("[\"\\\\\"," + nested(600) + "]", out).fault, JsonFault::TooDeep);
}

TEST(JsonParse, FaultsNameTheByteAndNeverTheText) {
  struct Case {
    std::string text;
    JsonFault fault;
  };
  JsonLimits limits;
  limits.maxDepth = 50;
  limits.maxBytes = 200;
  for (const Case& k : {Case{"{\"apiKey\":\"sk-secret-value", JsonFault::Syntax},
                        Case{"{\"apiKey\":\"sk-secret-value\"} trailing", JsonFault::Syntax},
                        Case{"/* sk-secret-value */ {}", JsonFault::Syntax},
                        Case{"", JsonFault::Syntax},
                        Case{"{\"apiKey\":\"sk-secret-value\",\"pad\":\"" + std::string(300, 'x') + "\"}",
                             JsonFault::TooLarge},
                        Case{"[{\"apiKey\":\"sk-secret-value\"," + std::string(100, '[') + "]", JsonFault::TooDeep}}) {
    json out = "unchanged";
    const JsonParseResult r = parseJson(k.text, out, limits);
    EXPECT_EQ(r.fault, k.fault) << k.text.substr(0, 30);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(r.message().find("sk-secret"), std::string::npos) << r.message();
    try {
      parseJsonOrThrow(k.text, limits);
      ADD_FAILURE() << "no throw";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), r.message());
    }
    EXPECT_TRUE(parseJsonOrDiscarded(k.text, limits).is_discarded());
  }
  JsonLimits exact;
  exact.maxBytes = 2;
  json out;
  EXPECT_TRUE(parseJson("{}", out, exact));
}

TEST(JsonParse, ElementCountIsBounded) {
  JsonLimits limits;
  limits.maxElements = 6;  // containers count, and every item or member after a container's first
  json out;
  EXPECT_TRUE(parseJson("[1,2,{\"a\":\",,,,,,\"},[]]", out, limits));
  const JsonParseResult r = parseJson("[1,2,{\"a\":1},[],5]", out, limits);
  EXPECT_EQ(r.fault, JsonFault::TooMany);
  EXPECT_EQ(r.message(), "JSON text with more than 6 elements at byte 15");
  std::string wide;
  wide.reserve(kJsonMaxBytes);
  // A wide text of empty objects just inside the size limit would take a gigabyte.
  wide = "[";
  while (wide.size() < kJsonMaxBytes - 8) wide += "{},";
  EXPECT_EQ(parseJson(wide + "{}]", out).fault, JsonFault::TooMany);
}

TEST(JsonParse, HostileDepthIsRefusedWithoutRecursion) {
  // Each of these used to overflow the stack of a receiving thread in the full parse or in a copy.
  for (const std::string& text : {std::string(16 << 20, '['), nested(100000, '{'),
                                  "{\"type\":\"execute\",\"args\":" + nested(100000) + "}"}) {
    json out;
    EXPECT_EQ(parseJson(text, out).fault, JsonFault::TooDeep);
  }
}

TEST(JsonParse, ValuesAtTheLimitSurviveCopyDumpCompareAndDestruction) {
  // On a thread of its own, with the default stack the program's threads get.
  const std::string arrays = nested(kJsonMaxDepth);
  const std::string objects = nested(kJsonMaxDepth, '{');
  bool ok = false;
  std::thread t([&] {
    for (const std::string* text : {&arrays, &objects}) {
      json value = parseJsonOrThrow(*text);
      json copy = value;
      json wrapped = {{"result", {{"echo", copy}}}};
      ok = copy == value && value.dump() == *text && wrapped.dump().size() > text->size();
      if (!ok) return;
    }
  });
  t.join();
  EXPECT_TRUE(ok);
}

TEST(JsonParse, TopLevelScalarsOfADeepFrame) {
  const std::string deep = nested(100000);
  const std::vector<std::string> names = {"requestId", "type", "n", "b", "args"};
  json head = topLevelScalars("{\"args\":" + deep + ",\"requestId\":\"r-1\",\"type\":\"execute\",\"n\":5,\"b\":true,\"x\":1}", names);
  EXPECT_EQ(head, (json{{"requestId", "r-1"}, {"type", "execute"}, {"n", 5}, {"b", true}}));
  // A later duplicate member wins, as in the full parse.
  EXPECT_EQ(topLevelScalars("{\"requestId\":\"a\",\"requestId\":[1]}", names), json::object());
  EXPECT_EQ(topLevelScalars("{\"requestId\":[1],\"requestId\":\"b\"}", names)["requestId"], "b");
  for (const std::string& bad : {std::string("[1]"), std::string("5"), "{\"requestId\":\"r\"," + deep,
                                 std::string("{\"requestId\":\"r\"} x")})
    EXPECT_TRUE(topLevelScalars(bad, names).is_discarded()) << bad.substr(0, 20);
}

TEST(JsonParse, NumbersBeyondRangeAreFaultsOfTheText) {
  // The library throws something other than its parse error for these; none may escape.
  struct Case {
    const char* name;
    std::string text;
    std::size_t tokenEnd;  // the byte just after the number
  };
  const std::string huge = "1" + std::string(400, '0');
  const Case cases[] = {
      {"bare", "1e400", 5},
      {"negative", "-1e999", 6},
      {"capital exponent", "[1E+400]", 7},
      {"in a member", R"({"id":"x","method":"status","params":{"a":1e400}})", 47},
      {"after a secret", R"({"apiKey":"sk-secret-value","n":-1e999})", 38},
      {"four hundred digits", "[" + huge + "]", 1 + huge.size()},
      {"fraction", "[0.5e99999]", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = "unchanged";
    const JsonParseResult r = parseJson(c.text, out);
    EXPECT_EQ(r.fault, JsonFault::Syntax);
    EXPECT_EQ(r.byte, c.tokenEnd);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(r.message(), "invalid JSON at byte " + std::to_string(c.tokenEnd));
    EXPECT_THROW(parseJsonOrThrow(c.text), JsonParseError);
    EXPECT_TRUE(parseJsonOrDiscarded(c.text).is_discarded());
    EXPECT_TRUE(topLevelScalars(c.text, {"id", "n"}).is_discarded());
  }
  // The edges of the range still parse: the largest double, and an underflow to zero.
  json out;
  ASSERT_TRUE(parseJson("[1.7976931348623157e308,-1e-400]", out));
  EXPECT_EQ(out[0].get<double>(), 1.7976931348623157e308);
  EXPECT_EQ(out[1].get<double>(), 0.0);
}

TEST(JsonParse, LongStringsParseAsTheLibraryParsesThem) {
  // Long strings are decoded here from the text; values and the bytes of faults are the library's.
  const std::string plain(70000, 'x');
  std::string utf8;
  while (utf8.size() < 9000) utf8 += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F";
  const std::string q = "\"" + plain + "\"";
  const std::string cases[] = {
      q,
      "{\"type\":\"execute\",\"args\":{\"data\":" + q + ",\"n\":1.5,\"k\":[null,true," + q + "]}}",
      "{" + q + ":1," + q + ":[\"" + utf8 + "\"]}",  // a long key, given twice: the later value wins
      "[\"" + plain + "\\n\\\"\\\\\\/\\b\\f\\r\\t\\u0000\\u00e9\\uD83D\\uDE00\\u4E2d" + utf8 + "\"]",
      "[\"" + plain + "\\uD83D\"]",  // a high surrogate alone
      "[\"" + plain + "\\uDE00\\uD83D\"]",
      "[\"" + plain + "\\uD83D\\u0041\"]",
      "[\"" + plain + "\\u12G4\"]",
      "[\"" + plain + "\\x\"]",
      "[\"" + plain + "\\n\x02\"]",
      "[\"\\\\\",\"" + plain + "\"]",
      "[" + q + " 1]",
      "[" + q + "," + q + ",tru]",
      "[1 " + q + "]",
      "[\"" + plain + "\x01\"]",
      "[\"" + plain + "\xC0\xAF\"]",
      "[\"" + plain + "\xED\xA0\x80\"]",
      "[\"" + plain + "\xF4\x90\x80\x80\"]",
      "[\"" + plain + "\xE4\xB8\"]",
      "[\"" + plain,
      q + q,
      "[" + q + ",1e400]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 12) + "…" + text.substr(text.size() - 12));
    json expected;
    std::size_t faultByte = 0;
    try {
      expected = json::parse(text);
    } catch (const json::parse_error& e) {
      faultByte = e.byte;
    } catch (const json::out_of_range&) {
      faultByte = text.size() - 1;  // the number, and the bracket read after it
    }
    json out = "unchanged";
    const JsonParseResult r = parseJson(text, out);
    if (faultByte == 0) {
      EXPECT_TRUE(r) << r.message();
      EXPECT_EQ(out, expected);
    } else {
      EXPECT_EQ(r.fault, JsonFault::Syntax);
      EXPECT_EQ(r.byte, faultByte);
      EXPECT_EQ(out, "unchanged");
    }
  }
}

}  // namespace
}  // namespace qm
