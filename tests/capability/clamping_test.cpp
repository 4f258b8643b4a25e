/*
 * Checks how clampToolResult brings a JSON tool result under a byte limit, and what the built-in
 * Chinese tool descriptions return. Each clamping case passes a value and a limit, parses the
 * reply and expects one of two shapes: the object itself with its heavy parts halved and a
 * _truncated record added, or else an envelope holding that record and a raw text excerpt. The
 * expected sizes are exact, so they fix the halving steps and the excerpt formula. The description
 * lookup at the end shares nothing with the clamping cases.
 */
#include <gtest/gtest.h>

#include "capability/builtin_descriptions.h"
#include "capability/clamping.h"

namespace qm {
namespace {

using nlohmann::json;

// Compared whole with the record's note, so a rewording of the real text has to be repeated here.
const char* kNote = "结果过大已被裁剪。下面是部分数据，不要当作完整结果推理；需要完整内容请缩小查询范围或分批获取。";

// Members are numbers only, so nothing can shrink and the reply is always the envelope.
json unshrinkable() {
  json result = json::object();
  // Four-digit suffixes keep the members equal in size. The 500 of them make 9001 bytes of compact
  // text, well above 4000, the largest limit this value is tested with.
  for (int i = 0; i < 500; ++i) result["k" + std::to_string(1000 + i)] = 123456789;
  return result;
}

TEST(ClampingTest, ExactLimitIsUnchangedOneByteLessShrinks) {
  json result = {{"text", std::string(1000, 'x')}, {"n", 1}};
  const std::string text = compactJson(result);
  EXPECT_EQ(clampToolResult(result, text.size()), text);
  json clamped = json::parse(clampToolResult(result, text.size() - 1));
  // One halving is enough here: 1000 bytes become 500 plus the ellipsis, which leaves room for the
  // record.
  EXPECT_EQ(clamped["text"].get<std::string>(), std::string(500, 'x') + "\u2026");
  EXPECT_EQ(clamped["_truncated"]["originalBytes"], text.size());
  EXPECT_EQ(clamped["_truncated"]["limitBytes"], text.size() - 1);
  EXPECT_EQ(clamped["_truncated"]["note"], kNote);
  EXPECT_EQ(clamped["_truncated"]["reduced"], json::array({"text"}));
}

TEST(ClampingTest, LongStringMemberIsHalvedUntilItFits) {
  json result = {{"content", std::string(100000, 'a')}, {"path", "f.txt"}};
  const std::string reply = clampToolResult(result, 49152);
  EXPECT_LE(reply.size(), 49152u);
  json clamped = json::parse(reply);
  EXPECT_EQ(clamped["path"], "f.txt");
  // Two halvings: 100000 bytes become 50000 plus a 3-byte ellipsis, still over 49152. Those 50003
  // bytes are cut to 25001 and get a new ellipsis; the old one went with the dropped half.
  EXPECT_EQ(clamped["content"].get<std::string>(), std::string(25001, 'a') + "\u2026");
  EXPECT_EQ(clamped["_truncated"]["reduced"], json::array({"content"}));
  EXPECT_EQ(clamped["_truncated"]["originalBytes"], compactJson(result).size());
}

TEST(ClampingTest, ShortStringsAreNeverHalved) {
  std::vector<std::string> reduced;
  // The threshold is strict: 256 bytes stay whole, 257 are cut to 257 / 2 = 128. An empty path is
  // reported as "(result)".
  json exact = std::string(256, 'x');
  EXPECT_FALSE(shrinkHeaviest(exact, reduced, ""));
  json longer = std::string(257, 'x');
  EXPECT_TRUE(shrinkHeaviest(longer, reduced, ""));
  EXPECT_EQ(longer.get<std::string>(), std::string(128, 'x') + "\u2026");
  EXPECT_EQ(reduced, std::vector<std::string>{"(result)"});
}

TEST(ClampingTest, TenThousandElementArrayBecomesEnvelope) {
  json result = json::array();
  for (int i = 0; i < 10000; ++i) result.push_back(i);
  json envelope = json::parse(clampToolResult(result, 200));
  ASSERT_TRUE(envelope.contains("excerpt"));
  EXPECT_EQ(envelope.size(), 2u);
  json expected = json::array();
  // An odd count loses its larger half: 625 drops 313 and keeps 312. At 78 elements the text is
  // still 225 bytes, so 39 more go; the remaining 0 to 38 take 108 bytes and fit, but an array has
  // no member to hold the record.
  for (int dropped : {5000, 2500, 1250, 625, 313, 156, 78, 39}) {
    expected.push_back("(result): 省略 " + std::to_string(dropped) + " 项");
  }
  EXPECT_EQ(envelope["_truncated"]["reduced"], expected);
  EXPECT_EQ(envelope["_truncated"]["limitBytes"], 200);
  EXPECT_EQ(envelope["excerpt"].get<std::string>().size(), 100u);
  EXPECT_EQ(envelope["excerpt"].get<std::string>().front(), '[');
}

TEST(ClampingTest, OneElementArrayIsDescendedInto) {
  // Halving a single element would leave nothing useful, so the shrinker steps inside it and the
  // path gains an index.
  json result = json::array({{{"body", std::string(5000, 'b')}, {"id", 1}}});
  json clamped = json::parse(clampToolResult(result, 3000));
  // Not an object at the top: the envelope carries the shrunk text.
  EXPECT_EQ(clamped["_truncated"]["reduced"], json::array({"[0].body"}));
  EXPECT_EQ(clamped["excerpt"].get<std::string>().size(), 3000u - 1024u);
}

TEST(ClampingTest, HeaviestMemberThatCannotShrinkGivesEnvelopeWithoutReduced) {
  // The number is the heaviest member; the long string is never tried.
  json result = {{"a", 1.2345678901234567e300}, {"b", std::string(20, 's')}};
  // With nothing shortened, the record leaves "reduced" out instead of listing an empty array.
  json envelope = json::parse(clampToolResult(result, 20));
  EXPECT_FALSE(envelope["_truncated"].contains("reduced"));
  EXPECT_EQ(envelope["excerpt"], "{\"_truncat");  // half the limit, from the text with the record
}

TEST(ClampingTest, ExistingTruncatedMemberIsReplaced) {
  json result = {{"_truncated", "fake"}, {"data", std::string(2000, 'd')}};
  json clamped = json::parse(clampToolResult(result, 1500));
  // The tool's own value must not survive under this name, or a reader would take it for the
  // clamp's record.
  EXPECT_TRUE(clamped["_truncated"].is_object());
  EXPECT_EQ(clamped["_truncated"]["limitBytes"], 1500);
}

TEST(ClampingTest, LimitZeroGivesEmptyExcerpt) {
  json result = {{"data", std::string(2000, 'd')}};
  json envelope = json::parse(clampToolResult(result, 0));
  EXPECT_EQ(envelope["excerpt"], "");
  EXPECT_EQ(envelope["_truncated"]["limitBytes"], 0);
  // The string is halved three times, 2000 to 1003 to 504 to 255 bytes, and is then too short to
  // cut. Its path is still listed once.
  EXPECT_EQ(envelope["_truncated"]["reduced"], json::array({"data"}));
}

TEST(ClampingTest, ExcerptLengthByLimit) {
  const json result = unshrinkable();
  struct Case {
    std::uint64_t limit;
    std::size_t excerpt;
  };
  // Up to 1024 the excerpt gets half the limit, above that the limit less 1024, so it falls from
  // 512 bytes at 1024 to a single byte at 1025.
  for (const Case& c : {Case{1000, 500}, Case{1024, 512}, Case{1025, 1}, Case{2048, 1024}, Case{4000, 2976}}) {
    json envelope = json::parse(clampToolResult(result, c.limit));
    ASSERT_TRUE(envelope.contains("excerpt")) << c.limit;
    const std::string excerpt = envelope["excerpt"];
    // The prefix looked for next is 14 bytes long, so the one-byte excerpt cannot contain it and
    // npos is expected there.
    EXPECT_EQ(excerpt.size(), c.excerpt) << c.limit;
    // An object result's excerpt is cut from the text that already carries the record.
    EXPECT_EQ(excerpt.rfind("{\"_truncated\":", 0), c.excerpt >= 14 ? 0u : std::string::npos) << c.limit;
    EXPECT_FALSE(envelope["_truncated"].contains("reduced"));
  }
}

TEST(ClampingTest, BrokenUtf8IsRepairedNotFatal) {
  std::string chinese;
  for (int i = 0; i < 401; ++i) chinese += "裁";  // 3 bytes each; halving splits a character
  // The 1203 bytes are cut at 601, which is 200 whole characters and one stray byte.
  json result = {{"text", chinese}};
  std::string reply;
  ASSERT_NO_THROW(reply = clampToolResult(result, 1000));
  EXPECT_TRUE(json::accept(reply));
  // The stray byte must come out as U+FFFD; a strict dump in this JSON library throws on invalid
  // UTF-8.
  EXPECT_NE(reply.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(BuiltinDescriptionsTest, Lookup) {
  EXPECT_EQ(builtinChineseDescription("read_file"), "读取工作区内的文本文件内容。打开文件 查看内容 看看这个文件 读代码 cat");
  EXPECT_EQ(builtinChineseDescription("browser_screenshot"), "对当前网页或屏幕内容截图保存。截屏 截图 抓图 看看现在什么样");
  EXPECT_TRUE(builtinChineseDescription("READ_FILE").empty());
  EXPECT_TRUE(builtinChineseDescription("plugin_tool").empty());
  EXPECT_TRUE(builtinChineseDescription("find_capabilities").empty());
  EXPECT_TRUE(builtinChineseDescription("activate_capabilities").empty());
  // Compares addresses, not text: two misses must refer to the same empty string object.
  EXPECT_EQ(&builtinChineseDescription("x"), &builtinChineseDescription("y"));
  int count = 0;
  for (const char* name :
       {"list_workspaces", "list_directory", "read_file", "write_file", "make_directory", "stat_path", "find_files",
        "run_command", "command_output", "wait_command", "kill_command", "system_info", "device_time",
        "create_checkpoint", "show_changes", "restore_checkpoint", "create_worktree", "list_worktrees",
        "remove_worktree", "web_search", "browser_start", "browser_navigate", "browser_snapshot", "browser_click",
        "browser_type", "browser_screenshot", "browser_close"}) {
    const std::string& text = builtinChineseDescription(name);
    EXPECT_NE(text.find("。"), std::string::npos) << name;
    ++count;
  }
  // Fixes the length of the list above, so a name dropped from it by accident fails here.
  EXPECT_EQ(count, 27);
}

}  // namespace
}  // namespace qm
