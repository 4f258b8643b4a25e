/*
 * Tests the reader, the writer and the key remover for Java-style properties files. Reading takes
 * bytes as Latin-1 and yields UTF-8, while writing turns UTF-8 into pure ASCII with escapes, so
 * the round trip test ties both directions together. Removal works on the raw file text instead
 * and leaves the other lines as they were.
 */
#include "foundation/properties.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

using Map = std::map<std::string, std::string>;

// The parser returns entries in file order and may repeat a key; assigning in that order lets the
// last one win.
Map parse(const std::string& raw) {
  Map m;
  for (auto& e : detail::parseJavaProperties(raw)) m[e.key] = e.value;
  return m;
}

struct ParseCase {
  const char* name;
  std::string raw;
  Map expected;
};

TEST(JavaProperties, ReadsTheDialect) {
  // An even run of trailing backslashes does not join lines, an odd one does. Joining with an
  // empty line still yields an entry, with empty key and value. Since input is Latin-1, the three
  // bytes of a BOM become three characters of the first key.
  const ParseCase cases[] = {
      {"crlf", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"inner cr vanishes", "a=x\ry\n", {{"a", "xy"}}},
      {"blank and comments", " \t\n# c=1\n  ! d=2\nk=v", {{"k", "v"}}},
      {"space colon space", "key : value\n", {{"key", "value"}}},
      {"key then spaces", "key   \n", {{"key", ""}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"second equals is value", "a = =b  \n", {{"a", "=b  "}}},
      {"continuation drops blanks", "a=one\\\n    two\n", {{"a", "onetwo"}}},
      {"double backslash no join", "a=x\\\\\nb=y\n", {{"a", "x\\"}, {"b", "y"}}},
      {"backslash at eof", "a=x\\", {{"a", "x\\"}}},
      {"backslash then blank line", "\\\n\nb=1\n", {{"", ""}, {"b", "1"}}},
      {"continuation never a comment", "a=1\\\n#x\n", {{"a", "1#x"}}},
      {"escaped separators in key", "a\\=b\\:c\\ d=e\n", {{"a=b:c d", "e"}}},
      {"latin1 byte", "a=\xE9\n", {{"a", "\xC3\xA9"}}},
      {"unicode escape", "a=\\u00e9\n", {{"a", "\xC3\xA9"}}},
      {"surrogate pair", "a=\\uD83D\\uDE00\n", {{"a", "\xF0\x9F\x98\x80"}}},
      {"lone high surrogate", "a=\\uD83Dx\n", {{"a", "\xEF\xBF\xBDx"}}},
      {"lone low surrogate", "a=\\uDE00\n", {{"a", "\xEF\xBF\xBD"}}},
      {"short unicode escape", "a=x\\u12\n", {{"a", "x12"}}},
      {"control escapes", "a=\\t\\n\\r\\f\\q\n", {{"a", "\t\n\r\fq"}}},
      {"later wins", "a=1\na=2\n", {{"a", "2"}}},
      {"bom is content", "\xEF\xBB\xBF" "a=1\n", {{"\xC3\xAF\xC2\xBB\xC2\xBF" "a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.raw), c.expected) << c.name;
}

TEST(JavaProperties, EscapesForWriting) {
  // The prefix shows that escapeJavaTo appends to `out` rather than replacing it; substr(4) cuts
  // it off again.
  auto esc = [](const std::string& s, bool key) {
    std::string out = "pre:";
    detail::escapeJavaTo(out, s, key);
    return out.substr(4);
  };
  // Leading blanks are escaped because the reader would skip them. A trailing blank is escaped
  // only in a key, where a bare one would end the key; in a value the reader keeps it.
  EXPECT_EQ(esc("  a ", false), "\\ \\ a ");
  EXPECT_EQ(esc("  a ", true), "\\ \\ a\\ ");
  EXPECT_EQ(esc("a=b", true), "a\\=b");
  EXPECT_EQ(esc("a=b", false), "a\\=b");
  EXPECT_EQ(esc("\t", false), "\\t");
  EXPECT_EQ(esc("\xC3\xA9", false), "\\u00E9");
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(esc("\xF0\x9F\x98\x80", false), "\\uD83D\\uDE00");
  EXPECT_EQ(esc(std::string("\x01\x7F", 2), false), "\\u0001\\u007F");
  EXPECT_EQ(esc("#!:\\", false), "\\#\\!\\:\\\\");
  EXPECT_EQ(esc("", false), "");
  EXPECT_EQ(esc("\xC3", false), "\\uFFFD");
}

TEST(JavaProperties, RoundTripsAnyText) {
  test::TempDir dir;
  // The explicit length 8 keeps the NUL inside the control value and includes the literal's
  // closing one, so that value also ends in NUL.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"plain", "value"},
      {" key with spaces ", "  leading and trailing  "},
      {"sep=:#!", "a=b:c#d!e"},
      {"back\\slash", "ends with \\"},
      {"ctl\t\n\r\f", std::string("\x01\x1F\x7F\0end", 8)},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 non-BMP \xF0\x9D\x84\x9E"},
      {"", "empty key"},
      {"empty value", ""},
  };
  const auto file = dir / "sub" / "x.properties";
  ASSERT_TRUE(writeJavaProperties(file, "comment", entries));
  const std::string raw = test::readFile(file);
  // The loop variable must be unsigned: as signed char, bytes from 0x80 up would be negative and
  // pass.
  for (unsigned char c : raw) ASSERT_LT(c, 0x80) << "writer must produce ASCII";
  EXPECT_EQ(raw.rfind("# comment\n", 0), 0u);
  EXPECT_EQ(test::fileMode(file), 0600u);

  const Map loaded = loadJavaProperties(file);
  ASSERT_EQ(loaded.size(), entries.size());
  for (const auto& [k, v] : entries) EXPECT_EQ(loaded.at(k), v) << k;
}

TEST(JavaProperties, MissingFileIsEmpty) {
  test::TempDir dir;
  EXPECT_TRUE(loadJavaProperties(dir / "none").empty());
}

TEST(JavaProperties, RemovesOneKeyAndKeepsTheRestByteForByte) {
  test::TempDir dir;
  const auto file = dir / "p.properties";
  // The removed entry spans a continuation line and occurs twice. CRLF, the raw 0xE9 and the
  // missing final newline must survive, which a rewrite through the escaping writer would not
  // allow.
  test::writeFile(file, "# head\r\nkeep=1\r\nsecret=abc\\\n   def\nother=\xE9\nsecret = again\n! tail");
  ASSERT_TRUE(removeJavaPropertiesKey(file, "secret"));
  EXPECT_EQ(test::readFile(file), "# head\r\nkeep=1\r\nother=\xE9\n! tail");
  // Having nothing to remove counts as success, and a missing file is not created.
  ASSERT_TRUE(removeJavaPropertiesKey(file, "absent"));
  ASSERT_TRUE(removeJavaPropertiesKey(dir / "missing", "secret"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace qm
