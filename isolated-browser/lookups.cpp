/*
 * Judges host names on lane threads and carries the verdicts back to a polling loop. ask files a
 * token under a lookup number and posts a job; the job calls State::answer, which queues one
 * answer per waiting token and writes a byte to the pipe; take empties both. State's mutex guards
 * its maps and answers, and jobs hold State weakly, so they need not keep it alive.
 */
#include "isolated-browser/lookups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::browserhost {
namespace {

// A lookup begun this recently is joined by a later ask for the same name.
constexpr std::chrono::milliseconds kJoinWithin{1000};

}  // namespace

// Shared with the lookups still running, which may outlive the host's loop.
struct Lookups::State {
  struct Pending {
    std::vector<std::uint64_t> tokens;
    Clock::time_point deadline;
  };
  struct Latest {
    std::uint64_t lookup;
    Clock::time_point begun;
  };
  int pipe[2] = {-1, -1};
  std::mutex mutex;
  std::uint64_t nextLookup = 0;
  std::map<std::uint64_t, Pending> pending;
  std::map<std::string, Latest> latest;  // by lane and name: the lookup a new ask may join
  std::vector<Answer> answers;

  ~State() {
    for (int fd : pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  void answer(std::uint64_t lookup, pf::AddressVerdict verdict) {
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(lookup);
      if (it == pending.end()) return;
      for (std::uint64_t token : it->second.tokens) answers.emplace_back(token, verdict);
      pending.erase(it);
      // Keeps `latest` from naming a finished lookup; ask would otherwise join it and add its
      // token to an entry nobody answers.
      for (auto l = latest.begin(); l != latest.end();) l = l->second.lookup == lookup ? latest.erase(l) : std::next(l);
    }
    const char byte = 1;
    // A full pipe already wakes the loop.
    while (::write(pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

Lookups::Lookups(std::shared_ptr<pf::HostResolver> resolver, LookupLane& pageLane, LookupLane& agentLane)
    : resolver_(std::move(resolver)), pageLane_(pageLane), agentLane_(agentLane), state_(std::make_shared<State>()) {
  if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) state_->pipe[0] = state_->pipe[1] = -1;
}

Lookups::~Lookups() = default;

int Lookups::readFd() const { return state_->pipe[0]; }

void Lookups::ask(std::uint64_t token, const std::string& host, Clock::time_point deadline, bool agent) {
  const std::string key = (agent ? "a " : "p ") + host;
  const auto now = Clock::now();
  std::uint64_t lookup = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto latest = state_->latest.find(key);
    if (latest != state_->latest.end() && now - latest->second.begun < kJoinWithin) {
      State::Pending& p = state_->pending[latest->second.lookup];
      p.tokens.push_back(token);
      // Joining can lengthen the deadline but not shorten it, so the most patient asker decides.
      if (deadline > p.deadline) p.deadline = deadline;
      return;
    }
    lookup = ++state_->nextLookup;
    state_->pending[lookup] = State::Pending{{token}, deadline};
    state_->latest[key] = State::Latest{lookup, now};
  }
  std::weak_ptr<State> weak = state_;
  const bool posted = (agent ? agentLane_ : pageLane_).post([weak, lookup, host, resolver = resolver_] {
    bool late = false;
    {
      auto state = weak.lock();
      if (!state) return;  // the host has gone
      std::lock_guard lock(state->mutex);
      auto it = state->pending.find(lookup);
      late = it == state->pending.end() || Clock::now() >= it->second.deadline;
    }
    // Judged with neither the mutex nor a State reference held, as this can block for long.
    const pf::AddressVerdict verdict = late ? pf::AddressVerdict::Unresolvable : pf::judgeHost(host, *resolver, nullptr);
    if (auto state = weak.lock()) state->answer(lookup, verdict);
  });
  // A refused post is answered at once, so its token still gets a verdict.
  if (!posted) state_->answer(lookup, pf::AddressVerdict::Unresolvable);
}

std::vector<Lookups::Answer> Lookups::take() {
  char buf[256];
  // The pipe is drained before the answers are taken. The other way round, an answer queued in
  // between would lose its wake-up byte and wait unseen.
  while (::read(state_->pipe[0], buf, sizeof buf) > 0) {
  }
  std::lock_guard lock(state_->mutex);
  std::vector<Answer> out = std::move(state_->answers);
  state_->answers.clear();
  return out;
}

}  // namespace qm::browserhost
