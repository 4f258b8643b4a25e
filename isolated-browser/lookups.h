#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/name_judgement.h"
#include "platform/public_address.h"

namespace qm::browserhost {

// Name lookups and the address rule, beside the host's loop: a name that never answers holds one
// of a few threads, never the loop, nor the host's close. Answers come back through a pipe the
// loop polls. The agent's lookups have a lane of their own, never queued behind the page's; a
// lookup of the same name begun a moment ago is joined, an older one (perhaps begun while the
// names did not answer) is not.
class Lookups {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::pair<std::uint64_t, pf::AddressVerdict>;

  Lookups(std::shared_ptr<pf::HostResolver> resolver, LookupLane& pageLane, LookupLane& agentLane);
  // Waits for nothing: lookups still running end on their own.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // The verdict for `host` is answered under `token`. A lookup still queued at `deadline` is
  // not started: its asker has given up by then.
  void ask(std::uint64_t token, const std::string& host, Clock::time_point deadline, bool agent = false);
  // Polled by the loop; readable when answers wait.
  int readFd() const;
  std::vector<Answer> take();

 private:
  struct State;
  std::shared_ptr<pf::HostResolver> resolver_;
  LookupLane& pageLane_;
  LookupLane& agentLane_;
  std::shared_ptr<State> state_;
};

}  // namespace qm::browserhost
