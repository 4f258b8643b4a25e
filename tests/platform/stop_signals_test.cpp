#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qm {
namespace {

TEST(StopSignalWaiter, StraySigusr2LeavesStopSignalsHandled) {
  std::atomic<int> got{0};
  {
    pf::StopSignalWaiter waiter([&](int signal) { got = signal; });
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);  // not ours: the waiter must keep waiting
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got.load(), SIGTERM);
}

}  // namespace
}  // namespace qm
