/*
 * Counts slots in use against a fixed bound under one mutex and tells listeners when one returns.
 * tryTake raises the count and hands out a shared Slot, whose destructor runs giveBack to lower it
 * and then call the listeners. The pool holds listeners weakly, so each Subscription decides how
 * long its own stays registered.
 */
#include "foundation/world_slots.h"

#include <algorithm>

namespace qm {

WorldSlots::Slot::~Slot() { pool_.giveBack(); }

WorldSlots::Subscription::Subscription(WorldSlots& pool, std::function<void()> freed)
    : pool_(pool), listener_(std::make_shared<Listener>()) {
  listener_->freed = std::move(freed);
  std::lock_guard lock(pool_.mutex_);
  // Expired entries are pruned only here; giveBack just skips them.
  std::erase_if(pool_.listeners_, [](const auto& weak) { return weak.expired(); });
  pool_.listeners_.push_back(listener_);
}

WorldSlots::Subscription::~Subscription() {
  // Waits for a call under way on another thread; none starts afterwards.
  std::lock_guard lock(listener_->mutex);
  listener_->alive = false;
}

WorldSlots& WorldSlots::process() {
  // Never destroyed: a slot may still be given back while the process exits.
  static WorldSlots* const pool = new WorldSlots;
  return *pool;
}

WorldSlots::Held WorldSlots::tryTake() {
  {
    std::lock_guard lock(mutex_);
    if (taken_ >= atOnce_) return nullptr;
    ++taken_;
  }
  // The count is already raised, and if allocation throws, no Slot exists whose destructor would
  // lower it.
  try {
    return std::make_shared<const Slot>(*this);
  } catch (...) {
    std::lock_guard lock(mutex_);
    --taken_;
    throw;
  }
}

WorldSlots::Held WorldSlots::tryTake(const std::string& notDone, std::string* refusal) {
  Held slot = tryTake();
  if (!slot) *refusal = fullText(notDone);
  return slot;
}

std::size_t WorldSlots::atOnce() const {
  std::lock_guard lock(mutex_);
  return atOnce_;
}

std::size_t WorldSlots::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

// Takes mutex_ through atOnce(), so it must not be called with that lock held.
std::string WorldSlots::fullText(const std::string& notDone) const {
  return "同时运行的隔离环境已达上限 " + std::to_string(atOnce()) + " 个，" + notDone +
         "。请等正在运行的隔离命令结束（wait_command），或结束不再需要的（kill_command），然后再试";
}

void WorldSlots::giveBack() {
  // Strong references let the calls run after mutex_ is released, so a listener may call tryTake
  // without deadlocking.
  std::vector<std::shared_ptr<Subscription::Listener>> told;
  {
    std::lock_guard lock(mutex_);
    --taken_;
    for (const auto& weak : listeners_)
      if (auto listener = weak.lock()) told.push_back(std::move(listener));
  }
  for (const auto& listener : told) {
    std::lock_guard lock(listener->mutex);
    // The subscription may have ended after its listener was copied.
    if (!listener->alive) continue;
    try {
      listener->freed();
    } catch (...) {
      // One listener's failure is its own; the slot is back either way.
    }
  }
}

}  // namespace qm
