// The DevTools pipe from the engine, with a shell script in the engine's place: a message too
// large to hold, or one that cannot be parsed, costs that message only.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "isolated-browser/chromium_process.h"

namespace qm::browserhost {
namespace {

using nlohmann::json;

TEST(EnginePipe, UnreadableMessagesAreHandedOnAsStandIns) {
  // 70 MB of filler inside a reply and inside an event, past the 64 MiB a message may take.
  const std::string script =
      "fill() { head -c 70000000 /dev/zero | tr '\\0' \"$1\"; }\n"
      "{ printf '{\"id\":7,\"result\":{\"data\":\"'; fill x; printf '\"}}\\0';\n"
      "  printf '{\"id\":8,\"result\":{}}\\0';\n"
      "  printf '{\"method\":\"Page.javascriptDialogOpening\",\"params\":{\"message\":\"'; fill y; printf '\"}}\\0';\n"
      "  printf '{\"id\":9,\"result\":{\"n\":1e400}}\\0{\"id\":10,\"result\":{}}\\0'; } >&4\n";
  ChromiumProcess engine;
  int error = 0;
  ASSERT_TRUE(engine.start({"/bin/sh", "-c", script}, &error)) << error;
  std::vector<json> messages;
  for (;;) {
    pollfd fd{engine.readFd(), POLLIN, 0};
    ASSERT_GT(::poll(&fd, 1, 30000), 0);
    if (!engine.readAvailable([&](json&& m) { messages.push_back(std::move(m)); })) break;
  }
  EXPECT_EQ(messages, (std::vector<json>{
                          {{"id", 7}, {"tooLarge", true}, {"unreadable", true}},
                          {{"id", 8}, {"result", json::object()}},
                          {{"method", "Page.javascriptDialogOpening"}, {"tooLarge", true}, {"unreadable", true}},
                          {{"id", 9}, {"unreadable", true}},
                          {{"id", 10}, {"result", json::object()}},
                      }));
}

}  // namespace
}  // namespace qm::browserhost
