#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/repeated_warning.h"
#include "runtime/loop.h"

namespace qm {

// What each kind of the core's gateway work holds:
// - Device: a device job thread (16) while its handler runs; queued, then held in order, then
//   refused past its rooms. A handler that waits on an event (wait_command, a foreground
//   run_command's hand-off) hands the wait back and leaves its thread at once.
// - Quick: one of 4 threads of its own for reads that end at once (and command_output,
//   kill_command), so they never queue behind the device's slow work.
// - Extension: one of 16 threads while a pack or plug-in answers; refused past its room.
// - Long: one of 8 threads for a task or model call; refused past its room.
// - Commit: a place in the one-by-one queue of app commits; refused past its room.
// - Waits: no thread at all, a place in the wait room until the event or the deadline.
enum class WorkKind : std::size_t { Device, Extension, Long, Commit, Quick };
inline constexpr std::size_t kWorkKinds = 5;

// How much of one kind may wait or run at once: jobs, and the bytes of their frames.
struct WorkRoom {
  std::size_t jobs = 0;
  std::size_t bytes = 0;
};

// Waits parked in the wait room at most; past it a handed wait is answered as it stands.
inline constexpr std::size_t kMaxEventWaits = 4096;

const char* workKindText(WorkKind kind);

// The count and bytes of each kind's work in flight, against the bound of each.
class WorkRooms {
 public:
  explicit WorkRooms(const std::array<WorkRoom, kWorkKinds>& bounds) : bounds_(bounds) {}

  WorkRoom bound(WorkKind kind) const { return bounds_[index(kind)]; }
  std::size_t jobs(WorkKind kind) const { return rooms_[index(kind)].jobs.load(); }
  // One frame larger than the whole room still gets in when nothing else waits.
  bool full(WorkKind kind) const;
  void enter(WorkKind kind, std::size_t bytes);
  void leave(WorkKind kind, std::size_t bytes);
  // The refusal's text; it is logged once a minute at most, with how many there were.
  std::string refusal(WorkKind kind);

 private:
  static std::size_t index(WorkKind kind) { return static_cast<std::size_t>(kind); }
  struct Room {
    std::atomic<std::size_t> jobs{0};
    std::atomic<std::size_t> bytes{0};
    RepeatedWarning refusals;
  };
  const std::array<WorkRoom, kWorkKinds> bounds_;
  std::array<Room, kWorkKinds> rooms_;
};

// Waits handed back by handlers, parked with no thread: each is answered once, when its event
// fires or its deadline passes, on one of a few threads of the room's own.
class EventWaits {
 public:
  explicit EventWaits(std::size_t maxWaits = kMaxEventWaits);
  ~EventWaits();
  EventWaits(const EventWaits&) = delete;
  EventWaits& operator=(const EventWaits&) = delete;

  // Takes the wait, arms it and hands `deliver` its answer later. False, the wait left with the
  // caller and nothing armed, when the room is full or stopped.
  bool park(runtime::EventWait& wait, std::function<void(nlohmann::json)> deliver);
  // Answers every parked wait now, as it stands, and refuses new ones.
  void stop();
  std::size_t parked() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm
