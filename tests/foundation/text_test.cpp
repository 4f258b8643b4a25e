#include "foundation/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string kFFFD = "\xEF\xBF\xBD";

struct LossyCase {
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, KeepsValidAndReplacesEachInvalidByte) {
  const LossyCase cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", kFFFD},
      {"\xC3", kFFFD},
      {"\xC3\x28", kFFFD + "\x28"},
      {"\xE2\x82", kFFFD + kFFFD},
      {"\xC0\x80", kFFFD + kFFFD},
      {"\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      // Not valid UTF-8 either, and JSON serialisation would throw on them: surrogates,
      // overlong forms and values past U+10FFFF.
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::toUtf8Lossy(c.in), c.out) << "input size " << c.in.size();
}

TEST(Utf16, WidenAndNarrow) {
  EXPECT_EQ(widen(""), u"");
  EXPECT_EQ(narrow(u""), "");
  EXPECT_EQ(widen("\xC3\x28"), std::u16string(u"\uFFFD(", 2));
  EXPECT_EQ(widen("\xF0\x9F\x98\x80"), std::u16string({char16_t(0xD83D), char16_t(0xDE00)}));
  EXPECT_EQ(widen("\xED\xA0\x80").size(), 3u);  // one replacement per invalid byte
  EXPECT_EQ(narrow(std::u16string(1, char16_t(0xD800))), kFFFD);
  EXPECT_EQ(narrow(std::u16string({char16_t(0xDE00), char16_t('x')})), kFFFD + "x");
  const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
  EXPECT_EQ(narrow(widen(mixed)), mixed);
}

TEST(Trim, TheTwoBlankSets) {
  EXPECT_EQ(pf::trim(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(pf::trim("\fx"), "\fx");
  EXPECT_EQ(pf::trim("   "), "");
  EXPECT_EQ(trimCopy("\fword\t"), "word");
  EXPECT_EQ(trimCopy(""), "");
  EXPECT_EQ(trimCopy(" \f\r\n"), "");
}

TEST(TextFile, ReadsAndWritesRawBytes) {
  test::TempDir dir;
  bool ok = true;
  EXPECT_EQ(pf::readTextFile(dir / "missing", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(pf::readTextFile(dir / "missing", nullptr), "");
  ok = true;
  EXPECT_EQ(pf::readTextFile(dir.path(), &ok), "");
  EXPECT_FALSE(ok) << "a directory is not a readable file";

  const auto nested = dir / "a" / "b" / "f.txt";
  const std::string raw = "\xEF\xBB\xBFline\r\nnext\r\n";
  ASSERT_TRUE(pf::writeTextFile(nested, raw));
  EXPECT_EQ(pf::readTextFile(nested, &ok), raw);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(pf::writeTextFile(nested, "ab"));
  EXPECT_EQ(pf::readTextFile(nested), "ab");
  ASSERT_TRUE(pf::writeTextFile(dir / "empty", ""));
  EXPECT_EQ(pf::readTextFile(dir / "empty", &ok), "");
  EXPECT_TRUE(ok);
}

// The folders it makes and the file it creates are the user's alone, whatever the umask lets by.
TEST(TextFile, MakesWhatItCreatesTheUsersAlone) {
  test::TempDir dir;
  const mode_t before = ::umask(0);
  const auto nested = dir / "state" / "deeper" / "f.txt";
  const bool written = pf::writeTextFile(nested, "x");
  ::umask(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(dir / "state").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "state" / "deeper").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A parent that cannot be made is a failed write, not a file written elsewhere.
  ASSERT_TRUE(pf::writeTextFile(dir / "plain", "file"));
  EXPECT_FALSE(pf::writeTextFile(dir / "plain" / "sub" / "f.txt", "x"));
}

TEST(TextFile, ReportsAFullDisk) {
  // /dev/full accepts the open and fails every write: the failure must not be reported as success.
  EXPECT_FALSE(pf::writeTextFile("/dev/full", std::string(100, 'x')));
}

}  // namespace
}  // namespace qm
