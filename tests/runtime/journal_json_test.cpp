/*
 * Compares parseSimpleJson and sha256OfCompactDump with nlohmann::json, which serves as the
 * reference. A fixed corpus and randomly mutated text both go through expectAgreement, which lets
 * the parser decline a text but not accept one the library rejects or read it differently.
 * Separate assertions name texts that must be accepted or declined, since a parser that declined
 * everything would pass the comparison alone.
 */
#include "runtime/journal_json.h"

#include <gtest/gtest.h>

#include <random>

#include "foundation/sha256.h"

namespace qm::detail {
namespace {

using nlohmann::json;

// Needed because the library's operator== compares numbers by value: a signed 1, an unsigned 1 and
// 1.0 are equal to it, yet have three different types. With equal sizes, finding each key of a in
// b is enough to show that the key sets match.
bool sameKinds(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !sameKinds(it.value(), b.at(it.key()))) return false;
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameKinds(a[i], b[i])) return false;
  }
  return true;
}

// The fast parser may decline, but what it accepts must be exactly what the library parses.
void expectAgreement(const std::string& text) {
  json fast;
  bool accepted = parseSimpleJson(text, fast);
  json reference;
  bool valid = true;
  try {
    reference = json::parse(text);
  } catch (const json::parse_error&) {
    valid = false;
  }
  if (!accepted) return;
  ASSERT_TRUE(valid) << "accepted invalid text: " << text;
  EXPECT_EQ(fast, reference) << text;
  EXPECT_EQ(fast.dump(), reference.dump()) << text;
  EXPECT_TRUE(sameKinds(fast, reference)) << text;
}

// Entry 0 is also used by index in two tests below and must stay a text the fast parser accepts.
const char* const kCorpus[] = {
    R"({"events":[{"eventId":"a","payload":{"k":[1,-2,true,false,null]},"sequence":1}],"v":1})",
    R"(  { "a" : [ ] , "b" : { } , "c" : "" }  )",
    "{\"a\":1}\r",
    R"("plain")", R"(0)", R"(-0)", R"(12)", R"(-12)", R"(01)", R"(-)", R"(1.5)", R"(1e5)", R"(1E5)",
    R"(-1.0e-3)", R"(18446744073709551615)", R"(18446744073709551616)", R"(-9223372036854775808)",
    R"(-9223372036854775809)", R"(true)", R"(tru)", R"(truex)", R"(nul)", R"(null)",
    R"(["\"\\\/\b\f\n\r\t"])", R"(["\u0041"])", R"(["\ud83d\ude00"])", R"(["\x"])",
    "[\"tab\tinside\"]", "[\"\x01\"]", "[\"\x7f\"]", "[\"中文 ✓ \xf0\x9f\x98\x80\"]",
    "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xe0\x80\xaf\"]", "[\"\xff\"]",
    "[\"\xc3\"]", "[\"\xe2\x82\"]", R"({"a":1,"a":2})", R"({"b":1,"a":2})", R"([1,])", R"({"a":1,})",
    R"({"a" 1})", R"({a:1})", R"([1 2])", R"({"a":1} x)", R"({"a":1}{})", "", " ", R"([)", R"(")",
    R"({"k":"v)", R"([[[[[[[[[[]]]]]]]]]])", R"({"":0})",
};

TEST(JournalJson, FastParserAgreesWithTheLibrary) {
  for (const char* text : kCorpus) expectAgreement(text);
  json simple;
  EXPECT_TRUE(parseSimpleJson(kCorpus[0], simple));
  EXPECT_TRUE(parseSimpleJson("[\"中文 ✓ \xf0\x9f\x98\x80\"]", simple));
  EXPECT_FALSE(parseSimpleJson("[\"\xff\"]", simple));
  EXPECT_FALSE(parseSimpleJson(R"({"a":1,"a":2})", simple));
  EXPECT_FALSE(parseSimpleJson(std::string(1000, '[') + std::string(1000, ']'), simple));
}

TEST(JournalJson, FastParserAgreesOnMutatedLines) {
  const std::string base =
      R"({"events":[{"eventId":"e1","payload":{"n":-12,"t":"x\"y\\z\n中"},"sequence":1,"type":"model_delta","v":1}],)"
      R"("firstSequence":1,"lastSequence":1,"sessionId":"s","sha256":"00ff","v":1})";
  const char alphabet[] = "{}[]\":,\\-0123456789.eE tfnlrua\x01\x7f\xc3\xa9\xff";
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < edits; ++i) {
      // The size cannot reach zero, as three edits remove at most three characters from the much
      // longer base, so the modulo is valid.
      std::size_t at = rng() % text.size();
      // Minus one leaves out the literal's terminating NUL.
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    expectAgreement(text);
    // ASSERT_TRUE in the helper leaves only the helper, so this check ends the test at the first
    // bad text.
    if (HasFailure()) return;
  }
}

TEST(JournalJson, HashOfCompactDumpMatchesTheLibrary) {
  // The last value dumps to 110004 bytes: 70000 letters, 2 for the escaped newline, 40000 for
  // 20000 escaped quotes and 2 enclosing quotes.
  const json values[] = {
      json::parse(kCorpus[0]),
      json::object(),
      json::array(),
      json("quote \" backslash \\ slash / controls \b\f\n\r\t \x01 \x1f del \x7f 中文"),
      json(-9223372036854775807LL - 1),
      json(18446744073709551615ULL),
      json(0.1),
      json(-1.5e300),
      json(1.0),
      {{"z", {{"y", json::array({1, 2.5, "x", nullptr, true, false})}}}, {"a", json::object()}, {"", ""}},
      json(std::string(70000, 'a') + "\n" + std::string(20000, '"')),
  };
  for (const auto& v : values) EXPECT_EQ(sha256OfCompactDump(v), sha256Hex(v.dump())) << v.dump().substr(0, 80);
}

}  // namespace
}  // namespace qm::detail
