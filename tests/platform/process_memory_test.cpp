// The processes below this one, their memory, and ending one only while its pid still names it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/process_memory.h"

namespace qm::test {
namespace {

// A child that holds `bytes` of its own memory until it is ended.
pid_t childHolding(std::size_t bytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing that may take a lock a thread of the parent held at the fork.
    void* held = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) ::_exit(1);
    for (std::size_t i = 0; i < bytes; i += 4096) static_cast<volatile char*>(held)[i] = 1;
    for (;;) ::pause();
  }
  return pid;
}

std::optional<pf::ProcessBelow> below(pid_t pid) {
  for (const pf::ProcessBelow& p : pf::processesBelow()) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

TEST(ProcessMemory, AChildIsFoundWithWhatItHoldsAndEndedOnlyAsTheProcessSeen) {
  const pid_t child = childHolding(std::size_t{64} << 20);
  ASSERT_GT(child, 0);
  // Its pages are touched once it has filled them: wait for the count to show them.
  std::optional<pf::ProcessBelow> seen;
  for (int i = 0; i < 500 && (!seen || seen->bytes < (std::uint64_t{60} << 20)); ++i) {
    ::usleep(10000);
    seen = below(child);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(seen->bytes, std::uint64_t{60} << 20);
  EXPECT_GT(seen->started, 0u);
  pf::ProcessBelow again = *seen;
  EXPECT_TRUE(pf::sampleAgain(again));

  // A sample of another process that had this pid is refused.
  pf::ProcessBelow other = *seen;
  other.started += 1;
  EXPECT_FALSE(pf::endSampledProcess(other));
  EXPECT_EQ(::kill(child, 0), 0);

  EXPECT_TRUE(pf::endSampledProcess(*seen));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(pf::sampleAgain(again));
  EXPECT_FALSE(pf::endSampledProcess(*seen));
  EXPECT_FALSE(below(child).has_value());
}

}  // namespace
}  // namespace qm::test
