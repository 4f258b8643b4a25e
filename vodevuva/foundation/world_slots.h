#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm {

// Worlds running at once, whoever starts them (commands, git runs): each holds memory,
// processes and a /tmp of its own, so each takes a slot of one pool before it starts and gives
// it back when it has ended. Taking never waits: who cannot get one says so, or queues on no
// thread and is told when one comes free. Safe from any thread.
class WorldSlots {
 public:
  static constexpr std::size_t kAtOnce = 16;

  // A slot taken; given back when the last copy goes.
  class Slot {
   public:
    explicit Slot(WorldSlots& pool) : pool_(pool) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    WorldSlots& pool_;
  };
  using Held = std::shared_ptr<const Slot>;

  // Told after a slot came back, until it goes: on the thread that gave the slot back, under no
  // lock of the pool, and never once its destructor has returned.
  class Subscription {
   public:
    Subscription(WorldSlots& pool, std::function<void()> freed);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class WorldSlots;
    struct Listener {
      // Recursive: what a listener does may give a slot back and so come round to it again.
      std::recursive_mutex mutex;
      bool alive = true;
      std::function<void()> freed;
    };
    WorldSlots& pool_;
    std::shared_ptr<Listener> listener_;
  };

  explicit WorldSlots(std::size_t atOnce = kAtOnce) : atOnce_(atOnce < 1 ? 1 : atOnce) {}
  WorldSlots(const WorldSlots&) = delete;
  WorldSlots& operator=(const WorldSlots&) = delete;

  // The pool of this process, which every world takes from unless its caller chose another.
  static WorldSlots& process();

  // A slot, or null when every one is taken.
  Held tryTake();
  // The same, with the refusal in `refusal` (see fullText) when null.
  Held tryTake(const std::string& notDone, std::string* refusal);
  std::size_t atOnce() const;
  std::size_t taken() const;
  // The refusal when none is free: the bound, what did not happen (`notDone`), and what to do.
  std::string fullText(const std::string& notDone) const;

 private:
  void giveBack();

  mutable std::mutex mutex_;  // leaf
  std::size_t atOnce_;
  std::size_t taken_ = 0;
  std::vector<std::weak_ptr<Subscription::Listener>> listeners_;
};

}  // namespace qm
