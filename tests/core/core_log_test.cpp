#include "core/core_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/log.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(CoreLog, RingKeepsTheNewest300) {
  LogRing ring;
  for (int i = 1; i <= 301; ++i) detail::appendToRing(ring, "line " + std::to_string(i));
  ASSERT_EQ(ring.lines.size(), 300u);
  EXPECT_EQ(ring.lines.front(), "line 2");
  EXPECT_EQ(ring.lines.back(), "line 301");
}

TEST(CoreLog, LongLinesAreCutAt1023BytesOnACharacterBoundary) {
  EXPECT_EQ(detail::cutLogLine(std::string(2000, 'a')).size(), 1023u);
  EXPECT_EQ(detail::cutLogLine(std::string(1023, 'a')).size(), 1023u);
  const std::string cut = detail::cutLogLine(std::string(1022, 'a') + "\xE4\xB8\xAD" + "tail");
  EXPECT_EQ(cut, std::string(1022, 'a'));
}

TEST(CoreLog, ConsoleLineIsCutLikeTheRingLine) {
  installCoreLog();
  testing::internal::CaptureStdout();
  logLine(LogLevel::Warn, std::string(2000, 'x'));
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(tailLog(1).empty());
  EXPECT_EQ(console, tailLog(1)[0] + "\n");
  EXPECT_EQ(console.size(), 1024u);
}

TEST(CoreLog, LogLineReachesTheRingWithItsFormat) {
  installCoreLog();
  logLine(LogLevel::Info, "ring probe one");
  logLine(LogLevel::Error, "ring probe two");
  const auto tail = tailLog(2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].substr(10), " INFO  ring probe one");
  EXPECT_EQ(tail[1].substr(10), " ERROR ring probe two");
  EXPECT_EQ(tail[0][0], '[');
  EXPECT_GE(tailLog(100000).size(), 2u);
}

// The file the output goes to is turned over at its size while the program runs; one older file
// is kept.
TEST(CoreLog, TheLogFileIsTurnedOverAtItsSize) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "core.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LogFileTurnover turnover(file, 100, {fd});
  auto write = [fd](const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
  write(std::string(100, 'a'));
  EXPECT_FALSE(turnover.check());
  write("b\n");
  EXPECT_TRUE(turnover.check());
  write("after\n");
  EXPECT_EQ(test::readFile(file), "after\n");
  EXPECT_EQ(test::readFile(dir / "core.log.1"), std::string(100, 'a') + "b\n");
  write(std::string(200, 'c'));
  EXPECT_TRUE(turnover.check());
  EXPECT_EQ(test::readFile(dir / "core.log.1"), "after\n" + std::string(200, 'c'));
  EXPECT_EQ(test::readFile(file), "");
  ::close(fd);
}

// The log file is reached through its folder, opened once: the folder's way renamed and a
// folder planted at its old name change nothing the log writes or turns over. A file already
// large when the output moves to it is moved aside first.
TEST(CoreLog, TheLogFileStaysInTheFolderItFoundWhateverBecomesOfItsWay) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "logs");
  test::writeFile(dir / "data" / "logs" / "core.log", std::string(150, 'o'));
  const int fd = ::open((dir / "scratch").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  LogFileTurnover turnover(dir / "data" / "logs" / "core.log", 100, {fd});
  std::string error;
  ASSERT_TRUE(turnover.start(&error)) << error;
  EXPECT_EQ(test::readFile(dir / "data" / "logs" / "core.log.1"), std::string(150, 'o'));
  auto write = [fd](const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
  write("first\n");

  std::filesystem::rename(dir / "data", dir / "moved");
  std::filesystem::create_directories(dir / "data" / "logs");
  write(std::string(200, 'x'));
  EXPECT_TRUE(turnover.check());
  write("after\n");
  const std::filesystem::path logs = dir / "moved" / "logs";
  EXPECT_EQ(test::readFile(logs / "core.log.1"), "first\n" + std::string(200, 'x'));
  EXPECT_EQ(test::readFile(logs / "core.log"), "after\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data" / "logs"));
  ::close(fd);

  // A folder removed after it was opened takes no file: that is said, not written elsewhere.
  LogFileTurnover unreachable(dir / "gone" / "core.log", 100, {});
  std::filesystem::remove_all(dir / "gone");
  EXPECT_FALSE(unreachable.start(&error));
  EXPECT_EQ(error, "cannot open the log file " + (dir / "gone" / "core.log").string());
}

}  // namespace
}  // namespace qm
