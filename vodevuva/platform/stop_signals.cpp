/*
 * Collects stop signals on one thread with sigwait, so the handler runs as ordinary code, not in
 * signal context. New threads inherit the mask, so block before starting others, or one of them
 * may take the signal with its default action.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace qm::pf {
namespace {

// SIGUSR2 only wakes the waiter for its own shutdown.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void blockStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWaiter::StopSignalWaiter(std::function<void(int)> handler) : handler_(std::move(handler)), wakeSignal_(SIGUSR2) {
  blockStopSignals();
  thread_ = std::thread([this] {
    const sigset_t set = waitedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == wakeSignal_) {
        if (stopping_.load()) return;
        continue;  // someone else's SIGUSR2 must not leave stop signals unhandled
      }
      try {
        if (handler_) handler_(sig);
      } catch (...) {
      }
    }
  });
}

StopSignalWaiter::~StopSignalWaiter() {
  if (thread_.joinable()) {
    // Set before the wake-up: in the other order the thread could see false, wait again and leave
    // join hanging.
    stopping_.store(true);
    pthread_kill(thread_.native_handle(), wakeSignal_);
    thread_.join();
  }
}

}  // namespace qm::pf
