#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/subprocess.h"
#include "foundation/thread_group.h"
#include "platform/unix_socket.h"

namespace qm {

// Runs many children on a few threads: each starts its share of them (a child dies with the
// thread that forked it) and then waits on all of those together, so a run that waits holds no
// thread of its own. One thread stays once started; the others end when their runs have. For
// runs without a world: their start waits for nothing but the exec.
class ProcessRuns {
 public:
  // A start waits for the program's exec, which on a busy machine takes a while: a burst is
  // started this many side by side, not one after another.
  static constexpr std::size_t kThreads = 32;
  using Done = std::function<void(ProcessResult)>;

  ProcessRuns() = default;
  ~ProcessRuns();
  ProcessRuns(const ProcessRuns&) = delete;
  ProcessRuns& operator=(const ProcessRuns&) = delete;

  // `done` is called once, on a thread of the runs, with the result. Throws std::runtime_error
  // once stopped, and what std::thread throws when no thread can be started; `done` is then
  // never called.
  void run(ProcessOptions options, std::shared_ptr<ProcessControl> control, Done done);
  // Takes no more runs, waits for those handed over to end and be told, and joins the threads.
  // Nothing is killed here: the owner ends its runs through their controls first.
  void stop();

 private:
  struct Entry {
    std::unique_ptr<ProcessRun> run;
    Done done;
  };
  struct Loop {
    std::mutex mutex;
    std::deque<Entry> incoming;
    bool looping = false;
    pf::WakeEvent wake;
    std::atomic<std::size_t> load{0};  // runs handed over and not yet told
  };
  void loop(Loop& mine);

  std::atomic<bool> stopping_{false};
  std::array<Loop, kThreads> loops_;
  ThreadGroup threads_{kThreads};  // last: joined before what the loops use goes
};

}  // namespace qm
