#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace qm::pf {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later,
// and ignores SIGPIPE. Call first thing in main, before any thread exists.
void blockStopSignals();

// One thread that waits for SIGINT, SIGTERM or SIGHUP and calls the handler (on that thread,
// outside any signal context). The destructor ends and joins the thread.
class StopSignalWaiter {
 public:
  explicit StopSignalWaiter(std::function<void(int signal)> handler);
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

 private:
  std::function<void(int)> handler_;
  std::atomic<bool> stopping_{false};  // only our own wake signal, sent with this set, ends the waiter
  std::thread thread_;
  int wakeSignal_;
};

}  // namespace qm::pf
