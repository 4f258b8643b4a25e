#include "isolated-browser/lookups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::browserhost {

Lookups::Lookups(pf::HostResolver& resolver, std::size_t threads) : resolver_(resolver) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  threads_ = std::make_unique<ThreadGroup>(threads, std::chrono::seconds(10));
}

Lookups::~Lookups() {
  threads_->joinAll();
  threads_.reset();
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void Lookups::ask(std::uint64_t token, const std::string& host, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = pending_.try_emplace(host);
    it->second.tokens.push_back(token);
    if (fresh || deadline > it->second.deadline) it->second.deadline = deadline;
    if (!fresh) return;
  }
  try {
    threads_->start("browser name lookup", [this, host] { lookUp(host); });
  } catch (const std::exception&) {
    answer(host, pf::AddressVerdict::Unresolvable);
  }
}

void Lookups::lookUp(const std::string& host) {
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(host);
    late = it == pending_.end() || Clock::now() >= it->second.deadline;
  }
  answer(host, late ? pf::AddressVerdict::Unresolvable : pf::judgeHost(host, resolver_, nullptr));
}

void Lookups::answer(const std::string& host, pf::AddressVerdict verdict) {
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(host);
    if (it == pending_.end()) return;
    for (std::uint64_t token : it->second.tokens) answers_.emplace_back(token, verdict);
    pending_.erase(it);
  }
  const char byte = 1;
  // A full pipe already wakes the loop.
  while (::write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

std::vector<Lookups::Answer> Lookups::take() {
  char buf[256];
  while (::read(pipe_[0], buf, sizeof buf) > 0) {
  }
  std::lock_guard lock(mutex_);
  std::vector<Answer> out = std::move(answers_);
  answers_.clear();
  return out;
}

}  // namespace qm::browserhost
