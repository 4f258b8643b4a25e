/*
 * Checks that a RepeatedWarning holds back a repeated text during its quiet time, lets a different
 * text through at once and later reports how many lines it withheld. The tests read the real log
 * output through a sink that collects lines.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/repeated_warning.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The sink captures `this`, so the destructor must remove it before the members go. The mutex
// covers lines logged from another thread.
class Lines {
 public:
  Lines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~Lines() { setLogSink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool endsWith(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(RepeatedWarning, TheSameTextIsSaidOnceAMinuteAnotherAtOnce) {
  Lines lines;
  RepeatedWarning warning;
  EXPECT_TRUE(warning.log("gateway out of reach"));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(warning.log("gateway out of reach"));
  EXPECT_TRUE(warning.log("something else"));
  warning.reset();  // the episode ended: the next one is said at once
  EXPECT_TRUE(warning.log("something else"));
  const auto seen = lines.take();
  // One line for the first text, one for the other text and one after the reset; the 1000 repeats
  // add none.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(endsWith(seen[0], "WARN  gateway out of reach")) << seen[0];
  EXPECT_TRUE(endsWith(seen[1], "something else")) << seen[1];
}

TEST(RepeatedWarning, ALineAfterTheQuietTimeSaysHowManyWereHeldBack) {
  Lines lines;
  RepeatedWarning warning(20ms);
  for (int i = 0; i < 4; ++i) warning.log("flood");
  std::this_thread::sleep_for(40ms);
  warning.log("flood");
  // Every call is either a line of its own or counted in the next one, however slow the machine.
  std::size_t said = 0;
  for (const std::string& line : lines.take()) {
    ++said;
    const auto at = line.find(" (");
    if (at != std::string::npos) {
      EXPECT_TRUE(endsWith(line, " more since the last such line)")) << line;
      // Parses the count that follows " (". On a fast machine the first line counts 1 and the last
      // 1 + 3 held back, which makes 5.
      said += std::stoul(line.substr(at + 2));
    }
  }
  EXPECT_EQ(said, 5u);
}

}  // namespace
}  // namespace qm
