#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::pf {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for its reaper.
bool gone(long pid) {
  if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return condition();
}

std::vector<long> numbers(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (long n; in >> n;) out.push_back(n);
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
    ASSERT_TRUE(eventually([&] {
      child.waitExit(20, sink);
      return numbers(out).size() == 2;
    })) << out;
    const std::vector<long> pids = numbers(out);
    if (c.terminate) {
      EXPECT_FALSE(gone(pids[0]));
      EXPECT_FALSE(gone(pids[1]));
      child.terminate(5000);
    }
    EXPECT_TRUE(child.waitExit(10000, sink));
    const ChildProcess::Status status = child.reap();
    EXPECT_TRUE(status.reaped);
    EXPECT_FALSE(status.signalled);
    EXPECT_EQ(status.code, c.code);
    EXPECT_TRUE(eventually([&] { return gone(pids[0]) && gone(pids[1]); })) << pids[0] << " " << pids[1];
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

}  // namespace
}  // namespace qm::pf
