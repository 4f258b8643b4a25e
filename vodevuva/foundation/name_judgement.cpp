/*
 * Judges host names on detached lane threads while the asker polls a pipe for the answer. `start`
 * queues a job that holds only a weak reference to the judgement, `work` takes jobs in turn, and
 * `finish` stores the answer under the mutex before it writes the byte that wakes the poller. A
 * lane's queue and its count of running threads change under the lane's own mutex.
 */
#include "foundation/name_judgement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "foundation/thread_group.h"

namespace qm {

bool LookupLane::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (running_ >= max_) return true;
  try {
    // Detached: the lane outlives it, and it holds a share of whatever else it touches.
    std::thread([this] { work(); }).detach();
    // The new thread blocks on the mutex until it is counted here, so its own decrement in `work`
    // cannot come first.
    ++running_;
  } catch (...) {
    // A counted thread leaves only after finding the queue empty under this mutex, so one of them
    // will still take the job just queued.
    if (running_ > 0) return true;
    queue_.pop_back();
    return false;
  }
  return true;
}

void LookupLane::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        --running_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    runGuarded("name lookup", job);
  }
}

LookupLane& LookupLane::named(const std::string& name, std::size_t threads) {
  static std::mutex mutex;
  // Never destroyed: a lookup may still run while the process ends.
  static auto* lanes = new std::map<std::string, LookupLane*>;
  std::lock_guard lock(mutex);
  LookupLane*& lane = (*lanes)[name];
  if (lane == nullptr) lane = new LookupLane(threads);
  return *lane;
}

NameJudgement::NameJudgement() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

NameJudgement::~NameJudgement() {
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool NameJudgement::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

pf::AddressVerdict NameJudgement::verdict() const {
  std::lock_guard lock(mutex_);
  return verdict_;
}

std::vector<pf::IpAddress> NameJudgement::addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_;
}

void NameJudgement::finish(pf::AddressVerdict verdict, std::vector<pf::IpAddress> addresses) {
  {
    std::lock_guard lock(mutex_);
    verdict_ = verdict;
    addresses_ = std::move(addresses);
    ready_ = true;
  }
  const char byte = 1;
  while (pipe_[1] >= 0 && ::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

std::shared_ptr<NameJudgement> NameJudgement::start(LookupLane& lane, std::shared_ptr<pf::HostResolver> resolver,
                                                     const std::string& host) {
  auto judgement = std::make_shared<NameJudgement>();
  std::weak_ptr<NameJudgement> asker = judgement;
  const bool posted = lane.post([asker, resolver = std::move(resolver), host] {
    // Nobody waits for it any more: not worth a thread that may hang on the name.
    if (asker.expired()) return;
    std::vector<pf::IpAddress> addresses;
    const pf::AddressVerdict verdict = pf::judgeHost(host, *resolver, &addresses);
    // The asker may have gone during the lookup; the lock keeps the judgement and its pipe alive
    // until `finish` is through.
    if (auto j = asker.lock()) j->finish(verdict, std::move(addresses));
  });
  if (!posted) judgement->finish(pf::AddressVerdict::Unresolvable, {});
  return judgement;
}

std::shared_ptr<pf::HostResolver> sharedSystemResolver() {
  // Aliasing an empty owner gives a usable pointer with no deleter behind it.
  return std::shared_ptr<pf::HostResolver>(std::shared_ptr<void>(), &pf::systemResolver());
}

}  // namespace qm
