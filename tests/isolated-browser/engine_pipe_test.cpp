// The DevTools pipe from the engine, with a shell script in the engine's place: a message too
// large to hold, or one that cannot be parsed, costs that message only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isolated-browser/chromium_process.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace qm::browserhost {
namespace {

using nlohmann::json;

// Every message a shell script standing in for the engine writes to its end of the pipe.
void readAllFrom(const std::string& script, std::vector<json>* messages, const std::filesystem::path& home) {
  ChromiumProcess engine;
  int error = 0;
  ASSERT_TRUE(engine.start({"/bin/sh", "-c", script}, home, &error)) << error;
  for (;;) {
    pollfd fd{engine.readFd(), POLLIN, 0};
    ASSERT_GT(::poll(&fd, 1, 120000), 0);
    if (!engine.readAvailable([&](json&& m) { messages->push_back(std::move(m)); })) break;
  }
}

TEST(EnginePipe, UnreadableMessagesAreHandedOnAsStandIns) {
  // 70 MB of filler inside a reply and inside an event, past the 64 MiB a message may take.
  const std::string script =
      "fill() { head -c 70000000 /dev/zero | tr '\\0' \"$1\"; }\n"
      "{ printf '{\"id\":7,\"result\":{\"data\":\"'; fill x; printf '\"}}\\0';\n"
      "  printf '{\"id\":8,\"result\":{}}\\0';\n"
      "  printf '{\"method\":\"Page.javascriptDialogOpening\",\"params\":{\"message\":\"'; fill y; printf '\"}}\\0';\n"
      "  printf '{\"id\":9,\"result\":{\"n\":1e400}}\\0{\"id\":10,\"result\":{}}\\0'; } >&4\n";
  std::vector<json> messages;
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(readAllFrom(script, &messages, dir / "home"));
  EXPECT_EQ(messages, (std::vector<json>{
                          {{"id", 7}, {"tooLarge", true}, {"unreadable", true}},
                          {{"id", 8}, {"result", json::object()}},
                          {{"method", "Page.javascriptDialogOpening"}, {"tooLarge", true}, {"unreadable", true}},
                          {{"id", 9}, {"unreadable", true}},
                          {{"id", 10}, {"result", json::object()}},
                      }));
}

TEST(EnginePipe, TheEngineStartsWithDefaultSignalsAndOnlyTheAllowedEnvironment) {
  ::setenv("QM_ENGINE_TEST_SECRET", "not for the engine", 1);
  pf::ignoreSigpipe();
  const std::string script =
      "names=$(env | cut -d= -f1 | sort | tr '\\n' ' ')\n"
      "ign=$(grep '^SigIgn' /proc/self/status | cut -f2)\n"
      "blk=$(grep '^SigBlk' /proc/self/status | cut -f2)\n"
      "printf '{\"id\":1,\"result\":{\"names\":\"%s\",\"ign\":\"%s\",\"blk\":\"%s\",\"homes\":\"%s\"}}\\0' "
      "\"$names\" \"$ign\" \"$blk\" \"$HOME $XDG_CONFIG_HOME $XDG_CACHE_HOME $XDG_DATA_HOME\" >&4\n";
  std::vector<json> messages;
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(readAllFrom(script, &messages, dir / "home"));
  ::unsetenv("QM_ENGINE_TEST_SECRET");
  ASSERT_EQ(messages.size(), 1u);
  const json& seen = messages[0]["result"];
  EXPECT_EQ(seen["ign"], "0000000000000000");
  EXPECT_EQ(seen["blk"], "0000000000000000");
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE",
                                         "LC_MESSAGES", "TZ", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                         "FONTCONFIG_FILE", "FONTCONFIG_PATH", "TMPDIR",
                                         // the shell's own
                                         "PWD", "OLDPWD", "SHLVL", "_"};
  std::istringstream names(seen["names"].get<std::string>());
  bool sawTemp = false;
  for (std::string name; names >> name;) {
    EXPECT_TRUE(allowed.count(name) != 0) << name;
    sawTemp = sawTemp || name == "TMPDIR";
  }
  EXPECT_TRUE(sawTemp);
  // Never the user's own: the engine's home and its configuration folders are the session's.
  const std::string home = (dir / "home").string();
  EXPECT_EQ(seen["homes"], home + " " + home + "/.config " + home + "/.cache " + home + "/.local/share");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "home" / ".local" / "share"));
}

}  // namespace
}  // namespace qm::browserhost
