#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process_scan.h"

namespace qm::pf {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::processEnded;

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long n; in >> n;) out.push_back(static_cast<pid_t>(n));
  return out;
}

// Each program leaves a child in a session of its own and one that its parent orphaned, and
// prints their pids.
constexpr const char* kLeaveTwo = "setsid sleep 300 & echo $!; sh -c 'setsid sleep 300 & echo $!'; ";

TEST(SupervisedChild, TheProgramsWholeTreeEndsWithIt) {
  struct Case {
    const char* name;
    std::string tail;  // after the two children are started
    bool terminate;
    int code;
  };
  const Case cases[] = {
      {"the program exits on its own", "exit 7", false, 7},
      {"the program is terminated", "exec sleep 300", true, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", kLeaveTwo + c.tail};
    request.superviseTree = true;
    ChildProcess child;
    int error = 0;
    ASSERT_EQ(child.start(request, &error), ChildProcess::Start::Started) << error;
    std::string out;
    const OutputSink sink = [&](int stream, const char* data, std::size_t size) {
      if (stream == 1) out.append(data, size);
    };
    ASSERT_TRUE(eventually(
        [&] {
          child.waitExit(20, sink);
          return pidsIn(out).size() == 2;
        },
        10s))
        << out;
    const std::vector<pid_t> pids = pidsIn(out);
    if (c.terminate) {
      EXPECT_FALSE(processEnded(pids[0]));
      EXPECT_FALSE(processEnded(pids[1]));
      child.terminate(5000);
    }
    EXPECT_TRUE(child.waitExit(10000, sink));
    const ChildProcess::Status status = child.reap();
    EXPECT_TRUE(status.reaped);
    EXPECT_FALSE(status.signalled);
    EXPECT_EQ(status.code, c.code);
    EXPECT_TRUE(eventually([&] { return processEnded(pids[0]) && processEnded(pids[1]); }, 10s))
        << pids[0] << " " << pids[1];
  }
}

TEST(SupervisedChild, AProgramThatCannotStartIsReported) {
  SpawnRequest request;
  request.argv = {"/nonexistent/program"};
  request.superviseTree = true;
  ChildProcess child;
  int error = 0;
  EXPECT_EQ(child.start(request, &error), ChildProcess::Start::SpawnFailed);
  EXPECT_EQ(error, ENOENT);
}

TEST(DetachedWait, TellsHowTheProgramEndedOrThatItStillRuns) {
  struct Case {
    std::vector<std::string> argv;
    int started;
    int status;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0, 0},
      {{"sh", "-c", "exit 4"}, 0, 4},
      {{"sh", "-c", "kill -9 $$"}, 0, 128 + SIGKILL},
      // Cannot end within the wait, however busy the machine: left running, said so at once.
      {{"sleep", "3"}, 0, -1},
      {{"/nonexistent/program"}, ENOENT, -1},
  };
  for (const auto& c : cases) {
    int status = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spawnDetachedWait(c.argv, c.status == -1 && c.started == 0 ? 200 : 60000, &status), c.started) << c.argv[0];
    EXPECT_EQ(status, c.status) << c.argv.back();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.argv.back();
  }
}

}  // namespace
}  // namespace qm::pf
