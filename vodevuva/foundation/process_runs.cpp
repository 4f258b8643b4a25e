#include "foundation/process_runs.h"

#include <poll.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

ProcessResult hostFailure(const char* what) {
  ProcessResult failed;
  failed.error = std::string("process host failure: ") + what;
  return failed;
}

}  // namespace

ProcessRuns::~ProcessRuns() { stop(); }

void ProcessRuns::run(ProcessOptions options, std::shared_ptr<ProcessControl> control, Done done) {
  auto run = std::make_unique<ProcessRun>(std::move(options), std::move(control));
  Loop* least = &loops_.front();
  for (Loop& loop : loops_)
    if (loop.load.load() < least->load.load()) least = &loop;
  Loop& mine = *least;
  std::lock_guard<std::mutex> lock(mine.mutex);
  if (stopping_.load()) throw std::runtime_error("process host is shutting down");
  if (!mine.wake.valid()) throw std::runtime_error("no wake event for the process runs");
  mine.incoming.push_back(Entry{std::move(run), std::move(done)});
  if (mine.looping) {
    ++mine.load;
    mine.wake.signal();
    return;
  }
  try {
    threads_.start("process runs", [this, &mine] { loop(mine); });
  } catch (...) {
    mine.incoming.pop_back();
    throw;
  }
  ++mine.load;
  mine.looping = true;
}

void ProcessRuns::stop() {
  stopping_ = true;
  for (Loop& loop : loops_) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    if (loop.looping) loop.wake.signal();
  }
  threads_.joinAll();
}

void ProcessRuns::loop(Loop& mine) {
  std::vector<Entry> runs;
  std::vector<pollfd> fds;
  std::vector<std::size_t> firstFd;  // of each run in `fds`
  std::vector<Clock::time_point> due;  // when each run is to be looked at without a ready descriptor
  const auto tell = [&mine](Entry& entry, ProcessResult result) {
    // Before the owner hears of it, so that its next run may come back here.
    --mine.load;
    try {
      entry.done(std::move(result));
    } catch (...) {
      // The owner's failure is its own; the other runs go on.
    }
  };
  for (;;) {
    // Drained before the hand-over is looked at, so a signal for a run handed over from now on
    // stays for the poll below.
    mine.wake.drain();
    std::deque<Entry> taken;
    {
      std::lock_guard<std::mutex> lock(mine.mutex);
      taken.swap(mine.incoming);
      // Ends only with nothing in hand, so no child outlives the thread it would die with. One
      // stays for the next command; the others a burst woke go once it is over.
      if (taken.empty() && runs.empty() && (stopping_.load() || &mine != &loops_.front())) {
        mine.looping = false;
        return;
      }
    }
    for (Entry& entry : taken) {
      try {
        entry.run->start();
        runs.push_back(std::move(entry));
      } catch (const std::exception& e) {
        tell(entry, hostFailure(e.what()));
      } catch (...) {
        tell(entry, hostFailure("unknown"));
      }
    }

    fds.assign(1, pollfd{mine.wake.fd(), POLLIN, 0});
    firstFd.clear();
    due.clear();
    int wait = -1;
    for (const Entry& entry : runs) {
      firstFd.push_back(fds.size());
      const int its = entry.run->ended() ? 0 : entry.run->watch(fds);
      due.push_back(its < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(its));
      if (its >= 0 && (wait < 0 || its < wait)) wait = its;
    }
    firstFd.push_back(fds.size());
    if (::poll(fds.data(), fds.size(), wait) < 0) continue;

    std::vector<Entry> still;
    still.reserve(runs.size());
    const auto now = Clock::now();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Entry& entry = runs[i];
      // Only a run with something to read or whose time has come is looked at: a burst of
      // commands that wait costs nothing per wake.
      bool ready = entry.run->ended() || now >= due[i];
      for (std::size_t f = firstFd[i]; !ready && f < firstFd[i + 1]; ++f) ready = fds[f].revents != 0;
      if (!ready) {
        still.push_back(std::move(entry));
        continue;
      }
      try {
        entry.run->advance();
      } catch (const std::exception& e) {
        tell(entry, hostFailure(e.what()));
        continue;
      } catch (...) {
        tell(entry, hostFailure("unknown"));
        continue;
      }
      if (!entry.run->ended()) {
        still.push_back(std::move(entry));
        continue;
      }
      tell(entry, entry.run->takeResult());
    }
    runs.swap(still);
  }
}

}  // namespace qm
