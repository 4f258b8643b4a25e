/*
 * Bounds the work waiting in the core in two ways. WorkRooms counts jobs and frame bytes per kind,
 * with enter and leave as a pair around a job and full telling when a kind has no room. EventWaits
 * parks requests until an event or a deadline: park registers the wait, then fire, the timer
 * thread or stop takes it out of the maps under the mutex, and whoever takes it sees to its one
 * answer. The answers themselves run outside the mutex, normally on a small thread group.
 */
#include "core/work_rooms.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/thread_group.h"

namespace qm {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const char* workKindText(WorkKind kind) {
  switch (kind) {
    case WorkKind::Extension: return "extension capability calls";
    case WorkKind::Long: return "long jobs (tasks and model calls)";
    case WorkKind::Commit: return "app install commits";
    case WorkKind::Quick: return "quick reads";
    case WorkKind::Device: break;
  }
  return "gateway jobs";
}

bool WorkRooms::full(WorkKind kind) const {
  const Room& room = rooms_[index(kind)];
  const WorkRoom limit = bounds_[index(kind)];
  const std::size_t jobs = room.jobs.load();
  // An empty room takes a job of any size, so one frame above the byte limit is not refused for
  // ever. With a limit of 8 MiB, a 20 MiB job enters an empty room, and the next is refused until
  // it leaves.
  return jobs > 0 && (jobs >= limit.jobs || room.bytes.load() >= limit.bytes);
}

void WorkRooms::enter(WorkKind kind, std::size_t bytes) {
  Room& room = rooms_[index(kind)];
  room.jobs.fetch_add(1);
  room.bytes.fetch_add(bytes);
}

// Needs the same kind and byte count as the matching enter, or the room's counts would stay wrong.
void WorkRooms::leave(WorkKind kind, std::size_t bytes) {
  Room& room = rooms_[index(kind)];
  room.bytes.fetch_sub(bytes);
  room.jobs.fetch_sub(1);
}

std::string WorkRooms::refusal(WorkKind kind) {
  const WorkRoom limit = bound(kind);
  std::string error = std::string("too many ") + workKindText(kind) + " waiting on this device (limit " +
                      std::to_string(limit.jobs) + " calls or " + std::to_string(limit.bytes >> 20) +
                      " MiB of frames); try again when earlier ones have ended";
  // Once a minute at most: a flood must not become a flood of log lines.
  rooms_[index(kind)].refusals.log(error);
  return error;
}

// ---------------------------------------------------------------------------------------------
// The wait room

struct EventWaits::State {
  struct Parked {
    runtime::EventWait wait;
    std::function<void(json)> deliver;
    std::function<void()> disarm;
    // Points at this wait's own entry, since several waits may share a deadline; multimap
    // iterators stay valid while other entries come and go.
    std::multimap<SteadyClock::time_point, std::uint64_t>::iterator due;
  };

  explicit State(std::size_t maxWaits) : max(maxWaits) {}

  // The answer, then the registration taken back, then the answer handed on.
  static void answer(Parked& parked) {
    json result;
    try {
      result = parked.wait.answer();
    } catch (const std::exception& e) {
      result = json{{"error", std::string("the wait's answer failed: ") + e.what()}};
    }
    try {
      if (parked.disarm) parked.disarm();
      parked.deliver(std::move(result));
    } catch (const std::exception& e) {
      logLine(LogLevel::Warn, std::string("answering a wait failed: ") + e.what());
    }
  }

  // The caller holds the mutex. Both entries go together, so a second taker finds nothing and an
  // event that races the deadline still gives one answer.
  std::optional<Parked> takeLocked(std::uint64_t id) {
    auto it = parked.find(id);
    if (it == parked.end()) return std::nullopt;
    Parked taken = std::move(it->second);
    byDeadline.erase(taken.due);
    parked.erase(it);
    return taken;
  }

  // Hands the wait to an answer thread; on this one when none can start.
  void answerLater(std::unique_lock<std::mutex>& lock, Parked taken) {
    // Shared, so this thread still has the wait when start throws.
    auto job = std::make_shared<Parked>(std::move(taken));
    try {
      answers.start("event wait answer", [job] { answer(*job); });
      return;
    } catch (const std::exception&) {
    }
    // Released for the answer, which may be slow or call back into park; held again on return, as
    // the callers expect.
    lock.unlock();
    answer(*job);
    lock.lock();
  }

  void fire(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped) return;  // the stop answers it
    std::optional<Parked> taken = takeLocked(id);
    if (taken) answerLater(lock, std::move(*taken));
  }

  void timerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
      if (byDeadline.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto due = byDeadline.begin()->first;
      if (SteadyClock::now() < due) {
        // park notifies changed, so a new wait due in 5 s cuts short a sleep for one due in 30 s,
        // and the loop looks again.
        changed.wait_until(lock, due);
        continue;
      }
      std::optional<Parked> taken = takeLocked(byDeadline.begin()->second);
      if (taken) answerLater(lock, std::move(*taken));
    }
  }

  const std::size_t max;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Parked> parked;
  std::multimap<SteadyClock::time_point, std::uint64_t> byDeadline;
  std::uint64_t next = 0;
  bool stopped = false;
  std::thread timer;
  // Answers are quick (a snapshot and a send); two threads keep one slow send from holding all.
  ThreadGroup answers{2, std::chrono::milliseconds(2000)};
};

EventWaits::EventWaits(std::size_t maxWaits) : state_(std::make_shared<State>(maxWaits)) {
  // A plain pointer is enough, since stop joins the timer before state_ is released.
  state_->timer = std::thread([state = state_.get()] { state->timerLoop(); });
}

EventWaits::~EventWaits() { stop(); }

bool EventWaits::park(runtime::EventWait& wait, std::function<void(json)> deliver) {
  std::uint64_t id = 0;
  std::function<std::function<void()>(std::function<void()>)> arm;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped || state_->parked.size() >= state_->max) return false;
    // Taken out first: the rest of the wait moves into the map, while arm is called after the
    // mutex is released, because it may fire at once and fire locks the mutex.
    arm = std::move(wait.arm);
    id = ++state_->next;
    const auto due = state_->byDeadline.emplace(wait.deadline, id);
    state_->parked.emplace(id, State::Parked{std::move(wait), std::move(deliver), {}, due});
  }
  state_->changed.notify_all();
  std::function<void()> disarm;
  try {
    // The weak pointer keeps a registration that outlives this object from holding the state
    // alive.
    disarm = arm([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) state->fire(id);
    });
  } catch (const std::exception& e) {
    logLine(LogLevel::Warn, std::string("a wait could not be armed, answered as it stands: ") + e.what());
    state_->fire(id);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->parked.find(id);
    if (it != state_->parked.end()) {
      it->second.disarm = std::move(disarm);
      return true;
    }
  }
  // Fired while it was armed: the registration goes back here.
  if (disarm) disarm();
  return true;
}

void EventWaits::stop() {
  std::vector<State::Parked> left;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->stopped) {
      state_->stopped = true;
      for (auto& [id, parked] : state_->parked) left.push_back(std::move(parked));
      state_->parked.clear();
      state_->byDeadline.clear();
    }
  }
  state_->changed.notify_all();
  if (state_->timer.joinable()) state_->timer.join();
  // The timer has ended and fire returns once stopped is set, so nobody else answers these; they
  // are answered on this thread without waiting for their deadlines.
  for (State::Parked& parked : left) State::answer(parked);
  state_->answers.joinAll();
}

std::size_t EventWaits::parked() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->parked.size();
}

}  // namespace qm
