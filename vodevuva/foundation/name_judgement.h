#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/public_address.h"

namespace qm {

// Threads for name lookups that nobody waits for at a stop: a lookup the resolver cannot cancel
// ends on its own, holding only its share of what it uses. A lane lives as long as the process,
// so its threads never outlive it; at most `threads` run at once, later lookups wait in order.
class LookupLane {
 public:
  explicit LookupLane(std::size_t threads) : max_(threads) {}
  LookupLane(const LookupLane&) = delete;
  LookupLane& operator=(const LookupLane&) = delete;

  // Runs or queues the job; false when no thread could be started and none runs to take it.
  bool post(std::function<void()> job);

  // A lane by name, made on first use with that bound and kept for the life of the process.
  static LookupLane& named(const std::string& name, std::size_t threads);

 private:
  void work();

  const std::size_t max_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
};

// One name judged by the address rule beside its asker, who polls `readFd()` and may give up at
// any time; a lookup still queued when its asker has gone does not run.
class NameJudgement {
 public:
  NameJudgement();
  ~NameJudgement();
  NameJudgement(const NameJudgement&) = delete;
  NameJudgement& operator=(const NameJudgement&) = delete;

  // Readable once judged; -1 when no pipe could be had (then ask `ready`).
  int readFd() const { return pipe_[0]; }
  bool ready() const;
  pf::AddressVerdict verdict() const;
  std::vector<pf::IpAddress> addresses() const;

  // Starts judging `host` on `lane`; judged Unresolvable at once when the lane cannot take it.
  static std::shared_ptr<NameJudgement> start(LookupLane& lane, std::shared_ptr<pf::HostResolver> resolver,
                                              const std::string& host);

 private:
  void finish(pf::AddressVerdict verdict, std::vector<pf::IpAddress> addresses);

  int pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  bool ready_ = false;
  pf::AddressVerdict verdict_ = pf::AddressVerdict::Unresolvable;
  std::vector<pf::IpAddress> addresses_;
};

// The system's resolver, shared without owning it (it lives as long as the process).
std::shared_ptr<pf::HostResolver> sharedSystemResolver();

}  // namespace qm
