#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/thread_group.h"
#include "platform/public_address.h"

namespace qm::browserhost {

// Name lookups and the address rule, beside the host's loop: a name that never answers holds one
// of a few threads, never the loop. Answers come back through a pipe the loop polls; asking for a
// name already being looked up joins that lookup.
class Lookups {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::pair<std::uint64_t, pf::AddressVerdict>;

  Lookups(pf::HostResolver& resolver, std::size_t threads);
  // Waits for lookups still running (the resolver bounds each).
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // The verdict for `host` is answered under `token`. A lookup still queued at `deadline` is
  // not started: its asker has given up by then.
  void ask(std::uint64_t token, const std::string& host, Clock::time_point deadline);
  // Polled by the loop; readable when answers wait.
  int readFd() const { return pipe_[0]; }
  std::vector<Answer> take();

 private:
  struct Pending {
    std::vector<std::uint64_t> tokens;
    Clock::time_point deadline;
  };
  void lookUp(const std::string& host);
  void answer(const std::string& host, pf::AddressVerdict verdict);

  pf::HostResolver& resolver_;
  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
  std::vector<Answer> answers_;
  std::unique_ptr<ThreadGroup> threads_;
};

}  // namespace qm::browserhost
